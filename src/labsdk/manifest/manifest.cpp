/*
 * Turns manifest bytes into one validated Lab. Parse decodes the front matter strictly into a raw
 * record, then runs its checks in a fixed order: kind, slug, mode, machine count, ttl, reading
 * material, topics, lesson facts, egress, machines and networking. It returns the first refusal it
 * meets. Only once every check passes are the validated pieces moved into the Lab. The file also
 * holds helpers the other manifest code uses: the lazily built pattern set, the front-matter
 * splitter, the rephrasing of YAML reader errors and the preview slug.
 */
#include "labsdk/manifest/manifest.h"

#include <chrono>
#include <unordered_set>

#include <openssl/evp.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "labsdk/manifest/internal.h"

namespace manifest {

using base::failf;
using base::quote;
using namespace std::chrono_literals;

namespace {

// Parse refuses both zero machines and more than this many.
constexpr std::size_t kMaxMachines = 4;
constexpr std::size_t kMaxDescription = 160;  // code points
constexpr std::size_t kMaxOverview = 8192;    // bytes
constexpr std::size_t kMaxCommands = 20;
constexpr std::size_t kMaxRun = 200;   // bytes
constexpr std::size_t kMaxNote = 120;  // bytes
constexpr std::size_t kMaxTopics = 8;
constexpr std::size_t kMaxTopic = 32;  // bytes
constexpr std::size_t kMaxObjectives = 8;
constexpr std::size_t kMaxObjective = 160;  // code points
// The TTL used when the ttl key is empty or absent.
constexpr base::Duration kDefaultTTL = 2h;

bool isMarker(std::string_view line) {
    // A trailing carriage return is dropped, so a marker line ending in CRLF still counts.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line == "---";
}

// Reads the front matter: a document cut at its markers, otherwise the whole
// input as YAML.
base::Status decode(std::string_view data, rawLab& raw) {
    // When the data lacks an opening or a closing marker, SplitDocument yields nothing and the
    // whole input is decoded; a lab.yaml takes this path.
    auto split = SplitDocument(data);
    return DecodeStrict(split ? split->Front : data, raw, "manifest");
}

base::Result<std::string> parseMode(std::string_view mode, const std::optional<bool>& save) {
    // The exam-with-save refusal comes before the mode is checked. A false or absent save lets an
    // exam through, and an empty mode or the spellings guided and learn all become "lesson".
    if (mode == "exam" && save.value_or(false)) return base::fail("manifest: an exam is never saved; remove save");
    if (mode.empty() || mode == "guided" || mode == "learn") return std::string("lesson");
    if (mode == "lesson" || mode == "exam" || mode == "playground") return std::string(mode);
    return failf("manifest: mode {} must be lesson, exam or playground", quote(mode));
}

base::Result<base::Duration> parseTTL(std::string_view text) {
    if (text.empty()) return kDefaultTTL;
    auto d = base::parseDuration(text);
    if (!d) return failf("manifest: ttl {} is not a duration", quote(text));
    // Both bounds are inclusive. The message shows the parsed duration reformatted, not the text
    // as written.
    if (*d < 1s || *d > 24h) return failf("manifest: ttl {} out of range 1s..24h", base::formatDuration(*d));
    return *d;
}

base::Status validateCommands(const std::vector<rawCommand>& commands) {
    if (commands.size() > kMaxCommands)
        return failf("manifest: commands has {} entries, max {}", commands.size(), kMaxCommands);
    for (std::size_t i = 0; i < commands.size(); i++) {
        const auto& c = commands[i];
        // Emptiness is judged on trimmed text, so a run of only blanks counts as missing. The
        // length limits count bytes of the untrimmed text.
        if (trimSpace(c.Run).empty()) return failf("manifest: commands[{}].run is required", i);
        if (hasLineBreak(c.Run)) return failf("manifest: commands[{}].run must be one line", i);
        if (c.Run.size() > kMaxRun) return failf("manifest: commands[{}].run exceeds {} characters", i, kMaxRun);
        if (trimSpace(c.Note).empty()) return failf("manifest: commands[{}].note is required", i);
        if (c.Note.size() > kMaxNote) return failf("manifest: commands[{}].note exceeds {} characters", i, kMaxNote);
    }
    return {};
}

// The description, the overview and the commands; returns the trimmed
// description.
base::Result<std::string> readingMaterial(const rawLab& raw) {
    // The description is trimmed before its limits apply. Its limit counts code points through
    // runeCount, while the overview limit counts bytes.
    std::string_view desc = trimSpace(raw.Description);
    if (hasLineBreak(desc) || base::runeCount(desc) > kMaxDescription)
        return failf("manifest: description must be one line of at most {} characters", kMaxDescription);
    if (auto st = CheckOverview(raw.Overview); !st) return base::fail(st.error());
    if (auto st = validateCommands(raw.Commands); !st) return base::fail(st.error());
    return std::string(desc);
}

base::Result<std::vector<std::string>> validateTopics(const std::vector<std::string>& topics) {
    if (topics.size() > kMaxTopics) return failf("manifest: topics: at most {}", kMaxTopics);
    std::vector<std::string> out;
    out.reserve(topics.size());
    for (std::size_t i = 0; i < topics.size(); i++) {
        // Topics are lowered before the pattern, length and duplicate checks, so "Linux" and
        // "linux" count as listed twice. Messages still quote the entry as written.
        std::string t = base::toLower(topics[i]);
        if (t.size() > kMaxTopic || !matches(patterns().topicRe, t))
            return failf("manifest: topics[{}] {}: lowercase letters, digits and single hyphens, at most {} characters",
                         i, quote(topics[i]), kMaxTopic);
        for (const auto& earlier : out)
            if (earlier == t) return failf("manifest: topics[{}] {}: listed twice", i, quote(topics[i]));
        out.push_back(std::move(t));
    }
    return out;
}

// Carries the lesson length (zero when not given) and the trimmed objectives back to Parse.
struct LessonFacts {
    base::Duration length{};
    std::vector<std::string> objectives;
};

base::Result<LessonFacts> lessonFacts(const rawLab& raw) {
    LessonFacts f;
    if (!raw.Length.empty()) {
        auto d = base::parseDuration(raw.Length);
        if (!d) return failf("manifest: length {} is not a duration", quote(raw.Length));
        // Both bounds are inclusive, and the message shows the parsed duration reformatted.
        if (*d < 1min || *d > 8h) return failf("manifest: length {} out of range 1m..8h", base::formatDuration(*d));
        f.length = *d;
    }
    if (raw.Objectives.size() > kMaxObjectives) return failf("manifest: objectives: at most {}", kMaxObjectives);
    for (std::size_t i = 0; i < raw.Objectives.size(); i++) {
        std::string_view o = trimSpace(raw.Objectives[i]);
        if (o.empty() || hasLineBreak(o) || base::runeCount(o) > kMaxObjective)
            return failf("manifest: objectives[{}] must be one line of 1 to {} characters", i, kMaxObjective);
        f.objectives.emplace_back(o);
    }
    return f;
}

}  // namespace

const Patterns& patterns() {
    // The pattern set is a function-local static, built on the first call and shared afterwards.
    // The language makes its initialisation happen once, even across threads.
    static const Patterns p;
    return p;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The first line must be a marker, and the loop then looks for the next marker line. For "---\na:
// 1\n---\nbody", Front is "---\na: 1\n" and Body is "body". With no closing marker the result is
// empty.
std::optional<SplitResult> SplitDocument(std::string_view doc) {
    auto lineEnd = [&](std::size_t from) { return std::min(doc.find('\n', from), doc.size()); };
    std::size_t end = lineEnd(0);
    if (!isMarker(doc.substr(0, end))) return std::nullopt;
    while (end < doc.size()) {
        std::size_t start = end + 1;
        end = lineEnd(start);
        if (isMarker(doc.substr(start, end - start)))
            return SplitResult{doc.substr(0, start), doc.substr(std::min(end + 1, doc.size()))};
    }
    return std::nullopt;
}

base::Error strictError(const base::Error& err, std::string_view prefix) {
    // Unknown keys get a fixed wording that quotes the key. Any other error keeps the reader's
    // message, minus its "yaml: " opening.
    if (auto* y = base::findError<base::YamlError>(err); y && y->kind == base::YamlError::kUnknownField)
        return base::errorf("{}: unknown field {}", prefix, quote(y->key));
    std::string_view msg = err.message();
    if (msg.starts_with("yaml: ")) msg.remove_prefix(6);
    return base::Error::wrap(fmt::format("{}: {}", prefix, msg), err);  // the reader's refusal stays findable
}

base::Status CheckOverview(std::string_view overview) {
    if (overview.size() > kMaxOverview) return failf("manifest: overview exceeds {} bytes", kMaxOverview);
    return {};
}

// SHA-256 of "org/userID" is hex-encoded over its first 6 bytes, two digits each, which gives the
// 12 hex digits after "preview-". The same pair of inputs always gives the same slug.
std::string PreviewSlug(std::string_view org, std::string_view userID) {
    std::string text = fmt::format("{}/{}", org, userID);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out = "preview-";
    for (int i = 0; i < 6; i++) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// The set holds each name once, in sorted order, whatever the machines' document order.
std::set<std::string> Lab::MachineNames() const {
    std::set<std::string> names;
    for (const auto& m : Machines) names.insert(m.Name);
    return names;
}

base::Result<Lab> Parse(std::string_view data) {
    rawLab raw;
    if (auto st = decode(data, raw); !st) return base::fail(st.error());
    if (raw.Kind != "Lab") return failf("manifest: kind must be {}, got {}", quote("Lab"), quote(raw.Kind));
    if (!matches(patterns().slugRe, raw.Slug))
        return failf("manifest: slug {} must match {}", quote(raw.Slug), kSlugPattern);
    auto mode = parseMode(raw.Mode, raw.Save);
    if (!mode) return base::fail(mode.error());
    // The count is bounded here, before validateMachines, so the machine checks only ever see 1 to
    // 4 entries.
    if (raw.Machines.empty() || raw.Machines.size() > kMaxMachines)
        return failf("manifest: labs support 1..{} machines, got {}", kMaxMachines, raw.Machines.size());
    auto ttl = parseTTL(raw.TTL);
    if (!ttl) return base::fail(ttl.error());
    auto description = readingMaterial(raw);
    if (!description) return base::fail(description.error());
    auto topics = validateTopics(raw.Topics);
    if (!topics) return base::fail(topics.error());
    auto facts = lessonFacts(raw);
    if (!facts) return base::fail(facts.error());
    auto egress = validateEgress(raw.Network.Egress);
    if (!egress) return base::fail(egress.error());
    auto machines = validateMachines(raw.Machines);
    if (!machines) return base::fail(machines.error());
    // Networking runs last because it writes addresses into the validated machines. It pairs them
    // by index with raw.Machines, whose order validateMachines keeps.
    auto networks = resolveNetworking(*machines, raw);
    if (!networks) return base::fail(networks.error());

    Lab lab;
    // The checks are copied as declared, keyed by task id, with no validation at this point.
    for (auto& [id, t] : raw.Tasks) lab.Checks.emplace(id, Check{t.Machine, t.Script, t.Timeout, t.Auto});
    lab.Kind = std::move(raw.Kind);
    lab.Slug = std::move(raw.Slug);
    lab.Mode = std::move(*mode);
    lab.Title = std::move(raw.Title);
    lab.Description = std::move(*description);
    lab.Topics = std::move(*topics);
    lab.TTL = *ttl;
    lab.Length = facts->length;
    lab.Objectives = std::move(facts->objectives);
    lab.Overview = std::move(raw.Overview);
    for (auto& c : raw.Commands) lab.Commands.push_back(Command{std::move(c.Run), std::move(c.Note)});
    lab.Network.Egress = std::move(*egress);
    lab.Networks = std::move(*networks);
    lab.Machines = std::move(*machines);
    lab.Save = raw.Save;
    return lab;
}

}  // namespace manifest
