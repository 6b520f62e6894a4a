// The standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace base::http {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view statusText(int status);
// The status as a status line shows it: "404 Not Found", or "599" alone.
std::string statusLine(int status);

}  // namespace base::http
