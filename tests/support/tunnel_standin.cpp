/*
 * Runs a WebSocket server on one io_context thread. Each accepted connection becomes a Tunnel that
 * reads the HTTP opening request and looks its target up among URLs minted by url() or requests().
 * It then answers 403, closes with a queued refusal, or connects to the routed loopback port and
 * copies bytes both ways. Test-facing methods and the I/O thread share routes, minted, refusals,
 * style and records under mu. Record changes go through changed(), which notifies cv so
 * waitEnded() rechecks.
 */
#include "support/tunnel_standin.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/files.h"
#include "support/tempdir.h"
#include "support/tlscert.h"

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

struct TunnelStandIn::Impl {
    TunnelOptions opts;
    // Concurrency hint 1. Every Tunnel handler runs on the one thread started in the constructor,
    // so a Tunnel's own members need no lock.
    net::io_context ioc{1};
    // Set only when opts.tls; accept() wraps sockets in TLS streams built on it.
    std::optional<net::ssl::context> ssl;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    // Holds the certificate file for certFile(); it is removed when Impl is destroyed.
    TempDir dir;
    std::string certPath;

    struct Route {
        std::string machine;
        std::int64_t port;
        int local;
    };
    struct Minted {
        std::string machine;
        std::int64_t port;
        int local;
    };
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Route> routes;
    std::map<std::string, Minted> minted;  // by path and query
    // Queued close code and reason pairs; each tunnel whose target matched a minted URL takes the
    // front one.
    std::deque<std::pair<int, std::string>> refusals;
    TunnelStyle style;
    // Shared with the Tunnels, which keep updating their record under mu; tunnels() copies them
    // out.
    std::vector<std::shared_ptr<TunnelRecord>> records;

    void accept();
    template <class Next>
    void serve(std::shared_ptr<websocket::stream<Next>> ws);

    // Searches newest first, so a later route overrides an earlier one. "*" matches any machine,
    // but the port must be equal.
    std::optional<Route> routeFor(const std::string& machine, std::int64_t port) const {
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if ((it->machine == "*" || it->machine == machine) && it->port == port) return *it;
        return std::nullopt;
    }
    // Called with mu held. Token and sig are each two random 32-bit values in hex, 16 characters.
    // Nothing here erases a minted entry, so the same URL can be opened again.
    std::string mint(const Route& r, const std::string& machine) {
        std::random_device rd;
        std::string token = fmt::format("{:08x}{:08x}", rd(), rd()), sig = fmt::format("{:08x}{:08x}", rd(), rd());
        std::string target = fmt::format("/tunnels/{}?sig={}", token, sig);
        minted[target] = Minted{machine, r.port, r.local};
        return fmt::format("{}://127.0.0.1:{}{}", opts.tls ? "wss" : "ws", acceptor.local_endpoint().port(), target);
    }
    // Runs f under mu and notifies after unlocking, so every record change wakes waitEnded.
    void changed(const std::function<void()>& f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
};

namespace {

// One tunnel: the opening request, then two pumps between the WebSocket
// and the machine's port, all on the stand-in's one I/O thread.
template <class Next>
class Tunnel : public std::enable_shared_from_this<Tunnel<Next>> {
public:
    // rec_ is made here but joins records only in opening().
    Tunnel(TunnelStandIn::Impl& impl, std::shared_ptr<websocket::stream<Next>> ws)
        : impl_(impl), ws_(std::move(ws)), target_(impl.ioc), rec_(std::make_shared<TunnelRecord>()) {}

    void start() {
        auto self = this->shared_from_this();
        // Chosen at compile time: only the TLS stream has a handshake to run before the request is
        // read.
        if constexpr (!std::is_same_v<Next, tcp::socket>) {
            ws_->next_layer().async_handshake(net::ssl::stream_base::server, [this, self](error_code ec) {
                if (!ec) readRequest();
            });
        } else {
            readRequest();
        }
    }

private:
    // Reads the HTTP request itself, so its target and headers can be recorded and matched before
    // any upgrade.
    void readRequest() {
        auto self = this->shared_from_this();
        http::async_read(ws_->next_layer(), buf_, req_, [this, self](error_code ec, std::size_t) {
            if (!ec) opening();
        });
    }

    void opening() {
        auto self = this->shared_from_this();
        std::optional<TunnelStandIn::Impl::Minted> m;
        std::optional<std::pair<int, std::string>> refusal;
        // In one critical section: records the request, publishes the record, and looks up the
        // minted route. It takes a refusal only when a route matched, so stray requests leave the
        // queue alone. It copies style, so later style() calls do not touch this tunnel.
        impl_.changed([&] {
            rec_->target = std::string(req_.target());
            for (const auto& f : req_) rec_->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            impl_.records.push_back(rec_);
            if (auto it = impl_.minted.find(rec_->target); it != impl_.minted.end()) {
                m = it->second;
                rec_->machine = m->machine;
                rec_->port = m->port;
            }
            if (m && !impl_.refusals.empty()) {
                refusal = impl_.refusals.front();
                impl_.refusals.pop_front();
            }
            style_ = impl_.style;
        });
        if (!m || !websocket::is_upgrade(req_)) {
            // Unknown targets and non-upgrade requests both get 403 over HTTP/1.1. res rides in
            // the handler to stay alive through the write.
            auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
            res->body() = "{\"error\":\"no such tunnel\"}";
            res->prepare_payload();
            http::async_write(ws_->next_layer(), *res, [this, self, res](error_code, std::size_t) { ended(); });
            return;
        }
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            // Keeps each pong payload, answering the pings sent from extras().
            if (kind == websocket::frame_type::pong) impl_.changed([&] { rec_->pongs.emplace_back(payload); });
        });
        // Zero lifts beast's message size limit, so large client messages are read whole.
        ws_->read_message_max(0);
        ws_->async_accept(req_, [this, self, m, refusal](error_code ec) {
            if (ec) return ended();
            // The refusal follows a successful upgrade, so the client sees a close frame with the
            // queued code and reason.
            if (refusal) return refuse(refusal->first, refusal->second);
            target_.async_connect(
                tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m->local)),
                [this, self](error_code ec) {
                    if (ec) return refuse(1011, "the machine's port is closed");
                    // Two pumps run at once; the tunnel ends only when both have ended.
                    pumps_ = 2;
                    fromClient();
                    toClient();
                });
        });
    }

    // The tunnel counts as ended once the read after the close completes, whatever its result.
    void refuse(int code, const std::string& reason) {
        auto self = this->shared_from_this();
        websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
        ws_->async_close(cr, [this, self](error_code) {
            // Read until the client's answer to our close.
            ws_->async_read(in_, [this, self](error_code, std::size_t) { ended(); });
        });
    }

    // Moves one whole client message at a time into the machine's socket and reads the next only
    // after the write.
    void fromClient() {
        auto self = this->shared_from_this();
        ws_->async_read(in_, [this, self](error_code ec, std::size_t n) {
            if (ec) {
                // reason().code is the status the client put in its close frame.
                if (ec == websocket::error::closed) impl_.changed([&] { rec_->clientClose = ws_->reason().code; });
                error_code ignored;
                // Closing the target makes toClient's pending read fail, which ends the other
                // pump.
                target_.close(ignored);
                return pumpEnded();
            }
            impl_.changed([&] { rec_->bytesIn += static_cast<std::int64_t>(n); });
            net::async_write(target_, in_.data(), [this, self](error_code ec, std::size_t) {
                // Consumed whether or not the write succeeded, so in_ is empty for the next read.
                in_.consume(in_.size());
                if (ec) {
                    error_code ignored;
                    target_.close(ignored);
                    return pumpEnded();
                }
                fromClient();
            });
        });
    }

    void toClient() {
        auto self = this->shared_from_this();
        target_.async_read_some(net::buffer(out_), [this, self](error_code ec, std::size_t n) {
            if (ec) {
                // After the client's close the stream is already shut, so only the pump ends.
                // Otherwise end-of-file or an error from the machine closes the WebSocket normally
                // first.
                if (!ws_->is_open()) return pumpEnded();
                return ws_->async_close(websocket::close_code::normal, [this, self](error_code) { pumpEnded(); });
            }
            send(0, n);
        });
    }

    // out_[off, n) to the client, each message preceded by the style's extras.
    void send(std::size_t off, std::size_t n) {
        if (off == n) return toClient();
        // With maxMessage 4 and 10 bytes read, this sends messages of 4, 4 and 2, each after the
        // extras. Zero sends the rest at once.
        std::size_t len = style_.maxMessage ? std::min(style_.maxMessage, n - off) : n - off;
        auto self = this->shared_from_this();
        extras(0, [this, self, off, len, n] {
            ws_->binary(true);
            ws_->async_write(net::buffer(out_.data() + off, len),
                             [this, self, off, len, n](error_code ec, std::size_t) {
                                 if (ec) return pumpEnded();
                                 impl_.changed([&] { rec_->bytesOut += static_cast<std::int64_t>(len); });
                                 // Recursing through write completions means toClient reads again
                                 // only after all of out_ is sent, so out_ is never overwritten
                                 // mid-send.
                                 send(off + len, n);
                             });
        });
    }

    // Stages run in order: 0 ping, 1 empty binary message, 2 the text "noise", each only when its
    // style flag is set. Each completion advances a stage, and after stage 2 next runs. An error
    // ends the pump without calling next.
    void extras(int stage, std::function<void()> next) {
        auto self = this->shared_from_this();
        auto then = [this, self, stage, next](error_code ec, std::size_t = 0) {
            if (ec) return pumpEnded();
            extras(stage + 1, next);
        };
        if (stage == 0 && style_.pings) {
            impl_.changed([&] { rec_->pings++; });
            // Payloads count up per tunnel: p1, p2, and so on.
            return ws_->async_ping(websocket::ping_data(fmt::format("p{}", ++pings_)),
                                   [then](error_code ec) { then(ec); });
        }
        if (stage == 1 && style_.emptyMessages) {
            ws_->binary(true);
            return ws_->async_write(net::const_buffer(), then);
        }
        if (stage == 2 && style_.textMessages) {
            ws_->text(true);
            return ws_->async_write(net::buffer(std::string_view("noise")), then);
        }
        // Disabled stages are skipped at once without any I/O.
        if (stage < 3) return extras(stage + 1, next);
        next();
    }

    // Each pump calls this once when it stops.
    void pumpEnded() {
        if (--pumps_ == 0) ended();
    }
    void ended() {
        impl_.changed([&] { rec_->ended = true; });
    }

    TunnelStandIn::Impl& impl_;
    std::shared_ptr<websocket::stream<Next>> ws_;
    tcp::socket target_;
    std::shared_ptr<TunnelRecord> rec_;
    beast::flat_buffer buf_, in_;
    http::request<http::string_body> req_;
    // 256 KiB inside the Tunnel object, which make_shared puts on the heap.
    std::array<char, 256 * 1024> out_;
    TunnelStyle style_;
    // pumps_ counts directions still running; pings_ numbers the ping payloads.
    int pumps_ = 0, pings_ = 0;
};

}  // namespace

// Accepts one connection and disables Nagle's delay so small messages go out at once. It wraps the
// socket as a plain or TLS WebSocket stream and re-arms. An error, as when the io_context stops,
// ends accepting.
void TunnelStandIn::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        if (opts.tls)
            serve(std::make_shared<websocket::stream<beast::ssl_stream<tcp::socket>>>(std::move(s), *ssl));
        else
            serve(std::make_shared<websocket::stream<tcp::socket>>(std::move(s)));
        accept();
    });
}

template <class Next>
void TunnelStandIn::Impl::serve(std::shared_ptr<websocket::stream<Next>> ws) {
    // The Tunnel is held only by the self copies in its pending handlers and dies after the last
    // completes.
    std::make_shared<Tunnel<Next>>(*this, std::move(ws))->start();
}

// For TLS, writes the certificate PEM for certFile() and loads certificate and key before
// listening. Port 0 lets the system pick a free port.
TunnelStandIn::TunnelStandIn(TunnelOptions o) : impl_(std::make_shared<Impl>()) {
    impl_->opts = std::move(o);
    if (impl_->opts.tls) {
        auto cert = selfSignedCertificate(impl_->opts.certNames);
        impl_->certPath = impl_->dir.join("tunnel-cert.pem");
        if (auto st = base::writeFile(impl_->certPath, cert.certPEM, 0644); !st)
            throw std::runtime_error(st.error().message());
        impl_->ssl.emplace(net::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(net::buffer(cert.certPEM));
        impl_->ssl->use_private_key(net::buffer(cert.keyPEM), net::ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Queued before run() starts so the io_context has work and run() does not return at once.
    impl_->accept();
    // Holds a raw Impl pointer; the destructor joins this thread before impl_ can be released.
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TunnelStandIn::~TunnelStandIn() {
    // stop() makes run() return without running pending handlers.
    impl_->ioc.stop();
    impl_->thread.join();
}

int TunnelStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TunnelStandIn::certFile() const { return impl_->certPath; }

void TunnelStandIn::route(std::string machine, std::int64_t port, int localPort) {
    std::lock_guard lk(impl_->mu);
    impl_->routes.push_back({std::move(machine), port, localPort});
}

// Throws when no route matches; each call mints a fresh URL.
std::string TunnelStandIn::url(std::string_view machine, std::int64_t port) {
    std::lock_guard lk(impl_->mu);
    auto r = impl_->routeFor(std::string(machine), port);
    if (!r) throw std::runtime_error(fmt::format("no route for {}:{}", machine, port));
    return impl_->mint(*r, std::string(machine));
}

Handler TunnelStandIn::requests() {
    // Holds Impl by shared_ptr, so it stays alive as long as the handler is held.
    return [impl = impl_](const RecordedRequest& req) {
        base::Json body = req.json();
        // A missing machine or port becomes "" or 0, which only a "*" route with port 0 or an
        // exact match serves.
        std::string machine = body.value("machine", "");
        std::int64_t port = body.value("port", std::int64_t{0});
        std::lock_guard lk(impl->mu);
        auto r = impl->routeFor(machine, port);
        if (!r) return Answer::json({{"error", fmt::format("no machine {} with port {}", machine, port)}}, 404);
        return Answer::json({{"url", impl->mint(*r, machine)}});
    };
}

void TunnelStandIn::refuse(int code, std::string reason, int count) {
    std::lock_guard lk(impl_->mu);
    // A count of zero or less queues nothing.
    for (int i = 0; i < count; i++) impl_->refusals.emplace_back(code, reason);
}

void TunnelStandIn::style(TunnelStyle s) {
    std::lock_guard lk(impl_->mu);
    // Reaches only tunnels whose opening request is handled later, since each Tunnel copies the
    // style then.
    impl_->style = s;
}

std::vector<TunnelRecord> TunnelStandIn::tunnels() const {
    std::lock_guard lk(impl_->mu);
    std::vector<TunnelRecord> out;
    // Copies under mu, so the caller gets a snapshot while tunnels keep updating.
    for (const auto& r : impl_->records) out.push_back(*r);
    return out;
}

bool TunnelStandIn::waitEnded(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // Recounts ended records on every wake, including wakes for unrelated changes such as bytes or
    // pongs; n of 0 returns true at once.
    return impl_->cv.wait_for(lk, timeout, [&] {
        std::size_t ended = 0;
        for (const auto& r : impl_->records) ended += r->ended ? 1 : 0;
        return ended >= n;
    });
}

}  // namespace testsupport
