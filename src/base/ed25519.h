// Ed25519 signatures (pure Ed25519: no pre-hashing, no context).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

// Does signature (64 bytes) sign message under publicKey (32 raw bytes)?
// Keys and signatures of another size never verify.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace base
