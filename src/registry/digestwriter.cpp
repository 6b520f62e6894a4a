/*
 * Checks that a download's bytes are the blob a descriptor names: write refuses a piece that would
 * go past the expected size, else counts, hashes and forwards it; finish compares the final count
 * and the sha256 digest.
 */
#include "registry/digestwriter.h"

namespace registry {

base::Status DigestWriter::write(std::span<const char> data) {
    // The check precedes counting, so a refused piece changes neither n_ nor the hash and never
    // reaches dest.
    if (n_ + static_cast<std::int64_t>(data.size()) > size_)
        return base::fail(base::Error::make<BlobMismatch>(
            fmt::format("blob {}: more bytes than the {} its descriptor names", want_.str(), size_)));
    n_ += static_cast<std::int64_t>(data.size());
    sha_.update(data);
    return dest_.write(data);
}

base::Status DigestWriter::finish() const {
    if (n_ != size_)
        return base::fail(base::Error::make<BlobMismatch>(
            fmt::format("blob {}: {} bytes, its descriptor names {}", want_.str(), n_, size_)));
    if (std::string got = sha_.hex(); got != want_.hex)
        return base::fail(base::Error::make<BlobMismatch>(
            fmt::format("blob {}: digest mismatch, the bytes are sha256:{}", want_.str(), got)));
    return {};
}

}  // namespace registry
