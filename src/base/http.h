// The HTTP transport. libcurl is opened on the first request (never at
// start-up), so commands that stay offline never load it or the libraries it
// drags in.
//
// A Transport keeps idle connections for reuse and may be used from several
// threads at once. Each request is bounded by the transport's overall time
// limit (0 = none) and by its Context; redirects are followed by hand so that
// a policy decides on each one and a request body can be sent again.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base::http {

struct Header {
    std::string name, value;
};
using Headers = std::vector<Header>;

// The first value of the named header, the name compared without case.
std::optional<std::string> findHeader(const Headers& hs, std::string_view name);

// Is s an HTTP token (a method or a header name)?
bool isToken(std::string_view s);
// "x-meta-sum" becomes "X-Meta-Sum"; a name that is not a token stays as it is.
std::string canonicalHeaderKey(std::string_view k);
// The URL without its query and fragment (where signatures live):
// scheme://host/path; nothing when it does not parse.
std::optional<std::string> withoutQuery(std::string_view url);

// A request body. Every body can be produced again from its start, so a
// request may be resent (after a redirect) without the caller's help.
class Body {
public:
    Body() = default;  // no body
    static Body bytes(std::string data);
    // length bytes of r from offset, read while sending.
    static Body range(std::shared_ptr<const ReaderAt> r, std::int64_t offset, std::int64_t length);

    bool present() const { return reader_ != nullptr; }
    std::int64_t size() const { return length_; }
    const ReaderAt* reader() const { return reader_.get(); }
    std::int64_t offset() const { return offset_; }

private:
    std::shared_ptr<const ReaderAt> reader_;
    std::int64_t offset_ = 0, length_ = 0;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;            // collected when the request has no sink
    bool truncated = false;      // collection stopped at Request::maxBody
    std::string url;             // the URL that gave this answer
    std::int64_t bytesSent = 0;  // request body bytes sent on the last hop
    Duration waited{0};          // from sending the last hop to its answer's header

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// Receives an answer's body piece by piece; head holds the status and
// headers. An error stops the transfer.
using Sink = std::function<Status(const Response& head, std::string_view chunk)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Body body;
    // When set, receives the answer's body piece by piece (head holds the
    // status and headers); an error stops the transfer and is returned as
    // is. Bodies of redirects are collected, not passed here.
    Sink sink;
    // Collecting stops after this many bytes; the rest is not read.
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();
};

// A sink that writes a successful (2xx) answer's body to w and keeps the
// first `keep` bytes of any other answer's body in *other (for its error
// message). w and other must outlive the request.
Sink sinkTo(Writer& w, std::string* other = nullptr, std::size_t keep = 64 * 1024);

enum class Redirect { follow, useLast };

// Decides on a redirect: next is the request that following would send,
// followed the number of redirects already followed. follow goes on, useLast
// returns the redirect answer itself, an error ends the request with it.
using RedirectPolicy = std::function<Result<Redirect>(const Request& next, int followed)>;

// Follows up to n redirects, then fails with "stopped after n redirects".
RedirectPolicy followUpTo(int n);
// Follows none: a redirect answer is returned like any other.
RedirectPolicy noRedirects();

// A request that got no complete answer: no connection, time-out, TLS,
// cancellation. The message is "METHOD URL: reason"; a cancelled or expired
// Context is the wrapped cause.
struct TransportError : ErrorNode {
    TransportError(std::string method, std::string url, std::string reason, bool timedOut = false)
        : ErrorNode(method + " " + url + ": " + reason),
          Method(std::move(method)),
          URL(std::move(url)),
          Reason(std::move(reason)),
          TimedOut(timedOut) {}
    std::string Method, URL, Reason;
    bool TimedOut;
};

// A TransportError or URLError rebuilt with its URL (in the message and
// the reason) passed through rewrite, keeping its type and cause; other
// errors are returned unchanged.
Error rewriteURL(const Error& e, const std::function<std::string(std::string_view url)>& rewrite);

struct Options {
    Duration timeout{0};         // whole exchange, redirects included; 0 = none
    RedirectPolicy redirects{};  // empty: followUpTo(10)
};

class Transport {
public:
    explicit Transport(Options o = {});

    // A transport with another limit or policy that shares this one's
    // idle connections.
    Transport withTimeout(Duration d) const;
    Transport withRedirects(RedirectPolicy p) const;
    Duration timeout() const { return opts_.timeout; }

    Result<Response> send(const Context& ctx, const Request& req) const;

    struct Pool;

private:
    Options opts_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace base::http
