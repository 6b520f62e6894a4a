// The body grammar line by line, and the pairing of task blocks with the
// front matter's checks.
#include <gtest/gtest.h>

#include "labsdk/tasks/document.h"
#include "labsdk/tasks/tasks.h"

namespace {

// A front matter of three lines, so the body starts at line 4.
std::string doc(const std::string& body) { return "---\nx: 1\n---\n" + body; }

// Returns the walker's error message for a body placed after the three-line front matter, or
// "accepted" when the walk succeeds, so each refusal case can be compared as one string.
std::string walkError(const std::string& body) {
    auto p = tasks::walkDocument(doc(body));
    return p ? "accepted" : p.error().message();
}

std::string describe(const std::vector<tasks::Segment>& segments) {
    std::string out;
    // Text and Task share one bracket because the expected outputs show prose and note segments
    // filling only Text and task segments filling only Task; Attr carries a note's kind. For
    // example, a note gives "note@12[Careful.\n|warning]".
    for (const auto& s : segments)
        out += s.Kind + "@" + std::to_string(s.line) + "[" + s.Text + s.Task + "|" + s.Attr + "] ";
    return out;
}

// A lab.md with machine box and one check per id.
std::string labDoc(const std::vector<std::string>& checks, const std::string& body) {
    std::string front =
        "---\nkind: Lab\nslug: demo\nmachines:\n  - {name: box, image: \"img:1\", resources: {cpus: 1, mem: 512MiB}}\n";
    // The tasks key is written only when there are checks, so an empty list gives a lab with no
    // checks at all, as the overview test further down relies on.
    if (!checks.empty()) front += "tasks:\n";
    for (const auto& id : checks) front += "  " + id + ": {machine: box, script: \"true\"}\n";
    return front + "---\n" + body;
}

std::string parseError(const std::vector<std::string>& checks, const std::string& body) {
    auto text = labDoc(checks, body);
    auto lab = manifest::Parse(text);
    // The "manifest refused:" prefix keeps a front-matter failure apart from a document failure.
    // The "manifest: overview exceeds" case below lacks this prefix, so that error comes from
    // ParseDocument.
    if (!lab) return "manifest refused: " + lab.error().message();
    auto r = tasks::ParseDocument(text, *lab);
    return r ? "accepted" : r.error().message();
}

}  // namespace

TEST(Document, WorkedExample) {
    auto text =
        doc("Intro text.\n\n::task{id=\"a\" title=\"A\"}\nDo it.\n::hint\nTry harder.\n::\n::\n"
            "::note{kind=\"warning\"}\nCareful.\n::\n");
    auto p = tasks::walkDocument(text);
    ASSERT_TRUE(p) << p.error().message();
    // Body lines are 4 "Intro text.", 5 blank, 6 ::task and 12 ::note. The prose keeps only "Intro
    // text.\n", because the blank line before the block is dropped. The task's hint lines do not
    // become segments of their own.
    EXPECT_EQ(describe(p->segments), "prose@4[Intro text.\n|] task@6[a|] note@12[Careful.\n|warning] ");
    ASSERT_EQ(p->tasks.size(), 1u);
    const auto& a = p->tasks[0];
    EXPECT_EQ(a.ID, "a");
    EXPECT_EQ(a.Title, "A");
    EXPECT_EQ(a.Instructions, "Do it.\n");
    // The hint loses its final newline, while Instructions keeps "Do it.\n".
    EXPECT_EQ(a.Hints, (std::vector<std::string>{"Try harder."}));
}

TEST(Document, GrammarRefusalsNameTheLine) {
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"::tip\n", "tasks: line 4: unknown block ::tip"},
        {"::hint{x=\"y\"}\n", "tasks: line 4: unknown block ::hint"},
        {"::task more\n", "tasks: line 4: unknown block ::task"},
        {"::task{id=\"ab\"}\r\nDo it.\r\n::\r\n", "tasks: line 6: unknown block ::"},
        {"::task\n", "tasks: line 4: task block props must be key=\"value\" pairs"},
        {"::task{}\n", "tasks: line 4: task block needs an id"},
        {"::task{id=\"ab\"title=\"b\"}\n", "tasks: line 4: task block props must be key=\"value\" pairs"},
        {"::task{id=\"ab\" title=\"b}\n", "tasks: line 4: task block props must be key=\"value\" pairs"},
        {"::task{id=\"ab\" =\"b\"}\n", "tasks: line 4: task block props must be key=\"value\" pairs"},
        {"::task{id=\"ab\" zz=\"1\" aa=\"2\"}\n", "tasks: line 4: unknown task prop \"aa\""},
        {"::task{title=\"x\" points=\"1\"}\n", "tasks: line 4: unknown task prop \"points\""},
        {"::task{id=\"\"}\n", "tasks: line 4: task block needs an id"},
        {"::task{id=\"ab\"}\ntext\n::task{id=\"cd\"}\n",
         "tasks: line 6: task \"ab\" is not closed, add :: before the next block"},
        {"::task{id=\"ab\"}\n::\n::task{id=\"ab\"}\n", "tasks: line 6: duplicate task \"ab\""},
        {"::hint\n", "tasks: line 4: hint outside a task"},
        {"::done\n", "tasks: line 4: done outside a task"},
        {"::task{id=\"ab\"}\n::done\n::\n::done\n", "tasks: line 7: duplicate done in task \"ab\""},
        {"::task{id=\"ab\"}\n::hint\nx\n::done\n", "tasks: line 7: hint 1 of task \"ab\" is not closed"},
        {"::task{id=\"ab\"}\n::hint\n::\n::hint\nx\n", "tasks: line 9: hint 2 of task \"ab\" is not closed"},
        {"::task{id=\"ab\"}\n::done\n::hint\n", "tasks: line 6: done is not closed, add :: before the next block"},
        {"::task{id=\"ab\"}\n::done\n", "tasks: line 6: done is not closed, add :: before the next block"},
        {"::task{id=\"ab\"}\nx", "tasks: line 5: task \"ab\" is not closed, add :: before the next block"},
        {"::task{id=\"ab\"}\n::note\n", "tasks: line 5: note inside a task"},
        {"::task{id=\"ab\"}\n::details{summary=\"s\"}\n", "tasks: line 5: details inside a task"},
        {"::note{kind=warning}\n", "tasks: line 4: note block props must be key=\"value\" pairs"},
        {"::note{kind=\"info\" title=\"t\"}\n", "tasks: line 4: unknown note prop \"title\""},
        {"::note{kind=\"tip\"}\n", "tasks: line 4: unknown note kind \"tip\", not info, warning or error"},
        {"::note\n::task{id=\"ab\"}\n", "tasks: line 5: note is not closed, add :: before the next block"},
        {"::note\n", "tasks: line 5: note is not closed, add :: before the next block"},
        {"::details{summary=\"s\" kind=\"x\"}\n", "tasks: line 4: unknown details prop \"kind\""},
        {"::details\n", "tasks: line 4: details block needs a summary"},
        {"::details{}\n", "tasks: line 4: details block needs a summary"},
        {"::details{summary=\"s\"}\nx\n::note\n", "tasks: line 6: details is not closed, add :: before the next block"},
        {"::\n", "tasks: line 4: :: closes nothing"},
        {"text\n```\n::\n```\n", "tasks: line 6: :: closes nothing"},
    };
    // The body is streamed with each failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(walkError(c.body), c.want) << c.body;
}

TEST(Document, LinesPropsAndTexts) {
    auto p =
        tasks::walkDocument(doc("::task{id=\"ab\" title=\"one\" title=\"two `x`\" passes_when=\"a \\ b\"}  \n"
                                "First.\n"
                                "  ::indented stays text\n"
                                "::hint\t \n"
                                "\n"
                                "Hint text.\n"
                                "\n"
                                "::\n"
                                "Between.\n"
                                "::done\n"
                                "Done text.\n"
                                "::\n"
                                "Last.\n"
                                ":: \t\n"
                                "\n"
                                "::note\n"
                                "Info.\n"
                                "::\n"
                                "\n"
                                "After the note.\n"
                                "::details{summary=\"\"}\n"
                                "::\n"));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->tasks.size(), 1u);
    const auto& t = p->tasks[0];
    EXPECT_EQ(t.Title, "two `x`");
    EXPECT_EQ(t.PassesWhen, "a \\ b");
    EXPECT_EQ(t.Instructions, "First.\n  ::indented stays text\nBetween.\nLast.\n");
    EXPECT_EQ(t.Hints, (std::vector<std::string>{"Hint text."}));
    EXPECT_EQ(t.CompletedText, "Done text.");
    // The prose after the note starts at the first line gathered after its
    // close, blank or not; an empty fold still counts.
    EXPECT_EQ(describe(p->segments), "task@4[ab|] note@19[Info.\n|info] prose@22[After the note.\n|] details@24[|] ");
}

TEST(Document, ProseRunsAroundANote) {
    auto p = tasks::walkDocument(doc("One.\n::note\nN.\n::\nTwo.\n"));
    ASSERT_TRUE(p);
    EXPECT_EQ(describe(p->segments), "prose@4[One.\n|] note@5[N.\n|info] prose@8[Two.\n|] ");
    // Without front matter the whole text is the body, from line 1.
    auto bare = tasks::walkDocument("::\n");
    EXPECT_EQ(bare.error().message(), "tasks: line 1: :: closes nothing");
}

TEST(Document, PairsBlocksWithChecks) {
    std::string body = "Welcome.\n\n::task{id=\"one\"}\nDo.\n::\n";
    auto text = labDoc({"one"}, body);
    auto lab = manifest::Parse(text);
    ASSERT_TRUE(lab);
    auto r = tasks::ParseDocument(text, *lab);
    ASSERT_TRUE(r) << r.error().message();
    // Overview is the leading prose, with the blank line before the task dropped.
    EXPECT_EQ(r->Overview, "Welcome.\n");
    EXPECT_EQ(r->Source, text);
    ASSERT_EQ(r->Tasks.size(), 1u);
    EXPECT_EQ(r->Tasks[0].Machine, "box");
    EXPECT_EQ(r->Tasks[0].Script, "true");
    // TimeoutSeconds was never written in the front matter, so 30 comes from finalising the check.
    EXPECT_EQ(r->Tasks[0].TimeoutSeconds, 30);  // finalised
    // With no hints the list stays null, and it encodes as "hints":null, not as [].
    EXPECT_TRUE(r->Tasks[0].Hints.isNull());
    EXPECT_EQ(
        base::encodeJSON(base::toJSON(r->Tasks[0])),
        R"({"id":"one","title":"","machine":"box","instructions":"Do.\n","hints":null,"solution":"","passes_when":"",)"
        R"("completed_text":"","script":"true","timeout_seconds":30,"auto_seconds":0})");
    // The segment JSON carries only kind, plus text or task; line numbers are left out.
    EXPECT_EQ(base::encodeJSON(base::toJSON(r->Segments)),
              R"([{"kind":"prose","text":"Welcome.\n"},{"kind":"task","task":"one"}])");

    auto noted = labDoc({}, "::note\nN.\n::\nText.\n");
    auto r2 = tasks::ParseDocument(noted, *manifest::Parse(noted));
    ASSERT_TRUE(r2);
    // The prose here follows a note, so it is not taken as the overview and Overview stays empty.
    EXPECT_EQ(r2->Overview, "");
}

TEST(Document, PairingAndSizeRefusals) {
    // The 8193-byte line is one byte past the 8192 overview limit.
    std::string big(8193, 'x');
    struct Case {
        std::vector<std::string> checks;
        // In the "zeta", "alpha", "one" case, "alpha" is reported ahead of "zeta", so missing
        // blocks are not reported in the order the checks were written. The 32768 limit is not
        // counted on raw body bytes: the accepted case has a 32778-byte body. Counting the prose
        // "a\n" (2 bytes) plus the note text with its newline (32765 + 1) gives 32768, which is
        // accepted. One more x gives 32769, which is refused. The 40000-byte instructions trip the
        // per-task limit of 8192.
        std::string body, want;
    } cases[] = {
        {{}, "::task{id=\"one\"}\n::\n", "tasks: task \"one\" has no check in the front matter"},
        {{"zeta", "alpha", "one"}, "::task{id=\"one\"}\n::\n", "tasks: check \"alpha\" has no ::task block"},
        {{}, big + "\n", "manifest: overview exceeds 8192 bytes"},
        {{}, "::note\n" + std::string(32768, 'x') + "\n::\n", "tasks: document body exceeds 32768 bytes"},
        {{}, "a\n::note\n" + std::string(32766, 'x') + "\n::\n", "tasks: document body exceeds 32768 bytes"},
        {{}, "a\n::note\n" + std::string(32765, 'x') + "\n::\n", "accepted"},
        {{"one"},
         "::task{id=\"one\"}\n" + std::string(40000, 'x') + "\n::\n",
         "tasks: task \"one\" instructions exceeds 8192 bytes"},
    };
    // Only the first 60 bytes of the body are printed with a failure, since some bodies are tens
    // of kilobytes long.
    for (const auto& c : cases) EXPECT_EQ(parseError(c.checks, c.body), c.want) << c.body.substr(0, 60);
}
