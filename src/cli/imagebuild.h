// Building an image with docker's buildx plug-in, for linux/amd64, from a
// Dockerfile whose platform bases are fetched here and handed to the builder
// as local build contexts (so the builder never needs registry
// credentials), then checking it as a lab host will:
//
//   <cache>/builds/<name>/<tag>/
//     image.tar     docker's OCI archive, only while a build runs
//     layout/       the archive unpacked
//     build.json    the record of the last check that passed
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/report.h"
#include "cli/buildcheck.h"
#include "command/command.h"
#include "registry/pull.h"

namespace cli {

// The program's own buildx builder.
inline constexpr const char* kBuilder = "ruvi";

// Makes sure docker has buildx (else an error that exits with 2) and the
// program's builder (created when missing).
base::Status ensureBuilder(const base::Context& ctx);

// ref=oci-layout://<cached layout>@<digest>: the base as buildx reads it.
std::string buildContext(const registry::BaseRef& b);

// The arguments of docker that build the Dockerfile in dir into the OCI
// archive tarPath.
std::vector<std::string> buildxArgs(const std::string& tarPath, const std::string& dockerfile,
                                    const std::vector<registry::BaseRef>& bases, const std::string& dir);

// Unpacks the OCI archive into dir (made 0700): regular files and
// directories only, nothing outside dir.
base::Status untarLayout(const std::string& tarPath, const std::string& dir);

struct buildRequest {
    std::string dir;         // the build context
    std::string dockerfile;  // the Dockerfile's path
    std::string name, tag;
};

struct buildSettings {
    std::string cacheDir, registryHost;
    std::string token;                  // the platform credential, the registry's password
    base::Report* report = nullptr;     // size notes, and a pull's progress
    base::Writer* dockerOut = nullptr;  // where docker's own output goes; none: discarded
};

// Builds, unpacks and checks; the record of the passed check.
base::Result<build> runImageBuild(const base::Context& ctx, const buildRequest& r, const buildSettings& s);

// "org/name:tag abc123def456 unpacked 1.2 GiB (yours 0.1 GiB) on base:1"
std::string builtText(const std::string& org, const build& b);

std::unique_ptr<command::Command> imageBuildCmd(std::shared_ptr<const std::string> orgFlag);

}  // namespace cli
