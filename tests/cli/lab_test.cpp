// `ruvictl lab validate` run as an author runs it: a lab directory on disk,
// no credential, the report on standard output or one refusal on standard
// error.
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ruvictl_test.h"

namespace {

namespace fs = std::filesystem;

// A one-line machine entry, reused by most labs below so each needs only one machine.
const std::string kBox = "  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n";

// Runs ruvictl in a temporary home, where write() puts lab files under lab/.
class LabValidate : public testsupport::RuvictlTest {
protected:
    LabValidate() : RuvictlTest("lab") {}
};

TEST_F(LabValidate, DefaultFileLoadsTheCurrentDirectory) {
    write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "---\nHello.\n");
    // The overview length is the body after the front matter: "Hello.\n" is 7 bytes; no task and
    // the 2h default TTL.
    std::string want = "ok: demo (1 machine(s), 0 task(s), ttl 2h0m0s)\noverview: 7 bytes\n";
    for (auto args : std::vector<std::vector<std::string>>{
             {"lab", "validate"}, {"-o", "json", "lab", "validate", "ignored-argument"}, {"validate"}}) {
        auto r = ruvictl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
    // -f names a file whose directory is loaded; a directory named without a
    // trailing slash stands for its parent.
    EXPECT_EQ(ruvictlIn("", {"lab", "validate", "-f", "lab/anything"}).out, want);
    EXPECT_EQ(ruvictlIn("", {"lab", "validate", "-f", "lab/"}).out, want);
    // lab without a slash stands for the home itself, which has no lab files; the refusal names
    // lab.yaml once lab.md is absent.
    expectRefusal(ruvictlIn("", {"lab", "validate", "-f", "lab"}), "open lab.yaml: no such file or directory");
    // The legacy spelling is hidden from help.
    auto help = ruvictl({"--help"});
    EXPECT_NE(help.out.find("  lab "), std::string::npos) << help.out;
    // The word validate appears nowhere in the help, so the bare validate form is not listed.
    EXPECT_EQ(help.out.find("validate"), std::string::npos) << help.out;
}

TEST_F(LabValidate, AddressingOfNamedNetworks) {
    // Front joins back, back has no internet and vault is private; a has no interfaces.
    write("lab/lab.md",
          "---\nkind: Lab\nslug: demo\n"
          "networks:\n  - {name: front, subnet: 10.0.1.0/24, joins: [back]}\n"
          "  - {name: back, subnet: 10.0.2.0/24, internet: false}\n"
          "  - {name: vault, subnet: 192.168.5.0/28, private: true}\n"
          "machines:\n"
          "  - {name: web, image: \"img:1\", resources: {cpus: 1, mem: 512MiB},"
          " interfaces: [{network: front}, {network: back, address: 10.0.2.10}]}\n"
          "  - {name: db, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}, interfaces: [{network: back}]}\n"
          "  - {name: station, image: \"img:1\", resources: {cpus: 1, mem: 512MiB},"
          " interfaces: [{network: vault}]}\n"
          "  - {name: a, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n"
          "---\n");
    auto r = ruvictl({"lab", "validate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ok: demo (4 machine(s), 0 task(s), ttl 2h0m0s)\n"
              "network front 10.0.1.0/24, gateway 10.0.1.1, joins back\n"
              "network back 10.0.2.0/24, gateway 10.0.2.1, no internet\n"
              "network vault 192.168.5.0/28, private\n"
              "  web      eth0 front 10.0.1.2\n"
              "  web      eth1 back 10.0.2.10\n"
              "  db       eth0 back 10.0.2.2\n"
              "  station  eth0 vault 192.168.5.2\n"
              "  a        eth0 front 10.0.1.3\n");
}

TEST_F(LabValidate, TheWorkedAddressingExample) {
    write("lab/lab.md",
          "---\nkind: Lab\nslug: demo\n"
          "networks:\n  - {name: front, subnet: 10.0.1.0/24, joins: [back]}\n"
          "  - {name: back, subnet: 10.0.2.0/24, internet: false}\n"
          "machines:\n"
          "  - {name: web, image: \"img:1\", resources: {cpus: 1, mem: 512MiB},"
          " interfaces: [{network: front}, {network: back, address: 10.0.2.10}]}\n"
          "  - {name: db, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}, interfaces: [{network: back}]}\n"
          "---\n");
    auto r = ruvictl({"lab", "validate"});
    // Machine names are padded to the longest plus two: web and db give a column of 5, where
    // station in the previous test gave 9.
    EXPECT_EQ(r.out,
              "ok: demo (2 machine(s), 0 task(s), ttl 2h0m0s)\n"
              "network front 10.0.1.0/24, gateway 10.0.1.1, joins back\n"
              "network back 10.0.2.0/24, gateway 10.0.2.1, no internet\n"
              "  web  eth0 front 10.0.1.2\n"
              "  web  eth1 back 10.0.2.10\n"
              "  db   eth0 back 10.0.2.2\n");
}

TEST_F(LabValidate, ShorthandLessonWithEverySection) {
    // Uses the shorthand forms: one network with no name, tasks as a map, a 45m TTL, and blocks
    // for note, task with a done text, and details.
    write("lab/lab.md",
          "---\nkind: Lab\nslug: demo\nttl: 45m\n"
          "commands:\n  - {run: ls, note: list}\n  - {run: pwd, note: where}\n"
          "network: {subnet: 10.1.2.0/24}\n"
          "machines:\n"
          "  - {name: a, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n"
          "  - {name: station, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n"
          "tasks:\n  one: {machine: a, script: \"true\"}\n  two: {machine: station, script: \"! false\\ntrue\"}\n"
          "---\n"
          "Intro ![d](static/d.png).\n\n"
          "::note{kind=\"warning\"}\nCareful.\n::\n"
          "::task{id=\"one\" passes_when=\"it is done\"}\nDo one on [a](tab:a).\n::done\nGood.\n::\n::\n"
          "::details{summary=\"More\"}\nDetail.\n::\n"
          "::task{id=\"two\"}\nDo two.\n::\n");
    // spare.png is never referenced, so it must bring a notice rather than a refusal.
    write("lab/static/d.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(32, '\0'));
    write("lab/static/spare.png", std::string("\x89PNG\r\n\x1A\n", 8));
    // Written out of order: init scripts are listed sorted by name, and one without a timeout line
    // gets 60s.
    write("lab/scripts/init_20_b.sh", "#!/bin/sh\n# machine: station\n# timeout: 15\n");
    write("lab/scripts/init_10_a.sh", "#!/bin/sh\n# machine: a\n");
    // Any file not named init_ is left out with a notice, not refused.
    write("lab/scripts/notes.txt", "x");
    auto r = ruvictl({"lab", "validate"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only task one has passes_when and a done text, hence 1 of 2 for conditions and completed
    // texts; task two's script starting with ! draws the sh -e warning.
    EXPECT_EQ(
        r.out,
        "ok: demo (2 machine(s), 2 task(s), ttl 45m0s)\n"
        "network 10.1.2.0/24, gateway 10.1.2.1\n"
        "  a        10.1.2.2\n"
        "  station  10.1.2.3\n"
        "overview: 26 bytes\n"
        "commands: 2\n"
        "conditions: 1 of 2 tasks\n"
        "notes: 1\n"
        "folds: 1\n"
        "completed texts: 1 of 2 tasks\n"
        "init script: scripts/init_10_a.sh on a, timeout 60s\n"
        "init script: scripts/init_20_b.sh on station, timeout 15s\n"
        "picture \"spare.png\" is not referenced\n"
        "task \"two\" script line 1 starts with !, which never fails under sh -e; write if <cmd>; then exit 1; fi\n"
        "scripts/notes.txt is not an init script (only init_ files are sent) and was left out\n");
}

TEST_F(LabValidate, ExamAndPlaygroundNotices) {
    std::string front = "kind: Lab\nslug: demo\ncommands:\n  - {run: ls, note: list}\nmachines:\n" + kBox +
                        "tasks:\n  one: {machine: box, script: \"true\", auto: 10s}\n";
    std::string body =
        "::note\nN.\n::\n::details{summary=\"s\"}\nD.\n::\n::details{summary=\"t\"}\nE.\n::\n"
        "::task{id=\"one\" passes_when=\"p\"}\nDo [it](tab:box).\n::hint\nH.\n::\n::done\nYes.\n::\n::\n";
    write("lab/lab.md", "---\nmode: exam\n" + front + "---\n" + body);
    write("lab/static/unused.png", std::string("\x89PNG\r\n\x1A\n", 8));
    auto r = ruvictl({"lab", "validate"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The counts are still reported, then exam mode lists each feature it drops: commands, notes,
    // folds, completed texts, hints, auto intervals and conditions.
    EXPECT_EQ(r.out,
              "ok: demo (1 machine(s), 1 task(s), ttl 2h0m0s)\n"
              "commands: 1\n"
              "conditions: 1 of 1 tasks\n"
              "notes: 1\n"
              "folds: 2\n"
              "completed texts: 1 of 1 tasks\n"
              "exam: 1 useful command ignored\n"
              "exam: 1 note ignored\n"
              "exam: 2 folds ignored\n"
              "exam: completed texts ignored\n"
              "exam: 1 hint ignored\n"
              "exam: auto intervals ignored\n"
              "exam: conditions ignored\n"
              "picture \"unused.png\" is not referenced\n");

    write("lab/lab.md", "---\nmode: playground\n" + front + "---\n" + body);
    r = ruvictl({"lab", "validate"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Matched as one block, so playground drops only completed texts and conditions and prints no
    // other notice between them and the picture notice.
    EXPECT_NE(r.out.find("completed texts: 1 of 1 tasks\n"
                         "playground: completed texts ignored\n"
                         "playground: conditions ignored\n"
                         "picture \"unused.png\" is not referenced\n"),
              std::string::npos)
        << r.out;
}

TEST_F(LabValidate, RefusalsGoToStandardError) {
    expectRefusal(ruvictl({"lab", "validate"}), "open lab.yaml: no such file or directory");
    expectRefusal(ruvictl({"lab", "validate", "-f", "missing/lab.md"}),
                  "open missing/lab.yaml: no such file or directory");
    write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "---\n::task{id=\"one\"}\n");
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: line 8: task \"one\" is not closed, add :: before the next block");
    write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "---\n");
    write("lab/static/notes.png", "just some text\n");
    // Extension alone is not enough: the content is sniffed, and text in a png is refused.
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: picture \"notes.png\" is text/plain; charset=utf-8, not a png, jpeg, gif or webp");
    fs::remove_all(home.join("lab/static"));
    write("lab/scripts/init_a.sh", "#!/bin/sh\n# machine: web\n");
    // An init script must name a machine the lab declares.
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: scripts/init_a.sh runs on machine \"web\", which the lab does not declare");
    fs::remove_all(home.join("lab/scripts"));
    fs::create_directories(home.join("lab/scripts"));
    // An unreadable scripts directory is refused; root bypasses the permission, so the refusal is
    // checked only for other users.
    fs::permissions(home.join("lab/scripts"), fs::perms::none);
    auto r = ruvictl({"lab", "validate"});
    if (::geteuid() != 0) expectRefusal(r, "tasks: reading scripts/: open scripts: permission denied");
    // Permissions restored so the temporary home can be removed.
    fs::permissions(home.join("lab/scripts"), fs::perms::owner_all);
}

// Nothing outside the lab directory is read, whichever way the lab names it.
TEST_F(LabValidate, CannotReadOutsideTheLabDirectory) {
    write("outside/lab.md", "---\nkind: Lab\nslug: outside\nmachines:\n" + kBox + "---\nSecret overview.\n");
    write("outside/secret.md", "Secret.\n");
    write("outside/static/s.png", std::string("\x89PNG\r\n\x1A\n", 8));
    std::string outside = home.join("outside");
    std::string labYAML = "kind: Lab\nslug: demo\nmachines:\n" + kBox;
    auto instructions = [&](const std::string& path) {
        write("lab/lab.yaml", labYAML);
        write("lab/tasks.yaml",
              "tasks:\n  - {id: one, machine: box, script: \"true\", instructions: \"" + path + "\"}\n");
    };

    // Absolute paths and those climbing with .. are refused from their text, before any open.
    instructions(outside + "/secret.md");
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: task \"one\" instructions path \"" + outside + "/secret.md\" escapes the lab directory");
    instructions("../outside/secret.md");
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: task \"one\" instructions path \"../outside/secret.md\" escapes the lab directory");
    // A directory symlink and a file symlink pointing outside pass the text check but are refused
    // at open.
    fs::create_directory_symlink(outside, home.join("lab/shared"));
    instructions("shared/secret.md");
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: task \"one\" reading instructions shared/secret.md: open shared/secret.md: path leaves the "
                  "directory");
    fs::create_symlink("../outside/secret.md", home.join("lab/one.md"));
    instructions("one.md");
    expectRefusal(ruvictl({"lab", "validate"}),
                  "tasks: task \"one\" reading instructions one.md: open one.md: path leaves the directory");
    fs::remove_all(home.join("lab"));

    fs::create_directories(home.join("lab"));
    // The manifest itself may not be a symlink leading outside.
    fs::create_symlink(outside + "/lab.md", home.join("lab/lab.md"));
    expectRefusal(ruvictl({"lab", "validate"}), "open lab.md: path leaves the directory");
    fs::remove(home.join("lab/lab.md"));

    write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "---\n![s](static/s.png)\n");
    // A symlinked static directory is refused when the pictures are listed.
    fs::create_directory_symlink(outside + "/static", home.join("lab/static"));
    expectRefusal(ruvictl({"lab", "validate"}), "tasks: reading static/: open static: path leaves the directory");
}

// The bundled examples validate cleanly: no refusal and no notice.
TEST_F(LabValidate, ExamplesValidateWithoutNotices) {
    // Line prefixes a clean report may contain; any notice line starts with none of them and fails
    // the test.
    const char* sections[] = {"network ", "  ",      "overview: ",        "commands: ",   "conditions: ",
                              "notes: ",  "folds: ", "completed texts: ", "init script: "};
    int seen = 0;
    for (const auto& lab : fs::directory_iterator(fs::path(RUVICTL_SOURCE_DIR) / "examples")) {
        fs::path manifest = lab.path() / "lab.md";
        // An example may use either manifest form.
        if (!fs::exists(manifest)) manifest = lab.path() / "lab.yaml";
        auto r = ruvictl({"lab", "validate", "-f", manifest.string()});
        SCOPED_TRACE(manifest.string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The first line of each report names the example's own directory as the slug.
        EXPECT_TRUE(r.out.starts_with("ok: " + lab.path().filename().string() + " (")) << r.out;
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line))
            EXPECT_TRUE(std::any_of(std::begin(sections), std::end(sections), [&](auto s) {
                return line.starts_with(s);
            })) << line;
        seen++;
    }
    // Guards against an empty or misplaced examples directory passing unnoticed.
    EXPECT_GE(seen, 3);
}

}  // namespace
