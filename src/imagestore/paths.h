// Lexical path operations on slash-separated archive names.
#pragma once

#include <string>
#include <string_view>

namespace imagestore {

// Removes repeated and trailing slashes, "." components and the ".."
// components that can be resolved; "" becomes ".".
std::string cleanPath(std::string_view p);
// Everything before the last slash, cleaned ("." when there is none).
std::string pathDir(std::string_view p);
// The last element (after trailing slashes are dropped).
std::string_view pathBase(std::string_view p);
std::string pathJoin(std::string_view dir, std::string_view name);

}  // namespace imagestore
