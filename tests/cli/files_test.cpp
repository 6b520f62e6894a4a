// Lab file names and sizes, and an upload's progress on a terminal.
#include "cli/files.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "capture.h"
#include "cli/output.h"
#include "support/object_store_standin.h"
#include "support/platform_standin.h"
#include "support/tempdir.h"

using testsupport::Answer;

// Below 1024 the count is printed in whole bytes; above it, one decimal in the largest unit
// reached. 1048575 is still under 1 MiB yet prints as "1024.0 KiB" after rounding.
TEST(LabFiles, HumanSize) {
    std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {5 * 1048576 + 524288, "5.5 MiB"},
        {1073741824, "1.0 GiB"},
        {3LL * 1073741824 + 107374182, "3.1 GiB"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(cli::humanSize(n), want) << n;
}

// A name is 1 to 64 ASCII letters, digits, dots, dashes or underscores, and it must start with a
// letter or digit. That rules out ".env", "-x", "_x", spaces, slashes and "é".
TEST(LabFiles, Names) {
    for (std::string ok : std::vector<std::string>{"a", "data.csv", "Z9_x-y.tar.gz", "0", std::string(64, 'a')})
        EXPECT_TRUE(cli::validLabFileName(ok)) << ok;
    for (std::string bad :
         std::vector<std::string>{"", ".env", "-x", "_x", "a b", "a/b", "é.txt", "a\n", std::string(65, 'a')})
        EXPECT_FALSE(cli::validLabFileName(bad)) << bad;
    EXPECT_EQ(cli::checkLabFileName("a b").error().message(),
              "\"a b\" cannot be a lab file name. Use 1 to 64 letters, digits, dots, dashes and underscores, "
              "starting with a letter or digit.");
}

namespace {

// A terminal pair: the program writes to the follower, the test reads what
// reached the leader.
struct Terminal {
    int leader = -1;
    std::FILE* follower = nullptr;
    // The follower is put in raw mode, which turns off output processing, so the bytes the program
    // writes reach the leader unchanged.
    Terminal() {
        leader = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (leader < 0 || ::grantpt(leader) != 0 || ::unlockpt(leader) != 0) return;
        int fd = ::open(::ptsname(leader), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        follower = ::fdopen(fd, "w");
    }
    ~Terminal() {
        if (follower) std::fclose(follower);
        if (leader >= 0) ::close(leader);
    }
    // Reads until no byte arrives for 200ms, so each call returns what was written since the
    // previous call.
    std::string read() {
        std::string out;
        char buf[256];
        pollfd p{leader, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) {
            ssize_t n = ::read(leader, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

}  // namespace

// 2500 bytes in 1000-byte parts makes three parts of 1000, 1000 and 500. Progress is reported
// after each part: 1000/2500 = 40%, then 80%, then 100%, out of 2500/1024 ≈ 2.4 KiB.
TEST(LabFiles, UploadShowsProgressOnATerminalOnly) {
    testsupport::TempDir dir;
    std::string data(2500, 'x');
    std::ofstream(dir.join("data.bin"), std::ios::binary) << data;
    testsupport::PlatformStandIn api;
    testsupport::ObjectStoreStandIn store;
    api.on("POST", "/v1/labs/web/files",
           Answer::json({{"name", "data.bin"}, {"size", 2500}, {"part_size", 1000}, {"parts", 3}}));
    // Each URL request asks for one part; the answer gives that part its own signed URL, with a
    // size of 500 for part 3.
    api.on("POST", "/v1/labs/web/files/data.bin/urls", [&](const testsupport::RecordedRequest& r) {
        auto n = r.json()["parts"][0].get<std::int64_t>();
        return Answer::json(
            {{"urls", {{{"n", n}, {"url", store.signedURL("p" + std::to_string(n))}, {"size", n < 3 ? 1000 : 500}}}}});
    });
    api.on("POST", "/v1/labs/web/files/data.bin/complete", Answer::json({{"name", "data.bin"}, {"state", "ready"}}));
    auto c = client::New(api.url(), "tok");
    auto d = base::ConfinedDir::open(dir.path());
    ASSERT_TRUE(d);

    Terminal term;
    ASSERT_TRUE(term.follower);
    testcli::Captured out, notTerminal;
    // Both reports print results to the same capture; progress goes either to the terminal or to a
    // plain file.
    cli::StreamReport toTerm(out.file(), term.follower), toFile(out.file(), notTerminal.file());
    auto ctx = base::Context::background();
    auto st = cli::uploadLabFile(ctx, toTerm, c, "web", *d, "data.bin", "data.bin");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(out.text(), "uploaded data.bin (2.4 KiB)\n");
    // After the last percentage the line is cleared with a carriage return and
    // erase-to-end-of-line, so no progress text is left on screen.
    EXPECT_EQ(term.read(), "\rdata.bin 40% of 2.4 KiB\rdata.bin 80% of 2.4 KiB\rdata.bin 100% of 2.4 KiB\r\033[K");
    EXPECT_EQ(store.puts().size(), 3u);

    // Not a terminal: nothing on the error stream. A failure still clears the
    // line on a terminal, and names the file.
    st = cli::uploadLabFile(ctx, toFile, c, "web", *d, "data.bin", "data.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(notTerminal.text(), "");
    // The 403 body's error text is reported, prefixed with the file's name.
    api.on("POST", "/v1/labs/web/files", Answer::json({{"error", "quota reached"}}, 403));
    st = cli::uploadLabFile(ctx, toTerm, c, "web", *d, "data.bin", "data.bin");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "uploading data.bin: quota reached");
    EXPECT_EQ(term.read(), "\r\033[K");

    // Only regular files go up.
    std::filesystem::create_directory(dir.join("folder"));
    std::filesystem::create_symlink("data.bin", dir.join("link"));
    // Errors use the display name passed in, "files/<name>", not the name inside the directory.
    for (const char* name : {"folder", "link"}) {
        st = cli::uploadLabFile(ctx, toTerm, c, "web", *d, name, std::string("files/") + name);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), std::string("files/") + name + " is not a regular file.");
    }
    // Three creates: two successful uploads and the refused one. The folder and the symlink were
    // rejected before any request was sent.
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/files").size(), 3u);
}
