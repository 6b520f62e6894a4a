// A large file of a non-repeating pattern (xorshift, 1 MiB at a time), the
// payload the upload benchmarks send: nothing along the way can compress or
// deduplicate it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace bench {

// Writes size bytes to path, handing each piece to seen as it goes; false
// when the file cannot be written.
inline bool writePatternFile(const std::string& path, std::int64_t size,
                             const std::function<void(std::span<const char>)>& seen = {}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string buf(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::int64_t done = 0; done < size;) {
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&buf[i], &x, 8);
        }
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - done));
        if (seen) seen({buf.data(), n});
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::int64_t>(n);
    }
    return ::close(fd) == 0;
}

}  // namespace bench
