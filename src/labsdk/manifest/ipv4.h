// IPv4 addresses and prefixes: parsing in the strict dotted form (four
// decimal fields, no leading zeros), text, and the arithmetic the address
// plan needs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace manifest {

// An IPv4 address, or the invalid empty address (a machine without a
// network, a private network's gateway).
class Addr {
public:
    Addr() = default;
    explicit Addr(std::uint32_t v) : v_(v), valid_(true) {}

    static std::optional<Addr> parse(std::string_view s);

    bool isValid() const { return valid_; }
    std::uint32_t value() const { return v_; }
    // The dotted form; empty for the invalid address.
    std::string text() const;
    // The next address (wraps past 255.255.255.255).
    Addr next() const { return Addr(v_ + 1); }

    friend bool operator==(const Addr&, const Addr&) = default;
    friend auto operator<=>(const Addr&, const Addr&) = default;

private:
    std::uint32_t v_ = 0;
    bool valid_ = false;
};

// An address with a prefix length, as written in CIDR notation.
class Prefix {
public:
    Prefix() = default;
    Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}

    // "a.b.c.d/n" with n from 0 to 32 (no sign, no leading zero).
    static std::optional<Prefix> parse(std::string_view s);

    Addr addr() const { return addr_; }
    int bits() const { return bits_; }
    bool isValid() const { return addr_.isValid(); }
    // The prefix with its host bits cleared.
    Prefix masked() const;
    Addr network() const { return masked().addr_; }
    // All host bits set.
    Addr broadcast() const;
    bool contains(Addr a) const;
    bool overlaps(const Prefix& o) const;
    // "a.b.c.d/n"; empty for an invalid prefix.
    std::string text() const;

    friend bool operator==(const Prefix&, const Prefix&) = default;

private:
    std::uint32_t mask() const { return bits_ == 0 ? 0 : ~std::uint32_t{0} << (32 - bits_); }

    Addr addr_;
    int bits_ = 0;
};

}  // namespace manifest

template <>
struct fmt::formatter<manifest::Addr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const manifest::Addr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.text(), ctx);
    }
};

template <>
struct fmt::formatter<manifest::Prefix> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const manifest::Prefix& p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(p.text(), ctx);
    }
};
