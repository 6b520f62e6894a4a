/*
 * Implements the scripted platform API. Every HTTP method the server registers goes to
 * Impl::serve, which records the request, picks the newest route whose method and pattern match,
 * and turns the handler's Answer into the response. Routes and recorded requests share one mutex,
 * so a test can add routes or read requests while the server thread is answering. Handlers run
 * outside that lock, and an Answer's delay is slept through Loopback, so shutting down cuts it
 * short.
 */
#include "support/platform_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "support/loopback.h"

namespace testsupport {

namespace {

// Compares ASCII case-insensitively, checking the lengths first; it is used for header names.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

Answer Answer::json(const base::Json& j, int status) {
    return Answer{status, base::encodeJSON(j), {{"Content-Type", "application/json"}}, {}};
}

Answer Answer::text(int status, std::string body, std::string contentType) {
    return Answer{status, std::move(body), {{"Content-Type", std::move(contentType)}}, {}};
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return std::nullopt;
}

// Both a body that fails to decode and an empty body give a default Json.
base::Json RecordedRequest::json() const {
    auto j = base::decodeJSON(body);
    return j ? *j : base::Json();
}

bool matchPath(std::string_view pattern, std::string_view path) {
    if (pattern.empty()) return path.empty();
    if (pattern.starts_with("**")) {
        for (std::size_t i = 0; i <= path.size(); i++)
            if (matchPath(pattern.substr(2), path.substr(i))) return true;
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= path.size(); i++) {
            if (matchPath(pattern.substr(1), path.substr(i))) return true;
            // Breaks after trying the position of the '/' itself, so the rest of the pattern may
            // begin with '/', but "*" never consumes it.
            if (i < path.size() && path[i] == '/') break;
        }
        return false;
    }
    return !path.empty() && path.front() == pattern.front() && matchPath(pattern.substr(1), path.substr(1));
}

// Binds a socket to port 0 on loopback so the kernel picks a free port, reads the port back with
// getsockname, and closes the socket, so nothing listens there afterwards.
int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct PlatformStandIn::Impl {
    struct Route {
        std::string method, pattern;
        Handler handler;
    };
    Loopback lb;
    mutable std::mutex mu;
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.at = std::chrono::steady_clock::now();
        r.method = req.method;
        r.target = req.target;
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        r.headers = Loopback::headersOf(req);
        r.body = req.body;
        r.remotePort = req.remote_port;
        Handler h;
        {
            std::lock_guard lk(mu);
            // Recorded before the route lookup and the handler run, so unmatched requests and
            // requests still being answered appear in requests().
            recorded.push_back(r);
            // Searches backwards, so the most recently registered matching route wins.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                if (it->method == r.method && matchPath(it->pattern, r.path)) {
                    h = it->handler;
                    break;
                }
        }
        // The handler was copied out of the lock, so it may itself call on() or requests() without
        // deadlocking.
        Answer a = h ? h(r) : Answer::json(base::Json{{"error", "no route for " + r.method + " " + r.path}}, 404);
        if (a.delay.count() > 0) lb.sleep(a.delay);
        res.status = a.status;
        std::string contentType;
        for (const auto& [k, v] : a.headers) {
            if (equalFold(k, "Content-Type"))
                contentType = v;
            else
                res.set_header(k, v);
        }
        res.set_content(a.body, contentType.c_str());
        if (contentType.empty()) res.headers.erase("Content-Type");
    }
};

PlatformStandIn::PlatformStandIn() : impl_(std::make_unique<Impl>()) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
    auto& s = impl_->lb.server;
    // Each of the six listed methods goes to serve, and all of them are registered before start.
    s.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
    impl_->lb.start();
}

PlatformStandIn::~PlatformStandIn() { impl_->lb.stop(); }

std::string PlatformStandIn::url() const { return impl_->lb.url(); }

void PlatformStandIn::on(std::string method, std::string pattern, Answer a) {
    on(std::move(method), std::move(pattern), [a](const RecordedRequest&) { return a; });
}

void PlatformStandIn::on(std::string method, std::string pattern, std::vector<Answer> in) {
    // Each call of this overload gets its own counter and mutex, shared by every copy of the
    // handler.
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    on(std::move(method), std::move(pattern), [in = std::move(in), state](const RecordedRequest&) {
        std::lock_guard lk(state->first);
        // The index is clamped to the last answer, so with three answers the fourth and every
        // later call get the third.
        const Answer& a = in.at(std::min(state->second, in.size() - 1));
        state->second++;
        return a;
    });
}

void PlatformStandIn::on(std::string method, std::string pattern, Handler h) {
    std::lock_guard lk(impl_->mu);
    impl_->routes.push_back({std::move(method), std::move(pattern), std::move(h)});
}

std::vector<RecordedRequest> PlatformStandIn::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->recorded;
}

// Filters with the same matchPath rules that routing uses and keeps the order of arrival.
std::vector<RecordedRequest> PlatformStandIn::requests(std::string_view method, std::string_view pattern) const {
    std::lock_guard lk(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded)
        if (r.method == method && matchPath(pattern, r.path)) out.push_back(r);
    return out;
}

void PlatformStandIn::clearRequests() {
    std::lock_guard lk(impl_->mu);
    impl_->recorded.clear();
}

}  // namespace testsupport
