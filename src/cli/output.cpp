/*
 * Implements the shared output helpers: grid lays cells into aligned columns with optional colour,
 * and writeOut and emitJSON put text on a stream, turning a short write or a failed flush into an
 * error. StreamReport sends lines to the output and progress only to an error stream that is a
 * terminal; the rest format durations, ids and counts.
 */
#include "cli/output.h"

#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "cli/globals.h"

namespace cli {

std::string grid(const std::vector<std::vector<gcell>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); i++) {
            // The first pass lets rows be ragged: widths grows to the longest row, and each width
            // is the most code points of any cell in that column.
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
            // Padding counts code points, and escapes wrap only the text, so colour never shifts a
            // column: with width 5, a cell "ab" is followed by 3+2 blanks.
            if (i + 1 < row.size()) out.append(widths[i] - base::runeCount(c.text) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

base::Status writeOut(std::FILE* out, std::string_view text) {
    // errno is cleared first, so a failure that sets none reports EIO instead of a stale code.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
        return base::fail(base::sysError("write", "/dev/stdout", errno ? errno : EIO));
    return {};
}

base::Status emitJSON(std::FILE* out, const base::Json& v) {
    std::string text = base::encodeJSON(v, true);
    text += '\n';
    return writeOut(out, text);
}

StreamReport::StreamReport(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), terminal_(err && base::charDevice(::fileno(err))) {}

void StreamReport::line(std::string_view text) {
    if (!out_) return;
    fmt::print(out_, "{}\n", text);
    std::fflush(out_);
}

void StreamReport::progress(std::string_view text) {
    if (!terminal_) return;
    // An empty text clears the line: a carriage return, then erase to the end of the line.
    if (text.empty())
        fmt::print(err_, "\r\033[K");
    else
        fmt::print(err_, "\r{}", text);
    std::fflush(err_);
}

std::string humanDuration(base::Duration d) {
    using namespace std::chrono;
    double secs = duration<double>(d).count();
    // Under a minute, the time is rounded to whole seconds, so 59.6s prints as "60s".
    if (d < minutes(1)) return fmt::format("{}s", static_cast<std::int64_t>(std::llround(secs)));
    if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
    std::int64_t h = duration_cast<hours>(d).count();
    // From 24 hours on, only days and leftover hours show: 26h prints as 1d2h and the minutes are
    // dropped.
    if (d >= hours(24)) return fmt::format("{}d{}h", h / 24, h % 24);
    return fmt::format("{}h{}m", h, duration_cast<minutes>(d).count() % 60);
}

std::string ttlDisplay(std::string_view state, const base::Time& deadline) {
    if (state == "destroyed" || state == "failed") return "-";
    auto left = deadline.since(base::Time::now());
    if (left > base::Duration::zero()) return humanDuration(left);
    return "expired";
}

// An id shorter than 8 characters comes back whole.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string counted(std::int64_t n, std::string_view noun) {
    if (n == 1) return fmt::format("1 {}", noun);
    return fmt::format("{} {}s", n, noun);
}

}  // namespace cli
