/*
 * Pulls a base image from a registry into a cache directory as an OCI layout named by the top
 * manifest's digest. pullBase fetches the top manifest and returns at once when the layout already
 * holds index.json; otherwise cache takes a lock on the bases directory, builds the layout in a
 * ".tmp" sibling and renames it into place. TempLayout stores the manifests and indexes while
 * walking them, notes the blobs they name, downloads those on several threads with a shared
 * Progress, and writes index.json last. The presence of index.json is what marks a layout as
 * complete.
 */
#include "registry/pull.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "registry/digestwriter.h"

namespace registry {

namespace {

using imagestore::Descriptor;

// Nesting deeper than this is no base image.
constexpr int kMaxIndexDepth = 8;

// Holds the bases directory for one process at a time, so that two builds
// never write the same temporary directory.
class DirLock {
public:
    static base::Result<DirLock> take(const base::Context& ctx, const std::string& dir) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return base::fail(base::sysError("open", dir, errno));
        DirLock l(fd);
        // Non-blocking, so a waiting build polls every 50 ms and stops as soon as ctx ends.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::sysError("lock", dir, errno));
            if (!ctx.sleepFor(std::chrono::milliseconds(50))) return base::fail(*ctx.err());
        }
        return l;
    }
    DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    DirLock& operator=(DirLock&&) = delete;
    // The DirLock returned by take is held by the caller until it goes out of scope.
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    explicit DirLock(int fd) : fd_(fd) {}
    int fd_;
};

// "pulling <ref>: 45% of 812.3 MiB" on the report, from any number of
// downloading threads, once per percent at the most.
class Progress {
public:
    Progress(base::Report* r, const std::string& ref, std::int64_t total)
        : r_(r && r->showsProgress() ? r : nullptr), ref_(ref), total_(total) {
        if (r_) show(0);
    }
    bool shown() const { return r_ != nullptr; }
    void add(std::int64_t n) {
        // The total is counted without the mutex; only the comparison and the report are
        // serialised.
        std::int64_t done = done_ += n;
        // Example: 90 MiB of a 200 MiB total gives 45; a total of 0 reads as 100.
        int percent = total_ > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / total_, 100)) : 100;
        std::lock_guard lk(mu_);
        if (percent > shown_) show(percent);
    }
    void clear() {
        if (r_) r_->progress("");
    }

private:
    void show(int percent) {
        shown_ = percent;
        r_->progress(
            fmt::format("pulling {}: {}% of {:.1f} MiB", ref_, percent, static_cast<double>(total_) / (1 << 20)));
    }

    base::Report* r_;
    std::string ref_;
    std::int64_t total_;
    std::atomic<std::int64_t> done_{0};
    std::mutex mu_;
    int shown_ = -1;
};

// One layout being written in a temporary directory.
class TempLayout {
public:
    TempLayout(const base::Context& ctx, const Client& c, const Reference& ref, std::string dir)
        : ctx_(ctx), c_(c), ref_(ref), dir_(std::move(dir)) {}

    base::Status create() {
        if (auto st = base::mkdirAll(dir_ + "/blobs/sha256", 0700); !st) return st;
        return base::writeFile(dir_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})", 0600);
    }

    // Stores a served manifest or index and what it needs: child indexes
    // and the linux/amd64 images of an index, the config and layers of an
    // image (noted here, downloaded by fetchBlobs).
    base::Status add(const Fetched& f, int depth) {
        // Every manifest and index is stored under its digest, not only the top one.
        if (auto st = base::writeFile(blobPath(f.digest), f.bytes, 0600); !st) return st;
        if (imagestore::isManifestMediaType(f.mediaType)) {
            auto m = imagestore::Manifest::parse(f.bytes);
            if (!m) return base::fail(base::errorf("manifest {}: {}", f.digest.str(), m.error()));
            images_++;
            need(m->config);
            for (const auto& l : m->layers) need(l);
            return {};
        }
        auto idx = imagestore::IndexManifest::parse(f.bytes);
        if (!idx) return base::fail(base::errorf("index {}: {}", f.digest.str(), idx.error()));
        for (const auto& d : idx->manifests) {
            bool nested = imagestore::isIndexMediaType(d.mediaType);
            // An image entry without a platform is kept; one with a platform must be linux/amd64.
            // Nested indexes are always followed.
            bool wanted = imagestore::isManifestMediaType(d.mediaType) &&
                          (!d.platform || (d.platform->os == "linux" && d.platform->architecture == "amd64"));
            if (!nested && !wanted) continue;
            // depth is 0 at the top, so at most eight levels of nested indexes are followed.
            if (nested && depth >= kMaxIndexDepth) return base::failf("index {}: nested too deep", d.digest.str());
            auto child = c_.manifest(ctx_, ref_.repository, d);
            if (!child) return base::fail(child.error());
            if (auto st = add(*child, depth + 1); !st) return st;
        }
        return {};
    }

    int images() const { return images_; }

    // Every noted blob, several at a time, largest first.
    base::Status fetchBlobs(const std::string& shown, const PullOptions& o) {
        std::vector<Descriptor> jobs;
        std::int64_t total = 0;
        // blobs_ is keyed by digest, so a layer shared by several images is downloaded once.
        for (auto& [hex, d] : blobs_) {
            jobs.push_back(d);
            total += d.size;
        }
        // Stable, so blobs of equal size keep the digest order of the map.
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const Descriptor& a, const Descriptor& b) { return a.size > b.size; });
        Progress progress(o.report, shown, total);

        base::Context ctx = ctx_.withCancel();
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::optional<base::Error> first;
        auto work = [&] {
            // The atomic counter hands each job to exactly one worker; a worker checks the shared
            // context before starting the next.
            for (std::size_t i; (i = next++) < jobs.size();) {
                if (ctx.done()) return;
                if (auto st = fetchBlob(ctx, jobs[i], progress); !st) {
                    std::lock_guard lk(mu);
                    // Only the first error is kept, and cancelling ctx makes the other workers
                    // stop after their current download.
                    if (!first) first = st.error();
                    ctx.cancel();
                    return;
                }
            }
        };
        // Example: parallel 4 with 2 jobs gives 2 workers; with no jobs one worker runs and finds
        // nothing to do.
        std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(o.parallel, 1)), 1,
                                                std::max<std::size_t>(jobs.size(), 1));
        std::vector<std::thread> threads;
        for (std::size_t t = 1; t < n; t++) threads.emplace_back(work);
        // The calling thread is one of the n workers, so only n - 1 threads are started.
        work();
        for (auto& t : threads) t.join();
        progress.clear();
        if (first) return base::fail(*first);
        // With no worker error, an outer context that ended still fails the pull.
        if (auto e = ctx_.err()) return base::fail(*e);
        return {};
    }

    base::Status writeIndex(const Fetched& top) {
        base::Json desc = base::Json::object();
        desc["mediaType"] = top.mediaType;
        desc["size"] = top.bytes.size();
        desc["digest"] = top.digest.str();
        // The layout's index names only the top manifest, with the digest it was fetched as.
        base::Json index = {{"schemaVersion", 2}, {"mediaType", imagestore::kOCIIndex}, {"manifests", {desc}}};
        return base::writeFile(dir_ + "/index.json", base::encodeJSON(index), 0600);
    }

private:
    std::string blobPath(const imagestore::Hash& h) const { return dir_ + "/blobs/sha256/" + h.hex; }

    void need(const Descriptor& d) { blobs_.emplace(d.digest.str(), d); }

    base::Status fetchBlob(const base::Context& ctx, const Descriptor& d, Progress& progress) {
        if (d.digest.algorithm != "sha256") return base::failf("blob {}: unsupported digest algorithm", d.digest.str());
        auto w = base::FileWriter::create(blobPath(d.digest));
        if (!w) return base::fail(w.error());
        std::function<void(std::int64_t)> tell;
        // Without a shown progress, tell stays empty and the client is told of no pieces.
        if (progress.shown()) tell = [&progress](std::int64_t n) { progress.add(n); };
        auto st = c_.blob(ctx, ref_.repository, d, **w, tell);
        // The file is closed even after a failed download; the download's error takes precedence
        // over the close's.
        auto closed = (*w)->close();
        if (!st) return st;
        return closed;
    }

    const base::Context& ctx_;
    const Client& c_;
    const Reference& ref_;
    std::string dir_;
    std::map<std::string, Descriptor> blobs_;
    int images_ = 0;
};

base::Status cache(const base::Context& ctx, const Client& c, const std::string& written, const Reference& ref,
                   const Fetched& top, const std::string& bases, const std::string& dir, const PullOptions& o) {
    auto lock = DirLock::take(ctx, bases);
    if (!lock) return base::fail(lock.error());
    // Another build may have cached it while this one waited.
    if (base::fileExists(dir + "/index.json")) return {};
    std::string tmp = dir + ".tmp";
    // Left by a pull that was killed: nothing in either can be trusted.
    if (auto st = base::removeAll(tmp); !st) return st;
    // dir has no index.json here, so whatever is there is an unfinished layout.
    if (auto st = base::removeAll(dir); !st) return st;

    TempLayout layout(ctx, c, ref, tmp);
    auto st = layout.create();
    // Each step runs only if all before it succeeded, and the rename comes last, so dir appears
    // only with its index.json.
    if (st) st = layout.add(top, 0);
    if (st && layout.images() == 0) st = base::fail("the index holds no linux/amd64 image");
    if (st) st = layout.fetchBlobs(written, o);
    if (st) st = layout.writeIndex(top);
    if (st && ::rename(tmp.c_str(), dir.c_str()) != 0) st = base::fail(base::sysError("rename", tmp, errno));
    if (!st) {
        (void)base::removeAll(tmp);
        return st;
    }
    return {};
}

}  // namespace

base::Result<BaseRef> pullBase(const base::Context& ctx, const Client& c, const std::string& written,
                               const Reference& ref, const PullOptions& o) {
    auto top = c.manifest(ctx, ref.repository, ref.identifier());
    if (!top) return base::fail(base::errorf("reading the base {}: {}", written, top.error()));
    BaseRef b;
    b.Ref = written;
    b.Name = ref.shortName();
    b.Digest = top->digest.str();
    std::string bases = base::joinPath(o.cacheDir, "bases");
    // Keyed by the top digest's hex, so a tag that moved to a new image gets a new directory.
    b.Dir = base::joinPath(bases, top->digest.hex);
    // The fast path, without the lock: a complete layout is reused as is.
    if (base::fileExists(b.Dir + "/index.json")) return b;

    auto st = base::mkdirAll(bases, 0700);
    if (st) st = cache(ctx, c, written, ref, *top, bases, b.Dir, o);
    if (!st) return base::fail(base::errorf("caching the base {}: {}", written, st.error()));
    return b;
}

base::Result<std::vector<BaseRef>> platformBases(const base::Context& ctx, const std::vector<std::string>& refs,
                                                 const BaseSettings& s) {
    std::optional<BasicAuth> auth;
    // A token is sent as basic auth under a fixed user name; an empty token sends none.
    if (!s.token.empty()) auth = BasicAuth{"ruvi", s.token};
    Client c(s.registryHost, auth, s.transport);
    std::vector<BaseRef> out;
    for (const auto& written : refs) {
        auto ref = parseReference(written);
        // References that do not parse or name another registry are skipped without error; the
        // first failed pull ends the loop.
        if (!ref || ref->registry != s.registryHost) continue;
        auto b = pullBase(ctx, c, written, *ref, s.pull);
        if (!b) return base::fail(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

}  // namespace registry
