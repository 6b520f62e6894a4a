// Strict YAML into records. The records are the ones of base/record.h: a
// struct declares its keys once with `static constexpr auto fields()` (or
// `yamlFields()` when its YAML keys differ from its JSON keys).
//
// Strict means: a key the record does not declare is refused at any depth,
// a key repeated within one mapping is refused, and a value must have the
// target's type ("5" in quotes is a string, never an integer). Refusals name
// the line. Absent and null keep a field's zero value; std::optional and
// List keep "absent" apart from "present but false/empty".
//
// Only the first document of the text is read; a text without any document
// decodes to the zero record.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace base {

// A refusal of the YAML reader. The message says it in full, with the line;
// `key` is the refused key for kUnknownField.
struct YamlError : ErrorNode {
    enum Kind { kSyntax, kUnknownField, kDuplicateKey, kType };
    YamlError(Kind k, int line, std::string key, std::string msg)
        : ErrorNode(std::move(msg)), kind(k), line(line), key(std::move(key)) {}
    Kind kind;
    int line;
    std::string key;
};

namespace yaml {

enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

// One node of a parsed document. Collections keep their children in
// Tree::kids[first, first+count); a mapping stores key, value pairs. An alias
// is a second reference to the anchored node.
struct Node {
    Kind kind = Kind::Null;
    int line = 0;       // from 1
    std::string tag;    // "?" for a plain scalar, "!" for a quoted or block one, else the tag
    std::string value;  // a scalar's text
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> kids;
    std::optional<std::uint32_t> root;  // none when the text holds no document
};

// Parses the first document. Syntax errors are a YamlError of kind kSyntax
// whose message starts with "yaml: ".
Result<Tree> parse(std::string_view text);

// The node's resolved tag in short form: "!!null", "!!bool", "!!int",
// "!!float", "!!str", "!!seq", "!!map", or an application tag as written.
std::string resolvedTag(const Node& n);

// Scalar readers; false when the node does not hold that type.
bool readBool(const Node& n, bool& out);
// The integer when it fits in [lo, hi].
bool readInt(const Node& n, std::int64_t lo, std::uint64_t hi, std::int64_t& out);
bool readFloat(const Node& n, double& out);

Error typeError(const Node& n, const char* target);
Error unknownField(const Node& key);
// The first key of a mapping that repeats an earlier one, if any.
std::optional<Error> duplicateKey(const Tree& t, const Node& map);
// A mapping key as text (a null key is ""); an error when it is a collection.
Result<std::string> keyText(const Node& key);

template <class T>
concept YamlKeyed = requires {
    T::yamlFields();
};

template <class T>
concept YamlRecord = Record<T> || YamlKeyed<T>;

template <class T>
constexpr auto yamlFieldsOf() {
    if constexpr (YamlKeyed<T>)
        return T::yamlFields();
    else
        return T::fields();
}

// The record kinds of base/record.h; a struct with yamlFields() is a record
// here even when it has no JSON form.
template <class M>
constexpr rec::Kind yamlKind() {
    if constexpr (YamlKeyed<M>)
        return rec::Kind::Record;
    else
        return rec::kindOf<M>();
}

// The target's name in a refusal ("cannot unmarshal !!str `x` into int").
template <class M>
constexpr const char* targetName() {
    constexpr rec::Kind k = yamlKind<M>();
    if constexpr (k == rec::Kind::String) return "string";
    if constexpr (k == rec::Kind::Bool) return "bool";
    if constexpr (k == rec::Kind::Int) return "int";
    if constexpr (k == rec::Kind::Float) return "float";
    if constexpr (k == rec::Kind::List) return "list";
    return "mapping";
}

template <class M>
Status decodeValue(const Tree& t, std::uint32_t idx, M& v);

template <class T>
Status decodeRecord(const Tree& t, const Node& n, T& r) {
    if (auto dup = duplicateKey(t, n)) return fail(*dup);
    constexpr auto fields = yamlFieldsOf<T>();
    for (std::uint32_t i = 0; i + 1 < n.count; i += 2) {
        const Node& key = t.nodes[t.kids[n.first + i]];
        auto name = keyText(key);
        if (!name) return fail(name.error());
        std::uint32_t value = t.kids[n.first + i + 1];
        bool known = false;
        Status st;
        forEachOf(fields, [&](const auto& f) {
            if (*name != f.key) return true;
            known = true;
            st = decodeValue(t, value, r.*(f.member));
            return false;
        });
        if (!known) return fail(unknownField(key));
        if (!st) return st;
    }
    return {};
}

template <class M>
Status decodeValue(const Tree& t, std::uint32_t idx, M& v) {
    using rec::Kind::Bool, rec::Kind::Float, rec::Kind::Int, rec::Kind::List, rec::Kind::Map, rec::Kind::Optional,
        rec::Kind::Record, rec::Kind::String;
    constexpr rec::Kind k = yamlKind<M>();
    const Node& n = t.nodes[idx];
    if constexpr (k == Optional) {
        if (n.kind == Kind::Null) {
            v.reset();
            return {};
        }
        typename M::value_type inner{};
        if (auto st = decodeValue(t, idx, inner); !st) return st;
        v = std::move(inner);
        return {};
    } else {
        if (n.kind == Kind::Null) return {};  // null leaves the zero value
        auto refuse = [&] { return fail(typeError(n, targetName<M>())); };
        if constexpr (k == String) {
            if (n.kind != Kind::Scalar) return refuse();
            v = n.value;
        } else if constexpr (k == Bool) {
            if (n.kind != Kind::Scalar || !readBool(n, v)) return refuse();
        } else if constexpr (k == Int) {
            std::int64_t x = 0;
            if (n.kind != Kind::Scalar || !readInt(n, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), x))
                return refuse();
            v = static_cast<M>(x);
        } else if constexpr (k == Float) {
            double x = 0;
            if (n.kind != Kind::Scalar || !readFloat(n, x)) return refuse();
            v = static_cast<M>(x);
        } else if constexpr (k == List) {
            if (n.kind != Kind::Sequence) return refuse();
            M out;
            if constexpr (requires { out.setPresent(); }) out.setPresent();
            out.reserve(n.count);
            for (std::uint32_t i = 0; i < n.count; i++) {
                typename M::value_type e{};
                if (auto st = decodeValue(t, t.kids[n.first + i], e); !st) return st;
                out.push_back(std::move(e));
            }
            v = std::move(out);
        } else if constexpr (k == Map) {
            if (n.kind != Kind::Mapping) return refuse();
            if (auto dup = duplicateKey(t, n)) return fail(*dup);
            M out;
            for (std::uint32_t i = 0; i + 1 < n.count; i += 2) {
                auto key = keyText(t.nodes[t.kids[n.first + i]]);
                if (!key) return fail(key.error());
                typename M::mapped_type x{};
                if (auto st = decodeValue(t, t.kids[n.first + i + 1], x); !st) return st;
                out.insert_or_assign(std::move(*key), std::move(x));
            }
            v = std::move(out);
        } else if constexpr (k == Record) {
            if (n.kind != Kind::Mapping) return refuse();
            return decodeRecord(t, n, v);
        } else {
            static_assert(sizeof(M) == 0, "no YAML form for this type");
        }
        return {};
    }
}

}  // namespace yaml

// Decodes the first YAML document of `text` into `out` strictly (see the top
// of this file). The first refusal in document order is returned as a
// YamlError; `out` may then be partly filled.
template <class T>
Status decodeYAML(std::string_view text, T& out) {
    auto tree = yaml::parse(text);
    if (!tree) return fail(tree.error());
    if (!tree->root) return {};
    return yaml::decodeValue(*tree, *tree->root, out);
}

}  // namespace base
