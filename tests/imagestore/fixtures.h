// Building small OCI layouts for the tests: tar layers written by hand,
// compressed with zlib or zstd, stored in a temporary layout; fakes for the
// failures a layout on disk cannot produce; and a reader of the flattened
// archive that does not share code with the one under test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "imagestore/oci.h"

namespace testimagestore {

struct TEntry {
    char type = '0';
    std::string name;
    std::string body;
    std::string link;
    std::int64_t mode = 0644;
    std::int64_t devmajor = 0, devminor = 0;
    std::vector<std::pair<std::string, std::string>> pax;  // extra pax records
    bool gnuLongName = false;                              // name in a GNU 'L' entry
};

// A ustar archive of the entries (pax 'x' headers where needed), with its
// end-of-archive blocks unless told otherwise.
std::string tarOf(const std::vector<TEntry>& entries, bool endBlocks = true);
// One 512-byte ustar header, as tarOf writes it.
std::string tarHeader(const TEntry& e, std::int64_t size);

std::string gzip(const std::string& data, int members = 1);
std::string zstd(const std::string& data, int frames = 1);
// A zstd frame that declares a 128 MiB window.
std::string zstdWideWindow(const std::string& data);
std::string sha256(const std::string& data);  // "sha256:" + hex

enum class Comp { Plain, Gzip, Zstd };
const char* compName(Comp c);

struct LayerRecipe {
    std::string stored;       // the blob file's bytes
    std::string digest;       // in the manifest; default: of `stored`
    std::int64_t size = -1;   // in the manifest; default: of `stored`
    std::string diffID;       // in the config
};
LayerRecipe layer(Comp c, const std::string& tar);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An OCI layout written into a directory.
class LayoutWriter {
public:
    explicit LayoutWriter(std::string dir);
    // Stores a blob under its own digest (or the one given) and returns its descriptor.
    base::Json blob(const std::string& bytes, const std::string& mediaType, const std::string& digest = "",
                    std::int64_t size = -1);
    // Stores the layers, config and manifest of an image; returns the manifest descriptor.
    base::Json image(const std::vector<LayerRecipe>& layers, const std::string& os = "linux",
                     const std::string& arch = "amd64", std::optional<std::vector<std::string>> diffIDs = {});
    base::Json index(const std::vector<base::Json>& manifests);  // a nested index blob
    void writeIndex(const std::vector<base::Json>& manifests);  // index.json
    static base::Json withPlatform(base::Json desc, const std::string& os, const std::string& arch);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// A layout of one linux/amd64 image made of the layers.
std::string writeImage(const TempDir& tmp, const std::vector<LayerRecipe>& layers);

// Layers and images for failures a layout cannot produce.
class FakeLayer : public imagestore::Layer {
public:
    imagestore::Hash hash;
    std::int64_t bytes = 0;
    std::optional<base::Error> digestErr, sizeErr, openErr;
    std::function<std::unique_ptr<base::Reader>()> reader;

    base::Result<imagestore::Hash> digest() const override;
    base::Result<std::int64_t> size() const override;
    std::string mediaType() const override { return "application/vnd.oci.image.layer.v1.tar"; }
    base::Result<std::unique_ptr<base::Reader>> compressed() const override;
};

class FakeImage : public imagestore::Image {
public:
    std::vector<std::shared_ptr<const imagestore::Layer>> ls;
    imagestore::ConfigFile cfg;
    std::optional<base::Error> layersErr, configErr;

    base::Result<std::vector<std::shared_ptr<const imagestore::Layer>>> layers() const override;
    base::Result<imagestore::ConfigFile> configFile() const override;
    base::Result<imagestore::Manifest> manifest() const override { return base::fail("no manifest"); }
};

// A FakeLayer over bytes in memory, with the digest and size they have.
std::shared_ptr<FakeLayer> memoryLayer(const std::string& blob);

// Reads bytes from memory in small pieces; calls `hook` before each read.
class MemoryReader : public base::Reader {
public:
    MemoryReader(std::string data, std::function<base::Status(std::size_t readNo)> hook = {})
        : data_(std::move(data)), hook_(std::move(hook)) {}
    base::Result<std::size_t> read(std::span<char> buf) override;

private:
    std::string data_;
    std::size_t pos_ = 0, reads_ = 0;
    std::function<base::Status(std::size_t)> hook_;
};

// An entry of a flattened archive as libarchive reads it.
struct OutEntry {
    std::string name;
    char type = '0';
    std::string link;
    std::string body;
    int mode = 0;
    std::int64_t devmajor = 0, devminor = 0;
    std::map<std::string, std::string> xattrs;
    bool operator==(const OutEntry&) const = default;
};
std::vector<OutEntry> readArchive(const std::string& tar, std::string* err = nullptr);

// Threads of this process.
int threadCount();

}  // namespace testimagestore
