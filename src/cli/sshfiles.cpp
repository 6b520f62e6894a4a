/*
 * Builds the location of ruvictl's own SSH key and the `ssh` lines printed for session machines.
 * sshDir nests the directory under the path base::xdgDir returns for XDG_CONFIG_HOME, and madeKey
 * gives the key's path only when the file exists. mappedSSH scans a machine's exposures for a
 * mapped tcp/22 address, splits it with splitHostPort and formats it with sshLine.
 */
#include "cli/sshfiles.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/quote.h"

namespace cli {

namespace {

// What a key path may hold and still be shown unquoted.
constexpr std::string_view kPlainPath = "_./~-";

struct HostPort {
    std::string host;
    std::int64_t port = 0;
};

// "host:port" or "[v6]:port"; the port must be a plain decimal number.
bool splitHostPort(std::string_view s, HostPort& out) {
    std::string_view host, port;
    // Bracketed form: the ']' must be followed at once by ':', so "[::1]:2222" gives host "::1"
    // and port "2222", while "[::1]" alone fails.
    if (s.starts_with("[")) {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        // Without brackets the last colon separates the port, as in "box:2222".
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
        port = s.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return false;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars must consume every character, so "22x" fails, and values over 65535 are refused;
    // out is written only past this point.
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return false;
    out = {std::string(host), n};
    return true;
}

}  // namespace

std::string sshDir() {
    std::string home = base::xdgDir("XDG_CONFIG_HOME", {".config"});
    if (home.empty()) return "";
    return base::joinPath(base::joinPath(home, "ruvi"), "ssh");
}

std::string madeKey() {
    std::string dir = sshDir();
    if (dir.empty()) return "";
    std::string key = base::joinPath(dir, "id_ed25519");
    return base::fileExists(key) ? key : "";
}

// An empty identity drops the -i option, and the host goes in as given: no identity, host "box"
// and port 2222 give "ssh -p 2222 student@box".
std::string sshLine(std::string_view identity, std::string_view host, std::int64_t port) {
    std::string out = "ssh ";
    if (!identity.empty()) out += "-i " + base::shellQuote(identity, kPlainPath) + " ";
    return out + fmt::format("-p {} student@{}", port, host);
}

std::string mappedSSH(std::string_view identity, const client::Machine& m) {
    for (const auto& e : m.Exposures) {
        HostPort hp;
        // The first exposure that passes all three tests ends the scan.
        if (e.Proto != "tcp" || e.Port != 22 || !splitHostPort(e.Mapped, hp)) continue;
        return sshLine(identity, hp.host, hp.port);
    }
    return "";
}

}  // namespace cli
