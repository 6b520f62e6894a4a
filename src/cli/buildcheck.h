// The check of a built image, made as a lab host will use it, and the build
// record it leaves:
//
//   <cache>/builds/<name>/<tag>/
//     layout/       the image as an OCI layout
//     build.json    the record of the last check that passed
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/report.h"
#include "imagestore/oci.h"
#include "imagestore/verify.h"
#include "registry/pull.h"

namespace cli {

inline constexpr std::int64_t kGiB = 1073741824;
// What measuring an image may read: per layer, in all, and entries.
inline constexpr imagestore::Limits kMeasureLimits{7549747200, 7549747200, 500000};

// The build record.
struct build {
    std::string name, tag;
    base::RawJSON manifest;  // the OCI descriptor of the image's manifest in the layout
    std::string index_sha;   // hex SHA-256 of the layout's index.json when the record was written
    std::int64_t unpacked = 0, own = 0;
    std::string base;
    base::List<registry::BaseRef> bases;
    std::string dir;  // not stored: the directory of the record

    std::string layoutDir() const;
    static constexpr auto fields() {
        using base::field;
        return std::tuple{field("name", &build::name),         field("tag", &build::tag),
                          field("manifest", &build::manifest), field("index_sha", &build::index_sha),
                          field("unpacked", &build::unpacked), field("own", &build::own),
                          field("base", &build::base),         field("bases", &build::bases)};
    }
};

// The record of name:tag (tag "latest" when empty), or with no name the
// newest record of any image.
base::Result<build> lastBuild(const std::string& cacheDir, const std::string& name, const std::string& tag);

// Checks the build again when its layout changed since the record was
// written (saying so on warn).
base::Status recheck(const base::Context& ctx, build& b, const std::string& registryHost, base::Report& warn);

// Finds, verifies and measures the image, matches its base, judges its size
// (notes on warn) and writes the record.
base::Status check(const base::Context& ctx, build& b, const std::string& registryHost, base::Report& warn);

// The bytes of regular files in the flattened image.
base::Result<std::int64_t> unpackedSize(const base::Context& ctx, const imagestore::Image& img);

// The short name of the platform base the image's diff_ids start with, and
// how many of them are the base's.
base::Result<std::pair<std::string, std::size_t>> matchBase(const std::vector<imagestore::Hash>& diffIDs,
                                                            const std::vector<registry::BaseRef>& bases,
                                                            const std::string& registryHost);

// Refuses an image too large for a lab machine; notes a large one.
base::Status sizeVerdict(std::int64_t unpacked, base::Report& warn);

// Hex SHA-256 of a file.
base::Result<std::string> fileSHA(const std::string& path);

}  // namespace cli
