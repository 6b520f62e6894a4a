// Files, directories and the user's directories, with Go-like error texts
// ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/path.h"

namespace base {

// An operating-system failure: "op path: reason". `err` is the errno value.
struct SysError : ErrorNode {
    int err;
    SysError(std::string msg, int e) : ErrorNode(std::move(msg)), err(e) {}
};
Error sysError(std::string_view op, std::string_view path, int err);
// errno's text as the platform's tools print it: lower-case first letter.
std::string errnoText(int err);
bool isNotExist(const Error& e);

// The user's home directory (HOME; USERPROFILE on Windows); empty when unknown.
std::string homeDir();
// The variable's value when it is an absolute path (an empty or relative
// value counts as unset), else home joined with the fallback parts; empty
// when there is no home. Creates nothing.
std::string xdgDir(const char* env, std::initializer_list<std::string_view> fallback);
std::string hostName();

Result<std::string> readFile(const std::string& path);
// Creates the directory and its missing parents with the given mode.
Status mkdirAll(const std::string& path, mode_t mode);
// Creates or truncates the file with the mode (for a new file), writes data.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Creates a new file with the mode and writes data; a name that exists
// already, even as a dangling symbolic link, fails ("file exists"), so
// nothing is ever overwritten or written through a link.
Status createFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a new file next to path (its name + a random part + ".tmp"),
// created exclusively and with mode 0600 so that no link is followed and
// nobody reads it half-written, gives it the mode, syncs it and renames it
// over path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// A file written under a temporary name beside its final path (the path,
// a random part and ".tmp"), so that nothing incomplete ever bears the
// final name: commit() syncs it and renames it over the path; dropped
// without a commit, it is removed. Failures name the final path.
class PendingFile : public Writer {
public:
    // mode is that of the finished file, less the umask as for any new file.
    static Result<std::unique_ptr<PendingFile>> create(const std::string& path, mode_t mode);
    ~PendingFile() override;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    Status write(std::span<const char> data) override;
    Status commit();
    const std::string& tempPath() const { return tmp_; }

private:
    PendingFile(int fd, std::string path, std::string tmp) : fd_(fd), path_(std::move(path)), tmp_(std::move(tmp)) {}
    int fd_;
    std::string path_, tmp_;
    bool committed_ = false;
};

// Removes the file or directory tree; a name that does not exist is no
// failure.
Status removeAll(const std::string& path);
Result<mode_t> fileMode(const std::string& path);  // permission bits
bool fileExists(const std::string& path);
// Is there anything by that name, a dangling symbolic link included?
bool nameExists(const std::string& path);

// Is the open file descriptor a character device (a terminal)?
bool charDevice(int fd);

}  // namespace base
