/*
 * Wraps POSIX file calls into Result values whose errors are SysError nodes reading "op path:
 * reason" and carrying errno. Plain writes open the target and write it directly. Atomic writes go
 * through a randomly named sibling that is written, flushed and renamed over the target, then the
 * directory is synced, either in one call or through PendingFile's create, write and commit.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <utility>

namespace base {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // Lowercases the first letter of strerror's text unless the second is also uppercase, so "No
    // such file" becomes "no such file" while a leading acronym keeps its case.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] + 32);
    return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
    return Error::make<SysError>(fmt::format("{} {}: {}", op, path, errnoText(err)), err);
}

bool isNotExist(const Error& e) {
    auto* s = e.find<SysError>();
    return s && s->err == ENOENT;
}

std::string homeDir() {
#ifdef _WIN32
    const char* h = std::getenv("USERPROFILE");
#else
    const char* h = std::getenv("HOME");
#endif
    return h ? h : "";
}

std::string xdgDir(const char* env, std::initializer_list<std::string_view> fallback) {
    // A relative value is ignored, as the base-directory convention says:
    // it would make the current directory supply the files.
    if (const char* v = std::getenv(env); v && *v == '/') return v;
    std::string home = homeDir();
    if (home.empty()) return "";
    for (auto part : fallback) home = joinPath(home, part);
    return home;
}

std::string hostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return "";
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    buf[sizeof buf - 1] = 0;
    return buf;
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried; errno is saved before close can change it.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status mkdirAll(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    struct stat st;
    // An existing directory, or a link to one since stat follows links, counts as done; anything
    // else at that name gives ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    // Parents are made first, stopping at ".", "/" or a path dirName leaves unchanged; accepting
    // EEXIST below tolerates a directory created in the meantime.
    if (parent != path && parent != "." && parent != "/")
        if (auto s = mkdirAll(parent, mode); !s) return s;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    return {};
}

// A rename lasts only once its directory is on disk.
static void syncDir(const std::string& dir) {
    if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

static Status writeAll(int fd, const std::string& path, std::string_view data) {
    // write may take fewer bytes than given; the loop resumes with the rest.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

static Status openAndWrite(const std::string& path, std::string_view data, mode_t mode, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) return fail(sysError("open", path, errno));
    auto st = writeAll(fd, path, data);
    // A close failure is reported only when the write succeeded, so the first error wins.
    if (::close(fd) != 0 && st) return fail(sysError("close", path, errno));
    return st;
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
    return openAndWrite(path, data, mode, O_TRUNC);
}

Status createFile(const std::string& path, std::string_view data, mode_t mode) {
    // O_EXCL makes this fail when path already names anything.
    return openAndWrite(path, data, mode, O_EXCL);
}

Status removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(sysError("remove", path, ec.value()));
    return {};
}

namespace {

// A new file next to path, created exclusively under a name nobody can
// have prepared (so never a link, never another's file): its descriptor
// and name.
Result<std::pair<int, std::string>> createBeside(const std::string& path, mode_t mode) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Eight random bytes each pick one of 36 characters, giving names like path.xxxxxxxx.tmp; only
    // EEXIST leads to another try, and after 100 collisions EEXIST is returned.
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char raw[8];
        if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
            return fail(sysError("open", path, errno));
        std::string tmp = path + ".";
        for (unsigned char b : raw) tmp += alphabet[b % (sizeof alphabet - 1)];
        tmp += ".tmp";
        // O_EXCL with O_NOFOLLOW fails on any existing name, a link included, so the file opened
        // is new.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{fd, std::move(tmp)};
        if (errno != EEXIST) return fail(sysError("open", path, errno));
    }
    return fail(sysError("open", path, EEXIST));
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    // Private until it is complete, then renamed over the target.
    auto created = createBeside(path, 0600);
    if (!created) return fail(created.error());
    auto [fd, tmp] = std::move(*created);
    auto st = writeAll(fd, tmp, data);
    // fchmod is not subject to the umask, so the requested mode is applied as given, and only
    // after the data is written.
    if (st && ::fchmod(fd, mode) != 0) st = fail(sysError("chmod", tmp, errno));
    if (st && ::fsync(fd) != 0) st = fail(sysError("sync", tmp, errno));
    if (::close(fd) != 0 && st) st = fail(sysError("close", tmp, errno));
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(sysError("rename", tmp, errno));
    // On any failure the temporary file is unlinked; the target is replaced only by a successful
    // rename.
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    syncDir(dirName(path));
    return st;
}

Result<std::unique_ptr<PendingFile>> PendingFile::create(const std::string& path, mode_t mode) {
    // Unlike writeFileAtomic, the file gets its mode at creation, where the umask applies.
    auto created = createBeside(path, mode);
    if (!created) return fail(created.error());
    return std::unique_ptr<PendingFile>(new PendingFile(created->first, path, std::move(created->second)));
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    // Without a successful commit the temporary file is removed, so an abandoned or failed write
    // never reaches the target name.
    if (!committed_) ::unlink(tmp_.c_str());
}

Status PendingFile::write(std::span<const char> data) {
    if (fd_ < 0) return failf("write {}: file already closed", path_);
    // Errors name the target path, not the temporary one.
    return writeAll(fd_, path_, std::string_view(data.data(), data.size()));
}

Status PendingFile::commit() {
    if (fd_ < 0) return failf("write {}: file already closed", path_);
    Status st;
    if (::fsync(fd_) != 0) st = fail(sysError("sync", path_, errno));
    // fd_ becomes -1 before the rename, so after any commit, failed or not, write and commit
    // refuse.
    if (::close(std::exchange(fd_, -1)) != 0 && st) st = fail(sysError("close", path_, errno));
    if (st && ::rename(tmp_.c_str(), path_.c_str()) != 0) st = fail(sysError("rename", path_, errno));
    committed_ = static_cast<bool>(st);
    if (committed_) syncDir(dirName(path_));
    return st;
}

Result<mode_t> fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    // Permission bits with setuid, setgid and sticky; the file type bits are masked off.
    return st.st_mode & 07777;
}

bool fileExists(const std::string& path) {
    struct stat st;
    // stat follows links, so a dangling link counts as absent here.
    return ::stat(path.c_str(), &st) == 0;
}

bool nameExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

bool charDevice(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace base
