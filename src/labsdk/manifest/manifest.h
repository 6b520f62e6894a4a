// The lab manifest: the YAML front matter of lab.md (or the whole lab.yaml)
// turned into one validated Lab, or refused with the first failing rule's
// message. The messages are shared with the platform, which validates pushed
// labs with the same rules and words, so they are exact to the character.
//
// Every function here is pure; the compiled patterns are built once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/yamlrecord.h"
#include "labsdk/manifest/ipv4.h"

namespace manifest {

// One entry of the useful-commands card, as written.
struct Command {
    std::string Run;
    std::string Note;
};

// A task's check as the front matter declares it; validated later, together
// with its task.
struct Check {
    std::string Machine;
    std::string Script;
    std::int64_t Timeout = 0;  // seconds, 0 when absent
    std::string Auto;          // duration text as written
};

struct Network {
    std::vector<std::string> Egress;  // normalised allow-list; ["*"] when the key is absent
};

struct NetworkSpec {
    std::string Name;
    Prefix Subnet;
    Addr Gateway;  // invalid for a private network
    bool Private = false;
    bool NoInternet = false;
    std::vector<std::string> Joins;  // as written
};

struct Interface {
    std::string Network;
    Addr Address;
};

struct Resources {
    std::int64_t CPUs = 0;
    std::int64_t MemMiB = 0;
};

struct Expose {
    std::int64_t Port = 0;
    std::string Proto;
    std::string Subdomain;
    bool Desktop = false;
};

struct Persist {
    std::string Path;
    std::int64_t SizeMiB = 0;
};

struct Machine {
    std::string Name;
    std::string Image;
    Addr Address;                       // the first interface's; invalid when the lab has no network
    std::vector<Interface> Interfaces;  // in allocation order
    manifest::Resources Resources;
    std::vector<std::string> StartAfter;
    std::vector<manifest::Expose> Expose;
    std::vector<manifest::Persist> Persist;
    bool Hidden = false;
};

struct Lab {
    std::string Kind;  // always "Lab"
    std::string Slug;
    std::string Mode;  // "lesson", "exam" or "playground"
    std::string Title;
    std::string Description;          // trimmed
    std::vector<std::string> Topics;  // lowered
    base::Duration TTL{};
    base::Duration Length{};              // zero when absent
    std::vector<std::string> Objectives;  // trimmed
    std::string Overview;
    std::vector<Command> Commands;
    manifest::Network Network;
    std::vector<NetworkSpec> Networks;
    std::vector<Machine> Machines;
    std::optional<bool> Save;
    std::map<std::string, Check> Checks;  // by task id; empty when the manifest declares none

    std::set<std::string> MachineNames() const;
};

// A document cut at its front matter: `Front` starts with the opening "---"
// line and ends before the closing one; `Body` follows the closing line.
// Both view the document passed in.
struct SplitResult {
    std::string_view Front;
    std::string_view Body;
};
std::optional<SplitResult> SplitDocument(std::string_view doc);

// The manifest bytes (a whole lab.md, its front matter, or a lab.yaml)
// validated into a Lab.
base::Result<Lab> Parse(std::string_view data);

// The overview size rule.
base::Status CheckOverview(std::string_view overview);

// The slug of a user's private preview lab: "preview-" and 12 hex digits.
std::string PreviewSlug(std::string_view org, std::string_view userID);

// One egress allow-list entry in normalised form, or the reason it is
// refused (a message without prefix).
base::Result<std::string> EgressEntry(std::string_view entry);

// The machines' boot order: waves of names, each in document order, every
// machine after the machines it starts after. Refuses a cycle.
base::Result<std::vector<std::vector<std::string>>> bootWaves(const std::vector<Machine>& machines);

// The reader's refusal rephrased behind `prefix`: "<prefix>: unknown field
// \"key\"", or "<prefix>: <the reader's words>".
base::Error strictError(const base::Error& err, std::string_view prefix);

// Strict YAML decoding of the first document of `data` into a record; a
// refusal reads "<prefix>: ...". A text without a document leaves `out` as it
// was.
template <class T>
base::Status DecodeStrict(std::string_view data, T& out, std::string_view prefix) {
    if (auto st = base::decodeYAML(data, out); !st) return base::fail(strictError(st.error(), prefix));
    return {};
}

}  // namespace manifest
