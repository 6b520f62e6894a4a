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

namespace cli {

using base::field;
using base::kOmitEmpty;

// No arguments.
struct none {
    static constexpr auto fields() { return std::tuple<>{}; }
};

struct dirIn {
    std::string dir;
    static constexpr auto fields() {
        return std::tuple{field("dir", &dirIn::dir).doc("the lab directory, holding lab.md")};
    }
};

struct slugIn {
    std::string slug;
    static constexpr auto fields() { return std::tuple{field("slug", &slugIn::slug).doc("the lab's slug")}; }
};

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

struct taskOut {
    std::string id, title;
    std::int64_t auto_seconds = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &taskOut::id), field("title", &taskOut::title),
                          field("auto_seconds", &taskOut::auto_seconds, kOmitEmpty)};
    }
};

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

struct imagesOut {
    base::List<std::string> images;  // null when the platform listed none
    static constexpr auto fields() { return std::tuple{field("images", &imagesOut::images)}; }
};

struct pushOut {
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
    std::optional<bool> published;
    static constexpr auto fields() {
        return std::tuple{field("slug", &classItem::slug), field("title", &classItem::title),
                          field("published", &classItem::published, kOmitEmpty)};
    }
};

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
