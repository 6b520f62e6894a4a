#include "base/sshkey.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/files.h"

namespace base::sshkey {

namespace {

constexpr std::string_view kType = "ssh-ed25519";

Status randomBytes(void* buf, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error(fmt::format("reading the system's random source: {}", errnoText(errno))));
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

// The SSH wire encoding: big-endian lengths before strings.
void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
    putU32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

std::string_view bytes(const std::array<std::uint8_t, 32>& a) {
    return {reinterpret_cast<const char*>(a.data()), a.size()};
}

std::string publicBlob(const Ed25519& k) {
    std::string blob;
    putString(blob, kType);
    putString(blob, bytes(k.publicKey));
    return blob;
}

}  // namespace

Result<Ed25519> generate() {
    Ed25519 k;
    if (auto st = randomBytes(k.seed.data(), k.seed.size()); !st) return fail(st.error());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), k.seed.size()), EVP_PKEY_free);
    std::size_t len = k.publicKey.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), k.publicKey.data(), &len) != 1 || len != k.publicKey.size())
        return fail("deriving the Ed25519 public key failed");
    return k;
}

std::string authorizedKey(const Ed25519& k) { return std::string(kType) + " " + base64Encode(publicBlob(k)); }

Result<std::string> privateKeyFile(const Ed25519& k, std::string_view comment) {
    // The private section opens with the same random number twice, which is
    // how a reader tells a right passphrase from a wrong one.
    std::uint32_t check = 0;
    if (auto st = randomBytes(&check, sizeof check); !st) return fail(st.error());
    std::string priv;
    putU32(priv, check);
    putU32(priv, check);
    putString(priv, kType);
    putString(priv, bytes(k.publicKey));
    putString(priv, std::string(bytes(k.seed)) + std::string(bytes(k.publicKey)));
    putString(priv, comment);
    // Padded to the cipher's block size (8 without a cipher) with 1, 2, 3...
    for (char pad = 1; priv.size() % 8 != 0; pad++) priv += pad;

    std::string raw = "openssh-key-v1";
    raw += '\0';
    putString(raw, "none");  // cipher
    putString(raw, "none");  // key derivation
    putString(raw, "");      // its options
    putU32(raw, 1);          // one key
    putString(raw, publicBlob(k));
    putString(raw, priv);

    std::string b64 = base64Encode(raw);
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    return out;
}

}  // namespace base::sshkey
