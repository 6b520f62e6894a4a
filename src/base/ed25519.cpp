/*
 * Verifies pure Ed25519 signatures through OpenSSL's EVP interface, turning every failure, a wrong
 * size included, into false.
 */
#include "base/ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace base {

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != ed25519PublicKeySize || signature.size() != ed25519SignatureSize) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no digest, so the digest argument is null and the whole message goes to the
    // one-shot EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Only a return of 1 means verified; anything else, errors included, gives false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace base
