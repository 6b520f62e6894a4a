// Lab files: the names they may have, their sizes in text, and the files
// folder of a lab directory that `lab push` brings to the platform.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "labsdk/client/client.h"

namespace cli {

// 512 B, 1.5 KiB, 2.0 MiB, 1.0 GiB.
std::string humanSize(std::int64_t n);
// 1 to 64 letters, digits, dots, dashes and underscores, the first a letter
// or digit.
bool validLabFileName(std::string_view name);
// Refuses a name that cannot be a lab file's, with the rule in the message.
base::Status checkLabFileName(std::string_view name);

// The lab directory's "files" folder: a handle confined to it and the names
// of its lab files, in name order. No handle when the folder is missing.
struct LocalLabFiles {
    std::optional<base::ConfinedDir> dir;
    std::vector<std::string> names;
};
// Entries that are not regular files are skipped with a line.
base::Result<LocalLabFiles> localLabFiles(base::Report& report, const std::string& labDir);

// Uploads the regular file `name` of dir as the lab file `name`, with its
// progress and then its result line; shown is the path a refusal names.
base::Status uploadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                           std::string_view slug, const base::ConfinedDir& dir, const std::string& name,
                           const std::string& shown);

// Brings the stored files of the lab in line with the local ones: missing or
// unfinished ones are uploaded, ready ones of the same size kept, and ready
// ones of another size reported (a stored file is never replaced). Stored
// files without a local one are left alone.
base::Status syncLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                          std::string_view slug, const base::ConfinedDir& dir, const std::vector<std::string>& names);

}  // namespace cli
