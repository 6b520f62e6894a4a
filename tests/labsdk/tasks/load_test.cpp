// Whole lab directories on disk: both layouts, pictures, links, init
// scripts, and reading confined to the lab directory.
#include <gtest/gtest.h>

#include "base/confined.h"
#include "labdir.h"
#include "labsdk/tasks/tasks.h"

namespace {

namespace fs = std::filesystem;
using testtasks::labMD;
using testtasks::png;

// The map form of a single task "one" on machine "box". The picture and link cases pass it as
// labMD's first argument so that the ::task{id="one"} blocks in their bodies name a declared task.
const std::string kOneTask = "tasks:\n  one: {machine: box, script: \"true\"}\n";
// The smallest lab.yaml the three-file cases build on, declaring only machine "box". It ends in a
// line feed so cases can append lines such as "overview: ..." directly.
const std::string kLabYAML =
    "kind: Lab\nslug: demo\nmachines:\n  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n";

class Load : public testtasks::LabDir {
protected:
    // Folds the result into a single string, "accepted" on success and the error message
    // otherwise, so accepted and refused inputs compare with one EXPECT_EQ.
    std::string loadError() {
        auto r = tasks::LoadDir(dir);
        return r ? "accepted" : r.error().message();
    }
    // Fails the current test when the load is refused but still returns an empty list, so the
    // caller can go on checking.
    std::vector<std::string> notices() {
        auto r = tasks::LoadDir(dir);
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->Notices : std::vector<std::string>{};
    }
};

}  // namespace

// With lab.md present, lab.yaml is never parsed; its "not: a lab" content would otherwise be
// refused. Source keeps the whole lab.md text, while Overview is only the body after the front
// matter.
TEST_F(Load, DocumentWinsOverLabYAML) {
    write("lab.md", labMD("", "Hello.\n"));
    write("lab.yaml", "not: a lab\n");
    auto r = tasks::LoadDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Source, labMD("", "Hello.\n"));
    EXPECT_EQ(r->Overview, "Hello.\n");
}

// With neither file, the message names lab.yaml, the second name looked for. An open failure on
// lab.md is reported with its path and does not fall back to lab.yaml: a plain file used as the
// lab directory gives "not a directory", and a directory named lab.md gives "is a directory".
TEST_F(Load, NeitherFileReportsTheMissingLabYAML) {
    EXPECT_EQ(loadError(), "open " + dir + "/lab.yaml: no such file or directory");
    // A lab directory that is not a directory is an error, not a crash.
    write("file", "x");
    auto r = tasks::LoadDir(dir + "/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + dir + "/file/lab.md: not a directory");
    write("lab.md", "");
    fs::remove(fs::path(dir) / "lab.md");
    fs::create_directory(fs::path(dir) / "lab.md");
    EXPECT_EQ(loadError(), "open " + dir + "/lab.md: is a directory");
}

TEST_F(Load, ThreeFileLayout) {
    write("lab.yaml", kLabYAML + "overview: intro.md\n");
    write("intro.md", "Welcome, see ![net](static/net.png).\n");
    write("static/net.png", png());
    write("tasks.yaml",
          "tasks:\n"
          "  - id: one\n    machine: box\n    script: \"true\"\n    instructions: tasks/one.md\n"
          "    hints: [hint.md, Read the notes.md file, notes.md]\n    solution: tasks/../sol.md\n"
          "    passes_when: it works\n    auto: 2s\n"
          "  - {id: two, machine: box, script: \"true\", instructions: tasks/two.md, timeout_seconds: 5}\n");
    write("tasks/one.md", "Do one.\n");
    write("tasks/two.md", "Do two.\n");
    write("hint.md", "From a file.");
    write("notes.md", "Notes.");
    write("sol.md", "Solution.");
    auto r = tasks::LoadDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Source, kLabYAML + "overview: intro.md\n");
    EXPECT_EQ(r->Overview, "Welcome, see ![net](static/net.png).\n");
    ASSERT_EQ(r->Tasks.size(), 2u);
    const auto& one = r->Tasks[0];
    EXPECT_EQ(one.Instructions, "Do one.\n");
    EXPECT_EQ(one.Hints, (std::vector<std::string>{"From a file.", "Read the notes.md file", "Notes."}));
    EXPECT_EQ(one.Solution, "Solution.");
    EXPECT_EQ(one.AutoSeconds, 2);
    EXPECT_EQ(r->Tasks[1].TimeoutSeconds, 5);
    EXPECT_EQ(r->Tasks[1].AutoSeconds, 0);
    ASSERT_EQ(r->Segments.size(), 3u);
    EXPECT_EQ(r->Segments[0].Kind, "prose");
    EXPECT_EQ(r->Segments[2].Task, "two");
    // The streamed Notices[0] is evaluated only when the expectation fails, that is, when the list
    // is non-empty.
    EXPECT_TRUE(r->Notices.empty()) << r->Notices[0];
}

// Each case rewrites both lab.yaml and tasks.yaml over the same directory, so every case starts
// from the shared one.md, ok.md and big.md. In this layout the singular "hint" and
// "completed_text" are unknown fields. Paths are refused when they are absolute or when ".."
// leaves the directory, even after first entering a subdirectory: "a/../../x.md" is refused. Hints
// are counted from 1. The overview file is limited to 8192 bytes, and big.md has 8193.
TEST_F(Load, ThreeFileRefusals) {
    // Produces a valid task whose instructions come from one.md; the extra text is spliced in as
    // further flow-map fields.
    auto tasksYAML = [](const std::string& extra) {
        return "tasks:\n  - {id: one, machine: box, script: \"true\", instructions: one.md" + extra + "}\n";
    };
    struct Case {
        std::string tasks, want;
        std::string labExtra = "";
    } cases[] = {
        {"tasks:\n  - {id: one, machine: box, script: \"true\"}\n", "tasks: task \"one\" has no instructions file"},
        {tasksYAML(", hint: x"), "tasks: unknown field \"hint\""},
        {tasksYAML(", completed_text: x"), "tasks: unknown field \"completed_text\""},
        {"tasks:\n  - {id: one, machine: box, script: \"true\", instructions: ../one.md}\n",
         "tasks: task \"one\" instructions path \"../one.md\" escapes the lab directory"},
        {"tasks:\n  - {id: one, machine: box, script: \"true\", instructions: /etc/hostname}\n",
         "tasks: task \"one\" instructions path \"/etc/hostname\" escapes the lab directory"},
        {tasksYAML(", hints: [ok.md, a/../../x.md]"),
         "tasks: task \"one\" hint 2 path \"a/../../x.md\" escapes the lab directory"},
        {tasksYAML(", solution: gone.md"),
         "tasks: task \"one\" reading solution gone.md: open DIR/gone.md: no such file or directory"},
        {"tasks:\n  - {id: one, machine: box, script: \"true\", instructions: tasks/missing}\n",
         "tasks: task \"one\" reading instructions tasks/missing: open DIR/tasks/missing: no such file or directory"},
        {tasksYAML(", timeout_seconds: 500"), "tasks: task \"one\" timeout 500s out of range 1..120"},
        {tasksYAML(""), "manifest: overview path \"../intro.md\" escapes the lab directory", "overview: ../intro.md\n"},
        {tasksYAML(""), "manifest: reading overview none.md: open DIR/none.md: no such file or directory",
         "overview: none.md\n"},
        {tasksYAML(""), "manifest: overview exceeds 8192 bytes", "overview: big.md\n"},
    };
    write("one.md", "One.\n");
    write("ok.md", "Ok.\n");
    write("big.md", std::string(8193, 'x'));
    for (const auto& c : cases) {
        write("lab.yaml", kLabYAML + c.labExtra);
        write("tasks.yaml", c.tasks);
        std::string want = c.want;
        // The directory is known only at run time, so the DIR placeholder is replaced here. Only
        // the first occurrence is replaced, and no case holds more than one.
        if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
        EXPECT_EQ(loadError(), want) << c.tasks;
    }
    // The inline overview is kept as written, and no tasks.yaml means no tasks.
    write("lab.yaml", kLabYAML + "overview: An inline overview.md text\n");
    fs::remove(fs::path(dir) / "tasks.yaml");
    auto r = tasks::LoadDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Overview, "An inline overview.md text");
    EXPECT_TRUE(r->Tasks.empty());
    // A directory named tasks.yaml is refused, unlike a missing tasks.yaml, which gives an empty
    // task list.
    mkdir("tasks.yaml");
    EXPECT_EQ(loadError(), "tasks: reading tasks.yaml: open " + dir + "/tasks.yaml: is a directory");
}

// photo.jpg holds PNG bytes and is accepted, so the file extension plays no part. exact.png is
// exactly 1048576 bytes, the largest allowed. The hidden file and the file under static/sub are
// neither counted nor refused, leaving three assets. Their order starts with exact.png, ahead of
// photo.jpg and spare.gif. A picture no text refers to gives a notice, not an error.
TEST_F(Load, PicturesAreJudgedByContent) {
    write("lab.md", labMD("", "![a](static/photo.jpg) ![b](static/exact.png \"A title\")\n"));
    write("static/photo.jpg", png());  // a PNG under another name
    write("static/exact.png", png(1048576));
    write("static/spare.gif", "GIF89a" + std::string(10, '\0'));
    write("static/.hidden", "not a picture");
    write("static/sub/inner.png", "not a picture");
    auto r = tasks::LoadDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Assets.size(), 3u);
    EXPECT_EQ(r->Assets[0].Name, "exact.png");
    EXPECT_EQ(r->Assets[0].Bytes.size(), 1048576u);
    EXPECT_EQ(r->Notices, (std::vector<std::string>{"picture \"spare.gif\" is not referenced"}));
}

// Names must be lower case, and content is sniffed, so an SVG or a PDF under a .png name is
// refused. 1048577 bytes is one over the limit. References resolve only to files directly in
// static/ and match case exactly: sub/x.png is refused although the file exists, and A.png does
// not find a.png. Where the reference sits picks the message: the overview, a numbered hint, the
// task itself for ::done, or a line number for a note outside any task.
TEST_F(Load, PictureRefusals) {
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> files;
        std::string want;
    } cases[] = {
        {"", {{"static/Objects.PNG", png()}}, "tasks: picture name \"Objects.PNG\" must match ^[a-z0-9._-]{1,64}$"},
        {"",
         {{"static/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}},
         "tasks: picture \"logo.svg\" is text/plain; charset=utf-8, not a png, jpeg, gif or webp"},
        {"",
         {{"static/a.png", std::string("%PDF-1.4")}},
         "tasks: picture \"a.png\" is application/pdf, not a png, jpeg, gif or webp"},
        {"", {{"static/big.png", png(1048577)}}, "tasks: picture \"big.png\" is 1048577 bytes, max 1048576"},
        {"![x](static/sub/x.png)\n::task{id=\"one\"}\n::\n",
         {{"static/sub/x.png", png()}},
         "tasks: overview references picture \"sub/x.png\", which static/ does not hold"},
        {"![x](static/A.png)\n::task{id=\"one\"}\n::\n",
         {{"static/a.png", png()}},
         "tasks: overview references picture \"A.png\", which static/ does not hold"},
        {"::task{id=\"one\"}\n::hint\n![x](static/h.png)\n::\n::\n",
         {},
         "tasks: task \"one\" hint 1 references picture \"h.png\", which static/ does not hold"},
        {"::task{id=\"one\"}\n::done\n![x](static/d.png)\n::\n::\n",
         {},
         "tasks: task \"one\" references picture \"d.png\", which static/ does not hold"},
        {"Intro.\n::note\n![x](static/n.png)\n::\n::task{id=\"one\"}\n::\n",
         {},
         "tasks: line 11 references picture \"n.png\", which static/ does not hold"},
    };
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        // Each case starts from an empty directory so pictures written by earlier cases cannot
        // satisfy or break later ones.
        fs::remove_all(dir);
        // An empty body means a bare task "one", so that case is judged only on its static/ files.
        write("lab.md", labMD(kOneTask, c.body.empty() ? "::task{id=\"one\"}\n::\n" : c.body));
        for (const auto& [name, bytes] : c.files) write(name, bytes);
        EXPECT_EQ(loadError(), c.want) << i;
    }
    // Nine pictures of 1048576 bytes each pass the size check one by one but total 9437184, over
    // 8388608. Adding twelve small ones makes 21 pictures while the total is still over the limit,
    // yet the count is what gets reported, so the count is checked before the total.
    fs::remove_all(dir);
    write("lab.md", labMD("", ""));
    for (int i = 0; i < 9; i++) write("static/p" + std::to_string(i) + ".png", png(1048576));
    EXPECT_EQ(loadError(), "tasks: pictures total 9437184 bytes, max 8388608");
    for (int i = 9; i < 21; i++) write("static/p" + std::to_string(i) + ".png", png());
    EXPECT_EQ(loadError(), "tasks: labs support at most 20 pictures, got 21");
}

// tab: targets must name a declared machine and task: targets a declared task. An anchor such as
// #top and a link title are left alone. In the fourth case the bad task link comes first in the
// text, yet the machine is what gets reported. Machine names match case exactly, so Box is not
// box. A fold outside any task is reported by line.
TEST_F(Load, LinksToMachinesAndTasks) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"See [the vault](tab:vault) and [top](#top).\n::task{id=\"one\"}\n[Again](task:one \"t\")\n::\n", "accepted"},
        {"Open [web](tab:web).\n::task{id=\"one\"}\n::\n",
         "tasks: overview links to machine \"web\", which the lab does not declare"},
        {"::task{id=\"one\"}\nGo to [two](task:two).\n::\n",
         "tasks: task \"one\" links to task \"two\", which the lab does not declare"},
        {"::task{id=\"one\"}\n[t](task:two) [m](tab:web)\n::\n",
         "tasks: task \"one\" links to machine \"web\", which the lab does not declare"},
        {"::task{id=\"one\"}\n::\n::details{summary=\"s\"}\n[m](tab:Box)\n::\n",
         "tasks: line 12 links to machine \"Box\", which the lab does not declare"},
    };
    for (const auto& c : cases) {
        write("lab.md", labMD(kOneTask, c.body));
        EXPECT_EQ(loadError(), c.want) << c.body;
    }
}

// Only init_ files in scripts/ are collected, and they are ordered by name, not by write order.
// Without a timeout line a script gets 60 seconds. README and the lib directory are listed as left
// out, while the hidden .keep is dropped without a notice. The notices list picture notices first,
// then script-line notices, then files left out.
TEST_F(Load, InitScriptsAndTheFilesLeftOut) {
    write("lab.md", labMD("tasks:\n  one: {machine: box, script: \"! false\\ntrue\"}\n", "::task{id=\"one\"}\n::\n"));
    write("static/x.png", png());
    write("scripts/init_20_b.sh", "#!/bin/sh\n# machine: vault\necho b\n");
    write("scripts/init_10_a.sh", "#!/bin/bash\n# machine: box\n# timeout: 400\n");
    write("scripts/README", "read me");
    write("scripts/.keep", "");
    mkdir("scripts/lib");
    // The file is removed right after being written, and its absence is shown by InitScripts
    // holding only two entries.
    write("scripts/init_x.sh", "#!/bin/sh\n# machine: box\n");
    fs::remove(fs::path(dir) / "scripts/init_x.sh");
    auto r = tasks::LoadDir(dir);
    // 400 is over the 300 allowed for one script.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "tasks: scripts/init_10_a.sh: `# timeout: 400` must be a whole number of seconds from 1 to 300");
    // 200 is within the 1..300 range, so the same files now load.
    write("scripts/init_10_a.sh", "#!/bin/bash\n# machine: box\n# timeout: 200\n");
    r = tasks::LoadDir(dir);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->InitScripts.size(), 2u);
    EXPECT_EQ(
        base::encodeJSON(base::toJSON(r->InitScripts)),
        R"([{"name":"init_10_a.sh","machine":"box","timeout_seconds":200,"body":"#!/bin/bash\n# machine: box\n# timeout: 200\n"},)"
        R"({"name":"init_20_b.sh","machine":"vault","timeout_seconds":60,"body":"#!/bin/sh\n# machine: vault\necho b\n"}])");
    EXPECT_EQ(
        r->Notices,
        (std::vector<std::string>{
            "picture \"x.png\" is not referenced",
            "task \"one\" script line 1 starts with !, which never fails under sh -e; write if <cmd>; then exit 1; fi",
            "scripts/README is not an init script (only init_ files are sent) and was left out",
            "scripts/lib is not an init script (only init_ files are sent) and was left out",
        }));
}

// Calls CheckInitScripts directly with the machine set {box, web} and no files on disk.
TEST_F(Load, InitScriptRefusals) {
    const tasks::MachineSet machines = {"box", "web"};
    // Builds scripts from name and body pairs and folds the result into "accepted" or the message.
    auto check = [&](std::vector<std::pair<std::string, std::string>> files) {
        std::vector<tasks::InitScript> scripts;
        for (auto& [name, body] : files) scripts.push_back({.Name = name, .Body = body});
        auto r = tasks::CheckInitScripts(std::move(scripts), machines);
        return r ? "accepted" : r.error().message();
    };
    std::string ok = "#!/bin/sh\n# machine: box\n";
    EXPECT_EQ(check({{"init_set up.sh", ok}}),
              "tasks: init script name \"init_set up.sh\" must match ^init_[A-Za-z0-9_.-]{1,59}$");
    // The name needs 1 to 59 characters after "init_": 60 a's are refused and 59 are accepted. A
    // space is outside the allowed set.
    EXPECT_EQ(check({{"init_", ok}}), "tasks: init script name \"init_\" must match ^init_[A-Za-z0-9_.-]{1,59}$");
    EXPECT_EQ(check({{"init_" + std::string(60, 'a'), ok}}),
              "tasks: init script name \"init_" + std::string(60, 'a') + "\" must match ^init_[A-Za-z0-9_.-]{1,59}$");
    EXPECT_EQ(check({{"init_" + std::string(59, 'a'), ok}}), "accepted");
    EXPECT_EQ(check({{"init_10_Flag.sh", ok}, {"init_10_flag.sh", ok}}),
              "tasks: init scripts scripts/init_10_Flag.sh and scripts/init_10_flag.sh differ only in case");
    // The filler brings the body to exactly 65537 bytes, one over the limit.
    EXPECT_EQ(check({{"init_big.sh", ok + std::string(65537 - ok.size(), '#')}}),
              "tasks: scripts/init_big.sh is 65537 bytes, max 65536");
    EXPECT_EQ(check({{"init_a.sh", ok + "echo \xff\n"}}), "tasks: scripts/init_a.sh is not UTF-8 text");
    EXPECT_EQ(check({{"init_a.sh", "# machine: box\n"}}),
              "tasks: scripts/init_a.sh must start with a #! line naming its interpreter");
    EXPECT_EQ(check({{"init_a.sh", "#!/bin/sh\n# machine: db\n"}}),
              "tasks: scripts/init_a.sh runs on machine \"db\", which the lab does not declare");
    // Timeouts add up per machine, with the default counted. On box, 300 + 300 + 60 = 660 exceeds
    // 600. In the next call web totals exactly 600, which is accepted.
    EXPECT_EQ(check({{"init_a.sh", "#!/bin/sh\n# machine: box\n# timeout: 300\n"},
                     {"init_b.sh", "#!/bin/sh\n# machine: box\n# timeout: 300\n"},
                     {"init_c.sh", ok}}),
              "tasks: init scripts on machine \"box\" have timeouts adding up to 660 s, max 600");
    EXPECT_EQ(check({{"init_a.sh", "#!/bin/sh\n# machine: box\n# timeout: 300\n"},
                     {"init_b.sh", "#!/bin/sh\n# machine: web\n# timeout: 300\n"},
                     {"init_c.sh", "#!/bin/sh\n# machine: web\n# timeout: 300\n"}}),
              "accepted");
    std::vector<std::pair<std::string, std::string>> many, big;
    for (int i = 0; i < 21; i++) many.push_back({"init_" + std::to_string(i), ok});
    EXPECT_EQ(check(many), "tasks: labs support at most 20 init scripts, got 21");
    // Five scripts of 60000 bytes each stay under the 65536 per-file limit but total 300000, over
    // 262144.
    for (int i = 0; i < 5; i++) big.push_back({"init_" + std::to_string(i), ok + std::string(60000 - ok.size(), '#')});
    EXPECT_EQ(check(big), "tasks: init scripts total 300000 bytes, max 262144");
}

// The header is the run of # comment lines and blank lines after the shebang. Blanks are allowed
// around the keyword, colon and value, and "+300" reads as 300. Lines after the first command are
// not read, so a later timeout is ignored and a later machine line is missing. Keys match case
// exactly. Exactly one machine name is required, even when a duplicate repeats it. The timeout
// must be a whole number from 1 to 300 and may appear at most once; a value too large for an
// integer is refused with the same message.
TEST(InitHeader, ReadsMachineAndTimeout) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"#!/bin/sh\n# machine: box\n# timeout: 10\n", "box 10"},
        {"#!/bin/sh\n#machine:box\n", "box 60"},
        {"#!/bin/sh\n\n   # machine:   box  \n# any comment\n#timeout :+300\necho\n# timeout: 5\n", "box 300"},
        {"#!/bin/sh\n# machine: box web\n", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\n# machine: box,web\n", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\n# machine:\n", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\n# machine: box\n# machine: box\n",
         "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\necho hi\n# machine: box\n", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\n# Machine: box\n", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh", "needs exactly one `# machine: <name>` line naming one machine"},
        {"#!/bin/sh\n# machine: box\n# timeout: 0\n", "`# timeout: 0` must be a whole number of seconds from 1 to 300"},
        {"#!/bin/sh\n# machine: box\n# timeout: 301\n",
         "`# timeout: 301` must be a whole number of seconds from 1 to 300"},
        {"#!/bin/sh\n# machine: box\n# timeout: 1.5\n",
         "`# timeout: 1.5` must be a whole number of seconds from 1 to 300"},
        {"#!/bin/sh\n# machine: box\n# timeout: 99999999999999999999\n",
         "`# timeout: 99999999999999999999` must be a whole number of seconds from 1 to 300"},
        {"#!/bin/sh\n# machine: box\n# timeout: 10\n# timeout: 20\n", "has more than one `# timeout:` line"},
    };
    for (const auto& c : cases) {
        auto h = tasks::ParseInitHeader(c.body);
        // Machine and timeout are joined into "box 10" form so successes and errors compare
        // against one string.
        EXPECT_EQ(h ? h->machine + " " + std::to_string(h->timeout) : h.error().message(), c.want) << c.body;
    }
}

// Each case runs twice, with forceConfinedWalk off and then on (traced as kernel and walk), so
// both confinement paths must give the same messages. Links leading out are refused at each entry
// point: lab.md itself, a picture, the static/ directory, an init script, and a directory on an
// instructions path. Relative link targets such as "../outside/static" are taken from the link's
// own directory.
TEST_F(Load, NothingIsReadFromOutsideTheLabDirectory) {
    fs::path outside = root / "outside";
    fs::create_directories(outside / "static");
    std::ofstream(outside / "secret.png", std::ios::binary) << png();
    std::ofstream(outside / "static/secret.png", std::ios::binary) << png();
    std::ofstream(outside / "lab.md", std::ios::binary) << labMD("", "");
    std::ofstream(outside / "init_x.sh", std::ios::binary) << "#!/bin/sh\n# machine: box\n";
    std::string escapes = ": path leaves the directory";
    for (bool walk : {false, true}) {
        base::forceConfinedWalk(walk);
        SCOPED_TRACE(walk ? "walk" : "kernel");
        fs::remove_all(dir);
        link(outside / "lab.md", "lab.md");
        EXPECT_EQ(loadError(), "open " + dir + "/lab.md" + escapes);

        fs::remove_all(dir);
        write("lab.md", labMD("", ""));
        link(outside / "secret.png", "static/secret.png");
        EXPECT_EQ(loadError(), "open " + dir + "/static/secret.png" + escapes);

        fs::remove_all(dir);
        write("lab.md", labMD("", ""));
        link("../outside/static", "static");
        EXPECT_EQ(loadError(), "tasks: reading static/: open " + dir + "/static" + escapes);

        fs::remove_all(dir);
        write("lab.md", labMD("", ""));
        link("../../outside/init_x.sh", "scripts/init_x.sh");
        EXPECT_EQ(loadError(), "open " + dir + "/scripts/init_x.sh" + escapes);

        fs::remove_all(dir);
        write("lab.yaml", kLabYAML);
        link(outside, "tasks");
        write("tasks.yaml", "tasks:\n  - {id: one, machine: box, script: \"true\", instructions: tasks/lab.md}\n");
        EXPECT_EQ(loadError(),
                  "tasks: task \"one\" reading instructions tasks/lab.md: open " + dir + "/tasks/lab.md" + escapes);

        // Links that stay inside are followed.
        fs::remove_all(dir);
        // Both links resolve to files inside the lab directory, so this case is accepted, link
        // targets included.
        write("real/lab.md", labMD("", "![p](static/p.png)\n"));
        link("real/lab.md", "lab.md");
        write("pictures/p.png", png());
        link("../pictures/p.png", "static/p.png");
        EXPECT_EQ(loadError(), "accepted");
    }
    // Walk mode is switched back off so later tests do not inherit it.
    base::forceConfinedWalk(false);
}
