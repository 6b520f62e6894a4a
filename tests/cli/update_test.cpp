// The pieces of self-update: versions, the checksum list, signatures, the
// release site's rules (against a stand-in on loopback) and the file moves.
// `ruvictl update` as a whole runs in tests/integration/update.
#include "cli/update.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/quote.h"
#include "support/release_site_standin.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using testsupport::Answer;
using testsupport::ReleaseKey;
using testsupport::ReleaseSiteStandIn;

// Returns the file's contents, or the read error wrapped in angle brackets, so a failed read shows
// up as a mismatch in the comparison instead of stopping the test.
std::string readAll(const std::string& path) {
    auto r = base::readFile(path);
    return r ? *r : "<" + r.error().message() + ">";
}

// Lists only the bare file names of the directory's direct entries. Iteration order is
// unspecified, which is why callers compare with UnorderedElementsAre.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

TEST(Versions, ReleaseStableAndNewer) {
    // The table expects releaseVersion to accept "v" plus three dot-separated numbers, optionally
    // followed by "-" and dot-separated pre-release parts. "v1.4.0-" and "rc..1" fail on an empty
    // part. "+meta", a trailing space or line feed, a capital V, a missing "v" and "(devel)" are
    // all rejected. stableTag is true only for a release with no pre-release part.
    struct {
        const char* v;
        bool release, stable;
    } forms[] = {
        {"v1.4.0", true, true},         {"v10.20.30", true, true},
        {"v1.4.0-rc1", true, false},    {"v2.0.0-rc.1", true, false},
        {"v1.0.0-a-b.c", true, false},  {"1.4.0", false, false},
        {"v1.4", false, false},         {"v1.4.0-", false, false},
        {"v1.4.0-rc..1", false, false}, {"v1.4.0+meta", false, false},
        {"v1.4.0 ", false, false},      {"V1.4.0", false, false},
        {"(devel)", false, false},      {"", false, false},
        {"v1.4.0\n", false, false},
    };
    // Both predicates are checked for every form, and the form labels any failure.
    for (const auto& f : forms) {
        EXPECT_EQ(cli::releaseVersion(f.v), f.release) << f.v;
        EXPECT_EQ(cli::stableTag(f.v), f.stable) << f.v;
    }
    // newer(a, b) is expected to be true only when both sides are stable and a is greater field by
    // field, compared as numbers. "v1.10.0" beats "v1.9.3" because 10 > 9, and "v010" counts as
    // 10. The 20-digit majors exceed the 64-bit unsigned range, yet 99999999999999999999 must
    // still beat 99999999999999999998. Any pre-release or non-release on either side gives false.
    struct {
        const char *a, *b;
        bool newer;
    } order[] = {
        {"v1.10.0", "v1.9.3", true},
        {"v1.9.3", "v1.10.0", false},
        {"v2.0.0", "v1.99.99", true},
        {"v1.4.1", "v1.4.0", true},
        {"v1.4.0", "v1.4.0", false},
        {"v1.4.0", "v1.4.1", false},
        {"v2.0.0-rc1", "v1.0.0", false},
        {"v2.0.0", "v1.0.0-rc1", false},
        {"v2.0.0", "(devel)", false},
        {"v010.0.0", "v9.0.0", true},
        {"v99999999999999999999.0.0", "v99999999999999999998.0.0", true},
    };
    for (const auto& o : order) EXPECT_EQ(cli::newer(o.a, o.b), o.newer) << o.a << " > " << o.b;
}

// The asset name joins program, version, OS and architecture with underscores and adds ".exe" only
// for "windows". releaseNotes appends "releases/<version>/" to a base URL that already ends in
// "/".
TEST(Versions, AssetNames) {
    EXPECT_EQ(cli::assetName("v1.4.0", "linux", "amd64"), "ruvictl_v1.4.0_linux_amd64");
    EXPECT_EQ(cli::assetName("v1.4.0", "windows", "amd64"), "ruvictl_v1.4.0_windows_amd64.exe");
    EXPECT_EQ(cli::releaseNotes("https://get.example/", "v1.4.0"), "https://get.example/releases/v1.4.0/");
}

TEST(Checksums, LookUp) {
    const std::string a(64, 'a'), b(64, 'B'), name = "ruvictl_v1.4.0_linux_amd64";
    // A valid line is expected to be 64 hex digits (upper case allowed, as the 'B' sums show), a
    // separator (two blanks, " *", or tabs), then the exact name. A CR or a missing final line
    // feed is tolerated. Two marks, a third field, 63 digits, non-hex, a shortened name or empty
    // input give "no entry". A second entry for the name fails even when both sums are equal.
    struct {
        const char* what;
        std::string sums;
        std::string want;  // the checksum, or the failure
    } cases[] = {
        {"two blanks", a + "  " + name + "\n", a},
        {"binary mark", b + " *" + name + "\n", b},
        {"tabs and CRLF, no final line feed", "\t" + a + "\t" + name + "\r", a},
        {"among others", b + "  other\n" + a + "  " + name + "\n" + b + "  " + name + ".exe\n", a},
        {"two marks", a + " **" + name + "\n", "SHA256SUMS has no entry for " + name},
        {"three fields", a + "  " + name + " x\n", "SHA256SUMS has no entry for " + name},
        {"short hex", a.substr(1) + "  " + name + "\n", "SHA256SUMS has no entry for " + name},
        {"not hex", std::string(64, 'g') + "  " + name + "\n", "SHA256SUMS has no entry for " + name},
        {"a prefix of the name", a + "  " + name.substr(1) + "\n", "SHA256SUMS has no entry for " + name},
        {"empty", "", "SHA256SUMS has no entry for " + name},
        {"twice", a + "  " + name + "\n" + b + " *" + name + "\n", "SHA256SUMS lists " + name + " more than once"},
        {"twice alike", a + "  " + name + "\n" + a + "  " + name + "\n",
         "SHA256SUMS lists " + name + " more than once"},
    };
    // checksumFor returns an expected-style result, so the value on success and the message on
    // failure are compared against one string.
    for (const auto& c : cases) {
        auto got = cli::checksumFor(c.sums, name);
        EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.what;
    }
}

// Keys made with the openssl command, once for the suite.
class Signatures : public ::testing::Test {
protected:
    // Three keys are generated once for the whole suite into one temp dir. Raw static pointers let
    // them outlive single tests. TearDownTestSuite deletes the directory last, after the keys
    // whose files live in it.
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir;
        one = new ReleaseKey(ReleaseKey::generate(dir->join("one.pem")));
        two = new ReleaseKey(ReleaseKey::generate(dir->join("two.pem")));
        other = new ReleaseKey(ReleaseKey::generate(dir->join("other.pem")));
    }
    static void TearDownTestSuite() {
        delete one;
        delete two;
        delete other;
        delete dir;
    }
    // static inline allows these members to be defined inside the class without a separate
    // definition.
    static inline testsupport::TempDir* dir;
    static inline ReleaseKey *one, *two, *other;
};

TEST_F(Signatures, VerifyAgainstTheTrustedKeys) {
    // sums is the exact text being signed, and each case verifies against it.
    const std::string sums = std::string(64, 'a') + "  ruvictl_v1.4.0_linux_amd64\n";
    // Keys one and two are trusted. Key other signs but is never listed, so its signature must be
    // refused.
    const std::vector<std::string> trusted{one->publicKey(), two->publicKey()};
    // Success maps to the empty string, so ok is "".
    const std::string ok = "";
    const std::string refused = "the release's signature does not verify";
    // Cases with expected results: surrounding white space is trimmed. Signing sums with one extra
    // "\n" must fail against sums. Entries that decode to the wrong size ("AAAA") or are not
    // Base64 are skipped, so a later valid key still verifies. A signature decoded, cut to 63
    // bytes and re-encoded is valid Base64 yet refused.
    struct {
        const char* what;
        std::string sig;
        std::vector<std::string> keys;
        std::string want;
    } cases[] = {
        {"first key", one->sign(sums), trusted, ok},
        {"second key", two->sign(sums), trusted, ok},
        {"white space around it", " \n" + two->sign(sums) + "\r\n", trusted, ok},
        {"unknown key", other->sign(sums), trusted, refused},
        {"another text", one->sign(sums + "\n"), trusted, refused},
        {"no keys", one->sign(sums), {}, refused},
        {"keys of the wrong size are skipped", one->sign(sums), {"AAAA", "not base64!", one->publicKey()}, ok},
        {"not Base64", "*" + one->sign(sums).substr(1), trusted, refused},
        {"63 bytes", base::base64Encode(base::base64Decode(one->sign(sums))->substr(0, 63)), trusted, refused},
    };
    // Only the standard alphabet: the URL-safe form of a signature that has
    // "+" or "/" in it is refused.
    std::string urlSafe;
    // Whether a Base64 signature contains "+" or "/" depends on its bytes. The loop signs sums
    // padded with i spaces, up to 50 tries, until one does, then maps it to the URL-safe alphabet
    // and expects refusal.
    for (int i = 0; urlSafe.empty() && i < 50; i++) {
        std::string text = sums + std::string(static_cast<std::size_t>(i), ' ');
        std::string s = one->sign(text);
        if (s.find_first_of("+/") == std::string::npos) continue;
        for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
        EXPECT_FALSE(cli::VerifyRelease(text, s, trusted));
        urlSafe = s;
    }
    // Fails if no try produced "+" or "/", so the URL-safe check can never pass silently without
    // having run.
    EXPECT_FALSE(urlSafe.empty());
    for (const auto& c : cases) {
        auto st = cli::VerifyRelease(sums, c.sig, c.keys);
        EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.what;
    }
}

// The release site's rules, against a stand-in on a free port.
class Site : public ::testing::Test {
protected:
    // Members are built per test, so each test gets a fresh server on its own port and an empty
    // temp dir.
    ReleaseSiteStandIn site;
    testsupport::TempDir tmp;
    // Each fetch gets 5 seconds in total.
    const base::Duration limit = std::chrono::seconds(5);

    // Paths passed in start with "/". The LatestRelease test adds "/" itself to get a base URL.
    std::string url(const std::string& path) const { return site.url() + path; }
    // cap is the largest body accepted (default 100 bytes). A failure is turned into "error: "
    // plus the message, so success and failure compare as one string.
    std::string fetched(const std::string& path, std::size_t cap = 100) const {
        auto r = cli::fetch(url(path), cap, limit);
        return r ? *r : "error: " + r.error().message();
    }
};

// The cap is inclusive: 10 bytes pass with cap 10 and fail with cap 9. Other statuses report the
// URL and status text. A 404 comes back as NotFoundError, so callers can tell a missing file from
// other failures.
TEST_F(Site, StatusesAndCaps) {
    site.serveFile("/ten", "0123456789");
    site.serve("/boom", Answer{503, "later"});
    EXPECT_EQ(fetched("/ten", 10), "0123456789");
    EXPECT_EQ(fetched("/ten", 9), "error: larger than 9 bytes");
    EXPECT_EQ(fetched("/boom"), "error: " + url("/boom") + " answered 503 Service Unavailable");
    auto missing = cli::fetch(url("/nope"), 100, limit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), url("/nope") + ": not found");
    EXPECT_TRUE(missing.error().is<cli::NotFoundError>());
}

// latestRelease reads releases/latest.txt under the base URL. It trims surrounding white space and
// needs exactly one release version, pre-releases allowed. The file is capped at 64 bytes:
// "v1.4.0" padded to 64 passes, and padded to 65 fails on size before any parsing.
TEST_F(Site, LatestRelease) {
    struct {
        std::string body;
        std::string want;
    } cases[] = {
        {"v1.4.0", "v1.4.0"},
        {"\n v1.4.0-rc1 \n", "v1.4.0-rc1"},
        {"1.4.0", "error: releases/latest.txt names no version"},
        {"v1.4.0 v1.5.0", "error: releases/latest.txt names no version"},
        {"", "error: releases/latest.txt names no version"},
        {std::string(64, ' ').replace(0, 6, "v1.4.0"), "v1.4.0"},
        {std::string(65, ' ').replace(0, 6, "v1.4.0"), "error: larger than 64 bytes"},
    };
    for (const auto& c : cases) {
        site.serveFile("/releases/latest.txt", c.body);
        auto r = cli::latestRelease(site.url() + "/", limit);
        EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << base::quote(c.body);
    }
}

// Redirects keep the first request's scheme and host, nine at most.
TEST_F(Site, Redirects) {
    // /i redirects to /i-1, so /9 needs nine hops to reach /0. /10 needs ten and is refused at its
    // last hop, the one to /0.
    site.serveFile("/0", "end");
    for (int i = 1; i <= 10; i++) site.redirect("/" + std::to_string(i), url("/" + std::to_string(i - 1)));
    EXPECT_EQ(fetched("/9"), "end");
    EXPECT_EQ(fetched("/10"), "error: refusing the redirect to " + url("/0"));

    // rfind keeps the ":" with the port, so only the host or scheme differs in the redirects
    // below.
    std::string port = site.url().substr(site.url().rfind(':'));
    // "localhost" and https point at the same port yet are refused, because host and scheme must
    // match the first request exactly. A relative 301 stays on the same site and is followed.
    site.redirect("/away", "http://localhost" + port + "/0");
    site.redirect("/secure", "https://127.0.0.1" + port + "/0");
    site.redirect("/relative", "/0", 301);
    EXPECT_EQ(fetched("/away"), "error: refusing the redirect to http://localhost" + port + "/0");
    EXPECT_EQ(fetched("/secure"), "error: refusing the redirect to https://127.0.0.1" + port + "/0");
    EXPECT_EQ(fetched("/relative"), "end");
    // /0 is reached only via /9 and /relative, so a count of 2 shows that refused redirects never
    // made a request.
    EXPECT_EQ(site.hits("/0"), 2) << "nothing was fetched from elsewhere";
}

TEST_F(Site, TimeLimitCoversTheWholeExchange) {
    // The answer comes 5 s late while the limit is 300 ms. Returning well under 2 s shows the
    // limit is enforced after the connection is made, not only while connecting.
    site.serve("/slow", Answer{200, "late"}.after(std::chrono::seconds(5)));
    auto start = base::Clock::now();
    auto r = cli::fetch(url("/slow"), 100, std::chrono::milliseconds(300));
    EXPECT_FALSE(r);
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Site, DownloadsIntoANewFile) {
    // The cap equals the size, 200000 bytes, so the inclusive cap is met exactly. download returns
    // the SHA-256 hex of the bytes it wrote and creates the file with mode 0600.
    const std::string bytes(200000, 'z');
    site.serveFile("/asset", bytes);
    std::string path = tmp.join("asset");
    auto r = cli::download(url("/asset"), path, bytes.size(), limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, testsupport::sha256Hex(bytes));
    EXPECT_EQ(readAll(path), bytes);
    EXPECT_EQ(*base::fileMode(path), 0600u);

    // A second download to the same path fails on open with "file exists" and leaves the first
    // file's bytes untouched.
    auto again = cli::download(url("/asset"), path, bytes.size(), limit);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
    EXPECT_EQ(readAll(path), bytes) << "an existing file is never written";
}

// A download that fails leaves no file behind.
TEST_F(Site, FailedDownloadsLeaveNothing) {
    site.serveFile("/asset", std::string(1000, 'z'));
    site.serveStream("/endless", 5000000);
    site.serveCutShort("/short", 100000);
    site.serve("/gone", Answer{410, "gone"});
    // The cases expected to fail: a cap one byte below the size, an endless stream past 4999999
    // bytes, a connection cut short (only the "GET <url>: " prefix is fixed), a 410, and a 404.
    struct {
        const char* path;
        std::size_t cap;
        std::string want;  // the start of the failure
    } cases[] = {
        {"/asset", 999, "larger than 999 bytes"},
        {"/endless", 4999999, "larger than 4999999 bytes"},
        {"/short", 1000000, "GET " + url("/short") + ": "},
        {"/gone", 1000, url("/gone") + " answered 410 Gone"},
        {"/missing", 1000, url("/missing") + ": not found"},
    };
    for (const auto& c : cases) {
        // Every case reuses one path. A file left behind would make later cases fail with "file
        // exists" as well as trip the nameExists check.
        std::string path = tmp.join("file");
        auto r = cli::download(url(c.path), path, c.cap, limit);
        ASSERT_FALSE(r) << c.path;
        EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want)) << c.path;
        EXPECT_FALSE(base::nameExists(path)) << c.path;
    }
}

TEST(Replace, RenamesOverTheExecutable) {
    testsupport::TempDir tmp;
    std::string exe = tmp.join("ruvictl"), fresh = tmp.join("new");
    ASSERT_TRUE(base::writeFile(exe, "old", 0755));
    ASSERT_TRUE(base::writeFile(fresh, "new", 0755));
    // On "linux" the new file is renamed over the executable, so only "ruvictl" remains
    // afterwards.
    ASSERT_TRUE(cli::replaceBinary(fresh, exe, "linux"));
    EXPECT_EQ(readAll(exe), "new");
    EXPECT_THAT(names(tmp.path()), UnorderedElementsAre("ruvictl"));

    // A failed rename reports both paths and leaves the current executable as it was.
    auto missing = cli::replaceBinary(tmp.join("gone"), exe, "linux");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "rename " + tmp.join("gone") + " " + exe + ": no such file or directory");
    EXPECT_EQ(readAll(exe), "new");
}

// On Windows the running file is moved aside first, and back when the new
// one cannot take its place.
TEST(Replace, MovesAsideOnWindows) {
    testsupport::TempDir tmp;
    std::string exe = tmp.join("ruvictl.exe"), fresh = tmp.join("new.exe");
    ASSERT_TRUE(base::writeFile(exe, "old", 0755));
    ASSERT_TRUE(base::writeFile(exe + ".old", "older", 0755));
    ASSERT_TRUE(base::writeFile(fresh, "new", 0755));
    // The old executable goes to exe + ".old", replacing the earlier "older" file there, and the
    // new file takes exe's name.
    ASSERT_TRUE(cli::replaceBinary(fresh, exe, "windows"));
    EXPECT_EQ(readAll(exe), "new");
    EXPECT_EQ(readAll(exe + ".old"), "old");

    // The rename of a missing file fails, the aside copy is moved back to exe, and no ".old" file
    // is left.
    auto failed = cli::replaceBinary(tmp.join("gone.exe"), exe, "windows");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "rename " + tmp.join("gone.exe") + " " + exe + ": no such file or directory");
    EXPECT_EQ(readAll(exe), "new") << "moved back";
    EXPECT_THAT(names(tmp.path()), UnorderedElementsAre("ruvictl.exe"));

    ASSERT_TRUE(base::writeFile(exe + ".old", "aside", 0755));
    // removeAside deletes exe + ".old" only for "windows"; on "linux" the file is kept.
    cli::removeAside(exe, "linux");
    EXPECT_TRUE(base::nameExists(exe + ".old")) << "elsewhere that name is the user's own";
    cli::removeAside(exe, "windows");
    EXPECT_FALSE(base::nameExists(exe + ".old"));
}

TEST(Replace, RemovesOnlyOldLeftovers) {
    testsupport::TempDir tmp;
    // Each name is given a directory holding a file called "part". Only the ".ruvictl-update-"
    // prefix with its dash marks a leftover, so ".ruvictl-updated" and "keep" must survive.
    for (const char* name : {".ruvictl-update-old", ".ruvictl-update-young", ".ruvictl-updated", "keep"}) {
        fs::create_directories(tmp.join(name));
        std::ofstream(tmp.join(name) + "/part") << "x";
    }
    std::ofstream(tmp.join(".ruvictl-update-oldfile")) << "x";
    // The times are set one minute past leftoverAge, after the "part" files are written. Writing
    // into a directory updates its time, so setting it earlier would be undone.
    auto old = fs::file_time_type::clock::now() - cli::leftoverAge - std::chrono::minutes(1);
    for (const char* name : {".ruvictl-update-old", ".ruvictl-update-oldfile", ".ruvictl-updated", "keep"})
        fs::last_write_time(tmp.join(name), old);
    // Old entries with the prefix, whether a directory with contents or a plain file, are removed.
    // The young one stays.
    cli::removeLeftovers(tmp.path());
    EXPECT_THAT(names(tmp.path()), UnorderedElementsAre(".ruvictl-update-young", ".ruvictl-updated", "keep"));
}

}  // namespace
