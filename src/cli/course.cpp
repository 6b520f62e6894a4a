/*
 * Implements the course command group. push reads a course YAML file and upserts it through the
 * API under the file's slug; ls lists the courses as a table. Both pass the API result to emit
 * along with a text formatter, which turns it into text output.
 */
#include "cli/course.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/yamlrecord.h"
#include "cli/api.h"
#include "cli/globals.h"
#include "cli/output.h"

namespace cli {

base::Result<courseFile> readCourse(const std::string& path) {
    auto text = base::readFile(path);
    if (!text) return base::fail(text.error());
    courseFile f;
    // Decoding errors are prefixed with the file path so the user sees which file was refused.
    if (auto st = base::decodeYAML(*text, f); !st) return base::failf("{}: {}", path, st.error());
    // The slug is required because it is passed separately to UpsertCourse as the course being
    // written; the other fields travel in the body from input().
    if (f.Slug.empty()) return base::failf("{}: slug is required", path);
    return f;
}

// Converts whole seconds to a Duration and formats it. Example: 5400 gives 1h30m0s and 0 gives 0s.
std::string courseLength(std::int64_t seconds) { return base::formatDuration(std::chrono::seconds(seconds)); }

// The lesson count comes from the stored course returned by the API, not from the file.
std::string coursePushedText(const std::string& slug, const client::Course& c) {
    return fmt::format("course {}: {} lessons, {}\n", slug, c.Lessons.size(), courseLength(c.LengthSeconds));
}

std::string courseTable(const base::List<client::Course>& courses) {
    // The header row goes first; grid lays out the rows in columns.
    std::vector<std::vector<gcell>> rows{{{"COURSE"}, {"TITLE"}, {"LEVEL"}, {"LESSONS"}, {"LENGTH"}}};
    for (const auto& c : courses)
        rows.push_back(
            {{c.Slug}, {c.Title}, {c.Level}, {std::to_string(c.Lessons.size())}, {courseLength(c.LengthSeconds)}});
    return grid(rows);
}

base::Status runCoursePush(const base::Context& ctx, std::FILE* out, const std::string& path) {
    auto f = readCourse(path);
    if (!f) return base::fail(f.error());
    return emit(out, api().UpsertCourse(ctx, f->Slug, f->input()),
                [&](const client::Course& c) { return coursePushedText(f->Slug, c); });
}

base::Status runCourseLs(const base::Context& ctx, std::FILE* out) {
    return emit(out, api().ListCourses(ctx), courseTable);
}

std::unique_ptr<command::Command> CourseCmd() {
    using command::Command;
    auto course = std::make_unique<Command>("course", "List courses, or write one (the platform's)");

    auto push = std::make_unique<Command>("push -f <course.yaml>", "Write a course and its lessons in order");
    push->args = command::noArgs();
    // The flag's target lives in a shared_ptr so that it outlives this function and is shared by
    // the flag parser and the run closure.
    auto file = std::make_shared<std::string>();
    push->flags().addString(file.get(), "file", 'f', "", "the course file").markRequired();
    // By the time run is called, flag parsing has filled *file; markRequired makes the parser
    // demand -f.
    push->run = [file](Command& c, const command::Args&) { return runCoursePush(c.context(), c.out(), *file); };
    course->add(std::move(push));

    auto ls = std::make_unique<Command>("ls", "List the courses with a lesson you may start");
    ls->args = command::noArgs();
    ls->run = [](Command& c, const command::Args&) { return runCourseLs(c.context(), c.out()); };
    course->add(std::move(ls));
    return course;
}

}  // namespace cli
