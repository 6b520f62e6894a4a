// The platform's course records: what a course push sends and what the
// course calls answer.
#pragma once

#include "labsdk/client/records.h"

namespace client {

// The body of a course upsert; the course file's keys after "slug".
struct CourseInput {
    std::string Title, Description, Level;
    List<std::string> Lessons;  // lab slugs, in course order
    static constexpr auto fields() {
        return std::tuple{
            field("title", &CourseInput::Title),
            field("description", &CourseInput::Description, kOmitEmpty),
            field("level", &CourseInput::Level, kOmitEmpty),
            field("lessons", &CourseInput::Lessons),
        };
    }
};

struct CourseLesson {
    std::string Slug, Title;
    std::int64_t LengthSeconds = 0;
    bool Runnable = false;
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &CourseLesson::Slug),
            field("title", &CourseLesson::Title),
            field("length_seconds", &CourseLesson::LengthSeconds),
            field("runnable", &CourseLesson::Runnable),
        };
    }
};

struct Course {
    std::string Slug, Title, Description, Level;
    std::int64_t LengthSeconds = 0;  // the whole course
    List<CourseLesson> Lessons;
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &Course::Slug),
            field("title", &Course::Title),
            field("description", &Course::Description),
            field("level", &Course::Level),
            field("length_seconds", &Course::LengthSeconds),
            field("lessons", &Course::Lessons),
        };
    }
};

}  // namespace client
