/*
 * Implements the WebSocket client on Boost.Beast. dial turns the URL into a Target and, for wss,
 * builds a verifying TLS context; openConn then creates a WsConn and runs its opening. The opening
 * is a chain of asynchronous steps (lookup, connect, TLS, WebSocket handshake) that the caller's
 * thread drives with run_one until opened() clears opening_. A timer and the context's
 * cancellation can cut that chain short. After a successful opening, a dedicated thread runs the
 * io_context under a work guard; read, write and close post their operations to it and block on a
 * Waiter until the completion handler reports.
 */
#include "base/websocket.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/duration.h"
#include "base/http.h"
#include "base/url.h"

namespace base::ws {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::http::TransportError;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// How long our close waits for the peer's answer before the connection is
// simply dropped.
constexpr auto kCloseWait = std::chrono::seconds(5);
// Bytes masked and sent per system call.
constexpr std::size_t kWriteBuffer = 128 * 1024;

// Where a URL leads, and how it may be shown.
struct Target {
    bool tls = false;
    std::string host, port;  // to connect to
    std::string authority;   // the Host header: host and port as written
    std::string path;        // path and query as sent
    std::string shown;       // the URL without its query and fragment
};

// The port is taken after the last colon only when that colon follows any closing bracket, so IPv6
// literals keep their colons. "[::1]:8080" gives host ::1 and port 8080, and "[::1]" gives ::1
// with the scheme's default. An empty port, as in "host:", also falls back to 443 or 80.
Result<Target> parseTarget(const std::string& url) {
    auto u = parseURL(url);
    if (!u) return fail(Error::make<TransportError>("GET", "(unparseable URL)", u.error().message()));
    Target t;
    // shown is set before the scheme check, so even that error names the URL without its query.
    t.shown = http::withoutQuery(url).value_or("(unparseable URL)");
    if (u->scheme == "wss")
        t.tls = true;
    else if (u->scheme != "ws")
        return fail(Error::make<TransportError>("GET", t.shown, "unsupported scheme " + u->scheme));
    // authority keeps the host as written, brackets and port included, for the Host header; host
    // loses both for the name lookup.
    t.authority = u->host;
    std::string_view h = u->host;
    std::string port = t.tls ? "443" : "80";
    if (auto close = h.rfind(']'), colon = h.rfind(':');
        colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        port = std::string(h.substr(colon + 1));
        h = h.substr(0, colon);
    }
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    if (h.empty()) return fail(Error::make<TransportError>("GET", t.shown, "no host in the URL"));
    t.host = std::string(h);
    t.port = port.empty() ? (t.tls ? "443" : "80") : port;
    // An empty path goes out as "/" because the request line needs one. The query is added back
    // here, although shown leaves it out.
    t.path = u->path.empty() ? "/" : u->path;
    if (!u->query.empty()) t.path += "?" + u->query;
    return t;
}

// Lower-cases the first letter of a message so it reads on after "step: ", unless the second
// letter is also a capital, so acronyms stay whole. "Connection refused" becomes "connection
// refused"; "EOF" stays.
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Beast reports a close frame without a status as close_code::none. It is mapped to 1005, so code
// 0 keeps meaning not closed yet.
CloseStatus statusOf(const websocket::close_reason& r) {
    return {r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
            std::string(r.reason.data(), r.reason.size())};
}

// One blocking call: the caller waits while the I/O thread does the work.
class Waiter {
public:
    // Runs on the I/O thread inside a completion handler. done_ is set under the mutex, so a wait
    // that begins after finish still returns at once.
    void finish(error_code ec, std::size_t n) {
        {
            std::lock_guard lk(mu_);
            ec_ = ec;
            n_ = n;
            done_ = true;
        }
        cv_.notify_one();
    }
    // Blocking here also keeps the caller's stack objects alive until the handler has run; the
    // posted handlers capture them by reference.
    std::pair<error_code, std::size_t> wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return done_; });
        return {ec_, n_};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    error_code ec_;
    std::size_t n_ = 0;
};

// A connection over a plain socket or a TLS stream. The opening runs the
// I/O context on the dialling thread; afterwards a thread of the
// connection's own runs it, and read, write and close hand their work to it.
template <class Next>
class WsConn final : public Conn {
    // Any layer other than the plain socket is taken to be the TLS stream. This selects the
    // stream's constructor, the TLS step of the opening, and the certificate detail in errors.
    static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

public:
    // ws_ is emplaced in the body because the TLS stream needs the SSL context already moved into
    // ssl_. ssl_ is declared before ws_, so it is destroyed after the stream that uses it.
    WsConn(Target t, std::unique_ptr<net::ssl::context> ssl)
        : t_(std::move(t)), ioc_(std::make_shared<net::io_context>(1)), ssl_(std::move(ssl)), resolver_(*ioc_) {
        if constexpr (kTLS)
            ws_.emplace(*ioc_, *ssl_);
        else
            ws_.emplace(*ioc_);
    }

    // Releasing the guard and stopping the context makes the I/O thread's run return. Joining it
    // means no handler touching this object runs while the members are destroyed.
    ~WsConn() override {
        // Whatever is still pending is dropped with the I/O context; the
        // socket closes with the stream.
        work_.reset();
        ioc_->stop();
        if (io_.joinable()) io_.join();
    }

    Status open(const Context& ctx, Duration limit);

    Result<std::size_t> read(std::span<char> buf) override;
    Status write(std::span<const char> data) override;
    void close() override;
    CloseStatus peerClose() const override {
        std::lock_guard lk(peerMu_);
        return peer_;
    }

private:
    enum class Stop { none, timeout, context };

    // The steps of the opening, each starting the next.
    void resolve();
    void connect(const tcp::resolver::results_type& addrs);
    void handshakeTLS();
    void handshakeWebSocket();
    void opened(error_code ec, std::string step);
    void abortOpening(Stop why);

    Error transportError(std::string reason) const {
        return Error::make<TransportError>("GET", t_.shown, std::move(reason));
    }
    Error stepError(const error_code& ec, const std::string& step);
    beast::lowest_layer_type<Next>& socket() { return beast::get_lowest_layer(*ws_); }

    Target t_;
    std::shared_ptr<net::io_context> ioc_;  // shared with a late cancellation callback
    std::unique_ptr<net::ssl::context> ssl_;
    std::optional<websocket::stream<Next>> ws_;
    tcp::resolver resolver_;
    websocket::response_type answer_;
    // Keeps run from returning while no operation is pending between calls; it is engaged only
    // after a successful opening.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::thread io_;

    // The opening's state, touched only by the thread running the context.
    bool opening_ = false;
    Stop stop_ = Stop::none;
    std::optional<Error> openErr_;

    // Separate locks let one reader and one writer work at once, while each kind still has at most
    // one operation outstanding on the stream.
    std::mutex readMu_, writeMu_;
    std::optional<Result<std::size_t>> readEnd_;  // what every read returns once the stream ended
    // Atomic because close may run on any thread while a read's result is being judged.
    std::atomic<bool> closing_{false};
    // Guards peer_, which read and close set on their callers' threads and peerClose reads from
    // anywhere.
    mutable std::mutex peerMu_;
    CloseStatus peer_;
};

// The earlier of the limit and the context's deadline wins; with neither, the opening waits as
// long as its steps take.
template <class Next>
Status WsConn<Next>::open(const Context& ctx, Duration limit) {
    if (auto e = ctx.err()) return fail(Error::makeWrapping<TransportError>(*e, "GET", t_.shown, e->message()));
    std::optional<Clock::time_point> until;
    if (limit > Duration::zero()) until = Clock::now() + limit;
    if (auto d = ctx.deadline(); d && (!until || *d < *until)) until = d;

    // The timer's handler runs on this thread inside run_one. ctx.done() tells the context's
    // deadline apart from our own limit, so the error names the right cause.
    net::steady_timer timer(*ioc_);
    if (until) {
        timer.expires_at(*until);
        timer.async_wait([this, &ctx](error_code ec) {
            if (!ec && opening_) abortOpening(ctx.done() ? Stop::context : Stop::timeout);
        });
    }
    // The cancellation may fire on any thread, so it only posts to the context, and the posted
    // work checks opening_ before aborting.
    auto cancel = ctx.onCancel([ioc = ioc_, this] {
        net::post(*ioc, [this] {
            if (opening_) abortOpening(Stop::context);
        });
    });
    // Each step's handler starts the next, so run_one keeps turning until opened() clears
    // opening_, whether through success, failure or an abort.
    opening_ = true;
    resolve();
    while (opening_) ioc_->run_one();
    timer.cancel();
    ioc_->poll();  // let the timer's handler see the cancellation
    // Dropping the registration ends the context's reach over the connection once it is open.
    cancel.reset();

    // An abort outranks openErr_, which opened() does not record once stop_ is set. The caller
    // therefore sees the cancellation or timeout, not the error of the step the abort broke.
    if (stop_ == Stop::context) {
        auto e = ctx.err().value_or(Error::make<Cancelled>());
        return fail(Error::makeWrapping<TransportError>(e, "GET", t_.shown, e.message()));
    }
    if (stop_ == Stop::timeout)
        return fail(Error::make<TransportError>("GET", t_.shown,
                                                fmt::format("timed out after {}", formatDuration(limit)), true));
    if (openErr_) return fail(*openErr_);

    // With binary set, each write is a binary message. The handshake timeout now bounds only the
    // close; idle timeouts and keep-alive pings are off, so the client never drops a quiet stream.
    ws_->binary(true);
    websocket::stream_base::timeout to{};
    to.handshake_timeout = kCloseWait;  // bounds our close
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_->set_option(to);
    work_.emplace(net::make_work_guard(*ioc_));
    // run_one and poll can leave the context stopped once it runs out of work, and restart is
    // required before the I/O thread's run can process anything.
    ioc_->restart();
    io_ = std::thread([ioc = ioc_] { ioc->run(); });
    return {};
}

template <class Next>
void WsConn<Next>::resolve() {
    resolver_.async_resolve(t_.host, t_.port, [this](error_code ec, const tcp::resolver::results_type& addrs) {
        if (ec) return opened(ec, "lookup " + t_.host);
        connect(addrs);
    });
}

template <class Next>
void WsConn<Next>::connect(const tcp::resolver::results_type& addrs) {
    // Nagle's algorithm is turned off so small messages leave at once; a failure to set the option
    // is ignored.
    net::async_connect(socket(), addrs, [this](error_code ec, const tcp::endpoint&) {
        if (ec) return opened(ec, "connect");
        error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (kTLS)
            handshakeTLS();
        else
            handshakeWebSocket();
    });
}

template <class Next>
void WsConn<Next>::handshakeTLS() {
    if constexpr (kTLS) {
        // Names get SNI and certificate name checks with partial wildcards refused. Text that
        // make_address accepts as an IP is instead checked against the certificate's IP addresses
        // and sends no SNI.
        SSL* ssl = ws_->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        error_code notIP;
        net::ip::make_address(t_.host, notIP);
        if (notIP) {
            SSL_set_tlsext_host_name(ssl, t_.host.c_str());
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, t_.host.c_str(), 0);
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, t_.host.c_str());
        }
        ws_->next_layer().async_handshake(net::ssl::stream_base::client, [this](error_code ec) {
            if (ec) return opened(ec, "TLS handshake");
            handshakeWebSocket();
        });
    }
}

template <class Next>
void WsConn<Next>::handshakeWebSocket() {
    // With auto_fragment off, each write goes out as one frame instead of being split.
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(kWriteBuffer);
    ws_->read_message_max(0);  // a stream: messages of any size
    // answer_ receives the server's response, so stepError can quote its status when the upgrade
    // is declined.
    ws_->async_handshake(answer_, t_.authority, t_.path, [this](error_code ec) { opened(ec, "WebSocket handshake"); });
}

template <class Next>
void WsConn<Next>::opened(error_code ec, std::string step) {
    // opening_ is cleared on every outcome, ending the loop in open. An error is kept only when no
    // abort happened, because an abort closes the socket and makes the pending step fail with an
    // error of no interest.
    opening_ = false;
    if (ec && stop_ == Stop::none) openErr_ = stepError(ec, step);
}

template <class Next>
void WsConn<Next>::abortOpening(Stop why) {
    // Cancelling the lookup and closing the socket make whichever step is pending complete with an
    // error, which reaches opened() and ends the loop. This is called only on the thread driving
    // the context.
    stop_ = why;
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
}

template <class Next>
Error WsConn<Next>::stepError(const error_code& ec, const std::string& step) {
    std::string reason = step + ": " + lowerFirst(ec.message());
    if constexpr (kTLS) {
        // After a failed TLS handshake, a verify result other than OK replaces the generic message
        // with the certificate's own fault.
        if (step == "TLS handshake") {
            long v = SSL_get_verify_result(ws_->next_layer().native_handle());
            if (v != X509_V_OK) reason = step + ": certificate verify failed: " + X509_verify_cert_error_string(v);
        }
    }
    // result_int() is 0 when no response arrived, so the status line is quoted only when the
    // server actually answered.
    if (ec == websocket::error::upgrade_declined && answer_.result_int() != 0)
        reason = fmt::format("{}: the server answered {} {} instead of switching protocols", step, answer_.result_int(),
                             std::string(answer_.reason()));
    return transportError(std::move(reason));
}

template <class Next>
Result<std::size_t> WsConn<Next>::read(std::span<char> buf) {
    // readMu_ lets one reader in at a time. Once readEnd_ is set, every later read returns that
    // same end without touching the stream.
    std::lock_guard lk(readMu_);
    while (!readEnd_) {
        Waiter w;
        bool text = false;
        std::optional<CloseStatus> closed;
        // The read is posted so it starts on the I/O thread, and got_text and the close reason are
        // taken inside the handler, on the thread that owns the stream.
        net::post(*ioc_, [&] {
            ws_->async_read_some(net::buffer(buf.data(), buf.size()), [&](error_code ec, std::size_t got) {
                text = ws_->got_text();
                if (ec == websocket::error::closed) {
                    closed = statusOf(ws_->reason());
                }
                w.finish(ec, got);
            });
        });
        auto [ec, got] = w.wait();
        if (closed) {
            {
                std::lock_guard plk(peerMu_);
                peer_ = *closed;
            }
            // 1000, 1001 and 1005 end the stream with reads of 0, and any other status becomes a
            // CloseError wrapped in TransportError. Example: 1011 with reason "overload" fails
            // every later read with "closed by the peer with status 1011: overload".
            if (closed->code == 1000 || closed->code == 1001 || closed->code == 1005) {
                readEnd_ = std::size_t{0};
            } else {
                auto c = Error::make<CloseError>(closed->code, closed->reason);
                readEnd_ = fail(Error::makeWrapping<TransportError>(c, "GET", t_.shown, c.message()));
            }
        } else if (ec == net::error::operation_aborted && closing_) {
            readEnd_ = std::size_t{0};  // our own close came first
        } else if (ec) {
            readEnd_ = fail(transportError("reading: " + lowerFirst(ec.message())));
        } else if (got > 0 && !text) {
            return got;
        }
        // An empty message, or a piece of a text message: read on.
    }
    return *readEnd_;
}

template <class Next>
Status WsConn<Next>::write(std::span<const char> data) {
    // One lock per write keeps messages whole and in order. data stays valid because this thread
    // blocks in wait until the write completes.
    std::lock_guard lk(writeMu_);
    Waiter w;
    net::post(*ioc_, [&] {
        ws_->async_write(net::buffer(data.data(), data.size()), [&](error_code ec, std::size_t) { w.finish(ec, 0); });
    });
    // No byte count is returned: a write either sends the whole message or fails.
    if (auto [ec, n] = w.wait(); ec) return fail(transportError("writing: " + lowerFirst(ec.message())));
    return {};
}

template <class Next>
void WsConn<Next>::close() {
    // exchange lets only the first caller perform the close; any later or concurrent caller
    // returns at once without waiting.
    if (closing_.exchange(true)) return;
    Waiter w;
    net::post(*ioc_, [&] {
        // A stream the peer has closed already answers at once.
        ws_->async_close(websocket::close_code::normal, [&](error_code ec) {
            if (!ec) {
                std::lock_guard lk(peerMu_);
                // A status already recorded by read is kept. Otherwise the reason received during
                // the close handshake is stored, so peerClose reports it after our own close.
                if (peer_.code == 0) peer_ = statusOf(ws_->reason());
            }
            w.finish(ec, 0);
        });
    });
    // The handshake timeout set in open bounds this wait to about kCloseWait.
    w.wait();
}

template <class Next>
Result<std::unique_ptr<Conn>> openConn(const Context& ctx, Target t, std::unique_ptr<net::ssl::context> ssl,
                                       Duration limit) {
    // The connection exists before its opening so the steps have a context and a stream. On
    // failure it is destroyed here, and no I/O thread has been started to join.
    auto c = std::make_unique<WsConn<Next>>(std::move(t), std::move(ssl));
    if (auto st = c->open(ctx, limit); !st) return fail(st.error());
    return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace

// An empty reason drops the colon, so status 1011 alone reads "closed by the peer with status
// 1011".
CloseError::CloseError(int code, std::string reason)
    : ErrorNode(fmt::format("closed by the peer with status {}{}{}", code, reason.empty() ? "" : ": ", reason)),
      Code(code),
      Reason(std::move(reason)) {}

Result<std::unique_ptr<Conn>> Dialer::dial(const Context& ctx, const std::string& url) const {
    auto t = parseTarget(url);
    if (!t) return fail(t.error());
    // A ws URL needs no SSL context, so nullptr goes to the plain-socket variant.
    if (!t->tls) return openConn<tcp::socket>(ctx, std::move(*t), nullptr, opts_.dialTimeout);

    auto ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    error_code ec;
    // The system's default roots always load, and caFile, when set, adds to them rather than
    // replacing them.
    ssl->set_default_verify_paths(ec);
    if (ec)
        return fail(Error::make<TransportError>("GET", t->shown, "loading the trusted certificates: " + ec.message()));
    if (!opts_.caFile.empty()) {
        ssl->load_verify_file(opts_.caFile, ec);
        if (ec)
            return fail(Error::make<TransportError>(
                "GET", t->shown, fmt::format("loading the certificates in {}: {}", opts_.caFile, ec.message())));
    }
    // Peer verification and a TLS 1.2 floor apply to every wss connection; the name or IP check is
    // set per connection in handshakeTLS.
    ssl->set_verify_mode(net::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ssl->native_handle(), TLS1_2_VERSION);
    return openConn<beast::ssl_stream<tcp::socket>>(ctx, std::move(*t), std::move(ssl), opts_.dialTimeout);
}

}  // namespace base::ws
