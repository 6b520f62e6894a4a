// The task rules both layouts share, the check-script notices and the
// notices for content a mode does not draw.
#include <gtest/gtest.h>

#include <functional>

#include "labsdk/tasks/tasks.h"

namespace {

// The task passes Finalize against kMachines as it stands, so each refusal case changes only one
// field from a valid base.
tasks::Task task(const std::string& id = "one") {
    tasks::Task t;
    t.ID = id;
    t.Machine = "box";
    t.Script = "true";
    return t;
}

// Only "box" is declared, so "web" and the empty machine name are unknown.
const tasks::MachineSet kMachines = {"box"};

std::string finalizeError(std::vector<tasks::Task> list) {
    auto r = tasks::Finalize(std::move(list), kMachines);
    return r ? "accepted" : r.error().message();
}

// Applies the change to a fresh valid task and finalizes it alone.
std::string finalizeOne(const std::function<void(tasks::Task&)>& change) {
    auto t = task();
    change(t);
    return finalizeError({t});
}

}  // namespace

// Ids are 2 to 63 characters from a lower-case letter or digit; 64 a's are refused. A lone
// carriage return already makes passes_when two lines. A script of blanks counts as empty. auto
// takes a duration: text that is not a duration is refused with the parser's message, and anything
// under 1s, including negatives, is refused. The last case shows a hint of exactly 2048 bytes is
// allowed.
TEST(Finalize, RefusalsInOrder) {
    struct Case {
        const char* name;
        std::function<void(tasks::Task&)> change;
        const char* want;
    } cases[] = {
        {"short id", [](auto& t) { t.ID = "a"; }, "tasks: task id \"a\" must match ^[a-z0-9][a-z0-9-]{1,62}$"},
        {"capital id", [](auto& t) { t.ID = "Ab"; }, "tasks: task id \"Ab\" must match ^[a-z0-9][a-z0-9-]{1,62}$"},
        {"leading hyphen", [](auto& t) { t.ID = "-ab"; },
         "tasks: task id \"-ab\" must match ^[a-z0-9][a-z0-9-]{1,62}$"},
        {"long id", [](auto& t) { t.ID = std::string(64, 'a'); },
         "tasks: task id \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" must match "
         "^[a-z0-9][a-z0-9-]{1,62}$"},
        {"title", [](auto& t) { t.Title = std::string(121, 'x'); }, "tasks: task \"one\" title exceeds 120 characters"},
        {"instructions", [](auto& t) { t.Instructions = std::string(8193, 'x'); },
         "tasks: task \"one\" instructions exceeds 8192 bytes"},
        {"hints", [](auto& t) { t.Hints = std::vector<std::string>(6, "h"); },
         "tasks: task \"one\" has 6 hints, max 5"},
        {"one hint",
         [](auto& t) {
             // Hints are numbered from 1, so the long second one is "hint 2".
             t.Hints = {"h", std::string(2049, 'x')};
         },
         "tasks: task \"one\" hint 2 exceeds 2048 bytes"},
        {"completed text", [](auto& t) { t.CompletedText = std::string(2049, 'x'); },
         "tasks: task \"one\" completed text exceeds 2048 bytes"},
        {"solution", [](auto& t) { t.Solution = std::string(8193, 'x'); },
         "tasks: task \"one\" solution exceeds 8192 bytes"},
        {"condition lines", [](auto& t) { t.PassesWhen = "a\rb"; }, "tasks: task \"one\" passes_when must be one line"},
        {"condition length", [](auto& t) { t.PassesWhen = std::string(201, 'x'); },
         "tasks: task \"one\" passes_when exceeds 200 characters"},
        {"machine", [](auto& t) { t.Machine = "web"; }, "tasks: task \"one\" checks unknown machine \"web\""},
        {"no machine", [](auto& t) { t.Machine = ""; }, "tasks: task \"one\" checks unknown machine \"\""},
        {"blank script", [](auto& t) { t.Script = " \n\t"; }, "tasks: task \"one\" script is empty"},
        {"long script", [](auto& t) { t.Script = std::string(32769, 'x'); },
         "tasks: task \"one\" script exceeds 32768 bytes"},
        {"timeout above", [](auto& t) { t.TimeoutSeconds = 121; },
         "tasks: task \"one\" timeout 121s out of range 1..120"},
        {"timeout negative", [](auto& t) { t.TimeoutSeconds = -1; },
         "tasks: task \"one\" timeout -1s out of range 1..120"},
        {"auto text", [](auto& t) { t.Auto = "ten seconds"; },
         "tasks: task \"one\" auto \"ten seconds\": time: invalid duration \"ten seconds\""},
        {"auto below a second", [](auto& t) { t.Auto = "999ms"; }, "tasks: task \"one\" auto must be at least 1s"},
        {"auto negative", [](auto& t) { t.Auto = "-5s"; }, "tasks: task \"one\" auto must be at least 1s"},
        {"hint of exactly the limit", [](auto& t) { t.Hints = {std::string(2048, 'x')}; }, "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(finalizeOne(c.change), c.want) << c.name;

    // If ids were checked first, the invalid id "a" would be reported instead of the count.
    std::vector<tasks::Task> many(21, task("a"));  // invalid ids, but the count comes first
    EXPECT_EQ(finalizeError(many), "tasks: labs support at most 20 tasks, got 21");
    // The repeated id is reported, not the task between its two copies.
    EXPECT_EQ(finalizeError({task("one"), task("two"), task("one")}), "tasks: duplicate task id \"one\"");
}

// A timeout of 0 becomes 30. Durations truncate to whole seconds, so "1.5s" gives 1 and "2m" gives
// 120. "0s", blank text and an empty Auto all give 0, except that an empty Auto keeps an
// AutoSeconds already set, such as 7. Surrounding blanks are trimmed, so " 15s " gives 15.
TEST(Finalize, EffectiveTimeoutAndInterval) {
    struct Case {
        std::int64_t timeout;
        std::string autoText;
        std::int64_t autoIn, wantTimeout, wantAuto;
    } cases[] = {
        {0, "", 0, 30, 0},   {120, "", 0, 120, 0}, {1, "1.5s", 0, 1, 1}, {10, "2m", 0, 10, 120},
        {0, "0s", 0, 30, 0}, {0, "   ", 0, 30, 0}, {0, "", 7, 30, 7},    {0, " 15s ", 0, 30, 15},
    };
    for (const auto& c : cases) {
        auto t = task();
        t.TimeoutSeconds = c.timeout;
        t.Auto = c.autoText;
        t.AutoSeconds = c.autoIn;
        auto r = tasks::Finalize({t}, kMachines);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)[0].TimeoutSeconds, c.wantTimeout) << c.autoText;
        EXPECT_EQ((*r)[0].AutoSeconds, c.wantAuto) << c.autoText;
    }
}

TEST(CheckScripts, FlagsNegatedLinesAboveTheLastCommand) {
    auto with = [](const std::string& id, const std::string& script) {
        auto t = task(id);
        t.Script = script;
        return t;
    };
    auto notices = tasks::CheckScripts({
        with("last", "true\n! grep -q x /etc/passwd"),
        with("comment-after", "! grep -q x f\n# the end\n\n"),
        with("early", "! grep -q x f\n  !\ttrue\n!true\ngrep -q y f\n"),
        with("only-comments", "# nothing\n! x\n#"),
    });
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "task \"early\" script line 1 starts with !, which never fails under sh -e; write if <cmd>; "
                           "then exit 1; fi",
                           "task \"early\" script line 2 starts with !, which never fails under sh -e; write if <cmd>; "
                           "then exit 1; fi",
                       }));
}

namespace {

tasks::Resolved withMode(const std::string& mode) {
    tasks::Resolved r;
    r.Lab.Mode = mode;
    return r;
}

}  // namespace

// Notes and folds are counted from segment kinds, and hints are summed over all tasks, with
// singular or plural wording after the count. The second half shows the order of every kind of
// notice. Auto "0s" is reported because it is written, even though it means no interval.
TEST(Ignored, ExamListsEveryKindInOrder) {
    auto r = withMode("exam");
    r.Segments = {{.Kind = "prose"}, {.Kind = "details"}, {.Kind = "note"}, {.Kind = "details"}};
    auto a = task("a"), b = task("b");
    a.Hints = {"1", "2"};
    b.Hints = {"3"};
    r.Tasks = {a, b};
    EXPECT_EQ(tasks::Ignored(r),
              (std::vector<std::string>{"exam: 1 note ignored", "exam: 2 folds ignored", "exam: 3 hints ignored"}));

    r.Lab.Commands = {{"ls", "list"}};
    r.Segments.clear();
    r.Tasks = {task("a")};
    r.Tasks[0].Hints = {"h"};
    r.Tasks[0].CompletedText = "done";
    r.Tasks[0].Solution = "s";
    r.Tasks[0].Auto = "0s";  // written, so ignored even though it means never
    r.Tasks[0].PassesWhen = "p";
    EXPECT_EQ(tasks::Ignored(r),
              (std::vector<std::string>{"exam: 1 useful command ignored", "exam: completed texts ignored",
                                        "exam: 1 hint ignored", "exam: solutions ignored",
                                        "exam: auto intervals ignored", "exam: conditions ignored"}));
}

// A playground ignores only completed texts and conditions; commands, notes, hints and AutoSeconds
// pass without a notice. A lesson ignores nothing. CountNotes and CountFolds count different
// kinds, so one "note" segment gives one note and no folds.
TEST(Ignored, PlaygroundAndLesson) {
    auto r = withMode("playground");
    r.Lab.Commands = {{"ls", "list"}};
    r.Segments = {{.Kind = "note"}};
    r.Tasks = {task("a"), task("b")};
    r.Tasks[0].CompletedText = "done";
    r.Tasks[0].Hints = {"h"};
    r.Tasks[1].PassesWhen = "p";
    r.Tasks[1].AutoSeconds = 5;
    EXPECT_EQ(tasks::Ignored(r),
              (std::vector<std::string>{"playground: completed texts ignored", "playground: conditions ignored"}));
    r.Lab.Mode = "lesson";
    EXPECT_TRUE(tasks::Ignored(r).empty());
    EXPECT_EQ(tasks::CountNotes(r.Segments), 1);
    EXPECT_EQ(tasks::CountFolds(r.Segments), 0);
}
