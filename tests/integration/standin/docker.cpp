// A stand-in for the docker program with its buildx plug-in, put on PATH
// as "docker" by the build tests. It does what the file named by
// DOCKER_STANDIN says (JSON):
//
//   {"log": "<file>",                      every call's arguments, one JSON list a line
//    "version": 0, "inspect": 0,          exit statuses of buildx version and inspect
//    "create": {"exit": 0, "output": "..."},
//    "build": {"args": [...],              the exact argument list expected (after "docker")
//              "exit": 0,
//              "from": "<ref>",            the build context to build on; empty: no base
//              "layer": {"name": "...", "body": "..."},   the one layer added
//              "extra": [{"name": "...", "type": "0", "body": "...", "link": "..."}]}}
//
// A build writes a real OCI archive to the --output dest: the base's
// layers as the build context's layout holds them, the new layer (zstd),
// a config and a manifest of OCI media types. What buildx prints goes to
// both of its streams, as buildx's progress does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "imagestore/fixtures.h"

namespace {

using Json = base::Json;
namespace img = testimagestore;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::cerr << "stand-in docker: cannot read " << path << "\n";
        std::exit(98);
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Drops the 7-character "sha256:" prefix, so "sha256:ab12" gives "blobs/sha256/ab12".
std::string blobName(const std::string& digest) { return "blobs/sha256/" + digest.substr(7); }

struct Blob {
    std::string digest, bytes;
};

// The linux/amd64 manifest under the descriptor's bytes.
Json amd64Manifest(const std::string& layout, const Json& top) {
    if (top.contains("layers")) return top;
    for (const auto& d : top["manifests"]) {
        bool amd64 =
            !d.contains("platform") || (d["platform"]["os"] == "linux" && d["platform"]["architecture"] == "amd64");
        if (!amd64) continue;
        Json child = Json::parse(slurp(layout + "/" + blobName(d["digest"])));
        if (child.contains("layers") || child.contains("manifests")) return amd64Manifest(layout, child);
    }
    std::cerr << "stand-in docker: no linux/amd64 image in " << layout << "\n";
    std::exit(98);
}

int build(const Json& d, const std::vector<std::string>& args) {
    // Progress is printed on both streams before the argument check, so even a refused or failing
    // build shows output.
    std::cout << "#1 [internal] load build definition from Dockerfile\n" << std::flush;
    std::cerr << "#2 [1/2] FROM " << d.value("from", std::string("scratch")) << "\n" << std::flush;
    if (Json(args) != d["args"]) {
        std::cerr << "stand-in docker: unexpected arguments\n got: " << Json(args).dump()
                  << "\nwant: " << d["args"].dump() << "\n";
        return 97;
    }
    // A non-zero exit in the config returns before any archive is written.
    if (int code = d.value("exit", 0)) return code;

    std::string dest;
    std::string from = d.value("from", std::string());
    std::string baseLayout, baseDigest;
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "--output") {
            // The text after "dest=" up to the next comma or the end: "type=oci,dest=/tmp/o.tar"
            // gives "/tmp/o.tar"; with no comma, e is npos and substr stops at the end.
            auto a = args[i + 1].find("dest="), e = args[i + 1].find(',', a);
            dest = args[i + 1].substr(a + 5, e - a - 5);
        }
        if (args[i] == "--build-context" && args[i + 1].starts_with(from + "=oci-layout://")) {
            std::string v = args[i + 1].substr(from.size() + 14);
            baseLayout = v.substr(0, v.rfind('@'));
            baseDigest = v.substr(v.rfind('@') + 1);
        }
    }

    std::vector<Blob> blobs;
    Json layers = Json::array();
    Json diffIDs = Json::array();
    if (!from.empty()) {
        if (baseLayout.empty()) {
            std::cerr << "stand-in docker: no build context for " << from << "\n";
            return 98;
        }
        Json m = amd64Manifest(baseLayout, Json::parse(slurp(baseLayout + "/" + blobName(baseDigest))));
        Json cfg = Json::parse(slurp(baseLayout + "/" + blobName(m["config"]["digest"])));
        // Base layers are copied byte for byte in their order, and diff_ids come from the base
        // config, so the two lists stay aligned before the new layer is appended to each.
        for (const auto& l : m["layers"]) {
            blobs.push_back({l["digest"], slurp(baseLayout + "/" + blobName(l["digest"]))});
            layers.push_back(l);
        }
        diffIDs = cfg["rootfs"]["diff_ids"];
    }
    // The layer digest is taken over the zstd bytes, while its diff_id is taken over the
    // uncompressed tar.
    std::string tar = img::tarOf({{.name = d["layer"]["name"], .body = d["layer"]["body"]}});
    std::string layer = img::zstd(tar);
    blobs.push_back({img::sha256(layer), layer});
    layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+zstd"},
                      {"digest", img::sha256(layer)},
                      {"size", layer.size()}});
    diffIDs.push_back(img::sha256(tar));

    Json cfg = {{"architecture", "amd64"},
                {"os", "linux"},
                {"config", Json::object()},
                {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
    // Each digest is taken over the exact bytes that become the blob: the config's digest goes in
    // the manifest, and the manifest's goes in the index.
    std::string cfgBytes = cfg.dump();
    blobs.push_back({img::sha256(cfgBytes), cfgBytes});
    Json manifest = {{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"config",
                      {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                       {"digest", img::sha256(cfgBytes)},
                       {"size", cfgBytes.size()}}},
                     {"layers", layers}};
    std::string mBytes = manifest.dump();
    blobs.push_back({img::sha256(mBytes), mBytes});
    Json index = {{"schemaVersion", 2},
                  {"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"manifests",
                   {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", img::sha256(mBytes)},
                     {"size", mBytes.size()},
                     {"annotations", {{"org.opencontainers.image.created", "2026-01-01T00:00:00Z"}}}}}}};

    // Directories (type '5') come first, then oci-layout and index.json, then every blob, then the
    // config's extra entries.
    std::vector<img::TEntry> entries = {{.type = '5', .name = "blobs/", .mode = 0755},
                                        {.type = '5', .name = "blobs/sha256/", .mode = 0755},
                                        {.name = "oci-layout", .body = R"({"imageLayoutVersion":"1.0.0"})"},
                                        {.name = "index.json", .body = index.dump()}};
    for (const auto& b : blobs) entries.push_back({.name = blobName(b.digest), .body = b.bytes});
    for (const auto& e : d.value("extra", Json::array())) {
        std::string type = e.value("type", std::string("0"));
        // The entry type is the first character of "type" (default "0"), and the link is passed
        // on, so a test can put any kind of entry into the archive.
        entries.push_back({.type = type[0],
                           .name = e["name"],
                           .body = e.value("body", std::string()),
                           .link = e.value("link", std::string())});
    }
    std::ofstream(dest, std::ios::binary) << img::tarOf(entries);
    std::cout << "#3 exporting to oci image format done\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = std::getenv("DOCKER_STANDIN");
    if (!file) {
        std::cerr << "stand-in docker: DOCKER_STANDIN is not set\n";
        return 98;
    }
    Json d = Json::parse(slurp(file));
    std::vector<std::string> args(argv + 1, argv + argc);
    if (d.contains("log")) std::ofstream(d["log"].get<std::string>(), std::ios::app) << Json(args).dump() << "\n";

    // Matches the leading arguments only, so "buildx build ..." matches {"buildx", "build"}.
    auto is = [&](std::initializer_list<const char*> want) {
        return args.size() >= want.size() && std::equal(want.begin(), want.end(), args.begin());
    };
    if (is({"buildx", "version"})) {
        // The version line is printed whatever exit status the config gives.
        std::cout << "github.com/docker/buildx v0.0.0-standin\n";
        return d.value("version", 0);
    }
    if (is({"buildx", "inspect"})) return d.value("inspect", 0);
    if (is({"buildx", "create"})) {
        Json c = d.value("create", Json::object());
        // With no create output configured it prints "ruvi\n".
        std::cout << c.value("output", std::string("ruvi\n"));
        return c.value("exit", 0);
    }
    if (is({"buildx", "build"})) return build(d.value("build", Json::object()), args);
    std::cerr << "stand-in docker: unexpected call\n";
    return 99;
}
