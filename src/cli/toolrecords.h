// The agent tools' input and output records. Each declares its keys once;
// the tool server derives the tools' JSON schemas from them (base::schemaOf)
// and reads a call's arguments strictly into the input record
// (base::fromJSONStrict) before the handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/record.h"
#include "base/time.h"

namespace cli {

using base::field;
using base::kOmitEmpty;

// No arguments.
struct none {
    // An empty tuple, so the record declares no keys at all.
    static constexpr auto fields() { return std::tuple<>{}; }
};

// The single key carries no kOmitEmpty mark, unlike the optional inputs further down.
struct dirIn {
    std::string dir;
    static constexpr auto fields() {
        // Each field pairs a JSON key with a member pointer; doc attaches the text a schema shows
        // for that key.
        return std::tuple{field("dir", &dirIn::dir).doc("the lab directory, holding lab.md")};
    }
};

struct slugIn {
    std::string slug;
    // Like dirIn, one unmarked string key.
    static constexpr auto fields() { return std::tuple{field("slug", &slugIn::slug).doc("the lab's slug")}; }
};

// Only org, role and user are marked kOmitEmpty; can_publish starts false and ruvictl_version is
// declared like the other plain keys.
struct whoamiOut {
    std::string api, credential, org, role, user;
    bool can_publish = false;
    std::string ruvictl_version;
    static constexpr auto fields() {
        return std::tuple{field("api", &whoamiOut::api),
                          field("credential", &whoamiOut::credential),
                          field("org", &whoamiOut::org, kOmitEmpty),
                          field("role", &whoamiOut::role, kOmitEmpty),
                          field("user", &whoamiOut::user, kOmitEmpty),
                          field("can_publish", &whoamiOut::can_publish),
                          field("ruvictl_version", &whoamiOut::ruvictl_version)};
    }
};

// auto_seconds starts at 0 and is the record's only kOmitEmpty key.
struct taskOut {
    std::string id, title;
    std::int64_t auto_seconds = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &taskOut::id), field("title", &taskOut::title),
                          field("auto_seconds", &taskOut::auto_seconds, kOmitEmpty)};
    }
};

// note and ok are the only unmarked keys; error and every list are marked kOmitEmpty, so an
// ok=false record may carry just note, ok and error.
struct validateOut {
    std::string note;
    bool ok = false;
    std::string error, slug, title, mode;
    base::List<std::string> machines;
    base::List<taskOut> tasks;
    base::List<std::string> notices;
    static constexpr auto fields() {
        return std::tuple{field("note", &validateOut::note),
                          field("ok", &validateOut::ok),
                          field("error", &validateOut::error, kOmitEmpty),
                          field("slug", &validateOut::slug, kOmitEmpty),
                          field("title", &validateOut::title, kOmitEmpty),
                          field("mode", &validateOut::mode, kOmitEmpty),
                          field("machines", &validateOut::machines, kOmitEmpty),
                          field("tasks", &validateOut::tasks, kOmitEmpty),
                          field("notices", &validateOut::notices, kOmitEmpty)};
    }
};

// The key is not marked kOmitEmpty, unlike the lists in validateOut.
struct imagesOut {
    base::List<std::string> images;  // null when the platform listed none
    static constexpr auto fields() { return std::tuple{field("images", &imagesOut::images)}; }
};

// The preview tools' records.
struct startIn {
    // wait_seconds stays 0 when the caller gives none; the default and limit in its doc text are
    // not enforced by the record itself.
    std::string dir;
    std::int64_t wait_seconds = 0;
    static constexpr auto fields() {
        return std::tuple{field("dir", &startIn::dir).doc("the lab directory, holding lab.md"),
                          field("wait_seconds", &startIn::wait_seconds, kOmitEmpty)
                              .doc("how long to wait for ready, default 300, at most 600")};
    }
};

// machine and command are unmarked; timeout_seconds starts at 0, and as with startIn its doc
// states a range the record does not check.
struct execIn {
    std::string machine, command;
    std::int64_t timeout_seconds = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("machine", &execIn::machine).doc("the machine name from the lab"),
            field("command", &execIn::command).doc("one shell command line, run with sh -c as root"),
            field("timeout_seconds", &execIn::timeout_seconds, kOmitEmpty).doc("default 60, at most 300")};
    }
};

struct checkIn {
    // Marked kOmitEmpty, so a call may leave out the task key entirely.
    std::string task;
    static constexpr auto fields() {
        return std::tuple{field("task", &checkIn::task, kOmitEmpty).doc("a task id; empty checks every task")};
    }
};

struct openIn {
    // The only key is marked kOmitEmpty, so an empty argument object fits this record.
    std::string machine;
    static constexpr auto fields() {
        return std::tuple{field("machine", &openIn::machine, kOmitEmpty)
                              .doc("the machine whose terminal opens first; empty for the first")};
    }
};

// The init counters are int64 starting at 0 and marked kOmitEmpty.
struct machineOut {
    std::string name, state;
    std::int64_t init_done = 0, init_total = 0;
    static constexpr auto fields() {
        return std::tuple{field("name", &machineOut::name), field("state", &machineOut::state),
                          field("init_done", &machineOut::init_done, kOmitEmpty),
                          field("init_total", &machineOut::init_total, kOmitEmpty)};
    }
};

// All three keys are unmarked.
struct taskStateOut {
    std::string id, title, state;
    static constexpr auto fields() {
        return std::tuple{field("id", &taskStateOut::id), field("title", &taskStateOut::title),
                          field("state", &taskStateOut::state)};
    }
};

// exit_code is a std::optional, so a missing value stays distinct from an exit status of 0.
struct initRunOut {
    std::string machine, name, state;
    std::optional<std::int64_t> exit_code;  // absent until the script ended
    std::string output;
    static constexpr auto fields() {
        return std::tuple{field("machine", &initRunOut::machine), field("name", &initRunOut::name),
                          field("state", &initRunOut::state), field("exit_code", &initRunOut::exit_code, kOmitEmpty),
                          field("output", &initRunOut::output, kOmitEmpty)};
    }
};

// Three lists plus failure_code and failure_reason, all marked kOmitEmpty; note, session_id and
// state are the unmarked keys.
struct statusOut {
    std::string note, session_id, state;
    std::optional<base::Time> ends_at;  // absent once the session ended
    base::List<machineOut> machines;
    base::List<taskStateOut> tasks;
    std::string failure_code, failure_reason;
    base::List<initRunOut> init_runs;
    static constexpr auto fields() {
        return std::tuple{field("note", &statusOut::note),
                          field("session_id", &statusOut::session_id),
                          field("state", &statusOut::state),
                          field("ends_at", &statusOut::ends_at, kOmitEmpty),
                          field("machines", &statusOut::machines, kOmitEmpty),
                          field("tasks", &statusOut::tasks, kOmitEmpty),
                          field("failure_code", &statusOut::failure_code, kOmitEmpty),
                          field("failure_reason", &statusOut::failure_reason, kOmitEmpty),
                          field("init_runs", &statusOut::init_runs, kOmitEmpty)};
    }
};

// exit_code is unmarked while timed_out and truncated are marked kOmitEmpty.
struct execOut {
    std::string note;
    std::int64_t exit_code = 0;
    bool timed_out = false, truncated = false;
    std::string Stdout, Stderr;  // stdout and stderr are the C library's names
    static constexpr auto fields() {
        return std::tuple{field("note", &execOut::note),
                          field("exit_code", &execOut::exit_code),
                          field("timed_out", &execOut::timed_out, kOmitEmpty),
                          field("truncated", &execOut::truncated, kOmitEmpty),
                          field("stdout", &execOut::Stdout),
                          field("stderr", &execOut::Stderr)};
    }
};

// Carries the same values as CheckOutcome in task.h: id, state, an optional last exit status and
// the output text.
struct checkOut {
    std::string id, state;
    std::optional<std::int64_t> last_exit;
    std::string output;
    static constexpr auto fields() {
        return std::tuple{field("id", &checkOut::id), field("state", &checkOut::state),
                          field("last_exit", &checkOut::last_exit, kOmitEmpty),
                          field("output", &checkOut::output, kOmitEmpty)};
    }
};

struct checksOut {
    // checks, unlike the per-check keys, is not marked kOmitEmpty.
    std::string note;
    base::List<checkOut> checks;  // null when the preview has no tasks
    static constexpr auto fields() {
        return std::tuple{field("note", &checksOut::note), field("checks", &checksOut::checks)};
    }
};

struct openOut {
    // A single unmarked key, as in endOut and labOpenOut.
    std::string opened;  // the machine's name
    static constexpr auto fields() { return std::tuple{field("opened", &openOut::opened)}; }
};

struct endOut {
    std::string ended;  // the session's id
    static constexpr auto fields() { return std::tuple{field("ended", &endOut::ended)}; }
};

struct pushOut {
    // version is an int64 starting at 0; only notices is marked kOmitEmpty.
    std::string slug;
    std::int64_t version = 0;
    bool published = false;  // before this push
    base::List<std::string> notices;
    static constexpr auto fields() {
        return std::tuple{field("slug", &pushOut::slug), field("version", &pushOut::version),
                          field("published", &pushOut::published), field("notices", &pushOut::notices, kOmitEmpty)};
    }
};

struct labOpenOut {
    std::string opened;
    static constexpr auto fields() { return std::tuple{field("opened", &labOpenOut::opened)}; }
};

// assigned_to and unknown are separate lists, both marked kOmitEmpty.
struct publishOut {
    std::string slug;
    bool published = false;
    base::List<std::string> assigned_to, unknown;
    static constexpr auto fields() {
        return std::tuple{field("slug", &publishOut::slug), field("published", &publishOut::published),
                          field("assigned_to", &publishOut::assigned_to, kOmitEmpty),
                          field("unknown", &publishOut::unknown, kOmitEmpty)};
    }
};

// revision is the only kOmitEmpty key; version and tasks start at 0.
struct labRow {
    std::string slug, title, mode;
    std::int64_t version = 0;
    std::string revision;
    std::int64_t tasks = 0;
    bool published = false;
    static constexpr auto fields() {
        return std::tuple{field("slug", &labRow::slug),
                          field("title", &labRow::title),
                          field("mode", &labRow::mode),
                          field("version", &labRow::version),
                          field("revision", &labRow::revision, kOmitEmpty),
                          field("tasks", &labRow::tasks),
                          field("published", &labRow::published)};
    }
};

// A lab or course of a listing; "published" only where it is known.
struct classItem {
    std::string slug, title;
    // A std::optional<bool>, so a listing can leave the value unset as well as true or false.
    std::optional<bool> published;
    static constexpr auto fields() {
        return std::tuple{field("slug", &classItem::slug), field("title", &classItem::title),
                          field("published", &classItem::published, kOmitEmpty)};
    }
};

// labs is declared without kOmitEmpty while courses carries it.
struct labsOut {
    std::string note;
    base::List<labRow> labs;  // null when the organisation has none
    base::List<classItem> courses;
    static constexpr auto fields() {
        return std::tuple{field("note", &labsOut::note), field("labs", &labsOut::labs),
                          field("courses", &labsOut::courses, kOmitEmpty)};
    }
};

}  // namespace cli
