// The machines of a lab, one by one and as a set.
#include <limits>
#include <map>

#include "base/quote.h"
#include "labsdk/manifest/internal.h"

namespace manifest {

using base::failf;
using base::quote;

namespace {

// kMaxCPUs bounds each machine in validateMachine and also the summed lab total in
// validateMachines. kMaxMemMiB applies only to that total, while kMinMemMiB applies to each
// machine on its own.
constexpr std::int64_t kMaxCPUs = 8;       // per machine and per lab
constexpr std::int64_t kMaxMemMiB = 8192;  // per lab
constexpr std::int64_t kMinMemMiB = 128;
constexpr std::int64_t kMinPersistMiB = 128;
constexpr std::int64_t kMaxPersistGiB = 32;
constexpr std::int64_t kMaxPort = 65535;
// A machine may list at most this many persist entries. A longer list is refused before any entry
// is examined.
constexpr std::size_t kMaxPersist = 1;
constexpr std::string_view kErrMemFormat = "must be <n>MiB or <n>GiB";
// Roots that a persist path may neither equal nor lie beneath; isProtected does the matching.
constexpr std::string_view kProtectedPaths[] = {"/etc",  "/usr", "/bin", "/sbin", "/lib", "/lib64",
                                                "/proc", "/sys", "/dev", "/run",  "/boot"};

// The protocol decides which extra fields are allowed. tcp and udp take neither subdomain nor
// desktop, while http needs a subdomain matching the subdomain pattern and may carry desktop. Any
// other proto, including an empty one, falls through to the final refusal. The port test comes
// first, so an entry with both a bad port and a bad proto reports the port.
base::Status validateExposeEntry(const std::string& machine, std::size_t i, const rawExpose& e) {
    if (e.Port < 1 || e.Port > kMaxPort)
        return failf("manifest: machine {}: expose[{}].port {} out of range 1-{}", quote(machine), i, e.Port, kMaxPort);
    if (e.Proto == "tcp" || e.Proto == "udp") {
        if (!e.Subdomain.empty())
            return failf("manifest: machine {}: expose[{}].subdomain is only valid for proto http", quote(machine), i);
        if (e.Desktop)
            return failf("manifest: machine {}: expose[{}].desktop is only valid for proto http", quote(machine), i);
        return {};
    }
    if (e.Proto == "http") {
        if (e.Subdomain.empty())
            return failf("manifest: machine {}: expose[{}].subdomain is required for proto http", quote(machine), i);
        if (!matches(patterns().subdomainRe, e.Subdomain))
            return failf("manifest: machine {}: expose[{}].subdomain {} must match {}", quote(machine), i,
                         quote(e.Subdomain), kSubdomainPattern);
        return {};
    }
    return failf("manifest: machine {}: expose[{}].proto {} must be http, tcp or udp", quote(machine), i,
                 quote(e.Proto));
}

// Entries are checked in list order and the first failure is returned; the index in messages is
// the entry's position. Repeats are keyed by port and proto together, so 80/tcp and 80/udp may
// coexist, while a second 80/tcp is refused at its own index.
base::Result<std::vector<Expose>> validateExpose(const std::string& machine, const std::vector<rawExpose>& entries) {
    std::vector<Expose> out;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const auto& e = entries[i];
        if (auto st = validateExposeEntry(machine, i, e); !st) return base::fail(st.error());
        std::string key = fmt::format("{}/{}", e.Port, e.Proto);
        for (const auto& k : keys)
            if (k == key) return failf("manifest: machine {}: expose[{}] repeats port {}", quote(machine), i, key);
        keys.push_back(std::move(key));
        out.push_back(Expose{e.Port, e.Proto, e.Subdomain, e.Desktop});
    }
    return out;
}

// An absolute path already in its lexically clean form, and not "/".
bool isCleanAbsolute(std::string_view p) {
    // "/" and a trailing slash are refused up front; the loop then splits everything after the
    // leading slash into elements. "/data/x" yields "data" and "x" and passes, whereas "/a//b"
    // yields an empty element and "/a/../b" a ".." element, so both are refused.
    if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
    for (std::string_view rest = p.substr(1);;) {
        auto slash = rest.find('/');
        std::string_view elem = rest.substr(0, slash);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// A path is protected when it equals a root or continues it with a slash. "/etc" and "/etc/ssl"
// match; "/etcetera" does not, because the character after "/etc" is 'e'. The equality test comes
// first, so p[root.size()] is read only when p is longer than root.
bool isProtected(std::string_view p) {
    for (std::string_view root : kProtectedPaths)
        if (p == root || (p.starts_with(root) && p[root.size()] == '/')) return true;
    return false;
}

// Each entry is checked for count, path form, protection, size syntax, floor and ceiling, in that
// order. Sizes are in MiB, so the ceiling is 32 * 1024 = 32768: "32GiB" passes, "32769MiB" is
// refused, and "64MiB" falls below the 128 MiB floor.
base::Result<std::vector<Persist>> validatePersist(const std::string& machine, const std::vector<rawPersist>& entries) {
    if (entries.size() > kMaxPersist)
        return failf("manifest: machine {}: persist has {} entries, max {}", quote(machine), entries.size(),
                     kMaxPersist);
    std::vector<Persist> out;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const auto& e = entries[i];
        if (!isCleanAbsolute(e.Path))
            return failf("manifest: machine {}: persist[{}].path {} must be absolute", quote(machine), i,
                         quote(e.Path));
        if (isProtected(e.Path))
            return failf("manifest: machine {}: persist[{}].path {} is under a protected path", quote(machine), i,
                         quote(e.Path));
        auto size = parseMem(e.Size);
        if (!size)
            return failf("manifest: machine {}: persist[{}].size {} {}", quote(machine), i, quote(e.Size),
                         size.error());
        if (*size < kMinPersistMiB)
            return failf("manifest: machine {}: persist[{}].size {} below {}MiB", quote(machine), i, e.Size,
                         kMinPersistMiB);
        if (*size > kMaxPersistGiB * 1024)
            return failf("manifest: machine {}: persist[{}].size {} above {}GiB", quote(machine), i, e.Size,
                         kMaxPersistGiB);
        out.push_back(Persist{e.Path, *size});
    }
    return out;
}

// The machine's own fields are checked in a fixed order, and the first failure is returned. Memory
// has only a per-machine floor here, because the ceiling applies to the lab total in
// validateMachines. StartAfter is copied unchecked; its names are resolved in validateMachines.
base::Result<Machine> validateMachine(const rawMachine& m) {
    if (!matches(patterns().nameRe, m.Name))
        return failf("manifest: machine name {} must match {}", quote(m.Name), kNamePattern);
    if (!matches(patterns().imageRe, m.Image))
        return failf("manifest: machine {} image {} must be name:tag", quote(m.Name), quote(m.Image));
    if (m.Resources.CPUs < 1 || m.Resources.CPUs > kMaxCPUs)
        return failf("manifest: machine {} cpus {} out of range 1..{}", quote(m.Name), m.Resources.CPUs, kMaxCPUs);
    auto mem = parseMem(m.Resources.Mem);
    if (!mem) return failf("manifest: machine {} mem {} {}", quote(m.Name), quote(m.Resources.Mem), mem.error());
    if (*mem < kMinMemMiB)
        return failf("manifest: machine {} mem {} below minimum {}MiB", quote(m.Name), m.Resources.Mem, kMinMemMiB);
    auto expose = validateExpose(m.Name, m.Expose);
    if (!expose) return base::fail(expose.error());
    auto persist = validatePersist(m.Name, m.Persist);
    if (!persist) return base::fail(persist.error());

    Machine out;
    out.Name = m.Name;
    out.Image = m.Image;
    out.Resources = Resources{m.Resources.CPUs, *mem};
    out.StartAfter = m.StartAfter;
    out.Expose = std::move(*expose);
    out.Persist = std::move(*persist);
    out.Hidden = m.Hidden;
    return out;
}

// An HTTP subdomain names one exposure in the whole lab.
base::Status validateSubdomains(const std::vector<Machine>& machines) {
    std::map<std::string, std::string> claimed;  // subdomain -> machine
    for (const auto& m : machines)
        for (std::size_t i = 0; i < m.Expose.size(); i++) {
            const auto& e = m.Expose[i];
            if (e.Proto != "http") continue;
            // The map keeps the first machine to claim each subdomain, so the message names that
            // earlier machine. A machine that repeats its own subdomain on two ports is refused
            // too and names itself.
            auto [it, fresh] = claimed.emplace(e.Subdomain, m.Name);
            if (!fresh)
                return failf("manifest: machine {}: expose[{}].subdomain {} is already used by machine {}",
                             quote(m.Name), i, quote(e.Subdomain), quote(it->second));
        }
    return {};
}

// At most one expose entry in the whole lab may set desktop, whether the second one is on another
// machine or the same one. The pointer keeps the first machine so the message can name it.
base::Status validateDesktop(const std::vector<Machine>& machines) {
    const Machine* desktop = nullptr;
    for (const auto& m : machines)
        for (std::size_t i = 0; i < m.Expose.size(); i++) {
            if (!m.Expose[i].Desktop) continue;
            if (desktop)
                return failf(
                    "manifest: machine {}: expose[{}].desktop: the lab already marks a desktop on machine {}, and a "
                    "lab has at most one",
                    quote(m.Name), i, quote(desktop->Name));
            desktop = &m;
        }
    return {};
}

}  // namespace

// The unit suffix is chosen first and sets the factor that converts to MiB: "512MiB" gives 512 and
// "2GiB" gives 2048. Text that does not end exactly in MiB or GiB is refused with the shared
// format message.
base::Result<std::int64_t> parseMem(std::string_view text) {
    auto refuse = [] { return base::fail(std::string(kErrMemFormat)); };
    std::int64_t factor;
    if (text.ends_with("MiB"))
        factor = 1;
    else if (text.ends_with("GiB"))
        factor = 1024;
    else
        return refuse();
    // The number reads like a formatted scan of %d: blanks skipped, one sign,
    // digits up to the first non-digit, the rest ignored.
    std::string_view s = text.substr(0, text.size() - 3);
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f'))
        s.remove_prefix(1);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t mag = 0;
    std::size_t digits = 0;
    // kLimit is 2^63, one past the largest int64. The test before each step stops mag * 10 + d
    // from passing kLimit, so an over-long number is refused instead of wrapping the unsigned
    // accumulator.
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; digits++) {
        auto d = static_cast<std::uint64_t>(s[digits] - '0');
        if (mag > (kLimit - d) / 10) return refuse();  // does not fit
        mag = mag * 10 + d;
    }
    // A minus sign, a zero value and a missing number all get the same refusal.
    if (digits == 0 || neg || mag == 0) return refuse();  // only a positive number is a size
    // The product must fit in int64. For GiB, any mag above INT64_MAX / 1024 is refused, so the
    // returned MiB count cannot overflow.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / factor)) return refuse();
    return static_cast<std::int64_t>(mag) * factor;
}

// Each pass gathers every unplaced machine whose StartAfter names were all placed in earlier
// passes. The flags are set only after the scan, so machines in one wave never wait on each other.
// For example, A, B (after A) and C give [A, C] and then [B]. A pass that finds no machine means
// the rest wait on each other or on themselves, which is how a self-reference is caught.
base::Result<std::vector<std::vector<std::string>>> bootWaves(const std::vector<Machine>& machines) {
    std::vector<std::vector<std::string>> waves;
    std::vector<bool> placed(machines.size(), false);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < machines.size(); i++) index.emplace(machines[i].Name, i);
    auto isPlaced = [&](const std::string& name) {
        auto it = index.find(name);
        // An unknown name counts as unplaced. validateMachines refuses unknown and duplicate names
        // before calling this, so there each name maps to exactly one machine.
        return it != index.end() && placed[it->second];
    };
    for (std::size_t left = machines.size(); left > 0;) {
        std::vector<std::size_t> wave;
        for (std::size_t i = 0; i < machines.size(); i++) {
            if (placed[i]) continue;
            bool ready = true;
            for (const auto& dep : machines[i].StartAfter) ready = ready && isPlaced(dep);
            if (ready) wave.push_back(i);
        }
        if (wave.empty()) {
            // The message names the first machine, in document order, that is still unplaced.
            std::size_t first = 0;
            while (placed[first]) first++;
            return failf("manifest: machine start_after cycle involving {}", quote(machines[first].Name));
        }
        std::vector<std::string> names;
        for (std::size_t i : wave) {
            placed[i] = true;
            names.push_back(machines[i].Name);
        }
        left -= wave.size();
        waves.push_back(std::move(names));
    }
    return waves;
}

// Each machine is validated, and duplicate names are refused as they appear. Then the lab-wide
// rules run in order: known start_after names, unique subdomains, a single desktop, at least one
// visible machine, total cpus and memory, and a boot order without cycles. The computed waves
// serve only to detect a cycle and are discarded.
base::Result<std::vector<Machine>> validateMachines(const std::vector<rawMachine>& raw) {
    std::vector<Machine> machines;
    std::int64_t cpus = 0;
    __int128 mem = 0;  // four sizes near the integer limit must not wrap
    for (const auto& r : raw) {
        auto m = validateMachine(r);
        if (!m) return base::fail(m.error());
        for (const auto& earlier : machines)
            if (earlier.Name == m->Name) return failf("manifest: duplicate machine name {}", quote(m->Name));
        cpus += m->Resources.CPUs;
        mem += m->Resources.MemMiB;
        machines.push_back(std::move(*m));
    }
    for (const auto& m : machines)
        for (const auto& dep : m.StartAfter) {
            bool known = false;
            for (const auto& other : machines) known = known || other.Name == dep;
            if (!known) return failf("manifest: machine {} starts after unknown machine {}", quote(m.Name), quote(dep));
        }
    if (auto st = validateSubdomains(machines); !st) return base::fail(st.error());
    if (auto st = validateDesktop(machines); !st) return base::fail(st.error());
    bool allHidden = true;
    for (const auto& m : machines) allHidden = allHidden && m.Hidden;
    // Parse refuses an empty machines list before this runs, so allHidden is true here only when
    // real machines are all hidden.
    if (allHidden) return base::fail("manifest: every machine is hidden; a student needs at least one to work from");
    if (cpus > kMaxCPUs) return failf("manifest: total cpus {} exceeds {}", cpus, kMaxCPUs);
    if (mem > kMaxMemMiB) return failf("manifest: total mem {}MiB exceeds {}MiB", mem, kMaxMemMiB);
    if (auto waves = bootWaves(machines); !waves) return base::fail(waves.error());
    return machines;
}

}  // namespace manifest
