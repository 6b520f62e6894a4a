// Verifying and flattening an image: Flatten streams the merged filesystem
// of an image as one pax tar while it proves that every layer blob is what
// the manifest names, every decompressed layer is what the config names,
// decompression stays inside byte limits, and no entry could escape or
// abuse the directory it is unpacked into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "imagestore/oci.h"

namespace imagestore {

struct Limits {
    std::int64_t MaxLayerBytes = 0;  // decompressed bytes of one layer
    std::int64_t MaxImageBytes = 0;  // decompressed bytes of all layers; also the merged entries' sizes
    int MaxEntries = 0;              // entries of the merged archive
};

// The error that blames the image.
class ContentError : public base::ErrorNode {
public:
    ContentError(int layer, std::string digest, std::string entry, std::string rule);

    int Layer;           // manifest index (0 = bottom), or -1 for the image as a whole
    std::string Digest;  // "algorithm:hex" of the layer, or empty
    std::string Entry;   // the offending entry's path, or empty
    std::string Rule;    // the rule that was broken, in words
};

// A failure that says nothing about the image (reading, opening,
// cancellation); its message is the wrapped error's.
class transientError : public base::ErrorNode {
public:
    explicit transientError(const base::Error& wrapped) : ErrorNode(wrapped.message()) {}
};
base::Error transient(const base::Error& wrapped);

// "sha256:" and the first 12 hex digits with an ellipsis.
std::string shortDigest(std::string_view digest);
// "sha256:" and the first 8 hex digits with an ellipsis.
std::string shortHex(std::string_view digest);
bool hasDotDot(std::string_view name);

// Writes the merged archive to dest, ending with its end-of-archive blocks.
base::Status Flatten(const base::Context& ctx, const Image& img, base::Writer& dest, Limits lim);

}  // namespace imagestore
