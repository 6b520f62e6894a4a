// Platform bases: the images a Dockerfile starts from, fetched from the
// platform's registry into a content-addressed cache of OCI layouts.
//
//   <cache>/bases/<hex of the served digest>/      one trusted base
//       oci-layout, index.json, blobs/sha256/...
//   <cache>/bases/<hex>.tmp/                       one being written
//
// A base directory appears (by a rename) only once every blob in it was
// checked against its digest, so a pull that was killed leaves at most a
// ".tmp" directory, which the next pull removes. A base once cached is
// never fetched again; a tag that moved serves another digest and so makes
// another directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/record.h"
#include "base/report.h"
#include "registry/client.h"
#include "registry/reference.h"

namespace registry {

// One platform base named in a Dockerfile.
struct BaseRef {
    std::string Ref;     // the reference exactly as written after FROM
    std::string Name;    // the short name (Reference::shortName)
    std::string Dir;     // the cached OCI layout
    std::string Digest;  // what the registry served for the reference, "sha256:hex"

    static constexpr auto fields() {
        return std::tuple{base::field("ref", &BaseRef::Ref), base::field("name", &BaseRef::Name),
                          base::field("dir", &BaseRef::Dir), base::field("digest", &BaseRef::Digest)};
    }
    bool operator==(const BaseRef&) const = default;
};

struct PullOptions {
    std::string cacheDir;            // the user cache directory; bases go below it
    base::Report* report = nullptr;  // hears the download's progress; none: quiet
    int parallel = 4;                // blobs downloaded at once
};

// The base that ref (written as `written` in the Dockerfile) names: asks
// the registry for its current digest and, unless that is cached, fetches
// it. Of an index only the linux/amd64 images (and those without a
// platform) are fetched with their blobs: labs run nothing else.
base::Result<BaseRef> pullBase(const base::Context& ctx, const Client& c, const std::string& written,
                               const Reference& ref, const PullOptions& o);

struct BaseSettings {
    std::string registryHost;  // only references on this host are platform bases
    std::string token;         // the user's credential, sent as the password of "ruvi"
    base::http::Transport transport = base::http::Transport();
    PullOptions pull;
};

// The platform bases among the FROM references, each fetched in order;
// references that do not parse or name another registry are skipped. The
// first failure ends it.
base::Result<std::vector<BaseRef>> platformBases(const base::Context& ctx, const std::vector<std::string>& refs,
                                                 const BaseSettings& s);

}  // namespace registry
