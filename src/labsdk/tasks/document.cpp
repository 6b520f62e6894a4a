/*
 * Parses a lab document's body line by line into segments (prose, note, details and task markers)
 * and into tasks, then joins the tasks to the front matter's checks. walkDocument feeds each body
 * line to docParser::read, which buffers text lines and passes "::" lines to open or close. The
 * open methods flush buffered prose through settleProse; close files the buffered markdown into
 * the open hint, done, note, details or task. finish rejects anything left open. ParseDocument
 * then requires tasks and checks to match one to one, checks the overview and body size, and
 * finalises the tasks.
 */
#include "labsdk/tasks/document.h"

#include <algorithm>
#include <map>

#include "base/quote.h"
#include "labsdk/tasks/internal.h"

namespace tasks {

using base::failf;
using base::quote;

namespace {

constexpr std::string_view kClose = "::";
constexpr std::string_view noteKinds[] = {"info", "warning", "error"};
constexpr std::size_t kMaxBody = 32768;

using Props = std::map<std::string, std::string>;

// key="value" pairs between braces, separated by blanks; no escapes.
std::optional<Props> parseProps(std::string_view text) {
    text = manifest::trimSpace(text);
    // A bare "::task" fails here, so a task always needs props, while note and details skip this
    // call when they have none.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::string_view s = text.substr(1, text.size() - 2);
    Props props;
    for (;;) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (s.empty()) return props;
        auto eq = s.find("=\"");
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = s.substr(0, eq);
        if (key.empty() || key.find_first_of(" \t\"") != std::string_view::npos) return std::nullopt;
        s.remove_prefix(eq + 2);
        auto end = s.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        // A key given twice keeps its last value; {id="a" title="B c"} gives id=a and title="B c",
        // and {} gives no props.
        props.insert_or_assign(std::string(key), std::string(s.substr(0, end)));
        s.remove_prefix(end + 1);
        // A value must be followed by a blank or the closing brace, so {id="a"title="b"} fails.
        if (!s.empty() && s.front() != ' ' && s.front() != '\t') return std::nullopt;
    }
}

// The first key, in sorted order, that is not one of `known`.
template <std::size_t N>
const std::string* unknownProp(const Props& props, const std::string_view (&known)[N]) {
    for (const auto& [k, v] : props)
        if (std::find(std::begin(known), std::end(known), k) == std::end(known)) return &k;
    return nullptr;
}

// A block line's name for messages: its first field, cut at white space
// and at "{".
std::string_view blockName(std::string_view text) {
    std::size_t i = 0, len = 0;
    while (i < text.size() && text[i] != '{' && !isSpaceAt(text, i, len)) i += len;
    return text.substr(0, i);
}

std::string taskName(const Task& t) { return "task " + quote(t.ID); }

}  // namespace

// Only white space? Decoding runes is left to lines that are not ASCII.
static bool blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // At the first non-ASCII byte, trimSpace decides for the rest of the line.
        if (c >= 0x80) return manifest::trimSpace(line.substr(i)).empty();
        // Space and \t through \r (tab, line feed, vertical tab, form feed, carriage return) count
        // as blank.
        if (c != ' ' && (c < '\t' || c > '\r')) return false;
    }
    return true;
}

std::string markdownOf(const std::vector<std::string_view>& lines) {
    std::size_t first = 0, last = lines.size();
    while (first < last && blank(lines[first])) first++;
    while (last > first && blank(lines[last - 1])) last--;
    std::string out;
    for (std::size_t i = first; i < last; i++) {
        out += lines[i];
        out += '\n';
    }
    return out;
}

std::string docParser::takeMarkdown() {
    std::string md = markdownOf(buf);
    // Emptying the buffer means each gathered line is filed exactly once.
    buf.clear();
    return md;
}

base::Status docParser::read(std::string_view text, int number) {
    line = number;
    // Only lines starting with "::" are grammar; bufLine records the number of the first buffered
    // text line.
    if (!text.starts_with("::")) {
        if (buf.empty()) bufLine = line;
        buf.push_back(text);
        return {};
    }
    while (text.size() > 2 && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text == kClose) return close();
    // Only a task may hold other blocks; while a hint, done, note or details is open, any opening
    // line fails.
    if (inHint || inDone || !block.empty()) return notClosed();
    return open(text);
}

base::Status docParser::notClosed() const {
    // hints counts the hints opened in this task, so it is the 1-based number of the open one.
    if (inHint) return failf("tasks: line {}: hint {} of task {} is not closed", line, hints, quote(task->ID));
    std::string name = inDone ? "done" : !block.empty() ? block : taskName(*task);
    return failf("tasks: line {}: {} is not closed, add {} before the next block", line, name, kClose);
}

base::Status docParser::open(std::string_view text) {
    // A name matches alone or followed directly by "{". Hint and done take no props, so "::hint{}"
    // is an unknown block. The offsets 6 and 9 are the lengths of "::task" or "::note" and of
    // "::details", which leaves the props text.
    auto opens = [&](std::string_view name) { return text == name || text.starts_with(std::string(name) + "{"); };
    if (opens("::task")) return openTask(text.substr(6));
    if (text == "::hint") return openHint();
    if (opens("::note")) return openNote(text.substr(6));
    if (opens("::details")) return openDetails(text.substr(9));
    if (text == "::done") return openDone();
    return failf("tasks: line {}: unknown block {}", line, blockName(text));
}

base::Status docParser::openTask(std::string_view text) {
    static constexpr std::string_view known[] = {"id", "title", "passes_when"};
    // A task cannot open while another task is open; seen holds only closed tasks, so the
    // duplicate check below covers the rest.
    if (task) return notClosed();
    auto props = parseProps(text);
    if (!props) return failf("tasks: line {}: {} block props must be key=\"value\" pairs", line, "task");
    if (auto* k = unknownProp(*props, known)) return failf("tasks: line {}: unknown task prop {}", line, quote(*k));
    // operator[] yields "" for an absent key, so a missing id and id="" fail alike.
    std::string id = (*props)["id"];
    if (id.empty()) return failf("tasks: line {}: task block needs an id", line);
    if (seen.contains(id)) return failf("tasks: line {}: duplicate task {}", line, quote(id));
    // Prose before the task becomes its own segment, and a task segment then marks the task's
    // place.
    settleProse();
    segments.push_back(Segment{.Kind = "task", .Task = id, .line = line});
    task = Task{.ID = std::move(id), .Title = (*props)["title"], .PassesWhen = (*props)["passes_when"]};
    hints = 0;
    doneSeen = false;
    return {};
}

base::Status docParser::openHint() {
    if (!task) return failf("tasks: line {}: hint outside a task", line);
    // Text since the task opened, or since its last hint or done closed, joins the instructions.
    // So the instructions are the task's text outside its hints and done.
    task->Instructions += takeMarkdown();
    hints++;
    inHint = true;
    return {};
}

base::Status docParser::openDone() {
    if (!task) return failf("tasks: line {}: done outside a task", line);
    // openTask resets doneSeen, so each task allows one done.
    if (doneSeen) return failf("tasks: line {}: duplicate done in task {}", line, quote(task->ID));
    task->Instructions += takeMarkdown();
    inDone = true;
    doneSeen = true;
    return {};
}

base::Status docParser::openNote(std::string_view text) {
    static constexpr std::string_view known[] = {"kind"};
    // Notes and details may appear only outside tasks.
    if (task) return failf("tasks: line {}: {} inside a task", line, "note");
    Props props;
    if (!text.empty()) {
        auto p = parseProps(text);
        if (!p) return failf("tasks: line {}: {} block props must be key=\"value\" pairs", line, "note");
        props = std::move(*p);
    }
    if (auto* k = unknownProp(props, known))
        return failf("tasks: line {}: unknown {} prop {}", line, "note", quote(*k));
    std::string kind = props["kind"];
    if (kind.empty()) kind = noteKinds[0];
    if (std::find(std::begin(noteKinds), std::end(noteKinds), kind) == std::end(noteKinds))
        return failf("tasks: line {}: unknown {} kind {}, not {}, {} or {}", line, "note", quote(kind), noteKinds[0],
                     noteKinds[1], noteKinds[2]);
    settleProse();
    block = "note";
    attr = std::move(kind);
    blockLine = line;
    return {};
}

base::Status docParser::openDetails(std::string_view text) {
    static constexpr std::string_view known[] = {"summary"};
    if (task) return failf("tasks: line {}: {} inside a task", line, "details");
    Props props;
    if (!text.empty()) {
        auto p = parseProps(text);
        if (!p) return failf("tasks: line {}: {} block props must be key=\"value\" pairs", line, "details");
        props = std::move(*p);
    }
    if (auto* k = unknownProp(props, known))
        return failf("tasks: line {}: unknown {} prop {}", line, "details", quote(*k));
    auto summary = props.find("summary");
    // summary must be present but may be empty; summary="" passes.
    if (summary == props.end()) return failf("tasks: line {}: {} block needs a summary", line, "details");
    settleProse();
    block = "details";
    attr = summary->second;
    blockLine = line;
    return {};
}

base::Status docParser::close() {
    // Branches test the innermost block first: a hint or done sits inside an open task, so both
    // come before the task case.
    std::string md = takeMarkdown();
    auto chomp = [](std::string s) {
        // markdownOf ends non-empty text with one line feed, which hints and done drop; "Try ls\n"
        // becomes "Try ls", and "" stays "".
        if (!s.empty()) s.pop_back();
        return s;
    };
    if (inHint) {
        task->Hints.push_back(chomp(std::move(md)));
        inHint = false;
    } else if (inDone) {
        task->CompletedText = chomp(std::move(md));
        inDone = false;
    } else if (!block.empty()) {
        segments.push_back(Segment{.Kind = block, .Text = std::move(md), .Attr = std::move(attr), .line = blockLine});
        block.clear();
        attr.clear();
    } else if (task) {
        // Instructions keep their final line feed; the ID enters seen only when the task closes.
        task->Instructions += md;
        seen.insert(task->ID);
        tasks.push_back(std::move(*task));
        task.reset();
    } else {
        return failf("tasks: line {}: {} closes nothing", line, kClose);
    }
    return {};
}

void docParser::settleProse() {
    // Read before takeMarkdown clears the buffer; this is the first buffered line, which may be a
    // blank one dropped from the text.
    int first = bufLine;
    std::string md = takeMarkdown();
    if (md.empty()) return;
    // Prose that follows a prose segment is appended to it instead of starting another.
    if (!segments.empty() && segments.back().Kind == "prose")
        segments.back().Text += md;
    else
        segments.push_back(Segment{.Kind = "prose", .Text = std::move(md), .line = first});
}

base::Status docParser::finish() {
    if (inHint || inDone || !block.empty() || task) return notClosed();
    settleProse();
    return {};
}

base::Result<docParser> walkDocument(std::string_view doc) {
    auto split = manifest::SplitDocument(doc);
    // Without front matter the whole document is the body; the offset below is measured from doc's
    // start.
    std::string_view body = split ? split->Body : doc;
    auto before = doc.substr(0, static_cast<std::size_t>(body.data() - doc.data()));
    // The lines before the body equal its newlines, so with four front matter lines the first body
    // line is numbered 5.
    int number = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    docParser p;
    for (;;) {
        auto nl = body.find('\n');
        // The last piece is read even when empty, so a document ending in a line feed gives a
        // final blank text line.
        if (auto st = p.read(body.substr(0, nl), ++number); !st) return base::fail(st.error());
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
    }
    if (auto st = p.finish(); !st) return base::fail(st.error());
    return p;
}

base::Result<Resolved> ParseDocument(std::string_view doc, const manifest::Lab& lab) {
    auto walked = walkDocument(doc);
    if (!walked) return base::fail(walked.error());
    docParser& p = *walked;

    std::set<std::string> blocks;
    for (auto& t : p.tasks) {
        auto check = lab.Checks.find(t.ID);
        // Tasks and checks must match both ways; the loop below requires a task block for every
        // check.
        if (check == lab.Checks.end()) return failf("tasks: task {} has no check in the front matter", quote(t.ID));
        t.Machine = check->second.Machine;
        t.Script = check->second.Script;
        t.TimeoutSeconds = check->second.Timeout;
        t.Auto = check->second.Auto;
        blocks.insert(t.ID);
    }
    for (const auto& [id, check] : lab.Checks)
        if (!blocks.contains(id)) return failf("tasks: check {} has no {} block", quote(id), "::task");

    std::string overview;
    // The overview is the first segment's text, and only when that segment is prose.
    if (!p.segments.empty() && p.segments.front().Kind == "prose") overview = p.segments.front().Text;
    if (auto st = manifest::CheckOverview(overview); !st) return base::fail(st.error());
    std::size_t body = 0;
    // Only segment text counts here; task instructions, hints and done text live in tasks, not in
    // segments.
    for (const auto& s : p.segments) body += s.Text.size();
    if (body > kMaxBody) return failf("tasks: document body exceeds {} bytes", kMaxBody);

    // Finalize receives the tasks and the lab's machine names.
    auto finalised = Finalize(std::move(p.tasks), lab.MachineNames());
    if (!finalised) return base::fail(finalised.error());
    Resolved r;
    r.Lab = lab;
    r.Tasks = std::move(*finalised);
    r.Overview = std::move(overview);
    r.Source = std::string(doc);
    r.Segments = std::move(p.segments);
    return r;
}

}  // namespace tasks
