#include "base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

#include "base/files.h"

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace base {

namespace {

constexpr int kMaxLinks = 40;               // as the kernel allows in one lookup
constexpr std::size_t kMapAtLeast = 65536;  // smaller files are read

std::atomic<bool> forceWalk{false};
std::atomic<bool> noOpenat2{false};

std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto i = path.find('/');
        auto e = path.substr(0, i);
        if (!e.empty() && e != ".") out.push_back(e);
        if (i == std::string_view::npos) break;
        path.remove_prefix(i + 1);
    }
    return out;
}

// Closes the directories a walk opened.
struct FdStack {
    std::vector<int> fds;
    ~FdStack() {
        for (int fd : fds) ::close(fd);
    }
};

// Resolves `name` beneath `root` one element at a time, never letting the
// kernel follow a link: a link's target is spliced into the remaining
// elements, so ".." in it is checked like any other. Returns an open file
// descriptor, or minus the errno value.
int walkBeneath(int root, std::string_view name, int flags) {
    std::deque<std::string> todo;
    for (auto e : elements(name)) todo.emplace_back(e);
    FdStack stack;
    auto cur = [&] { return stack.fds.empty() ? root : stack.fds.back(); };
    int links = 0;
    while (!todo.empty()) {
        std::string e = std::move(todo.front());
        todo.pop_front();
        if (e == ".") continue;
        if (e == "..") {
            if (stack.fds.empty()) return -EXDEV;
            ::close(stack.fds.back());
            stack.fds.pop_back();
            continue;
        }
        int fd = todo.empty() ? ::openat(cur(), e.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(cur(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (todo.empty()) return fd;
            stack.fds.push_back(fd);
            continue;
        }
        int err = errno;
        if (err != ELOOP && err != ENOTDIR) return -err;
        if (todo.empty() && (flags & O_NOFOLLOW)) return -err;  // the caller wants no link at the end
        char target[PATH_MAX];
        ssize_t n = ::readlinkat(cur(), e.c_str(), target, sizeof target);
        if (n < 0) return -err;  // not a link after all
        if (++links > kMaxLinks) return -ELOOP;
        std::string_view t(target, static_cast<std::size_t>(n));
        if (t.starts_with('/')) return -EXDEV;
        auto parts = elements(t);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    }
    int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int openBeneath(int root, std::string_view name, int flags) {
    if (name.starts_with('/')) return -EXDEV;
#ifdef __linux__
    if (!forceWalk.load() && !noOpenat2.load()) {
        std::string n = name.empty() ? "." : std::string(name);
        struct open_how how = {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, root, n.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOSYS) return -errno;
            noOpenat2.store(true);  // an older kernel: walk instead from now on
            break;
        }
    }
#endif
    return walkBeneath(root, name, flags);
}

// read(2) until n bytes or the end, retrying interrupted calls; the count
// read, or minus the errno value.
ssize_t readFull(int fd, char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -errno;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads at most limit + 1 bytes: `hint` (the size the file had when it was
// opened) straight into the string, without a buffer in between, then what
// follows, since the file may grow while it is read. The result is 0, or
// minus the errno value.
ssize_t readUpTo(int fd, std::size_t hint, std::size_t limit, std::string& out) {
    ssize_t n = 0;
    out.resize_and_overwrite(std::min(hint, limit), [&](char* p, std::size_t len) {
        n = readFull(fd, p, len);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    char buf[65536];
    while (n >= 0 && out.size() <= limit) {
        std::size_t room = limit - out.size();
        n = readFull(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return n < 0 ? n : 0;
}

std::string reason(int err) { return err == EXDEV ? "path leaves the directory" : errnoText(err); }

}  // namespace

Result<ConfinedDir> ConfinedDir::open(std::string path) {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    return ConfinedDir(fd, std::move(path));
}

ConfinedDir::ConfinedDir(ConfinedDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

ConfinedDir::~ConfinedDir() {
    if (fd_ >= 0) ::close(fd_);
}

Error ConfinedDir::failure(std::string_view name, int err, std::string_view why) const {
    return Error::make<SysError>(
        fmt::format("open {}: {}", joinPath(path_, name), why.empty() ? reason(err) : std::string(why)), err);
}

// Opens `name` without waiting (a FIFO would wait for a writer, a device
// might) and keeps it only when it is a regular file; `size` gets its size.
Result<int> ConfinedDir::openRegular(std::string_view name, std::uint64_t& size) const {
    int fd = openBeneath(fd_, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return fail(failure(name, -fd));
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        ::close(fd);
        return fail(failure(name, err, err == EINVAL ? "not a regular file" : ""));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

Result<FileHead> ConfinedDir::readHead(std::string_view name, std::size_t limit) const {
    std::uint64_t size = 0;
    auto fd = openRegular(name, size);
    if (!fd) return fail(fd.error());
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit));
    if (want >= kMapAtLeast) {
        void* p = ::mmap(nullptr, want, PROT_READ, MAP_PRIVATE | MAP_POPULATE, *fd, 0);
        if (p != MAP_FAILED) {
            ::close(*fd);
            std::shared_ptr<const void> owner(p, [want](const void* q) { ::munmap(const_cast<void*>(q), want); });
            return FileHead{Bytes(std::move(owner), std::string_view(static_cast<const char*>(p), want)), size};
        }
    }
    std::string out;
    ssize_t err = readUpTo(*fd, want, limit, out);
    ::close(*fd);
    if (err < 0) return fail(failure(name, static_cast<int>(-err)));
    if (out.size() > limit) {
        size = std::max<std::uint64_t>(size, out.size());
        out.resize(limit);
    } else {
        size = out.size();  // read to its end
    }
    return FileHead{Bytes(std::move(out)), size};
}

Result<std::string> ConfinedDir::readFile(std::string_view name, std::size_t limit) const {
    auto tooLarge = [&] { return failure(name, EFBIG, fmt::format("larger than {} bytes", limit)); };
    std::uint64_t size = 0;
    auto fd = openRegular(name, size);
    if (!fd) return fail(fd.error());
    if (size > limit) {
        ::close(*fd);
        return fail(tooLarge());
    }
    std::string out;
    ssize_t err = readUpTo(*fd, static_cast<std::size_t>(size), limit, out);
    ::close(*fd);
    if (err < 0) return fail(failure(name, static_cast<int>(-err)));
    if (out.size() > limit) return fail(tooLarge());
    return out;
}

Result<std::vector<DirEntry>> ConfinedDir::readDir(std::string_view name) const {
    int fd = openBeneath(fd_, name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(failure(name, -fd));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return fail(failure(name, e));
    }
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        struct dirent* de = ::readdir(d);
        if (!de) {
            if (errno != 0) {
                int e = errno;
                ::closedir(d);
                return fail(failure(name, e));
            }
            break;
        }
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        bool dir = de->d_type == DT_DIR;
        bool regular = de->d_type == DT_REG;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            bool ok = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            dir = ok && S_ISDIR(st.st_mode);
            regular = ok && S_ISREG(st.st_mode);
        }
        out.push_back({std::move(n), dir, regular});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<ConfinedDir> ConfinedDir::openDir(std::string_view name) const {
    int fd = openBeneath(fd_, name, O_PATH | O_DIRECTORY);
    if (fd < 0) return fail(failure(name, -fd));
    return ConfinedDir(fd, joinPath(path_, name));
}

Result<int> ConfinedDir::openRead(std::string_view name, int extraFlags) const {
    int fd = openBeneath(fd_, name, O_RDONLY | extraFlags);
    if (fd < 0) return fail(failure(name, -fd));
    return fd;
}

namespace {

// The directory `dirs` (elements of a clean local path) beneath root,
// made where missing, as an O_PATH descriptor the caller closes; or minus
// the errno value and, in failedAt, how far it got.
int makeBeneath(int root, const std::vector<std::string_view>& dirs, mode_t mode, std::string& failedAt) {
    int cur = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) return -errno;
    for (auto e : dirs) {
        failedAt = failedAt.empty() ? std::string(e) : failedAt + "/" + std::string(e);
        std::string n(e);
        if (::mkdirat(cur, n.c_str(), mode) != 0 && errno != EEXIST) {
            int err = errno;
            ::close(cur);
            return -err;
        }
        int next = ::openat(cur, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        ::close(cur);
        if (next < 0) return -(err == ELOOP ? EXDEV : err);
        cur = next;
    }
    return cur;
}

}  // namespace

Status ConfinedDir::makeDirs(std::string_view name, mode_t mode) const {
    if (!isLocalPath(name))
        return fail(Error::make<SysError>(fmt::format("mkdir {}: {}", joinPath(path_, name), reason(EXDEV)), EXDEV));
    std::string at;
    int fd = makeBeneath(fd_, elements(cleanPath(name)), mode, at);
    if (fd < 0) return fail(Error::make<SysError>(fmt::format("mkdir {}: {}", joinPath(path_, at), reason(-fd)), -fd));
    ::close(fd);
    return {};
}

Result<int> ConfinedDir::createFile(std::string_view name, mode_t mode, mode_t dirMode) const {
    std::string clean = cleanPath(name);
    if (!isLocalPath(name) || clean == ".") return fail(failure(name, EXDEV));
    auto els = elements(clean);
    std::string leaf(els.back());
    els.pop_back();
    std::string at;
    int dir = makeBeneath(fd_, els, dirMode, at);
    if (dir < 0)
        return fail(Error::make<SysError>(fmt::format("mkdir {}: {}", joinPath(path_, at), reason(-dir)), -dir));
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    int err = errno;
    ::close(dir);
    if (fd < 0) return fail(failure(clean, err == ELOOP ? EXDEV : err));
    return fd;
}

namespace {

Result<ConfinedDir> openFor(const std::string& dir, std::string_view name) {
    auto d = ConfinedDir::open(dir);
    if (d) return d;
    int err = d.error().find<SysError>()->err;
    return fail(Error::make<SysError>(fmt::format("open {}: {}", joinPath(dir, name), errnoText(err)), err));
}

}  // namespace

Result<std::string> readConfined(const std::string& dir, std::string_view name, std::size_t limit) {
    auto d = openFor(dir, name);
    if (!d) return fail(d.error());
    return d->readFile(name, limit);
}

Result<FileHead> readConfinedHead(const std::string& dir, std::string_view name, std::size_t limit) {
    auto d = openFor(dir, name);
    if (!d) return fail(d.error());
    return d->readHead(name, limit);
}

void forceConfinedWalk(bool on) { forceWalk.store(on); }

}  // namespace base
