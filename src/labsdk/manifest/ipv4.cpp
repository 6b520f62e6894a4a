/*
 * Strict IPv4 parsing and prefix arithmetic for the manifest. An address is read as four dotted
 * decimal bytes into one 32-bit value, and a prefix pairs such an address with a bit count.
 * Containment and overlap compare values under the prefix mask, and invalid values print as empty
 * text.
 */
#include "labsdk/manifest/ipv4.h"

namespace manifest {

namespace {

// A decimal number without sign or leading zero, at most `max`.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
    // The three-digit limit keeps v small before the range check. "0" passes, but "00" and "01" do
    // not.
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Addr> Addr::parse(std::string_view s) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        auto dot = s.find('.');
        // There must be exactly three dots, so "1.2.3" and "1.2.3.4.5" both fail.
        if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
        auto field = decimal(s.substr(0, dot), 255);
        if (!field) return std::nullopt;
        v = v << 8 | *field;
        s = i < 3 ? s.substr(dot + 1) : std::string_view();
    }
    return Addr(v);
}

std::string Addr::text() const {
    if (!valid_) return {};
    return fmt::format("{}.{}.{}.{}", v_ >> 24, (v_ >> 16) & 0xFF, (v_ >> 8) & 0xFF, v_ & 0xFF);
}

std::optional<Prefix> Prefix::parse(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto a = Addr::parse(s.substr(0, slash));
    auto bits = decimal(s.substr(slash + 1), 32);
    if (!a || !bits) return std::nullopt;
    return Prefix(*a, static_cast<int>(*bits));
}

Prefix Prefix::masked() const {
    if (!isValid()) return *this;
    return Prefix(Addr(addr_.value() & mask()), bits_);
}

Addr Prefix::broadcast() const { return Addr(addr_.value() | ~mask()); }

bool Prefix::contains(Addr a) const { return isValid() && a.isValid() && ((a.value() ^ addr_.value()) & mask()) == 0; }

bool Prefix::overlaps(const Prefix& o) const {
    if (!isValid() || !o.isValid()) return false;
    Prefix wider = bits_ <= o.bits_ ? *this : o;
    const Prefix& other = bits_ <= o.bits_ ? o : *this;
    return wider.contains(other.addr_);
}

std::string Prefix::text() const {
    if (!isValid()) return {};
    return fmt::format("{}/{}", addr_.text(), bits_);
}

}  // namespace manifest
