// A lab directory loaded into one validated record: the manifest, the tasks
// with their checks, the pieces of the document body, the pictures of
// static/ and the init scripts of scripts/. Refusals are exact texts shared
// with the platform; findings that do not refuse are notices.
//
// Every file of a lab is read through a handle confined to the lab
// directory (readLabDirFile).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/record.h"
#include "labsdk/manifest/manifest.h"

namespace tasks {

using MachineSet = std::set<std::string>;

// One task of a lab. Its JSON keys are what a push sends; its YAML keys are
// what tasks.yaml holds (the completed text comes only from a document, the
// interval only from Finalize).
struct Task {
    std::string ID;
    std::string Title;
    std::string Machine;
    std::string Instructions;
    base::List<std::string> Hints;  // null for a task without hints
    std::string Solution;
    std::string PassesWhen;
    std::string CompletedText;
    std::string Script;
    std::int64_t TimeoutSeconds = 0;
    std::string Auto;  // duration text as written
    std::int64_t AutoSeconds = 0;

    // The keys both forms share, in order.
    static constexpr auto commonFields() {
        using base::field;
        return std::tuple{field("id", &Task::ID),
                          field("title", &Task::Title),
                          field("machine", &Task::Machine),
                          field("instructions", &Task::Instructions),
                          field("hints", &Task::Hints),
                          field("solution", &Task::Solution),
                          field("passes_when", &Task::PassesWhen)};
    }
    static constexpr auto fields() {
        using base::field;
        return std::tuple_cat(
            commonFields(),
            std::tuple{field("completed_text", &Task::CompletedText), field("script", &Task::Script),
                       field("timeout_seconds", &Task::TimeoutSeconds), field("auto_seconds", &Task::AutoSeconds)});
    }
    static constexpr auto yamlFields() {
        using base::field;
        return std::tuple_cat(
            commonFields(), std::tuple{field("script", &Task::Script), field("timeout_seconds", &Task::TimeoutSeconds),
                                       field("auto", &Task::Auto)});
    }
};

// One piece of a document body, in document order.
struct Segment {
    std::string Kind;  // "prose", "task", "note" or "details"
    std::string Text;  // markdown; empty for a task
    std::string Task;  // the id of a task segment
    std::string Attr;  // a note's kind, a fold's summary
    int line = 0;      // where the piece starts in the document; never sent

    static constexpr auto fields() {
        using base::field;
        using base::kOmitEmpty;
        return std::tuple{field("kind", &Segment::Kind), field("text", &Segment::Text, kOmitEmpty),
                          field("task", &Segment::Task, kOmitEmpty), field("attr", &Segment::Attr, kOmitEmpty)};
    }
};

// A picture of static/.
struct Asset {
    std::string Name;
    base::Bytes Bytes;         // Base64 in JSON
    std::uint64_t Unread = 0;  // bytes of a file over the limit that were not read; never sent

    std::uint64_t Size() const { return Bytes.size() + Unread; }

    static constexpr auto fields() {
        using base::field;
        return std::tuple{field("name", &Asset::Name), field("data", &Asset::Bytes)};
    }
};

// An init script of scripts/.
struct InitScript {
    std::string Name;
    std::string Machine;
    std::int64_t TimeoutSeconds = 0;
    std::string Body;
    std::uint64_t Unread = 0;  // bytes of a file over the limit that were not read; never sent

    std::uint64_t Size() const { return Body.size() + Unread; }

    static constexpr auto fields() {
        using base::field;
        using base::kOmitEmpty;
        return std::tuple{field("name", &InitScript::Name), field("machine", &InitScript::Machine, kOmitEmpty),
                          field("timeout_seconds", &InitScript::TimeoutSeconds, kOmitEmpty),
                          field("body", &InitScript::Body)};
    }
};

// The loaded lab.
struct Resolved {
    manifest::Lab Lab;
    std::vector<Task> Tasks;  // finalised, in document or tasks.yaml order
    std::string Overview;
    std::string Source;  // the whole lab.md, or lab.yaml: what a push sends as the manifest
    std::vector<Asset> Assets;
    std::vector<InitScript> InitScripts;  // sorted by name
    std::vector<Segment> Segments;
    std::vector<std::string> Notices;  // in the order LoadDir found them
};

// Task rules shared by both layouts: the limits, the effective timeout and
// the automatic-check interval.
base::Result<std::vector<Task>> Finalize(std::vector<Task> tasks, const MachineSet& machines);
// Notices for check-script lines that can never fail.
std::vector<std::string> CheckScripts(const std::vector<Task>& tasks);
// The bytes of `name` (relative) beneath `dir`, read through a handle
// confined to `dir`; a failure reads "open <dir>/<name>: <reason>". Only a
// regular file of at most kMaxLabText bytes is read.
base::Result<std::string> readLabDirFile(const std::string& dir, std::string_view name);
// The most a text file of a lab (lab.md, lab.yaml, tasks.yaml, the files
// they name) may hold; far more than any of them may use.
inline constexpr std::size_t kMaxLabText = 4 << 20;

// A whole lab.md and its validated front matter into a loaded lab (without
// pictures and scripts).
base::Result<Resolved> ParseDocument(std::string_view doc, const manifest::Lab& lab);

// The one entry point: the directory into a loaded lab.
base::Result<Resolved> LoadDir(const std::string& dir);
// The task list of the directory's tasks.yaml (empty without one), with the
// files it names read in.
base::Result<std::vector<Task>> Load(const std::string& dir);
// The manifest's overview, read from the file it names when it is one.
base::Result<std::string> ResolveOverview(const std::string& dir, const manifest::Lab& lab);
// Notices for content the lab's mode does not draw.
std::vector<std::string> Ignored(const Resolved& r);
int CountNotes(const std::vector<Segment>& segments);
int CountFolds(const std::vector<Segment>& segments);

// static/ and scripts/.
base::Result<std::vector<Asset>> readAssets(const std::string& dir);
base::Result<std::vector<std::string>> CheckAssets(const Resolved& r);
base::Status CheckTabLinks(const Resolved& r, const MachineSet& machines);

struct InitScriptsRead {
    std::vector<InitScript> scripts;
    std::vector<std::string> notices;  // files left out
};
base::Result<InitScriptsRead> ReadInitScripts(const std::string& dir);
base::Result<std::vector<InitScript>> CheckInitScripts(std::vector<InitScript> scripts, const MachineSet& machines);
base::Status CheckInitName(std::string_view name);

struct InitHeader {
    std::string machine;
    std::int64_t timeout = 0;  // seconds
};
// The machine and time limit an init script's header names; a refusal is a
// reason without prefix.
base::Result<InitHeader> ParseInitHeader(std::string_view body);

}  // namespace tasks
