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

namespace base::http {

struct Header {
    std::string name, value;
};
using Headers = std::vector<Header>;

// The first value of the named header, the name compared without case.
std::optional<std::string> findHeader(const Headers& hs, std::string_view name);

// Random access to bytes: a file read at positions, or memory.
class ReaderAt {
public:
    virtual ~ReaderAt() = default;
    // Reads up to n bytes at off; fewer only at the end of the data, 0 there.
    virtual Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const = 0;
};

// A file opened for reading at positions; safe to share between threads.
class FileReaderAt : public ReaderAt {
public:
    static Result<std::shared_ptr<FileReaderAt>> open(const std::string& path);
    explicit FileReaderAt(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}  // takes fd
    ~FileReaderAt() override;
    FileReaderAt(const FileReaderAt&) = delete;
    FileReaderAt& operator=(const FileReaderAt&) = delete;

    Result<std::size_t> readAt(char* buf, std::size_t n, std::int64_t off) const override;
    Result<std::int64_t> size() const;

private:
    int fd_;
    std::string name_;
};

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

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    Body body;
    // When set, receives the answer's body piece by piece (head holds the
    // status and headers); an error stops the transfer and is returned as
    // is. Bodies of redirects are collected, not passed here.
    std::function<Status(const Response& head, std::string_view chunk)> sink;
    // Collecting stops after this many bytes; the rest is not read.
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();
};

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

// The same error with its URL (in the message and the reason) passed
// through rewrite; other errors are returned unchanged.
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
