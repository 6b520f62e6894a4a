/*
 * Loads a lab directory: LoadDir calls loadLayout, which uses lab.md when it exists and otherwise
 * lab.yaml with tasks.yaml. LoadDir then adds the static/ pictures, runs the asset, script and
 * tab-link checks and reads and checks the init scripts. Any refusal ends the load with that
 * error, while findings that do not refuse are appended to Notices in the order they are found.
 * Finalize applies the per-task limits and writes back each task's effective timeout and auto
 * interval. Ignored reports content that exam or playground mode does not draw.
 */
#include "labsdk/tasks/tasks.h"

#include <chrono>

#include "base/confined.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "labsdk/tasks/internal.h"

namespace tasks {

using base::failf;
using base::quote;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxTasks = 20;
constexpr std::string_view kIDPattern = "^[a-z0-9][a-z0-9-]{1,62}$";
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxInstructions = 8192;
constexpr std::size_t kMaxHints = 5;
constexpr std::size_t kMaxHint = 2048;
constexpr std::size_t kMaxCompleted = 2048;
constexpr std::size_t kMaxSolution = 8192;
constexpr std::size_t kMaxPassesWhen = 200;
constexpr std::size_t kMaxScript = 32768;
// The timeout used when TimeoutSeconds is 0, meaning not given.
constexpr std::int64_t kDefaultTimeout = 30;
constexpr std::int64_t kMinTimeout = 1, kMaxTimeout = 120;

// Applies kIDPattern by hand: 2 to 63 bytes, the first a lowercase letter or digit, the rest may
// also hold '-'. "web-1" passes; "a", "-x" and "Web" fail.
bool validID(std::string_view id) {
    auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.size() < 2 || id.size() > 63 || !lowerOrDigit(id[0])) return false;
    for (char c : id.substr(1))
        if (!lowerOrDigit(c) && c != '-') return false;
    return true;
}

// Returns the first limit broken, with hints numbered from 1.
base::Status contentLimits(const Task& t) {
    if (t.Hints.size() > kMaxHints)
        return failf("tasks: task {} has {} hints, max {}", quote(t.ID), t.Hints.size(), kMaxHints);
    for (std::size_t i = 0; i < t.Hints.size(); i++)
        if (t.Hints[i].size() > kMaxHint)
            return failf("tasks: task {} hint {} exceeds {} bytes", quote(t.ID), i + 1, kMaxHint);
    if (t.CompletedText.size() > kMaxCompleted)
        return failf("tasks: task {} completed text exceeds {} bytes", quote(t.ID), kMaxCompleted);
    if (t.Solution.size() > kMaxSolution)
        return failf("tasks: task {} solution exceeds {} bytes", quote(t.ID), kMaxSolution);
    if (manifest::hasLineBreak(t.PassesWhen)) return failf("tasks: task {} passes_when must be one line", quote(t.ID));
    if (t.PassesWhen.size() > kMaxPassesWhen)
        return failf("tasks: task {} passes_when exceeds {} characters", quote(t.ID), kMaxPassesWhen);
    return {};
}

// Example: 0 becomes 30, 45 stays 45, and 121 or -1 is refused; the message shows the value as
// given, not the default.
base::Result<std::int64_t> checkTimeout(const Task& t) {
    std::int64_t v = t.TimeoutSeconds == 0 ? kDefaultTimeout : t.TimeoutSeconds;
    if (v < kMinTimeout || v > kMaxTimeout)
        return failf("tasks: task {} timeout {}s out of range {}..{}", quote(t.ID), t.TimeoutSeconds, kMinTimeout,
                     kMaxTimeout);
    return v;
}

// The Auto text, when it is not blank after trimming, overrides AutoSeconds. Zero means no
// automatic check. Whole seconds are kept by truncation, so 1.5s gives 1; 500ms and negative
// values are refused.
base::Result<std::int64_t> autoSeconds(const Task& t) {
    base::Duration d = std::chrono::seconds(t.AutoSeconds);
    if (auto text = manifest::trimSpace(t.Auto); !text.empty()) {
        auto parsed = base::parseDuration(text);
        if (!parsed) return failf("tasks: task {} auto {}: {}", quote(t.ID), quote(t.Auto), parsed.error());
        d = *parsed;
    }
    if (d == 0s) return 0;
    if (d >= 1s) return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return failf("tasks: task {} auto must be at least {}", quote(t.ID), base::formatDuration(1s));
}

// A shell line "! cmd": its status is inverted, and sh -e never stops on it.
bool negatedLine(std::string_view line) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size() && space(line[i])) i++;
    // Needs a blank after '!', so "!cmd" and a lone "!" do not count.
    return i + 1 < line.size() && line[i] == '!' && space(line[i + 1]);
}

// Always gives at least one element, and a trailing newline yields a final empty one: "a\nb\n"
// gives "a", "b", "".
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        s.remove_prefix(nl + 1);
    }
}

// The reader's refusal of aliases names the file after the prefix: a lab
// has three YAML texts, and an alias bomb is worth finding fast.
base::Error namingFile(const base::Error& err, std::string_view file) {
    auto* y = base::findError<base::YamlError>(err);
    if (!y || y->kind != base::YamlError::kAliases) return err;
    std::string_view msg = err.message();
    auto colon = msg.find(": ");
    if (colon == std::string_view::npos) return err;
    return base::errorf("{}: {}: {}", msg.substr(0, colon), file, msg.substr(colon + 2));
}

base::Result<Resolved> loadDocument(const std::string& doc) {
    auto lab = manifest::Parse(doc);
    if (!lab) return base::fail(namingFile(lab.error(), "lab.md"));
    return ParseDocument(doc, *lab);
}

// The prose segment of a non-empty overview, then one segment per task.
std::vector<Segment> OverviewSegments(const std::string& overview, const std::vector<Task>& tasks) {
    std::vector<Segment> out;
    if (!overview.empty()) out.push_back(Segment{.Kind = "prose", .Text = overview});
    for (const auto& t : tasks) out.push_back(Segment{.Kind = "task", .Task = t.ID});
    return out;
}

// lab.yaml must exist here, since loadLayout only comes here when lab.md is missing. Tasks are
// checked against the manifest's machines before the overview is resolved, and Source keeps the
// raw lab.yaml text.
base::Result<Resolved> loadYAMLDir(const std::string& dir) {
    auto source = readLabDirFile(dir, "lab.yaml");
    if (!source) return base::fail(source.error());
    auto lab = manifest::Parse(*source);
    if (!lab) return base::fail(namingFile(lab.error(), "lab.yaml"));
    auto loaded = Load(dir);
    if (!loaded) return base::fail(loaded.error());
    auto finalised = Finalize(std::move(*loaded), lab->MachineNames());
    if (!finalised) return base::fail(finalised.error());
    auto overview = ResolveOverview(dir, *lab);
    if (!overview) return base::fail(overview.error());
    Resolved r;
    r.Lab = std::move(*lab);
    r.Tasks = std::move(*finalised);
    r.Overview = std::move(*overview);
    r.Source = std::move(*source);
    r.Segments = OverviewSegments(r.Overview, r.Tasks);
    return r;
}

base::Result<Resolved> loadLayout(const std::string& dir) {
    auto doc = readLabDirFile(dir, "lab.md");
    if (!doc) {
        // Only a missing lab.md falls back to the YAML layout; any other read failure refuses.
        if (base::isNotExist(doc.error())) return loadYAMLDir(dir);
        return base::fail(doc.error());
    }
    return loadDocument(*doc);
}

// The decoding shape of tasks.yaml: a "tasks" key holding the task list.
struct rawFile {
    std::vector<Task> Tasks;
    static constexpr auto fields() { return std::tuple{base::field("tasks", &rawFile::Tasks)}; }
};

// Replaces a path named in tasks.yaml with the file's content.
base::Status readNamed(const std::string& dir, const Task& t, std::string_view what, std::string& value) {
    // The value is replaced only on success; on a refusal it keeps the path as written.
    auto path = labPath(value);
    if (!path) return failf("tasks: task {} {} path {} escapes the lab directory", quote(t.ID), what, quote(value));
    auto content = readLabDirFile(dir, *path);
    if (!content) return failf("tasks: task {} reading {} {}: {}", quote(t.ID), what, value, content.error());
    value = std::move(*content);
    return {};
}

// "1 hint" but "3 hints".
std::string counted(int n, std::string_view noun) {
    return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

}  // namespace

bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
    // decodeRune sets len to the byte length of the code point at i; that code point is white
    // space when trimSpace leaves nothing of it.
    base::decodeRune(s, i, len);
    return manifest::trimSpace(s.substr(i, len)).empty();
}

bool hasSpace(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (isSpaceAt(s, i, len)) return true;
    return false;
}

std::optional<std::string> labPath(std::string_view name) {
    std::string clean = base::cleanPath(name);
    // The test runs on the cleaned form, so a name is judged after cleanPath has resolved its
    // dots.
    if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) return std::nullopt;
    return clean;
}

// A value with any white space is inline text even when it ends in .md, e.g. "see intro.md".
bool isMarkdownPath(std::string_view value) { return value.ends_with(".md") && !hasSpace(value); }

// Checks run per task in order, and the first failure refuses the list. The effective timeout and
// interval are written only into this copy, which is returned.
base::Result<std::vector<Task>> Finalize(std::vector<Task> tasks, const MachineSet& machines) {
    if (tasks.size() > kMaxTasks) return failf("tasks: labs support at most {} tasks, got {}", kMaxTasks, tasks.size());
    std::set<std::string> ids;
    for (auto& t : tasks) {
        if (!validID(t.ID)) return failf("tasks: task id {} must match {}", quote(t.ID), kIDPattern);
        // insert fails on a repeated id, which is a refusal.
        if (!ids.insert(t.ID).second) return failf("tasks: duplicate task id {}", quote(t.ID));
        if (t.Title.size() > kMaxTitle)
            return failf("tasks: task {} title exceeds {} characters", quote(t.ID), kMaxTitle);
        if (t.Instructions.size() > kMaxInstructions)
            return failf("tasks: task {} instructions exceeds {} bytes", quote(t.ID), kMaxInstructions);
        if (auto st = contentLimits(t); !st) return base::fail(st.error());
        if (!machines.contains(t.Machine))
            return failf("tasks: task {} checks unknown machine {}", quote(t.ID), quote(t.Machine));
        // A script of only blanks is refused before its size is checked.
        if (manifest::trimSpace(t.Script).empty()) return failf("tasks: task {} script is empty", quote(t.ID));
        if (t.Script.size() > kMaxScript)
            return failf("tasks: task {} script exceeds {} bytes", quote(t.ID), kMaxScript);
        auto timeout = checkTimeout(t);
        if (!timeout) return base::fail(timeout.error());
        auto interval = autoSeconds(t);
        if (!interval) return base::fail(interval.error());
        t.TimeoutSeconds = *timeout;
        t.AutoSeconds = *interval;
    }
    return tasks;
}

std::vector<std::string> CheckScripts(const std::vector<Task>& tasks) {
    std::vector<std::string> notices;
    for (const auto& t : tasks) {
        auto lines = splitLines(t.Script);
        // The last command line decides the task, so it may be negated.
        std::size_t last = lines.size();
        // The walk goes backwards to the last line that is neither blank nor a '#' comment.
        for (std::size_t i = lines.size(); i-- > 0;) {
            auto s = manifest::trimSpace(lines[i]);
            if (!s.empty() && !s.starts_with('#')) {
                last = i;
                break;
            }
        }
        // A script of only comments and blanks gets no notices.
        if (last == lines.size()) continue;
        for (std::size_t i = 0; i < last; i++)
            if (negatedLine(lines[i]))
                notices.push_back(
                    fmt::format("task {} script line {} starts with !, which never fails under sh -e; write if <cmd>; "
                                "then exit 1; fi",
                                quote(t.ID), i + 1));
    }
    return notices;
}

base::Result<std::string> readLabDirFile(const std::string& dir, std::string_view name) {
    return base::readConfined(dir, name, kMaxLabText);
}

base::Result<std::vector<Task>> Load(const std::string& dir) {
    auto data = readLabDirFile(dir, "tasks.yaml");
    if (!data) {
        // Without tasks.yaml the list is empty, not an error.
        if (base::isNotExist(data.error())) return std::vector<Task>{};
        return failf("tasks: reading tasks.yaml: {}", data.error());
    }
    rawFile raw;
    if (auto st = manifest::DecodeStrict(*data, raw, "tasks"); !st)
        return base::fail(namingFile(st.error(), "tasks.yaml"));
    // Instructions must always name a file and are always read in; hints and the solution are read
    // only when isMarkdownPath says they name one.
    for (auto& t : raw.Tasks) {
        if (t.Instructions.empty()) return failf("tasks: task {} has no instructions file", quote(t.ID));
        if (auto st = readNamed(dir, t, "instructions", t.Instructions); !st) return base::fail(st.error());
        for (std::size_t i = 0; i < t.Hints.size(); i++)
            if (isMarkdownPath(t.Hints[i]))
                if (auto st = readNamed(dir, t, fmt::format("hint {}", i + 1), t.Hints[i]); !st)
                    return base::fail(st.error());
        if (isMarkdownPath(t.Solution))
            if (auto st = readNamed(dir, t, "solution", t.Solution); !st) return base::fail(st.error());
    }
    return std::move(raw.Tasks);
}

base::Result<std::string> ResolveOverview(const std::string& dir, const manifest::Lab& lab) {
    std::string overview = lab.Overview;
    // The same markdown-path rule as for hints; CheckOverview then judges the text that results,
    // inline or read.
    if (isMarkdownPath(overview)) {
        auto path = labPath(overview);
        if (!path) return failf("manifest: overview path {} escapes the lab directory", quote(overview));
        auto content = readLabDirFile(dir, *path);
        if (!content) return failf("manifest: reading overview {}: {}", overview, content.error());
        overview = std::move(*content);
    }
    if (auto st = manifest::CheckOverview(overview); !st) return base::fail(st.error());
    return overview;
}

base::Result<Resolved> LoadDir(const std::string& dir) {
    auto r = loadLayout(dir);
    if (!r) return r;
    // Notices end up in this order: asset findings, check-script findings, then files left out of
    // scripts/.
    auto assets = readAssets(dir);
    if (!assets) return base::fail(assets.error());
    r->Assets = std::move(*assets);
    auto notices = CheckAssets(*r);
    if (!notices) return base::fail(notices.error());
    r->Notices = std::move(*notices);
    for (auto& n : CheckScripts(r->Tasks)) r->Notices.push_back(std::move(n));
    auto machines = r->Lab.MachineNames();
    if (auto st = CheckTabLinks(*r, machines); !st) return base::fail(st.error());
    auto scripts = ReadInitScripts(dir);
    if (!scripts) return base::fail(scripts.error());
    auto checked = CheckInitScripts(std::move(scripts->scripts), machines);
    if (!checked) return base::fail(checked.error());
    r->InitScripts = std::move(*checked);
    // Appended only after CheckInitScripts accepted the scripts, so a refused lab carries no such
    // notices.
    for (auto& n : scripts->notices) r->Notices.push_back(std::move(n));
    return r;
}

std::vector<std::string> Ignored(const Resolved& r) {
    const std::string& mode = r.Lab.Mode;
    std::vector<std::string> out;
    // Other modes draw everything, so the list stays empty.
    if (mode != "exam" && mode != "playground") return out;
    bool exam = mode == "exam";
    // Counts of zero add nothing; an exam with 3 hints adds "exam: 3 hints ignored".
    auto add = [&](int n, std::string_view noun) {
        if (n) out.push_back(fmt::format("{}: {} ignored", mode, counted(n, noun)));
    };
    auto any = [&](auto pred) { return std::any_of(r.Tasks.begin(), r.Tasks.end(), pred); };
    if (exam) {
        add(static_cast<int>(r.Lab.Commands.size()), "useful command");
        add(CountNotes(r.Segments), "note");
        add(CountFolds(r.Segments), "fold");
    }
    // Completed texts and conditions are ignored in both modes; the rest only in exam.
    if (any([](const Task& t) { return !t.CompletedText.empty(); }))
        out.push_back(fmt::format("{}: completed texts ignored", mode));
    if (exam) {
        int hints = 0;
        for (const auto& t : r.Tasks) hints += static_cast<int>(t.Hints.size());
        add(hints, "hint");
        if (any([](const Task& t) { return !t.Solution.empty(); })) out.push_back("exam: solutions ignored");
        if (any([](const Task& t) { return t.AutoSeconds > 0 || !t.Auto.empty(); }))
            out.push_back("exam: auto intervals ignored");
    }
    if (any([](const Task& t) { return !t.PassesWhen.empty(); }))
        out.push_back(fmt::format("{}: conditions ignored", mode));
    return out;
}

int CountNotes(const std::vector<Segment>& segments) {
    return static_cast<int>(
        std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.Kind == "note"; }));
}

// Segments of kind "details" are the ones counted as folds.
int CountFolds(const std::vector<Segment>& segments) {
    return static_cast<int>(
        std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.Kind == "details"; }));
}

}  // namespace tasks
