/*
 * Decodes XML character entities and pulls the text of one child element out of a small document
 * with a single forward scan, building no tree. xmlChildText tracks only element depth and whether
 * it is inside the wanted child. It runs decodeXMLEntities on each text run it keeps, and returns
 * an empty string on anything unterminated or on reaching the root's end first.
 */
#include "base/xml.h"

#include <cctype>
#include <cstdint>

#include "base/utf8.h"

namespace base {

namespace {

// The code point of "#123" or "#x7B"; kRuneError when malformed or out of
// range (the digits are read without overflowing).
char32_t charRef(std::string_view ent) {
    // Checking the bound after each digit keeps cp within 32 bits, since 0x10FFFF * 16 + 15 still
    // fits. Example: "#x41" gives 0x41 and "#65" gives 65; "#x" and "#12a" give kRuneError.
    bool hex = ent.starts_with("#x") || ent.starts_with("#X");
    std::string_view digits = ent.substr(hex ? 2 : 1);
    if (digits.empty()) return kRuneError;
    std::uint32_t cp = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return kRuneError;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return kRuneError;
    }
    return cp;
}

}  // namespace

std::string decodeXMLEntities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        // An "&" with no ";" anywhere after it is copied through together with the rest of the
        // text.
        if (semi == std::string_view::npos) {
            out += s.substr(i);
            break;
        }
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.starts_with('#'))
            appendRune(out, charRef(ent));  // refuses surrogates and values past U+10FFFF
        else
            out += s.substr(i, semi - i + 1);
        // Unknown names are kept verbatim, ampersand and semicolon included, and the scan resumes
        // after the ";" in every case.
        i = semi;
    }
    return out;
}

std::string xmlChildText(std::string_view x, std::string_view child) {
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < x.size() && std::isspace(static_cast<unsigned char>(x[i]))) i++;
    };
    auto skipPast = [&](std::string_view end) {
        auto p = x.find(end, i);
        i = p == std::string_view::npos ? x.size() : p + end.size();
        return p != std::string_view::npos;
    };
    auto tagName = [&] {
        std::size_t start = i;
        while (i < x.size() && !std::isspace(static_cast<unsigned char>(x[i])) && x[i] != '>' && x[i] != '/') i++;
        return x.substr(start, i - start);
    };
    // Prolog: declarations, comments, a doctype.
    for (;;) {
        skipSpace();
        if (x.substr(i).starts_with("<?")) {
            if (!skipPast("?>")) return "";
        } else if (x.substr(i).starts_with("<!")) {
            if (!skipPast(x.substr(i).starts_with("<!--") ? "-->" : ">")) return "";
        } else {
            break;
        }
    }
    // After the prolog the root start tag must follow; its name is not checked and its attributes
    // are skipped up to ">".
    if (i >= x.size() || x[i] != '<') return "";
    i++;
    if (tagName().empty()) return "";
    if (!skipPast(">")) return "";
    // x[i - 2] is the character before ">", so a root written as "<Error/>" has no children to
    // search.
    if (x[i - 2] == '/') return "";  // an empty root
    int depth = 1;
    bool inChild = false;
    std::string text;
    while (i < x.size()) {
        auto lt = x.find('<', i);
        if (lt == std::string_view::npos) return "";
        // Text is kept only inside the wanted child, including text of elements nested in it, with
        // entities decoded; CDATA below is copied raw.
        if (inChild) text += decodeXMLEntities(x.substr(i, lt - i));
        i = lt;
        std::string_view rest = x.substr(i);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return "";
        } else if (rest.starts_with("<![CDATA[")) {
            auto end = x.find("]]>", i);
            if (end == std::string_view::npos) return "";
            if (inChild) text += x.substr(i + 9, end - i - 9);
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            if (!skipPast("?>")) return "";
        } else if (rest.starts_with("</")) {
            if (!skipPast(">")) return "";
            depth--;
            // End tags are counted, not matched by name. Example: for
            // "<Error><Code>NoSuchKey</Code></Error>" and child "Code", depth reaches 2 at <Code>,
            // text collects "NoSuchKey", and </Code> brings depth back to 1 and returns it.
            if (inChild && depth == 1) return text;
            if (depth == 0) return "";
        } else {
            i++;
            std::string_view name = tagName();
            if (!skipPast(">")) return "";
            if (x[i - 2] == '/') continue;  // <Empty/>
            depth++;
            // Only a direct child of the root starts the capture, and the first one named child
            // wins because the function returns at its end tag.
            if (depth == 2 && name == child) inChild = true;
        }
    }
    return "";
}

}  // namespace base
