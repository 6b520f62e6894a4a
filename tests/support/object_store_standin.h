// A stand-in for the object store behind signed URLs, on loopback. A PUT
// stores the object (its size, an ETag computed from its bytes, and the bytes
// themselves while they are small) and answers with the ETag header. Bodies
// are read as a stream, so gigabyte uploads cost the stand-in no memory.
//
// A GET serves the bytes last stored at its path (by a PUT of at most 1 MiB,
// or by serve()) with their length announced; any other path is answered
// 404 NoSuchKey. cutNextGet makes the next one stop part-way.
//
// Scripted answers (failNext) are used up one per PUT, in order, before the
// store goes back to storing; their PUT bodies are read and dropped. As a
// real store does, a PUT whose Content-MD5 does not match its body is
// refused with 400 BadDigest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform_standin.h"

namespace testsupport {

struct StoredPut {
    std::string path;   // as sent
    std::string query;  // as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t size = 0;  // body bytes received
    int status = 0;         // what the stand-in answered; 0 for a cut connection
    std::string etag;       // of the received bytes, quoted
    std::string body;       // the received bytes while they are at most 1 MiB
    int remotePort = 0;

    std::optional<std::string> header(std::string_view name) const;
};

class ObjectStoreStandIn {
public:
    ObjectStoreStandIn();
    ~ObjectStoreStandIn();
    ObjectStoreStandIn(const ObjectStoreStandIn&) = delete;
    ObjectStoreStandIn& operator=(const ObjectStoreStandIn&) = delete;

    std::string url() const;
    // A URL in the style of a signed one: the key under /bucket/ and a
    // query that holds the signature.
    std::string signedURL(std::string_view key) const;

    void failNext(Answer a);
    // The next PUT's connection is cut after the first piece of its body,
    // without an answer (recorded with status 0).
    void dropNext();
    // PUTs whose path ends with suffix are stored, but answered only after d.
    void slow(std::string suffix, std::chrono::milliseconds d);
    // Called with every PUT the store keeps, before it answers (for example
    // to end a client at a chosen moment).
    void onStored(std::function<void(const StoredPut&)> f);
    void setSuccessStatus(int status);  // 200 unless changed (e.g. to 201)

    // What GETs of path are given.
    void serve(std::string path, std::string bytes);
    // The next GET announces the whole length but sends only its first
    // `after` bytes, then calls then() (when given) and, once `hold` has
    // passed, cuts the connection.
    void cutNextGet(std::size_t after, std::function<void()> then = {},
                    std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // The targets (path and query) of the GETs received, in order.
    std::vector<std::string> gets() const;

    std::vector<StoredPut> puts() const;
    // The last successful PUT to the path.
    std::optional<StoredPut> object(std::string_view path) const;

    static std::string xmlError(std::string_view code, std::string_view message);
    // The ETag the stand-in gives these bytes.
    static std::string etagOf(std::string_view bytes);
    // The Content-MD5 header value of bytes: the standard Base64 of their MD5.
    static std::string contentMD5(std::string_view bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
