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
// Entries that are not regular files are skipped with a line on out.
base::Result<LocalLabFiles> localLabFiles(std::FILE* out, const std::string& labDir);

// Where a file upload reports: the result line on out, the progress on err
// when that is a terminal.
struct UploadStreams {
    std::FILE* out;
    std::FILE* err;
};

// Uploads the regular file `name` of dir as the lab file `name`; shown is
// the path a refusal names.
base::Status uploadLabFile(const base::Context& ctx, UploadStreams io, const client::Client& c, std::string_view slug,
                           const base::ConfinedDir& dir, const std::string& name, const std::string& shown);

// Brings the stored files of the lab in line with the local ones: missing or
// unfinished ones are uploaded, ready ones of the same size kept, and ready
// ones of another size reported (a stored file is never replaced). Stored
// files without a local one are left alone.
base::Status syncLabFiles(const base::Context& ctx, UploadStreams io, const client::Client& c, std::string_view slug,
                          const base::ConfinedDir& dir, const std::vector<std::string>& names);

}  // namespace cli
