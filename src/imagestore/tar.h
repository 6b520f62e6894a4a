// A streaming tar reader (ustar, pax, GNU and v7 header forms) and a pax
// header writer. The reader hands out content as spans of its source's
// pieces, so entries are copied without an intermediate buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace imagestore {

inline constexpr std::size_t kTarBlock = 512;

struct TarHeader {
    char typeflag = '0';
    std::string name;
    std::string linkname;
    std::string uname;
    std::string gname;
    std::int64_t mode = 0;
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;    // seconds
    std::string mtimeText;     // the pax "mtime" value when it has a fraction
    std::int64_t devmajor = 0;
    std::int64_t devminor = 0;
    // Pax records this header does not hold in its fields (extended
    // attributes, access and change times, ...), in order.
    std::vector<std::pair<std::string, std::string>> records;
};

// A stream of bytes delivered in pieces.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next piece; empty at the end. A piece stays valid until the next call.
    virtual base::Result<std::span<const char>> next() = 0;
};

class TarReader {
public:
    explicit TarReader(ByteSource& src) : src_(src) {}

    // Moves to the next entry, skipping what is left of the current one's
    // content. Returns false at the end of the archive.
    base::Result<bool> next(TarHeader& h);
    // The next piece of the current entry's content, at most max bytes;
    // empty when the content is read.
    base::Result<std::span<const char>> read(std::size_t max = SIZE_MAX);
    // Reads the source to its end and discards it.
    base::Status drain();

private:
    base::Result<const char*> block();  // the next 512 bytes; nullptr at a clean end
    base::Status skip(std::uint64_t n);
    base::Result<std::string> special(std::int64_t size);
    base::Status fetch(bool& end);

    ByteSource& src_;
    std::span<const char> cur_;
    char scratch_[kTarBlock];
    std::uint64_t remain_ = 0;  // content left in the current entry
    std::uint64_t pad_ = 0;     // padding after it
    bool done_ = false;
};

// Appends the header of an entry: a pax extended header first when a field
// does not fit the ustar block.
void appendTarHeader(std::string& out, const TarHeader& h);
// Zero bytes that pad content of the given size to a whole block.
std::size_t tarPadding(std::int64_t size);
// A ustar header block for a regular file of size 0 with mode 0600.
std::string markerHeader(std::string_view name);

}  // namespace imagestore
