// Writers a download goes through: a buffered file, and a check that the
// bytes are exactly the ones a descriptor names before anyone trusts them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "imagestore/digest.h"
#include "imagestore/io.h"

namespace registry {

// A new file (mode 0600; an existing name fails), written through a buffer.
class FileWriter : public imagestore::Writer {
public:
    static base::Result<std::unique_ptr<FileWriter>> create(const std::string& path);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    base::Status write(std::span<const char> data) override;
    // Writes what is buffered and closes the file; the first failure of the
    // whole life of the file is returned.
    base::Status close();

private:
    FileWriter(int fd, std::string path);
    base::Status flush();
    int fd_;
    std::string path_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

// Bytes that are not the named blob: too many, too few, or another digest.
struct BlobMismatch : base::ErrorNode {
    using ErrorNode::ErrorNode;
};

// Passes bytes on to dest while it counts and hashes them. More bytes than
// the expected size are refused as they arrive; finish() then checks the
// count and the digest. Nothing written through it counts until finish()
// has said yes.
class DigestWriter : public imagestore::Writer {
public:
    DigestWriter(imagestore::Writer& dest, imagestore::Hash want, std::int64_t size)
        : dest_(dest), want_(std::move(want)), size_(size) {}

    base::Status write(std::span<const char> data) override;
    base::Status finish() const;
    std::int64_t written() const { return n_; }

private:
    imagestore::Writer& dest_;
    imagestore::Hash want_;
    std::int64_t size_;
    std::int64_t n_ = 0;
    imagestore::Sha256 sha_;
};

}  // namespace registry
