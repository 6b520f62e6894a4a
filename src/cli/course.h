// Courses: writing one from a course file, and listing them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// A course file: its slug and the body of the course upsert, one to one.
struct courseFile {
    std::string Slug, Title, Description, Level;
    base::List<std::string> Lessons;
    static constexpr auto fields() {
        using base::field;
        return std::tuple{field("slug", &courseFile::Slug), field("title", &courseFile::Title),
                          field("description", &courseFile::Description), field("level", &courseFile::Level),
                          field("lessons", &courseFile::Lessons)};
    }
    client::CourseInput input() const { return {Title, Description, Level, Lessons}; }
};

// Reads a course file strictly: an unknown key is refused.
base::Result<courseFile> readCourse(const std::string& path);
// A course's length: 1h30m0s, 45m0s, 30s, 0s.
std::string courseLength(std::int64_t seconds);
// What `course push` says of the stored course; `course ls`'s table.
std::string coursePushedText(const std::string& slug, const client::Course& c);
std::string courseTable(const base::List<client::Course>& courses);

base::Status runCoursePush(const base::Context& ctx, std::FILE* out, const std::string& path);
base::Status runCourseLs(const base::Context& ctx, std::FILE* out);

// The `course` group.
std::unique_ptr<command::Command> CourseCmd();

}  // namespace cli
