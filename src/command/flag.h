// Command-line flags: typed values bound to the caller's variables, with long
// names, optional one-letter short forms, defaults, and whether the command
// line set them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "command/complete.h"

namespace command {

class Flag {
public:
    using Target = std::variant<std::string*, bool*, std::int64_t*, base::Duration*, std::vector<std::string>*>;

    Flag(std::string name, char shorthand, std::string usage, Target target);

    const std::string& name() const { return name_; }
    char shorthand() const { return shorthand_; }
    const std::string& usage() const { return usage_; }
    bool isBool() const { return std::holds_alternative<bool*>(target_); }
    bool repeatable() const { return std::holds_alternative<std::vector<std::string>*>(target_); }
    // "string", "int", "duration", "strings"; empty for booleans.
    std::string_view typeName() const;
    // The default as help shows it; empty when it is the type's zero value.
    const std::string& defaultText() const { return defaultText_; }

    // Did the command line give the flag?
    bool changed() const { return changed_; }
    bool required() const { return required_; }
    bool hidden() const { return hidden_; }
    // Values offered by shell completion for this flag.
    const std::vector<std::string>& values() const { return values_; }
    // Values computed when completion asks (for example, from a server).
    using ValuesFn = std::function<Completions(Command& cmd, std::string_view toComplete)>;
    const ValuesFn& valuesFn() const { return valuesFn_; }

    Flag& markRequired() {
        required_ = true;
        return *this;
    }
    Flag& markHidden() {
        hidden_ = true;
        return *this;
    }
    Flag& completeWith(std::vector<std::string> values) {
        values_ = std::move(values);
        return *this;
    }
    Flag& completeWith(ValuesFn f) {
        valuesFn_ = std::move(f);
        return *this;
    }

    // "-o, --output", or "--output" without a short form: the flag as
    // messages name it.
    std::string written() const;

    // Parses and stores a value from the command line; a repeatable flag
    // collects one value per occurrence, replacing its default at the first.
    base::Status set(std::string_view value);

private:
    friend class FlagSet;
    std::string name_;
    char shorthand_;
    std::string usage_;
    Target target_;
    std::string defaultText_;
    bool changed_ = false;
    bool required_ = false;
    bool hidden_ = false;
    std::vector<std::string> values_;
    ValuesFn valuesFn_;
};

// The flags one command defines, in the order they were added. Adding a
// flag stores its default into the bound variable at once.
class FlagSet {
public:
    Flag& addString(std::string* p, std::string name, char shorthand, std::string def, std::string usage);
    Flag& addBool(bool* p, std::string name, char shorthand, bool def, std::string usage);
    Flag& addInt(std::int64_t* p, std::string name, char shorthand, std::int64_t def, std::string usage);
    Flag& addDuration(base::Duration* p, std::string name, char shorthand, base::Duration def, std::string usage);
    // Repeatable: each occurrence adds one value (no splitting at commas).
    Flag& addStrings(std::vector<std::string>* p, std::string name, char shorthand, std::string usage);

    Flag* lookup(std::string_view name) const;
    Flag* lookupShort(char c) const;
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
    bool empty() const { return flags_.empty(); }

private:
    Flag& add(std::unique_ptr<Flag> f);
    std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace command
