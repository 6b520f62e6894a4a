/*
 * Checks tasks::sniffContentType, which names a content type from the leading bytes of its input.
 * The first test pairs samples with the name each must get; the second pins how far into the data
 * the function looks. The picture refusals in the load tests quote these same names, so a change
 * to a returned string shows up there too.
 */
#include "labsdk/tasks/sniff.h"

#include <gtest/gtest.h>

namespace {

// Each int is cast to char, so values above 0x7F and zero bytes can be written in a brace list;
// the tail is appended unchanged.
std::string bytes(std::initializer_list<int> b, std::string tail = "") {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s + tail;
}

}  // namespace

// An SVG document is named text/plain, not an image, so the loader refuses it as a picture.
// Leading blanks are skipped before HTML and XML but not before %PDF. HTML tag names match in any
// case and must be followed by a terminator: "<p>" is HTML while "<pre>" and "<br" are not. The
// same ftyp header with a different brand falls back to application/octet-stream. ESC counts as
// text while a NUL makes data binary. The empty string is text/plain, and the two "\x7F" "ELF"
// samples show that what follows the same first four bytes decides between text and binary.
TEST(Sniff, NamesWhatTheBytesAre) {
    std::string pad(64, '\x01');
    struct Case {
        std::string data, want;
    } cases[] = {
        {bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, pad), "image/png"},
        {bytes({0xFF, 0xD8, 0xFF, 0xE0}, pad), "image/jpeg"},
        {"GIF89a" + pad, "image/gif"},
        {"GIF87a" + pad, "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + pad, "image/webp"},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + pad, "audio/wave"},
        {"BM" + pad, "image/bmp"},
        {bytes({0, 0, 1, 0}, pad), "image/x-icon"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n", "text/plain; charset=utf-8"},
        {"\n\t <?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
        {"  <!doctype html><p>x", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<p>para", "text/html; charset=utf-8"},
        {"<pre>not a p tag", "text/plain; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<br", "text/plain; charset=utf-8"},  // the tag must be terminated
        {"%PDF-1.7\n", "application/pdf"},
        {" %PDF-1.7\n", "text/plain; charset=utf-8"},  // no leading blanks for PDF
        {"%!PS-Adobe-3.0", "application/postscript"},
        {bytes({0xEF, 0xBB, 0xBF}, "hi"), "text/plain; charset=utf-8"},
        {bytes({0xFE, 0xFF, 0, 'h'}), "text/plain; charset=utf-16be"},
        {bytes({0xFF, 0xFE, 'h', 0}), "text/plain; charset=utf-16le"},
        {"ID3\x03" + pad, "audio/mpeg"},
        {std::string("OggS\0", 5) + pad, "application/ogg"},
        {std::string("\0\0\0\x18"
                     "ftypmp42\0\0\0\0isommp42",
                     24),
         "video/mp4"},
        {std::string("\0\0\0\x18"
                     "ftypiso5\0\0\0\0isomiso5",
                     24),
         "application/octet-stream"},
        {std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87", 18) + pad, "video/webm"},
        {std::string("wOF2") + pad, "font/woff2"},
        {bytes({0x1F, 0x8B, 0x08}, pad), "application/x-gzip"},
        {std::string("PK\x03\x04", 4) + pad, "application/zip"},
        {"just some text\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {"caf\xC3\xA9\t\r\n\x1B[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
        {std::string("text\0", 5), "application/octet-stream"},
        {"\x7F"
         "ELF",
         "text/plain; charset=utf-8"},
        {"\x7F"
         "ELF\x02\x01\x01",
         "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(tasks::sniffContentType(c.data), c.want) << c.data.substr(0, 20);
}

// Only the first 512 bytes count. With 512 'a' bytes the NUL sits at index 512, outside the
// window, so the result stays text. With 511 'a' bytes the NUL is at index 511, inside the window,
// and the data becomes application/octet-stream.
TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    std::string text(512, 'a');
    EXPECT_EQ(tasks::sniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
    EXPECT_EQ(tasks::sniffContentType(text.substr(1) + std::string(1, '\0')), "application/octet-stream");
}
