// The layer side of a flattening run: reading each blob while checking its
// size and digest, decompressing it within the byte limits, and handing the
// decompressed bytes on in chunks, on the caller's thread or on a thread of
// its own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "imagestore/decompress.h"
#include "imagestore/oci.h"
#include "imagestore/verify.h"

namespace imagestore::detail {

// What the layer readers of one run share.
struct Run {
    Run(const base::Context& c, Limits l, Inflater inf) : ctx(c), lim(l), inflater(inf) {}

    const base::Context& ctx;
    Limits lim;
    Inflater inflater;
    std::vector<std::string> digests;  // per layer, "algorithm:hex"
    std::atomic<int> open{-1};         // the layer the merge opened last
    std::int64_t total = 0;            // decompressed bytes of all layers so far

    std::string digest(int i) const;
    base::Error content(int layer, std::string rule, std::string entry = "") const;
};

struct VerifiedLayer {
    std::shared_ptr<const Layer> layer;
    int idx = 0;
    Hash digest;
    Hash diffID;
};

// A piece of the layers in stream order: decompressed bytes (Data), or
// bytes of a compressed blob whose digest the consumer takes (Blob), or
// the end of a layer, or its failure.
struct Chunk {
    enum Kind { Data, Blob, End, OpenFail, Fail };
    Kind kind = Fail;
    int layer = -1;
    bool plain = false;  // the layer is stored uncompressed: its blob digest is its diff_id
    // End and failures: the blob was read to its full size but its digest is
    // the consumer's to check, from the Blob chunks before; a mismatch
    // outranks the failure.
    bool blobCheck = false;
    std::span<const char> data;
    std::optional<base::Error> err;
};

class LayerReader;

// Walks the layers from the top down and produces their chunks. With
// deferHash, compressed blobs are handed on in Blob chunks for the consumer
// to hash, so that hashing and decompressing run on different threads.
class Feed {
public:
    Feed(Run& run, const std::vector<VerifiedLayer>& layers, bool deferHash);
    ~Feed();
    void produce(Chunk& c, std::span<char> buf);
    bool done() const { return done_; }

private:
    void work(Chunk& c, std::span<char> buf);
    void endLayer(Chunk& c, std::span<char> buf, Chunk::Kind kind, std::optional<base::Error> err);

    Run& run_;
    const std::vector<VerifiedLayer>& layers_;
    int cur_;
    std::unique_ptr<LayerReader> reader_;
    bool deferHash_;
    std::vector<char> blob_;        // blob bytes read but not yet handed on
    std::size_t blobHead_ = 0;
    std::optional<Chunk> terminal_;  // an end or failure waiting for the blob bytes before it
    bool done_;
};

class ChunkPipe {
public:
    virtual ~ChunkPipe() = default;
    // The next chunk; the one returned before is released.
    virtual const Chunk& next() = 0;
};

std::unique_ptr<ChunkPipe> inlinePipe(Feed& feed);
// The feed runs on a thread of its own; destroying the pipe stops and joins it.
std::unique_ptr<ChunkPipe> threadPipe(Feed& feed);

}  // namespace imagestore::detail
