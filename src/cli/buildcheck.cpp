/*
 * Checks a built image the way a lab host would, and keeps a build record beside the image's
 * layout. lastBuild finds a record and decodes it. check opens the layout's amd64 image and
 * measures its unpacked size: a second thread streams a flattened tar through a pipe while this
 * thread reads it. check then matches the image's diff_ids against the platform bases, judges the
 * size and rewrites build.json with the results and the hash of index.json. recheck compares that
 * hash so the full check runs only when the layout changed. The record's dir is filled from where
 * it was read and is not among its stored fields.
 */
#include "cli/buildcheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/pipe.h"
#include "cli/imagepush.h"
#include "imagestore/digest.h"
#include "imagestore/tar.h"

namespace cli {

namespace {

// The pieces of a pipe, as the tar reader takes them.
class PipeSource : public imagestore::ByteSource {
public:
    explicit PipeSource(base::Pipe& p) : p_(p) {}
    // Each call hands the tar reader the next piece written to the pipe. The piece is kept in cur_
    // so the returned span stays valid until the following call replaces it.
    base::Result<std::span<const char>> next() override {
        auto piece = p_.read();
        if (!piece) return base::fail(piece.error());
        cur_ = std::move(*piece);
        return std::span<const char>(cur_.data(), cur_.size());
    }

private:
    // The pipe is held by reference, so it must outlive this source; unpackedSize keeps both on
    // its own stack.
    base::Pipe& p_;
    std::string cur_;
};

// Any failure is prefixed with the record's path. dir is set from that path because it is not a
// stored field, and layoutDir and the later write of build.json both depend on it.
base::Result<build> readBuild(const std::string& path) {
    auto text = base::readFile(path);
    if (!text) return base::failf("reading {}: {}", path, text.error());
    auto b = base::decodeRecord<build>(*text);
    if (!b) return base::failf("reading {}: {}", path, b.error());
    b->dir = base::dirName(path);
    return b;
}

}  // namespace

std::string build::layoutDir() const { return base::joinPath(dir, "layout"); }

// Hashes the file in 64 KiB reads. A read of zero bytes marks the end and yields the hex digest,
// so an empty file gives the digest of no bytes.
base::Result<std::string> fileSHA(const std::string& path) {
    auto r = base::FileReader::open(path);
    if (!r) return base::fail(r.error());
    imagestore::Sha256 h;
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto n = (*r)->read(buf);
        if (!n) return base::failf("reading {}: {}", path, n.error());
        if (*n == 0) return h.hex();
        h.update(std::span<const char>(buf.data(), *n));
    }
}

// With a name, only builds/<name>/<tag, or latest>/build.json is looked at, and its absence is an
// error with a hint. Without a name, every <name>/<tag> folder under builds is scanned.
base::Result<build> lastBuild(const std::string& cacheDir, const std::string& name, const std::string& tag) {
    std::string builds = base::joinPath(cacheDir, "builds");
    if (!name.empty()) {
        std::string t = tag.empty() ? "latest" : tag;
        std::string path = base::joinPath(base::joinPath(base::joinPath(builds, name), t), "build.json");
        if (!base::fileExists(path)) return base::failf("no build of {}:{}: run ruvictl image build first", name, t);
        return readBuild(path);
    }
    // The newest record of any name and tag; in a tie the first in name order.
    std::vector<std::string> records;
    // With an error_code the directory walks end quietly instead of throwing. A missing builds
    // folder therefore leaves no records and ends in the "no build yet" error.
    std::error_code ec;
    for (const auto& n : std::filesystem::directory_iterator(builds, ec))
        for (const auto& t : std::filesystem::directory_iterator(n.path(), ec))
            if (auto p = t.path() / "build.json"; std::filesystem::is_regular_file(p, ec))
                records.push_back(p.string());
    // Sorting makes the tie rule hold: only a strictly newer time replaces the pick. So if
    // a/latest and b/v1 have equal times, a/latest stays.
    std::sort(records.begin(), records.end());
    std::string newest;
    std::filesystem::file_time_type newestTime{};
    for (const auto& p : records) {
        auto m = std::filesystem::last_write_time(p, ec);
        // A record whose modification time cannot be read is passed over rather than failing the
        // search.
        if (ec) continue;
        if (newest.empty() || m > newestTime) newest = p, newestTime = m;
    }
    if (newest.empty()) return base::fail("no build yet: run ruvictl image build first");
    return readBuild(newest);
}

// Flatten runs on a second thread and writes a tar stream into the pipe, while this thread reads
// headers and adds up the sizes of regular-file entries. The flattened image thus passes through
// piece by piece.
base::Result<std::int64_t> unpackedSize(const base::Context& ctx, const imagestore::Image& img) {
    base::Pipe pipe;
    std::thread flatten([&] {
        base::PipeWriter w(pipe);
        auto st = imagestore::Flatten(ctx, img, w, kMeasureLimits);
        // Closing the write end with Flatten's error, or with none, lets the reader see either a
        // clean end of stream or that error.
        pipe.closeWrite(st ? std::nullopt : std::optional<base::Error>(st.error()));
    });
    PipeSource src(pipe);
    imagestore::TarReader tar(src);
    std::int64_t total = 0;
    base::Status st;
    for (imagestore::TarHeader h;;) {
        auto more = tar.next(h);
        if (!more) {
            st = base::fail(more.error());
            break;
        }
        if (!*more) {
            st = tar.drain();  // the flattening's own error, if any
            break;
        }
        // Typeflag '0' is a regular file in tar. Directories, links and other entries add nothing
        // to the total.
        if (h.typeflag == '0') total += h.size;
    }
    // On a read failure the read end is closed with the error so the flattening thread, which may
    // still be writing, can stop before the join.
    if (!st) pipe.closeRead(st.error());
    // The join must come before returning, because the thread uses pipe, img and ctx by reference.
    flatten.join();
    if (!st) return base::failf("checking the image: {}", st.error());
    return total;
}

// A base matches when its diff_ids are a strict prefix of the image's, so the image has at least
// one layer of its own. The longest match wins, and on equal length the first listed base stays.
// Example: image [a,b,c], base X [a], base Y [a,b] gives Y with 2.
base::Result<std::pair<std::string, std::size_t>> matchBase(const std::vector<imagestore::Hash>& diffIDs,
                                                            const std::vector<registry::BaseRef>& bases,
                                                            const std::string& registryHost) {
    std::optional<std::pair<std::string, std::size_t>> best;
    for (const auto& b : bases) {
        auto found = imagestore::amd64Image(b.Dir);
        // A base that cannot be read fails the whole match, even when another base would have
        // matched.
        if (!found) return base::failf("reading the base {}: {}", b.Name, found.error());
        auto cfg = found->image->configFile();
        if (!cfg) return base::failf("reading the base {}: {}", b.Name, cfg.error());
        const auto& ids = cfg->diffIDs;
        if (ids.size() >= diffIDs.size() || !std::equal(ids.begin(), ids.end(), diffIDs.begin())) continue;
        if (!best || ids.size() > best->second) best = std::pair{b.Name, ids.size()};
    }
    if (!best)
        return base::failf(
            "the image does not start from a platform image: begin the Dockerfile with FROM "
            "{}/mervald/ruvi-labs/<image>",
            registryHost);
    return *best;
}

// Refuses when the size plus 1 GiB of headroom exceeds 8 GiB, that is, above 7 GiB: 7.5 GiB gives
// 8.5 and fails, while exactly 7 GiB gives 8 and passes. Above 4 GiB it warns, above 2 GiB it
// advises, and at 2 GiB or less it says nothing.
base::Status sizeVerdict(std::int64_t u, base::Report& warn) {
    if (u + kGiB > 8 * kGiB)
        return base::failf(
            "the image unpacks to {}: with 1 GiB to spare it does not fit the 8 GiB machine disk; move tools out of "
            "the final stage",
            gibString(u));
    if (u > 4 * kGiB)
        warn.line(fmt::format("warning: the image unpacks to {}; a large image slows every first start on a host",
                              gibString(u)));
    else if (u > 2 * kGiB)
        warn.line(fmt::format(
            "the image unpacks to {}; images under 2 GiB start fastest, keep build tools out of the final stage",
            gibString(u)));
    return {};
}

// Every read that can fail comes before b is changed. A size refusal or a hash failure after that
// leaves b updated in memory, but build.json is not rewritten.
base::Status check(const base::Context& ctx, build& b, const std::string& registryHost, base::Report& warn) {
    std::string layout = b.layoutDir();
    auto found = imagestore::amd64Image(layout);
    if (!found) return base::fail(found.error());
    auto unpacked = unpackedSize(ctx, *found->image);
    if (!unpacked) return base::fail(unpacked.error());
    auto cfg = found->image->configFile();
    if (!cfg) return base::failf("reading the image config: {}", cfg.error());
    auto matched = matchBase(cfg->diffIDs, b.bases, registryHost);
    if (!matched) return base::fail(matched.error());
    auto manifest = found->image->manifest();
    if (!manifest) return base::failf("reading the manifest: {}", manifest.error());

    b.manifest.value = found->descriptor.json();
    b.unpacked = *unpacked;
    b.base = matched->first;
    b.own = 0;
    // own adds up the manifest sizes of the layers past the base's count. Example: a base covering
    // 2 of 5 layers sums layers 2, 3 and 4.
    for (std::size_t i = matched->second; i < manifest->layers.size(); i++) b.own += manifest->layers[i].size;
    // Judging the size before hashing and writing means a refused image leaves the previous record
    // in place.
    if (auto st = sizeVerdict(b.unpacked, warn); !st) return st;

    // The hash of index.json is what recheck compares later to tell whether the layout changed.
    auto sha = fileSHA(base::joinPath(layout, "index.json"));
    if (!sha) return base::fail(sha.error());
    b.index_sha = *sha;
    std::string text = base::encodeJSON(base::toJSON(b), true) + "\n";
    // The record is written atomically, owner-only, as indented JSON ending with a newline.
    return base::writeFileAtomic(base::joinPath(b.dir, "build.json"), text, 0600);
}

// Returns at once when index.json hashes to the recorded value. An unreadable index.json counts as
// a change, so the full check runs and reports its own outcome.
base::Status recheck(const base::Context& ctx, build& b, const std::string& registryHost, base::Report& warn) {
    auto sha = fileSHA(base::joinPath(b.layoutDir(), "index.json"));
    if (sha && *sha == b.index_sha) return {};
    warn.line("the build changed since ruvictl image build: checking it again");
    return check(ctx, b, registryHost, warn);
}

}  // namespace cli
