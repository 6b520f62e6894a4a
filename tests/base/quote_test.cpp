/*
 * Table tests for the string helpers: Go-style quoting, escaping of terminal controls, quoting for
 * a POSIX shell, and UTF-8 counting, case folding and trimming. Each row pairs an input with the
 * exact output, so a changed escape rule fails on that row alone.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

TEST(Quote, GoForm) {
    struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"", "\"\""},
        {"yaml", "\"yaml\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nnl", "\"tab\\there\\nnl\""},
        {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\\xff\""},
        {"\xc2\xa0", "\"\\u00a0\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
        {"\x07\x08\x0b\x0c\r", "\"\\a\\b\\v\\f\\r\""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want);
}

// Only what could drive a terminal changes: controls, C1 controls and
// invalid bytes. Quotes, backslashes and printable text stay.
TEST(EscapeControls, Table) {
    struct {
        const char* in;
        bool keepLayout;
        const char* want;
    } cases[] = {
        {"plain \"name\" with \\ and \xc3\xa9", false, "plain \"name\" with \\ and \xc3\xa9"},
        {"a\x1b]0;title\x07" "b", false, "a\\x1b]0;title\\ab"},
        {"csi\xc2\x9b" "2J and \x9b alone", false, "csi\\u009b2J and \\x9b alone"},
        {"line\nnext\ttab\r", false, "line\\nnext\\ttab\\r"},
        {"line\nnext\ttab\r", true, "line\nnext\ttab\\r"},
        {"del\x7f", true, "del\\x7f"},
        {"\xe2\x80\xae bidi stays", false, "\xe2\x80\xae bidi stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::escapeControls(c.in, c.keepLayout), c.want) << c.in;
}

// Words made only of letters, digits and characters such as / - . = , : @ % + stay bare. A space,
// a shell metacharacter or a non-ASCII byte quotes the whole word. An inner single quote is
// closed, escaped and reopened, so it's becomes 'it'\''s'. An empty string still becomes '' so the
// shell sees one argument.
TEST(ShellQuote, QuotesOnlyWhatAShellWouldRead) {
    struct Case {
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"labs/web-101/lab.md", "labs/web-101/lab.md"},
        {"a=b,c:d@e%f+g", "a=b,c:d@e%f+g"},
        {"", "''"},
        {"my lab/lab.md", "'my lab/lab.md'"},
        {"x; rm -rf ~", "'x; rm -rf ~'"},
        {"$(id)`id`", "'$(id)`id`'"},
        {"it's", "'it'\\''s'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::shellQuote(c.in), c.want) << c.in;
}

TEST(UTF8, CountsCodePointsAndInvalidBytes) {
    EXPECT_EQ(base::runeCount(""), 0u);
    EXPECT_EQ(base::runeCount("abc"), 3u);
    EXPECT_EQ(base::runeCount("\xc3\xa9t\xc3\xa9"), 3u);
    EXPECT_EQ(base::runeCount("\xff\xfe"), 2u);
    EXPECT_EQ(base::runeCount("\xe2\x82"), 2u);  // truncated sequence: each byte counts
    EXPECT_TRUE(base::validUTF8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(base::validUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(UTF8, ToLower) {
    EXPECT_EQ(base::toLower("Linux"), "linux");
    EXPECT_EQ(base::toLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
    EXPECT_EQ(base::toLower("\xce\xa3"), "\xcf\x83");                   // Σ
}

// Folding is one-to-one, so the sigma forms and the Kelvin sign match while ß against SS does not.
// Invalid bytes match only the same byte. trimSpace strips ASCII and non-ASCII white space from
// both ends.
TEST(UTF8, EqualFoldAndTrimSpace) {
    EXPECT_TRUE(base::equalFold("Year 9", "yEAR 9"));
    EXPECT_TRUE(base::equalFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));  // Été, éTÉ
    EXPECT_TRUE(base::equalFold("\xcf\x82", "\xce\xa3"));                    // final sigma, Σ
    EXPECT_TRUE(base::equalFold("\xe2\x84\xaa", "k"));                       // the Kelvin sign
    EXPECT_TRUE(base::equalFold("a\xff", "A\xff"));
    EXPECT_FALSE(base::equalFold("a\xff", "a\xfe"));
    EXPECT_FALSE(base::equalFold("stra\xc3\x9f" "e", "STRASSE"));  // ß has no one-letter capital to meet
    EXPECT_FALSE(base::equalFold("ab", "abc"));
    EXPECT_EQ(base::trimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
    EXPECT_EQ(base::trimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // a zero-width space is not white space
    EXPECT_EQ(base::trimSpace(" \n "), "");
}
