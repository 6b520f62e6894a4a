/*
 * Opens files and directories beneath a directory held open by descriptor, and refuses absolute
 * names and any ".." that would climb above it with EXDEV. On Linux, openBeneath asks the kernel
 * to resolve the name with openat2 and RESOLVE_BENEATH. Where that call is missing, or the walk is
 * forced, walkBeneath resolves the name itself one element at a time. ConfinedDir owns the
 * directory descriptor and builds every read on openBeneath. readBytes maps large regular files
 * and hands the rest to readFile. Failures come back as SysError naming the directory's path
 * joined with the name.
 */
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

// More than 40 links met in one walk ends it with ELOOP.
constexpr int kMaxLinks = 40;               // as the kernel allows in one lookup
// Regular files below 64 KiB are read into a string instead of mapped.
constexpr std::size_t kMapAtLeast = 65536;  // smaller files are read

// forceWalk is switched by forceConfinedWalk; noOpenat2 is set once openat2 returns ENOSYS, and
// nothing here clears it.
std::atomic<bool> forceWalk{false};
std::atomic<bool> noOpenat2{false};

// Splits on '/', dropping empty and "." elements but keeping "..": "a//./b/../c" gives a, b, ..,
// c.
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
    // The directories the walk has descended into, innermost last; whatever is still here when the
    // walk returns is closed.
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
    // The elements still to resolve; a link's target is pushed onto the front.
    std::deque<std::string> todo;
    for (auto e : elements(name)) todo.emplace_back(e);
    FdStack stack;
    // The innermost open directory, or root before the first descent.
    auto cur = [&] { return stack.fds.empty() ? root : stack.fds.back(); };
    int links = 0;
    while (!todo.empty()) {
        std::string e = std::move(todo.front());
        todo.pop_front();
        if (e == ".") continue;
        // ".." pops back to the descriptor of the parent the walk opened itself; with nothing to
        // pop it would leave root, so EXDEV.
        if (e == "..") {
            if (stack.fds.empty()) return -EXDEV;
            ::close(stack.fds.back());
            stack.fds.pop_back();
            continue;
        }
        // Only the last element gets the caller's flags; the ones before it are opened as O_PATH
        // directories. With O_NOFOLLOW, a link fails with ELOOP or ENOTDIR instead of being
        // followed.
        int fd = todo.empty() ? ::openat(cur(), e.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(cur(), e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (todo.empty()) return fd;
            stack.fds.push_back(fd);
            continue;
        }
        int err = errno;
        // Only ELOOP and ENOTDIR can mean a link; readlinkat below confirms it or gives up with
        // the original errno.
        if (err != ELOOP && err != ENOTDIR) return -err;
        if (todo.empty() && (flags & O_NOFOLLOW)) return -err;  // the caller wants no link at the end
        char target[PATH_MAX];
        // readlinkat adds no terminator; n is the target's length.
        ssize_t n = ::readlinkat(cur(), e.c_str(), target, sizeof target);
        if (n < 0) return -err;  // not a link after all
        if (++links > kMaxLinks) return -ELOOP;
        std::string_view t(target, static_cast<std::size_t>(n));
        if (t.starts_with('/')) return -EXDEV;
        auto parts = elements(t);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    }
    // Reached when no element opened the final file, as for "", "." or "a/..": the directory
    // reached is opened with the caller's flags.
    int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int openBeneath(int root, std::string_view name, int flags) {
    // Absolute names are refused before either resolver runs.
    if (name.starts_with('/')) return -EXDEV;
#ifdef __linux__
    if (!forceWalk.load() && !noOpenat2.load()) {
        // An empty name means root itself, as in the walk.
        std::string n = name.empty() ? "." : std::string(name);
        struct open_how how = {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        // RESOLVE_BENEATH makes the kernel fail with EXDEV on any step outside root, absolute link
        // targets included; RESOLVE_NO_MAGICLINKS refuses procfs-style magic links.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, root, n.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // Interrupted or racing lookups are retried.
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
    // Returns short only at end of file, so a short count means the file ended.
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

// Both resolvers report leaving root as EXDEV, so it gets a plain message instead of the errno
// text.
std::string reason(int err) { return err == EXDEV ? "path leaves the directory" : errnoText(err); }

}  // namespace

Result<ConfinedDir> ConfinedDir::open(std::string path) {
    // An O_PATH handle is enough to resolve names beneath it; an empty path means the current
    // directory.
    int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    return ConfinedDir(fd, std::move(path));
}

// The moved-from object keeps -1, so its destructor closes nothing.
ConfinedDir::ConfinedDir(ConfinedDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

// Guards self-move, which would otherwise close the descriptor it keeps.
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

// The message names the directory's own path joined with the name, as the caller gave it.
Error ConfinedDir::failure(std::string_view name, int err) const {
    return Error::make<SysError>(fmt::format("open {}: {}", joinPath(path_, name), reason(err)), err);
}

Result<int> ConfinedDir::openFile(std::string_view name) const {
    int fd = openBeneath(fd_, name, O_RDONLY);
    if (fd < 0) return fail(failure(name, -fd));
    return fd;
}

Result<std::string> ConfinedDir::readFile(std::string_view name) const {
    auto fd = openFile(name);
    if (!fd) return fail(fd.error());
    // Read straight into the string, without a buffer in between. The size
    // is a hint: the file may change while it is read.
    std::string out;
    struct stat st;
    // The hint is 0 for anything but a regular file, or when fstat fails; then every byte comes
    // through the loop below.
    std::size_t size = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    ssize_t n = 0;
    // Keeps only the bytes read: a 10-byte file fills the 10 reserved bytes. On a read error
    // nothing is kept and n stays negative, which skips the loop.
    out.resize_and_overwrite(size, [&](char* p, std::size_t len) {
        n = readFull(*fd, p, len);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    // Appends whatever lies beyond the hint, for a file that grew or was not regular; a read error
    // leaves n negative and ends the loop.
    char buf[65536];
    while (n >= 0 && (n = readFull(*fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(*fd);
    // On a read error the partly read text is dropped.
    if (n < 0) return fail(failure(name, static_cast<int>(-n)));
    return out;
}

Result<Bytes> ConfinedDir::readBytes(std::string_view name) const {
    auto fd = openFile(name);
    if (!fd) return fail(fd.error());
    struct stat st;
    // Only regular files of at least kMapAtLeast bytes are mapped; a failed mapping falls through
    // to reading.
    if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= kMapAtLeast) {
        auto size = static_cast<std::size_t>(st.st_size);
        // The mapping stays valid after the descriptor is closed; MAP_POPULATE faults the pages in
        // at once.
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, *fd, 0);
        if (p != MAP_FAILED) {
            ::close(*fd);
            // The last copy of the Bytes to go unmaps the region, with its size captured here.
            std::shared_ptr<const void> owner(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
            return Bytes(std::move(owner), std::string_view(static_cast<const char*>(p), size));
        }
    }
    ::close(*fd);
    // The fallback opens the name again, so it is resolved a second time.
    auto text = readFile(name);
    if (!text) return fail(text.error());
    return Bytes(std::move(*text));
}

Result<std::vector<DirEntry>> ConfinedDir::readDir(std::string_view name) const {
    // O_DIRECTORY makes a name that is not a directory fail.
    int fd = openBeneath(fd_, name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(failure(name, -fd));
    // fdopendir takes over fd, so closedir closes it; only if fdopendir fails is fd closed by
    // hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return fail(failure(name, e));
    }
    std::vector<DirEntry> out;
    for (;;) {
        // Cleared so a null from readdir can tell the end of the listing from an error.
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
        // When the filesystem leaves the type unknown, fstatat without following links decides, so
        // a link counts as neither directory nor regular file.
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            bool ok = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            dir = ok && S_ISDIR(st.st_mode);
            regular = ok && S_ISREG(st.st_mode);
        }
        out.push_back({std::move(n), dir, regular});
    }
    ::closedir(d);
    // Sorted by name in byte order, since readdir gives no order.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<ConfinedDir> ConfinedDir::openDir(std::string_view name) const {
    // The child keeps the joined name as given, not as resolved, for its own error messages.
    int fd = openBeneath(fd_, name, O_PATH | O_DIRECTORY);
    if (fd < 0) return fail(failure(name, -fd));
    return ConfinedDir(fd, joinPath(path_, name));
}

// extraFlags join O_RDONLY; O_NOFOLLOW, for one, makes the walk refuse a link as the last element.
Result<int> ConfinedDir::openRead(std::string_view name, int extraFlags) const {
    int fd = openBeneath(fd_, name, O_RDONLY | extraFlags);
    if (fd < 0) return fail(failure(name, -fd));
    return fd;
}

namespace {

// When the directory cannot be opened, the error names the file wanted, keeping the errno.
Result<ConfinedDir> openFor(const std::string& dir, std::string_view name) {
    auto d = ConfinedDir::open(dir);
    if (d) return d;
    int err = d.error().find<SysError>()->err;
    return fail(Error::make<SysError>(fmt::format("open {}: {}", joinPath(dir, name), errnoText(err)), err));
}

}  // namespace

// The directory handle lives only for this one read and closes on return.
Result<std::string> readConfined(const std::string& dir, std::string_view name) {
    auto d = openFor(dir, name);
    if (!d) return fail(d.error());
    return d->readFile(name);
}

Result<Bytes> readConfinedBytes(const std::string& dir, std::string_view name) {
    auto d = openFor(dir, name);
    if (!d) return fail(d.error());
    return d->readBytes(name);
}

// Makes every later openBeneath use the walk, even where openat2 works.
void forceConfinedWalk(bool on) { forceWalk.store(on); }

}  // namespace base
