// Measures Flatten on an OCI layout's linux/amd64 image:
//
//   flatten [--out FILE] [--runs N] [--threads 1|2] [--inflate auto|zlib|igzip] [--no-floor] LAYOUT
//
// It flattens the image into a discarded stream (or into FILE), counting the
// unpacked bytes of regular files as the build check does, and prints the
// fastest of N runs in MB/s of uncompressed layer bytes. For comparison it
// prints the floor for the same bytes: one thread reading every blob once
// while hashing it, decompressing it and hashing the output, with zlib and
// with igzip.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "imagestore/decompress.h"
#include "imagestore/digest.h"
#include "imagestore/tuning.h"

using namespace imagestore;
using base::FdWriter;
using base::Reader;
using base::Writer;

namespace {

// Counts the sizes of regular files in the archive passing through, as the
// build check does, and hands the bytes on (or drops them).
class CountingWriter : public Writer {
public:
    // next may be null, and then bytes are only counted; main starts with a null next and swaps in
    // a writer built around each run's sink.
    explicit CountingWriter(Writer* next) : next_(next) {}

    // Forwards the whole span first, so a downstream write error returns before any counting. The
    // same bytes then go through a three-state parser: pax record data being collected, entry data
    // and padding being skipped, or header bytes filling the 512-byte block.
    base::Status write(std::span<const char> p) override {
        if (next_)
            if (auto st = next_->write(p); !st) return st;
        // A span can end in the middle of a header or a record. blk_, have_, collect_ and skip_
        // carry the position into the next write, so how the stream is split into writes never
        // changes the counts.
        while (!p.empty()) {
            std::size_t n;
            if (collect_ > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(collect_, p.size()));
                pax_.append(p.data(), n);
                collect_ -= n;
                if (collect_ == 0) records();
            } else if (skip_ > 0) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, p.size()));
                skip_ -= n;
            } else {
                // have_ bytes of the current header are already in blk_. With 300 held and a
                // 1000-byte span, 212 bytes are copied, the header is parsed, and the other 788
                // bytes go round the loop again.
                n = std::min(p.size(), 512 - have_);
                std::memcpy(blk_ + have_, p.data(), n);
                have_ += n;
                if (have_ == 512) {
                    have_ = 0;
                    header();
                }
            }
            p = p.subspan(n);
        }
        return {};
    }

    // Sum of the sizes of regular-file entries (type '0') and count of every entry except pax
    // headers, over everything written since construction.
    std::int64_t unpacked = 0;
    std::int64_t entries = 0;

private:
    // Rounds up to whole tar blocks: 1000 gives 1024, 512 stays 512 and 0 stays 0.
    static std::uint64_t padded(std::int64_t size) { return static_cast<std::uint64_t>(size + 511) / 512 * 512; }

    void header() {
        // All-zero blocks mark the end of the archive and carry no entry.
        if (std::all_of(blk_, blk_ + 512, [](char c) { return c == 0; })) return;
        // Ustar layout puts the type flag at offset 156 and the size as 12 octal digits at offset
        // 124. The std::string copy stops strtoll from reading past the field.
        char type = blk_[156];
        std::int64_t size = std::strtoll(std::string(blk_ + 124, 12).c_str(), nullptr, 8);
        // A pax extended header's data is record text for the next entry, so it is collected
        // rather than skipped. The padding after it is skipped only once the records have been
        // read.
        if (type == 'x') {
            collect_ = static_cast<std::uint64_t>(size);
            padAfter_ = padded(size) - static_cast<std::uint64_t>(size);
            pax_.clear();
            // With no record data, no write would ever reach records(), so the padding skip must
            // be set here.
            if (collect_ == 0) records();
            return;
        }
        // A pax size replaces the octal field for this one entry. It is then reset to -1 so it
        // cannot carry over to later entries.
        if (nextSize_ >= 0) size = std::exchange(nextSize_, -1);
        entries++;
        if (type == '0') unpacked += size;
        // Every entry's data is skipped whatever its type; entries of size zero, such as
        // directories, skip nothing.
        skip_ = padded(size);
    }

    // A size too large for the ustar field comes in a pax record.
    void records() {
        // Each record is "LEN KEY=VALUE\n", where LEN counts the whole record. For example, "20
        // size=12345678901\n" is 20 bytes long and sets nextSize_ to 12345678901.
        std::string_view s = pax_;
        while (!s.empty()) {
            std::size_t len = std::strtoull(std::string(s.substr(0, 20)).c_str(), nullptr, 10);
            // A zero length, or one longer than the text left, stops the scan and ignores the
            // remaining records.
            if (len == 0 || len > s.size()) break;
            std::string_view rec = s.substr(0, len);
            // sp + 6 skips the space and the five characters of "size=", leaving the decimal
            // value.
            if (auto sp = rec.find(' '); sp != std::string_view::npos && rec.substr(sp + 1).starts_with("size="))
                nextSize_ = std::strtoll(std::string(rec.substr(sp + 6)).c_str(), nullptr, 10);
            s.remove_prefix(len);
        }
        // Only now, after the records are read, is the padding after the pax data skipped.
        skip_ = padAfter_;
    }

    Writer* next_;
    char blk_[512] = {};
    std::size_t have_ = 0;
    std::uint64_t skip_ = 0, collect_ = 0, padAfter_ = 0;
    // -1 means no pax size is pending.
    std::int64_t nextSize_ = -1;
    std::string pax_;
};

// Accepts and drops every byte, so a run without --out measures flattening with no disk writes.
class DiscardWriter : public Writer {
public:
    base::Status write(std::span<const char>) override { return {}; }
};

// Seconds on the monotonic clock; only differences between two calls are used.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Hashes what passes through.
class HashingReader : public Reader {
public:
    explicit HashingReader(Reader& r) : r_(r) {}
    // Hashes exactly the bytes the inner reader returned, so the digest covers the compressed blob
    // as it is consumed. A zero count or an error is passed on without hashing.
    base::Result<std::size_t> read(std::span<char> buf) override {
        auto n = r_.read(buf);
        if (n && *n) sha.update(buf.first(*n));
        return n;
    }
    Sha256 sha;

private:
    Reader& r_;
};

struct FloorResult {
    double seconds = 0;
};

// One thread: read each blob once, hash it, decompress it, hash the output.
base::Result<FloorResult> floorRun(const Image& img, Inflater inf) {
    // The floor reads the same layer blobs that Flatten reads, so both rates divide the same layer
    // byte count.
    auto layers = img.layers();
    if (!layers) return base::fail(layers.error());
    std::vector<char> out(256 * 1024);
    FloorResult r;
    double start = now();
    for (auto& l : *layers) {
        auto blob = l->compressed();
        if (!blob) return base::fail(blob.error());
        HashingReader hr(**blob);
        Input in(hr);
        // The first four bytes choose among the gzip, zstd and plain decoders; inf matters only
        // for gzip.
        auto head = in.peek(4);
        if (!head) return base::fail(head.error());
        std::unique_ptr<Decoder> dec;
        switch (detectCompression(*head)) {
        case Compression::Gzip: dec = gzipDecoder(in, inf); break;
        case Compression::Zstd: dec = zstdDecoder(in); break;
        case Compression::None: dec = plainDecoder(in); break;
        }
        Sha256 sha;
        for (;;) {
            // Decodes into the 256 KiB buffer until fill returns 0, hashing each piece of output.
            auto n = dec->fill(out);
            if (!n) return base::fail(n.error());
            if (*n == 0) break;
            sha.update(std::span<const char>(out.data(), *n));
        }
        // Storing into a volatile makes both digests get finished and used, so the compiler cannot
        // drop the hashing as dead work.
        volatile auto keep = sha.hex().size() + hr.sha.hex().size();
        (void)keep;
    }
    r.seconds = now() - start;
    return r;
}

// User plus system time of the whole process, so with two threads it can exceed the wall time.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double maxRSSMiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the peak of the whole
    // process so far, not of one run.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: flatten [--out FILE] [--runs N] [--threads 1|2] [--inflate auto|zlib|igzip] [--no-floor] "
                 "LAYOUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, dir;
    int runs = 3;
    FlattenOptions opt;
    bool floor = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves past it. A flag given last gets an empty string, which
        // atoi turns into 0, so a bare --runs becomes 1.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--out") out = value();
        else if (a == "--runs") runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--threads") opt.threads = std::atoi(value().c_str());
        else if (a == "--inflate") {
            std::string v = value();
            if (v == "zlib") opt.inflater = Inflater::Zlib;
            else if (v == "igzip") opt.inflater = Inflater::Igzip;
            else if (v != "auto") return usage();
        } else if (a == "--no-floor") floor = false;
        else if (a.starts_with("-")) return usage();
        else dir = a;
    }
    if (dir.empty()) return usage();
    // An explicit igzip request must be loadable. auto is not checked here and is labelled below
    // by what is available.
    if (opt.inflater == Inflater::Igzip && !igzipAvailable()) {
        std::fprintf(stderr, "flatten: igzip cannot be loaded\n");
        return 1;
    }

    auto found = amd64Image(dir);
    if (!found) {
        std::fprintf(stderr, "flatten: %s\n", found.error().message().c_str());
        return 1;
    }
    const Image& img = *found->image;
    auto manifest = img.manifest();
    std::int64_t compressed = 0;
    // Sum of the layer sizes in the manifest, printed as the compressed size.
    for (auto& l : manifest->layers) compressed += l.size;

    const Limits lim{7549747200, 7549747200, 500000};
    std::int64_t layerBytesRun = 0;
    // flattenWith receives the address of layerBytesRun. Whatever it holds after the runs is the
    // byte count every MB/s figure divides.
    opt.layerBytes = &layerBytesRun;
    // This is only a label: zlib when zlib was asked for or igzip is unavailable, otherwise igzip,
    // which also covers auto.
    const char* inflater = opt.inflater == Inflater::Zlib || !igzipAvailable() ? "zlib" : "igzip";
    double best = 1e300, bestCPU = 0;
    // Declared outside the loop so its counts survive for the printout. Each run replaces it with
    // a fresh one, so the printed counts come from the last run.
    CountingWriter counted(nullptr);
    for (int r = 0; r < runs; r++) {
        int fd = -1;
        std::unique_ptr<Writer> sink;
        if (!out.empty()) {
            // O_TRUNC makes every run write the file from the start, so each run pays the same
            // disk writes.
            fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::fprintf(stderr, "flatten: %s: %s\n", out.c_str(), std::strerror(errno));
                return 1;
            }
            sink = std::make_unique<FdWriter>(fd);
        } else {
            sink = std::make_unique<DiscardWriter>();
        }
        counted = CountingWriter(sink.get());
        double cpu0 = cpuSeconds(), start = now();
        auto st = flattenWith(base::Context::background(), img, counted, lim, opt);
        double secs = now() - start, cpu = cpuSeconds() - cpu0;
        if (fd >= 0) ::close(fd);
        if (!st) {
            std::fprintf(stderr, "flatten: %s\n", st.error().message().c_str());
            return 1;
        }
        // The fastest run is kept together with the CPU time of that same run, not the smallest
        // CPU time.
        if (secs < best) {
            best = secs;
            bestCPU = cpu;
        }
    }
    // Read before the floor runs, so their memory is not part of the figure.
    const double rss = maxRSSMiB();

    const double layerBytes = static_cast<double>(layerBytesRun);
    // For example, 2,000,000,000 layer bytes in 4 s give 500 MB/s.
    auto mbps = [&](double s) { return layerBytes / s / 1e6; };

    fmt::print("image       {} ({} layers, {:.1f} MB compressed)\n", dir, manifest->layers.size(),
               static_cast<double>(compressed) / 1e6);
    fmt::print("layer bytes {:.1f} MB uncompressed; unpacked {} bytes of regular files in {} entries\n",
               layerBytes / 1e6, counted.unpacked, counted.entries);
    fmt::print("flatten     {:.3f} s  {:7.1f} MB/s  ({} thread{}, {}, fastest of {}{}; {:.3f} s of CPU)\n", best,
               mbps(best), opt.threads, opt.threads > 1 ? "s" : "", inflater, runs, out.empty() ? "" : ", to " + out,
               bestCPU);
    fmt::print("peak memory {:.1f} MiB (maximum resident set while flattening)\n", rss);
    if (floor) {
        double zl = 1e300;
        for (int r = 0; r < runs; r++) {
            auto f = floorRun(img, Inflater::Zlib);
            if (!f) {
                std::fprintf(stderr, "flatten: floor: %s\n", f.error().message().c_str());
                return 1;
            }
            zl = std::min(zl, f->seconds);
        }
        // flatten/floor above 1 means Flatten beat the single-thread floor; a 6 s floor against a
        // 4 s flatten prints 1.50.
        fmt::print("floor       {:.3f} s  {:7.1f} MB/s  (1 thread, zlib)   flatten/floor {:.2f}\n", zl, mbps(zl),
                   zl / best);
        // The igzip floor is measured and printed only when igzip can be loaded.
        if (igzipAvailable()) {
            double ig = 1e300;
            for (int r = 0; r < runs; r++)
                if (auto f = floorRun(img, Inflater::Igzip)) ig = std::min(ig, f->seconds);
            fmt::print("floor       {:.3f} s  {:7.1f} MB/s  (1 thread, igzip)  flatten/floor {:.2f}\n", ig, mbps(ig),
                       ig / best);
        }
    }
    return 0;
}
