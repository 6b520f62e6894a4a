/*
 * Checks that statusLine joins a code with its standard reason phrase and gives only the number
 * for an unknown code.
 */
#include "base/httpstatus.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatus, Lines) {
    EXPECT_EQ(base::http::statusLine(404), "404 Not Found");
    EXPECT_EQ(base::http::statusLine(500), "500 Internal Server Error");
    EXPECT_EQ(base::http::statusLine(418), "418 I'm a teapot");
    EXPECT_EQ(base::http::statusLine(599), "599");
}

}  // namespace
