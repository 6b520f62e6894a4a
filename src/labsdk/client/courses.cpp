// Courses: writing one whole, and listing them.
#include "labsdk/client/paths.h"

namespace client {

Result<Course> Client::UpsertCourse(const Context& ctx, std::string_view slug, const CourseInput& in) const {
    return call<Course>(*this, ctx, "PUT", "/v1/courses/" + seg(slug), in);
}

Result<List<Course>> Client::ListCourses(const Context& ctx) const {
    return callList<Course>(*this, ctx, "GET", "/v1/courses", "courses");
}

}  // namespace client
