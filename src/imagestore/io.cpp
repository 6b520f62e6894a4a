/*
 * Wraps POSIX file descriptors as the Reader and Writer interfaces. FileReader::open refuses
 * anything that is not a regular file before any data is read. read retries when interrupted,
 * FdWriter loops until every byte is written, and readFileCapped builds on FileReader to load a
 * small file whole, failing past a byte limit.
 */
#include "imagestore/io.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imagestore {

namespace {
base::Error sysError(const char* op, const std::string& path, int err) {
    return base::errorf("{} {}: {}", op, path, std::strerror(err));
}
}  // namespace

base::Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
    // Without waiting: a FIFO would block the open until a writer came.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(sysError("open", path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return base::fail(sysError("stat", path, e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::failf("open {}: not a regular file", path);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Only a read-ahead hint; its result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileReader>(new FileReader(fd));
}

FileReader::~FileReader() { ::close(fd_); }

// Retries a read cut short by a signal. Any other failure returns the errno text, and 0 means end
// of file.
base::Result<std::size_t> FileReader::read(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::failf("read: {}", std::strerror(errno));
    }
}

// A partial write is continued from the first unwritten byte until data is empty.
base::Status FdWriter::write(std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::failf("write: {}", std::strerror(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::string> readFileCapped(const std::string& path, std::size_t max) {
    auto r = FileReader::open(path);
    if (!r) return base::fail(r.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = (*r)->read(buf);
        if (!n) return base::fail(base::errorf("{}: {}", path, n.error()));
        if (*n == 0) return out;
        // Checked before appending, so a file of exactly max bytes is returned. With max 10, a
        // 10-byte file passes and an 11-byte one fails.
        if (out.size() + *n > max) return base::failf("{}: larger than {} bytes", path, max);
        out.append(buf, *n);
    }
}

}  // namespace imagestore
