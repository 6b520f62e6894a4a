// `ruvictl lab validate` on lab directories written to hurt whoever
// validates them: every one is refused at once, in little memory, with a
// message that is safe to print.
#include <sys/resource.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ruvictl_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBox = "  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n";
const std::string kPNG("\x89PNG\r\n\x1A\n", 8);

// What one validation cost.
struct Cost {
    testsupport::RunResult r;
    std::chrono::steady_clock::duration took;
    long peakKiB;  // the largest resident size any child of this test process has reached
};

class HostileLab : public testsupport::RuvictlTest {
protected:
    HostileLab() : RuvictlTest("lab") {}

    // Validates the lab in lab/ with a short time limit: a lab that makes
    // ruvictl wait for ever fails the test rather than hang it.
    Cost validate() {
        testsupport::RunRequest req;
        req.args = {"lab", "validate"};
        req.env = env();
        req.dir = home.join("lab");
        req.timeout = 10s;
        auto started = std::chrono::steady_clock::now();
        Cost c{testsupport::runRuvictl(req), {}, 0};
        c.took = std::chrono::steady_clock::now() - started;
        struct rusage ru {};
        ::getrusage(RUSAGE_CHILDREN, &ru);
        c.peakKiB = ru.ru_maxrss;
        return c;
    }
    // Refused quickly, in little memory, with exactly this message.
    void expectCheapRefusal(const std::string& message) {
        auto c = validate();
        EXPECT_EQ(c.r.failure, "");
        expectRefusal(c.r, message);
        expectCheap(c);
    }
    static void expectCheap(const Cost& c) {
        EXPECT_LT(c.took, 2s);
        EXPECT_LT(c.peakKiB, 128 * 1024);
    }

    void threeFileLab(const std::string& instructions = "tasks/user.md") {
        write("lab/lab.yaml", "kind: Lab\nslug: demo\nmachines:\n" + kBox);
        write("lab/tasks.yaml", "tasks:\n  - id: first\n    machine: box\n    instructions: " + instructions +
                                    "\n    script: \"true\"\n");
    }
    void documentLab(const std::string& body = "Hello.\n") {
        write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "---\n" + body);
    }
    // A file of `size` bytes that holds only `head` on disk.
    void sparse(const std::string& rel, const std::string& head, std::uintmax_t size) {
        write(rel, head);
        fs::resize_file(home.join(rel), size);
    }
    void fifo(const std::string& rel) {
        fs::create_directories(fs::path(home.join(rel)).parent_path());
        ASSERT_EQ(::mkfifo(home.join(rel).c_str(), 0600), 0);
    }
};

// One scalar of 64 KiB behind an anchor, 2000 times in a task's hints, the
// task 2000 times in the list: 86 KB of text that would decode to 256 GB.
std::string aliasBomb() {
    std::string t = "big: &s " + std::string(65536, 'x') + "\ntasks:\n  - &t\n    id: first\n    hints: [";
    for (int i = 0; i < 2000; i++) t += i ? ", *s" : "*s";
    t += "]\n";
    for (int i = 0; i < 2000; i++) t += "  - *t\n";
    return t;
}

}  // namespace

TEST_F(HostileLab, AliasBombsAreRefusedNamingTheFile) {
    threeFileLab();
    write("lab/tasks.yaml", aliasBomb());
    auto c = validate();
    expectCheap(c);
    EXPECT_EQ(c.r.status, 1) << c.r.err << c.r.failure;
    EXPECT_TRUE(c.r.err.starts_with("tasks: tasks.yaml: line 5, column ")) << c.r.err;
    EXPECT_TRUE(c.r.err.ends_with(": aliases expand to more than 4194304 bytes\n")) << c.r.err;

    // The same in a document's front matter.
    std::string list = "[*s";
    for (int i = 0; i < 100; i++) list += ", *s";
    documentLab();
    write("lab/lab.md", "---\nkind: Lab\nslug: demo\nmachines:\n" + kBox + "big: &s " + std::string(65536, 'x') +
                            "\nmore: " + list + "]\n---\n");
    c = validate();
    expectCheap(c);
    EXPECT_EQ(c.r.status, 1) << c.r.err << c.r.failure;
    EXPECT_TRUE(c.r.err.starts_with("manifest: lab.md: line 7, column ")) << c.r.err;

    // An alias inside the node it names would decode for ever.
    fs::remove(home.join("lab/lab.md"));
    write("lab/tasks.yaml", "tasks: &a [*a]\n");
    expectCheapRefusal("tasks: tasks.yaml: line 1, column 12: alias refers to a node that contains it");
}

TEST_F(HostileLab, SomeReuseThroughAliasesStillLoads) {
    threeFileLab();
    write("lab/tasks/user.md", "Do it.\n");
    write("lab/tasks.yaml", "tasks:\n  - id: first\n    machine: box\n    instructions: tasks/user.md\n"
                            "    hints: [&h \"" + std::string(1000, 'h') + "\", *h, *h]\n    script: \"true\"\n");
    auto c = validate();
    EXPECT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_EQ(c.r.out.substr(0, 31), "ok: demo (1 machine(s), 1 task(");
}

// FIFOs would block the read for ever; a sparse file of 64 GiB would be
// read whole; a picture or a script far over its limit is refused from its
// size, without being read.
TEST_F(HostileLab, OnlyRegularFilesOfBoundedSizeAreRead) {
    threeFileLab();
    fifo("lab/tasks/user.md");
    expectCheapRefusal(
        "tasks: task \"first\" reading instructions tasks/user.md: open tasks/user.md: not a regular file");

    threeFileLab("tasks/big.md");
    sparse("lab/tasks/big.md", "# Huge\n", std::uintmax_t{64} << 30);
    expectCheapRefusal(
        "tasks: task \"first\" reading instructions tasks/big.md: open tasks/big.md: larger than 4194304 bytes");

    fs::remove_all(home.join("lab"));
    documentLab("![x](static/x.png)\n");
    fifo("lab/static/x.png");
    expectCheapRefusal("open static/x.png: not a regular file");

    fs::remove(home.join("lab/static/x.png"));
    sparse("lab/static/x.png", kPNG + std::string(32, '\0'), std::uintmax_t{2} << 30);
    expectCheapRefusal("tasks: picture \"x.png\" is 2147483648 bytes, max 1048576");

    fs::remove_all(home.join("lab/static"));
    documentLab();
    fifo("lab/scripts/init_20_x.sh");
    expectCheapRefusal("open scripts/init_20_x.sh: not a regular file");

    fs::remove(home.join("lab/scripts/init_20_x.sh"));
    sparse("lab/scripts/init_20_x.sh", "#!/bin/sh\n# machine: box\n", std::uintmax_t{1} << 30);
    expectCheapRefusal("tasks: scripts/init_20_x.sh is 1073741824 bytes, max 65536");

    // At their limits they are read whole and pass.
    fs::remove(home.join("lab/scripts/init_20_x.sh"));
    std::string script = "#!/bin/sh\n# machine: box\n";
    write("lab/scripts/init_20_x.sh", script + std::string(65536 - script.size(), '\n'));
    write("lab/static/x.png", kPNG + std::string(1048576 - kPNG.size(), '\0'));
    auto c = validate();
    EXPECT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_EQ(c.r.err, "");
}

// Names and texts of the lab reach the terminal with their control
// characters escaped, in notices and in refusals.
TEST_F(HostileLab, ControlCharactersAreEscaped) {
    documentLab();
    write("lab/scripts/README\x1b]0;owned\a", "x");
    auto c = validate();
    EXPECT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_NE(c.r.out.find("scripts/README\\x1b]0;owned\\a is not an init script"), std::string::npos) << c.r.out;
    EXPECT_EQ(c.r.out.find('\x1b'), std::string::npos);

    fifo("lab/static/p\x1b[2J\x9b.png");
    expectCheapRefusal("open static/p\\x1b[2J\\x9b.png: not a regular file");
}

// Memory running out is an error with status 1, like any other, and never
// an abort: 20 pictures of 1 MiB under an address-space limit of 24 MiB.
TEST_F(HostileLab, MemoryRunningOutIsAnErrorNotAnAbort) {
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    std::string refs;
    for (int i = 0; i < 20; i++) {
        write(fmt::format("lab/static/p{:02}.png", i), kPNG + std::string(1048576 - kPNG.size(), '\0'));
        refs += fmt::format("![p](static/p{:02}.png)\n", i);
    }
    documentLab(refs);
    testsupport::RunRequest req;
    req.args = {"-c", "ulimit -v 24576 && exec \"$0\" lab validate", RUVICTL_BINARY};
    req.env = env();
    req.dir = home.join("lab");
    req.timeout = 10s;
    auto r = testsupport::run("/bin/sh", req);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "out of memory\n");
}
