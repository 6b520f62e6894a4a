// Lexical operations on slash-separated paths: file names and archive
// entry names alike. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The path cleaned lexically: repeated and trailing slashes removed, "."
// elements dropped, ".." elements folded into what they follow where
// possible (and dropped at the root). The empty path becomes ".".
std::string cleanPath(std::string_view p);
// a and b joined with one slash, then cleaned; an empty side is left out.
std::string joinPath(std::string_view a, std::string_view b);
// Everything before the last slash, cleaned; "." when there is none.
std::string dirName(std::string_view p);
// The last element, trailing slashes dropped: a view into p ("." for "",
// "/" for the root).
std::string_view baseName(std::string_view p);

}  // namespace base
