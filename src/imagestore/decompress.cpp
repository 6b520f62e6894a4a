/*
 * Decompresses a byte stream that is read through Input, a buffer over a Reader. A caller can peek
 * at the head, classify it with detectCompression, and then ask a factory for a Decoder bound to
 * the same Input. The gzip and zstd decoders share the MemberDecoder loop, which calls the
 * subclass's begin once per member and step until that member finishes, so several members can
 * follow each other. igzip is loaded with dlopen once per process, and zlib is used when it is
 * unavailable. Decoders keep a reference to the Input, so it must outlive them.
 */
#include "imagestore/decompress.h"

#include <cstring>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>
#include <zstd.h>

namespace imagestore {

// Refills only when every buffered byte has been consumed, reading into the whole buffer from its
// start. A read of 0 gives an empty span, which marks the end of the data. consume must not go
// past the span returned here.
base::Result<std::span<const char>> Input::avail() {
    if (pos_ == end_) {
        auto n = r_.read(buf_);
        if (!n) return base::fail(n.error());
        pos_ = 0;
        end_ = *n;
    }
    return std::span<const char>(buf_.data() + pos_, end_ - pos_);
}

// Moves the unread bytes to the front only when fewer than n remain, then reads into the free tail
// until n bytes are there or the data ends. Example: with capacity 256K, pos 200K and end 256K,
// peek(100K) moves 56K to the front and then reads at least 44K more.
base::Result<std::span<const char>> Input::peek(std::size_t n) {
    if (end_ - pos_ < n && pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ - pos_ < n) {
        auto got = r_.read(std::span<char>(buf_).subspan(end_));
        if (!got) return base::fail(got.error());
        if (*got == 0) break;
        end_ += *got;
    }
    return std::span<const char>(buf_.data() + pos_, end_ - pos_);
}

// Returns only buffered bytes while any remain, even when out is larger; a second call then reads
// from the reader straight into out, skipping the buffer.
base::Result<std::size_t> Input::readInto(std::span<char> out) {
    if (pos_ < end_) {
        std::size_t n = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    return r_.read(out);
}

// These are the gzip magic bytes 1f 8b and the zstd frame magic 28 b5 2f fd. A head too short to
// hold them counts as None.
Compression detectCompression(std::span<const char> head) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (head.size() >= 2 && b(0) == 0x1f && b(1) == 0x8b) return Compression::Gzip;
    if (head.size() >= 4 && b(0) == 0x28 && b(1) == 0xb5 && b(2) == 0x2f && b(3) == 0xfd) return Compression::Zstd;
    return Compression::None;
}

namespace {

// Drives a decoder of concatenated members (gzip members, zstd frames):
// the data may end only between members.
class MemberDecoder : public Decoder {
public:
    explicit MemberDecoder(Input& in) : in_(in) {}

    // A member is begun only when input is present, so data that ends between members is a clean
    // end returning got. A finished step clears inMember_, and the next member starts on the next
    // pass. A step with no progress means truncation when the input is empty; otherwise it counts
    // as idle. Any progress resets the idle counter to zero.
    base::Result<std::size_t> fill(std::span<char> out) override {
        std::size_t got = 0;
        int idle = 0;
        while (got < out.size()) {
            auto a = in_.avail();
            if (!a) return base::fail(a.error());
            if (!inMember_) {
                if (a->empty()) return got;
                begin();
                inMember_ = true;
            }
            Step s = step(*a, out.subspan(got));
            in_.consume(s.consumed);
            got += s.produced;
            if (s.err) return base::fail(*s.err);
            if (s.finished) {
                inMember_ = false;
                continue;
            }
            if (s.consumed || s.produced) {
                idle = 0;
                continue;
            }
            if (a->empty()) return base::fail("unexpected EOF");
            // Two passes in a row without progress are tolerated; the third is reported as corrupt
            // data.
            if (++idle > 2) return base::fail(corrupt());
        }
        return got;
    }

protected:
    // consumed and produced are byte counts of this call. finished marks the end of one member,
    // and err holds a message that stops fill.
    struct Step {
        std::size_t consumed = 0, produced = 0;
        bool finished = false;
        std::optional<std::string> err;
    };
    virtual void begin() = 0;
    virtual Step step(std::span<const char> in, std::span<char> out) = 0;
    virtual std::string corrupt() const = 0;

private:
    Input& in_;
    bool inMember_ = false;
};

class ZlibGzip : public MemberDecoder {
public:
    explicit ZlibGzip(Input& in) : MemberDecoder(in) {}
    ~ZlibGzip() override {
        if (started_) inflateEnd(&z_);
    }

protected:
    // Passing 16 + MAX_WBITS to inflateInit2 makes zlib expect a gzip wrapper and allow the
    // largest window. Later members reuse the state through inflateReset. started_ also tells the
    // destructor whether inflateEnd is needed.
    void begin() override {
        if (started_) {
            inflateReset(&z_);
        } else {
            inflateInit2(&z_, 16 + MAX_WBITS);
            started_ = true;
        }
    }
    Step step(std::span<const char> in, std::span<char> out) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        int r = inflate(&z_, Z_NO_FLUSH);
        Step s;
        s.consumed = in.size() - z_.avail_in;
        s.produced = out.size() - z_.avail_out;
        // Z_BUF_ERROR is left as no error: it means no progress could be made, and the
        // MemberDecoder loop turns that into an EOF or a corrupt-data error.
        if (r == Z_STREAM_END) {
            s.finished = true;
        } else if (r == Z_MEM_ERROR) {
            s.err = "gzip: out of memory";
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            std::string_view msg = z_.msg ? z_.msg : "";
            // zlib's message strings are sorted into header and checksum failures. Any other
            // message, or none, becomes corrupt data.
            if (msg == "incorrect header check" || msg == "unknown compression method" ||
                msg == "unknown header flags set" || msg == "header crc mismatch")
                s.err = "gzip: invalid header";
            else if (msg == "incorrect data check" || msg == "incorrect length check")
                s.err = "gzip: invalid checksum";
            else
                s.err = corrupt();
        }
        return s;
    }
    std::string corrupt() const override { return "gzip: corrupt data"; }

private:
    z_stream z_{};
    bool started_ = false;
};

struct IsalApi {
    void (*init)(inflate_state*);
    void (*reset)(inflate_state*);
    int (*inflate)(inflate_state*);
};

// The function-local static runs the loader once, and later calls return the cached result. It is
// null if the library or any of the three symbols cannot be found. RTLD_LOCAL keeps the library's
// symbols out of the global namespace.
const IsalApi* isalApi() {
    static const IsalApi* api = []() -> const IsalApi* {
        void* h = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static IsalApi a;
        a.init = reinterpret_cast<void (*)(inflate_state*)>(dlsym(h, "isal_inflate_init"));
        a.reset = reinterpret_cast<void (*)(inflate_state*)>(dlsym(h, "isal_inflate_reset"));
        a.inflate = reinterpret_cast<int (*)(inflate_state*)>(dlsym(h, "isal_inflate"));
        if (!a.init || !a.reset || !a.inflate) return nullptr;
        return &a;
    }();
    return api;
}

class IgzipGzip : public MemberDecoder {
public:
    IgzipGzip(Input& in, const IsalApi& api)
        : MemberDecoder(in), api_(api), st_(std::make_unique<inflate_state>()) {}

protected:
    void begin() override {
        if (started_) {
            api_.reset(st_.get());
        } else {
            api_.init(st_.get());
            started_ = true;
        }
        // The gzip wrapper flag is set for every member, after both init and reset.
        st_->crc_flag = ISAL_GZIP;
    }
    Step step(std::span<const char> in, std::span<char> out) override {
        st_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
        st_->avail_in = static_cast<uint32_t>(in.size());
        st_->next_out = reinterpret_cast<uint8_t*>(out.data());
        st_->avail_out = static_cast<uint32_t>(out.size());
        int r = api_.inflate(st_.get());
        Step s;
        s.consumed = in.size() - st_->avail_in;
        s.produced = out.size() - st_->avail_out;
        // A member counts as finished only when igzip reports ISAL_DECOMP_OK with its block state
        // at ISAL_BLOCK_FINISH.
        if (r == ISAL_INVALID_WRAPPER || r == ISAL_UNSUPPORTED_METHOD)
            s.err = "gzip: invalid header";
        else if (r == ISAL_INCORRECT_CHECKSUM)
            s.err = "gzip: invalid checksum";
        else if (r != ISAL_DECOMP_OK)
            s.err = corrupt();
        else
            s.finished = st_->block_state == ISAL_BLOCK_FINISH;
        return s;
    }
    std::string corrupt() const override { return "gzip: corrupt data"; }

private:
    const IsalApi& api_;
    std::unique_ptr<inflate_state> st_;
    bool started_ = false;
};

class Zstd : public MemberDecoder {
public:
    // Takes ownership of d and frees it in the destructor. begin does nothing because the zstd
    // stream decoder moves on to the next frame by itself.
    Zstd(Input& in, ZSTD_DCtx* d) : MemberDecoder(in), d_(d) {}
    ~Zstd() override { ZSTD_freeDCtx(d_); }

protected:
    void begin() override {}
    Step step(std::span<const char> in, std::span<char> out) override {
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        std::size_t r = ZSTD_decompressStream(d_, &ob, &ib);
        Step s;
        s.consumed = ib.pos;
        s.produced = ob.pos;
        if (ZSTD_isError(r))
            s.err = std::string("zstd: ") + ZSTD_getErrorName(r);
        else
            s.finished = r == 0;
        return s;
    }
    std::string corrupt() const override { return "zstd: corrupt data"; }

private:
    ZSTD_DCtx* d_;
};

class Plain : public Decoder {
public:
    explicit Plain(Input& in) : in_(in) {}
    // Copies raw bytes, calling readInto again until out is full or a read returns 0.
    base::Result<std::size_t> fill(std::span<char> out) override {
        std::size_t got = 0;
        while (got < out.size()) {
            auto n = in_.readInto(out.subspan(got));
            if (!n) return base::fail(n.error());
            if (*n == 0) break;
            got += *n;
        }
        return got;
    }

private:
    Input& in_;
};

}  // namespace

bool igzipAvailable() { return isalApi() != nullptr; }

// Auto and Igzip both use igzip when it loads and zlib otherwise. Only Zlib forces zlib.
std::unique_ptr<Decoder> gzipDecoder(Input& in, Inflater which) {
    if (which != Inflater::Zlib)
        if (const IsalApi* api = isalApi()) return std::make_unique<IgzipGzip>(in, *api);
    return std::make_unique<ZlibGzip>(in);
}

std::unique_ptr<Decoder> zstdDecoder(Input& in) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) return nullptr;
    // The window limit of 2^26 bytes bounds decoder memory. If setting it fails, the context is
    // freed and null is returned, as when creation fails.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLog))) {
        ZSTD_freeDCtx(d);
        return nullptr;
    }
    return std::make_unique<Zstd>(in, d);
}

std::unique_ptr<Decoder> plainDecoder(Input& in) { return std::make_unique<Plain>(in); }

}  // namespace imagestore
