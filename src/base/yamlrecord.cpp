/*
 * Parses YAML text into a flat Tree and reads typed values from its nodes. parse feeds the text
 * through yaml-cpp's event parser into Builder. Builder appends each node to t.nodes and lays out
 * each container's children as a contiguous run in t.kids, with a mapping's children alternating
 * key and value. resolvedTag applies core-schema rules to untagged scalars, and readBool, readInt
 * and readFloat accept a node only when its resolved tag allows the type. typeError, unknownField
 * and duplicateKey build YamlError values carrying the one-based line of the node concerned.
 */
#include "base/yamlrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <streambuf>
#include <unordered_map>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace base::yaml {

namespace {

// Reads the text in place; the parser wants a stream.
class MemoryBuf : public std::streambuf {
public:
    // setg takes non-const pointers, hence the cast; the text must outlive the parser that reads
    // through this buffer.
    explicit MemoryBuf(std::string_view s) {
        char* p = const_cast<char*>(s.data());
        setg(p, p, p + s.size());
    }
};

// Builds the Tree from the parser's events.
class Builder : public YAML::EventHandler {
public:
    Builder(Tree& t, std::string_view text) : t_(t), text_(text) {}

    // The first fault the parser let through, if any.
    std::optional<Error> fault;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { add(Kind::Null, m, {}, anchor, {}); }
    void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
        // An alias places the anchored node's index again, so both positions share one Node rather
        // than a copy. The fallback passes 0, YAML::NullAnchor, so it registers no anchor.
        if (anchor < anchors_.size()) {
            place(anchors_[anchor]);
            return;
        }
        add(Kind::Null, m, {}, 0, {});  // the parser refuses unknown anchors before this
    }
    void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // Only the first fault is kept. The scalar is still added so the tree stays consistent
        // until parse returns the fault.
        if (!fault && !closedQuote(m)) {
            fault = Error::make<YamlError>(
                YamlError::kSyntax, m.line + 1, std::string(),
                fmt::format("yaml: line {}, column {}: found unexpected end of stream while scanning a quoted scalar",
                            m.line + 1, m.column + 1));
        }
        add(Kind::Scalar, m, tag, anchor, value);
    }
    void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Kind::Sequence, m, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Kind::Mapping, m, tag, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    // yaml-cpp ends a quoted scalar left open at the end of the text quietly,
    // taking the rest of the text as its value; such a text is refused.
    bool closedQuote(const YAML::Mark& m) const {
        // m.pos is the scalar's offset in the text; when no quote stands there, there is nothing
        // to check. Inside double quotes a backslash skips the next character, so an escaped quote
        // does not count as the closing one.
        if (m.pos < 0 || static_cast<std::size_t>(m.pos) >= text_.size()) return true;
        char q = text_[static_cast<std::size_t>(m.pos)];
        if (q != '"' && q != '\'') return true;
        for (std::size_t i = static_cast<std::size_t>(m.pos) + 1; i < text_.size(); i++) {
            if (q == '"' && text_[i] == '\\') {
                i++;
            } else if (text_[i] == q) {
                if (q == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
                    i++;  // '' is a quote inside single quotes
                    continue;
                }
                return true;
            }
        }
        // Running off the end without a closing quote is the case yaml-cpp accepted silently.
        return false;
    }

    // A container still open: its node, and the size pending_ had when it opened.
    struct Frame {
        std::uint32_t node;
        std::size_t start;  // where its children begin in pending_
    };

    std::uint32_t add(Kind k, const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                      const std::string& value) {
        // anchors_ is indexed by yaml-cpp's anchor id and grows as ids appear, mapping each id to
        // the node that defined it.
        auto idx = static_cast<std::uint32_t>(t_.nodes.size());
        Node& n = t_.nodes.emplace_back();
        n.kind = k;
        n.line = m.line + 1;
        n.tag = tag;
        n.value = value;
        if (anchor != YAML::NullAnchor) {
            if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
            anchors_[anchor] = idx;
        }
        place(idx);
        return idx;
    }
    // A node outside every open container is the document's root; any other waits in pending_
    // until its parent closes.
    void place(std::uint32_t idx) {
        if (stack_.empty())
            t_.root = idx;
        else
            pending_.push_back(idx);
    }
    void open(Kind k, const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor) {
        auto idx = add(k, m, tag, anchor, {});
        stack_.push_back({idx, pending_.size()});
    }
    // Inner containers close before outer ones, so a container's children are always the tail of
    // pending_, and closing moves that tail to kids. Example: for {a: [1]}, the sequence closes
    // first and takes kids[0] (the 1); then the mapping takes kids[1..2], key a and the sequence.
    void close() {
        Frame f = stack_.back();
        stack_.pop_back();
        Node& n = t_.nodes[f.node];
        n.first = static_cast<std::uint32_t>(t_.kids.size());
        n.count = static_cast<std::uint32_t>(pending_.size() - f.start);
        t_.kids.insert(t_.kids.end(), pending_.begin() + static_cast<std::ptrdiff_t>(f.start), pending_.end());
        pending_.resize(f.start);
    }

    Tree& t_;
    std::string_view text_;
    std::vector<Frame> stack_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> anchors_;
};

Error syntaxError(int line, std::string msg) {
    return Error::make<YamlError>(YamlError::kSyntax, line, std::string(), std::move(msg));
}

bool isDigits(std::string_view s, std::string_view alphabet) {
    if (s.empty()) return false;
    for (char c : s)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

// Accepts an optional sign, then decimal digits, or 0x, 0o or 0b followed by at least one digit of
// that base. Example: "-0x1F" passes; "0x" and "1_000" do not.
bool isPlainInt(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.starts_with("0x")) return isDigits(s.substr(2), "0123456789abcdefABCDEF");
    if (s.starts_with("0o")) return isDigits(s.substr(2), "01234567");
    if (s.starts_with("0b")) return isDigits(s.substr(2), "01");
    return isDigits(s, "0123456789");
}

// Needs a digit on at least one side of the point, and a digit after any exponent. "1.", ".5" and
// "2e-3" pass; ".", "e5" and "1e" fail.
bool isPlainFloat(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    std::size_t i = 0, intDigits = 0, fracDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, intDigits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, fracDigits++;
    }
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
        std::size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, expDigits++;
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

// The value as shown in a message: one line, not too long.
std::string shortValue(std::string_view v) {
    // Example: a 50-byte single line becomes its first 40 bytes plus "...", and "a\nb" becomes
    // "a...". The loop below backs the cut off continuation bytes so no multi-byte character is
    // split.
    constexpr std::size_t kMax = 40;
    std::size_t cut = std::min(v.find('\n'), v.size());
    if (cut <= kMax && cut == v.size()) return std::string(v);
    cut = std::min(cut, kMax);
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) cut--;  // whole code points
    return std::string(v.substr(0, cut)) + "...";
}

}  // namespace

Result<Tree> parse(std::string_view text) {
    Tree t;
    MemoryBuf buf(text);
    std::istream in(&buf);
    // DeepRecursion must be caught before YAML::Exception, from which it derives; std::exception
    // catches anything else thrown during the parse, such as an allocation failure.
    try {
        YAML::Parser p(in);
        Builder b(t, text);
        // Only the first document is handled.
        p.HandleNextDocument(b);
        // A fault from the builder fails the parse even though yaml-cpp itself succeeded.
        if (b.fault) return fail(*b.fault);
    } catch (const YAML::DeepRecursion& e) {
        // The parser's own words for this are misleading ("bad file").
        return fail(syntaxError(e.mark.line + 1, fmt::format("yaml: line {}, column {}: nested too deeply",
                                                             e.mark.line + 1, e.mark.column + 1)));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return fail(syntaxError(0, "yaml: " + e.msg));
        return fail(syntaxError(
            e.mark.line + 1, fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
    } catch (const std::exception& e) {
        return fail(syntaxError(0, std::string("yaml: ") + e.what()));
    }
    return t;
}

// Containers and nulls resolve by kind alone. For scalars, "!" (a quoted scalar's non-specific
// tag) means string, and a full core tag is shortened to its "!!" form. Any other explicit tag is
// returned as written, and "?" or an empty tag resolves by value. Example: plain 0o17 gives !!int,
// plain 1e3 gives !!float, and quoted "1e3" gives !!str.
std::string resolvedTag(const Node& n) {
    switch (n.kind) {
        case Kind::Null: return "!!null";
        case Kind::Sequence: return "!!seq";
        case Kind::Mapping: return "!!map";
        case Kind::Scalar: break;
    }
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (n.tag == "!") return "!!str";
    if (n.tag.starts_with(kCore)) return "!!" + n.tag.substr(kCore.size());
    if (n.tag != "?" && !n.tag.empty()) return n.tag;
    const std::string& v = n.value;
    // An empty untagged scalar resolves to null, like ~ and the three null spellings.
    if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return "!!null";
    if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return "!!bool";
    if (isPlainInt(v)) return "!!int";
    if (isPlainFloat(v)) return "!!float";
    return "!!str";
}

bool readBool(const Node& n, bool& out) {
    const std::string& v = n.value;
    std::string tag = resolvedTag(n);
    auto oneOf = [&](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), v) != words.end();
    };
    bool yes = false, no = false;
    if (tag == "!!bool") {
        yes = oneOf({"true", "True", "TRUE"});
        no = oneOf({"false", "False", "FALSE"});
    } else if (tag == "!!str" && n.tag == "?") {
        // The older spellings, accepted only where a boolean is expected and
        // written without quotes.
        yes = oneOf({"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"});
        no = oneOf({"n", "N", "no", "No", "NO", "off", "Off", "OFF"});
    }
    // out is written only on success, so the caller's value survives a refused node.
    if (yes || no) out = yes;
    return yes || no;
}

// lo bounds negative results and hi positive ones; a hi above INT64_MAX is capped by the int64
// result. Example: with lo 0, "-1" is refused; with hi 255, "0xFF" reads 255 and "0x100" is
// refused.
bool readInt(const Node& n, std::int64_t lo, std::uint64_t hi, std::int64_t& out) {
    if (resolvedTag(n) != "!!int") return false;
    std::string_view s = n.value;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.starts_with("0x"))
        base = 16, s.remove_prefix(2);
    else if (s.starts_with("0o"))
        base = 8, s.remove_prefix(2);
    else if (s.starts_with("0b"))
        base = 2, s.remove_prefix(2);
    if (s.empty()) return false;
    std::uint64_t mag = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (d >= base) return false;
        // The magnitude is checked before multiplying, so a value past 2^64 - 1 is refused instead
        // of wrapping.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
        mag = mag * base + d;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (neg) {
        if (mag > kMax + 1) return false;
        // 2^63 has no positive int64, so "-9223372036854775808" is set to the minimum directly
        // rather than by negation.
        std::int64_t v = mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
        if (v < lo) return false;
        out = v;
        return true;
    }
    if (mag > kMax || mag > hi) return false;
    out = static_cast<std::int64_t>(mag);
    return true;
}

// Integers go through readInt over the full int64 range and are then converted, so only integers
// that fit in int64 are accepted here.
bool readFloat(const Node& n, double& out) {
    std::string tag = resolvedTag(n);
    if (tag == "!!int") {
        std::int64_t i = 0;
        if (!readInt(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), i))
            return false;
        out = static_cast<double>(i);
        return true;
    }
    if (tag != "!!float") return false;
    std::string v = n.value;
    // Only a leading "-" makes infinity negative; NaN ignores the sign.
    bool neg = !v.empty() && v[0] == '-';
    std::string_view body = v;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (body == ".nan" || body == ".NaN" || body == ".NAN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    char* end = nullptr;
    // errno is cleared so that only this call's ERANGE is seen; "1e400" overflows and is refused,
    // and the whole string must be consumed.
    errno = 0;
    out = std::strtod(v.c_str(), &end);
    return end == v.c_str() + v.size() && errno == 0;
}

Error typeError(const Node& n, const char* target) {
    std::string tag = resolvedTag(n);
    std::string msg = n.kind == Kind::Scalar ? fmt::format("line {}: cannot unmarshal {} `{}` into {}", n.line, tag,
                                                           shortValue(n.value), target)
                                             : fmt::format("line {}: cannot unmarshal {} into {}", n.line, tag, target);
    return Error::make<YamlError>(YamlError::kType, n.line, std::string(), std::move(msg));
}

Error unknownField(const Node& key) {
    return Error::make<YamlError>(YamlError::kUnknownField, key.line, key.value,
                                  fmt::format("line {}: unknown field {}", key.line, quote(key.value)));
}

// A null key reads as the empty string; a sequence or mapping used as a key is a type error.
Result<std::string> keyText(const Node& key) {
    if (key.kind == Kind::Null) return std::string();
    if (key.kind != Kind::Scalar) return fail(typeError(key, "string"));
    return key.value;
}

std::optional<Error> duplicateKey(const Tree& t, const Node& map) {
    // Keys sit at even offsets in the mapping's run of kids, values at odd ones.
    auto keyAt = [&](std::uint32_t i) -> const Node& { return t.nodes[t.kids[map.first + 2 * i]]; };
    auto comparable = [](const Node& k) { return k.kind == Kind::Scalar || k.kind == Kind::Null; };
    auto repeated = [&](const Node& later, const Node& earlier) {
        return Error::make<YamlError>(YamlError::kDuplicateKey, later.line, later.value,
                                      fmt::format("line {}: mapping key {} already defined at line {}", later.line,
                                                  quote(later.value), earlier.line));
    };
    std::uint32_t pairs = map.count / 2;
    // Up to 32 pairs, a pairwise scan avoids building hash maps. Both paths report the first key,
    // in order, that repeats an earlier one, and name that key's first occurrence.
    if (pairs <= 32) {
        for (std::uint32_t j = 1; j < pairs; j++) {
            const Node& kj = keyAt(j);
            if (!comparable(kj)) continue;
            for (std::uint32_t i = 0; i < j; i++) {
                const Node& ki = keyAt(i);
                if (ki.kind == kj.kind && ki.value == kj.value) return repeated(kj, ki);
            }
        }
        return std::nullopt;
    }
    // Null and scalar keys are kept apart, so a null key never clashes with a scalar, and
    // container keys are never compared. The views point into the tree's nodes, which outlive the
    // maps.
    std::unordered_map<std::string_view, std::uint32_t> seen[2];  // null keys, scalar keys
    for (std::uint32_t j = 0; j < pairs; j++) {
        const Node& kj = keyAt(j);
        if (!comparable(kj)) continue;
        auto& m = seen[kj.kind == Kind::Scalar];
        auto [it, fresh] = m.emplace(kj.value, j);
        if (!fresh) return repeated(kj, keyAt(it->second));
    }
    return std::nullopt;
}

}  // namespace base::yaml
