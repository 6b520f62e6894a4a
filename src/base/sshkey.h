// Ed25519 key pairs in OpenSSH's encodings: the authorized-keys line of the
// public key and the unencrypted private-key file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::sshkey {

struct Ed25519 {
    std::array<std::uint8_t, 32> seed{};  // the private key
    std::array<std::uint8_t, 32> publicKey{};
};

// A new key pair from the system's secure random source.
Result<Ed25519> generate();

// "ssh-ed25519 AAAA...": the key type and the Base64 public key.
std::string authorizedKey(const Ed25519& k);

// The private key in OpenSSH's own format, unencrypted, with the comment,
// in its PEM armour ("-----BEGIN OPENSSH PRIVATE KEY-----").
Result<std::string> privateKeyFile(const Ed25519& k, std::string_view comment);

}  // namespace base::sshkey
