#include "cli/output.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "cli/globals.h"

namespace cli {

std::string grid(const std::vector<std::vector<gcell>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); i++) {
            if (widths.size() <= i) widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], base::runeCount(row[i].text));
        }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); i++) {
            const gcell& c = row[i];
            if (colour && !c.code.empty() && !c.text.empty())
                out += fmt::format("\x1b[{}m{}\x1b[0m", c.code, c.text);
            else
                out += c.text;
            if (i + 1 < row.size()) out.append(widths[i] - base::runeCount(c.text) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

base::Status printJSONValue(const base::Json& v) {
    std::string text = base::encodeJSON(v, true);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::sysError("write", "/dev/stdout", errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string humanDuration(base::Duration d) {
    using namespace std::chrono;
    double secs = duration<double>(d).count();
    if (d < minutes(1)) return fmt::format("{}s", static_cast<std::int64_t>(std::llround(secs)));
    if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
    std::int64_t h = duration_cast<hours>(d).count();
    if (d >= hours(24)) return fmt::format("{}d{}h", h / 24, h % 24);
    return fmt::format("{}h{}m", h, duration_cast<minutes>(d).count() % 60);
}

std::string ttlDisplay(std::string_view state, const base::Time& deadline) {
    if (state == "destroyed" || state == "failed") return "-";
    auto left = deadline.since(base::Time::now());
    if (left > base::Duration::zero()) return humanDuration(left);
    return "expired";
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string counted(std::int64_t n, std::string_view noun) {
    if (n == 1) return fmt::format("1 {}", noun);
    return fmt::format("{} {}s", n, noun);
}

}  // namespace cli
