// The agent tools' input and output records. Each declares its keys once;
// the tool server derives the tools' JSON schemas from them (base::schemaOf)
// and reads a call's arguments strictly into the input record
// (base::fromJSONStrict) before the handler runs.
#pragma once

#include <cstdint>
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

}  // namespace cli
