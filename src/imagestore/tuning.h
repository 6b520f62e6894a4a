// Knobs of Flatten for measuring it; Flatten itself uses the defaults.
#pragma once

#include "imagestore/decompress.h"
#include "imagestore/verify.h"

namespace imagestore {

struct FlattenOptions {
    // 2: layers are read and decompressed on a thread of their own while
    // the caller's thread hashes, merges and writes; 1: all on the caller's.
    int threads = 2;
    Inflater inflater = Inflater::Auto;
    // When set, receives the decompressed bytes of all layers.
    std::int64_t* layerBytes = nullptr;
};

base::Status flattenWith(const base::Context& ctx, const Image& img, base::Writer& dest, Limits lim, FlattenOptions opt);

}  // namespace imagestore
