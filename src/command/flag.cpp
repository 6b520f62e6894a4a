/*
 * Stores command-line text into typed variables. Set picks the parser by the variant alternative,
 * either the bound pointer's type or the string list. It marks the flag changed only after a value
 * parses. FlagSet registration writes the default into the variable at once, and records help text
 * only for defaults that are not zero.
 */
#include "command/flag.h"

#include <charconv>

#include "base/quote.h"

namespace command {

namespace {

base::Result<bool> parseBool(std::string_view s) {
    // Only these twelve spellings parse. Anything else, such as "yes", is a syntax error.
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == f) return false;
    return base::failf("parsing {}: invalid syntax", base::quote(s));
}

base::Result<std::int64_t> parseInt(std::string_view s) {
    std::string_view digits = s;
    // A leading '+' is stripped because from_chars accepts only '-'.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes only '-'
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return base::failf("parsing {}: value out of range", base::quote(s));
    // This rejects empty text, trailing characters ("12x", "0x10") and "+-5", where digits starts
    // with '-' after a '+' was removed. Values must fit in int64.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        (digits.size() != s.size() && digits[0] == '-'))
        return base::failf("parsing {}: invalid syntax", base::quote(s));
    return v;
}

}  // namespace

Flag::Flag(std::string name, char shorthand, std::string usage, Target target)
    : name_(std::move(name)), shorthand_(shorthand), usage_(std::move(usage)), target_(target) {}

std::string_view Flag::typeName() const {
    // The indexes follow the Target variant order: string, bool, int64, Duration, string list.
    switch (target_.index()) {
        case 0: return "string";
        case 1: return "";
        case 2: return "int";
        case 3: return "duration";
        default: return "strings";
    }
}

std::string Flag::written() const {
    if (shorthand_) return std::string("-") + shorthand_ + ", --" + name_;
    return "--" + name_;
}

base::Status Flag::set(std::string_view value) {
    // The message names the quoted value, the flag's written form such as "-o, --output", and the
    // parser's reason.
    auto invalid = [&](const base::Error& why) {
        return base::failf("invalid argument {} for {} flag: {}", base::quote(value), base::quote(written()),
                           why.message());
    };
    if (auto p = std::get_if<std::string*>(&target_)) {
        **p = value;
    } else if (auto p = std::get_if<bool*>(&target_)) {
        auto v = parseBool(value);
        if (!v) return invalid(v.error());
        **p = *v;
    } else if (auto p = std::get_if<std::int64_t*>(&target_)) {
        auto v = parseInt(value);
        if (!v) return invalid(v.error());
        **p = *v;
    } else if (auto p = std::get_if<base::Duration*>(&target_)) {
        auto v = base::parseDuration(value);
        if (!v) return invalid(v.error());
        **p = *v;
    } else {
        auto* list = std::get<std::vector<std::string>*>(target_);
        // The first occurrence drops whatever the vector held. With "--tag a --tag b" the result
        // is ["a", "b"].
        if (!changed_) list->clear();
        list->emplace_back(value);
    }
    // This is reached only on success, so a bad value leaves changed as it was.
    changed_ = true;
    return {};
}

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
    flags_.push_back(std::move(f));
    return *flags_.back();
}

Flag& FlagSet::addString(std::string* p, std::string name, char shorthand, std::string def, std::string usage) {
    *p = def;
    // The default is already in the variable; defaultText is set only for a non-empty default, in
    // quoted form.
    auto& f = add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), p));
    if (!def.empty()) f.defaultText_ = base::quote(def);
    return f;
}

Flag& FlagSet::addBool(bool* p, std::string name, char shorthand, bool def, std::string usage) {
    *p = def;
    auto& f = add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), p));
    if (def) f.defaultText_ = "true";
    return f;
}

Flag& FlagSet::addInt(std::int64_t* p, std::string name, char shorthand, std::int64_t def, std::string usage) {
    *p = def;
    auto& f = add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), p));
    // An integer default of 0 shows no default text in help.
    if (def != 0) f.defaultText_ = std::to_string(def);
    return f;
}

Flag& FlagSet::addDuration(base::Duration* p, std::string name, char shorthand, base::Duration def, std::string usage) {
    *p = def;
    auto& f = add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), p));
    if (def.count() != 0) f.defaultText_ = base::formatDuration(def);
    return f;
}

Flag& FlagSet::addStrings(std::vector<std::string>* p, std::string name, char shorthand, std::string usage) {
    p->clear();
    // The list starts empty and has no default text.
    return add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), p));
}

Flag* FlagSet::lookup(std::string_view name) const {
    // If two flags share a name, the one added first wins.
    for (const auto& f : flags_)
        if (f->name() == name) return f.get();
    return nullptr;
}

Flag* FlagSet::lookupShort(char c) const {
    for (const auto& f : flags_)
        if (f->shorthand() && f->shorthand() == c) return f.get();
    return nullptr;
}

}  // namespace command
