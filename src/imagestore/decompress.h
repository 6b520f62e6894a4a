// Decompressors for layer blobs: gzip (concatenated members; zlib or the
// faster igzip, loaded on first use), zstd with a bounded window, and plain
// bytes. All read from a buffered Input over the blob.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace imagestore {

// Which gzip inflater to use. Auto picks igzip when it can be loaded.
enum class Inflater { Auto, Zlib, Igzip };

// Can igzip be loaded on this machine? Loads it on the first call.
bool igzipAvailable();

// A read buffer over a Reader, for peeking and for decoders that take
// their input in place.
class Input {
public:
    explicit Input(base::Reader& r, std::size_t capacity = 256 * 1024) : r_(r), buf_(capacity) {}

    // The buffered bytes, refilled when none are left; empty at the end.
    base::Result<std::span<const char>> avail();
    void consume(std::size_t n) { pos_ += n; }
    // At least n bytes unless the data ends first.
    base::Result<std::span<const char>> peek(std::size_t n);
    // Buffered bytes first, then straight from the reader into out.
    base::Result<std::size_t> readInto(std::span<char> out);

private:
    base::Reader& r_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills out with decompressed bytes until it is full or the stream
    // ends; returns the count, 0 only at the end. Errors are either the
    // input's or the decoder's own (a message about the data).
    virtual base::Result<std::size_t> fill(std::span<char> out) = 0;
};

enum class Compression { None, Gzip, Zstd };
Compression detectCompression(std::span<const char> head);

std::unique_ptr<Decoder> gzipDecoder(Input& in, Inflater which);
// Null when the decoder cannot be created.
std::unique_ptr<Decoder> zstdDecoder(Input& in);
std::unique_ptr<Decoder> plainDecoder(Input& in);

// Largest zstd window (and decoder memory) accepted.
inline constexpr int kZstdWindowLog = 26;  // 64 MiB

}  // namespace imagestore
