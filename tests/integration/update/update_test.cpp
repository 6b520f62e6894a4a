// `ruvictl update` and the release notice, run as a user runs them: a copy of
// a test build of v1.9.3 in a temporary directory, against a release-site
// stand-in serving real Ed25519 signatures. The test builds trust the keys
// trusted1 and trusted2 and look for the site at the port of UPDATE_DIR/port
// (both made by the update_builds fixture); untrusted is a key they do not
// know.
//
//   <tmp>/bin/ruvictl      the copy of v1.9.3 that updates itself
//   <tmp>/home             HOME and the configuration
//   <tmp>/lab              what `lab new` writes (a command that succeeds offline)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo/version.h"
#include "support/pty.h"
#include "support/release_site_standin.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Answer;
using testsupport::ReleaseKey;
using testsupport::ReleaseSiteStandIn;
using testsupport::RunResult;

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The asset name of this machine's platform.
std::string asset(const std::string& version) {
#if defined(__x86_64__)
    const char* arch = "amd64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#else
#error "name this processor as the release site does"
#endif
    // Example: asset("v1.10.0") on x86_64 is "ruvictl_v1.10.0_linux_amd64", the name an update
    // looks for in SHA256SUMS.
    return "ruvictl_" + version + "_linux_" + arch;
}

const std::string oldVersion = "v1.9.3", newVersion = "v1.10.0";

// The keys, and the new build's bytes, read once per process.
struct Shared {
    // Two keys the test builds trust and one they do not.
    ReleaseKey trusted1, trusted2, untrusted;
    std::string newBuild;
    // Read from UPDATE_DIR/port; the site must listen there, since the test builds know only that
    // port.
    int port = 0;
};

const Shared& shared() {
    // A function-local static, built once per process by the lambda so it can stay const.
    static const Shared s = [] {
        Shared s;
        std::string dir = UPDATE_DIR;
        s.trusted1 = ReleaseKey::load(dir + "/keys/trusted1.pem");
        s.trusted2 = ReleaseKey::load(dir + "/keys/trusted2.pem");
        s.untrusted = ReleaseKey::load(dir + "/keys/untrusted.pem");
        s.newBuild = readAll(NEW_BUILD);
        // std::stoi stops at a trailing newline; a file that does not start with a number makes it
        // throw.
        s.port = std::stoi(readAll(dir + "/port"));
        return s;
    }();
    return s;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a new temporary directory holding its own copy of the old build, and a
        // fresh site on the fixed port.
        ASSERT_TRUE(fs::exists(OLD_BUILD) && fs::exists(NEW_BUILD) && fs::exists(std::string(UPDATE_DIR) + "/port"))
            << "the test builds are missing: run these tests through ctest, whose update_builds fixture makes them";
        // An ASSERT failing inside freshSite only returns from freshSite; ASSERT_NO_FATAL_FAILURE
        // carries it out so SetUp stops too.
        ASSERT_NO_FATAL_FAILURE(freshSite());
        // Reachable by the unprivileged user of the unwritable-directory case.
        fs::permissions(tmp.path(), fs::perms(0755));
        fs::create_directories(bin());
        fs::create_directories(tmp.join("home"));
        exe = bin() + "/ruvictl";
        // Tests update this copy; oldBytes keeps its bytes for expectUnchanged.
        fs::copy_file(OLD_BUILD, exe);
        fs::permissions(exe, fs::perms(0755));
        oldBytes = readAll(exe);
    }

    // A new stand-in with nothing served and nothing recorded.
    void freshSite() {
        // The old site goes first so that its port is free before the new one binds the same port.
        site.reset();  // the port is the one the test builds know
        site = std::make_unique<ReleaseSiteStandIn>(shared().port);
        ASSERT_TRUE(site->listening()) << "port " << shared().port << " is taken";
    }

    std::string bin() const { return tmp.join("bin"); }
    std::string base() const { return site->url(); }
    std::string notes(const std::string& v) const { return base() + "/releases/" + v + "/"; }

    // HOME and the configuration directory point into the temporary directory; std::map::merge
    // keeps existing keys, so extra cannot override these two.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env{{"HOME", tmp.join("home")}, {"XDG_CONFIG_HOME", tmp.join("home/xdg")}};
        env.merge(extra);
        return env;
    }
    RunResult ruvictl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        testsupport::RunRequest req;
        req.args = std::move(args);
        req.env = environment(std::move(env));
        return testsupport::run(exe, req);
    }
    // In the cases below the first flag of Terminals is for standard output and the second for
    // standard error.
    RunResult onTerminals(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                          testsupport::Terminals t = {}) const {
        testsupport::RunRequest req;
        req.args = std::move(args);
        req.env = environment(std::move(env));
        return testsupport::runOnTerminals(exe, req, t);
    }
    // Does program, run at terminals as t says, load libcurl? That library
    // is loaded by the release check and by nothing else an offline command
    // does.
    bool loadsCurl(const std::string& program, std::map<std::string, std::string> env, testsupport::Terminals t = {}) {
        // serial keeps each call's log apart; the loader appends a process id to LD_DEBUG_OUTPUT,
        // so every file whose name starts with the log's name is read.
        std::string log = tmp.join("ld" + std::to_string(serial));
        env["LD_DEBUG"] = "files";
        env["LD_DEBUG_OUTPUT"] = log;
        testsupport::RunRequest req;
        // program always runs lab new; labNew uses the same serial as the log name and then
        // advances it.
        req.args = labNew();
        req.env = environment(std::move(env));
        auto r = testsupport::runOnTerminals(program, req, t);
        EXPECT_EQ(r.status, 0) << r.failure << r.err;
        std::string all;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with(fs::path(log).filename().string())) all += readAll(e.path());
        EXPECT_THAT(all, HasSubstr("file=")) << "the loader wrote no log";
        // LD_DEBUG=files logs each shared object the loader opens, dlopen included, so "libcurl"
        // in it means the network library was loaded.
        return all.find("libcurl") != std::string::npos;
    }
    // A command that succeeds offline, without a credential.
    std::vector<std::string> labNew() {
        // serial++ gives each call a directory of its own, so repeated lab new runs never write to
        // the same place.
        return {"lab", "new", "demo", "-d", tmp.join("lab" + std::to_string(serial++))};
    }

    // The new build, published as the latest release and signed by key.
    void publishNew(const ReleaseKey& key) { site->publish(newVersion, {{asset(newVersion), shared().newBuild}}, key); }

    // Everything in bin besides the executable, i.e. what an update left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(bin()))
            if (e.path().filename() != "ruvictl") out.push_back(e.path().filename().string());
        return out;
    }
    void expectUnchanged() const {
        // EXPECT_TRUE on the comparison keeps a failure from printing both executables' bytes.
        EXPECT_TRUE(readAll(exe) == oldBytes) << "the executable was changed";
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    }
    // Example: failed("v1.10.0 has no signature") is "v1.10.0 has no signature.\nruvictl v1.9.3
    // has not been changed.\n"; failed("") is that ending alone.
    std::string failed(const std::string& why) const {
        return why + ".\nruvictl " + oldVersion + " has not been changed.\n";
    }

    testsupport::TempDir tmp;
    std::unique_ptr<ReleaseSiteStandIn> site;
    std::string exe, oldBytes;
    int serial = 0;
};

TEST_F(Update, ReplacesTheExecutableWithTheNewRelease) {
    // The full success path: the progress lines in order, the new bytes in place, mode 0755, and
    // nothing left in bin.
    publishNew(shared().trusted1);
    auto r = ruvictl({"update"});
    ASSERT_EQ(r.status, 0) << r.failure << r.err;
    EXPECT_EQ(r.out, "Updating ruvictl v1.9.3 to v1.10.0\nDownloaded " + asset(newVersion) +
                         "\nChecksum and signature verified\nReplaced " + exe + "\nruvictl is now v1.10.0.\n" +
                         "Release notes: " + notes(newVersion) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(readAll(exe) == shared().newBuild);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());

    // The replaced file runs as the new version, and a second update finds nothing newer.
    auto v = ruvictl({"--version"});
    EXPECT_EQ(v.out, "ruvictl version v1.10.0\n");
    auto again = ruvictl({"update"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "ruvictl v1.10.0 is the latest version.\n");
}

TEST_F(Update, TheSecondTrustedKeyVerifiesToo) {
    publishNew(shared().trusted2);
    auto r = ruvictl({"update"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Checksum and signature verified\n"));
    EXPECT_EQ(ruvictl({"--version"}).out, "ruvictl version v1.10.0\n");
}

TEST_F(Update, CheckOnlySays) {
    publishNew(shared().trusted1);
    auto r = ruvictl({"update", "--check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ruvictl v1.10.0 is out. You have v1.9.3.\nRun: ruvictl update\n");
    EXPECT_EQ(r.err, "");
    // --check fetches latest.txt and nothing else.
    EXPECT_EQ(site->requests(), std::vector<std::string>{"/releases/latest.txt"});
    expectUnchanged();

    auto j = ruvictl({"update", "--check", "-o", "json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out,
              "{\n  \"current\": \"v1.9.3\",\n  \"latest\": \"v1.10.0\",\n  \"newer\": true,\n"
              "  \"updated\": false,\n  \"release_notes\": \"" +
                  notes(newVersion) + "\"\n}\n");
}

// What latest.txt may say without there being anything to install.
TEST_F(Update, NothingNewer) {
    // latest.txt's text for each case; redirected serves it through a redirect on the same host,
    // which is followed.
    struct {
        const char* name;
        std::string latest;
        bool redirected;
    } cases[] = {
        {"the same version", "v1.9.3\n", false},    {"white space around it", "  v1.9.3 \r\n", false},
        {"an older one", "v1.2.40", false},         {"a pre-release of a later one", "v1.10.0-rc.1", false},
        {"moved on the same host", "v1.9.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh site per case, so hits and served files do not carry over from the case before.
        ASSERT_NO_FATAL_FAILURE(freshSite());
        publishNew(shared().trusted1);
        if (c.redirected) {
            site->redirect("/releases/latest.txt", base() + "/moved/latest.txt");
            site->serveFile("/moved/latest.txt", c.latest);
        } else {
            site->serveFile("/releases/latest.txt", c.latest);
        }
        for (auto args : {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--check"}}) {
            auto r = ruvictl(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "ruvictl v1.9.3 is the latest version.\n");
            EXPECT_EQ(r.err, "");
        }
        // The checksum list of v1.10.0 is never fetched, so no download started.
        EXPECT_EQ(site->hits("/releases/v1.10.0/SHA256SUMS"), 0);
        expectUnchanged();
    }
}

// Every way the release can be refused: the message, and nothing changed.
TEST_F(Update, RefusedReleasesChangeNothing) {
    // dir ends in a slash: file names are appended to it directly.
    const std::string a = asset(newVersion), dir = ReleaseSiteStandIn::dir(newVersion);
    const std::string& build = shared().newBuild;
    struct Case {
        const char* name;
        std::function<void(ReleaseSiteStandIn&)> site;
        std::string err;  // the whole message, or its start when it ends with "..."
    };
    std::vector<Case> cases = {
        {"a signature by a key it does not trust",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().untrusted);
         },
         failed("the release's signature does not verify")},
        {"a signature that is not 64 bytes",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             // The signature file is cut to 80 characters, which cannot be the 64 bytes of an
             // Ed25519 signature.
             s.serveFile(dir + "SHA256SUMS.sig", shared().trusted1.sign("x").substr(0, 80) + "\n");
         },
         failed("the release's signature does not verify")},
        {"a checksum list changed after signing",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             // An extra newline makes the served list differ from the bytes that were signed.
             s.serveFile(dir + "SHA256SUMS", ReleaseSiteStandIn::sums({{a, build}}) + "\n");
         },
         failed("the release's signature does not verify")},
        {"no signature",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             s.remove(dir + "SHA256SUMS.sig");
         },
         failed("v1.10.0 has no signature")},
        {"a checksum that does not match",
         [&](auto& s) {
             // The list holds the checksum of "other bytes", while the real build is served under
             // that name.
             s.publish(newVersion, {{a, "other bytes"}}, shared().trusted1);
             s.serveFile(dir + a, build);
         },
         failed("SHA-256 mismatch for " + a)},
        {"no file for this platform",
         [&](auto& s) {
             // Only a Windows asset is listed, so there is no entry with this platform's name.
             s.publish(newVersion, {{"ruvictl_v1.10.0_windows_amd64.exe", build}}, shared().trusted1);
         },
         failed("SHA256SUMS has no entry for " + a)},
        {"a listed file missing",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             s.remove(dir + a);
         },
         failed("could not download " + a + ": " + base() + dir + a + ": not found")},
        {"a list larger than 1 MiB",
         [&](auto& s) {
             std::string big = ReleaseSiteStandIn::sums({{a, build}});
             // 1048577 is 1 MiB plus one byte, one over the 1048576 the message names; the padding
             // is newlines so the list still parses.
             big.resize(1048577, '\n');
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             s.serveFile(dir + "SHA256SUMS", big);
         },
         failed("could not download SHA256SUMS: larger than 1048576 bytes")},
        {"a signature larger than 1 KiB",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             s.serveFile(dir + "SHA256SUMS.sig",
                         shared().trusted1.sign(ReleaseSiteStandIn::sums({{a, build}})) + std::string(1000, ' '));
         },
         failed("could not download SHA256SUMS.sig: larger than 1024 bytes")},
        {"an executable larger than 256 MiB",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             // 268435457 is 256 MiB plus one byte.
             s.serveStream(dir + a, 268435457);
         },
         failed("could not download " + a + ": larger than 268435456 bytes")},
        {"a download cut short",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             // The answer promises build.size() bytes but ends early; only the start of the
             // message and its failed("") ending are fixed.
             s.serveCutShort(dir + a, static_cast<std::int64_t>(build.size()));
         },
         "could not download " + a + ": GET " + base() + dir + a + ": ..."},
        {"a redirect to another host",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             // Same port, but localhost is another host name than the site's, so the redirect is
             // refused.
             s.redirect(dir + "SHA256SUMS", "http://localhost:" + std::to_string(shared().port) + dir + "SHA256SUMS");
         },
         failed("could not download SHA256SUMS: refusing the redirect to http://localhost:" +
                std::to_string(shared().port) + dir + "SHA256SUMS")},
        {"a redirect from http to https on the same host",
         [&](auto& s) {
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             std::string https = "https://127.0.0.1:" + std::to_string(shared().port) + dir + a;
             s.redirect(dir + a, https);
         },
         failed("could not download " + a +
                ": refusing the redirect to https://127.0.0.1:" + std::to_string(shared().port) + dir + a)},
        {"a list that names the file twice",
         [&](auto& s) {
             std::string sums = ReleaseSiteStandIn::sums({{a, build}});
             // The first 64 characters are the first entry's digest; adding it again under " *"
             // lists the file twice, and the list is re-signed so only the duplicate is wrong.
             sums += sums.substr(0, 64) + " *" + a + "\n";
             s.publish(newVersion, {{a, build}}, shared().trusted1);
             s.serveFile(dir + "SHA256SUMS", sums);
             s.serveFile(dir + "SHA256SUMS.sig", shared().trusted1.sign(sums));
         },
         failed("SHA256SUMS lists " + a + " more than once")},
        {"latest.txt larger than 64 bytes",
         [&](auto& s) { s.serveFile("/releases/latest.txt", "v1.10.0" + std::string(58, ' ')); },
         "reading the latest release: larger than 64 bytes\n"},
        {"latest.txt naming no version", [&](auto& s) { s.serveFile("/releases/latest.txt", "1.10.0\n"); },
         "reading the latest release: releases/latest.txt names no version\n"},
        {"a failing site",
         [&](auto& s) {
             s.serve("/releases/latest.txt", Answer{500, "oops"});
         },
         "reading the latest release: " + base() + "/releases/latest.txt answered 500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        c.site(*site);
        auto r = ruvictl({"update"});
        EXPECT_EQ(r.status, 1) << r.failure;
        // A message ending in "..." gives only its start; the ending must still be the unchanged
        // notice.
        if (c.err.ends_with("...")) {
            EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 3)));
            EXPECT_THAT(r.err, EndsWith(failed("")));
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // Failures while reading latest.txt come before anything is printed; every other refusal
        // comes after the "Updating" line.
        if (c.err.starts_with("reading"))
            EXPECT_EQ(r.out, "");
        else
            EXPECT_EQ(r.out, "Updating ruvictl v1.9.3 to v1.10.0\n");
        expectUnchanged();
        // The old executable still runs and reports v1.9.3.
        EXPECT_EQ(ruvictl({"--version"}).out, "ruvictl version v1.9.3\n");
    }
}

// Leftovers of an update that died: old ones go, a young one may belong to
// an update running now, and an .old file beside the executable is the
// user's own on this system.
TEST_F(Update, RemovesOnlyOldLeftovers) {
    publishNew(shared().trusted1);
    // Two leftover directories with partial downloads; only the one whose time is set two hours
    // back counts as old.
    for (const char* d : {".ruvictl-update-old", ".ruvictl-update-young"}) {
        fs::create_directories(bin() + "/" + d);
        std::ofstream(bin() + "/" + d + "/ruvictl_part") << "partial";
    }
    std::ofstream(exe + ".old") << "mine";
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // The time is set after the file inside was written, since writing there would update the
    // directory's time again.
    fs::last_write_time(bin() + "/.ruvictl-update-old", old);

    auto r = ruvictl({"update"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(leftovers(), ::testing::UnorderedElementsAre(".ruvictl-update-young", "ruvictl.old"));
    EXPECT_EQ(readAll(exe + ".old"), "mine");
}

TEST_F(Update, AnExecutableInADirectoryItCannotWrite) {
    publishNew(shared().trusted1);
    // root writes anywhere: the copy runs as nobody then.
    std::vector<std::string> as;
    // setpriv runs the copy as uid and gid 65534 with no supplementary groups; "--" ends setpriv's
    // options.
    if (::geteuid() == 0) as = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // bin can be read and searched but not written.
    fs::permissions(bin(), fs::perms(0555));
    auto run = [&](std::vector<std::string> args, testsupport::Terminals* t = nullptr) {
        testsupport::RunRequest req;
        req.args = as;
        req.args.push_back(exe);
        req.args.insert(req.args.end(), args.begin(), args.end());
        req.env = environment();
        // Without setpriv the copy is the program, so its path, pushed after the empty prefix, is
        // dropped from the arguments.
        std::string program = as.empty() ? exe : "/usr/bin/setpriv";
        if (as.empty()) req.args.erase(req.args.begin());
        return t ? testsupport::runOnTerminals(program, req, *t) : testsupport::run(program, req);
    };
    auto r = run({"update"});
    EXPECT_EQ(r.status, 1) << r.failure;
    EXPECT_EQ(r.err, exe + " is not yours to replace.\nUpdate it the way it was installed.\n");
    EXPECT_EQ(r.out, "");

    // A directory every user may write, so lab new succeeds as the unprivileged user.
    fs::create_directories(tmp.join("open"));
    fs::permissions(tmp.join("open"), fs::perms(0777));
    testsupport::Terminals both;
    auto n = run({"lab", "new", "demo", "-d", tmp.join("open/lab")}, &both);
    EXPECT_EQ(n.status, 0) << n.failure << n.err;
    fs::permissions(bin(), fs::perms(0755));
    EXPECT_THAT(n.err, Not(HasSubstr("is out")));
    // One check from update before it refused, one from lab new, which showed no notice for an
    // executable it cannot replace.
    EXPECT_EQ(site->hits("/releases/latest.txt"), 2) << "the check ran; only the notice is left out";
    expectUnchanged();
}

// A build from source neither checks nor updates.
TEST_F(Update, ABuildFromSourceRefuses) {
    // Runs only when the main build carries no release version.
    if (buildinfo::version() != "(devel)") GTEST_SKIP() << "the main build carries a version";
    testsupport::RunRequest req;
    req.args = {"update"};
    req.env = environment();
    auto r = testsupport::run(RUVICTL_BINARY, req);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "this ruvictl was built from source ((devel)); update it the way it was built.\n");
    // Its release site is not the stand-in: the check shows in what it loads.
    EXPECT_FALSE(loadsCurl(RUVICTL_BINARY, {})) << "a build from source started a release check";
}

// The notice after an interactive command.

TEST_F(Update, NoticeAfterASuccessfulCommandAtATerminal) {
    publishNew(shared().trusted1);
    std::string notice = "\nruvictl v1.10.0 is out. You have v1.9.3.\nUpdate:        ruvictl update\nRelease notes: " +
                         notes(newVersion) + "\n";
    // An empty value and "0" both leave the check on.
    for (const char* off : {"", "0"}) {
        SCOPED_TRACE(std::string("RUVI_NO_UPDATE=") + off);
        // lab new reports on standard output; the notice goes to standard error after a blank
        // line.
        auto r = onTerminals(labNew(), {{"RUVI_NO_UPDATE", off}});
        EXPECT_EQ(r.status, 0) << r.failure << r.err;
        EXPECT_THAT(r.out, StartsWith("wrote "));
        EXPECT_EQ(r.err, notice);
    }
    EXPECT_EQ(site->hits("/releases/latest.txt"), 2);
}

TEST_F(Update, NoNoticeAndNoCheck) {
    publishNew(shared().trusted1);
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        testsupport::Terminals terminals;
    } cases[] = {
        {"RUVI_NO_UPDATE=1", labNew(), {{"RUVI_NO_UPDATE", "1"}}, {}},
        {"RUVI_NO_UPDATE=true", labNew(), {{"RUVI_NO_UPDATE", "true"}}, {}},
        {"output piped", labNew(), {}, {false, true}},
        {"errors piped", labNew(), {}, {true, false}},
        {"help", {"help"}, {}, {}},
        {"completion", {"completion", "bash"}, {}, {}},
        {"update itself", {"update", "--check"}, {}, {}},
        // Its standard input ends at once, so the server stops straight away.
        {"the agent tool server", {"mcp"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        publishNew(shared().trusted1);
        auto r = onTerminals(c.args, c.env, c.terminals);
        EXPECT_EQ(r.status, 0) << r.failure << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("Update:")));
        // Only update --check fetches latest.txt; no other case makes a request.
        EXPECT_EQ(site->hits("/releases/latest.txt"), c.args[0] == "update" ? 1 : 0);
    }
}

TEST_F(Update, NoNoticeAfterAFailedCommand) {
    publishNew(shared().trusted1);
    // The target directory is the executable, a file, so lab new fails.
    auto r = onTerminals({"lab", "new", "demo", "-d", exe});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, Not(HasSubstr("is out")));
    // No blank line either, the one that would open a notice.
    EXPECT_THAT(r.err, Not(HasSubstr("\n\n")));

    // A command that fails only once the answer is in: the signed-in
    // session's platform (here the same stand-in) refuses, slowly.
    ASSERT_NO_FATAL_FAILURE(freshSite());
    publishNew(shared().trusted1);
    fs::create_directories(tmp.join("home/xdg/ruvictl"));
    std::ofstream(tmp.join("home/xdg/ruvictl/config.yaml"))
        << "api: \"" << base() << "\"\nsession_id: \"cs1\"\ntoken: \"t\"\n";
    fs::permissions(tmp.join("home/xdg/ruvictl/config.yaml"), fs::perms(0600));
    // The session lookup answers 500 only after 700ms, so the release check has answered before
    // the command fails.
    site->serve("/v1/cli/sessions/cs1", Answer{500, "{}"}.after(std::chrono::milliseconds(700)));
    auto slow = onTerminals({"auth", "whoami"});
    EXPECT_EQ(slow.status, 1) << slow.failure << slow.err;
    EXPECT_THAT(slow.err, Not(HasSubstr("is out")));
    EXPECT_EQ(site->hits("/v1/cli/sessions/cs1"), 1);
    EXPECT_EQ(site->hits("/releases/latest.txt"), 1) << "the check ran, and answered before the command failed";
}

TEST_F(Update, NoNoticeWhenNothingNewer) {
    // Only latest.txt is served, naming the running version.
    site->serveFile("/releases/latest.txt", "v1.9.3\n");
    auto r = onTerminals(labNew());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(site->hits("/releases/latest.txt"), 1);
}

// A slow or dead site costs the command at most the one second of waiting.
TEST_F(Update, ASlowOrDeadSiteCostsAtMostASecond) {
    using Clock = std::chrono::steady_clock;
    publishNew(shared().trusted1);
    // latest.txt answers only after 10s; the command gives the check one second and ends without a
    // notice.
    site->serve("/releases/latest.txt", Answer{200, "v1.10.0\n"}.after(std::chrono::seconds(10)));
    auto start = Clock::now();
    auto r = onTerminals(labNew());
    auto slow = Clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.failure << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(slow, std::chrono::milliseconds(1000));
    // Below 1.9s, so the run did not wait for the check's own 2s limit.
    EXPECT_LT(slow, std::chrono::milliseconds(1900)) << "waited for the check's own time limit of 2s";

    // With the site gone, connections to the port are refused at once.
    site.reset();  // nothing listens on the port now
    start = Clock::now();
    r = onTerminals(labNew());
    auto dead = Clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.failure << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(dead, std::chrono::milliseconds(900)) << "a refused connection is an answer: no waiting";
}

// The network library is loaded by the check itself, never at start: an
// offline command that wants no check never loads it.
TEST_F(Update, OfflineCommandsDoNotLoadTheNetworkLibrary) {
    publishNew(shared().trusted1);
    // Neither stream is a terminal, so no check runs and libcurl stays unloaded.
    EXPECT_FALSE(loadsCurl(exe, {}, {false, false}));
    EXPECT_FALSE(loadsCurl(exe, {{"RUVI_NO_UPDATE", "1"}}));
    // At terminals the check runs and loads libcurl.
    EXPECT_TRUE(loadsCurl(exe, {})) << "the check at a terminal loads it";
}

}  // namespace
