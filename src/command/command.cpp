/*
 * Builds and runs the command tree: add links children to parents, and flag lookups search this
 * command and then its ancestors, nearest first. execute() starts at the root. It adds the
 * built-in commands, then find() walks the leading words down to the target command, keeping flag
 * tokens and their values. executeHere() then parses those words into flags and positionals and
 * runs hooks and the body. The root holds the shared arguments, output streams and context.
 * ownFlags and inheritedFlags keep only the flags that flag() would actually resolve to, so
 * shadowed definitions never appear twice.
 */
#include "command/command.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace command {

namespace {

// Edit distance between two strings, by bytes.
std::size_t distance(std::string_view a, std::string_view b) {
    // This keeps a single row of the edit-distance table; diag holds the previous row's value at
    // j-1 before that cell is overwritten. For example, "sesion" against "session" gives 1, for
    // one insertion.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); i++) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); j++) {
            std::size_t up = row[j];
            // The three candidates are deletion (the cell above), insertion (the cell to the left)
            // and substitution or match (the diagonal).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

Command::Command(std::string use, std::string shortText) : use(std::move(use)), shortText(std::move(shortText)) {}

Command& Command::add(std::unique_ptr<Command> child) {
    // The parent is set before ownership moves. The returned reference stays valid because each
    // child lives behind its own unique_ptr.
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::add(std::vector<std::unique_ptr<Command>> children) {
    for (auto& c : children) add(std::move(c));
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

const Command& Command::root() const {
    const Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

const base::Context& Command::context() const {
    const Command& r = root();
    // The context is created lazily and only on the root; ctx_ is mutable so this const method can
    // cache it. A context set on a non-root command is never read here.
    if (!r.ctx_) r.ctx_ = base::Context::background();
    return *r.ctx_;
}

// Each child is checked by name and then by aliases before moving on, so an alias of an earlier
// child wins over the name of a later one.
Command* Command::findChild(std::string_view name) const {
    for (const auto& c : children_) {
        if (c->name() == name) return c.get();
        if (std::ranges::find(c->aliases, name) != c->aliases.end()) return c.get();
    }
    return nullptr;
}

std::string_view Command::name() const {
    std::string_view u = use;
    // The name is use up to its first space, or all of use when there is no space: "describe
    // [session-id]" gives "describe".
    return u.substr(0, u.find(' '));
}

std::string Command::commandPath() const {
    if (!parent_) return std::string(name());
    return parent_->commandPath() + " " + std::string(name());
}

std::string Command::useLine() {
    // This uses the parent's path plus the full use text, so placeholders such as "[session-id]"
    // are kept.
    std::string line = parent_ ? parent_->commandPath() + " " + use : use;
    // Built-ins are added first so that --help counts when deciding whether to append " [flags]".
    ensureBuiltinFlags();
    if (!visibleFlags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

bool Command::hasVisibleChildren() const {
    return std::ranges::any_of(children_, [](const auto& c) { return !c->hidden; });
}

Flag* Command::flag(std::string_view name) const {
    // The ancestors contribute only their persistent flags; their local and built-in flags are
    // never visible here.
    for (const FlagSet* s : {&local_, &persistent_, &builtin_})
        if (Flag* f = s->lookup(name)) return f;
    for (const Command* c = parent_; c; c = c->parent_)
        if (Flag* f = c->persistent_.lookup(name)) return f;
    return nullptr;
}

Flag* Command::flagShort(char ch) const {
    for (const FlagSet* s : {&local_, &persistent_, &builtin_})
        if (Flag* f = s->lookupShort(ch)) return f;
    for (const Command* c = parent_; c; c = c->parent_)
        if (Flag* f = c->persistent_.lookupShort(ch)) return f;
    return nullptr;
}

bool Command::flagChanged(std::string_view name) const {
    const Flag* f = flag(name);
    return f && f->changed();
}

// A flag is listed only if lookup by its name resolves to it. If a command defines --output both
// locally and as persistent, only the local one is listed.
std::vector<Flag*> Command::ownFlags() const {
    std::vector<Flag*> out;
    for (const FlagSet* s : {&local_, &persistent_, &builtin_})
        for (const auto& f : s->all())
            if (flag(f->name()) == f.get()) out.push_back(f.get());
    return out;
}

std::vector<Flag*> Command::inheritedFlags() const {
    std::vector<Flag*> out;
    // Ancestors' persistent flags are shadowed by this command's own flags or by a nearer
    // ancestor's flag of the same name; shadowed ones are dropped.
    for (const Command* c = parent_; c; c = c->parent_)
        for (const auto& f : c->persistent_.all())
            if (flag(f->name()) == f.get()) out.push_back(f.get());
    return out;
}

std::vector<Flag*> Command::visibleFlags() const {
    std::vector<Flag*> out = ownFlags();
    std::ranges::copy(inheritedFlags(), std::back_inserter(out));
    return out;
}

void Command::ensureBuiltinFlags() {
    // Once any built-in exists this returns at once. If --help is already defined and there is no
    // version, nothing is added and the checks repeat on each call.
    if (!builtin_.empty()) return;
    if (!flag("help")) {
        // -h unless the command already uses it for something else.
        char h = flagShort('h') ? 0 : 'h';
        builtin_.addBool(&helpWanted_, "help", h, false, fmt::format("help for {}", name()));
    }
    // --version is added only on a root that has version text and no flag of that name.
    if (!parent_ && !version.empty() && !flag("version"))
        builtin_.addBool(&versionWanted_, "version", 0, false, fmt::format("version for {}", name()));
}

// Flag tokens and their values stay in rest, so a flag's value is never taken for a subcommand
// name. Command names are removed from rest as the walk descends.
std::pair<Command*, Args> Command::find(const Args& words) {
    Command* cur = this;
    Args rest;
    bool stop = false;
    for (std::size_t i = 0; i < words.size(); i++) {
        const std::string& a = words[i];
        // After a stop, or at a command that disables flag parsing, every remaining word goes to
        // rest verbatim, so later subcommand names are not resolved.
        if (stop || cur->disableFlagParsing) {
            rest.push_back(a);
            stop = true;
        } else if (a == "--") {
            rest.push_back(a);
            stop = true;
        } else if (a.size() > 1 && a[0] == '-') {
            rest.push_back(a);
            // This asks the current command, so a flag defined only on a deeper command will not
            // swallow its value here.
            if (cur->flagTakesValue(a) && i + 1 < words.size()) rest.push_back(words[++i]);
        } else if (Command* c = cur->findChild(a)) {
            cur = c;
        } else {
            rest.push_back(a);
            stop = true;
        }
    }
    return {cur, std::move(rest)};
}

// Does this flag token take the next argument as its value? Unknown flags
// do not: parsing reports them later.
bool Command::flagTakesValue(std::string_view a) const {
    // For "--name=value" the value is inline, so the next word is not consumed.
    if (a.starts_with("--")) {
        if (a.find('=') != std::string_view::npos) return false;
        const Flag* f = flag(a.substr(2));
        return f && !f->isBool();
    }
    // A cluster of short flags is walked letter by letter. Boolean letters continue; the first
    // non-boolean letter takes the next word only when it is the last letter. So "-qo" gives true,
    // while "-ojson" and "-q=x" give false.
    for (std::size_t j = 1; j < a.size(); j++) {
        const Flag* f = flagShort(a[j]);
        if (!f) return false;
        if (!f->isBool()) return j + 1 == a.size();
        if (j + 1 < a.size() && a[j + 1] == '=') return false;
    }
    return false;
}

base::Status Command::parseFlags(const Args& words, Args& positional) {
    // This is reset on every parse, so -1 means this command line had no "--".
    argsLenAtDash_ = -1;
    for (std::size_t i = 0; i < words.size(); i++) {
        std::string_view a = words[i];
        if (a == "--") {
            // For the words "a -- -x b" this sets argsLenAtDash to 1 and positional to ["a", "-x",
            // "b"].
            argsLenAtDash_ = static_cast<int>(positional.size());
            positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            break;
        }
        if (a.starts_with("--")) {
            std::size_t eq = a.find('=');
            // The name starts at offset 2, so its length is eq - 2; without '=' it runs to the
            // end.
            std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
            Flag* f = flag(name);
            if (!f) return base::failf("unknown flag: --{}", name);
            base::Status st;
            if (eq != std::string_view::npos)
                st = f->set(a.substr(eq + 1));
            else if (f->isBool())
                st = f->set("true");
            else if (i + 1 < words.size())
                st = f->set(words[++i]);
            else
                return base::failf("flag needs an argument: --{}", name);
            if (!st) return st;
        } else if (a.size() > 1 && a[0] == '-') {
            if (auto st = parseShorthands(a, words, i); !st) return st;
        } else {
            positional.emplace_back(a);
        }
    }
    return {};
}

// One argument of short flags, "-q", "-qa", "-ojson", "-o=json" or "-o json".
base::Status Command::parseShorthands(std::string_view arg, const Args& words, std::size_t& i) {
    // The loop advances j only past boolean letters. The first letter that takes a value consumes
    // the rest of the argument or the next word, then returns.
    std::string_view s = arg.substr(1);
    for (std::size_t j = 0; j < s.size();) {
        Flag* f = flagShort(s[j]);
        if (!f) {
            std::size_t len = 1;
            base::decodeRune(s, j, len);
            return base::failf("unknown shorthand flag: {} in -{}", base::quote(s.substr(j, len)), s);
        }
        std::string_view rest = s.substr(j + 1);
        if (f->isBool()) {
            // With "-q=false" the text after '=' is the whole value, so nothing after it is read
            // as more flags.
            if (rest.starts_with('=')) return f->set(rest.substr(1));
            if (auto st = f->set("true"); !st) return st;
            j++;
            continue;
        }
        // This covers "-ojson" and "-o=json"; the leading '=' is dropped.
        if (!rest.empty()) return f->set(rest.starts_with('=') ? rest.substr(1) : rest);
        // Advancing i makes parseFlags skip the word used as the value.
        if (i + 1 < words.size()) return f->set(words[++i]);
        return base::failf("flag needs an argument: --{}", f->name());
    }
    return {};
}

base::Status Command::checkRequiredFlags() const {
    std::vector<std::string> missing;
    // Using visibleFlags means required persistent flags inherited from ancestors are checked too.
    // The names are sorted so the message is stable.
    for (const Flag* f : visibleFlags())
        if (f->required() && !f->changed()) missing.push_back(base::quote(f->name()));
    if (missing.empty()) return {};
    std::ranges::sort(missing);
    return base::failf("required flag(s) {} not set", fmt::join(missing, ", "));
}

std::vector<std::string> Command::suggestionsFor(std::string_view arg) const {
    std::vector<std::string> out;
    std::string typed = base::toLower(arg);
    for (const auto& c : children_) {
        if (c->hidden) continue;
        std::string name = base::toLower(c->name());
        // Matching ignores case: a name within edit distance 2 counts, as does one that starts
        // with the typed text. "sesion" and "ses" both suggest "session". Aliases are not
        // searched.
        if (distance(typed, name) <= 2 || (!typed.empty() && name.starts_with(typed))) out.emplace_back(c->name());
    }
    return out;
}

base::Error Command::unknownCommand(std::string_view arg) const {
    std::string msg = fmt::format("unknown command {} for {}", base::quote(arg), base::quote(commandPath()));
    if (auto s = suggestionsFor(arg); !s.empty()) {
        msg += "\n\nDid you mean this?\n";
        for (const auto& name : s) msg += fmt::format("\t{}\n", name);
    }
    return base::Error(std::move(msg));
}

// The pointer-to-member lets one ancestor walk serve both silenceErrors and silenceUsage. The
// setting on any ancestor applies.
bool Command::silenced(bool Command::*setting) const {
    for (const Command* c = this; c; c = c->parent_)
        if (c->*setting) return true;
    return false;
}

base::Status Command::execute() {
    Command& r = root();
    // Built-ins are added before the lookup, so words such as "help" and "completion" resolve to
    // commands.
    addBuiltins(r);
    // This always runs the root's arguments, whichever command execute() was called on.
    auto [cmd, rest] = r.find(r.args_);
    base::Status st = cmd->executeHere(rest);
    if (!st) {
        if (!cmd->silenced(&Command::silenceErrors)) fmt::print(err(), "Error: {}\n", st.error().message());
        if (!cmd->silenced(&Command::silenceUsage)) fmt::print(err(), "{}", cmd->usageText());
    }
    return st;
}

base::Status Command::executeHere(const Args& words) {
    // Built-ins come before parsing so --help and --version parse as flags. With
    // disableFlagParsing they are plain positionals.
    ensureBuiltinFlags();
    Args positional;
    if (disableFlagParsing) {
        positional = words;
    } else if (auto st = parseFlags(words, positional); !st) {
        return st;
    }
    // Help wins over version. Both return before the argument rule, the pre-run hook and the
    // required-flag check.
    if (helpWanted_ || versionWanted_) {
        std::string text = helpWanted_ ? helpText() : fmt::format("{} version {}\n", name(), version);
        std::fwrite(text.data(), 1, text.size(), out());
        return {};
    }
    // A group given a positional reports it as an unknown command. A bare group prints its help
    // and succeeds.
    if (!runnable()) {
        if (!positional.empty()) return base::fail(unknownCommand(positional[0]));
        std::string text = helpText();
        std::fwrite(text.data(), 1, text.size(), out());
        return {};
    }
    if (args) {
        if (auto st = args->check(*this, positional); !st) return st;
    } else if (!children_.empty() && !positional.empty()) {
        return base::fail(unknownCommand(positional[0]));
    }
    // Only the nearest persistentPreRun runs; the loop breaks after the first hook it finds, on
    // this command or an ancestor.
    for (Command* c = this; c; c = c->parent_) {
        if (!c->persistentPreRun) continue;
        if (auto st = c->persistentPreRun(*this, positional); !st) return st;
        break;
    }
    // Required flags are checked after the pre-run hook and just before the body.
    if (auto st = checkRequiredFlags(); !st) return st;
    return run(*this, positional);
}

}  // namespace command
