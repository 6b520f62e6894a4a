/*
 * Self-update for ruvictl plus a background check that prints a notice when a newer release is
 * out. selfUpdate reads releases/latest.txt, compares stable version numbers and, when newer,
 * builds a work directory beside the executable. It fetches SHA256SUMS and its signature, verifies
 * the signature against the built-in keys, downloads the platform's asset while hashing it, then
 * renames it over the executable. Each request goes through Exchange, which sets a time limit and
 * follows only redirects that share the first URL's scheme and host. ReleaseCheckRun hooks the
 * root's persistentPreRun to start a detached check thread, and notify waits briefly for its
 * answer.
 */
#include "cli/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/files.h"
#include "base/http.h"
#include "base/httpstatus.h"
#include "base/io.h"
#include "base/path.h"
#include "base/url.h"
#include "buildinfo/version.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cli/root.h"
#include "imagestore/digest.h"

namespace cli {

namespace {

using namespace std::chrono_literals;

// Kept short because the background check runs alongside every command.
constexpr base::Duration checkLimit = 2s;        // the background check's request
constexpr base::Duration noticeWait = 1s;        // after the command, at most
constexpr base::Duration latestLimit = 10s;      // update's look at latest.txt
constexpr base::Duration downloadLimit = 10min;  // each download of an installation
// A redirect is refused once the transport's followed count reaches this value.
constexpr int maxRedirects = 9;

// removeLeftovers removes only entries with this prefix; probe files are removed as soon as they
// are made.
constexpr std::string_view workPrefix = ".ruvictl-update-";
constexpr std::string_view probePrefix = ".ruvictl-probe-";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only, so results do not depend on the locale as <cctype> can.
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Consumes one or more characters that satisfy pred from the front of s.
template <class P>
std::optional<std::string_view> take(std::string_view& s, P pred) {
    std::size_t n = 0;
    while (n < s.size() && pred(s[n])) n++;
    // On no match s is left untouched.
    if (n == 0) return std::nullopt;
    auto got = s.substr(0, n);
    s.remove_prefix(n);
    return got;
}

// v<major>.<minor>.<patch>, leaving what follows in s.
std::optional<std::array<std::string_view, 3>> versionCore(std::string_view& s) {
    // Consumes from s as it goes: for "v1.20.3-rc.1" it yields "1", "20", "3" and leaves "-rc.1";
    // a failure leaves s partly consumed.
    if (!s.starts_with('v')) return std::nullopt;
    s.remove_prefix(1);
    std::array<std::string_view, 3> nums;
    for (std::size_t i = 0; i < nums.size(); i++) {
        if (i > 0) {
            if (!s.starts_with('.')) return std::nullopt;
            s.remove_prefix(1);
        }
        auto n = take(s, isDigit);
        if (!n) return std::nullopt;
        nums[i] = *n;
    }
    return nums;
}

std::optional<std::array<std::string_view, 3>> stableNumbers(std::string_view v) {
    auto nums = versionCore(v);
    // Nothing may follow the three numbers, so any suffix such as "-rc.1" makes a tag not stable.
    if (!nums || !v.empty()) return std::nullopt;
    return nums;
}

// Compares two runs of digits by value, whatever their length.
int compareNumber(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // After stripping leading zeros, keeping one digit, a longer run is larger: "010" against "9"
    // becomes "10" against "9" and gives 1. Equal lengths compare as text, which matches numeric
    // order for digits, and no run is ever converted, so length cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto b = s.find_first_not_of(space);
    // An all-space or empty input gives an empty string.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    return std::string(s.substr(b, e - b + 1));
}

std::string trimSlash(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool sameOrigin(const std::string& a, const std::string& b) {
    auto pa = base::parseURL(a), pb = base::parseURL(b);
    // An unparseable URL never matches; the scheme is compared exactly and the host
    // case-insensitively.
    return pa && pb && pa->scheme == pb->scheme && lower(pa->host) == lower(pb->host);
}

// The transport for one exchange with the release site: its time limit and
// its redirect rule. A refused redirect is kept so that it is reported as
// itself rather than as a transport failure.
struct Exchange {
    // Shared with the redirect callback, which keeps its own copy of the pointer, so a refusal
    // recorded there is visible to send.
    std::shared_ptr<std::optional<base::Error>> refused = std::make_shared<std::optional<base::Error>>();
    base::http::Transport transport;

    // Every redirect is compared with the first URL, not the previous hop, so a chain cannot drift
    // to another host in steps.
    Exchange(const std::string& first, base::Duration limit)
        : transport({limit,
                     [first, refused = refused](const base::http::Request& next,
                                                int followed) -> base::Result<base::http::Redirect> {
                         if (followed >= maxRedirects || !sameOrigin(first, next.url)) {
                             *refused = base::errorf("refusing the redirect to {}", next.url);
                             return base::fail(**refused);
                         }
                         return base::http::Redirect::follow;
                     }}) {}

    // The background context means the transport's limit is the only bound on the request.
    base::Result<base::http::Response> send(const base::http::Request& req) const {
        auto r = transport.send(base::Context::background(), req);
        // Nothing resets refused, so each fetch or download makes a new Exchange.
        if (!r && *refused) return base::fail(**refused);
        return r;
    }
};

base::Error statusError(const std::string& url, int status) {
    // A 404 wraps errNotFound, so callers can test for NotFoundError, as install does for the
    // signature.
    if (status == 404) return base::errorf("{}: {}", url, errNotFound());
    return base::errorf("{} answered {}", url, base::http::statusLine(status));
}

base::Error tooLarge(std::size_t cap) { return base::errorf("larger than {} bytes", cap); }

// A working directory beside the executable, removed with what it holds.
class WorkDir {
public:
    // mkdtemp replaces the XXXXXX in place; any failure, permissions included, makes selfUpdate
    // report the executable as not the user's to replace.
    static base::Result<WorkDir> create(const std::string& dir) {
        std::string tmpl = base::joinPath(dir, std::string(workPrefix) + "XXXXXX");
        if (!::mkdtemp(tmpl.data())) return base::fail(base::sysError("mkdir", tmpl, errno));
        return WorkDir(std::move(tmpl));
    }
    // The source's path is cleared so only one destructor removes the directory.
    WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    WorkDir(const WorkDir&) = delete;
    ~WorkDir() {
        std::error_code ec;
        // Errors are ignored, and a moved-from object removes nothing.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    explicit WorkDir(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

// Downloads the latest release's executable for this platform into work,
// checks the list's signature and the file's checksum, and puts the file in
// place of exe.
base::Status install(const UpdateSettings& s, const std::string& latest, const std::string& exe,
                     const std::string& work, base::Report& report) {
    // dir ends in "/", so file names are appended directly.
    std::string dir = releaseNotes(s.base, latest);
    std::string asset = assetName(latest, s.os, s.arch);

    auto sums = fetch(dir + "SHA256SUMS", sumsCap, downloadLimit);
    if (!sums) return base::failf("could not download SHA256SUMS: {}", sums.error());
    auto sig = fetch(dir + "SHA256SUMS.sig", sigCap, downloadLimit);
    if (!sig) {
        // A missing signature is reported as such rather than as a download failure.
        if (sig.error().is<NotFoundError>()) return base::failf("{} has no signature", latest);
        return base::failf("could not download SHA256SUMS.sig: {}", sig.error());
    }
    // The signature is checked before the checksum is looked up, so the expected hash comes only
    // from a verified list.
    if (auto st = VerifyRelease(*sums, *sig, s.keys); !st) return st;
    auto want = checksumFor(*sums, asset);
    if (!want) return base::fail(want.error());

    std::string file = base::joinPath(work, asset);
    // The download lands in the work directory beside exe, which keeps the final rename within one
    // directory.
    auto got = download(dir + asset, file, assetCap, downloadLimit);
    if (!got) return base::failf("could not download {}: {}", asset, got.error());
    // Hex digests are compared case-insensitively.
    if (lower(*got) != lower(*want)) return base::failf("SHA-256 mismatch for {}", asset);

    report.line(fmt::format("Downloaded {}", asset));
    report.line("Checksum and signature verified");
    // Made executable before it takes exe's place.
    if (::chmod(file.c_str(), 0755) != 0)
        return base::failf("could not make {} executable: {}", asset, base::sysError("chmod", file, errno));
    if (auto st = replaceBinary(file, exe, s.os); !st) return base::failf("could not replace {}: {}", exe, st.error());
    report.line(fmt::format("Replaced {}", exe));
    return {};
}

}  // namespace

// After the core, an optional '-' and one or more alphanumeric runs joined by '.' or '-': "-rc.1"
// passes, while "-" alone, "-rc..1" and "+build" fail.
bool releaseVersion(std::string_view v) {
    if (!versionCore(v)) return false;
    if (v.empty()) return true;
    if (!v.starts_with('-')) return false;
    v.remove_prefix(1);
    if (!take(v, isAlnum)) return false;
    while (!v.empty()) {
        if (v.front() != '.' && v.front() != '-') return false;
        v.remove_prefix(1);
        if (!take(v, isAlnum)) return false;
    }
    return true;
}

bool stableTag(std::string_view v) { return stableNumbers(v).has_value(); }

// Strict and for stable tags only: equal or non-stable tags give false; minor parts 10 and 9
// compare by value, so 10 wins.
bool newer(std::string_view a, std::string_view b) {
    auto na = stableNumbers(a), nb = stableNumbers(b);
    if (!na || !nb) return false;
    for (std::size_t i = 0; i < na->size(); i++)
        if (int c = compareNumber((*na)[i], (*nb)[i]); c != 0) return c > 0;
    return false;
}

base::Error errNotFound() { return base::Error::make<NotFoundError>(); }

std::string releaseNotes(std::string_view base, std::string_view version) {
    // "<base>/" and "v" tag give "<base>/releases/<tag>/", with trailing slashes trimmed off the
    // base first.
    return fmt::format("{}/releases/{}/", trimSlash(base), version);
}

std::string assetName(std::string_view version, std::string_view os, std::string_view arch) {
    // Only the windows asset name gets ".exe".
    return fmt::format("ruvictl_{}_{}_{}{}", version, os, arch, os == "windows" ? ".exe" : "");
}

std::string_view hostOS() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    // Any platform not matched above is named "linux".
    return "linux";
#endif
}

std::string_view hostArch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

base::Result<std::string> fetch(const std::string& url, std::size_t cap, base::Duration limit) {
    Exchange ex(url, limit);
    base::http::Request req;
    req.url = url;
    // One byte over the cap lets a body of exactly cap bytes pass while a larger one is still
    // detected.
    req.maxBody = cap + 1;
    auto r = ex.send(req);
    if (!r) return base::fail(r.error());
    // The status is checked before the size and reported with the response's own URL.
    if (r->status != 200) return base::fail(statusError(r->url, r->status));
    if (r->body.size() > cap) return base::fail(tooLarge(cap));
    return std::move(r->body);
}

base::Result<std::string> download(const std::string& url, const std::string& path, std::size_t cap,
                                   base::Duration limit) {
    // O_EXCL never reuses an existing file, and mode 0600 holds until install's chmod.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::sysError("open", path, errno));
    base::FdWriter out(fd);
    imagestore::Sha256 hash;
    std::size_t size = 0;

    Exchange ex(url, limit);
    base::http::Request req;
    req.url = url;
    req.sink = [&](const base::http::Response& head, std::string_view chunk) -> base::Status {
        // An answer other than 200 is not the file: its body is not read.
        if (head.status != 200) return base::fail(statusError(head.url, head.status));
        size += chunk.size();
        // The size is checked before hashing or writing, so nothing past the cap reaches the file.
        if (size > cap) return base::fail(tooLarge(cap));
        hash.update(chunk);
        return out.write(chunk);
    };
    auto r = ex.send(req);
    base::Status st;
    // The status is checked again here for the case where the sink never ran, such as an empty
    // body.
    if (!r)
        st = base::fail(r.error());
    else if (r->status != 200)
        st = base::fail(statusError(r->url, r->status));
    // fsync only when all went well; the descriptor is always closed, and any failure unlinks the
    // partial file.
    if (st && ::fsync(fd) != 0) st = base::fail(base::sysError("sync", path, errno));
    if (::close(fd) != 0 && st) st = base::fail(base::sysError("close", path, errno));
    if (!st) {
        ::unlink(path.c_str());
        return base::fail(st.error());
    }
    return hash.hex();
}

base::Result<std::string> latestRelease(std::string_view base, base::Duration limit) {
    auto body = fetch(trimSlash(base) + "/releases/latest.txt", latestCap, limit);
    if (!body) return base::fail(body.error());
    std::string v = trimSpace(*body);
    // Pre-release tags pass this check, though newer later treats them as never newer.
    if (!releaseVersion(v)) return base::fail("releases/latest.txt names no version");
    return v;
}

base::Status VerifyRelease(std::string_view sums, std::string_view sigText, const std::vector<std::string>& keys) {
    // The signature text is trimmed but sums is verified exactly as fetched; any one valid key
    // suffices, malformed keys are skipped, and an empty key list always fails.
    auto sig = base::base64Decode(trimSpace(sigText));
    if (sig && sig->size() == base::ed25519SignatureSize)
        for (const auto& k : keys) {
            auto key = base::base64Decode(k);
            if (!key || key->size() != base::ed25519PublicKeySize) continue;
            if (base::ed25519Verify(*key, sums, *sig)) return {};
        }
    return base::fail("the release's signature does not verify");
}

std::vector<std::string> updateKeys() {
    std::vector<std::string> keys;
    std::string_view all = buildinfo::updateKeys();
    while (!all.empty()) {
        auto comma = all.find(',');
        // Entries are split on commas, trimmed, and empties dropped: " a, ,b" gives "a" and "b".
        std::string key = trimSpace(all.substr(0, comma));
        if (!key.empty()) keys.push_back(std::move(key));
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return keys;
}

std::string releaseBase() { return trimSlash(buildinfo::releaseBase()); }

base::Result<std::string> checksumFor(std::string_view sums, std::string_view name) {
    std::optional<std::string> found;
    int count = 0;
    while (!sums.empty()) {
        auto nl = sums.find('\n');
        std::string_view line = sums.substr(0, nl);
        sums.remove_prefix(nl == std::string_view::npos ? sums.size() : nl + 1);
        std::vector<std::string_view> fields;
        constexpr std::string_view space = " \t\r\v\f";
        // Splits the line on runs of blanks; newlines were already cut by the outer loop.
        for (std::size_t at = line.find_first_not_of(space); at != std::string_view::npos;
             at = line.find_first_not_of(space, at)) {
            auto end = line.find_first_of(space, at);
            fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            at = end;
        }
        // Only lines of exactly two fields count; the '*' stripped next is the binary-mode marker
        // sha256sum writes before a file name.
        if (fields.size() != 2) continue;
        std::string_view file = fields[1];
        if (file.starts_with('*')) file.remove_prefix(1);
        if (file != name) continue;
        std::string_view hex = fields[0];
        // Lines with a malformed hash are ignored, not reported.
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        count++;
        found = std::string(hex);
    }
    if (count == 0) return base::failf("SHA256SUMS has no entry for {}", name);
    // A name listed twice fails even when both hashes agree.
    if (count > 1) return base::failf("SHA256SUMS lists {} more than once", name);
    return *found;
}

base::Result<std::string> runningBinary() {
    std::error_code ec;
    // Linux /proc; canonical then resolves any remaining links.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(base::sysError("readlink", "/proc/self/exe", ec.value()));
    auto real = std::filesystem::canonical(p, ec);
    if (ec) return base::fail(base::sysError("realpath", p.string(), ec.value()));
    return real.string();
}

bool replaceable() {
    auto exe = runningBinary();
    if (!exe) return false;
    std::string probe = base::joinPath(base::dirName(*exe), std::string(probePrefix) + "XXXXXX");
    // A file made and removed at once beside the executable shows whether that directory is
    // writable; this only decides whether the notice is shown.
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

void removeAside(const std::string& exe, std::string_view os) {
    if (os != "windows") return;
    std::error_code ec;
    // Removes the exe.old that replaceBinary leaves on windows; errors are ignored.
    std::filesystem::remove(exe + ".old", ec);
}

void removeAside() {
    // Elsewhere there is nothing to remove, and nothing to look up at start.
    if (hostOS() != "windows") return;
    if (auto exe = runningBinary()) removeAside(*exe, hostOS());
}

void removeLeftovers(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    auto now = std::chrono::system_clock::now();
    std::vector<std::string> old;
    // Paths are collected first and removed only after closedir, so the directory is not changed
    // while it is read.
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(workPrefix)) continue;
        std::string path = base::joinPath(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Whole seconds of the mtime are enough against leftoverAge.
        auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (now - changed > leftoverAge) old.push_back(std::move(path));
    }
    ::closedir(d);
    for (const auto& path : old) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

base::Status replaceBinary(const std::string& newFile, const std::string& exe, std::string_view os) {
    auto rename = [](const std::string& from, const std::string& to) -> base::Status {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return base::failf("rename {} {}: {}", from, to, base::errnoText(errno));
        return {};
    };
    // Elsewhere one rename replaces the executable in a single step.
    if (os != "windows") return rename(newFile, exe);
    std::string aside = exe + ".old";
    std::error_code ec;
    std::filesystem::remove(aside, ec);
    // On windows the running file is moved aside before the new one takes its name.
    if (auto st = rename(exe, aside); !st) return st;
    auto st = rename(newFile, exe);
    if (st) return st;
    // rename's Status is true on success: when moving the old file back works, the first failure
    // is returned alone.
    if (rename(aside, exe)) return st;
    return base::failf("{}; the installed ruvictl is now {}, rename it back", st.error(), aside);
}

base::Result<UpdateResult> selfUpdate(const UpdateSettings& s, base::Report& report) {
    // Builds with a non-stable tag are refused before any network access.
    if (!stableTag(s.current))
        return base::fail(
            sentence("this ruvictl was built from source ({}); update it the way it was built.", s.current));
    auto latest = latestRelease(s.base, latestLimit);
    if (!latest) return base::failf("reading the latest release: {}", latest.error());
    // Fields in order: current, latest, whether newer, not yet updated, no path, release notes
    // URL.
    UpdateResult res{s.current, *latest, newer(*latest, s.current), false, "", releaseNotes(s.base, *latest)};
    // Check-only runs and up-to-date installs return here, with no files touched.
    if (!res.Newer || s.checkOnly) return res;

    std::string exe = s.exe;
    if (exe.empty()) {
        auto found = runningBinary();
        if (!found) return base::failf("finding the running ruvictl: {}", found.error());
        exe = *found;
    }
    std::string dir = base::dirName(exe);
    // Old work directories are cleared before a new one is made.
    removeLeftovers(dir);
    auto work = WorkDir::create(dir);
    if (!work) return base::fail(sentence("{} is not yours to replace.\nUpdate it the way it was installed.", exe));

    report.line(fmt::format("Updating ruvictl {} to {}", s.current, *latest));
    // On any return WorkDir's destructor removes the work directory and whatever install left in
    // it.
    if (auto st = install(s, *latest, exe, work->path(), report); !st)
        return base::fail(sentence("{}.\nruvictl {} has not been changed.", st.error().message(), s.current));
    res.Updated = true;
    res.Path = exe;
    return res;
}

std::string updateText(const UpdateResult& r) {
    // Three texts: up to date, newer but not installed (check-only), and updated.
    if (!r.Newer) return fmt::format("ruvictl {} is the latest version.\n", r.Current);
    if (!r.Updated) return fmt::format("ruvictl {} is out. You have {}.\nRun: ruvictl update\n", r.Latest, r.Current);
    return fmt::format("ruvictl is now {}.\nRelease notes: {}\n", r.Latest, r.ReleaseNotes);
}

base::Status runUpdate(std::FILE* out, bool checkOnly) {
    UpdateSettings s;
    s.current = buildVersion;
    s.base = releaseBase();
    s.keys = updateKeys();
    s.checkOnly = checkOnly;
    StreamReport text(out);
    base::CollectedReport quiet;  // with -o json the record tells it all
    // With json output progress lines go to a CollectedReport, so only the record reaches out.
    return emit(out, selfUpdate(s, output == "json" ? static_cast<base::Report&>(quiet) : text), updateText);
}

std::unique_ptr<command::Command> UpdateCmd() {
    auto cmd = std::make_unique<command::Command>("update", "Install the latest stable release of ruvictl");
    // Marks the command so it runs without sign-in.
    cmd->annotations.emplace(noSignIn, "");
    cmd->args = command::noArgs();
    // Shared so the flag's storage lives as long as the run lambda.
    auto check = std::make_shared<bool>(false);
    cmd->flags().addBool(check.get(), "check", 0, false, "only say whether a newer release is out");
    cmd->run = [check](command::Command& c, const command::Args&) { return runUpdate(c.out(), *check); };
    return cmd;
}

// The background check.

namespace {

// Checks still reading when the process ends.
std::atomic<int> checksRunning{0};

}  // namespace

bool checkWanted(const command::Command& cmd) {
    const char* off = std::getenv("RUVI_NO_UPDATE");
    // RUVI_NO_UPDATE set to anything non-empty other than "0" turns the check off.
    if (off && *off && std::string_view(off) != "0") return false;
    // Both stdout and stderr must be character devices, as base::charDevice reports them.
    if (!base::charDevice(STDOUT_FILENO) || !base::charDevice(STDERR_FILENO)) return false;
    if (frameworkBuiltin(cmd)) return false;
    // Never during update itself or mcp, and only in stable builds.
    if (cmd.name() == "update" || cmd.name() == "mcp") return false;
    return stableTag(buildVersion);
}

struct ReleaseCheck::Slot {
    std::mutex mu;
    std::condition_variable cv;
    // Empty string means the check ended without an answer, while nullopt means it is still
    // running; newer treats the empty string as not newer.
    std::optional<std::string> answer;
};

std::shared_ptr<ReleaseCheck> startCheck(std::string base, base::Duration limit) {
    auto check = std::make_shared<ReleaseCheck>();
    // The thread shares only the slot, not the ReleaseCheck, so the check can be dropped while the
    // thread still runs.
    check->slot_ = std::make_shared<ReleaseCheck::Slot>();
    // Counted before the thread starts and released only after the answer is published, so
    // endProcess sees every unfinished check.
    checksRunning++;
    std::thread([slot = check->slot_, base = std::move(base), limit] {
        auto v = latestRelease(base, limit);
        {
            std::lock_guard lk(slot->mu);
            slot->answer = v ? *v : std::string();
        }
        slot->cv.notify_all();
        checksRunning--;
    }).detach();
    return check;
}

std::optional<std::string> ReleaseCheck::wait(base::Duration d) {
    std::unique_lock lk(slot_->mu);
    // A timeout gives nullopt; otherwise the answer, possibly empty, and repeated calls return the
    // same answer.
    if (!slot_->cv.wait_for(lk, d, [&] { return slot_->answer.has_value(); })) return std::nullopt;
    return slot_->answer;
}

std::string updateNotice(std::string_view latest, std::string_view current, std::string_view base) {
    // Starts with a blank line to set the notice apart from the command's own output.
    return fmt::format("\nruvictl {} is out. You have {}.\nUpdate:        ruvictl update\nRelease notes: {}\n", latest,
                       current, releaseNotes(base, latest));
}

ReleaseCheckRun::ReleaseCheckRun(command::Command& root) : root_(root), before_(root.persistentPreRun) {
    // The previous hook runs first, and its failure skips the check; the lambda captures this, so
    // the object must outlive the command's run.
    root.persistentPreRun = [this](command::Command& cmd, const command::Args& args) -> base::Status {
        if (before_)
            if (auto st = before_(cmd, args); !st) return st;
        if (checkWanted(cmd)) check_ = startCheck(releaseBase(), checkLimit);
        return {};
    };
}

// Restores the hook this object replaced.
ReleaseCheckRun::~ReleaseCheckRun() { root_.persistentPreRun = before_; }

void ReleaseCheckRun::notify(std::FILE* err) {
    if (!check_) return;
    auto latest = check_->wait(noticeWait);
    // No notice without an answer within noticeWait, without a newer release, or when the
    // executable's directory is not writable.
    if (!latest || !newer(*latest, buildVersion) || !replaceable()) return;
    std::string text = updateNotice(*latest, buildVersion, releaseBase());
    std::fwrite(text.data(), 1, text.size(), err);
}

void endProcess(int code) {
    // With a check thread still running, std::_Exit ends the process without static destructors
    // that thread might still use; since _Exit does not flush stdio, every stream is flushed
    // first.
    if (checksRunning.load() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

}  // namespace cli
