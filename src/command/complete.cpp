/*
 * Produces shell completion candidates. The last word is the one being completed. find() on the
 * earlier words picks the command, and scan re-reads what is left the way parsing would, but
 * without storing values. It records positionals, whether "--" was seen, which flags appeared, and
 * a flag still waiting for its value. complete then tries flag values, flag names, the command's
 * own completer, child names and directives, in that order. formatCompletions renders the result
 * as protocol lines.
 */
#include "command/complete.h"

#include <algorithm>
#include <set>

#include "command/command.h"

namespace command {

namespace {

// What the words before the one being completed say.
struct Scan {
    Args positional;
    bool dash = false;
    Flag* pending = nullptr;  // the last word is a flag waiting for its value
    // Flags seen here are not offered again unless they are repeatable.
    std::set<const Flag*> seen;
};

Scan scan(const Command& cmd, const Args& words) {
    Scan s;
    for (std::size_t i = 0; i < words.size(); i++) {
        std::string_view a = words[i];
        if (s.dash) {
            s.positional.emplace_back(a);
        } else if (a == "--") {
            s.dash = true;
        } else if (a.starts_with("--")) {
            std::size_t eq = a.find('=');
            // An unknown long flag is skipped without consuming the next word, unlike a known
            // non-boolean flag.
            Flag* f = cmd.flag(a.substr(2, eq == std::string_view::npos ? eq : eq - 2));
            if (!f) continue;
            s.seen.insert(f);
            if (eq != std::string_view::npos || f->isBool()) continue;
            // The value is skipped when a later word exists; otherwise the word being completed is
            // that value.
            if (i + 1 < words.size())
                i++;
            else
                s.pending = f;
        } else if (a.size() > 1 && a[0] == '-') {
            // This follows parsing's cluster rule: it stops at an unknown letter or at the first
            // non-boolean letter. A value attached in the same word, as in "-ojson", leaves
            // nothing pending.
            for (std::size_t j = 1; j < a.size(); j++) {
                Flag* f = cmd.flagShort(a[j]);
                if (!f) break;
                s.seen.insert(f);
                if (f->isBool()) continue;
                if (j + 1 == a.size()) {
                    if (i + 1 < words.size())
                        i++;
                    else
                        s.pending = f;
                }
                break;
            }
        } else {
            s.positional.emplace_back(a);
        }
    }
    return s;
}

Completions flagValues(Command& cmd, const Flag& f, std::string_view prefix, std::string_view toComplete) {
    if (f.valuesFn()) {
        // The callback sees only the text after the prefix, for example "js" from "--output=js".
        // The prefix is put back on each candidate so the shell replaces the whole word. Callback
        // results are not filtered here.
        Completions c = f.valuesFn()(cmd, toComplete.substr(prefix.size()));
        for (auto& item : c.items) item.value.insert(0, prefix);
        return c;
    }
    // With no items and the default directive, the shell falls back to file names.
    if (f.values().empty()) return {};  // let the shell offer file names
    Completions c{{}, completeNoFiles};
    for (const auto& v : f.values()) {
        std::string value = std::string(prefix) + v;
        if (value.starts_with(toComplete)) c.items.push_back({std::move(value), ""});
    }
    return c;
}

Completions flagNames(const Command& cmd, const Scan& s, std::string_view toComplete) {
    Completions c{{}, completeNoFiles};
    std::vector<Flag*> flags = cmd.visibleFlags();
    // Flags are sorted by name so the candidate order is stable.
    std::ranges::sort(flags, {}, &Flag::name);
    for (const Flag* f : flags) {
        if (f->hidden() || (s.seen.contains(f) && !f->repeatable())) continue;
        std::string name = "--" + f->name();
        if (name.starts_with(toComplete)) c.items.push_back({name, f->usage()});
        // Short forms are skipped once the user has typed "--", and for flags without a shorthand.
        if (!f->shorthand() || toComplete.starts_with("--")) continue;
        std::string shortName = {'-', f->shorthand()};
        if (shortName.starts_with(toComplete)) c.items.push_back({shortName, f->usage()});
    }
    return c;
}

Completions childNames(const Command& cmd, std::string_view toComplete) {
    Completions c{{}, completeNoFiles};
    for (const auto& child : cmd.children()) {
        if (child->hidden) continue;
        // A child whose name matches is listed once by name. Otherwise only its first matching
        // alias is listed.
        if (child->name().starts_with(toComplete)) {
            c.items.push_back({std::string(child->name()), child->shortText});
            continue;
        }
        for (const auto& alias : child->aliases)
            if (alias.starts_with(toComplete)) {
                c.items.push_back({alias, child->shortText});
                break;
            }
    }
    // When no child matches but the command can run itself, the default directive lets the shell
    // offer files.
    if (c.items.empty() && cmd.runnable()) c.directive = completeDefault;
    return c;
}

}  // namespace

Completions complete(Command& root, const Args& words) {
    std::string toComplete = words.empty() ? "" : words.back();
    // With no words this completes "" with nothing before it.
    Args before(words.begin(), words.empty() ? words.end() : words.end() - 1);
    auto [cmd, rest] = root.find(before);
    // An empty result with the default directive falls back to file names.
    if (cmd->disableFlagParsing) return {};
    cmd->ensureBuiltinFlags();
    Scan s = scan(*cmd, rest);

    // A pending flag value comes first, even when the word being completed starts with '-'.
    if (s.pending) return flagValues(*cmd, *s.pending, "", toComplete);
    if (!s.dash && toComplete.starts_with("-")) {
        // For "--output=js" the values of --output are offered, each prefixed with "--output=".
        if (std::size_t eq = toComplete.find('='); toComplete.starts_with("--") && eq != std::string::npos) {
            const Flag* f = cmd->flag(std::string_view(toComplete).substr(2, eq - 2));
            if (!f) return {{}, completeNoFiles};
            return flagValues(*cmd, *f, toComplete.substr(0, eq + 1), toComplete);
        }
        return flagNames(*cmd, s, toComplete);
    }
    // The command's completer runs before the "--" check, so it also receives positionals given
    // after "--".
    if (cmd->completeArgs) return cmd->completeArgs(*cmd, s.positional, toComplete);
    if (s.dash) return {};
    // Child names are offered only before any positional.
    if (s.positional.empty() && cmd->hasVisibleChildren()) return childNames(*cmd, toComplete);
    if (!cmd->runnable() || (!cmd->args && !cmd->children().empty())) return {{}, completeNoFiles};
    // When the rule's limit (most) is reached, nothing more is offered. With most = 1 and one
    // positional given, the directive is completeNoFiles. A negative most is not treated as a
    // limit here.
    if (cmd->args && cmd->args->most >= 0 && std::ssize(s.positional) >= cmd->args->most) return {{}, completeNoFiles};
    return {};
}

// Only the first line of a description is kept. Items {"ls", "list sessions"} with directive 4
// give "ls\tlist sessions\n:4\n".
std::string formatCompletions(const Completions& c, bool descriptions) {
    std::string out;
    for (const auto& item : c.items) {
        out += item.value;
        if (descriptions && !item.description.empty()) {
            std::string_view d = item.description;
            out += '\t';
            out += d.substr(0, d.find('\n'));
        }
        out += '\n';
    }
    out += ':' + std::to_string(c.directive) + '\n';
    return out;
}

}  // namespace command
