// Asking before a change: answers typed at a terminal, and no terminal.
#include "cli/confirm.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>

#include "capture.h"

namespace {

// A terminal whose input the test types at its leader side; the program
// reads the follower, in the line mode a shell leaves it in.
struct Typed {
    int leader = -1, follower = -1;
    Typed() {
        leader = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (leader < 0 || ::grantpt(leader) != 0 || ::unlockpt(leader) != 0) return;
        follower = ::open(::ptsname(leader), O_RDWR | O_NOCTTY);
    }
    ~Typed() {
        if (follower >= 0) ::close(follower);
        if (leader >= 0) ::close(leader);
    }
    void type(const std::string& s) { ASSERT_EQ(::write(leader, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

}  // namespace

TEST(AskYes, ReadsOneAnswerFromATerminal) {
    const std::string question = "Delete data.csv from web? Students can no longer download it.";
    struct Case {
        std::string typed;  // "\x04" is the end of input (Ctrl-D)
        bool approved;
    };
    const Case cases[] = {
        {"y\n", true}, {"  YES \n", true}, {"Yes\n", true}, {"n\n", false},
        {"\n", false}, {"yess\n", false},  {"\x04", false},
    };
    for (const auto& c : cases) {
        Typed term;
        ASSERT_GE(term.follower, 0);
        term.type(c.typed + "left for the next reader\n");
        testcli::Captured out;
        auto st = cli::askYes(false, question, term.follower, out.file());
        EXPECT_EQ(static_cast<bool>(st), c.approved) << c.typed;
        if (!c.approved) {
            EXPECT_EQ(st.error().message(), "not done") << c.typed;
        }
        EXPECT_EQ(out.text(), question + "\nProceed? [y/N] ") << c.typed;
        // Only the one line was taken.
        char rest[64] = {};
        ASSERT_GT(::read(term.follower, rest, sizeof rest - 1), 0);
        EXPECT_EQ(std::string(rest), "left for the next reader\n") << c.typed;
    }
}

TEST(AskYes, WithoutATerminalNothingIsAsked) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
    testcli::Captured out;
    auto st = cli::askYes(false, "Delete x from web?", fds[0], out.file());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not done: Delete x from web? Run it in a terminal to answer, or add --yes");
    EXPECT_EQ(out.text(), "");
    // --yes approves without asking, terminal or not.
    EXPECT_TRUE(cli::askYes(true, "Delete x from web?", fds[0], out.file()));
    EXPECT_EQ(out.text(), "");
    ::close(fds[0]);
    ::close(fds[1]);
}
