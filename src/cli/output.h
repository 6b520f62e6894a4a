// The shared pieces of text and JSON output: the JSON printer, aligned
// tables with optional colour, and the ways lifetimes are written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "base/report.h"
#include "base/time.h"
#include "cli/globals.h"

namespace cli {

// One table cell; `code` is a terminal colour parameter ("2" dim, "31" red,
// "32" green, "33" yellow) or empty.
struct gcell {
    std::string text;
    std::string code;
};

// Columns padded to the widest cell (in code points) plus two blanks; the
// last cell of a row is never padded.
std::string grid(const std::vector<std::vector<gcell>>& rows);

// Writes text to the command's output, flushed; a write that fails (a full
// disk, a closed pipe) is the command's error, so that output cut short
// never passes for the whole of it.
base::Status writeOut(std::FILE* out, std::string_view text);
// The JSON document, indented by two blanks, and a line feed, on out.
base::Status emitJSON(std::FILE* out, const base::Json& v);

// How every command shows its result: the record's JSON with -o json,
// else the text render(record) gives.
template <class T, class Render>
base::Status emit(std::FILE* out, const T& record, Render&& render) {
    if (output == "json") return emitJSON(out, base::toJSON(record));
    return writeOut(out, render(record));
}
// The same for an operation's result: its error as it came, else emit.
template <class T, class Render>
base::Status emit(std::FILE* out, const base::Result<T>& r, Render&& render) {
    if (!r) return base::fail(r.error());
    return emit(out, *r, std::forward<Render>(render));
}

// An operation's lines on the command's output (dropped when out is null,
// as for JSON output), its progress on the error stream when that is a
// terminal.
class StreamReport : public base::Report {
public:
    StreamReport(std::FILE* out, std::FILE* err);
    explicit StreamReport(std::FILE* out) : StreamReport(out, nullptr) {}  // no progress
    void line(std::string_view text) override;
    void progress(std::string_view text) override;
    bool showsProgress() const override { return terminal_; }

private:
    std::FILE* out_;
    std::FILE* err_;
    bool terminal_;
};

// Remaining lifetimes: 45s, 12m, 2h5m, 1d2h.
std::string humanDuration(base::Duration d);
// "-" for ended sessions, else the time left or "expired".
std::string ttlDisplay(std::string_view state, const base::Time& deadline);
// The first 8 characters of a session, exec or CLI-session id.
std::string shortID(std::string_view id);
// "1 task", "0 tasks", "3 tasks".
std::string counted(std::int64_t n, std::string_view noun);

}  // namespace cli
