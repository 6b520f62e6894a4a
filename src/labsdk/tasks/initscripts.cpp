// The init scripts of scripts/: the files read, their headers, their limits.
#include <algorithm>
#include <charconv>
#include <map>

#include <re2/re2.h>

#include "base/confined.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "labsdk/tasks/internal.h"
#include "labsdk/tasks/tasks.h"

namespace tasks {

using base::failf;
using base::quote;

namespace {

// Limits in bytes and seconds; each script is read only up to kMaxScriptBytes.
constexpr std::size_t kMaxScripts = 20;
constexpr std::size_t kMaxScriptBytes = 65536;
constexpr std::size_t kMaxScriptTotal = 262144;
constexpr std::int64_t kMaxTimeout = 300;
constexpr std::int64_t kDefaultTimeout = 60;
constexpr std::int64_t kMaxMachineTimeouts = 600;
constexpr std::string_view kInitNamePattern = "^init_[A-Za-z0-9_.-]{1,59}$";
constexpr std::string_view kInitPrefix = "init_";
constexpr std::string_view errOneMachine = "needs exactly one `# machine: <name>` line naming one machine";

// Built once on first use. The value group is lazy, so the trailing blanks go to the final \s*: "#
// timeout :  90 " gives key timeout, value 90.
const RE2& initHeaderRe() {
    static const RE2 re(R"re(^#\s*(machine|timeout)\s*:\s*(.*?)\s*$)re");
    return re;
}

// A decimal integer with an optional sign; nullopt when it is not one or
// does not fit.
std::optional<std::int64_t> parseInt(std::string_view s) {
    // The sign is stripped by hand, so "+5" gives 5 and "-5" gives -5, while "+-5" and "" give
    // nullopt. from_chars must consume every byte, so "5s" fails.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

}  // namespace

// A missing scripts/ yields an empty result. Dot entries are skipped silently, directories and
// names without init_ only earn a notice, and a failed read of an init_ file refuses the whole
// read.
base::Result<InitScriptsRead> ReadInitScripts(const std::string& dir) {
    auto lab = base::ConfinedDir::open(dir);
    if (!lab) return failf("tasks: reading {}/: {}", "scripts", lab.error());
    auto entries = lab->readDir("scripts");
    if (!entries) {
        if (base::isNotExist(entries.error())) return InitScriptsRead{};
        return failf("tasks: reading {}/: {}", "scripts", entries.error());
    }
    InitScriptsRead out;
    for (const auto& e : *entries) {
        if (e.name.starts_with('.')) continue;
        if (e.dir || !e.name.starts_with(kInitPrefix)) {
            out.notices.push_back(fmt::format("{}/{} is not an init script (only {} files are sent) and was left out",
                                              "scripts", e.name, kInitPrefix));
            continue;
        }
        // A script over the limit is refused by CheckInitScripts for its
        // size; it is not read whole for that.
        auto head = base::readConfinedHead(dir, "scripts/" + e.name, kMaxScriptBytes);
        if (!head) return base::fail(head.error());
        // Unread is what lies beyond the kept bytes, so Size() reports head->size even though Body
        // holds at most kMaxScriptBytes.
        out.scripts.push_back(
            InitScript{.Name = e.name, .Body = head->bytes.str(), .Unread = head->size - head->bytes.size()});
    }
    return out;
}

base::Status CheckInitName(std::string_view name) {
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    };
    // min keeps substr in range for names shorter than the prefix. init_db.sh passes; init_ and
    // "init_a b" fail.
    std::string_view rest = name.substr(std::min(name.size(), kInitPrefix.size()));
    bool ok = name.starts_with(kInitPrefix) && !rest.empty() && rest.size() <= 59 &&
              std::all_of(rest.begin(), rest.end(), allowed);
    if (!ok) return failf("tasks: init script name {} must match {}", quote(name), kInitNamePattern);
    return {};
}

// The first (#!) line is dropped, blank lines are skipped, and reading stops at the first line not
// starting with '#'. "#!/bin/sh\n# machine: web\n\n# timeout: 90\necho" gives web and 90; a header
// after echo is never seen.
base::Result<InitHeader> ParseInitHeader(std::string_view body) {
    InitHeader h;
    bool machineSeen = false, timeoutSeen = false;
    auto nl = body.find('\n');
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    while (!body.empty()) {
        nl = body.find('\n');
        std::string_view line = manifest::trimSpace(body.substr(0, nl));
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (line.empty()) continue;
        if (!line.starts_with('#')) break;
        std::string key, value;
        // A comment line that is not a machine or timeout header is skipped.
        if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), initHeaderRe(), &key, &value)) continue;
        if (key == "machine") {
            // A second machine line, an empty value, or a value holding a comma or space all get
            // the same refusal.
            if (machineSeen || value.empty() || value.find_first_of(", ") != std::string::npos)
                return base::fail(std::string(errOneMachine));
            machineSeen = true;
            h.machine = std::move(value);
        } else {
            if (timeoutSeen) return base::fail("has more than one `# timeout:` line");
            auto v = parseInt(value);
            // 0, -5, 301 and 1.5 are all refused.
            if (!v || *v < 1 || *v > kMaxTimeout)
                return failf("`# timeout: {}` must be a whole number of seconds from 1 to {}", value, kMaxTimeout);
            timeoutSeen = true;
            h.timeout = *v;
        }
    }
    if (!machineSeen) return base::fail(std::string(errOneMachine));
    if (!timeoutSeen) h.timeout = kDefaultTimeout;
    return h;
}

// Per script, in order: name, case clash, size, UTF-8, #! line, header, declared machine. The
// first failure refuses all, and size comes before the body checks.
base::Result<std::vector<InitScript>> CheckInitScripts(std::vector<InitScript> scripts, const MachineSet& machines) {
    if (scripts.size() > kMaxScripts)
        return failf("tasks: labs support at most {} init scripts, got {}", kMaxScripts, scripts.size());
    std::map<std::string, std::string> lowered;  // lowered name: path
    std::map<std::string, std::int64_t> perMachine;
    std::uint64_t total = 0;
    for (auto& s : scripts) {
        std::string path = "scripts/" + s.Name;
        if (auto st = CheckInitName(s.Name); !st) return base::fail(st.error());
        // emplace keeps the first path for a lowered name, so init_A.sh after init_a.sh is refused
        // naming both.
        auto [earlier, fresh] = lowered.emplace(base::toLower(s.Name), path);
        if (!fresh) return failf("tasks: init scripts {} and {} differ only in case", earlier->second, path);
        if (s.Size() > kMaxScriptBytes) return failf("tasks: {} is {} bytes, max {}", path, s.Size(), kMaxScriptBytes);
        if (!base::validUTF8(s.Body)) return failf("tasks: {} is not UTF-8 text", path);
        if (!s.Body.starts_with("#!")) return failf("tasks: {} must start with a #! line naming its interpreter", path);
        auto header = ParseInitHeader(s.Body);
        if (!header) return failf("tasks: {}: {}", path, header.error());
        if (!machines.contains(header->machine))
            return failf("tasks: {} runs on machine {}, which the lab does not declare", path, quote(header->machine));
        // Ten scripts at the default 60 s on one machine reach 600 exactly; an eleventh is
        // refused.
        perMachine[header->machine] += header->timeout;
        total += s.Size();
        s.Machine = std::move(header->machine);
        s.TimeoutSeconds = header->timeout;
    }
    if (total > kMaxScriptTotal) return failf("tasks: init scripts total {} bytes, max {}", total, kMaxScriptTotal);
    for (const auto& [machine, sum] : perMachine)
        if (sum > kMaxMachineTimeouts)
            return failf("tasks: init scripts on machine {} have timeouts adding up to {} s, max {}", quote(machine),
                         sum, kMaxMachineTimeouts);
    // Sorting by name makes the result independent of the directory listing order.
    std::sort(scripts.begin(), scripts.end(), [](const InitScript& a, const InitScript& b) { return a.Name < b.Name; });
    return scripts;
}

}  // namespace tasks
