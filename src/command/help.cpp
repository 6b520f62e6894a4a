// Generated help and usage texts.
#include <algorithm>

#include <fmt/format.h>

#include "command/command.h"

namespace command {

namespace {

// Takes the vector by value, so removing hidden flags and sorting by name leave the caller's list
// as it was. The left columns are all built first so that width is the longest of them. Returns an
// empty string when there are no flags or all are hidden, and callers use that to leave out the
// heading.
std::string flagLines(std::vector<Flag*> flags) {
    std::erase_if(flags, [](const Flag* f) { return f->hidden(); });
    std::ranges::sort(flags, {}, &Flag::name);
    std::vector<std::string> left;
    std::size_t width = 0;
    for (const Flag* f : flags) {
        // Both forms start "--name" at column 6: "  -v, " is six characters, the same as the six
        // spaces of a flag with no shorthand, so long names line up.
        std::string l = f->shorthand() ? fmt::format("  -{}, --{}", f->shorthand(), f->name())
                                       : fmt::format("      --{}", f->name());
        if (!f->typeName().empty()) l += fmt::format(" {}", f->typeName());
        width = std::max(width, l.size());
        left.push_back(std::move(l));
    }
    std::string out;
    for (std::size_t i = 0; i < flags.size(); i++) {
        // Each left column is padded to the common width plus three spaces. With widths 14 and 20,
        // the usage text of both rows starts at column 23.
        out += fmt::format("{:<{}}   {}", left[i], width, flags[i]->usage());
        if (!flags[i]->defaultText().empty()) out += fmt::format(" (default {})", flags[i]->defaultText());
        out += '\n';
    }
    return out;
}

}  // namespace

std::string Command::usageText() {
    // Runs before ownFlags and inheritedFlags are read below, so anything it adds shows up in the
    // flag sections.
    ensureBuiltinFlags();
    std::string out = "Usage:\n";
    if (runnable()) out += fmt::format("  {}\n", useLine());
    if (hasVisibleChildren()) out += fmt::format("  {} [command]\n", commandPath());
    if (!aliases.empty()) out += fmt::format("\nAliases:\n  {}, {}\n", name(), fmt::join(aliases, ", "));
    if (!example.empty()) out += fmt::format("\nExamples:\n{}\n", example);
    if (hasVisibleChildren()) {
        // Only visible children set the width, so a long hidden name cannot widen the command
        // column.
        std::size_t width = 0;
        for (const auto& c : children_)
            if (!c->hidden) width = std::max(width, c->name().size());
        out += "\nAvailable Commands:\n";
        for (const auto& c : children_)
            if (!c->hidden) out += fmt::format("  {:<{}}  {}\n", c->name(), width, c->shortText);
    }
    if (auto own = flagLines(ownFlags()); !own.empty()) out += "\nFlags:\n" + own;
    if (auto inherited = flagLines(inheritedFlags()); !inherited.empty()) out += "\nGlobal Flags:\n" + inherited;
    if (hasVisibleChildren())
        out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", commandPath());
    return out;
}

std::string Command::helpText() {
    // Prefers the long text over the short one. Trailing newlines are trimmed so that exactly one
    // blank line separates it from the usage.
    std::string_view about = longText.empty() ? shortText : longText;
    while (about.ends_with('\n')) about.remove_suffix(1);
    std::string usage = usageText();
    // With no text at all, the usage is returned alone, without leading blank lines.
    if (about.empty()) return usage;
    return fmt::format("{}\n\n{}", about, usage);
}

}  // namespace command
