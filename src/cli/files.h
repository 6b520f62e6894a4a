// Lab files: the names they may have, their sizes in text, the files folder
// of a lab directory that `lab push` brings to the platform, and `lab files`,
// which lists, uploads, removes and downloads them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "command/command.h"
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
base::Result<client::LabFile> uploadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                                            std::string_view slug, const base::ConfinedDir& dir,
                                            const std::string& name, const std::string& shown);

// Brings the stored files of the lab in line with the local ones: missing or
// unfinished ones are uploaded, ready ones of the same size kept, and ready
// ones of another size reported (a stored file is never replaced). Stored
// files without a local one are left alone.
base::Status syncLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                          std::string_view slug, const base::ConfinedDir& dir, const std::vector<std::string>& names);

// What `lab files` does; each operation resolves the typed lab name first
// and returns a record for the command to show.

// The files stored with the lab.
base::Result<client::LabFiles> listLabFiles(const base::Context& ctx, const client::Client& c, const std::string& lab);
// The listing as a table, then the space used and whether files are stored.
std::string labFilesText(const client::LabFiles& files);

struct UploadedLabFiles {
    base::List<client::LabFile> Uploaded;  // as the platform stored them, in order
    static constexpr auto fields() { return std::tuple{base::field("uploaded", &UploadedLabFiles::Uploaded)}; }
};
// Uploads the files at the paths, each named after its last part, one after
// another. Every name is checked before anything is sent; the first failure
// stops the rest (those uploaded before it stay).
base::Result<UploadedLabFiles> uploadLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                                              const std::string& lab, const std::vector<std::string>& paths);

// Approves a change described by the question, or refuses with the reason.
using Approve = std::function<base::Status(std::string_view question)>;

struct RemovedLabFile {
    std::string Lab, Name;  // the lab's slug and the file's name
    static constexpr auto fields() {
        return std::tuple{base::field("lab", &RemovedLabFile::Lab), base::field("name", &RemovedLabFile::Name)};
    }
};
// Deletes the stored file once approve agrees.
base::Result<RemovedLabFile> removeLabFile(const base::Context& ctx, const client::Client& c, const std::string& lab,
                                           const std::string& name, const Approve& approve);

struct SavedLabFile {
    std::string Lab, Name, Path;  // the lab's slug, the file's name, where it was saved
    std::int64_t Size = 0;        // bytes written
    static constexpr auto fields() {
        return std::tuple{base::field("lab", &SavedLabFile::Lab), base::field("name", &SavedLabFile::Name),
                          base::field("path", &SavedLabFile::Path), base::field("size", &SavedLabFile::Size)};
    }
};
// Downloads the stored file to out (its name in the current directory when
// out is empty). The bytes go to a temporary file beside out, which takes
// out's name only once the whole file has arrived, replacing what was
// there; a download that fails or is interrupted leaves nothing by that
// name. Progress goes to the report.
base::Result<SavedLabFile> downloadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                                           const std::string& lab, const std::string& name, std::string out);

// `lab files` and its children.
std::unique_ptr<command::Command> labFilesCmd();

}  // namespace cli
