/*
 * Implements the lab files commands, and the helpers that sync a lab's files/ folder on push.
 * Local files are reached through ConfinedDir handles and opened without following links, and
 * names must pass validLabFileName before anything is sent. syncLabFiles uploads missing or
 * unready files and compares the sizes of stored ones, refusing to replace them. downloadLabFile
 * fetches a signed link into a PendingFile and commits it only when the byte count checks out. The
 * command builders at the end wire these helpers to emit, for text or JSON output.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/interrupt.h"
#include "base/quote.h"
#include "cli/api.h"
#include "cli/confirm.h"
#include "cli/labmanage.h"
#include "cli/output.h"
#include "cli/root.h"
#include "cli/session.h"

namespace cli {

namespace {

// ASCII letters, digits, dot, underscore and dash only; any other byte, including the bytes of
// non-ASCII letters, is refused.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The open regular file `name` of dir and its size. The file is opened
// without following a link and without blocking on a pipe, then checked.
base::Result<std::pair<std::shared_ptr<base::FileReaderAt>, std::int64_t>> openRegular(const base::ConfinedDir& dir,
                                                                                       const std::string& name,
                                                                                       const std::string& shown) {
    auto notRegular = [&] { return base::fail(sentence("{} is not a regular file.", shown)); };
    // With O_NOFOLLOW a symbolic link fails with ELOOP, which is reported as "not a regular file".
    // O_NONBLOCK keeps a FIFO from blocking the open.
    auto fd = dir.openRead(name, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (const auto* se = fd.error().find<base::SysError>(); se && se->err == ELOOP) return notRegular();
        return base::fail(fd.error());
    }
    auto r = std::make_shared<base::FileReaderAt>(*fd, shown);
    struct stat st;
    // fstat on the open descriptor checks the very file that was opened, not whatever the name
    // points to now.
    if (::fstat(*fd, &st) != 0) return base::fail(base::sysError("stat", shown, errno));
    if (!S_ISREG(st.st_mode)) return notRegular();
    return std::pair{std::move(r), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

// Picks the largest unit the value reaches. Example: 1023 gives "1023 B", 1536 gives "1.5 KiB" and
// 1048576 gives "1.0 MiB". A negative n prints as bytes.
std::string humanSize(std::int64_t n) {
    constexpr double KiB = 1024, MiB = 1048576, GiB = 1073741824;
    if (n >= GiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / GiB);
    if (n >= MiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / MiB);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KiB", static_cast<double>(n) / KiB);
}

// 1 to 64 characters, not starting with a dot, underscore or dash. Example: "notes.txt" passes,
// while ".env" and "-x" fail.
bool validLabFileName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (name[0] == '.' || name[0] == '_' || name[0] == '-') return false;
    for (char c : name)
        if (!nameChar(c)) return false;
    return true;
}

base::Status checkLabFileName(std::string_view name) {
    if (validLabFileName(name)) return {};
    return base::fail(
        sentence("{} cannot be a lab file name. Use 1 to 64 letters, digits, dots, dashes and underscores, starting "
                 "with a letter or digit.",
                 base::quote(name)));
}

// A lab without a files folder yields an empty list with no dir. Dotfiles are skipped silently,
// and entries that are not regular files are noted on report and skipped. One bad name fails the
// whole listing.
base::Result<LocalLabFiles> localLabFiles(base::Report& report, const std::string& labDir) {
    LocalLabFiles local;
    auto lab = base::ConfinedDir::open(labDir);
    if (!lab) return base::fail(base::errorf("opening the lab's files folder: {}", lab.error()));
    auto dir = lab->openDir("files");
    if (!dir) {
        if (base::isNotExist(dir.error())) return local;
        return base::fail(base::errorf("opening the lab's files folder: {}", dir.error()));
    }
    auto entries = dir->readDir("");
    if (!entries) return base::fail(base::errorf("reading the lab's files folder: {}", entries.error()));
    for (const auto& e : *entries) {
        if (e.name.starts_with('.')) continue;
        if (!e.regular) {
            report.line(fmt::format("skipped files/{}: not a regular file", e.name));
            continue;
        }
        if (auto st = checkLabFileName(e.name); !st) return base::fail(st.error());
        local.names.push_back(e.name);
    }
    local.dir = std::move(*dir);
    return local;
}

base::Result<client::LabFile> uploadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                                            std::string_view slug, const base::ConfinedDir& dir,
                                            const std::string& name, const std::string& shown) {
    auto file = openRegular(dir, name, shown);
    if (!file) return base::fail(file.error());
    auto [reader, size] = std::move(*file);
    // Example: 512 bytes done of 2048 shows 25%. An empty file shows 100% to avoid dividing by
    // zero.
    auto show = [&](std::int64_t done) {
        int percent = size == 0 ? 100 : static_cast<int>(done * 100 / size);
        report.progress(fmt::format("{} {}% of {}", name, percent, humanSize(size)));
    };
    bool progress = report.showsProgress();
    // The callback is passed only when the report shows progress, so nothing is formatted
    // otherwise.
    auto stored = c.UploadLabFile(ctx, slug, name, reader, size, progress ? show : std::function<void(std::int64_t)>{});
    // The progress line is cleared before the result or error line is printed.
    report.progress("");
    if (!stored) return base::fail(base::errorf("uploading {}: {}", name, stored.error()));
    report.line(fmt::format("uploaded {} ({})", name, humanSize(size)));
    return std::move(*stored);
}

// For each local name the stored entry is looked up by name, and the last match wins since the
// loop does not stop early. Missing or not-ready files are uploaded. Ready ones count as kept when
// the sizes agree and as differing otherwise. Every name is handled before the differences fail
// the call, so all of them are reported.
base::Status syncLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                          std::string_view slug, const base::ConfinedDir& dir, const std::vector<std::string>& names) {
    auto stored = c.ListLabFiles(ctx, slug);
    if (!stored) return base::fail(stored.error());
    // Without storage on the platform nothing is uploaded, and the push reports that files/ was
    // skipped.
    if (!stored->Available)
        return base::fail(sentence("This platform does not store lab files, so files/ was not uploaded."));
    int differing = 0;
    for (const auto& name : names) {
        const client::LabFile* have = nullptr;
        for (const auto& f : stored->Files)
            if (f.Name == name) have = &f;
        std::string shown = "files/" + name;
        if (!have || have->State != "ready") {
            if (auto up = uploadLabFile(ctx, report, c, slug, dir, name, shown); !up) return base::fail(up.error());
            continue;
        }
        // Sizes only: reading a large file back to compare would cost more
        // than the check is worth.
        auto file = openRegular(dir, name, shown);
        if (!file) return base::fail(file.error());
        if (file->second == have->Size) {
            report.line(fmt::format("kept {}", name));
        } else {
            report.line(fmt::format("{} differs from the stored file: run ruvictl lab files rm {} {}, then push again",
                                    name, slug, name));
            differing++;
        }
    }
    // Example: three differing files give "3 files not uploaded", while one gives "1 file".
    if (differing > 0)
        return base::fail(sentence("{} not uploaded: a stored file is never replaced in place.",
                                   differing == 1 ? std::string("1 file") : fmt::format("{} files", differing)));
    return {};
}

namespace {

// A download may take long: it has no overall limit, only a stall limit, so
// that a store gone silent ends it.
constexpr auto kStall = std::chrono::seconds(60);

// The path without trailing slashes ("/" stays): its last part is the file.
std::string_view trimSlashes(std::string_view p) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    // Example: "dir/a.txt//" gives "dir/a.txt", and "/" stays "/".
    return p;
}

// The directory of a path given on the command line, confined to itself.
base::Result<base::ConfinedDir> parentOf(std::string_view path) {
    // An open failure becomes a system error naming the path the user gave; an error without a
    // system code is reported as EIO.
    auto d = base::ConfinedDir::open(base::dirName(trimSlashes(path)));
    if (d) return d;
    const auto* se = d.error().find<base::SysError>();
    int err = se ? se->err : EIO;
    return base::fail(base::sysError("open", path, err));
}

// Accepts only a whole non-negative decimal value. "12x" (unparsed tail) and "-1" give no length,
// so no completeness check is made against them.
std::optional<std::int64_t> contentLength(const base::http::Response& head) {
    auto v = head.header("Content-Length");
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
    return n;
}

base::Error incomplete() { return base::Error("the download did not complete; run the command again"); }

}  // namespace

// The lab argument is resolved to a slug before listing.
base::Result<client::LabFiles> listLabFiles(const base::Context& ctx, const client::Client& c, const std::string& lab) {
    auto slug = resolveLab(ctx, c, lab);
    if (!slug) return base::fail(slug.error());
    return c.ListLabFiles(ctx, *slug);
}

std::string labFilesText(const client::LabFiles& files) {
    std::vector<std::vector<gcell>> rows{{{"NAME"}, {"SIZE"}, {"STATE"}}};
    for (const auto& f : files.Files) rows.push_back({{f.Name}, {humanSize(f.Size)}, {f.State}});
    std::string out =
        grid(rows) + fmt::format("{} used of {}\n", humanSize(files.UsedBytes), humanSize(files.MaxBytes));
    // The notice follows the table, so even an empty listing explains why nothing is stored.
    if (!files.Available) out += "This platform does not store lab files.\n";
    return out;
}

// Every name is checked before the lab is resolved or any file is sent, so a bad last path stops
// all uploads. Uploads then run in order and stop at the first failure, and files already sent
// stay stored.
base::Result<UploadedLabFiles> uploadLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                                              const std::string& lab, const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (auto st = checkLabFileName(base::baseName(trimSlashes(p))); !st) return base::fail(st.error());
    auto slug = resolveLab(ctx, c, lab);
    if (!slug) return base::fail(slug.error());
    UploadedLabFiles done{base::List<client::LabFile>::emptyList()};
    for (const auto& p : paths) {
        auto dir = parentOf(p);
        if (!dir) return base::fail(dir.error());
        // The stored name is the path's last part, while the full path is what appears in
        // messages.
        auto stored = uploadLabFile(ctx, report, c, *slug, *dir, std::string(base::baseName(trimSlashes(p))), p);
        if (!stored) return base::fail(stored.error());
        done.Uploaded.push_back(std::move(*stored));
    }
    return done;
}

// The name is checked and the lab resolved before asking, so the question shows the real slug. A
// refusal returns before anything is deleted.
base::Result<RemovedLabFile> removeLabFile(const base::Context& ctx, const client::Client& c, const std::string& lab,
                                           const std::string& name, const Approve& approve) {
    if (auto st = checkLabFileName(name); !st) return base::fail(st.error());
    auto slug = resolveLab(ctx, c, lab);
    if (!slug) return base::fail(slug.error());
    if (auto st = approve(fmt::format("Delete {} from {}? Students can no longer download it.", name, *slug)); !st)
        return base::fail(st.error());
    if (auto st = c.DeleteLabFile(ctx, *slug, name); !st) return base::fail(st.error());
    return RemovedLabFile{*slug, name};
}

// The file goes into a PendingFile and is committed only after the body arrived in full with
// status 200. out defaults to the file's name in the current directory.
base::Result<SavedLabFile> downloadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                                           const std::string& lab, const std::string& name, std::string out) {
    if (auto st = checkLabFileName(name); !st) return base::fail(st.error());
    auto slug = resolveLab(ctx, c, lab);
    if (!slug) return base::fail(slug.error());
    auto link = c.LabFileLink(ctx, *slug, name);
    if (!link) return base::fail(link.error());
    if (out.empty()) out = name;
    auto failed = [&](const base::Error& e) { return base::fail(base::errorf("downloading {}: {}", name, e)); };

    // A directory cannot take the file: say so before fetching a byte.
    struct stat st;
    // stat catches an existing directory up front, before the link is fetched.
    if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failed(base::sysError("open", out, EISDIR));
    auto file = base::PendingFile::create(out, 0666);
    if (!file) return failed(file.error());

    std::optional<base::Error> writeErr;
    int refused = 0;  // the status of an answer that is not the file
    std::optional<std::int64_t> announced;
    std::int64_t written = 0;
    std::string shown;
    auto show = [&] {
        if (!report.showsProgress()) return;
        std::string text = announced
                               ? fmt::format("{} {}% of {}", name, *announced == 0 ? 100 : written * 100 / *announced,
                                             humanSize(*announced))
                               : fmt::format("{} {}", name, humanSize(written));
        // Pieces are small: redraw only when the text changes.
        if (text != shown) report.progress(shown = std::move(text));
    };

    base::http::Request req;
    req.url = link->URL;
    // A non-200 answer records its status and fails the transfer without reading its body. Each
    // chunk is written, counted and shown.
    req.sink = [&](const base::http::Response& head, std::string_view chunk) -> base::Status {
        if (head.status != 200) {
            refused = head.status;
            return base::fail("not the file");  // its body is not read
        }
        // The announced length is taken from the headers on the first data chunk.
        if (written == 0) announced = contentLength(head);
        if (auto w = (*file)->write(chunk); !w) {
            writeErr = w.error();
            return w;
        }
        written += static_cast<std::int64_t>(chunk.size());
        show();
        return {};
    };
    // No overall timeout and up to 10 redirects; a 60-second stall limit is added unless the
    // client already has one.
    auto http = c.httpc().withTimeout(base::Duration::zero()).withRedirects(base::http::followUpTo(10));
    if (http.stall() == base::Duration::zero()) http = http.withStall(kStall);
    auto resp = http.send(ctx, req);
    report.progress("");
    // The order of checks sets which message wins: a local write error, then a refusal, then a
    // transport failure, then a bad status, then a short body.
    if (writeErr) return failed(*writeErr);
    if (refused) return base::failf("storage answered HTTP {}", refused);
    // The transport's own message would show the signed address.
    if (!resp) return written > 0 ? failed(incomplete()) : base::fail(incomplete());
    if (resp->status != 200) return base::failf("storage answered HTTP {}", resp->status);
    // An empty body sends no chunk, so the length comes from the final response. Content-Length 0
    // with nothing written matches and commits an empty file.
    if (written == 0) announced = contentLength(*resp);
    // Example: 1000 bytes announced but 600 written fails as incomplete, and the file is not
    // committed.
    if (announced && written != *announced) return failed(incomplete());
    if (auto done = (*file)->commit(); !done) return failed(done.error());
    return SavedLabFile{*slug, name, out, written};
}

namespace {

// Lines and progress for a command: lines only in text mode, progress on a
// terminal whatever the mode.
StreamReport commandReport(command::Command& c) { return StreamReport(output == "json" ? nullptr : c.out(), c.err()); }

// The lab, then paths: labs are offered first, files after.
command::Command::CompleteFn labThenFiles() {
    // The first argument completes to lab names; after that no candidates are given here.
    return [](command::Command& cmd, const command::Args& args, std::string_view toComplete) {
        if (!args.empty()) return command::Completions{};
        return completeLabs(cmd, toComplete);
    };
}

std::unique_ptr<command::Command> labFilesUploadCmd() {
    auto cmd = std::make_unique<command::Command>("upload <lab> <path>...",
                                                  "Upload files to a lab, each named after its path's last part");
    cmd->args = command::minimumArgs(2);
    cmd->completeArgs = labThenFiles();
    cmd->run = [](command::Command& c, const command::Args& args) -> base::Status {
        auto report = commandReport(c);
        auto up =
            uploadLabFiles(c.context(), report, api(), args[0], std::vector<std::string>(args.begin() + 1, args.end()));
        if (!up) return base::fail(up.error());
        // The lines went out as each file was stored.
        if (output == "json") return emitJSON(c.out(), base::toJSON(*up));
        return {};
    };
    return cmd;
}

std::unique_ptr<command::Command> labFilesRmCmd() {
    auto cmd = std::make_unique<command::Command>("rm <lab> <name>", "Delete a file of a lab");
    cmd->args = command::exactArgs(2);
    cmd->completeArgs = labArgument();
    // The flag's target is shared with the run closure so it outlives this builder.
    auto yes = std::make_shared<bool>(false);
    yesFlag(*cmd, yes.get());
    cmd->run = [yes](command::Command& c, const command::Args& args) {
        // The question goes to stderr and the answer is read from stdin, leaving stdout for the
        // result.
        auto approve = [&](std::string_view question) { return askYes(*yes, question, STDIN_FILENO, c.err()); };
        return emit(c.out(), removeLabFile(c.context(), api(), args[0], args[1], approve),
                    [](const RemovedLabFile& r) { return fmt::format("deleted {}\n", r.Name); });
    };
    return cmd;
}

std::unique_ptr<command::Command> labFilesGetCmd() {
    auto cmd = std::make_unique<command::Command>("get <lab> <name>", "Download a file of a lab");
    cmd->args = command::exactArgs(2);
    cmd->completeArgs = labArgument();
    auto out = std::make_shared<std::string>();
    cmd->flags().addString(out.get(), "out", 0, "", "where to save it (default: the file's name here)");
    cmd->run = [out](command::Command& c, const command::Args& args) {
        // An interrupt stops the transfer, so that its temporary file is
        // removed rather than left behind.
        base::InterruptScope interrupt(c.context());
        // No lines, only progress on stderr; the saved message comes from emit.
        StreamReport report(nullptr, c.err());
        return emit(c.out(), downloadLabFile(interrupt.context(), report, api(), args[0], args[1], *out),
                    [](const SavedLabFile& s) { return fmt::format("saved {} ({})\n", s.Path, humanSize(s.Size)); });
    };
    return cmd;
}

}  // namespace

// Run alone, the group lists the lab's files; upload, rm and get are its subcommands.
std::unique_ptr<command::Command> labFilesCmd() {
    auto cmd = std::make_unique<command::Command>(
        "files <lab>", "List the files attached to a lab, or upload, remove and download one");
    cmd->args = command::exactArgs(1);
    cmd->completeArgs = labArgument();
    cmd->run = [](command::Command& c, const command::Args& args) {
        return emit(c.out(), listLabFiles(c.context(), api(), args[0]), labFilesText);
    };
    cmd->add(labFilesUploadCmd());
    cmd->add(labFilesRmCmd());
    cmd->add(labFilesGetCmd());
    return cmd;
}

}  // namespace cli
