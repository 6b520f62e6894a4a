/*
 * Implements the readers and writers over POSIX descriptors and memory. Each loop around a system
 * call retries on EINTR and turns any other errno into an error naming the operation and, where it
 * is known, the path. FileWriter gathers bytes in its buffer and only flush() hands them to the
 * descriptor, so close() must run for the tail to reach the file.
 */
#include "base/io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/files.h"

namespace base {

Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is saved first because close() below may overwrite it before the message is built.
        int e = errno;
        ::close(fd);
        return failf("stat {}: {}", path, std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failf("open {}: not a regular file", path);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() { ::close(fd_); }

Result<std::size_t> FileReader::read(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return failf("read: {}", std::strerror(errno));
    }
}

Result<std::shared_ptr<FileReaderAt>> FileReaderAt::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
    return std::make_shared<FileReaderAt>(fd, path);
}

FileReaderAt::~FileReaderAt() {
    if (fd_ >= 0) ::close(fd_);
}

// pread leaves the shared file offset alone, so threads using one object do not move each other's
// positions.
Result<std::size_t> FileReaderAt::readAt(char* buf, std::size_t n, std::int64_t off) const {
    for (;;) {
        ssize_t r = ::pread(fd_, buf, n, off);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return failf("read {}: {}", name_, std::strerror(errno));
    }
}

Result<std::int64_t> FileReaderAt::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return failf("stat {}: {}", name_, std::strerror(errno));
    return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> StringReaderAt::readAt(char* buf, std::size_t n, std::int64_t off) const {
    // An offset before the start, or at or past the end, reads as the end of the data: 0 bytes,
    // never an error.
    if (off < 0 || static_cast<std::size_t>(off) >= s_.size()) return std::size_t{0};
    // Clamped to what remains: asking 10 bytes at offset 8 of a 12-byte string copies 4.
    n = std::min(n, s_.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, s_.data() + off, n);
    return n;
}

Status FdWriter::write(std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("write: {}", std::strerror(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::unique_ptr<FileWriter>> FileWriter::create(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(sysError("open", path, errno));
    return std::unique_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(1 << 20, '\0') {}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::flush() {
    std::size_t done = 0;
    // Loops because write may take fewer bytes than asked; used_ is reset only once everything
    // went out, so after a failure the unsent bytes stay counted.
    while (done < used_) {
        ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path_, errno));
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return {};
}

Status FileWriter::write(std::span<const char> data) {
    // After close() the descriptor is -1, so a late write fails rather than buffering bytes that
    // would never be flushed.
    if (fd_ < 0) return failf("write {}: file already closed", path_);
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), buf_.size() - used_);
        std::memcpy(buf_.data() + used_, data.data(), n);
        used_ += n;
        data = data.subspan(n);
        // The buffer goes out only when full: a 3 MiB write into an empty buffer fills and flushes
        // it three times, while a 10-byte one is just copied.
        if (used_ == buf_.size())
            if (auto st = flush(); !st) return st;
    }
    return {};
}

Status FileWriter::close() {
    if (fd_ < 0) return {};
    auto st = flush();
    // The descriptor is taken out first so a second close(), or the destructor, does not close it
    // again.
    int fd = std::exchange(fd_, -1);
    // A flush error wins over a close error, so the first failure is the one reported.
    if (::close(fd) != 0 && st) return fail(sysError("close", path_, errno));
    return st;
}

Result<std::string> readFileCapped(const std::string& path, std::size_t max) {
    auto r = FileReader::open(path);
    if (!r) return fail(r.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = (*r)->read(buf);
        if (!n) return fail(errorf("{}: {}", path, n.error()));
        if (*n == 0) return out;
        // Checked before appending, so a file of exactly max bytes passes and one byte more fails
        // without growing out.
        if (out.size() + *n > max) return failf("{}: larger than {} bytes", path, max);
        out.append(buf, *n);
    }
}

}  // namespace base
