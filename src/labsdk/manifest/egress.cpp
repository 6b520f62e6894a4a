// The egress allow-list: which names a session's machines may reach.
#include <algorithm>

#include "base/quote.h"
#include "labsdk/manifest/internal.h"

namespace manifest {

using base::failf;
using base::quote;

namespace {

// At most 64 entries per list. 253 is the longest name allowed, counted after a leading "*." is
// dropped.
constexpr std::size_t kMaxEgress = 64;
constexpr std::size_t kMaxHost = 253;
constexpr std::string_view kErrEgressEntry = "not a hostname, *.suffix or label wildcard pattern";

// Splits on every dot and always yields at least one label. "a.b" gives a and b, "a." gives a and
// an empty label, and "" gives one empty label, which labelRe then refuses.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A star glued to the registrable label ("*example.com") almost always
// means a forgotten dot: it would admit anyone's "evilexample.com".
std::optional<std::string> missingDot(std::string_view entry) {
    auto labels = splitDots(entry);
    if (labels.size() < 2) return std::nullopt;
    std::string_view last = labels.back();
    std::string_view l = labels[labels.size() - 2];
    // Fires only for forms such as "*example.com" or "*.*ex.com": the second-to-last label starts
    // with a star but is not a bare star, and every label before it is a bare star.
    if (!l.starts_with('*') || l == "*") return std::nullopt;
    for (std::size_t i = 0; i + 2 < labels.size(); i++)
        if (labels[i] != "*") return std::nullopt;
    std::string reason = fmt::format("the label before .{} starts with *, likely a missing dot", last);
    std::string_view stem = l.substr(l.find_first_not_of('*'));
    // A suggestion is offered only when the stem has no other star. "*example.com" gets "did you
    // mean *.example.com", while "*ex*ample.com" gets the reason alone.
    if (stem.find('*') == std::string_view::npos) {
        std::string suggestion;
        for (std::size_t i = 0; i + 1 < labels.size(); i++) suggestion += "*.";
        suggestion += fmt::format("{}.{}", stem, last);
        // This calls EgressEntry on the suggestion. The suggestion's second-to-last label has no
        // star, so missingDot returns early there and the recursion stops.
        if (EgressEntry(suggestion)) reason = fmt::format("{}; did you mean {}", reason, suggestion);
    }
    return reason;
}

}  // namespace

// Returns the entry in lower case if it is accepted. Non-ASCII is refused, and a bare * passes as
// is. A leading "*." is set aside, then length, stars, each label and the last label are checked
// before the missing-dot test on the whole entry. For example, "*.Example.COM" becomes
// "*.example.com".
base::Result<std::string> EgressEntry(std::string_view entry) {
    auto refuse = [] { return base::fail(std::string(kErrEgressEntry)); };
    if (std::any_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return refuse();
    std::string lowered(entry);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered == "*") return lowered;
    std::string_view host = lowered;
    if (host.starts_with("*.")) host.remove_prefix(2);
    if (host.empty() || host.size() > kMaxHost) return refuse();
    if (host.find("**") != std::string_view::npos) return base::fail("** is not a pattern: * never crosses a dot");
    auto labels = splitDots(host);
    if (labels.back().find('*') != std::string_view::npos)
        return base::fail("a * in the last label would admit a name anyone can register under any TLD");
    std::string label;
    for (std::string_view l : labels) {
        label.assign(l);
        // A star is checked as if it were a letter, so "ab*" or "*" passes as a label, but "-*"
        // still fails.
        std::replace(label.begin(), label.end(), '*', 'a');
        if (!matches(patterns().labelRe, label)) return refuse();
    }
    if (allDigits(labels.back())) return refuse();  // egress goes by name, never by address
    if (auto reason = missingDot(lowered)) return base::fail(std::move(*reason));
    return lowered;
}

base::Result<std::vector<std::string>> validateEgress(const base::List<std::string>& entries) {
    // An absent list means everything, ["*"], while an explicit [] passes on as an empty list.
    // Duplicates are compared after lowering, so "A.com" and "a.com" clash.
    if (entries.isNull()) return std::vector<std::string>{"*"};
    if (entries.size() > kMaxEgress)
        return failf("manifest: network.egress has {} entries, max {}", entries.size(), kMaxEgress);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); i++) {
        auto e = EgressEntry(entries[i]);
        if (!e) return failf("manifest: network.egress[{}] {}: {}", i, quote(entries[i]), e.error());
        if (std::find(out.begin(), out.end(), *e) != out.end())
            return failf("manifest: network.egress[{}] duplicates {}", i, quote(*e));
        out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace manifest
