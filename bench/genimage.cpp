// Writes the OCI layout of a test image for bench/flatten:
//
//   genimage [--gzip-only] [--scale F] OUTDIR
//
// Six layers of about 1 GiB in all: gzip, zstd and plain tar (or gzip only),
// many small files and a few large ones, directories, symbolic and hard
// links, whiteouts and an opaque directory. File contents come from a fixed
// pseudo-random sequence, and the layers are archived and compressed with
// GNU tar, gzip and zstd with fixed settings, so the same tools give the
// same image. OUTDIR/layout is the layout; OUTDIR/work is removed at the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/json.h"
#include "imagestore/digest.h"
#include "base/io.h"

namespace fs = std::filesystem;

namespace {

// Xorshift64 with shifts 13, 7 and 17. The whole sequence follows from s, and a seed of 0 would
// stay 0, so every seed used here is nonzero.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // n must be above zero; the modulo gives a value from 0 to n-1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// 4096 words of 2 to 10 lowercase letters from its own fixed seed, the same on every run whatever
// the layer seeds are.
std::vector<std::string> vocabulary() {
    Rng r{42};
    std::vector<std::string> words;
    for (int i = 0; i < 4096; i++) {
        std::string w;
        std::size_t len = 2 + r.below(9);
        for (std::size_t j = 0; j < len; j++) w += static_cast<char>('a' + r.below(26));
        words.push_back(w);
    }
    return words;
}

// Text like source code and documentation: compresses about 3:1.
void text(Rng& r, std::size_t n, std::string& out) {
    // Built once on first use and shared by every later call.
    static const std::vector<std::string> words = vocabulary();
    // n is the final size of out, counting what it already held. The last word may run past n, and
    // resize trims it.
    while (out.size() < n) {
        // Three times in four the word comes from the first 256, so words repeat often and
        // compress well; otherwise it comes from all 4096.
        std::size_t k = r.below(64) < 48 ? r.below(256) : r.below(words.size());
        out += words[k];
        // About one separator in twelve is a newline.
        out += r.below(12) == 0 ? '\n' : ' ';
    }
    out.resize(n);
}

// Like compiled code and data: runs of random bytes, text and zeros;
// compresses about 2:1.
void binary(Rng& r, std::size_t n, std::string& out) {
    while (out.size() < n) {
        // Each run is 256 to 4351 bytes. Of the four choices, one gives random bytes, two give
        // text and one gives zeros.
        std::size_t len = 256 + r.below(4096);
        switch (r.below(4)) {
        case 0:
            // Random runs grow in 8-byte steps and may pass len by up to 7 bytes; only the final
            // resize trims the total.
            for (std::size_t i = 0; i < len; i += 8) {
                std::uint64_t v = r.next();
                out.append(reinterpret_cast<const char*>(&v), 8);
            }
            break;
        case 1:
        case 2: {
            std::string t;
            text(r, len, t);
            out += t;
            break;
        }
        default: out.append(len, '\0');
        }
    }
    out.resize(n);
}

// Eight generator bytes per step, which gives incompressible data.
void random(Rng& r, std::size_t n, std::string& out) {
    while (out.size() < n) {
        std::uint64_t v = r.next();
        out.append(reinterpret_cast<const char*>(&v), 8);
    }
    out.resize(n);
}

enum class Kind { Text, Binary, Random };

class Tree {
public:
    // Each tree has its own generator seeded by the caller, so its contents depend only on the
    // seed, the scale and the order of calls.
    Tree(fs::path root, std::uint64_t seed, double scale) : root_(std::move(root)), r_{seed}, scale_(scale) {
        fs::create_directories(root_);
    }

    // Writes in pieces of at most 1 MiB, each generated afresh into buf, so a large file never
    // needs its full size in memory.
    void file(const std::string& rel, std::size_t size, Kind k, unsigned mode = 0644) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        std::string buf;
        for (std::size_t done = 0; done < size;) {
            std::size_t n = std::min<std::size_t>(size - done, 1 << 20);
            buf.clear();
            if (k == Kind::Text) text(r_, n, buf);
            else if (k == Kind::Binary) binary(r_, n, buf);
            else random(r_, n, buf);
            f.write(buf.data(), static_cast<std::streamsize>(n));
            done += n;
        }
        f.close();
        // Sets exactly the mode bits given, whatever umask applied when the file was created.
        fs::permissions(p, static_cast<fs::perms>(mode));
        files_++;
    }
    void small(const std::string& dir, int count, std::size_t maxSize, Kind k) {
        // Counts are scaled and truncated: 12000 at scale 0.5 gives 6000 files.
        int n = static_cast<int>(count * scale_);
        for (int i = 0; i < n; i++) {
            // Forty files go in each directory, so file 85 lands in d002 as f00085. Sizes run from
            // 64 to 63 + maxSize bytes, and every ninth file (0, 9, 18 and so on) gets mode 0755.
            std::string d = fmt::format("{}/d{:03}", dir, i / 40);
            file(fmt::format("{}/f{:05}.{}", d, i, k == Kind::Text ? "txt" : "bin"), 64 + r_.below(maxSize), k,
                 i % 9 == 0 ? 0755 : 0644);
        }
    }
    void large(const std::string& rel, std::size_t mib, Kind k) {
        // mib << 20 is the size in bytes before scaling; 110 MiB at scale 0.5 gives 57,671,680
        // bytes.
        file(rel, static_cast<std::size_t>(static_cast<double>(mib << 20) * scale_), k, 0755);
    }
    // The target is stored as given, relative or absolute, and need not exist.
    void symlink(const std::string& target, const std::string& rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        fs::create_symlink(target, p);
    }
    void hardlink(const std::string& existing, const std::string& rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // existing is relative to the tree root and must already have been written in this same
        // tree.
        fs::create_hard_link(root_ / existing, p);
    }
    void whiteout(const std::string& rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // Creates an empty .wh.<name> file next to where rel would be; this is the OCI marker that
        // removes that path from lower layers.
        std::ofstream(root_ / p.parent_path() / (".wh." + p.filename().string()));
    }
    void opaque(const std::string& dir) {
        fs::create_directories(root_ / dir);
        // The empty .wh..wh..opq marker makes the directory opaque, hiding what lower layers put
        // in it.
        std::ofstream(root_ / dir / ".wh..wh..opq");
    }
    std::size_t pick(std::size_t n) { return r_.below(n); }

private:
    fs::path root_;
    Rng r_;
    double scale_;
    int files_ = 0;
};

int sh(const std::string& cmd) {
    // Runs through the shell, so the redirections in the gzip and zstd commands work. Any nonzero
    // status ends the program, so callers never see a failure.
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "genimage: command failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return rc;
}

// Reads the file in 1 MiB pieces into SHA-256 and returns the hex digest; a failure to open ends
// the program.
std::string fileSHA(const std::string& path) {
    auto r = base::FileReader::open(path);
    if (!r) {
        std::fprintf(stderr, "genimage: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    imagestore::Sha256 h;
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = (*r)->read(buf);
        if (!n || *n == 0) break;
        h.update(std::span<const char>(buf.data(), *n));
    }
    return h.hex();
}

struct Blob {
    std::string digest;
    std::int64_t size;
};

// Content addressing: the file is renamed to blobs/sha256/<hex of its contents>, so it no longer
// exists at its old path.
Blob store(const fs::path& layout, const fs::path& file) {
    std::string hex = fileSHA(file.string());
    fs::create_directories(layout / "blobs/sha256");
    fs::rename(file, layout / "blobs/sha256" / hex);
    return {"sha256:" + hex, static_cast<std::int64_t>(fs::file_size(layout / "blobs/sha256" / hex))};
}

// Goes through tmp.json so the stored text is exactly the bytes that were hashed.
Blob storeText(const fs::path& layout, const std::string& text) {
    fs::path tmp = layout / "tmp.json";
    std::ofstream(tmp, std::ios::binary) << text;
    return store(layout, tmp);
}

}  // namespace

int main(int argc, char** argv) {
    bool gzipOnly = false;
    double scale = 1.0;
    std::string outDir;
    // An unknown dash option clears outDir and stops parsing, which leads to the usage message; a
    // --scale with no value after it falls into the same case.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--gzip-only") gzipOnly = true;
        else if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
        else if (!a.starts_with("-")) outDir = a;
        else outDir.clear(), i = argc;
    }
    // atof gives 0 for text that is not a number, so a bad --scale is refused here too.
    if (outDir.empty() || scale <= 0) {
        std::fprintf(stderr, "usage: genimage [--gzip-only] [--scale F] OUTDIR\n");
        return 2;
    }
    fs::path out = fs::absolute(outDir), work = out / "work", layout = out / "layout";
    // Earlier output is removed first so a rerun never mixes old trees or blobs into the new
    // image.
    fs::remove_all(work);
    fs::remove_all(layout);
    fs::create_directories(layout);

    // Each recipe pairs a compression name with a captureless lambda that fills one layer's tree;
    // layers are built in list order.
    struct LayerRecipe {
        const char* compression;
        void (*fill)(Tree&);
    };
    std::vector<LayerRecipe> recipes = {
        {"gzip",
         [](Tree& t) {  // a base system: many small files, a few large ones
             t.small("usr/share/doc", 12000, 6000, Kind::Text);
             t.small("usr/lib/x86_64-linux-gnu", 6000, 40000, Kind::Binary);
             t.small("etc", 1500, 2000, Kind::Text);
             t.large("usr/lib/x86_64-linux-gnu/libbig.so.1", 110, Kind::Binary);
             t.large("usr/bin/tool", 60, Kind::Binary);
             // The 300 relative links match the 300 doc directories d000 to d299 that 12000 files
             // at 40 per directory give at scale 1.
             t.symlink("libbig.so.1", "usr/lib/x86_64-linux-gnu/libbig.so");
             t.symlink("/usr/bin/tool", "usr/local/bin/tool");
             for (int i = 0; i < 300; i++)
                 t.symlink(fmt::format("../share/doc/d{:03}", i), fmt::format("usr/lib/docs/l{:03}", i));
             // usr/bin/tool was written just above, as the hard link needs.
             t.hardlink("usr/bin/tool", "usr/bin/tool-alias");
             t.file("var/cache/old.db", 4 << 20, Kind::Binary);
         }},
        {"zstd",
         [](Tree& t) {  // packages: more small files, an incompressible archive
             t.small("opt/pkgs", 9000, 30000, Kind::Text);
             t.small("usr/lib/python3", 4000, 12000, Kind::Binary);
             t.large("opt/pkgs/data.tar.xz", 50, Kind::Random);
             t.large("opt/pkgs/model.bin", 80, Kind::Binary);
             // Target i*40 is the first file of directory d{i} from this layer's small() call; i=5
             // gives d005/f00200.txt.
             for (int i = 0; i < 200; i++)
                 t.hardlink(fmt::format("opt/pkgs/d{:03}/f{:05}.txt", i, i * 40),
                            fmt::format("opt/links/h{:03}", i));
         }},
        {"plain",
         [](Tree& t) {  // configuration: small, with whiteouts
             t.small("etc/app", 2500, 4000, Kind::Text);
             // The whiteouts name files in layer 0's documentation tree so that the flattened
             // image drops them.
             for (int i = 0; i < 400; i++) t.whiteout(fmt::format("usr/share/doc/d{:03}/f{:05}.txt", i % 300, i * 40));
             t.whiteout("var/cache/old.db");
             // Hides layer 0's etc/d001, so only what this layer puts there, replaced.conf,
             // remains visible.
             t.opaque("etc/d001");
             t.file("etc/d001/replaced.conf", 500, Kind::Text);
         }},
        {"gzip",
         [](Tree& t) {  // the application: large files
             t.large("srv/app/app.bin", 150, Kind::Binary);
             t.large("srv/app/assets.pak", 70, Kind::Text);
             t.large("srv/app/media.pak", 30, Kind::Random);
             t.small("srv/app/static", 2500, 20000, Kind::Text);
         }},
        {"zstd",
         [](Tree& t) {  // an update: replaced files, removed directories
             t.small("opt/pkgs", 1500, 30000, Kind::Text);
             // Removes twenty whole directories, d050 to d069, of layer 1's python3 tree.
             for (int i = 0; i < 20; i++) t.whiteout(fmt::format("usr/lib/python3/d{:03}", 50 + i));
             // Same path as in layer 1 but a different seed, so the file is replaced with new
             // contents.
             t.large("opt/pkgs/model.bin", 80, Kind::Binary);
         }},
        {"gzip",
         [](Tree& t) {  // the author's own layer
             t.small("home/lab", 1200, 16000, Kind::Text);
             t.symlink("/home/lab", "lab");
         }},
    };

    base::Json diffIDs = base::Json::array(), layers = base::Json::array();
    int n = 0;
    for (const auto& recipe : recipes) {
        // --gzip-only turns the zstd and plain layers into gzip ones.
        std::string comp = gzipOnly && std::string(recipe.compression) != "gzip" ? "gzip" : recipe.compression;
        fs::path tree = work / fmt::format("layer{}", n);
        // Seeds 1000 to 1005 follow position alone, so a layer's contents stay the same when
        // --gzip-only changes its compression.
        Tree t(tree, 1000 + static_cast<std::uint64_t>(n), scale);
        recipe.fill(t);
        fs::path tar = work / fmt::format("layer{}.tar", n);
        // Sorted names, fixed owners and mtime, and no atime or ctime pax records make the archive
        // bytes depend only on the tree's contents.
        sh(fmt::format("tar -C '{}' --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1700000000 "
                       "--format=posix --pax-option=delete=atime,delete=ctime -cf '{}' .",
                       tree.string(), tar.string()));
        // The diff ID is the digest of the uncompressed tar, collected in layer order for the
        // config.
        diffIDs.push_back("sha256:" + fileSHA(tar.string()));
        fs::path blob = work / fmt::format("layer{}.blob", n);
        std::string mediaType = "application/vnd.oci.image.layer.v1.tar";
        if (comp == "gzip") {
            // -n keeps the file name and time out of the gzip header, so the blob is the same from
            // run to run.
            sh(fmt::format("gzip -6 -n -c '{}' > '{}'", tar.string(), blob.string()));
            mediaType += "+gzip";
        } else if (comp == "zstd") {
            // One compression thread and level 3, part of the fixed settings that make the blob
            // repeatable.
            sh(fmt::format("zstd -3 -q -T1 -c '{}' > '{}'", tar.string(), blob.string()));
            mediaType += "+zstd";
        } else {
            // A plain layer's blob is the tar itself, so its digest equals its diff ID.
            fs::rename(tar, blob);
        }
        Blob b = store(layout, blob);
        layers.push_back({{"mediaType", mediaType}, {"digest", b.digest}, {"size", b.size}});
        std::printf("layer %d: %s, %.1f MB stored\n", n, comp.c_str(), static_cast<double>(b.size) / 1e6);
        fs::remove_all(tree);
        // For a plain layer the tar has already been renamed away; removing a path that does not
        // exist returns false and does not throw.
        fs::remove(tar);
        n++;
    }

    // The config lists the diff IDs in the same order as the manifest lists the layers.
    base::Json config = {{"architecture", "amd64"},
                         {"os", "linux"},
                         {"config", base::Json::object()},
                         {"rootfs", {{"type", "layers"}, {"diff_ids", diffIDs}}}};
    Blob cfg = storeText(layout, base::encodeJSON(config));
    base::Json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", cfg.digest}, {"size", cfg.size}}},
        {"layers", layers}};
    Blob man = storeText(layout, base::encodeJSON(manifest));
    // The platform entry lets a reader looking for linux/amd64 pick this manifest from the index.
    base::Json index = {{"schemaVersion", 2},
                        {"mediaType", "application/vnd.oci.image.index.v1+json"},
                        {"manifests",
                         {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                           {"digest", man.digest},
                           {"size", man.size},
                           {"platform", {{"architecture", "amd64"}, {"os", "linux"}}}}}}};
    std::ofstream(layout / "index.json", std::ios::binary) << base::encodeJSON(index);
    // The oci-layout file marks the directory as an OCI image layout.
    std::ofstream(layout / "oci-layout", std::ios::binary) << R"({"imageLayoutVersion":"1.0.0"})";
    fs::remove_all(work);
    // The layout path is printed last, ready to pass to flatten.
    std::printf("%s\n", layout.c_str());
    return 0;
}
