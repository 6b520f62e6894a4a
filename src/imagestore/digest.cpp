/*
 * Parses and checks "algorithm:encoded" digest strings into Hash, and computes SHA-256 with
 * OpenSSL's EVP interface. A Sha256 object takes data in pieces through update. hex finishes a
 * copy of the context, so more data can be added afterwards and hex called again. sha256Hex hashes
 * one string in one go.
 */
#include "imagestore/digest.h"

#include <openssl/evp.h>

#include "base/quote.h"

namespace imagestore {

namespace {
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// Accepts lower-case alphanumeric runs joined by single '+', '.', '_' or '-'. "sha256" and "a+b.c"
// pass; "", "+a", "a+" and "a++b" fail.
bool validAlgorithm(std::string_view a) {
    // component ([+._-] component)*
    bool needComponent = true;
    for (char c : a) {
        if (lowerAlnum(c)) {
            needComponent = false;
        } else if ((c == '+' || c == '.' || c == '_' || c == '-') && !needComponent) {
            needComponent = true;
        } else {
            return false;
        }
    }
    return !needComponent;
}

// Allows upper-case letters, '=', '_' and '-' as well. Only sha256 and sha512 are then narrowed to
// lower-case hex.
bool validEncoded(std::string_view e) {
    if (e.empty()) return false;
    for (char c : e)
        if (!(lowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-')) return false;
    return true;
}
}  // namespace

base::Result<Hash> Hash::parse(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return base::failf("invalid digest {}", base::quote(s));
    std::string_view alg = s.substr(0, colon), enc = s.substr(colon + 1);
    if (!validAlgorithm(alg) || !validEncoded(enc)) return base::failf("invalid digest {}", base::quote(s));
    // 64 and 128 are the hex lengths of 32-byte and 64-byte digests. Any other algorithm is held
    // only to the character set.
    std::size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
    if (want) {
        if (enc.size() != want) return base::failf("invalid digest {}", base::quote(s));
        for (char c : enc)
            if (!lowerHex(c)) return base::failf("invalid digest {}", base::quote(s));
    }
    return Hash{std::string(alg), std::string(enc)};
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const char> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

// Finishes a copy of the context, so ctx_ keeps taking updates. Each byte becomes two digits, high
// nibble first: 0x3c gives "3c".
std::string Sha256::hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, md, &len);
    EVP_MD_CTX_free(copy);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; i++) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

}  // namespace imagestore
