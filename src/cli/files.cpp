#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/quote.h"
#include "cli/root.h"

namespace cli {

namespace {

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The open regular file `name` of dir and its size. The file is opened
// without following a link and without blocking on a pipe, then checked.
base::Result<std::pair<std::shared_ptr<base::FileReaderAt>, std::int64_t>> openRegular(
    const base::ConfinedDir& dir, const std::string& name, const std::string& shown) {
    auto notRegular = [&] { return base::fail(sentence("{} is not a regular file.", shown)); };
    auto fd = dir.openRead(name, O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (const auto* se = fd.error().find<base::SysError>(); se && se->err == ELOOP) return notRegular();
        return base::fail(fd.error());
    }
    auto r = std::make_shared<base::FileReaderAt>(*fd, shown);
    struct stat st;
    if (::fstat(*fd, &st) != 0) return base::fail(base::sysError("stat", shown, errno));
    if (!S_ISREG(st.st_mode)) return notRegular();
    return std::pair{std::move(r), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

std::string humanSize(std::int64_t n) {
    constexpr double KiB = 1024, MiB = 1048576, GiB = 1073741824;
    if (n >= GiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / GiB);
    if (n >= MiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / MiB);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KiB", static_cast<double>(n) / KiB);
}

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

base::Status uploadLabFile(const base::Context& ctx, base::Report& report, const client::Client& c,
                           std::string_view slug, const base::ConfinedDir& dir, const std::string& name,
                           const std::string& shown) {
    auto file = openRegular(dir, name, shown);
    if (!file) return base::fail(file.error());
    auto [reader, size] = std::move(*file);
    auto show = [&](std::int64_t done) {
        int percent = size == 0 ? 100 : static_cast<int>(done * 100 / size);
        report.progress(fmt::format("{} {}% of {}", name, percent, humanSize(size)));
    };
    bool progress = report.showsProgress();
    auto stored = c.UploadLabFile(ctx, slug, name, reader, size, progress ? show : std::function<void(std::int64_t)>{});
    report.progress("");
    if (!stored) return base::fail(base::errorf("uploading {}: {}", name, stored.error()));
    report.line(fmt::format("uploaded {} ({})", name, humanSize(size)));
    return {};
}

base::Status syncLabFiles(const base::Context& ctx, base::Report& report, const client::Client& c,
                          std::string_view slug, const base::ConfinedDir& dir, const std::vector<std::string>& names) {
    auto stored = c.ListLabFiles(ctx, slug);
    if (!stored) return base::fail(stored.error());
    if (!stored->Available)
        return base::fail(sentence("This platform does not store lab files, so files/ was not uploaded."));
    int differing = 0;
    for (const auto& name : names) {
        const client::LabFile* have = nullptr;
        for (const auto& f : stored->Files)
            if (f.Name == name) have = &f;
        std::string shown = "files/" + name;
        if (!have || have->State != "ready") {
            if (auto st = uploadLabFile(ctx, report, c, slug, dir, name, shown); !st) return st;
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
    if (differing > 0)
        return base::fail(sentence("{} not uploaded: a stored file is never replaced in place.",
                                   differing == 1 ? std::string("1 file") : fmt::format("{} files", differing)));
    return {};
}

}  // namespace cli
