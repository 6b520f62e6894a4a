/*
 * Checks ed25519Verify against two known-good vectors and against variants that must fail: a
 * changed message, another key, one flipped bit in either half of the signature, wrong key and
 * signature lengths, and an all-zero key.
 */
#include "base/ed25519.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Converts each pair of hex digits into one byte; an odd final digit is dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The first two test vectors of RFC 8032 (section 7.1).
const std::string key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string sig1 = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b");
const std::string key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string msg2 = unhex("72");
const std::string sig2 = unhex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
    "0d291612bb0c00");

std::string flipped(std::string s, std::size_t at) {
    // XOR with 1 flips the low bit of one byte: byte 3 lies in the first 32 bytes of the signature
    // (R), byte 40 in the last 32 (S).
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
}

TEST(Ed25519, Verify) {
    struct {
        const char* what;
        std::string key, msg, sig;
        bool want;
    } cases[] = {
        {"vector 1, the empty message", key1, "", sig1, true},
        {"vector 2", key2, msg2, sig2, true},
        {"another message", key2, "s", sig2, false},
        {"another key", key1, msg2, sig2, false},
        {"a bit of the signature's R", key2, msg2, flipped(sig2, 3), false},
        {"a bit of the signature's S", key2, msg2, flipped(sig2, 40), false},
        {"a key one byte short", key2.substr(1), msg2, sig2, false},
        {"a signature one byte long", key2, msg2, sig2 + "x", false},
        {"a key of zeros", std::string(32, '\0'), msg2, sig2, false},
    };
    // Each failing case is identified by its what text.
    for (const auto& c : cases) EXPECT_EQ(base::ed25519Verify(c.key, c.msg, c.sig), c.want) << c.what;
}

}  // namespace
