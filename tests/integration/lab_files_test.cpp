// lab files run as an author runs it, against the platform and an object
// store: listing, uploading, removing and downloading a lab's files.
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/object_store_standin.h"
#include "support/pty.h"
#include "support/ruvictl_test.h"

using testsupport::Answer;
using testsupport::RecordedRequest;
using Json = base::Json;

namespace {

namespace fs = std::filesystem;

// All file endpoints of the acme-web lab live under this path. The handlers in SetUp and
// fileRequests match patterns built on it.
const std::string kFiles = "/v1/labs/acme-web/files";

// Builds one file entry as the platform lists it. The state defaults to ready.
Json file(const std::string& name, std::int64_t size, const std::string& state = "ready") {
    return {{"name", name},
            {"size", size},
            {"state", state},
            {"uploaded_by", "ada"},
            {"created_at", "2026-03-01T10:00:00Z"}};
}

// The platform keeps the files of one lab, acme-web (short name web), and
// signs their parts and links on an object store stand-in.
class LabFilesCmd : public testsupport::PlatformTest {
protected:
    // SetUp stands in for the platform's side of an upload and a download. A start records the
    // declared size under the file's name. The urls step hands out one signed store address.
    // complete returns a ready entry with the recorded size. link returns a signed download
    // address. A delete answers with no content. Every handler that touches sizes holds mu.
    void SetUp() override {
        signIn();
        api.on("GET", "/v1/labs",
               Answer::json({{"labs", {{{"slug", "acme-web"}, {"owner", "acme"}, {"mode", "lesson"}}}}}));
        // The answer gives one 1 MiB part, or zero parts when the size is 0. With zero parts, an
        // empty file is started and completed but never sent to the store.
        api.on("POST", kFiles, [this](const RecordedRequest& r) {
            std::int64_t size = r.json()["size"];
            std::lock_guard lk(mu);
            sizes[r.json()["name"]] = size;
            return Answer::json(
                {{"name", r.json()["name"]}, {"size", size}, {"part_size", 1048576}, {"parts", size > 0 ? 1 : 0}});
        });
        api.on("POST", kFiles + "/*/urls", [this](const RecordedRequest& r) {
            std::string name = nameIn(r);
            std::lock_guard lk(mu);
            // sizes[name] inserts 0 for a name that was never started, so an unknown name gets
            // size 0 and no error.
            return Answer::json({{"urls", {{{"n", 1}, {"url", store.signedURL(name)}, {"size", sizes[name]}}}}});
        });
        api.on("POST", kFiles + "/*/complete", [this](const RecordedRequest& r) {
            std::string name = nameIn(r);
            std::lock_guard lk(mu);
            return Answer::json(file(name, sizes[name]));
        });
        api.on("GET", kFiles + "/*/link", [this](const RecordedRequest& r) {
            return Answer::json({{"url", store.signedURL(nameIn(r))}, {"expires_in", 300}});
        });
        api.on("DELETE", kFiles + "/*", Answer::noContent());
    }
    // Takes the path segment that follows kFiles and a slash: for ".../files/data.csv/link" it
    // returns "data.csv". For a delete there is no further slash, so find returns npos and the
    // whole rest is the name.
    static std::string nameIn(const RecordedRequest& r) {
        std::string rest = r.path.substr(kFiles.size() + 1);
        return rest.substr(0, rest.find('/'));
    }
    // Requests about the lab's files (the lab list that resolves the name
    // left out).
    std::vector<RecordedRequest> fileRequests() {
        // Keeps only the requests whose path matches kFiles followed by anything. This drops the
        // /v1/labs lookup that turns "web" into acme-web.
        std::vector<RecordedRequest> out;
        for (const auto& r : api.requests())
            if (testsupport::matchPath(kFiles + "**", r.path)) out.push_back(r);
        return out;
    }
    // The names in the directory, temporary files included.
    std::vector<std::string> namesIn(const std::string& rel) {
        std::vector<std::string> names;
        // directory_iterator gives no fixed order, so the names are sorted to make them comparable
        // with an expected vector.
        for (const auto& e : fs::directory_iterator(home.join(rel))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Dereferences the read result without checking it, so the file must exist.
    std::string contentOf(const std::string& rel) { return *base::readFile(home.join(rel)); }

    // Serves and records PUTs and GETs at the signed addresses that the handlers hand out.
    testsupport::ObjectStoreStandIn store;
    std::mutex mu;
    // Declared size per file name, written at upload start and read back by the urls and complete
    // handlers.
    std::map<std::string, std::int64_t> sizes;
};

}  // namespace

// Sizes here use binary units: 1536 prints as 1.5 KiB, 5 × 1048576 + 524288 as 5.5 MiB, and the
// quota as 7.0 MiB used of 1.0 GiB.
TEST_F(LabFilesCmd, ListsTheStoredFiles) {
    api.on("GET", kFiles,
           Answer::json({{"files", {file("data.csv", 1536), file("tools.tar.gz", 5 * 1048576 + 524288, "uploading")}},
                         {"used_bytes", 7 * 1048576},
                         {"max_bytes", 1073741824},
                         {"available", true}}));
    auto r = ruvictl({"lab", "files", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "NAME          SIZE     STATE\n"
              "data.csv      1.5 KiB  ready\n"
              "tools.tar.gz  5.5 MiB  uploading\n"
              "7.0 MiB used of 1.0 GiB\n");
    ASSERT_EQ(fileRequests().size(), 1u);
    // Every recorded request, the lab lookup included, must carry the signed-in bearer token
    // cs-token.
    testsupport::expectBearer(api.requests(), "cs-token");

    // The full slug works as well as the short name. JSON keeps raw byte counts, and the output
    // starts with two-space indentation.
    r = ruvictl({"lab", "files", "acme-web", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json got = Json::parse(r.out);
    EXPECT_EQ(got["files"][1]["name"], "tools.tar.gz");
    EXPECT_EQ(got["used_bytes"], 7 * 1048576);
    EXPECT_EQ(got["available"], true);
    EXPECT_TRUE(r.out.starts_with("{\n  \"files\": [\n")) << r.out;

    // When available is false, a line says the platform stores no lab files. Zero bytes print as
    // "0 B".
    api.on("GET", kFiles,
           Answer::json({{"files", Json::array()}, {"used_bytes", 0}, {"max_bytes", 0}, {"available", false}}));
    r = ruvictl({"lab", "files", "web"});
    EXPECT_EQ(r.out, "NAME  SIZE  STATE\n0 B used of 0 B\nThis platform does not store lab files.\n");
}

// Each argument uploads under its last path part. The trailing slash on ".../tools/empty.txt/"
// still gives the name empty.txt. The empty file goes through start and complete but makes no
// store PUT. The one PUT carries the bytes and no Authorization header, so the signed address
// alone grants access.
TEST_F(LabFilesCmd, UploadsEachPathUnderItsLastPart) {
    write("data/train.csv", "1,2,3\n");
    write("tools/empty.txt", "");
    auto r = ruvictl({"lab", "files", "upload", "web", "data/train.csv", home.join("tools/empty.txt/")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // not a terminal: no progress
    EXPECT_EQ(r.out, "uploaded train.csv (6 B)\nuploaded empty.txt (0 B)\n");
    auto starts = api.requests("POST", kFiles);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].body, R"({"name":"train.csv","size":6})");
    EXPECT_EQ(starts[1].body, R"({"name":"empty.txt","size":0})");
    ASSERT_EQ(store.puts().size(), 1u);
    EXPECT_EQ(store.puts()[0].path, "/bucket/train.csv");
    EXPECT_EQ(store.puts()[0].body, "1,2,3\n");
    EXPECT_FALSE(store.puts()[0].header("Authorization"));
    EXPECT_EQ(api.requests("POST", kFiles + "/*/complete").size(), 2u);

    // The global -o json can come before the subcommand. The uploaded list holds the entry
    // returned by complete.
    r = ruvictl({"-o", "json", "lab", "files", "upload", "web", "data/train.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json got = Json::parse(r.out);
    ASSERT_EQ(got["uploaded"].size(), 1u);
    EXPECT_EQ(got["uploaded"][0]["name"], "train.csv");
    EXPECT_EQ(got["uploaded"][0]["state"], "ready");
}

// A stored file is never replaced: the platform refuses a second one of the
// same name, and the upload stops there.
TEST_F(LabFilesCmd, ASameNamedFileIsRefusedAndStopsTheRest) {
    write("a/data.csv", "new bytes");
    write("b/more.csv", "more");
    // A 409 answer to the first start ends the whole run. Only one start request is made, nothing
    // reaches the store, and more.csv is never tried. The server's error text is quoted after
    // "uploading data.csv:".
    api.on("POST", kFiles, Answer::json({{"error", "data.csv already exists: delete it first"}}, 409));
    auto r = ruvictl({"lab", "files", "upload", "web", "a/data.csv", "b/more.csv"});
    expectRefusal(r, "uploading data.csv: data.csv already exists: delete it first");
    EXPECT_EQ(api.requests("POST", kFiles).size(), 1u);
    EXPECT_TRUE(store.puts().empty());
}

// A directory and a symlink are both refused, even though the symlink points to a regular file. A
// missing path fails with the open error and exit status 1. No start request is sent for any of
// them.
TEST_F(LabFilesCmd, OnlyRegularFilesGoUp) {
    write("ok.txt", "ok");
    fs::create_directories(home.join("folder"));
    fs::create_symlink("ok.txt", home.join("link.txt"));
    for (std::string path : {"folder", "link.txt"}) {
        auto r = ruvictl({"lab", "files", "upload", "web", path});
        expectRefusal(r, path + " is not a regular file.");
    }
    auto r = ruvictl({"lab", "files", "upload", "web", "missing.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open missing.txt: no such file or directory\n");
    EXPECT_TRUE(api.requests("POST", kFiles).empty());
}

// Names are checked before any request: the lab is not even looked up.
TEST_F(LabFilesCmd, NamesThatCannotBeLabFilesSendNothing) {
    // The cases test each part of the rule. For upload the name is the last path part; for rm and
    // get it is the argument as given. ".env" and "_x" start with a disallowed character. 65
    // letters exceeds 64. "é" is not an ASCII letter. "." and "../x" have no valid start. "a/b"
    // contains a slash. In the first case, ok.txt is valid but is not sent either, because every
    // name is checked first.
    const std::string rule =
        " cannot be a lab file name. Use 1 to 64 letters, digits, dots, dashes and underscores, starting with a "
        "letter or digit.";
    struct Case {
        std::vector<std::string> args;
        std::string name;  // as the message quotes it
    };
    const Case cases[] = {
        {{"upload", "web", "a/ok.txt", "b/.env"}, "\".env\""},
        {{"upload", "web", "a b.txt"}, "\"a b.txt\""},
        {{"upload", "web", "d/_x"}, "\"_x\""},
        {{"upload", "web", "d/" + std::string(65, 'a')}, "\"" + std::string(65, 'a') + "\""},
        {{"upload", "web", "d/caf\xc3\xa9.txt"}, "\"caf\xc3\xa9.txt\""},
        {{"upload", "web", "."}, "\".\""},
        {{"rm", "web", "bad name", "--yes"}, "\"bad name\""},
        {{"rm", "web", "../x", "--yes"}, "\"../x\""},
        {{"get", "web", "my file.csv"}, "\"my file.csv\""},
        {{"get", "web", "a/b"}, "\"a/b\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"lab", "files"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ruvictl(args);
        expectRefusal(r, c.name + rule);
    }
    // No request at all was recorded, not even the lab lookup.
    EXPECT_TRUE(api.requests().empty());
    EXPECT_TRUE(store.puts().empty());
}

// Without a terminal and without --yes, the command refuses with the confirmation question in its
// message. No DELETE is sent.
TEST_F(LabFilesCmd, RemovingAsksFirst) {
    // Without a terminal and without --yes: nothing is done.
    auto r = ruvictl({"lab", "files", "rm", "web", "data.csv"});
    expectRefusal(r,
                  "not done: Delete data.csv from acme-web? Students can no longer download it. Run it in a terminal "
                  "to answer, or add --yes");
    EXPECT_TRUE(api.requests("DELETE", "/**").empty());

    r = ruvictl({"lab", "files", "rm", "web", "data.csv", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "deleted data.csv\n");
    EXPECT_EQ(r.err, "");
    auto dels = api.requests("DELETE", "/**");
    ASSERT_EQ(dels.size(), 1u);
    // The delete goes to kFiles plus "/data.csv", with the lab already resolved from "web".
    EXPECT_EQ(dels[0].target, kFiles + "/data.csv");

    r = ruvictl({"-o", "json", "lab", "files", "rm", "web", "data.csv", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"lab\": \"acme-web\",\n  \"name\": \"data.csv\"\n}\n");

    // A 404 from the platform is refused with the server's own message.
    api.on("DELETE", kFiles + "/*", Answer::json({{"error", "lab file not found"}}, 404));
    r = ruvictl({"lab", "files", "rm", "web", "gone.csv", "--yes"});
    expectRefusal(r, "lab file not found");
}

TEST_F(LabFilesCmd, DownloadsIntoPlace) {
    // The data is 300000 bytes, and every 7th byte is changed so that a misplaced chunk would
    // show. 300000 / 1024 = 292.97, which prints as "293.0 KiB".
    std::string data(300000, 'x');
    for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
    store.serve("/bucket/data.csv", data);
    auto r = ruvictlIn("dl", {"lab", "files", "get", "web", "data.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved data.csv (293.0 KiB)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contentOf("dl/data.csv"), data);
    // Only data.csv is left in the directory, so no temporary file remains after a good download.
    EXPECT_EQ(namesIn("dl"), std::vector<std::string>{"data.csv"});
    ASSERT_EQ(store.gets().size(), 1u);
    EXPECT_EQ(api.requests("GET", kFiles + "/data.csv/link").size(), 1u);

    // --out names another place; an existing file there is replaced.
    write("elsewhere/copy.csv", "old");
    r = ruvictl({"-o", "json", "lab", "files", "get", "web", "data.csv", "--out", home.join("elsewhere/copy.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        Json::parse(r.out),
        Json({{"lab", "acme-web"}, {"name", "data.csv"}, {"path", home.join("elsewhere/copy.csv")}, {"size", 300000}}));
    EXPECT_EQ(contentOf("elsewhere/copy.csv"), data);
    EXPECT_EQ(namesIn("elsewhere"), std::vector<std::string>{"copy.csv"});
    // The umask can only be read by setting it, so it is set to 0 and then restored. The replaced
    // file must have the mode of a newly created file, 0666 without the umask bits, rather than
    // keep the old file's mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(*base::fileMode(home.join("elsewhere/copy.csv")), 0666u & ~mask);

    // A directory cannot take it: nothing is fetched.
    fs::create_directories(home.join("dir"));
    // A directory as --out is refused, and the store's GET count stays at the two earlier
    // downloads.
    r = ruvictl({"lab", "files", "get", "web", "data.csv", "--out", "dir"});
    expectRefusal(r, "downloading data.csv: open dir: is a directory");
    EXPECT_EQ(store.gets().size(), 2u);
}

// A download cut off in the middle, refused or interrupted leaves no file by
// that name, and an existing one as it was.
TEST_F(LabFilesCmd, AnIncompleteDownloadLeavesNothing) {
    std::string data(200000, 'y');
    store.serve("/bucket/data.csv", data);
    write("dl/kept.csv", "the old copy");

    // Each run cuts the store's next GET after the given byte count. Both downloads fail, and
    // kept.csv keeps its old content.
    store.cutNextGet(100000);
    auto r = ruvictlIn("dl", {"lab", "files", "get", "web", "data.csv"});
    expectRefusal(r, "downloading data.csv: the download did not complete; run the command again");
    store.cutNextGet(50000);
    r = ruvictlIn("dl", {"lab", "files", "get", "web", "data.csv", "--out", "kept.csv"});
    expectRefusal(r, "downloading data.csv: the download did not complete; run the command again");
    EXPECT_EQ(namesIn("dl"), std::vector<std::string>{"kept.csv"});
    EXPECT_EQ(contentOf("dl/kept.csv"), "the old copy");

    // Cut before the first byte: the same, without the file's name.
    store.cutNextGet(0);
    r = ruvictlIn("dl", {"lab", "files", "get", "web", "data.csv"});
    expectRefusal(r, "the download did not complete; run the command again");

    // The store refuses (the signed address is never shown).
    r = ruvictlIn("dl", {"lab", "files", "get", "web", "other.csv"});
    expectRefusal(r, "storage answered HTTP 404");
    EXPECT_EQ(namesIn("dl"), std::vector<std::string>{"kept.csv"});

    // Ctrl-C in the middle: the transfer stops at once and its temporary
    // file goes with it.
    std::atomic<pid_t> pid{0};
    // Once the cut point is reached, the callback sends SIGINT to the running command.
    store.cutNextGet(
        100000, [&] { ::kill(pid, SIGINT); }, std::chrono::seconds(20));
    base::ProcessRequest req;
    req.argv = {RUVICTL_BINARY, "lab", "files", "get", "web", "data.csv"};
    std::vector<std::string> e;
    for (const auto& [k, v] : env()) e.push_back(k + "=" + v);
    req.env = e;
    req.dir = home.join("dl");
    // Only stderr is piped, and it is read to end of file before wait, so the message is complete
    // when it is checked.
    req.in = base::Stdio::Null;
    req.out = base::Stdio::Null;
    req.err = base::Stdio::Pipe;
    auto began = std::chrono::steady_clock::now();
    auto p = base::startProcess(req);
    ASSERT_TRUE(p) << p.error().message();
    pid = p->pid();
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(p->stderrFd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
    // With or without the file's name, as the first bytes had arrived or not.
    EXPECT_TRUE(err.ends_with("the download did not complete; run the command again\n")) << err;
    // The whole run must end well within 10 seconds, which shows the interrupt stops the transfer
    // at once.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(namesIn("dl"), std::vector<std::string>{"kept.csv"});
}

// runOnTerminals gives the command terminals, so progress is written to stderr: a carriage-return
// line ending with the "\033[K" clear-line sequence. 2500 bytes prints as 2.4 KiB, and stdout
// stays the same as without a terminal.
TEST_F(LabFilesCmd, ProgressShowsOnATerminalOnly) {
    write("data.bin", std::string(2500, 'x'));
    testsupport::RunRequest req;
    req.args = {"lab", "files", "upload", "web", "data.bin"};
    req.env = env();
    req.dir = home.path();
    auto r = testsupport::runOnTerminals(RUVICTL_BINARY, req);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "uploaded data.bin (2.4 KiB)\n");
    EXPECT_EQ(r.err, "\rdata.bin 100% of 2.4 KiB\r\033[K");

    store.serve("/bucket/data.bin", std::string(2500, 'x'));
    req.args = {"lab", "files", "get", "web", "data.bin", "--out", "copy.bin"};
    r = testsupport::runOnTerminals(RUVICTL_BINARY, req);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved copy.bin (2.4 KiB)\n");
    // A download may print intermediate progress lines, so only the start and the final 100% line
    // are checked.
    EXPECT_TRUE(r.err.starts_with("\rdata.bin ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\rdata.bin 100% of 2.4 KiB\r\033[K")) << r.err;
}
