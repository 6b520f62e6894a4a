/*
 * Flatten turns an image's layers into one tar archive written to dest. Each layer is read through
 * a chunk pipe, on a thread of its own or on the caller's thread. A verifiedLayer wraps it and
 * first yields a marker entry carrying a per-run random prefix and the layer index. It then yields
 * the decompressed bytes, hashing them and checking the diff_id and, where asked, the blob digest
 * at their end. mergeLayers feeds every entry to flattener::filter, which uses the markers to know
 * the current layer. The filter checks paths, types, links, entry counts and total size, then
 * writes each entry's rewritten header and content through a buffered writer. Errors are blamed on
 * a layer, on the image, on cancellation or on the destination.
 */
#include "imagestore/verify.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <sys/random.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "imagestore/layers.h"
#include "imagestore/merge.h"
#include "base/path.h"
#include "imagestore/tar.h"
#include "imagestore/tuning.h"

namespace imagestore {

namespace {

// For example, layer 2 with a long sha256 digest, entry "etc/x" and rule "absolute path" gives
// "layer 2 sha256:<first 12 hex>…: entry <quoted etc/x>: absolute path". A negative layer gives
// "image: rule".
std::string contentMessage(int layer, std::string_view digest, std::string_view entry, std::string_view rule) {
    std::string m = layer < 0 ? std::string("image") : fmt::format("layer {}", layer);
    if (layer >= 0 && !digest.empty()) m += " " + shortDigest(digest);
    if (!entry.empty()) m += ": entry " + base::quote(entry);
    m += ": ";
    m += rule;
    return m;
}

}  // namespace

// The message is built once from the four parts, and the parts stay readable as fields.
ContentError::ContentError(int layer, std::string digest, std::string entry, std::string rule)
    : ErrorNode(contentMessage(layer, digest, entry, rule)),
      Layer(layer),
      Digest(std::move(digest)),
      Entry(std::move(entry)),
      Rule(std::move(rule)) {}

// The new node wraps the error, so findLink<transientError> finds it in the chain with the
// original error as its cause.
base::Error transient(const base::Error& wrapped) {
    return base::Error::makeWrapping<transientError>(wrapped, wrapped);
}

// Keeps the algorithm and the first 12 hex digits, followed by an ellipsis. A digest without a
// colon, or with at most 12 digits, is returned whole.
std::string shortDigest(std::string_view digest) {
    auto colon = digest.find(':');
    if (colon == std::string_view::npos || digest.size() - colon - 1 <= 12) return std::string(digest);
    return fmt::format("{}:{}\u2026", digest.substr(0, colon), digest.substr(colon + 1, 12));
}

std::string shortHex(std::string_view digest) {
    auto colon = digest.find(':');
    if (colon == std::string_view::npos || digest.size() - colon - 1 <= 8) return std::string(digest);
    return fmt::format("{}:{}\u2026", digest.substr(0, colon), digest.substr(colon + 1, 8));
}

// Matches only whole ".." components, so "a/../b" and "../x" are caught but "a..b" is not.
bool hasDotDot(std::string_view name) {
    return name == ".." || name.starts_with("../") || name.ends_with("/..") ||
           name.find("/../") != std::string_view::npos;
}

namespace {

using detail::Chunk;
using detail::ChunkPipe;
using detail::Run;
using detail::VerifiedLayer;

// Size of the write buffer and of the largest piece read from an entry at a time.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::string_view kMarkerStem = ".ruvi-layer-";

// The first link of the chain of type T, as an Error that keeps its causes.
template <class T>
std::optional<base::Error> findLink(const base::Error& e) {
    // Walks the cause chain from e. The Error returned is the link itself, so its own causes stay
    // attached.
    for (std::optional<base::Error> cur = e; cur; cur = cur->cause())
        if (dynamic_cast<const T*>(&cur->node())) return cur;
    return std::nullopt;
}

// The type byte as a single-quoted character with Go-style escapes.
std::string quoteType(char t) {
    // For example, 'x' gives "'x'", a newline gives "'\n'" and byte 0x01 gives "'\x01'".
    auto r = static_cast<char32_t>(static_cast<unsigned char>(t));
    if (r == '\'') return "'\\''";
    if (r == '\\') return "'\\\\'";
    if (base::isPrint(r)) {
        std::string s = "'";
        base::appendRune(s, r);
        return s + "'";
    }
    switch (r) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
    }
    if (r < 0x20 || r == 0x7f) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
    return fmt::format("'\\u{:04x}'", static_cast<unsigned>(r));
}

// The prefix makes marker names unlikely to match any name inside the layers. getrandom may return
// fewer bytes or be interrupted, so the loop repeats until all 16 bytes are drawn.
base::Result<std::string> newPrefix() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::failf("drawing the layer marker prefix: {}", std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out(kMarkerStem);
    unsigned buffer = 0;
    int bits = 0;
    // Base32: every 5 bits become one character. The 128 bits give 25 full characters, and the 3
    // bits left over are padded into a 26th.
    for (unsigned char b : raw) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The trailing '-' separates the random part from the decimal layer index that markerName
    // appends.
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    out += '-';
    return out;
}

// A transparent hash lets the PathSet lookups in check take a string_view without building a
// string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Buffers what goes to the destination and keeps the first error the
// destination returned, so a failing destination is told apart from a
// failing source.
class recordingWriter {
public:
    explicit recordingWriter(base::Writer& w) : w_(w) { buf_.reserve(kCopyBuffer); }

    // Once the destination has failed, every later write returns that same error. For example,
    // with 200 KiB buffered, a 100 KiB piece does not fit: the buffer is flushed and the piece is
    // buffered again. A piece of 128 KiB or more goes straight to the destination.
    base::Status write(std::span<const char> p) {
        if (err_) return base::fail(*err_);
        if (buf_.size() + p.size() <= kCopyBuffer) {
            buf_.append(p.data(), p.size());
            return {};
        }
        if (auto st = flush(); !st) return st;
        if (p.size() >= kCopyBuffer / 2) return pass(w_.write(p));
        buf_.append(p.data(), p.size());
        return {};
    }
    base::Status flush() {
        if (err_) return base::fail(*err_);
        if (buf_.empty()) return {};
        auto st = pass(w_.write(buf_));
        buf_.clear();
        return st;
    }
    const std::optional<base::Error>& err() const { return err_; }

private:
    // Only the first failure is kept, so err() names what the destination first reported.
    base::Status pass(base::Status st) {
        if (!st && !err_) err_ = st.error();
        return st;
    }

    base::Writer& w_;
    std::string buf_;
    std::optional<base::Error> err_;
};

// One run of Flatten: the entry filter and the attribution of errors.
class flattener {
public:
    flattener(const base::Context& ctx, Limits lim, std::string prefix, base::Writer& dest, Inflater inf)
        : run(ctx, lim, inf), prefix(std::move(prefix)), out(dest) {}

    std::string markerName(int i) const { return prefix + std::to_string(i); }

    // Called once for each entry of the merged stream, in order. Every failure goes through
    // stop(), so flattenRun can report the filter's own error.
    base::Status filter(TarHeader& h, TarReader& tr) {
        if (auto e = run.ctx.err()) return stop(base::errorf("flattening image: {}", *e));
        // Marker entries only change the current layer and are not copied to the archive.
        if (auto m = markerIndex(h.name)) {
            cur_ = *m;
            return {};
        }
        // Counted before the check, so MaxEntries entries pass and the one after fails.
        count_++;
        if (auto rule = check(h)) return stop(content(h.name, *rule));
        const std::int64_t max = run.lim.MaxImageBytes;
        // Written as a subtraction so the running sum cannot overflow. For example, with max 100
        // and 90 bytes seen, an entry of 11 fails.
        if (h.size > max - sum_) return stop(content(h.name, fmt::format("unpacked size over the {} byte limit", max)));
        sum_ += h.size;

        // The header is written again from the parsed fields, with the cleaned hardlink target
        // from check(). The layer's own header bytes are not copied.
        header_.clear();
        appendTarHeader(header_, h);
        if (!out.write(header_)) return stop(writeError());
        for (;;) {
            auto piece = tr.read(kCopyBuffer);
            if (!piece) return stop(extractErr(piece.error()));
            if (piece->empty()) break;
            if (!out.write(*piece)) return stop(writeError());
        }
        static const char zeros[kTarBlock] = {};
        if (!out.write(std::span<const char>(zeros, tarPadding(h.size)))) return stop(writeError());
        return {};
    }

    // Blames errors that come out of the merged stream: the context's
    // first, then a content fault found anywhere in the chain, then a
    // transient failure; anything else is a fault of the layer being read.
    base::Error extractErr(const base::Error& e) const {
        if (auto c = run.ctx.err()) return base::errorf("flattening image: {}", *c);
        if (auto ce = findLink<ContentError>(e)) return *ce;
        if (auto te = findLink<transientError>(e)) return base::errorf("flattening image: {}", *te);
        // Blames the layer that open() last recorded, using the plain message of the error.
        return run.content(run.open.load(), e.message());
    }

    // Two zero blocks end the archive, and the flush pushes out what is still buffered.
    base::Status finishArchive() {
        static const char zeros[2 * kTarBlock] = {};
        if (!out.write(zeros) || !out.flush()) return base::fail(writeError());
        return {};
    }

    // The error the filter stopped with, when it was the filter that stopped.
    std::optional<base::Error> stopped;
    Run run;

private:
    // A name counts as a marker only if it is the prefix followed by 1 to 9 digits. Nine digits
    // always fit in an int.
    std::optional<int> markerIndex(std::string_view name) const {
        if (!name.starts_with(prefix)) return std::nullopt;
        name.remove_prefix(prefix.size());
        if (name.empty() || name.size() > 9) return std::nullopt;
        int v = 0;
        for (char c : name) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    }

    // Returns the rule an entry breaks, or nothing. It also records regular files and symlinks so
    // that later entries can be checked against them.
    std::optional<std::string> check(TarHeader& h) {
        const std::string& name = h.name;
        if (count_ > run.lim.MaxEntries) return fmt::format("more than {} entries", run.lim.MaxEntries);
        if (name.starts_with('/')) return "absolute path";
        if (hasDotDot(name)) return "path has a .. component";
        // Tests each proper prefix ending before a '/', longest first. For example, "a/b/c" tests
        // "a/b" and then "a" against the symlinks seen so far, compared as written.
        for (auto pos = name.rfind('/'); pos != std::string::npos && pos > 0; pos = name.rfind('/', pos - 1)) {
            std::string_view dir(name.data(), pos);
            if (symlinks_.contains(dir)) return fmt::format("passes through symlink {}", base::quote(dir));
        }
        switch (h.typeflag) {
        case '0':
            regular_.insert(name);
            return std::nullopt;
        case '3':
        case '4':
        case '5':
        case '6':
            return std::nullopt;
        case '1': {
            // The target is compared in cleaned form against regular files already written. The
            // cleaned form is what ends up in the output header.
            std::string target = base::cleanPath(h.linkname);
            if (!regular_.contains(target))
                return fmt::format("hardlink target {} is not an earlier regular file", base::quote(h.linkname));
            h.linkname = std::move(target);
            return std::nullopt;
        }
        case '2':
            symlinks_.insert(name);
            return std::nullopt;
        // Any other type byte is refused, including 'g' entries that TarReader returns.
        default:
            return fmt::format("entry type {} is not a file, directory, link, device or fifo", quoteType(h.typeflag));
        }
    }

    base::Error content(const std::string& entry, std::string rule) const {
        return run.content(cur_, std::move(rule), entry);
    }
    base::Error writeError() const { return base::errorf("writing archive: {}", *out.err()); }
    base::Status stop(base::Error e) {
        stopped = e;
        return base::fail(std::move(e));
    }

    std::string prefix;
    recordingWriter out;
    // The index of the layer whose entries are passing now; -1 until the first marker arrives.
    int cur_ = -1;
    std::int64_t count_ = 0;
    std::int64_t sum_ = 0;
    PathSet regular_, symlinks_;
    std::string header_;
};

// A verified layer as the merge reads it: its marker entry, then its
// decompressed bytes, hashed as they pass and checked against the diff_id
// at their end.
class verifiedLayer : public MergeLayer, public ByteSource {
public:
    verifiedLayer(Run& run, ChunkPipe& pipe, const VerifiedLayer& l, std::string marker)
        : run_(run), pipe_(pipe), l_(l), marker_(markerHeader(marker)) {}

    // Records the layer as the one being read, then hashes any raw blob chunks that come first. A
    // failure reported before the first data chunk makes the open fail.
    base::Result<ByteSource*> open() override {
        run_.open.store(l_.idx);
        const Chunk* c = &pipe_.next();
        for (; c->kind == Chunk::Blob; c = &pipe_.next()) blobSha_.update(c->data);
        if (c->kind == Chunk::OpenFail || c->kind == Chunk::Fail) return base::fail(failure(*c));
        // The first chunk that was not raw blob data is kept so that next() hands it out first.
        first_ = c;
        return this;
    }

    // Errors stick: once one is returned, every later call returns it again.
    base::Result<std::span<const char>> next() override {
        if (err_) return base::fail(*err_);
        // The marker goes first as a single header block of a zero-size file, so the reader sees
        // the marker entry before the layer's own entries.
        if (!markerSent_) {
            markerSent_ = true;
            return std::span<const char>(marker_);
        }
        if (ended_) return std::span<const char>();
        for (;;) {
            // A cancelled context is reported as transient, so extractErr does not blame the
            // layer.
            if (auto e = run_.ctx.err()) return stick(transient(*e));
            const Chunk& c = first_ ? *first_ : pipe_.next();
            first_ = nullptr;
            switch (c.kind) {
            case Chunk::Blob:
                blobSha_.update(c.data);
                continue;
            case Chunk::Data:
                // Plain chunks are not hashed again. At the end their hash is taken from the blob
                // digest.
                if (!c.plain) sha_.update(c.data);
                return c.data;
            case Chunk::End: {
                ended_ = true;
                // blobCheck means the blob digest is checked here, against the raw bytes this side
                // hashed.
                if (c.blobCheck && blobSha_.hex() != l_.digest.hex) return stick(run_.content(l_.idx, "digest mismatch"));
                std::string hex = c.plain ? l_.digest.hex : sha_.hex();
                if (hex != l_.diffID.hex)
                    return stick(run_.content(l_.idx, fmt::format("diff_id mismatch: config says {}, layer is sha256:{}",
                                                                  l_.diffID.str(), hex)));
                return std::span<const char>();
            }
            default:
                return stick(failure(c));
            }
        }
    }

private:
    // A blob whose digest was left to this side and does not match
    // outranks the failure the reading side ran into.
    base::Error failure(const Chunk& c) {
        if (c.blobCheck && blobSha_.hex() != l_.digest.hex) return run_.content(l_.idx, "digest mismatch");
        return *c.err;
    }

    base::Result<std::span<const char>> stick(base::Error e) {
        err_ = std::move(e);
        return base::fail(*err_);
    }

    Run& run_;
    ChunkPipe& pipe_;
    const VerifiedLayer& l_;
    std::string marker_;
    const Chunk* first_ = nullptr;
    bool markerSent_ = false;
    bool ended_ = false;
    Sha256 sha_;      // of the decompressed bytes
    Sha256 blobSha_;  // of the blob, when the reading side hands it on
    std::optional<base::Error> err_;
};

// The config must list one diff_id per layer, and every digest must be sha256, before any reading
// starts.
base::Status flattenRun(const base::Context& ctx, const Image& img, base::Writer& dest, Limits lim, FlattenOptions opt) {
    if (auto e = ctx.err()) return base::fail(base::errorf("flattening image: {}", *e));
    auto layers = img.layers();
    if (!layers) return base::fail(base::errorf("listing layers: {}", layers.error()));
    auto cfg = img.configFile();
    if (!cfg) return base::fail(base::errorf("reading config: {}", cfg.error()));
    const std::size_t n = layers->size();
    if (cfg->diffIDs.size() != n)
        return base::fail(base::Error::make<ContentError>(
            -1, "", "", fmt::format("config lists {} diff_ids for {} layers", cfg->diffIDs.size(), n)));

    auto prefix = newPrefix();
    if (!prefix) return base::fail(prefix.error());
    flattener f(ctx, lim, *prefix, dest, opt.inflater);
    // The digests are kept per index for the messages that blame a layer.
    f.run.digests.resize(n);
    std::vector<VerifiedLayer> verified;
    for (std::size_t i = 0; i < n; i++) {
        const auto& layer = (*layers)[i];
        int idx = static_cast<int>(i);
        auto d = layer->digest();
        if (!d) return base::fail(base::errorf("layer {} digest: {}", i, d.error()));
        f.run.digests[i] = d->str();
        const Hash& diffID = cfg->diffIDs[i];
        if (d->algorithm != "sha256" || diffID.algorithm != "sha256")
            return base::fail(f.run.content(idx, "digest or diff_id is not sha256"));
        verified.push_back(VerifiedLayer{layer, idx, *d, diffID});
    }

    detail::Feed feed(f.run, verified, opt.threads > 1);
    // Declared after the feed: the pipe (and its thread) ends first.
    auto pipe = opt.threads > 1 ? detail::threadPipe(feed) : detail::inlinePipe(feed);
    // Each source is held by unique_ptr so its address stays fixed while merged holds raw pointers
    // to it.
    std::vector<std::unique_ptr<verifiedLayer>> sources;
    std::vector<MergeLayer*> merged;
    for (const auto& l : verified) {
        sources.push_back(std::make_unique<verifiedLayer>(f.run, *pipe, l, f.markerName(l.idx)));
        merged.push_back(sources.back().get());
    }
    auto st = mergeLayers(merged, [&](TarHeader& h, TarReader& tr) { return f.filter(h, tr); });
    // Prefers the error the filter stopped with. Otherwise the merge's error is blamed through
    // extractErr.
    if (!st) return base::fail(f.stopped ? *f.stopped : f.extractErr(st.error()));
    // The total is read only after the merge has finished successfully.
    if (opt.layerBytes) *opt.layerBytes = f.run.total;
    return f.finishArchive();
}

}  // namespace

base::Status flattenWith(const base::Context& ctx, const Image& img, base::Writer& dest, Limits lim, FlattenOptions opt) {
    auto st = flattenRun(ctx, img, dest, lim, opt);
    // A cancelled run never blames the image.
    if (!st && st.error().is<ContentError>())
        if (auto e = ctx.err()) return base::fail(base::errorf("flattening image: {}", *e));
    return st;
}

// Runs with the default options: two threads and the automatic inflater.
base::Status Flatten(const base::Context& ctx, const Image& img, base::Writer& dest, Limits lim) {
    return flattenWith(ctx, img, dest, lim, FlattenOptions{});
}

}  // namespace imagestore
