// Shell completion. The scripts that `completion <shell>` prints call the
// program back as
//
//     prog __complete <words after the program name...> <word being completed>
//
// (or __completeNoDesc). It answers one candidate per line, "value" or
// "value<TAB>description", then a last line ":<directive>", the directive
// being a sum of the bits below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace command {

class Command;

enum Directive : unsigned {
    completeDefault = 0,
    completeError = 1,    // offer nothing
    completeNoSpace = 2,  // no blank after the completed word
    completeNoFiles = 4,  // no fallback to file names when there is no candidate
};

struct Completion {
    std::string value;
    std::string description;
};

struct Completions {
    std::vector<Completion> items;
    unsigned directive = completeDefault;
};

// The candidates for the last word, given the words before it.
Completions complete(Command& root, const std::vector<std::string>& words);
// The protocol's answer text.
std::string formatCompletions(const Completions& c, bool descriptions);

// The scripts, for a program called `name`.
std::string bashScript(std::string_view name);
std::string zshScript(std::string_view name);
std::string fishScript(std::string_view name);
std::string powershellScript(std::string_view name);

}  // namespace command
