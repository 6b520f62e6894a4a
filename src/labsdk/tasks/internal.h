// Helpers shared by the units of the lab loader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
// trimSpace and hasLineBreak: the lab format trims and splits texts the same
// way in the manifest and in the tasks.
#include "labsdk/manifest/internal.h"
#include "labsdk/tasks/tasks.h"

namespace tasks {

// Is the code point at s[i] white space? `len` gets its length in bytes.
bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& len);
bool hasSpace(std::string_view s);

// A relative path named in a lab, cleaned; nullopt when it leaves the lab
// directory (absolute, "..", or starting with "../").
std::optional<std::string> labPath(std::string_view name);
// A value that names a markdown file rather than holding inline text.
bool isMarkdownPath(std::string_view value);

// A text that may reference pictures and link to machines and tasks, with
// the subject messages name it by.
struct Referencing {
    std::string subject;
    std::string_view text;
};
std::vector<Referencing> referencingStrings(const Resolved& r);

}  // namespace tasks
