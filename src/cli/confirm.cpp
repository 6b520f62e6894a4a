#include "cli/confirm.h"

#include <unistd.h>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/files.h"

namespace cli {

namespace {

// One line, read a byte at a time so that nothing after it is taken from
// the terminal; the end of input or a failed read ends it too.
std::string readLine(int in) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        line += c;
    }
}

std::string trimmedLower(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    std::string out(s.substr(b, e - b + 1));
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

}  // namespace

base::Status askYes(bool yes, std::string_view question, int in, std::FILE* out) {
    if (yes) return {};
    if (!base::charDevice(in))
        return base::failf("not done: {} Run it in a terminal to answer, or add --yes", question);
    fmt::print(out, "{}\nProceed? [y/N] ", question);
    std::fflush(out);
    std::string answer = trimmedLower(readLine(in));
    if (answer == "y" || answer == "yes") return {};
    return base::fail("not done");
}

void yesFlag(command::Command& cmd, bool* yes) {
    cmd.flags().addBool(yes, "yes", 0, false, "proceed without asking (needed without a terminal)");
}

}  // namespace cli
