// A stand-in for the platform's tunnel endpoint: a WebSocket server on
// 127.0.0.1, plain or TLS with a throwaway certificate, whose every tunnel
// carries a byte stream to a loopback TCP port the test names. It mints the
// tunnel URLs the way the platform answers a tunnel request (a secret in the
// query), and can refuse tunnels with a close status and reason.
//
//   testsupport::PlatformStandIn api;
//   testsupport::TunnelStandIn tunnels;            // or TunnelStandIn({.tls = true})
//   tunnels.route("web", 80, echo.port());         // machine web, port 80 -> 127.0.0.1:<echo>
//   api.on("POST", "/v1/sessions/*/tunnels", tunnels.requests());
//   auto conn = cli::openTunnel(ctx, client, "s1", "web", 80);
//   tunnels.refuse(4403, "not your session");      // the next tunnel is closed at once
//   auto seen = tunnels.tunnels();                 // what each tunnel saw
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/platform_standin.h"

namespace testsupport {

struct TunnelOptions {
    bool tls = false;
    // The names the TLS certificate is valid for.
    std::vector<std::string> certNames = {"127.0.0.1"};
};

// How the stand-in sends what the machine's port sends.
struct TunnelStyle {
    bool pings = false;          // a ping before every message
    bool emptyMessages = false;  // an empty binary message before every message
    bool textMessages = false;   // a text message before every message
    std::size_t maxMessage = 0;  // cut data into messages of at most this many bytes (0: as read)
};

// What one tunnel saw.
struct TunnelRecord {
    std::string target;  // path and query of the opening request
    std::vector<std::pair<std::string, std::string>> headers;
    std::string machine;
    std::int64_t port = 0;
    int clientClose = 0;                     // the status of the client's close frame; 0 when none came
    int pings = 0;                           // sent
    std::vector<std::string> pongs;          // payloads of the pongs received
    std::int64_t bytesIn = 0, bytesOut = 0;  // from the client, to the client
    bool ended = false;
};

class TunnelStandIn {
public:
    explicit TunnelStandIn(TunnelOptions o = {});
    ~TunnelStandIn();
    TunnelStandIn(const TunnelStandIn&) = delete;
    TunnelStandIn& operator=(const TunnelStandIn&) = delete;

    int port() const;
    // The PEM file of the certificate (TLS only), for the client to trust.
    std::string certFile() const;

    // Tunnels to the machine's port reach 127.0.0.1:localPort. The machine
    // "*" stands for any.
    void route(std::string machine, std::int64_t port, int localPort);
    // A URL for one tunnel to the machine's port, as the platform answers.
    std::string url(std::string_view machine, std::int64_t port);
    // Answers the tunnel request (POST /v1/sessions/{id}/tunnels) with url();
    // 404 when no route matches.
    Handler requests();

    // The next `count` tunnels are closed right after opening.
    void refuse(int code, std::string reason, int count = 1);
    void style(TunnelStyle s);

    std::vector<TunnelRecord> tunnels() const;
    // Waits until n tunnels have ended; false when the time passed first.
    bool waitEnded(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
