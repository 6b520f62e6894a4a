#include "cli/confirm.h"

#include <unistd.h>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace cli {

namespace {

// One line of input (without its line feed), read a byte at a time so
// that nothing after it is taken from the terminal; the end of input or an
// error ends it. A character device need not be a terminal (/dev/zero):
// past max bytes it is no answer anyway.
std::string readLine(int fd, std::size_t max = 1024) {
    std::string line;
    while (line.size() <= max) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace

base::Status askYes(bool yes, std::string_view question, int in, std::FILE* out) {
    if (yes) return {};
    if (!base::charDevice(in))
        return base::failf("not done: {} Run it in a terminal to answer, or add --yes", question);
    // The question carries names people chose: they must not drive the
    // terminal.
    std::string ask = fmt::format("{}\nProceed? [y/N] ", base::escapeControls(question, true));
    std::fwrite(ask.data(), 1, ask.size(), out);
    std::fflush(out);
    std::string answer = base::toLower(base::trimSpace(readLine(in)));
    if (answer == "y" || answer == "yes") return {};
    return base::fail("not done");
}

void yesFlag(command::Command& cmd, bool* yes) {
    cmd.flags().addBool(yes, "yes", 0, false, "proceed without asking (needed without a terminal)");
}

}  // namespace cli
