// Reading files beneath one directory and nowhere else: a name that is
// absolute, that climbs above the directory with "..", or that passes
// through a symbolic link pointing outside it is refused. Links that stay
// inside are followed.
//
// Every failure reads "open <dir>/<name>: <reason>" (the path cleaned), and
// is a SysError carrying the errno value; a refused escape has EXDEV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/path.h"

namespace base {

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
    Result<std::string> readFile(std::string_view name) const;
    // The same content, a large regular file mapped into memory rather than
    // copied. Like any mapped file, one cut short by another program while
    // its bytes are in use ends this one (SIGBUS).
    Result<Bytes> readBytes(std::string_view name) const;
    // The entries of the directory `name`, sorted by name, "." and ".." left
    // out.
    Result<std::vector<DirEntry>> readDir(std::string_view name) const;
    // A handle on the directory `name`, confined beneath this one.
    Result<ConfinedDir> openDir(std::string_view name) const;
    // An open descriptor of `name` for reading, which the caller closes.
    // extraFlags are added to O_RDONLY (O_NOFOLLOW, O_NONBLOCK...).
    Result<int> openRead(std::string_view name, int extraFlags = 0) const;

private:
    ConfinedDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Error failure(std::string_view name, int err) const;
    Result<int> openFile(std::string_view name) const;

    int fd_ = -1;
    std::string path_;
};

// Open a handle on `dir`, read `name` through it and close it again.
Result<std::string> readConfined(const std::string& dir, std::string_view name);
Result<Bytes> readConfinedBytes(const std::string& dir, std::string_view name);

// Tests only: resolve names by walking them component by component, as on
// kernels without openat2, even where openat2 exists.
void forceConfinedWalk(bool on);

}  // namespace base
