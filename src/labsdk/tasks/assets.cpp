// The pictures of static/ and the links the lab's texts make.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/confined.h"
#include "base/files.h"
#include "base/quote.h"
#include "labsdk/tasks/internal.h"
#include "labsdk/tasks/sniff.h"
#include "labsdk/tasks/tasks.h"

namespace tasks {

using base::failf;
using base::quote;

namespace {

// Gathers the lab's pictures from static/ and checks them and the links in the lab's texts.
// readAssets lists static/ and keeps only the head of each file, plus how much of it was left
// unread. CheckAssets enforces the count, name, sniffed type and size limits, and matches every
// static/ image reference against the pictures. CheckTabLinks matches tab: and task: links against
// the declared machines and task IDs. Both checks scan the texts gathered by referencingStrings,
// using patterns that are built once.
constexpr std::size_t kMaxPictures = 20;
constexpr std::size_t kMaxPicture = 1048576;
constexpr std::size_t kMaxPictureTotal = 8388608;
constexpr std::string_view kAssetNamePattern = "^[a-z0-9._-]{1,64}$";
constexpr std::string_view assetTypes[] = {"image/gif", "image/jpeg", "image/png", "image/webp"};

struct Patterns {
    RE2 assetNameRe{kAssetNamePattern};
    // Captures NAME from an image such as ![map](static/map.png "title"): the name stops at a
    // closing parenthesis, a quote or white space, and an optional quoted title may follow.
    RE2 assetRefRe{R"re(!\[[^\]]*\]\(static/([^)"\s]+)(?:\s+"[^"]*")?\))re"};
    // Same shape for links: [shell](tab:web) yields web and [next](task:t2) yields t2.
    RE2 tabLinkRe{R"re(\[[^\]]*\]\(tab:([^)"\s]+)(?:\s+"[^"]*")?\))re"};
    RE2 taskLinkRe{R"re(\[[^\]]*\]\(task:([^)"\s]+)(?:\s+"[^"]*")?\))re"};
};

const Patterns& patterns() {
    // Built on the first call and shared afterwards, so the four patterns are compiled once.
    static const Patterns p;
    return p;
}

// The first group of every match of `re` in `text`, in order.
std::vector<std::string_view> targets(const RE2& re, std::string_view text) {
    std::vector<std::string_view> out;
    // FindAndConsume moves rest past each match, so the loop ends when nothing more matches; the
    // views it yields point into text.
    re2::StringPiece rest(text.data(), text.size()), target;
    while (RE2::FindAndConsume(&rest, re, &target)) out.emplace_back(target.data(), target.size());
    return out;
}

}  // namespace

// Labels each text a lab shows with the subject used in error messages. The order is the overview,
// then per task its instructions, hints numbered from 1 (the second hint of task a is labeled task
// "a" hint 2) and completed text, then segments labeled by their line.
std::vector<Referencing> referencingStrings(const Resolved& r) {
    std::vector<Referencing> out;
    out.push_back({"overview", r.Overview});
    for (const auto& t : r.Tasks) {
        std::string subject = "task " + quote(t.ID);
        out.push_back({subject, t.Instructions});
        for (std::size_t i = 0; i < t.Hints.size(); i++)
            out.push_back({fmt::format("{} hint {}", subject, i + 1), t.Hints[i]});
        if (!t.CompletedText.empty()) out.push_back({subject, t.CompletedText});
    }
    for (std::size_t i = 0; i < r.Segments.size(); i++) {
        const auto& s = r.Segments[i];
        // A leading prose segment is the overview, which is already listed, and empty segments
        // have nothing to scan.
        if (s.Text.empty() || (i == 0 && s.Kind == "prose")) continue;
        out.push_back({fmt::format("line {}", s.line), s.Text});
    }
    return out;
}

base::Result<std::vector<Asset>> readAssets(const std::string& dir) {
    auto lab = base::ConfinedDir::open(dir);
    if (!lab) return failf("tasks: reading {}/: {}", "static", lab.error());
    auto entries = lab->readDir("static");
    if (!entries) {
        // A missing static/ means the lab has no pictures; any other read error fails.
        if (base::isNotExist(entries.error())) return std::vector<Asset>{};
        return failf("tasks: reading {}/: {}", "static", entries.error());
    }
    std::vector<Asset> out;
    for (const auto& e : *entries) {
        if (e.dir || e.name.starts_with('.')) continue;
        // A picture over the limit is refused by CheckAssets for its size;
        // only what its name and type checks need of it is read.
        auto head = base::readConfinedHead(dir, "static/" + e.name, kMaxPicture);
        if (!head) return base::fail(head.error());
        // The third field is head->size less the bytes kept, that is, the part of the file that
        // was not read.
        out.push_back(Asset{e.name, std::move(head->bytes), head->size - head->bytes.size()});
    }
    return out;
}

// Checks run in this order, and the first failure is returned: count, then each picture's name,
// sniffed type and size, then the total, then references. Unreferenced pictures do not fail; each
// yields a notice instead.
base::Result<std::vector<std::string>> CheckAssets(const Resolved& r) {
    const auto& assets = r.Assets;
    if (assets.size() > kMaxPictures)
        return failf("tasks: labs support at most {} pictures, got {}", kMaxPictures, assets.size());
    std::uint64_t total = 0;
    for (const auto& a : assets) {
        if (!RE2::FullMatch(a.Name, patterns().assetNameRe))
            return failf("tasks: picture name {} must match {}", quote(a.Name), kAssetNamePattern);
        // The type comes from the kept bytes, not from the name's extension.
        std::string type = sniffContentType(a.Bytes);
        if (std::find(std::begin(assetTypes), std::end(assetTypes), type) == std::end(assetTypes))
            return failf("tasks: picture {} is {}, not a png, jpeg, gif or webp", quote(a.Name), type);
        if (a.Size() > kMaxPicture)
            return failf("tasks: picture {} is {} bytes, max {}", quote(a.Name), a.Size(), kMaxPicture);
        total += a.Size();
    }
    // Twenty pictures of up to 1048576 bytes could reach 20971520 bytes, so this 8388608 total is
    // the tighter bound.
    if (total > kMaxPictureTotal) return failf("tasks: pictures total {} bytes, max {}", total, kMaxPictureTotal);

    std::set<std::string_view> names, used;
    for (const auto& a : assets) names.insert(a.Name);
    for (const auto& ref : referencingStrings(r)) {
        for (auto target : targets(patterns().assetRefRe, ref.text)) {
            // A name referenced several times is recorded once in used.
            if (!names.contains(target))
                return failf("tasks: {} references picture {}, which {}/ does not hold", ref.subject, quote(target),
                             "static");
            used.insert(target);
        }
    }
    std::vector<std::string> notices;
    for (const auto& a : assets)
        if (!used.contains(a.Name)) notices.push_back(fmt::format("picture {} is not referenced", quote(a.Name)));
    return notices;
}

// tab: targets must name a machine in machines, and task: targets a task ID of r. Texts are
// scanned in referencingStrings order, tab links before task links within each text, and the first
// unknown target is reported.
base::Status CheckTabLinks(const Resolved& r, const MachineSet& machines) {
    std::set<std::string_view> ids;
    for (const auto& t : r.Tasks) ids.insert(t.ID);
    for (const auto& ref : referencingStrings(r)) {
        for (auto target : targets(patterns().tabLinkRe, ref.text))
            if (!machines.contains(std::string(target)))
                return failf("tasks: {} links to machine {}, which the lab does not declare", ref.subject,
                             quote(target));
        for (auto target : targets(patterns().taskLinkRe, ref.text))
            if (!ids.contains(target))
                return failf("tasks: {} links to task {}, which the lab does not declare", ref.subject, quote(target));
    }
    return {};
}

}  // namespace tasks
