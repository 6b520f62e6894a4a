// Self-update: the background release check around every interactive
// command, and `ruvictl update`, which installs a newer signed release in
// place of the running executable.
//
// The release site serves plain files under its base address:
//   /releases/latest.txt                  the latest version, e.g. v1.4.0
//   /releases/<version>/SHA256SUMS        checksums of the version's files
//   /releases/<version>/SHA256SUMS.sig    Base64 Ed25519 signature of SHA256SUMS
//   /releases/<version>/ruvictl_<version>_<os>_<arch>[.exe]
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/report.h"
#include "command/command.h"

namespace cli {

// Caps on what is read from the release site.
inline constexpr std::size_t latestCap = 64;
inline constexpr std::size_t sumsCap = 1048576;
inline constexpr std::size_t sigCap = 1024;
inline constexpr std::size_t assetCap = 268435456;

// Versions: v1.4.0 is stable, v2.0.0-rc1 a release but not a stable one.
bool releaseVersion(std::string_view v);
bool stableTag(std::string_view v);
// Are both stable and a greater than b (major, then minor, then patch)?
bool newer(std::string_view a, std::string_view b);

// The release site answered 404; errNotFound() is wrapped under the address.
struct NotFoundError : base::ErrorNode {
    NotFoundError() : ErrorNode("not found") {}
};
base::Error errNotFound();

// The version's directory on the site, also its release notes address.
std::string releaseNotes(std::string_view base, std::string_view version);
// ruvictl_<version>_<os>_<arch>, with ".exe" on Windows.
std::string assetName(std::string_view version, std::string_view os, std::string_view arch);
// The running build's operating system and processor ("linux", "amd64").
std::string_view hostOS();
std::string_view hostArch();

// A GET of url with a time limit over the whole exchange. Redirects are
// followed while they keep the first request's scheme and host, at most 9;
// 200 is success, 404 fails with errNotFound, and more than cap bytes of
// body fail with "larger than <cap> bytes".
base::Result<std::string> fetch(const std::string& url, std::size_t cap, base::Duration limit);
// The same GET streamed into a new file at path (mode 0600), flushed to
// disk; returns the body's SHA-256 in hex. On failure no file is left.
base::Result<std::string> download(const std::string& url, const std::string& path, std::size_t cap,
                                   base::Duration limit);
// The version latest.txt names.
base::Result<std::string> latestRelease(std::string_view base, base::Duration limit);

// Does sigText (Base64 of 64 bytes) sign sums under one of the keys (Base64
// of 32 bytes each; others are skipped)?
base::Status VerifyRelease(std::string_view sums, std::string_view sigText, const std::vector<std::string>& keys);
// The trusted keys this build carries.
std::vector<std::string> updateKeys();
// The release site this build uses, without a trailing slash.
std::string releaseBase();
// The listed hex SHA-256 of the file name in a SHA256SUMS text.
base::Result<std::string> checksumFor(std::string_view sums, std::string_view name);

// The running executable's path, symbolic links resolved.
base::Result<std::string> runningBinary();
// Could the running executable be replaced: is it found, and can a file be
// created beside it?
bool replaceable();
// Deletes exe + ".old", left by a replacement on Windows (only there: on
// other systems that name can only be the user's own file).
void removeAside(const std::string& exe, std::string_view os);
// removeAside for the running executable.
void removeAside();
// Deletes the ".ruvictl-update-*" entries of dir last changed more than
// leftoverAge ago: younger ones may belong to an update still running.
inline constexpr base::Duration leftoverAge = std::chrono::hours(1);
void removeLeftovers(const std::string& dir);
// Puts newFile in place of exe: a rename over it, or on Windows (where the
// running file cannot be replaced) a move aside to exe + ".old" first.
base::Status replaceBinary(const std::string& newFile, const std::string& exe, std::string_view os);

// What `update` did, and what it found.
struct UpdateResult {
    std::string Current, Latest;
    bool Newer = false;
    bool Updated = false;
    std::string Path;  // the executable replaced
    std::string ReleaseNotes;
    static constexpr auto fields() {
        using base::field;
        return std::tuple{field("current", &UpdateResult::Current),
                          field("latest", &UpdateResult::Latest),
                          field("newer", &UpdateResult::Newer),
                          field("updated", &UpdateResult::Updated),
                          field("path", &UpdateResult::Path, base::kOmitEmpty),
                          field("release_notes", &UpdateResult::ReleaseNotes)};
    }
};

struct UpdateSettings {
    std::string current;  // the running version
    std::string base;     // the release site
    std::vector<std::string> keys;
    bool checkOnly = false;
    std::string exe;  // the executable to replace; the running one when empty
    std::string os{hostOS()}, arch{hostArch()};
};

// Finds the latest release and, unless checkOnly, installs it over the
// executable after verifying its signature and checksum, saying each step
// to report. Nothing is changed when it fails.
base::Result<UpdateResult> selfUpdate(const UpdateSettings& s, base::Report& report);
// What update prints once it is done.
std::string updateText(const UpdateResult& r);
base::Status runUpdate(std::FILE* out, bool checkOnly);
std::unique_ptr<command::Command> UpdateCmd();

// The background check.

// Is a release check wanted before this command: RUVI_NO_UPDATE empty or
// "0", standard output and error terminals, not a framework command, not
// update or mcp, and a stable build?
bool checkWanted(const command::Command& cmd);

// Reads the latest release on a thread of its own; the answer (the version,
// or "" on any failure) waits in a one-slot queue that nobody has to empty.
class ReleaseCheck {
public:
    // The answer, or nothing when it did not come within d.
    std::optional<std::string> wait(base::Duration d);

    struct Slot;

private:
    friend std::shared_ptr<ReleaseCheck> startCheck(std::string base, base::Duration limit);
    std::shared_ptr<Slot> slot_;
};
std::shared_ptr<ReleaseCheck> startCheck(std::string base, base::Duration limit);

// "\nruvictl v1.4.0 is out. You have v1.3.0.\n..." after a command.
std::string updateNotice(std::string_view latest, std::string_view current, std::string_view base);

// The release check of one run of a tree: wraps the root's pre-run hook so
// that a wanted check starts once the hook has passed; the hook is given
// back on destruction.
class ReleaseCheckRun {
public:
    explicit ReleaseCheckRun(command::Command& root);
    ~ReleaseCheckRun();
    ReleaseCheckRun(const ReleaseCheckRun&) = delete;
    ReleaseCheckRun& operator=(const ReleaseCheckRun&) = delete;
    // After a successful command: waits at most a second for the answer and
    // prints the notice on err when a newer, installable release is out.
    void notify(std::FILE* err);

private:
    command::Command& root_;
    command::Command::RunFn before_;
    std::shared_ptr<ReleaseCheck> check_;
};

// Ends the process with the status. A release check still under way is
// dropped with the process without running the exit handlers, which would
// tear its libraries down under it (the standard streams are flushed).
[[noreturn]] void endProcess(int code);

}  // namespace cli
