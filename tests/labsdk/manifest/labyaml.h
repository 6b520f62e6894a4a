// Small manifests for the tests: a head (kind and slug), top-level keys, and
// machines written one per line in flow style.
#pragma once

#include <string>

namespace testmanifest {

// A machine that passes every machine rule, plus extra keys.
inline std::string machine(const std::string& name, const std::string& extra = "") {
    return "  - {name: " + name + ", image: \"img:1\", resources: {cpus: 1, mem: 512MiB}" +
           (extra.empty() ? "" : ", " + extra) + "}\n";
}

// A machine written in full.
inline std::string rawMachine(const std::string& body) { return "  - {" + body + "}\n"; }

// kind and slug, the given top-level lines, then the machines.
inline std::string lab(const std::string& top, const std::string& machines = machine("web")) {
    return "kind: Lab\nslug: demo\n" + top + "machines:\n" + machines;
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace testmanifest
