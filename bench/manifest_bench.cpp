// Parse of a large manifest: 4 machines on 4 networks, 64 egress entries,
// commands, topics, objectives and checks. A lab loads on every validate,
// push and session start, so parsing must stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <string>

#include "base/yamlrecord.h"
#include "labsdk/manifest/manifest.h"

namespace {

// Builds the YAML front matter as one string, then a second --- line and a short body, the shape
// that SplitDocument separates.
std::string largeManifest() {
    std::string y =
        "---\n"
        "kind: Lab\n"
        "slug: network-troubleshooting\n"
        "mode: lesson\n"
        "title: Network troubleshooting\n"
        "description: Find out why the web tier cannot reach its database\n"
        "topics: [linux, networking, dns, routing]\n"
        "ttl: 3h\n"
        "length: 90m\n"
        "objectives:\n"
        "  - Read the routing table\n"
        "  - Trace a packet across two networks\n"
        "  - Fix a resolver configuration\n"
        "save: true\n"
        "overview: |\n"
        "  Four machines on four networks. The web tier cannot reach the\n"
        "  database; find out why and fix it.\n"
        "commands:\n"
        "  - {run: ip addr, note: show addresses}\n"
        "  - {run: ip route, note: show routes}\n"
        "  - {run: ss -tlnp, note: listening sockets}\n"
        "network:\n"
        "  egress:\n";
    // Sixty-four quoted wildcard egress hosts make up most of the list parsing.
    for (int i = 0; i < 64; i++) y += "    - \"*.mirror" + std::to_string(i) + ".example.com\"\n";
    const char* nets[] = {"front", "back", "mgmt", "dmz"};
    y += "networks:\n";
    for (int i = 0; i < 4; i++) {
        y += std::string("  - name: ") + nets[i] + "\n    subnet: 10.0." + std::to_string(i + 1) + ".0/24\n";
        if (i == 0) y += "    joins: [back, dmz]\n";
        if (i == 1) y += "    internet: false\n";
        if (i == 2) y += "    gateway: 10.0.3.254\n";
    }
    const char* machines[] = {"web", "db", "cache", "bastion"};
    y += "machines:\n";
    for (int m = 0; m < 4; m++) {
        y += std::string("  - name: ") + machines[m] + "\n    image: registry.example.com/labs/" + machines[m] +
             ":1.4\n    resources:\n      cpus: 2\n      mem: 2GiB\n    interfaces:\n";
        for (int n = 0; n < 4; n++) {
            y += std::string("      - network: ") + nets[(m + n) % 4] + "\n";
            if (n == 1)
                y += "        address: 10.0." + std::to_string((m + n) % 4 + 1) + "." + std::to_string(10 + m) + "\n";
        }
        if (m == 0)
            y += "    expose:\n      - {port: 80, proto: http, subdomain: web}\n      - {port: 22, proto: tcp}\n"
                 "    persist:\n      - {path: /srv/data, size: 4GiB}\n";
        // Every machine except web starts after web, and only bastion is hidden.
        if (m > 0) y += "    start_after: [web]\n";
        if (m == 3) y += "    hidden: true\n";
    }
    y += "tasks:\n";
    for (const char* t : {"inspect", "route", "resolve", "verify"})
        y += std::string("  ") + t +
             ":\n    machine: web\n    script: |\n      ip route | grep -q default\n"
             "    timeout: 30\n    auto: 10s\n";
    // The front matter ends here; what follows is plain body text.
    y += "---\n\nThe body follows.\n";
    return y;
}

void BM_Parse(benchmark::State& state) {
    const std::string doc = largeManifest();
    // Parses once before timing, so an invalid document skips the benchmark instead of timing the
    // error path.
    if (auto lab = manifest::Parse(doc); !lab) {
        state.SkipWithError(lab.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto lab = manifest::Parse(doc);
        // Keeps the result alive so the parse cannot be optimised away.
        benchmark::DoNotOptimize(lab);
    }
    // Throughput is over the whole document, front matter and body.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

// The YAML reading alone, for comparison: most of Parse is here.
void BM_ReadYAML(benchmark::State& state) {
    const std::string doc = largeManifest();
    // The split runs once, outside the loop, so only base::yaml::parse of the front matter is
    // timed.
    auto front = manifest::SplitDocument(doc)->Front;
    for (auto _ : state) {
        auto tree = base::yaml::parse(front);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * front.size()));
}
BENCHMARK(BM_ReadYAML)->Unit(benchmark::kMicrosecond);

}  // namespace
