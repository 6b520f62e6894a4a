// The writer a download goes through: a check that the bytes are exactly
// the ones a descriptor names before anyone trusts them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "imagestore/digest.h"

namespace registry {

// Bytes that are not the named blob: too many, too few, or another digest.
struct BlobMismatch : base::ErrorNode {
    using ErrorNode::ErrorNode;
};

// Passes bytes on to dest while it counts and hashes them. More bytes than
// the expected size are refused as they arrive; finish() then checks the
// count and the digest. Nothing written through it counts until finish()
// has said yes.
class DigestWriter : public base::Writer {
public:
    DigestWriter(base::Writer& dest, imagestore::Hash want, std::int64_t size)
        : dest_(dest), want_(std::move(want)), size_(size) {}

    base::Status write(std::span<const char> data) override;
    base::Status finish() const;
    std::int64_t written() const { return n_; }

private:
    base::Writer& dest_;
    imagestore::Hash want_;
    std::int64_t size_;
    std::int64_t n_ = 0;
    imagestore::Sha256 sha_;
};

}  // namespace registry
