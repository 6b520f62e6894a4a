// The decoded front matter and the checks Parse runs over it, one source
// file per area: machines.cpp, network.cpp, egress.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <re2/re2.h>

#include "base/record.h"
#include "base/utf8.h"
#include "labsdk/manifest/manifest.h"

namespace manifest {

using base::field;

// The raw structs hold the front matter exactly as decoded, before Parse checks anything. Each
// fields() ties a member to its key.
struct rawCommand {
    std::string Run, Note;
    static constexpr auto fields() {
        return std::tuple{field("run", &rawCommand::Run), field("note", &rawCommand::Note)};
    }
};

// One task's entry. Its id is the key in rawLab::Tasks, and Timeout defaults to 0.
struct rawTask {
    std::string Machine, Script;
    std::int64_t Timeout = 0;
    std::string Auto;
    static constexpr auto fields() {
        return std::tuple{field("machine", &rawTask::Machine), field("script", &rawTask::Script),
                          field("timeout", &rawTask::Timeout), field("auto", &rawTask::Auto)};
    }
};

struct rawNetwork {
    base::List<std::string> Egress;  // null when absent, apart from []
    std::string Subnet;
    bool Private = false;
    static constexpr auto fields() {
        return std::tuple{field("egress", &rawNetwork::Egress), field("subnet", &rawNetwork::Subnet),
                          field("private", &rawNetwork::Private)};
    }
};

// Internet is optional, so leaving it out is kept apart from setting it false.
struct rawNetworkSpec {
    std::string Name, Subnet, Gateway;
    bool Private = false;
    std::optional<bool> Internet;
    std::vector<std::string> Joins;
    static constexpr auto fields() {
        return std::tuple{field("name", &rawNetworkSpec::Name),         field("subnet", &rawNetworkSpec::Subnet),
                          field("gateway", &rawNetworkSpec::Gateway),   field("private", &rawNetworkSpec::Private),
                          field("internet", &rawNetworkSpec::Internet), field("joins", &rawNetworkSpec::Joins)};
    }
};

// One machine interface: a network name and an address, both as text.
struct rawInterface {
    std::string Network, Address;
    static constexpr auto fields() {
        return std::tuple{field("network", &rawInterface::Network), field("address", &rawInterface::Address)};
    }
};

struct rawResources {
    std::int64_t CPUs = 0;
    std::string Mem;
    static constexpr auto fields() {
        return std::tuple{field("cpus", &rawResources::CPUs), field("mem", &rawResources::Mem)};
    }
};

struct rawExpose {
    std::int64_t Port = 0;
    std::string Proto, Subdomain;
    bool Desktop = false;
    static constexpr auto fields() {
        return std::tuple{field("port", &rawExpose::Port), field("proto", &rawExpose::Proto),
                          field("subdomain", &rawExpose::Subdomain), field("desktop", &rawExpose::Desktop)};
    }
};

struct rawPersist {
    std::string Path, Size;
    static constexpr auto fields() {
        return std::tuple{field("path", &rawPersist::Path), field("size", &rawPersist::Size)};
    }
};

// A machine as written. Interfaces, start order, exposed ports and persisted paths stay raw until
// validateMachines turns the list into Machines.
struct rawMachine {
    std::string Name, Image, Address;
    std::vector<rawInterface> Interfaces;
    rawResources Resources;
    std::vector<std::string> StartAfter;
    std::vector<rawExpose> Expose;
    std::vector<rawPersist> Persist;
    bool Hidden = false;
    static constexpr auto fields() {
        return std::tuple{field("name", &rawMachine::Name),           field("image", &rawMachine::Image),
                          field("address", &rawMachine::Address),     field("interfaces", &rawMachine::Interfaces),
                          field("resources", &rawMachine::Resources), field("start_after", &rawMachine::StartAfter),
                          field("expose", &rawMachine::Expose),       field("persist", &rawMachine::Persist),
                          field("hidden", &rawMachine::Hidden)};
    }
};

// The whole front matter. Save is optional, so absence differs from false. Tasks is a std::map, so
// tasks come out sorted by id and each id appears once.
struct rawLab {
    std::string Kind, Slug, Mode, Title, Description;
    std::vector<std::string> Topics;
    std::string TTL, Length;
    std::vector<std::string> Objectives;
    std::optional<bool> Save;
    std::string Overview;
    std::vector<rawCommand> Commands;
    rawNetwork Network;
    std::vector<rawNetworkSpec> Networks;
    std::vector<rawMachine> Machines;
    std::map<std::string, rawTask> Tasks;
    static constexpr auto fields() {
        return std::tuple{field("kind", &rawLab::Kind),
                          field("slug", &rawLab::Slug),
                          field("mode", &rawLab::Mode),
                          field("title", &rawLab::Title),
                          field("description", &rawLab::Description),
                          field("topics", &rawLab::Topics),
                          field("ttl", &rawLab::TTL),
                          field("length", &rawLab::Length),
                          field("objectives", &rawLab::Objectives),
                          field("save", &rawLab::Save),
                          field("overview", &rawLab::Overview),
                          field("commands", &rawLab::Commands),
                          field("network", &rawLab::Network),
                          field("networks", &rawLab::Networks),
                          field("machines", &rawLab::Machines),
                          field("tasks", &rawLab::Tasks)};
    }
};

// Pattern texts, printed in messages as written.
inline constexpr std::string_view kSlugPattern = "^[a-z0-9][a-z0-9-]{1,62}$";
// A slug (above) has 2 to 63 characters and starts with a letter or digit. A topic is runs of
// lower-case letters and digits joined by single hyphens, with none at either end.
inline constexpr std::string_view kTopicPattern = "^[a-z0-9]+(-[a-z0-9]+)*$";
// A name starts with a letter and has 1 to 31 characters.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9-]{0,30}$";
// An image is name:tag with exactly one colon, so a registry address with a port, such as
// host:5000/x:1, does not match.
inline constexpr std::string_view kImagePattern = "^[a-z0-9./-]+:[a-zA-Z0-9._-]+$";
// A subdomain is a letter followed by up to 19 letters or digits, with no hyphens.
inline constexpr std::string_view kSubdomainPattern = "^[a-z][a-z0-9]{0,19}$";
// One DNS label: 1 to 63 characters, with hyphens allowed only inside.
inline constexpr std::string_view kLabelPattern = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";

// All six expressions are compiled together and shared through patterns().
struct Patterns {
    RE2 slugRe{kSlugPattern};
    RE2 topicRe{kTopicPattern};
    RE2 nameRe{kNamePattern};
    RE2 imageRe{kImagePattern};
    RE2 subdomainRe{kSubdomainPattern};
    RE2 labelRe{kLabelPattern};
};
// Compiled on first use.
const Patterns& patterns();
// PartialMatch acts as a whole match here because every pattern is anchored with ^ and $. In RE2,
// $ outside multi-line mode matches only at the very end, so a trailing newline fails.
inline bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// The text without Unicode white space at either end.
using base::trimSpace;
bool hasLineBreak(std::string_view s);

// Part of Parse, in the order it calls them.
base::Result<std::vector<std::string>> validateEgress(const base::List<std::string>& entries);
base::Result<std::vector<Machine>> validateMachines(const std::vector<rawMachine>& machines);
// resolveNetworking takes the output of validateMachines by non-const reference, so it may change
// the machines as well as return the network specs. It also reads the raw lab.
base::Result<std::vector<NetworkSpec>> resolveNetworking(std::vector<Machine>& machines, const rawLab& raw);

// A size: "<n>MiB" or "<n>GiB", in MiB.
base::Result<std::int64_t> parseMem(std::string_view text);

}  // namespace manifest
