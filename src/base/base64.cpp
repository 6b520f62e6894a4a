/*
 * Encodes and decodes standard Base64 with '=' padding. Encoding turns each 3 bytes into 4
 * alphabet characters and pads a short tail. Decoding looks each character up in a table built at
 * compile time from the same alphabet, and accepts '=' only at the end of the last group.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1, which the decoder refuses; 'A' maps to 0 and '/' to 63.
constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); i++)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

}  // namespace

std::string base64Encode(std::string_view in) {
    std::string out;
    // Four characters for each started group of three: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form a 24-bit value, read out as four 6-bit indices from the top.
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (std::size_t rest = in.size() - i; rest) {
        // A one-byte tail gives two characters and "==", a two-byte tail three characters and "=":
        // "M" becomes "TQ==".
        std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view in) {
    static constexpr auto table = decodeTable();
    // An empty input passes this check and decodes to an empty string.
    if (in.size() % 4) return fail("illegal base64 data: length is not a multiple of 4");
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        // '=' counts as padding only in the last group; anywhere else it reaches the table as -1
        // and is refused.
        int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; k++) {
            // Padded positions add zero bits: in "TQ==" pad is 2, so only T and Q contribute and
            // one byte comes out.
            std::int8_t d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : table[static_cast<unsigned char>(in[i + k])];
            if (d < 0) return failf("illegal base64 data at input byte {}", i + k);
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // pad sets how many of the three bytes are real: three with no '=', two with one, one with
        // two.
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

}  // namespace base
