// Image references as Dockerfiles write them: [registry/]path[:tag][@digest].
// A name without a registry is on the public default registry (a one-part
// path there gains "library/"); a name without tag or digest means "latest".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace registry {

// The registry a reference without one names.
inline constexpr std::string_view kDefaultRegistry = "docker.io";

struct Reference {
    std::string registry;    // host, with ":port" when given
    std::string repository;  // the path below the registry
    std::string tag;         // empty only when a digest was given without one
    std::string digest;      // "sha256:" and 64 hex digits, or empty

    // What the manifest is asked for by: the digest when there is one.
    const std::string& identifier() const { return digest.empty() ? tag : digest; }
    // The last path component with ":" and the tag, or, by digest, with "@"
    // and the digest's short form.
    std::string shortName() const;
    // registry/repository[:tag][@digest]
    std::string str() const;
};

base::Result<Reference> parseReference(std::string_view s);

// How the registry is spoken to: plain HTTP only on the loopback host
// (a test or a local mirror), HTTPS everywhere else.
std::string schemeFor(std::string_view host);

}  // namespace registry
