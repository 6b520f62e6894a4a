// Reading OCI image layouts: the index, nested indexes, image manifests,
// configs and blobs. Everything read is checked against the descriptor that
// names it (size and digest) and kept small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "imagestore/digest.h"
#include "base/io.h"

namespace imagestore {

inline constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

struct Platform {
    std::string architecture;
    std::string os;
    std::string osVersion;
    std::vector<std::string> osFeatures;
    std::string variant;
};

struct Descriptor {
    std::string mediaType;
    std::int64_t size = 0;
    Hash digest;
    std::optional<Platform> platform;
    base::Json raw;  // the descriptor as it was read, every member kept

    static base::Result<Descriptor> fromJSON(const base::Json& j);
    // The standard descriptor JSON: mediaType, size, digest, then the
    // optional members that were present.
    base::Json json() const;
};

struct Manifest {
    int schemaVersion = 0;
    std::string mediaType;
    Descriptor config;
    std::vector<Descriptor> layers;
    base::Json raw;

    static base::Result<Manifest> parse(std::string_view text);
};

struct IndexManifest {
    int schemaVersion = 0;
    std::string mediaType;
    std::vector<Descriptor> manifests;
    base::Json raw;

    static base::Result<IndexManifest> parse(std::string_view text);
};

struct ConfigFile {
    std::string architecture;
    std::string os;
    std::string variant;
    std::vector<Hash> diffIDs;  // "rootfs"."diff_ids"
    base::Json raw;

    static base::Result<ConfigFile> parse(std::string_view text);
};

bool isIndexMediaType(std::string_view mt);
bool isManifestMediaType(std::string_view mt);

// One layer of an image: its blob as the manifest describes it.
class Layer {
public:
    virtual ~Layer() = default;
    virtual base::Result<Hash> digest() const = 0;
    virtual base::Result<std::int64_t> size() const = 0;
    virtual std::string mediaType() const = 0;
    // The blob's bytes as stored (usually compressed), unverified.
    virtual base::Result<std::unique_ptr<base::Reader>> compressed() const = 0;
};

class Image {
public:
    virtual ~Image() = default;
    virtual base::Result<std::vector<std::shared_ptr<const Layer>>> layers() const = 0;
    virtual base::Result<ConfigFile> configFile() const = 0;
    virtual base::Result<Manifest> manifest() const = 0;
};

// Most bytes read for an index, a manifest or a config.
inline constexpr std::int64_t kMaxMetadataBytes = 8 << 20;

class Layout {
public:
    // Opens the layout in dir: checks "oci-layout" and reads "index.json".
    static base::Result<Layout> open(const std::string& dir);

    const std::string& dir() const { return dir_; }
    const IndexManifest& index() const { return index_; }

    std::string blobPath(const Hash& h) const;
    // The blob the descriptor names, checked against its size and digest.
    base::Result<std::string> readBlob(const Descriptor& d, std::int64_t max = kMaxMetadataBytes) const;
    base::Result<IndexManifest> readIndex(const Descriptor& d) const;
    // The image whose manifest the descriptor names (read at once).
    base::Result<std::shared_ptr<const Image>> image(const Descriptor& d) const;

private:
    std::string dir_;
    IndexManifest index_;
};

// The images of an index (nested indexes walked) that are image manifests
// with no platform or the platform linux/amd64, with their descriptors.
struct FoundImage {
    std::shared_ptr<const Image> image;
    Descriptor descriptor;
};
base::Status walkImages(const Layout& layout, const IndexManifest& index, std::vector<FoundImage>& out);

// The single linux/amd64 image of the layout in dir.
base::Result<FoundImage> amd64Image(const std::string& dir);

}  // namespace imagestore
