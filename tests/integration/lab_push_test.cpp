// lab push run in a lab directory as an author runs it: what the platform
// receives, what is printed, and how the files folder is brought up.
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/object_store_standin.h"
#include "support/ruvictl_test.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

namespace fs = std::filesystem;

// A one-pixel PNG.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

const std::string kDocument = R"(---
kind: Lab
slug: web-basics
title: Web <basics>
machines:
  - {name: box, image: "img:1", resources: {cpus: 1, mem: 512MiB}}
tasks:
  make:
    machine: box
    script: test -f /tmp/x
    auto: 30s
  serve:
    machine: box
    timeout: 20
    script: |
      ! false
      curl -fs localhost
---
Intro & welcome.

![map](static/map.png)

::task{id="make" title="Make x" passes_when="x exists"}
Touch it.
::hint
Use touch.
::
::

::task{id="serve" title="Serve"}
Start it.
::
)";

// An init script whose header comments give its machine and timeout. The push reads them into
// machine box and timeout_seconds 15, and still sends the whole text, header included, as the
// body.
const std::string kInitScript = "#!/bin/sh\n# machine: box\n# timeout: 15\necho hi\n";

// Signs in and answers every lab upsert with slug web-basics, version 3. Each successful push
// therefore prints "lab web-basics v3", whatever slug the pushed document has.
class LabPush : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        signIn();
        api.on("PUT", "/v1/labs", Answer::json({{"slug", "web-basics"}, {"version", 3}}));
    }
    // Writes a file under the temporary home and creates any missing folders first. Binary mode
    // keeps the PNG bytes, NULs included, unchanged.
    void write(const std::string& rel, std::string_view content) {
        fs::path p = fs::path(home.path()) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // The full lab: the document, one picture under static/ and one init script under scripts/.
    void writeLab() {
        write("lab/lab.md", kDocument);
        write("lab/static/map.png", kPNG);
        write("lab/scripts/init_10_setup.sh", kInitScript);
    }
    // A lab without tasks, pictures or scripts.
    void writeBareLab(const std::string& dir = "lab") {
        write(dir + "/lab.md",
              "---\nkind: Lab\nslug: bare\nmachines:\n"
              "  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n---\n");
    }
    // Only the upsert requests, so file requests added by the subclass do not change these counts.
    std::vector<testsupport::RecordedRequest> upserts() { return api.requests("PUT", "/v1/labs"); }
};

// Expected standard output of a full push: the upsert's answer, one line per init script, then the
// warning about the first line of the serve script.
const std::string kPushed =
    "lab web-basics v3\n"
    "init script: scripts/init_10_setup.sh on box, timeout 15s\n"
    "task \"serve\" script line 1 starts with !, which never fails under sh -e; write if <cmd>; then exit 1; fi\n";

}  // namespace

TEST_F(LabPush, SendsTheDocumentTasksPicturesAndScripts) {
    writeLab();
    // Run from the lab directory with no -f, so the document is found from the working directory.
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kPushed);
    // The whole push is one request: the tasks, the overview, the pictures and the init scripts
    // all travel in the upsert body.
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/v1/labs");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    testsupport::expectBearer(reqs, "cs-token");
    // manifest_yaml holds the document verbatim. Each task carries its instructions, its hints
    // (null for serve, which has none), its script and its times. overview is the text before the
    // first ::task. The asset is named by file name only, with its bytes base64-encoded. The init
    // script's name drops the scripts/ folder.
    EXPECT_EQ(reqs[0].body,
              R"({"manifest_yaml":"---\nkind: Lab\nslug: web-basics\ntitle: Web \u003cbasics\u003e\nmachines:\n)"
              R"(  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\ntasks:\n  make:\n)"
              R"(    machine: box\n    script: test -f /tmp/x\n    auto: 30s\n  serve:\n    machine: box\n)"
              R"(    timeout: 20\n    script: |\n      ! false\n      curl -fs localhost\n---\n)"
              R"(Intro \u0026 welcome.\n\n![map](static/map.png)\n\n)"
              R"(::task{id=\"make\" title=\"Make x\" passes_when=\"x exists\"}\nTouch it.\n::hint\nUse touch.\n)"
              R"(::\n::\n\n::task{id=\"serve\" title=\"Serve\"}\nStart it.\n::\n",)"
              R"("tasks":[)"
              R"({"id":"make","title":"Make x","machine":"box","instructions":"Touch it.\n","hints":["Use touch."],)"
              R"("solution":"","passes_when":"x exists","completed_text":"","script":"test -f /tmp/x",)"
              R"("timeout_seconds":30,"auto_seconds":30},)"
              R"({"id":"serve","title":"Serve","machine":"box","instructions":"Start it.\n","hints":null,)"
              R"("solution":"","passes_when":"","completed_text":"","script":"! false\ncurl -fs localhost\n",)"
              R"("timeout_seconds":20,"auto_seconds":0}],)"
              R"~("overview":"Intro \u0026 welcome.\n\n![map](static/map.png)\n",)~"
              R"("assets":[{"name":"map.png","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"}],)"
              R"("init_scripts":[{"name":"init_10_setup.sh","machine":"box","timeout_seconds":15,)"
              R"("body":"#!/bin/sh\n# machine: box\n# timeout: 15\necho hi\n"}]})");
    // -o json changes nothing: push prints text only.
    r = ruvictlIn("lab", {"-o", "json", "lab", "push"});
    EXPECT_EQ(r.out, kPushed);
}

TEST_F(LabPush, ALabWithoutTasksSendsOnlyItsDocument) {
    // The bare lab sits outside the directory the command runs in, so it has to be named with -f.
    writeBareLab("elsewhere/mylab");
    auto r = ruvictl({"lab", "push", "-f", home.join("elsewhere/mylab/lab.yaml")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lab web-basics v3\n");
    ASSERT_EQ(upserts().size(), 1u);
    // With no tasks, assets or init scripts, the body holds manifest_yaml alone; the other keys
    // are left out rather than sent empty.
    EXPECT_EQ(upserts()[0].body,
              R"({"manifest_yaml":"---\nkind: Lab\nslug: bare\nmachines:\n  - {name: box, image: \"img:1\", )"
              R"(resources: {cpus: 1, mem: 512MiB}}\n---\n"})");
}

TEST_F(LabPush, ARefusedLabSendsNothing) {
    // A document the local check refuses. Stderr starts with "manifest: " and stdout stays empty.
    write("lab/lab.md", "---\nkind: Lab\nslug: Bad Slug\n---\n");
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(r.err.rfind("manifest: ", 0), 0u) << r.err;
    // A bad name in the files folder stops the push before it starts too.
    writeBareLab();
    write("lab/files/ok.txt", "ok");
    // The space breaks the rule quoted below; ok.txt alone would pass.
    write("lab/files/bad name.txt", "x");
    r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\"bad name.txt\" cannot be a lab file name. Use 1 to 64 letters, digits, dots, dashes and "
              "underscores, starting with a letter or digit.\n");
    // Neither refusal made any request, not even the upsert.
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(LabPush, ThePlatformsRefusalIsTheError) {
    writeLab();
    // This answer takes over the route from SetUp, as the expected error shows.
    api.on("PUT", "/v1/labs", Answer::json({{"error", "manifest: slug \"web-basics\" belongs to another org"}}, 409));
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The platform's error field is printed as it stands, with a newline, and the status is 1.
    EXPECT_EQ(r.err, "manifest: slug \"web-basics\" belongs to another org\n");
    api.on("PUT", "/v1/labs", Answer::json({{"error", "token revoked"}}, 401));
    r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.err, "token revoked\n");
    // The token must not appear anywhere in the error text.
    EXPECT_EQ(r.err.find("cs-token"), std::string::npos);
}

namespace {

// The platform's side of lab files for the lab "web-basics", its parts
// signed on an object store stand-in.
class LabPushFiles : public LabPush {
protected:
    void SetUp() override {
        LabPush::SetUp();
        writeBareLab();
        // Echoes the name and size sent and plans 1048576-byte parts. A 0-byte file gets 0 parts
        // and any larger file gets 1, which covers the small files written here. For example, size
        // 8 gives 1 part, while size 0 gives 0 parts, so the empty file never reaches the object
        // store.
        api.on("POST", "/v1/labs/web-basics/files", [](const testsupport::RecordedRequest& r) {
            return Answer::json({{"name", r.json()["name"]},
                                 {"size", r.json()["size"]},
                                 {"part_size", 1048576},
                                 {"parts", r.json()["size"].get<std::int64_t>() > 0 ? 1 : 0}});
        });
        api.on("POST", "/v1/labs/web-basics/files/*/urls", [this](const testsupport::RecordedRequest& r) {
            // Takes the file name from the path. For /v1/labs/web-basics/files/a-new.txt/urls it
            // cuts the prefix, then everything from the first '/', which leaves a-new.txt.
            std::string name = r.path.substr(std::string("/v1/labs/web-basics/files/").size());
            name = name.substr(0, name.find('/'));
            // The size is read from the local file, so the single part URL covers the whole file.
            auto size = std::filesystem::file_size(home.join("lab/files/" + name));
            return Answer::json({{"urls", {{{"n", 1}, {"url", store.signedURL(name)}, {"size", size}}}}});
        });
        // Every completion is answered ready, whatever the file.
        api.on("POST", "/v1/labs/web-basics/files/*/complete", [](const testsupport::RecordedRequest&) {
            return Answer::json({{"name", "x"}, {"state", "ready"}});
        });
    }
    // Sets the platform's listing of stored files. available false means the platform keeps no lab
    // files.
    void stored(Json files, bool available = true) {
        api.on("GET", "/v1/labs/web-basics/files",
               Answer::json(
                   {{"files", std::move(files)}, {"used_bytes", 10}, {"max_bytes", 1000}, {"available", available}}));
    }
    // The bodies of the start requests, in the order sent. They show which files were uploaded and
    // with what size.
    std::vector<std::string> started() {
        std::vector<std::string> names;
        for (const auto& r : api.requests("POST", "/v1/labs/web-basics/files")) names.push_back(r.body);
        return names;
    }

    // Records the uploads made to the signed URLs.
    testsupport::ObjectStoreStandIn store;
};

// A stored-file record. Its name, size and state decide what the push does with the local file of
// the same name.
Json file(const std::string& name, std::int64_t size, const std::string& state) {
    return {{"name", name},
            {"size", size},
            {"state", state},
            {"uploaded_by", "ada"},
            {"created_at", "2026-03-01T10:00:00Z"}};
}

}  // namespace

TEST_F(LabPushFiles, UploadsNewAndUnfinishedFilesKeepsEqualSizesAndReportsOthers) {
    write("lab/files/a-new.txt", "new file");
    write("lab/files/b-same.bin", "0123456789");  // stored with this size, other bytes
    write("lab/files/c-grown.txt", "longer than before");
    write("lab/files/d-unfinished.csv", "1,2,3\n");
    write("lab/files/e-empty", "");
    // Hidden files and anything inside subfolders are not uploaded. Only the subfolder itself is
    // reported as skipped.
    write("lab/files/.hidden", "never");
    write("lab/files/sub/inner.txt", "never");
    // A symbolic link is skipped even though it points at a regular file.
    ASSERT_EQ(::symlink("a-new.txt", home.join("lab/files/link.txt").c_str()), 0);
    // b-same matches in size only. c-grown is stored with 3 bytes against 18 locally. d-unfinished
    // matches in size but is still uploading. z-only-stored has no local copy.
    stored({file("b-same.bin", 10, "ready"), file("c-grown.txt", 3, "ready"), file("d-unfinished.csv", 6, "uploading"),
            file("z-only-stored.txt", 1, "ready")});

    auto r = ruvictlIn("lab", {"lab", "push"});
    // Status 1 because c-grown was not uploaded, although every other file went through.
    EXPECT_EQ(r.status, 1);
    // The skipped entries are reported before the upsert line, so the local folder is read first.
    // An equal size is enough to keep b-same, while the unfinished d-unfinished is sent again.
    EXPECT_EQ(r.out,
              "skipped files/link.txt: not a regular file\n"
              "skipped files/sub: not a regular file\n"
              "lab web-basics v3\n"
              "uploaded a-new.txt (8 B)\n"
              "kept b-same.bin\n"
              "c-grown.txt differs from the stored file: run ruvictl lab files rm web-basics c-grown.txt, then push "
              "again\n"
              "uploaded d-unfinished.csv (6 B)\n"
              "uploaded e-empty (0 B)\n");
    // Not a terminal: no progress.
    EXPECT_EQ(r.err, "1 file not uploaded: a stored file is never replaced in place.\n");

    // Three starts, for the new, the unfinished and the empty file, with sizes 8, 6 and 0. b-same
    // and c-grown are never started.
    EXPECT_EQ(started(),
              (std::vector<std::string>{R"({"name":"a-new.txt","size":8})", R"({"name":"d-unfinished.csv","size":6})",
                                        R"({"name":"e-empty","size":0})"}));
    auto puts = store.puts();
    // Only two store uploads, because the empty file's start answer had 0 parts.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].body, "new file");
    EXPECT_EQ(puts[1].body, "1,2,3\n");
    // All three started files are completed, the empty one included.
    EXPECT_EQ(api.requests("POST", "/v1/labs/web-basics/files/*/complete").size(), 3u);
    // The file that exists only on the platform is left in place: there is no DELETE of any kind.
    EXPECT_TRUE(api.requests("DELETE", "/**").empty());
    testsupport::expectBearer(api.requests(), "cs-token");

    // The upsert came before the files were looked at on the platform.
    auto all = api.requests();
    EXPECT_EQ(all[0].method + " " + all[0].target, "PUT /v1/labs");
    EXPECT_EQ(all[1].method + " " + all[1].target, "GET /v1/labs/web-basics/files");
}

// Locally the files have 1 and 2 bytes against 5 stored, so both differ. The message counts them
// in the plural, and neither is started.
TEST_F(LabPushFiles, SeveralDifferingFilesAreCounted) {
    write("lab/files/one.txt", "1");
    write("lab/files/two.txt", "22");
    stored({file("one.txt", 5, "ready"), file("two.txt", 5, "ready")});
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "2 files not uploaded: a stored file is never replaced in place.\n");
    EXPECT_TRUE(started().empty());
}

TEST_F(LabPushFiles, AnEmptyFolderStillAsksAndNoFolderNever) {
    // An empty files folder still makes the push list the stored files once.
    fs::create_directories(home.join("lab/files"));
    stored(Json::array(), false);
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "lab web-basics v3\n");
    // A platform without lab file storage fails the push after the upsert, with status 1.
    EXPECT_EQ(r.err, "This platform does not store lab files, so files/ was not uploaded.\n");
    EXPECT_EQ(api.requests("GET", "/v1/labs/web-basics/files").size(), 1u);

    // With storage available, an empty folder has nothing to upload and the push succeeds.
    stored(Json::array());
    r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 0) << r.err;

    // fs::remove deletes only an empty directory, and this one is empty.
    fs::remove(home.join("lab/files"));
    api.clearRequests();
    r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no files folder, the only request is the upsert.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(LabPushFiles, AFailedUploadStopsThePush) {
    write("lab/files/a.txt", "aaa");
    write("lab/files/b.txt", "bbb");
    stored(Json::array());
    // Replaces the start route from SetUp with a quota refusal.
    api.on("POST", "/v1/labs/web-basics/files", Answer::json({{"error", "lab files quota reached"}}, 403));
    auto r = ruvictlIn("lab", {"lab", "push"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "lab web-basics v3\n");
    // The first refusal ends the push. a.txt fails and b.txt is never started, as the single start
    // request shows.
    EXPECT_EQ(r.err, "uploading a.txt: lab files quota reached\n");
    EXPECT_EQ(api.requests("POST", "/v1/labs/web-basics/files").size(), 1u);
}
