// The shared pieces of text and JSON output: the JSON printer, aligned
// tables with optional colour, and the ways lifetimes are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "base/time.h"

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

// Writes the JSON document, indented by two blanks, and a line feed to
// standard output.
base::Status printJSONValue(const base::Json& v);
template <class T>
base::Status printJSON(const T& record) {
    return printJSONValue(base::toJSON(record));
}

// Remaining lifetimes: 45s, 12m, 2h5m, 1d2h.
std::string humanDuration(base::Duration d);
// "-" for ended sessions, else the time left or "expired".
std::string ttlDisplay(std::string_view state, const base::Time& deadline);
// The first 8 characters of a session, exec or CLI-session id.
std::string shortID(std::string_view id);
// "1 task", "0 tasks", "3 tasks".
std::string counted(std::int64_t n, std::string_view noun);

}  // namespace cli
