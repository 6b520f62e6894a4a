#include "base/stream.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"

namespace base {

namespace {
// Large enough that a fast stream costs few system calls and few messages.
constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string fdName(int fd) {
    if (fd == 0) return "/dev/stdin";
    if (fd == 1) return "/dev/stdout";
    return fmt::format("/dev/fd/{}", fd);
}
}  // namespace

CopyEnd copyStream(Writer& dst, Reader& src) {
    CopyEnd end;
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
        auto n = src.read(std::span<char>(buf.get(), kCopyBuffer));
        if (!n) {
            end.readErr = n.error();
            return end;
        }
        if (*n == 0) return end;
        if (auto w = dst.write(std::span<const char>(buf.get(), *n)); !w) {
            end.writeErr = w.error();
            return end;
        }
        end.bytes += static_cast<std::int64_t>(*n);
    }
}

Result<std::size_t> FdStream::read(std::span<char> buf) {
    for (;;) {
        ssize_t r = ::read(in_, buf.data(), buf.size());
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(sysError("read", fdName(in_), errno));
    }
}

Status FdStream::write(std::span<const char> data) {
    while (!data.empty()) {
        ssize_t w = ::write(out_, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", fdName(out_), errno));
        }
        data = data.subspan(static_cast<std::size_t>(w));
    }
    return {};
}

}  // namespace base
