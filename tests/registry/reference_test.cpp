/*
 * Checks how parseReference splits an image reference into registry, repository, tag and digest. A
 * bare name goes to docker.io under "library/", and a missing tag becomes latest. A first
 * component with a dot or a port, or "localhost", is read as the registry. Also pins down
 * shortName and identifier, which prefers the digest over the tag, and which hosts schemeFor
 * allows plain HTTP.
 */
#include <gtest/gtest.h>

#include "registry/reference.h"

namespace registry {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseReference, ReadsRegistryRepositoryTagAndDigest) {
    struct Case {
        // shortName is the last repository component with ":tag", or with "@" and the first 8 hex
        // digits of the digest, then an ellipsis. A digest replaces the tag even when both are
        // given.
        std::string in, registry, repository, tag, digest, shortName;
    } cases[] = {
        {"debian", "docker.io", "library/debian", "latest", "", "debian:latest"},
        {"debian:12", "docker.io", "library/debian", "12", "", "debian:12"},
        {"mervald/tools", "docker.io", "mervald/tools", "latest", "", "tools:latest"},
        {"registry.ruvilabs.dev/mervald/ruvi-labs/ubuntu:24.04", "registry.ruvilabs.dev", "mervald/ruvi-labs/ubuntu",
         "24.04", "", "ubuntu:24.04"},
        {"127.0.0.1:5000/a/b", "127.0.0.1:5000", "a/b", "latest", "", "b:latest"},
        {"localhost/base:v1", "localhost", "base", "v1", "", "base:v1"},
        {"[::1]:5000/base:v1", "[::1]:5000", "base", "v1", "", "base:v1"},
        {"Registry.Example/x", "Registry.Example", "x", "latest", "", "x:latest"},
        {"reg.example/a/b@sha256:" + kHex, "reg.example", "a/b", "", "sha256:" + kHex, "b@sha256:01234567\u2026"},
        {"reg.example/a/b:7@sha256:" + kHex, "reg.example", "a/b", "7", "sha256:" + kHex, "b@sha256:01234567\u2026"},
        {"reg.example/a__b/c-d.e_f--g", "reg.example", "a__b/c-d.e_f--g", "latest", "", "c-d.e_f--g:latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseReference(c.in);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->registry, c.registry);
        EXPECT_EQ(r->repository, c.repository);
        EXPECT_EQ(r->tag, c.tag);
        EXPECT_EQ(r->digest, c.digest);
        EXPECT_EQ(r->shortName(), c.shortName);
        EXPECT_EQ(r->identifier(), c.digest.empty() ? c.tag : c.digest);
    }
}

TEST(ParseReference, RefusesWhatIsNoReference) {
    // Refused: capitals in a repository, empty or dangling path parts, leading or trailing
    // separators, an empty tag, a tag starting with '-', a 129-character tag, and digests that are
    // short, not sha256 or in upper-case hex. Also refused: variables, bad host labels, a
    // non-numeric port, spaces, a 256-character name, ".." and a query.
    for (const std::string& in : std::vector<std::string>{"",
                                                          ":tag",
                                                          "Debian",
                                                          "reg.example/Upper",
                                                          "reg.example/a//b",
                                                          "reg.example/-a",
                                                          "reg.example/a-",
                                                          "reg.example/a:",
                                                          "reg.example/a:-x",
                                                          "reg.example/a:" + std::string(129, 'x'),
                                                          "a/b@sha256:abc",
                                                          "a/b@md5:" + kHex.substr(0, 32),
                                                          "a/b@sha256:" + std::string(64, 'A'),
                                                          "${BASE}",
                                                          "-reg.example/a",
                                                          "reg-.example/a",
                                                          "reg.example:port/a",
                                                          "reg.example/a b",
                                                          std::string(256, 'a'),
                                                          "reg.example/a/../b",
                                                          "reg.example/a/b?x=1"}) {
        SCOPED_TRACE(in);
        auto r = parseReference(in);
        // r->str() is evaluated only when the check fails, that is when r holds a reference.
        EXPECT_FALSE(r) << r->str();
    }
}

TEST(SchemeFor, PlainHTTPOnlyOnTheLoopbackHost) {
    // Plain HTTP is allowed for any 127.x.y.z address, localhost and [::1], with or without a
    // port.
    EXPECT_EQ(schemeFor("127.0.0.1:5000"), "http");
    EXPECT_EQ(schemeFor("127.1.2.3"), "http");
    EXPECT_EQ(schemeFor("localhost:5000"), "http");
    EXPECT_EQ(schemeFor("[::1]:5000"), "http");
    EXPECT_EQ(schemeFor("registry.ruvilabs.dev"), "https");
    // Names that merely begin with "127." or "localhost." are other hosts and get https, as do
    // private addresses such as 10.0.0.1.
    EXPECT_EQ(schemeFor("127.evil.example"), "https");
    EXPECT_EQ(schemeFor("localhost.evil.example"), "https");
    EXPECT_EQ(schemeFor("10.0.0.1:5000"), "https");
}

}  // namespace
}  // namespace registry
