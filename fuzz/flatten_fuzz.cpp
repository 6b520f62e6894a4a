// One image of one layer whose bytes come from the fuzzer. The first byte
// picks how they are stored: as a plain tar, gzip- or zstd-compressed (with
// the digest and diff_id they then have, so the tar reaches the merge and
// the entry filter), or taken as the blob itself (hostile compressed
// streams); and whether the layer is read on a thread of its own. Whatever
// the input, a run that succeeds must have written an archive in which no
// entry can leave the directory it is unpacked into.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imagestore/fixtures.h"
#include "imagestore/tar.h"
#include "imagestore/tuning.h"
#include "imagestore/verify.h"

namespace {

[[noreturn]] void escaped(const std::string& what, const std::string& name) {
    std::fprintf(stderr, "flattened archive breaks its root: %s: %s\n", what.c_str(), name.c_str());
    __builtin_trap();
}

bool hasDotDotComponent(std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string trimSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    while (s.starts_with("./")) s.erase(0, 2);
    return s;
}

class StringSource : public imagestore::ByteSource {
public:
    explicit StringSource(const std::string& s) : s_(s) {}
    base::Result<std::span<const char>> next() override {
        std::span<const char> piece(s_.data(), done_ ? 0 : s_.size());
        done_ = true;
        return piece;
    }

private:
    const std::string& s_;
    bool done_ = false;
};

// The archive is read back header by header: names may be any bytes (a
// layer's names need not be UTF-8), so a reader that converts them to the
// locale's charset would refuse archives that are sound.
void checkArchive(const std::string& tar) {
    StringSource src(tar);
    imagestore::TarReader reader(src);
    std::vector<testimagestore::OutEntry> entries;
    for (;;) {
        imagestore::TarHeader h;
        auto more = reader.next(h);
        if (!more) escaped("does not read back", more.error().message());
        if (!*more) break;
        entries.push_back({.name = h.name, .type = h.typeflag, .link = h.linkname});
    }
    std::set<std::string> files, links;
    for (auto& e : entries) {
        std::string name = trimSlashes(e.name);
        if (name.starts_with("/")) escaped("absolute path", name);
        if (hasDotDotComponent(name)) escaped("dot-dot component", name);
        for (auto slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
            if (links.contains(name.substr(0, slash))) escaped("passes through a symbolic link", name);
            if (slash == 0) break;
        }
        switch (e.type) {
        case '0': files.insert(name); break;
        case '2': links.insert(name); break;
        case '1':
            if (!files.contains(trimSlashes(e.link))) escaped("hard link to no earlier file", name + " -> " + e.link);
            break;
        case '3': case '4': case '5': case '6': break;
        default: escaped("entry type", name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t how = data[0];
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string blob;
    switch (how & 3) {
    case 0: blob = body; break;
    case 1: blob = testimagestore::gzip(body); break;
    case 2: blob = testimagestore::zstd(body); break;
    case 3: blob = body; break;  // hostile compressed bytes: their diff_id cannot match
    }
    testimagestore::FakeImage img;
    img.ls = {testimagestore::memoryLayer(blob)};
    img.cfg.diffIDs = {*imagestore::Hash::parse(testimagestore::sha256(body))};

    imagestore::FlattenOptions opt;
    opt.threads = (how & 4) ? 2 : 1;
    opt.inflater = (how & 8) ? imagestore::Inflater::Zlib : imagestore::Inflater::Auto;
    // Small limits keep every run short and reach the limit checks.
    imagestore::Limits lim{8 << 20, 8 << 20, 2000};

    base::StringWriter w;
    auto st = imagestore::flattenWith(base::Context::background(), img, w, lim, opt);
    if (st) checkArchive(w.text);
    else (void)st.error().message();
    return 0;
}
