/*
 * Writes a download to a new file through a 1 MiB buffer, and checks a download's bytes against a
 * descriptor's size and sha256 digest. FileWriter::create opens the file, write fills the buffer
 * and flushes it whenever it is full, and close flushes what is left and closes. The destructor
 * closes without flushing, so close must be called for the last bytes to reach the file.
 * DigestWriter counts and hashes what it forwards, and finish gives the verdict after the last
 * write.
 */
#include "registry/blobwriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace registry {

namespace {
// Large enough that a download costs few system calls.
constexpr std::size_t kBufferBytes = 1 << 20;
}  // namespace

base::Result<std::unique_ptr<FileWriter>> FileWriter::create(const std::string& path) {
    // O_EXCL makes an existing name fail, and O_NOFOLLOW refuses a symbolic link as the last
    // component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::sysError("open", path, errno));
    return std::unique_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kBufferBytes) {}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

base::Status FileWriter::flush() {
    std::size_t done = 0;
    // A short write advances done and loops for the rest; EINTR retries the same range.
    while (done < used_) {
        ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("write", path_, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return {};
}

base::Status FileWriter::write(std::span<const char> data) {
    if (fd_ < 0) return base::failf("write {}: file already closed", path_);
    while (!data.empty()) {
        // Example: with the buffer empty, a 2.5 MiB write flushes twice and leaves 0.5 MiB
        // buffered.
        std::size_t n = std::min(data.size(), buf_.size() - used_);
        std::memcpy(buf_.data() + used_, data.data(), n);
        used_ += n;
        data = data.subspan(n);
        if (used_ == buf_.size())
            if (auto st = flush(); !st) return st;
    }
    return {};
}

base::Status FileWriter::close() {
    if (fd_ < 0) return {};
    // The descriptor is closed even when the flush fails, and fd_ is -1 before ::close, so a
    // second call returns at once; a close error is reported only when the flush succeeded.
    auto st = flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && st) return base::fail(base::sysError("close", path_, errno));
    return st;
}

base::Status DigestWriter::write(std::span<const char> data) {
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
