// A client of one registry's distribution API (the /v2/ endpoints): image
// manifests and indexes of the OCI and Docker media types, and blobs
// streamed through a digest check. It sends HTTP basic authentication to
// the registry host and to no other: a blob download that is redirected to
// another host (a storage service) goes there without the credential.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/io.h"
#include "imagestore/digest.h"
#include "imagestore/oci.h"

namespace registry {

struct BasicAuth {
    std::string user, password;
};

// The media types asked for, in the Accept header of every manifest request.
extern const char* const kManifestAccept;

// A manifest or index as the registry served it.
struct Fetched {
    std::string mediaType;
    std::string bytes;
    imagestore::Hash digest;  // of the bytes
};

// An answer other than the one asked for. The message is
// "METHOD URL: STATUS TEXT" and, when the registry said why, ": " and that.
struct RegistryError : base::ErrorNode {
    RegistryError(std::string msg, int status, std::string code)
        : ErrorNode(std::move(msg)), Status(status), Code(std::move(code)) {}
    int Status;
    std::string Code;  // the first error code of the registry's answer, e.g. "MANIFEST_UNKNOWN"
};

class Client {
public:
    // host: the registry as references name it (with ":port" when given).
    Client(std::string host, std::optional<BasicAuth> auth, base::http::Transport t = base::http::Transport());

    const std::string& host() const { return host_; }

    // The manifest or index that the tag or digest names. Its digest is
    // computed from the bytes and must equal the digest asked for, and the
    // one the registry states, when either is given.
    base::Result<Fetched> manifest(const base::Context& ctx, const std::string& repository,
                                   const std::string& identifier) const;
    // The same, asked for by a descriptor: the size must match too.
    base::Result<Fetched> manifest(const base::Context& ctx, const std::string& repository,
                                   const imagestore::Descriptor& d) const;

    // Streams the blob into w through a check of its size and digest; w
    // has received exactly the named bytes when this succeeds. progress
    // (when given) hears of every piece as it arrives.
    base::Status blob(const base::Context& ctx, const std::string& repository, const imagestore::Descriptor& d,
                      base::Writer& w, const std::function<void(std::int64_t)>& progress = {}) const;

private:
    std::string url(const std::string& repository, std::string_view kind, const std::string& identifier) const;
    base::http::Headers headers() const;

    std::string host_;
    std::string base_;  // scheme://host
    std::optional<BasicAuth> auth_;
    base::http::Transport transport_;
};

}  // namespace registry
