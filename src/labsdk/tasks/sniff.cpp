/*
 * Guesses a content type from at most the first kSniffLen bytes by trying pattern tables in a
 * fixed order: markup and PDF, marks, images, audio and video, the MP4 and WebM checks, fonts,
 * archives. The first table with a matching row wins, and within a table the first matching row
 * wins, so order decides overlaps. Each row goes through matches(), which applies the row's mask
 * and its optional whitespace skip and terminator test. When nothing matches, the bytes are
 * scanned for control bytes to choose between binary and UTF-8 text.
 */
#include "labsdk/tasks/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tasks {

namespace {

using Bytes = std::string_view;

// Bytes skipped before a row that sets skipWhitespace.
constexpr Bytes kWhitespace("\t\n\f\r ", 5);

// One row of a pattern table: the input matches when, after the ignored
// leading bytes, every byte masked equals the pattern's byte. An empty mask
// means all bits count.
struct Pattern {
    Bytes pattern;
    Bytes mask;
    std::string_view type;
    bool skipWhitespace = false;
    bool tagTerminated = false;  // a blank or ">" must follow (the markup rows)
};

// Example: "<a>" against markup("<A"). Two pattern bytes plus one terminator need three bytes; 'a'
// masked with 0xDF equals 'A'; the next byte is '>', so it matches. "<abbr" fails because its
// terminator is 'b'.
bool matches(Bytes in, const Pattern& p) {
    std::size_t s = 0;
    if (p.skipWhitespace)
        while (s < in.size() && kWhitespace.find(in[s]) != Bytes::npos) s++;
    // This length test keeps in[s + i] and the terminator read in range. It compares a difference
    // rather than a sum, and s never exceeds in.size().
    if (in.size() - s < p.pattern.size() + (p.tagTerminated ? 1 : 0)) return false;
    for (std::size_t i = 0; i < p.pattern.size(); i++) {
        auto m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
        if ((static_cast<unsigned char>(in[s + i]) & m) != static_cast<unsigned char>(p.pattern[i])) return false;
    }
    if (p.tagTerminated) {
        char t = in[s + p.pattern.size()];
        return t == ' ' || t == '>';
    }
    return true;
}

// Letters match in either case: their mask clears the lower-case bit.
constexpr Pattern markup(Bytes tag, Bytes mask) { return {tag, mask, "text/html; charset=utf-8", true, true}; }

// Every markup row skips leading whitespace and needs a blank or '>' after the tag. "<?xml" skips
// whitespace but needs no terminator, and PDF must start at byte 0.
const Pattern kScriptable[] = {
    markup("<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"),
    markup("<HTML", "\xFF\xDF\xDF\xDF\xDF"),
    markup("<HEAD", "\xFF\xDF\xDF\xDF\xDF"),
    markup("<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    markup("<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"),
    markup("<H1", "\xFF\xDF\xFF"),
    markup("<DIV", "\xFF\xDF\xDF\xDF"),
    markup("<FONT", "\xFF\xDF\xDF\xDF\xDF"),
    markup("<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    markup("<A", "\xFF\xDF"),
    markup("<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    markup("<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF"),
    markup("<B", "\xFF\xDF"),
    markup("<BODY", "\xFF\xDF\xDF\xDF\xDF"),
    markup("<BR", "\xFF\xDF\xDF"),
    markup("<P", "\xFF\xDF"),
    markup("<!--", ""),
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
};

// A zero mask byte matches any input byte, but the row still needs the input to be that long. So
// these rows compare only their masked-in leading bytes, yet refuse shorter input.
const Pattern kMarks[] = {
    {"%!PS-Adobe-", "", "application/postscript"},
    {Bytes("\xFE\xFF\0\0", 4), Bytes("\xFF\xFF\0\0", 4), "text/plain; charset=utf-16be"},
    {Bytes("\xFF\xFE\0\0", 4), Bytes("\xFF\xFF\0\0", 4), "text/plain; charset=utf-16le"},
    {Bytes("\xEF\xBB\xBF\0", 4), Bytes("\xFF\xFF\xFF\0", 4), "text/plain; charset=utf-8"},
};

// In rows with a mask, the bytes masked to zero match anything; only the other bytes are compared.
const Pattern kImages[] = {
    {Bytes("\0\0\1\0", 4), "", "image/x-icon"},
    {Bytes("\0\0\2\0", 4), "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {Bytes("RIFF\0\0\0\0WEBPVP", 14), Bytes("\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF", 14), "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
};

// MP3 frames without an ID3 tag are not recognised: a frame header alone
// is too weak a signature to tell apart from other binary data.
const Pattern kAudioVideo[] = {
    {Bytes("FORM\0\0\0\0AIFF", 12), Bytes("\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {Bytes("OggS\0", 5), "", "application/ogg"},
    {Bytes("MThd\0\0\0\6", 8), "", "audio/midi"},
    {Bytes("RIFF\0\0\0\0AVI ", 12), Bytes("\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", 12), "video/avi"},
    {Bytes("RIFF\0\0\0\0WAVE", 12), Bytes("\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", 12), "audio/wave"},
};

// The first 34 bytes are masked out and only the last two are compared, so input shorter than 36
// bytes never matches.
const std::string kEOTMask = std::string(34, '\0') + "\xFF\xFF";
const std::string kEOT = std::string(34, '\0') + "LP";

const Pattern kFonts[] = {
    {kEOT, kEOTMask, "application/vnd.ms-fontobject"},
    {Bytes("\0\1\0\0", 4), "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
};

const Pattern kArchives[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {Bytes("Rar \x1A\x07\0", 7), "", "application/x-rar-compressed"},
};

// The type of the first matching row in table order, or an empty view that tells the caller to try
// the next table.
template <std::size_t N>
std::string_view firstMatch(Bytes in, const Pattern (&table)[N]) {
    for (const auto& p : table)
        if (matches(in, p)) return p.type;
    return {};
}

// Reads four bytes at `at` as a big-endian number; the caller must have checked that at + 4 bytes
// exist.
std::uint32_t bigEndian32(Bytes in, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(in[at + i]);
    return v;
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMP4(Bytes in) {
    // The box size from the first four bytes must be a multiple of 4 and fit in the sniffed bytes,
    // so a box larger than 512 bytes is refused. Brands are then tried at offset 8 and every 4
    // bytes from 16 up to the box end. Example: with a size of 24, offsets 8, 16 and 20 are tried.
    if (in.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(in, 0);
    if (in.size() < boxSize || boxSize % 4 != 0) return false;
    if (in.substr(4, 4) != "ftyp") return false;
    if (in.substr(8, 3) == "mp4") return true;
    for (std::size_t at = 16; at < boxSize; at += 4)
        if (in.substr(at, 3) == "mp4") return true;
    return false;
}

// An EBML header whose DocType element (id 0x4282) says "webm".
bool isWebM(Bytes in) {
    if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    // The DocType id is searched for only among offsets 4 to 37.
    for (std::size_t at = 4; at < in.size() && at < 38; at++) {
        if (in.substr(at, 2) != "\x42\x82") continue;
        at += 2;
        if (at >= in.size()) break;
        // The element's size is a variable-length integer: its first byte's
        // leading zero bits say how many bytes follow.
        std::size_t width = 1;
        // Example: a size byte 0x84 has its top bit set, so width is 1. For 0x42 the 0x80 bit is
        // clear and the 0x40 bit is set, so width is 2.
        for (unsigned mask = 0x80; width < 8 && width < in.size(); mask >>= 1, width++)
            if (static_cast<unsigned char>(in[at]) & mask) break;
        at += width;
        // Fewer than five bytes remain after the size, so no four-byte "webm" can follow.
        if (at + 4 >= in.size()) break;
        std::size_t s = at;
        while (s < in.size() && in[s] == '\0') s++;
        if (in.substr(s, 4) == "webm") return true;
    }
    return false;
}

// Control bytes count as binary, except 0x09, 0x0A, 0x0C, 0x0D and 0x1B.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
    Bytes in = data.substr(0, kSniffLen);
    std::string_view type = firstMatch(in, kScriptable);
    if (type.empty()) type = firstMatch(in, kMarks);
    if (type.empty()) type = firstMatch(in, kImages);
    if (type.empty()) type = firstMatch(in, kAudioVideo);
    if (type.empty() && isMP4(in)) type = "video/mp4";
    if (type.empty() && isWebM(in)) type = "video/webm";
    if (type.empty()) type = firstMatch(in, kFonts);
    if (type.empty()) type = firstMatch(in, kArchives);
    // One binary byte anywhere in the sniffed range is enough to make the result
    // application/octet-stream.
    if (type.empty()) {
        bool binary =
            std::any_of(in.begin(), in.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
        type = binary ? "application/octet-stream" : "text/plain; charset=utf-8";
    }
    return std::string(type);
}

}  // namespace tasks
