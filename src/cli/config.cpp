/*
 * Loads and saves the YAML config file under the XDG config home, and resolves the credential that
 * platform commands use. LoadConfig treats a missing home or file as an empty config, and takes
 * only scalar api, session_id and token values from a top-level mapping. SaveConfig writes those
 * three keys double-quoted, owner-only. Credential prefers the environment, then the file, then
 * the built-in API default; for the admin binary it ignores the file.
 */
#include "cli/config.h"

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

#include "base/yamlrecord.h"

#include "base/files.h"
#include "buildinfo/version.h"
#include "cli/globals.h"

namespace cli {

namespace {

// Makes the loose-permission warning print at most once per process, even across threads, because
// exchange returns the earlier value.
std::atomic<bool> permWarned{false};

// An unset variable and an empty one look the same to every caller.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

std::string ConfigPath() {
    std::string home = base::xdgDir("XDG_CONFIG_HOME", {".config"});
    // An empty path means no config home. LoadConfig takes this as an empty config and SaveConfig
    // as an error.
    if (home.empty()) return "";
    return base::joinPath(base::joinPath(home, "ruvictl"), "config.yaml");
}

base::Result<Config> LoadConfig() {
    std::string path = ConfigPath();
    if (path.empty()) return Config{};
    auto data = base::readFile(path);
    if (!data) {
        if (base::isNotExist(data.error())) return Config{};
        return base::fail(data.error());
    }
    // Group or other permission bits (mode & 077) only draw a warning; the file is still loaded.
    if (auto mode = base::fileMode(path); mode && (*mode & 077) != 0 && !permWarned.exchange(true))
        std::fprintf(warnings, "warning: %s is readable by others, run chmod 600 %s\n", path.c_str(), path.c_str());
    Config c;
    auto tree = base::yaml::parse(*data);
    if (!tree) return base::failf("reading {}: {}", path, tree.error());
    // An empty document has no root and yields the default config, as does an explicit null.
    if (!tree->root) return c;
    const auto& root = tree->nodes[*tree->root];
    if (root.kind == base::yaml::Kind::Null) return c;
    if (root.kind != base::yaml::Kind::Mapping) return base::failf("reading {}: the file is not a mapping of keys", path);
    // kids holds the mapping's children as key, value pairs starting at root.first, and i + 1 <
    // count drops an unpaired last child. Non-scalar pairs and unknown keys are skipped, and a
    // repeated key keeps its last value.
    for (std::uint32_t i = 0; i + 1 < root.count; i += 2) {
        const auto& key = tree->nodes[tree->kids[root.first + i]];
        const auto& value = tree->nodes[tree->kids[root.first + i + 1]];
        if (key.kind != base::yaml::Kind::Scalar || value.kind != base::yaml::Kind::Scalar) continue;
        if (key.value == "api") c.API = value.value;
        if (key.value == "session_id") c.SessionID = value.value;
        if (key.value == "token") c.Token = value.value;
    }
    return c;
}

base::Status SaveConfig(const Config& c) {
    std::string path = ConfigPath();
    if (path.empty()) return base::fail("no config directory: set XDG_CONFIG_HOME");
    if (auto st = base::mkdirAll(base::dirName(path), 0700); !st) return st;
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "api" << YAML::Value << YAML::DoubleQuoted << c.API;
    out << YAML::Key << "session_id" << YAML::Value << YAML::DoubleQuoted << c.SessionID;
    out << YAML::Key << "token" << YAML::Value << YAML::DoubleQuoted << c.Token;
    out << YAML::EndMap;
    std::string text = std::string(out.c_str()) + "\n";
    if (auto st = base::writeFile(path, text, 0600); !st) return st;
    // chmod after writing sets 0600 even on a file that already existed with wider permissions.
    if (::chmod(path.c_str(), 0600) != 0) return base::fail(base::sysError("chmod", path, errno));
    return {};
}

Cred Credential() {
    Cred c;
    std::string envAPI = envOr("RUVI_API");
    std::string envToken = envOr("RUVI_TOKEN");
    // For the admin binary only the environment counts: the API is RUVI_API or the default, and
    // Kind is "env" even when RUVI_TOKEN is empty.
    if (binary == "ruvi-admin") {
        c.Base = !envAPI.empty() ? envAPI : std::string(buildinfo::defaultAPI());
        c.Token = envToken;
        c.Kind = "env";
        return c;
    }
    // value_or turns any load failure into an empty config, which is how Credential never fails.
    Config file = LoadConfig().value_or(Config{});
    c.Base = !envAPI.empty() ? envAPI : !file.API.empty() ? file.API : std::string(buildinfo::defaultAPI());
    // An environment token wins over the file's session. A file token brings its session id along
    // as ID.
    if (!envToken.empty()) {
        c.Token = envToken;
        c.Kind = "env";
    } else if (file.Token.empty()) {
        c.Kind = "none";
    } else {
        c.Token = file.Token;
        c.Kind = "session";
        c.ID = file.SessionID;
    }
    return c;
}

}  // namespace cli
