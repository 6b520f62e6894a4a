// course push and course ls run as a user runs them.
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/ruvictl_test.h"

using testsupport::Answer;
using Json = base::Json;

namespace {

// Every test starts signed in with the default session.
class Course : public testsupport::PlatformTest {
protected:
    void SetUp() override { signIn(); }
    // Each call overwrites the same course.yaml in home and returns its path.
    std::string courseFile(const std::string& text) {
        std::string path = home.join("course.yaml");
        EXPECT_TRUE(base::writeFile(path, text, 0644));
        return path;
    }
};

// The lesson lengths add up to the course length, 1800 + 3600 = 5400 seconds, printed as 1h30m0s;
// the < and & show the printer's escaping.
Json linuxCourse() {
    return {{"slug", "linux-basics"},
            {"title", "Linux <basics>"},
            {"description", "Shells & files"},
            {"level", "beginner"},
            {"length_seconds", 5400},
            {"lessons",
             {{{"slug", "acme-shell"}, {"title", "The shell"}, {"length_seconds", 1800}, {"runnable", true}},
              {{"slug", "acme-files"}, {"title", "Files"}, {"length_seconds", 3600}, {"runnable", false}}}}};
}

// linuxCourse() as the JSON printer writes it.
const char* linuxCourseJSON = R"({
  "slug": "linux-basics",
  "title": "Linux \u003cbasics\u003e",
  "description": "Shells \u0026 files",
  "level": "beginner",
  "length_seconds": 5400,
  "lessons": [
    {
      "slug": "acme-shell",
      "title": "The shell",
      "length_seconds": 1800,
      "runnable": true
    },
    {
      "slug": "acme-files",
      "title": "Files",
      "length_seconds": 3600,
      "runnable": false
    }
  ]
})";

// Each line two blanks further in, as an element of a printed list.
std::string indented(const std::string& text) {
    // Two spaces go before the first line and after every newline. linuxCourseJSON has no trailing
    // newline, so its closing brace is indented too and nothing dangles after it.
    std::string out = "  ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

}  // namespace

// Every PUT is answered with linuxCourse, whatever file was pushed.
TEST_F(Course, PushWritesTheCourseWhole) {
    api.on("PUT", "/v1/courses/*", Answer::json(linuxCourse()));
    std::string path = courseFile(
        "slug: linux-basics\ntitle: Linux <basics>\ndescription: Shells & files\nlevel: beginner\n"
        "lessons:\n  - acme-shell\n  - acme-files\n");
    auto r = ruvictl({"course", "push", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The lesson count and the length come from the answer: 2 lessons, 5400 s as 1h30m0s.
    EXPECT_EQ(r.out, "course linux-basics: 2 lessons, 1h30m0s\n");
    EXPECT_EQ(r.err, "");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/v1/courses/linux-basics");
    // The slug goes only into the path, not into the body.
    EXPECT_EQ(reqs[0].body,
              R"({"title":"Linux \u003cbasics\u003e","description":"Shells \u0026 files","level":"beginner",)"
              R"("lessons":["acme-shell","acme-files"]})");
    testsupport::expectBearer(reqs, "cs-token");

    // Without description and level neither key is sent; the slug is one
    // path segment.
    api.clearRequests();
    // "a/b c" is escaped as one segment: / becomes %2F and the space %20.
    path = courseFile("slug: a/b c\ntitle: T\nlessons: []\n");
    r = ruvictl({"-o", "json", "course", "push", "--file", path});
    EXPECT_EQ(r.status, 0) << r.err;
    reqs = api.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/courses/a%2Fb%20c");
    EXPECT_EQ(reqs[0].body, R"({"title":"T","lessons":[]})");
    // The JSON output prints the answer, so linuxCourse appears even though this file described a
    // different course.
    EXPECT_EQ(r.out, std::string(linuxCourseJSON) + "\n");
}

// Each bad file is rejected with its path, and with a line number where the YAML parser gives one;
// nothing is sent.
TEST_F(Course, RefusesABadCourseFileBeforeSending) {
    std::string path = home.join("course.yaml");
    struct {
        const char* text;
        std::string err;
    } cases[] = {
        {"slug: linux\nlesson:\n  - acme-shell\n", path + ": line 2: unknown field \"lesson\""},
        {"title: No slug\nlessons: [a]\n", path + ": slug is required"},
        {"slug: \"\"\n", path + ": slug is required"},
        {"slug: [x]\n", path + ": line 1: cannot unmarshal !!seq into string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        courseFile(c.text);
        auto r = ruvictl({"course", "push", "-f", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
    }
    auto r = ruvictl({"course", "push", "-f", home.join("missing.yaml")});
    EXPECT_EQ(r.err, "open " + home.join("missing.yaml") + ": no such file or directory\n");
    // Without -f or --file the command fails on the missing flag before reading anything.
    r = ruvictl({"course", "push"});
    EXPECT_EQ(r.err, "required flag(s) \"file\" not set\n");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(Course, ListAsTableAndJSON) {
    // No description, an empty level and no lessons show how the table and JSON treat empty
    // values.
    Json second = {{"slug", "exam-prep"},
                   {"title", "Exam prep"},
                   {"level", ""},
                   {"length_seconds", 30},
                   {"lessons", Json::array()}};
    api.on("GET", "/v1/courses", Answer::json({{"courses", {linuxCourse(), second}}}));
    auto r = ruvictl({"course", "ls"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The table leaves LEVEL blank for the empty level and prints 30 seconds as 30s.
    EXPECT_EQ(r.out,
              "COURSE        TITLE           LEVEL     LESSONS  LENGTH\n"
              "linux-basics  Linux <basics>  beginner  2        1h30m0s\n"
              "exam-prep     Exam prep                 0        30s\n");
    r = ruvictl({"course", "ls", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The list prints as an array, each course indented two spaces; the second course gains
    // description "" although its answer lacked it.
    EXPECT_EQ(r.out, "[\n" + indented(linuxCourseJSON) + ",\n" + indented(R"({
  "slug": "exam-prep",
  "title": "Exam prep",
  "description": "",
  "level": "",
  "length_seconds": 30,
  "lessons": []
})") + "\n]\n");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/courses");
    EXPECT_EQ(reqs[0].body, "");
    testsupport::expectBearer(reqs, "cs-token");

    // Replacing the handler makes ls print the platform's error text and exit 1.
    api.on("GET", "/v1/courses", Answer::json({{"error", "token revoked"}}, 401));
    r = ruvictl({"course", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "token revoked\n");
}
