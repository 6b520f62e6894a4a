// The WebSocket client, for byte streams carried in binary messages: each
// write is one binary message, and the binary messages received are read
// back to back as one stream (their boundaries mean nothing; an empty one is
// not the end). Text messages are skipped. Pings are answered while a read
// is waiting. Closing sends status 1000.
//
// ws:// and wss:// URLs; wss checks the server's certificate against the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR name others) and
// its name against the URL's host. Only the URL's host and path go out in
// the opening request: no credential, subprotocol or header of the caller.
//
// Failures read "GET URL: reason" with the URL's query left out (a URL
// that authorises by itself keeps its secret there); they are the
// TransportError of base/http.h.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace base::ws {

// The peer closed with a status other than 1000 (normal) or 1001 (going
// away). Reads fail with it, wrapped in the TransportError.
struct CloseError : ErrorNode {
    CloseError(int code, std::string reason);
    int Code;
    std::string Reason;
};

struct CloseStatus {
    int code = 0;  // 0 while the peer has not closed; 1005 when it gave none
    std::string reason;
};

// A connection: a Stream whose read returns 0 after a close of 1000, 1001
// or none, and fails with CloseError after any other. One thread may read
// while another writes; close() and the destructor may come from any
// thread.
class Conn : public Stream {
public:
    // The peer's close status and reason, once a read has seen them.
    virtual CloseStatus peerClose() const = 0;
};

struct Options {
    // The whole opening: name lookup, connection, TLS and the handshake.
    // 0 = no limit but the context's.
    Duration dialTimeout{0};
    // A PEM file of certificates to trust beside the system's.
    std::string caFile;
};

class Dialer {
public:
    explicit Dialer(Options o = {}) : opts_(std::move(o)) {}
    // The context bounds the opening only; the connection lives until closed.
    Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& url) const;

private:
    Options opts_;
};

}  // namespace base::ws
