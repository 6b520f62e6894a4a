// Content digests ("algorithm:hex") and streaming SHA-256.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace imagestore {

struct Hash {
    std::string algorithm;
    std::string hex;

    // Parses "algorithm:encoded" strictly: a lower-case algorithm name and,
    // for sha256 and sha512, exactly the right number of lower-case hex digits.
    static base::Result<Hash> parse(std::string_view s);
    std::string str() const { return algorithm + ":" + hex; }
    bool operator==(const Hash&) const = default;
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const char> data);
    // Lower-case hex of the digest so far; the state stays usable.
    std::string hex() const;

private:
    evp_md_ctx_st* ctx_;
};

std::string sha256Hex(std::string_view data);

}  // namespace imagestore
