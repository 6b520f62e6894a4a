/*
 * Carries byte streams between local endpoints and a session machine's port over WebSocket tunnels
 * the platform hands out. openTunnel asks the client for a tunnel URL and dials it, and
 * tunnelRefusal turns a non-normal close into a user-facing error. bridge and tunnelStdio copy
 * each direction on its own thread. parseForward turns a -L argument into a listen address, and
 * serveForward runs one detached thread per accepted connection, each with its own tunnel. State
 * used by detached threads is held through shared_ptrs so it can outlive the calling function.
 */
#include "cli/tunnel.h"

#include <charconv>
#include <thread>

#include "base/net.h"
#include "base/quote.h"

namespace cli {

namespace {

// Bounds only the WebSocket dial; the CreateTunnel request is not limited by it.
constexpr auto kOpenLimit = std::chrono::seconds(15);

// A decimal number of at most five digits within [lo, 65535].
std::optional<std::int64_t> portNumber(std::string_view s, std::int64_t lo) {
    // Rejecting every non-digit before from_chars leaves no sign or space to parse, so its result
    // needs no check; lo is 1 for remote ports and 0 for local ones.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v < lo || v > 65535) return std::nullopt;
    return v;
}

void printLine(std::FILE* f, std::string_view text) {
    fmt::print(f, "{}\n", text);
    // Flushed so each line shows at once even when written from connection threads.
    std::fflush(f);
}

}  // namespace

base::Result<std::unique_ptr<base::ws::Conn>> openTunnel(const base::Context& ctx, const client::Client& c,
                                                         std::string_view session, std::string_view machine,
                                                         std::int64_t port) {
    auto url = c.CreateTunnel(ctx, session, machine, port);
    // Errors from CreateTunnel pass through unchanged; only dial failures get the "opening the
    // tunnel" prefix.
    if (!url) return base::fail(url.error());
    auto conn = base::ws::Dialer({.dialTimeout = kOpenLimit}).dial(ctx, *url);
    if (!conn) return base::failf("opening the tunnel: {}", conn.error());
    return conn;
}

std::optional<base::Error> tunnelRefusal(const std::optional<base::Error>& err) {
    if (!err) return std::nullopt;
    const auto* closed = err->find<base::ws::CloseError>();
    // Close codes 1000 and 1001 count as a plain end; any error holding no CloseError gives
    // nothing.
    if (!closed || closed->Code == 1000 || closed->Code == 1001) return std::nullopt;
    // A refusal without a reason would reach the user as an empty line.
    if (closed->Reason.empty()) return base::errorf("the tunnel was closed with status {}", closed->Code);
    return base::Error(closed->Reason);
}

std::optional<base::Error> bridge(base::Stream& local, base::Stream& tunnel) {
    // copyStream takes the destination first, as in tunnelStdio, so this thread copies local to
    // tunnel, and closing the tunnel afterwards makes the main copy below end.
    std::thread up([&] {
        base::copyStream(tunnel, local);
        tunnel.close();
    });
    base::CopyEnd down = base::copyStream(local, tunnel);
    // Closing local makes the other thread's read end; the join is needed because that thread
    // holds references to both streams.
    local.close();
    up.join();
    // Only the error from reading the tunnel is examined; local read errors are not reported.
    return tunnelRefusal(down.readErr);
}

base::Status tunnelStdio(const base::Context& ctx, const client::Client& c, std::string_view session,
                         std::string_view machine, std::int64_t port, int in, int out) {
    auto opened = openTunnel(ctx, c, session, machine, port);
    if (!opened) return base::fail(opened.error());
    // Moved into a shared_ptr so the detached input thread can co-own it.
    std::shared_ptr<base::ws::Conn> tunnel = std::move(*opened);
    // Input may never end (ssh keeps it open): this copy is not waited for,
    // and it shares the tunnel so that it may outlive this call.
    std::thread([tunnel, in] {
        base::FdStream input(in, -1);
        base::copyStream(*tunnel, input);
        tunnel->close();
    }).detach();
    base::FdStream output(-1, out);
    base::CopyEnd down = base::copyStream(output, *tunnel);
    // Closing here ends the session as soon as the tunnel's output ends, whether or not input is
    // still open.
    tunnel->close();
    if (auto refusal = tunnelRefusal(down.readErr)) return base::fail(*refusal);
    return {};
}

base::Result<Forward> parseForward(std::string_view arg) {
    auto colon = arg.rfind(':');
    std::string_view remote = colon == std::string_view::npos ? arg : arg.substr(colon + 1);
    auto remotePort = portNumber(remote, 1);
    if (!remotePort) return base::failf("-L {}: the remote port must be 1 to 65535", base::quote(arg));
    std::string local =
        colon == std::string_view::npos ? std::to_string(*remotePort) : std::string(arg.substr(0, colon));

    std::string host = "127.0.0.1", localPort = local;
    if (auto c = local.rfind(':'); c != std::string::npos) {
        std::string_view h = std::string_view(local).substr(0, c);
        while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
        while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
        host = std::string(h);
        localPort = local.substr(c + 1);
    }
    // Port 0 is accepted here, unlike the remote port, which must be at least 1.
    if (!portNumber(localPort, 0)) return base::failf("-L {}: the local port must be 0 to 65535", base::quote(arg));
    std::string listen = host.find(':') != std::string::npos ? "[" + host + "]:" + localPort : host + ":" + localPort;
    return Forward{std::move(listen), *remotePort};
}

base::Status serveForward(const base::Context& ctx, std::string_view address,
                          const std::function<std::string(std::string_view bound)>& announce, std::FILE* out,
                          std::FILE* err, const client::Client& c, std::string_view session, std::int64_t port,
                          std::string_view machine) {
    auto listening = base::net::Listener::listen(address);
    if (!listening) return base::fail(listening.error());
    std::shared_ptr<base::net::Listener> listener = std::move(*listening);
    // Cancelling the context closes the listener, which makes accept fail and ends the loop below.
    auto stop = ctx.onCancel([listener] { listener->close(); });
    if (auto d = ctx.deadline())
        std::thread([ctx, listener, d = *d] {
            if (!ctx.sleepUntil(d)) listener->close();
        }).detach();
    // Flushed: whoever reads it through a pipe learns the port now.
    fmt::print(out, "{}", announce(listener->addr()));
    std::fflush(out);

    // What every connection's task needs, owned by the tasks: they are not
    // waited for and may outlive this call.
    struct Shared {
        base::Context ctx;
        client::Client c;
        std::string session, machine;
        std::int64_t port;
        std::FILE* err;
    };
    // Owned copies of the string views, the client and the context, since the detached tasks can
    // run after the caller's arguments are gone.
    auto shared = std::make_shared<Shared>(Shared{ctx, c, std::string(session), std::string(machine), port, err});
    for (;;) {
        auto conn = listener->accept();
        // The only way out of the loop: an accept failure, returned as the call's error.
        if (!conn) return base::fail(conn.error());
        std::thread([shared, local = std::shared_ptr<base::net::TCPConn>(std::move(*conn))] {
            auto tunnel = openTunnel(shared->ctx, shared->c, shared->session, shared->machine, shared->port);
            if (!tunnel) {
                printLine(shared->err, tunnel.error().message());
                local->close();
                return;
            }
            // A failed or refused connection only prints a line on err; the listener keeps
            // serving.
            if (auto refusal = bridge(*local, **tunnel)) printLine(shared->err, refusal->message());
            local->close();
        }).detach();
    }
}

}  // namespace cli
