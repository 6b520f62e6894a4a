/*
 * Builds an image with docker buildx and unpacks it for checking. runImageBuild first makes sure
 * the builder exists, then reads the Dockerfile's FROM references and fetches the platform bases
 * into the cache. buildx is then run with those bases as local build contexts and writes an OCI
 * archive into the build's cache directory. That archive is unpacked through a confined directory
 * into the layout and then deleted, and the build record comes back only after check passes.
 * imageBuildCmd turns flags and arguments into a request and sends progress and docker's output to
 * the error stream.
 */
#include "cli/imagebuild.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/confined.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "cli/config.h"
#include "cli/image.h"
#include "cli/imagecmds.h"
#include "cli/imagepush.h"
#include "cli/output.h"
#include "cli/root.h"
#include "imagestore/tar.h"
#include "imagestore/verify.h"
#include "registry/dockerfile.h"

namespace cli {

namespace {

// A file read in pieces, as the tar reader takes them.
class FileSource : public imagestore::ByteSource {
public:
    // Reads in 1 MiB pieces; each span returned points into buf_ and is only valid until the next
    // call to next.
    explicit FileSource(base::Reader& r) : r_(r), buf_(1 << 20) {}
    base::Result<std::span<const char>> next() override {
        auto n = r_.read(buf_);
        if (!n) return base::fail(n.error());
        return std::span<const char>(buf_.data(), *n);
    }

private:
    base::Reader& r_;
    std::vector<char> buf_;
};

// What a command's stream receives from a child.
class StreamWriter : public base::Writer {
public:
    explicit StreamWriter(std::FILE* f) : f_(f) {}
    base::Status write(std::span<const char> data) override {
        // Each piece is flushed at once so docker's progress shows as it arrives; a short write
        // and a failed flush give the same error.
        if (std::fwrite(data.data(), 1, data.size(), f_) != data.size() || std::fflush(f_) != 0)
            return base::fail("writing docker's output: short write");
        return {};
    }

private:
    std::FILE* f_;
};

// Stands in for dockerOut when the settings give none, so runProcessTo always has a writer.
class Discard : public base::Writer {
public:
    base::Status write(std::span<const char>) override { return {}; }
};

base::Result<base::ProcessOutput> docker(const base::Context& ctx, std::vector<std::string> args,
                                         bool combined = false) {
    base::ProcessRequest req;
    req.argv = {"docker"};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    // Stdin is null so docker cannot block waiting for input; with combined, stderr joins stdout
    // so the captured out holds both streams.
    req.in = base::Stdio::Null;
    req.out = base::Stdio::Pipe;
    req.err = combined ? base::Stdio::Stdout : base::Stdio::Pipe;
    return base::runProcess(ctx, req);
}

// The child's failure: its own, or how it ended.
base::Status ran(const base::Result<base::ProcessOutput>& r) {
    // A launch failure and an unsuccessful ending both become an error, so callers can test
    // success with a single check.
    if (!r) return base::fail(r.error());
    return r->status.err();
}

std::string trimmed(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

base::Status writeAll(int fd, std::span<const char> data) {
    base::FdWriter w(fd);
    return w.write(data);
}

}  // namespace

// Three steps: buildx missing fails with exit code 2, an existing builder found by inspect ends
// the work, otherwise the builder is created with the docker-container driver.
base::Status ensureBuilder(const base::Context& ctx) {
    if (!ran(docker(ctx, {"buildx", "version"})))
        return base::fail(base::Error::make<exitCodeError>(
            2, "docker buildx is required: install Docker Desktop or the buildx plugin"));
    if (ran(docker(ctx, {"buildx", "inspect", kBuilder}))) return {};
    auto created = docker(ctx, {"buildx", "create", "--name", kBuilder, "--driver", "docker-container"}, true);
    // When create could not even be run there is no output to show, so an empty string is trimmed
    // instead.
    if (auto st = ran(created); !st)
        return base::fail(base::errorf("creating the {} buildx builder: {}: {}", kBuilder, st.error(),
                                       trimmed(created ? created->out : "")));
    return {};
}

std::string buildContext(const registry::BaseRef& b) { return b.Ref + "=oci-layout://" + b.Dir + "@" + b.Digest; }

std::vector<std::string> buildxArgs(const std::string& tarPath, const std::string& dockerfile,
                                    const std::vector<registry::BaseRef>& bases, const std::string& dir) {
    // The output goes to tarPath as an OCI archive instead of docker's image store; provenance and
    // SBOM attestations are turned off.
    std::vector<std::string> a = {
        "buildx",
        "build",
        "--builder",
        kBuilder,
        "--platform",
        "linux/amd64",
        "--provenance=false",
        "--sbom=false",
        "--output",
        "type=oci,dest=" + tarPath + ",compression=zstd,oci-mediatypes=true,force-compression=false",
        "-f",
        dockerfile};
    // One --build-context per base, so a FROM naming b.Ref is served from the cached layout.
    for (const auto& b : bases) {
        a.push_back("--build-context");
        a.push_back(buildContext(b));
    }
    // The context directory is the last, positional argument.
    a.push_back(dir);
    return a;
}

base::Status untarLayout(const std::string& tarPath, const std::string& dir) {
    // Every entry is written through root, so no name can reach past dir.
    if (auto st = base::mkdirAll(dir, 0700); !st) return st;
    auto root = base::ConfinedDir::open(dir);
    if (!root) return base::fail(root.error());
    auto file = base::FileReader::open(tarPath);
    if (!file) return base::failf("reading {}: {}", tarPath, file.error());
    FileSource src(**file);
    imagestore::TarReader tar(src);
    imagestore::TarHeader h;
    for (;;) {
        auto more = tar.next(h);
        if (!more) return base::failf("reading {}: {}", tarPath, more.error());
        // A false result from next marks the archive's end, which counts as success.
        if (!*more) return {};
        // Absolute names and names climbing out with ".." are refused before anything is written
        // for them.
        if (!base::isLocalPath(h.name))
            return base::failf("{}: entry {} leaves the layout", tarPath, base::quote(h.name));
        auto entryErr = [&](const base::Error& e) {
            return base::fail(base::errorf("{}: entry {}: {}", tarPath, base::quote(h.name), e));
        };
        if (h.typeflag == '5') {
            // An entry for the layout's root is skipped because that directory already exists.
            if (base::cleanPath(h.name) == ".") continue;
            if (auto st = root->makeDirs(h.name, 0700); !st) return entryErr(st.error());
            continue;
        }
        // Only regular-file type flags ('0', the old '\0', and '7') are written; links, devices
        // and every other type are skipped without a message.
        if (h.typeflag != '0' && h.typeflag != '\0' && h.typeflag != '7') continue;
        auto fd = root->createFile(h.name, 0600, 0700);
        if (!fd) return entryErr(fd.error());
        base::Status st;
        for (;;) {
            auto piece = tar.read();
            // The descriptor is closed before returning so a failed read leaks nothing.
            if (!piece) {
                ::close(*fd);
                return base::failf("reading {}: {}", tarPath, piece.error());
            }
            if (piece->empty()) break;
            // A write failure stops the copy but still falls through to close.
            if (st = writeAll(*fd, *piece); !st) break;
        }
        // A close error is recorded only when writing succeeded, so the first failure is the one
        // reported.
        if (::close(*fd) != 0 && st) st = base::fail(base::sysError("close", base::joinPath(dir, h.name), errno));
        if (!st) return entryErr(st.error());
    }
}

base::Result<build> runImageBuild(const base::Context& ctx, const buildRequest& r, const buildSettings& s) {
    if (auto st = ensureBuilder(ctx); !st) return base::fail(st.error());
    auto text = base::readFile(r.dockerfile);
    if (!text) return base::failf("reading {}: {}", r.dockerfile, text.error());
    auto refs = registry::fromRefs(*text);
    if (!refs) return base::failf("reading {}: {}", r.dockerfile, refs.error());
    // Fetching the bases uses the platform token against the registry and caches what it pulls
    // under cacheDir.
    auto bases = registry::platformBases(
        ctx, *refs,
        {.registryHost = s.registryHost, .token = s.token, .pull = {.cacheDir = s.cacheDir, .report = s.report}});
    if (!bases) return base::fail(bases.error());

    // For cacheDir "/h/.cache/ruvi", name "web" and tag "latest" this is
    // "/h/.cache/ruvi/builds/web/latest".
    std::string dir = base::joinPath(base::joinPath(base::joinPath(s.cacheDir, "builds"), r.name), r.tag);
    if (auto st = base::mkdirAll(dir, 0700); !st) return base::failf("creating {}: {}", dir, st.error());
    std::string tarPath = base::joinPath(dir, "image.tar");
    base::ProcessRequest req;
    req.argv = {"docker"};
    for (auto& a : buildxArgs(tarPath, r.dockerfile, *bases, r.dir)) req.argv.push_back(std::move(a));
    Discard discard;
    // Docker's output is streamed to dockerOut or dropped, never captured, so a failure reports
    // only how docker ended.
    auto ended = base::runProcessTo(ctx, req, s.dockerOut ? *s.dockerOut : discard);
    base::Status st = ended ? ended->err() : base::fail(ended.error());
    if (!st) {
        (void)::unlink(tarPath.c_str());  // whatever docker left of it
        return base::failf("docker buildx build: {}", st.error());
    }

    build b;
    b.name = r.name;
    b.tag = r.tag;
    b.bases = base::List<registry::BaseRef>(std::move(*bases));
    b.dir = dir;
    // The old layout is removed first so files from an earlier build cannot mix with the new one.
    if (st = base::removeAll(b.layoutDir()); !st) return base::fail(st.error());
    st = untarLayout(tarPath, b.layoutDir());
    (void)::unlink(tarPath.c_str());
    if (!st) return base::fail(st.error());
    // Without a report, check's notes are collected here and not shown.
    base::CollectedReport quiet;
    if (st = check(ctx, b, s.registryHost, s.report ? *s.report : quiet); !st) return base::fail(st.error());
    return b;
}

std::string builtText(const std::string& org, const build& b) {
    auto desc = imagestore::Descriptor::fromJSON(b.manifest.value);
    // An unparsable manifest leaves the digest empty rather than failing the text.
    std::string digest = desc ? desc->digest.str() : "";
    return fmt::format("{}/{}:{} {} unpacked {} (yours {}) on {}\n", org, b.name, b.tag, imagestore::shortHex(digest),
                       gibString(b.unpacked), gibString(b.own), b.base);
}

std::unique_ptr<command::Command> imageBuildCmd(std::shared_ptr<const std::string> orgFlag) {
    auto cmd = std::make_unique<command::Command>("build [dir]",
                                                  "Build an image for linux/amd64 and check it as a lab host will");
    cmd->args = command::maximumArgs(1);
    struct Flags {
        std::string name, tag, file;
    };
    // Flags live in a shared_ptr because the run closure outlives this function and reads them
    // when the command runs.
    auto f = std::make_shared<Flags>();
    cmd->flags().addString(&f->name, "name", 0, "", "the image's name").markRequired();
    cmd->flags().addString(&f->tag, "tag", 0, "latest", "the image's tag");
    cmd->flags().addString(&f->file, "file", 'f', "", "the Dockerfile (default <dir>/Dockerfile)");
    cmd->run = [orgFlag, f](command::Command& c, const command::Args& args) -> base::Status {
        auto ctx = c.context();
        buildRequest r{.dir = args.empty() ? "." : args[0], .dockerfile = f->file, .name = f->name, .tag = f->tag};
        // With no --file, the Dockerfile is looked up in the build directory.
        if (r.dockerfile.empty()) r.dockerfile = base::joinPath(r.dir, "Dockerfile");
        // The org is resolved before docker is touched, so a missing org fails without building.
        auto org = authorOrg(ctx, *orgFlag);
        if (!org) return base::fail(org.error());
        auto cache = cacheDir();
        if (!cache) return base::fail(cache.error());
        // Progress and docker's output go to the error stream, which keeps the out stream for the
        // result alone.
        StreamReport report(c.err(), c.err());
        StreamWriter dockerOut(c.err());
        auto b = runImageBuild(ctx, r,
                               {.cacheDir = *cache,
                                .registryHost = registryHost(),
                                .token = Credential().Token,
                                .report = &report,
                                .dockerOut = &dockerOut});
        return emit(c.out(), b, [&](const build& done) { return builtText(*org, done); });
    };
    return cmd;
}

}  // namespace cli
