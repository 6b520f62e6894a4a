// Reading files beneath one directory and nowhere else: a name that is
// absolute, that climbs above the directory with "..", or that passes
// through a symbolic link pointing outside it is refused. Links that stay
// inside are followed.
//
// Every failure reads "open <dir>/<name>: <reason>" (the path cleaned), and
// is a SysError carrying the errno value; a refused escape has EXDEV.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/path.h"

namespace base {

inline constexpr std::size_t kNoLimit = SIZE_MAX;

// The start of a file, and how long the whole file is.
struct FileHead {
    Bytes bytes;             // at most the limit that was asked for
    std::uint64_t size = 0;  // the whole file; more than bytes.size() when it is over the limit
};

struct DirEntry {
    std::string name;
    bool dir = false;      // a directory itself, not a link to one
    bool regular = false;  // a regular file itself, not a link to one
};

// A handle on a directory. The directory's own path may be anything,
// links included; names read through the handle are confined beneath it.
class ConfinedDir {
public:
    static Result<ConfinedDir> open(std::string path);

    ConfinedDir(ConfinedDir&& o) noexcept;
    ConfinedDir& operator=(ConfinedDir&& o) noexcept;
    ConfinedDir(const ConfinedDir&) = delete;
    ConfinedDir& operator=(const ConfinedDir&) = delete;
    ~ConfinedDir();

    const std::string& path() const { return path_; }

    // The whole content of the file `name` (relative to the directory).
    // Only a regular file is read: anything else (a FIFO, a device, a
    // directory) is refused at once, without waiting for a writer. A file
    // over `limit` bytes is refused from its size, before it is read.
    Result<std::string> readFile(std::string_view name, std::size_t limit = kNoLimit) const;
    // At most `limit` bytes of the regular file `name`, and its size; a
    // large head is mapped into memory rather than copied. Like any mapped
    // file, one cut short by another program while its bytes are in use
    // ends this one (SIGBUS).
    Result<FileHead> readHead(std::string_view name, std::size_t limit) const;
    // The entries of the directory `name`, sorted by name, "." and ".." left
    // out.
    Result<std::vector<DirEntry>> readDir(std::string_view name) const;
    // A handle on the directory `name`, confined beneath this one.
    Result<ConfinedDir> openDir(std::string_view name) const;
    // An open descriptor of `name` for reading, which the caller closes.
    // extraFlags are added to O_RDONLY (O_NOFOLLOW, O_NONBLOCK...).
    Result<int> openRead(std::string_view name, int extraFlags = 0) const;

    // Writing beneath the directory follows no symbolic link at all: a link
    // anywhere on the way is refused, so nothing lands outside.
    // Creates the directory `name` and its missing parents with the mode.
    Status makeDirs(std::string_view name, mode_t mode) const;
    // Creates the file `name` (mode for a new file, dirMode for missing
    // parents) or truncates it, and returns a descriptor open for writing,
    // which the caller closes.
    Result<int> createFile(std::string_view name, mode_t mode, mode_t dirMode) const;

private:
    ConfinedDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Error failure(std::string_view name, int err, std::string_view why = {}) const;
    Result<int> openRegular(std::string_view name, std::uint64_t& size) const;

    int fd_ = -1;
    std::string path_;
};

// Open a handle on `dir`, read `name` through it and close it again.
Result<std::string> readConfined(const std::string& dir, std::string_view name, std::size_t limit = kNoLimit);
Result<FileHead> readConfinedHead(const std::string& dir, std::string_view name, std::size_t limit);

// Tests only: resolve names by walking them component by component, as on
// kernels without openat2, even where openat2 exists.
void forceConfinedWalk(bool on);

}  // namespace base
