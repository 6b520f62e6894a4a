/*
 * Tests percent-escaping for a path segment and a query value, query encoding from pairs, and
 * parsing into scheme, userinfo, host, path, query and fragment. Parsing lowercases the scheme,
 * keeps the port and IPv6 brackets in host, and leaves escapes in the path undecoded.
 */
#include "base/url.h"

#include <gtest/gtest.h>

// A path segment keeps : @ & = + $ but escapes / ? # ; , and turns space into %20. A query value
// escapes all of these and turns space into +. Non-ASCII text is escaped byte by byte.
TEST(URL, Escaping) {
    struct {
        const char* in;
        const char* path;
        const char* query;
    } cases[] = {
        {"web-101", "web-101", "web-101"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"my org", "my%20org", "my+org"},
        {"sha256:ab12", "sha256:ab12", "sha256%3Aab12"},
        {"a?b#c;d,e", "a%3Fb%23c%3Bd%2Ce", "a%3Fb%23c%3Bd%2Ce"},
        {"x@y&z=1+2$", "x@y&z=1+2$", "x%40y%26z%3D1%2B2%24"},
        {"~_.-", "~_.-", "~_.-"},
        {"é%", "%C3%A9%25", "%C3%A9%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::pathEscape(c.in), c.path) << c.in;
        EXPECT_EQ(base::queryEscape(c.in), c.query) << c.in;
    }
    // Pairs come out sorted by key, as cursor, lab, state, whatever order they were given in.
    EXPECT_EQ(base::encodeQuery({{"state", "live"}, {"lab", "web 101"}, {"cursor", "a&b"}}),
              "cursor=a%26b&lab=web+101&state=live");
    EXPECT_EQ(base::encodeQuery({}), "");
}

TEST(URL, Parsing) {
    auto u = base::parseURL("HTTPS://user:pw@store.example:8443/bucket/a%2Fb?X-Sig=1&y=2#frag");
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->userinfo, "user:pw");
    EXPECT_EQ(u->host, "store.example:8443");
    EXPECT_EQ(u->path, "/bucket/a%2Fb");
    EXPECT_EQ(u->query, "X-Sig=1&y=2");
    EXPECT_EQ(u->fragment, "frag");

    u = base::parseURL("http://[::1]:80");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "[::1]:80");
    EXPECT_EQ(u->path, "");

    // Each is refused: no scheme, no host, a port that isn't a number, a bad escape, a control or
    // a space.
    for (const char* bad : {"", "no scheme", "/just/a/path", ":80/x", "http:/one-slash", "http:///no-host",
                            "http://h:port/x", "http://h/%zz", "http://h/a\nb", "http://a b/"}) {
        EXPECT_FALSE(base::parseURL(bad)) << bad;
    }
    EXPECT_EQ(base::parseURL("http://h/%zz").error().message(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
}
