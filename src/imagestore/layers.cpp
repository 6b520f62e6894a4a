#include "imagestore/layers.h"

#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace imagestore::detail {

namespace {
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kSlots = 4;
}  // namespace

std::string Run::digest(int i) const {
    if (i < 0 || i >= static_cast<int>(digests.size())) return "";
    return digests[static_cast<std::size_t>(i)];
}

base::Error Run::content(int layer, std::string rule, std::string entry) const {
    return base::Error::make<ContentError>(layer, digest(layer), std::move(entry), std::move(rule));
}

namespace {

base::Error layerTransient(const VerifiedLayer& l, std::string_view what, const base::Error& cause) {
    return transient(base::errorf("layer {} {}: {}: {}", l.idx, l.digest.str(), what, cause));
}

// The blob as read from disk: counts and hashes it, and at its end proves
// the size and digest the manifest gives. When it hands its bytes to a
// sink instead of hashing them, the digest is left for whoever hashes them:
// a blob of the right size then ends without its digest checked.
class SourceReader : public base::Reader {
public:
    SourceReader(const Run& run, const VerifiedLayer& l, std::unique_ptr<base::Reader> blob, std::int64_t size,
                 std::vector<char>* sink)
        : run_(run), l_(l), blob_(std::move(blob)), size_(size), sink_(sink) {}

    base::Result<std::size_t> read(std::span<char> buf) override {
        if (err_) return base::fail(*err_);
        auto r = blob_->read(buf);
        if (!r) {
            if (n_ == size_ && !sink_ && sha_.hex() != l_.digest.hex)
                err_ = run_.content(l_.idx, "digest mismatch");
            else
                err_ = layerTransient(l_, "reading blob", r.error());
            return base::fail(*err_);
        }
        if (*r == 0) {
            if (n_ == size_ && (sink_ || sha_.hex() == l_.digest.hex)) return 0;
            err_ = run_.content(l_.idx, "digest mismatch");
            return base::fail(*err_);
        }
        if (sink_)
            sink_->insert(sink_->end(), buf.data(), buf.data() + *r);
        else
            sha_.update(buf.first(*r));
        n_ += static_cast<std::int64_t>(*r);
        if (n_ > size_) {
            err_ = run_.content(l_.idx, fmt::format("blob longer than the manifest's {} bytes", size_));
            return base::fail(*err_);
        }
        return *r;
    }

    // Hashes from here on, starting with what went to the sink.
    void hashHere() {
        if (!sink_) return;
        sha_.update(*sink_);
        sink_->clear();
        sink_ = nullptr;
    }

    // All of the blob was read and its digest is not checked here.
    bool digestPending() const { return sink_ && n_ == size_; }
    const std::optional<base::Error>& err() const { return err_; }

private:
    const Run& run_;
    const VerifiedLayer& l_;
    std::unique_ptr<base::Reader> blob_;
    Sha256 sha_;
    std::int64_t n_ = 0;
    std::int64_t size_;
    std::vector<char>* sink_;
    std::optional<base::Error> err_;
};

}  // namespace

// The decompressed layer, within the byte limits. The hash of the
// decompressed bytes is taken where they are consumed.
class LayerReader {
public:
    // Opens the blob; failures here read nothing of it.
    static base::Result<std::unique_ptr<LayerReader>> open(Run& run, const VerifiedLayer& l,
                                                           std::vector<char>* sink) {
        auto size = l.layer->size();
        if (!size) return base::fail(layerTransient(l, "size", size.error()));
        auto blob = l.layer->compressed();
        if (!blob) return base::fail(layerTransient(l, "opening blob", blob.error()));
        return std::unique_ptr<LayerReader>(new LayerReader(run, l, std::move(*blob), *size, sink));
    }

    // Picks the decompressor by the first bytes.
    base::Status detect() {
        auto head = in_.peek(4);
        if (!head) return base::fail(failure(head.error()));
        switch (detectCompression(*head)) {
        case Compression::Gzip:
            dec_ = gzipDecoder(in_, run_.inflater);
            break;
        case Compression::Zstd:
            dec_ = zstdDecoder(in_);
            if (!dec_) return base::fail(layerTransient(l_, "zstd reader", base::Error("cannot create the decoder")));
            break;
        case Compression::None:
            // The blob is its own decompressed stream: hash it once, here.
            dec_ = plainDecoder(in_);
            plain_ = true;
            src_.hashHere();
            break;
        }
        return {};
    }

    bool plain() const { return plain_; }
    bool digestPending() const { return src_.digestPending(); }

    // Decompressed bytes into out; 0 once the layer and its blob were read
    // to their ends (and the blob proved right, unless its digest is pending).
    base::Result<std::size_t> fill(std::span<char> out) {
        if (err_) return base::fail(*err_);
        if (auto e = run_.ctx.err()) return stick(transient(*e));
        // Ask for one byte past the nearer limit, so crossing it is seen.
        const Limits& lim = run_.lim;
        auto room = static_cast<std::uint64_t>(std::min(lim.MaxLayerBytes - n_, lim.MaxImageBytes - run_.total));
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
        if (over_) return stick(*over_);
        auto got = dec_->fill(out.first(want));
        if (!got) return stick(failure(got.error()));
        if (*got == 0) {
            if (auto st = finish(); !st) return stick(failure(st.error()));
            return 0;
        }
        std::size_t n = *got;
        if (n > room) {
            // The bytes up to the limit go on; the read past it fails.
            over_ = n_ + static_cast<std::int64_t>(n) > lim.MaxLayerBytes
                        ? run_.content(l_.idx, fmt::format("decompressed size over the {} byte layer limit",
                                                           lim.MaxLayerBytes))
                        : run_.content(l_.idx, fmt::format("decompressed size over the {} byte image limit",
                                                           lim.MaxImageBytes));
            n = static_cast<std::size_t>(room);
            if (n == 0) return stick(*over_);
        }
        n_ += static_cast<std::int64_t>(n);
        run_.total += static_cast<std::int64_t>(n);
        return n;
    }

private:
    LayerReader(Run& run, const VerifiedLayer& l, std::unique_ptr<base::Reader> blob, std::int64_t size,
                std::vector<char>* sink)
        : run_(run), l_(l), src_(run, l, std::move(blob), size, sink), in_(src_) {}

    // Reads the rest of the blob so that its digest is always checked.
    base::Status finish() {
        std::vector<char> scratch;
        for (;;) {
            if (scratch.empty()) scratch.resize(64 * 1024);
            auto n = in_.readInto(scratch);
            if (!n) return base::fail(n.error());
            if (*n == 0) return {};
        }
    }

    // A bad blob outranks what the decompressor made of it. The rest of the
    // blob is read first, so that the answer does not depend on how far the
    // decompressor had read when it failed.
    base::Error failure(const base::Error& e) {
        if (!src_.err() && !run_.ctx.err()) (void)finish();
        if (src_.err()) return *src_.err();
        if (auto c = run_.ctx.err()) return transient(*c);
        return run_.content(l_.idx, "decompressing: " + e.message());
    }

    base::Result<std::size_t> stick(base::Error e) {
        err_ = std::move(e);
        return base::fail(*err_);
    }

    Run& run_;
    const VerifiedLayer& l_;
    SourceReader src_;
    Input in_;
    std::unique_ptr<Decoder> dec_;  // closed before the blob
    bool plain_ = false;
    std::int64_t n_ = 0;
    std::optional<base::Error> over_;  // the limit the last bytes reached
    std::optional<base::Error> err_;
};

Feed::Feed(Run& run, const std::vector<VerifiedLayer>& layers, bool deferHash)
    : run_(run),
      layers_(layers),
      cur_(static_cast<int>(layers.size()) - 1),
      deferHash_(deferHash),
      done_(layers.empty()) {}

Feed::~Feed() = default;

void Feed::produce(Chunk& c, std::span<char> buf) {
    c = Chunk();
    // Blob bytes read so far go on first: before the end or failure that
    // may depend on them, and before more are read.
    std::size_t pending = blob_.size() - blobHead_;
    if (pending > 0) {
        std::size_t n = std::min(pending, buf.size());
        std::memcpy(buf.data(), blob_.data() + blobHead_, n);
        blobHead_ += n;
        if (blobHead_ == blob_.size()) {
            blob_.clear();
            blobHead_ = 0;
        }
        c.kind = Chunk::Blob;
        c.layer = layers_[static_cast<std::size_t>(cur_)].idx;
        c.data = buf.first(n);
        return;
    }
    if (terminal_) {
        c = std::move(*terminal_);
        terminal_.reset();
        if (c.kind == Chunk::End)
            done_ = --cur_ < 0;
        else
            done_ = true;
        return;
    }
    if (done_) {
        c.err = base::Error("no more layers");
        return;
    }
    work(c, buf);
}

void Feed::work(Chunk& c, std::span<char> buf) {
    const VerifiedLayer& l = layers_[static_cast<std::size_t>(cur_)];
    c.layer = l.idx;
    if (!reader_) {
        auto r = LayerReader::open(run_, l, deferHash_ ? &blob_ : nullptr);
        if (!r) return endLayer(c, buf, Chunk::OpenFail, r.error());
        reader_ = std::move(*r);
        if (auto st = reader_->detect(); !st) return endLayer(c, buf, Chunk::OpenFail, st.error());
    }
    c.plain = reader_->plain();
    auto n = reader_->fill(buf);
    if (!n) return endLayer(c, buf, Chunk::Fail, n.error());
    if (*n == 0) return endLayer(c, buf, Chunk::End, std::nullopt);
    c.kind = Chunk::Data;
    c.data = buf.first(*n);
}

// Closes the layer's reader and queues the chunk that ends it behind the
// blob bytes still to go.
void Feed::endLayer(Chunk& c, std::span<char> buf, Chunk::Kind kind, std::optional<base::Error> err) {
    Chunk t;
    t.kind = kind;
    t.layer = c.layer;
    t.plain = reader_ && reader_->plain();
    t.blobCheck = reader_ && reader_->digestPending();
    t.err = std::move(err);
    reader_.reset();
    terminal_ = std::move(t);
    produce(c, buf);
}

namespace {

class InlinePipe : public ChunkPipe {
public:
    explicit InlinePipe(Feed& feed) : feed_(feed), buf_(kChunkBytes) {}
    const Chunk& next() override {
        feed_.produce(c_, buf_);
        return c_;
    }

private:
    Feed& feed_;
    std::vector<char> buf_;
    Chunk c_;
};

class ThreadPipe : public ChunkPipe {
public:
    explicit ThreadPipe(Feed& feed) : feed_(feed) {
        for (std::size_t i = 0; i < kSlots; i++) {
            slots_[i].buf.resize(kChunkBytes);
            free_.push_back(i);
        }
        thread_ = std::thread([this] { run(); });
    }

    ~ThreadPipe() override {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    const Chunk& next() override {
        std::unique_lock lk(mu_);
        if (held_) {
            free_.push_back(*held_);
            held_.reset();
            cv_.notify_all();
        }
        cv_.wait(lk, [&] { return !ready_.empty() || finished_; });
        if (ready_.empty()) {
            end_.err = base::Error("no more layers");
            return end_;
        }
        held_ = ready_.front();
        ready_.pop_front();
        return slots_[*held_].c;
    }

private:
    void run() {
        for (;;) {
            std::size_t s;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !free_.empty(); });
                if (stop_) return;
                s = free_.front();
                free_.pop_front();
            }
            feed_.produce(slots_[s].c, slots_[s].buf);
            bool last = feed_.done();
            {
                std::lock_guard lk(mu_);
                ready_.push_back(s);
                finished_ = last;
            }
            cv_.notify_all();
            if (last) return;
        }
    }

    struct Slot {
        std::vector<char> buf;
        Chunk c;
    };

    Feed& feed_;
    std::array<Slot, kSlots> slots_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::size_t> free_, ready_;
    std::optional<std::size_t> held_;
    bool stop_ = false;
    bool finished_ = false;
    Chunk end_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ChunkPipe> inlinePipe(Feed& feed) { return std::make_unique<InlinePipe>(feed); }
std::unique_ptr<ChunkPipe> threadPipe(Feed& feed) { return std::make_unique<ThreadPipe>(feed); }

}  // namespace imagestore::detail
