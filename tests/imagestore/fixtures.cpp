/*
 * Builds OCI image layouts byte by byte for the imagestore tests, and reads results back by
 * another route. tarOf writes ustar entries through tarHeader, adding pax 'x' or GNU 'L' entries
 * before them when asked or needed. gzip, zstd and layer compress a tar and record the
 * uncompressed tar's sha256 as its diff ID. LayoutWriter stores blobs under
 * blobs/<algorithm>/<hex> and builds config, manifest and index JSON over them. FakeLayer,
 * FakeImage and MemoryReader return set errors or small reads, and readArchive lists a tar through
 * libarchive.
 */
#include "fixtures.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <zstd.h>

namespace testimagestore {

namespace fs = std::filesystem;

namespace {

void octal(char* p, std::size_t len, std::int64_t v) {
    // Writes len-1 zero-padded octal digits and a NUL, so mode 0644 in 8 bytes becomes "0000644"
    // followed by NUL.
    std::snprintf(p, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
}

std::string paxRecord(const std::string& k, const std::string& v) {
    std::size_t body = k.size() + v.size() + 3;
    std::size_t n = body + 1;
    while (std::to_string(n).size() + body != n) n = std::to_string(n).size() + body;
    return std::to_string(n) + " " + k + "=" + v + "\n";
}

std::string padded(const std::string& data) {
    std::string out = data;
    // The outer % 512 means data already a multiple of 512, including empty data, gets no padding.
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

void writeFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

// Fields sit at the ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
// checksum 148, type 156, link 157, magic 257, uname 265, gname 297, device numbers 329 and 337.
// Name and link are cut at 100 bytes; tarOf adds pax records for longer ones.
std::string tarHeader(const TEntry& e, std::int64_t size) {
    char b[512] = {};
    std::memcpy(b, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    octal(b + 100, 8, e.mode);
    octal(b + 108, 8, 0);
    octal(b + 116, 8, 0);
    octal(b + 124, 12, size);
    // A constant mtime makes the same entries always give the same bytes, and so the same digests.
    octal(b + 136, 12, 1700000000);
    b[156] = e.type;
    std::memcpy(b + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // The two literals join into "ustar", NUL, "00": the 8 bytes of magic and version.
    std::memcpy(b + 257, "ustar\0" "00", 8);
    std::memcpy(b + 265, "root", 4);
    std::memcpy(b + 297, "root", 4);
    octal(b + 329, 8, e.devmajor);
    octal(b + 337, 8, e.devminor);
    // The checksum is summed with its own field counted as eight spaces. It is then written as six
    // octal digits, a NUL and a space.
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::snprintf(b + 148, 8, "%06o", sum);
    b[155] = ' ';
    return std::string(b, 512);
}

// Each entry is written as an optional pax 'x' entry, then an optional GNU 'L' entry holding the
// NUL-terminated name, then the entry itself. endBlocks false leaves off the two zero blocks,
// giving an archive without its end.
std::string tarOf(const std::vector<TEntry>& entries, bool endBlocks) {
    std::string out;
    for (const auto& e : entries) {
        std::string pax;
        // A name over 100 bytes gets a pax path record, unless the GNU long-name form is asked for
        // instead.
        if (!e.gnuLongName && e.name.size() > 100) pax += paxRecord("path", e.name);
        if (e.link.size() > 100) pax += paxRecord("linkpath", e.link);
        for (auto& [k, v] : e.pax) pax += paxRecord(k, v);
        if (!pax.empty()) {
            TEntry x{.type = 'x', .name = "PaxHeader"};
            out += tarHeader(x, static_cast<std::int64_t>(pax.size())) + padded(pax);
        }
        if (e.gnuLongName) {
            TEntry l{.type = 'L', .name = "././@LongLink"};
            std::string name = e.name + '\0';
            out += tarHeader(l, static_cast<std::int64_t>(name.size())) + padded(name);
        }
        out += tarHeader(e, static_cast<std::int64_t>(e.body.size())) + padded(e.body);
    }
    if (endBlocks) out.append(1024, '\0');
    return out;
}

// Splits the data into consecutive pieces, each compressed as its own gzip member, appended in
// order. Piece length is size/members+1, so the pieces cover all the data; 10 bytes in 3 members
// gives 4, 4 and 2 bytes. Members past the end compress nothing.
std::string gzip(const std::string& data, int members) {
    std::string out;
    std::size_t step = data.size() / static_cast<std::size_t>(members) + 1;
    for (int m = 0; m < members; m++) {
        std::size_t from = std::min(data.size(), step * static_cast<std::size_t>(m));
        std::size_t len = std::min(step, data.size() - from);
        z_stream z{};
        // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
        deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        gz_header h{};
        char name[] = "layer.tar";
        h.name = reinterpret_cast<Bytef*>(name);
        // Only the first member carries the file name in its header.
        if (m == 0) deflateSetHeader(&z, &h);
        // Sized from deflateBound with slack so one Z_FINISH call finishes the member. resize then
        // keeps only the bytes produced.
        std::string buf(deflateBound(&z, len) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + from));
        z.avail_in = static_cast<uInt>(len);
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, Z_FINISH);
        buf.resize(buf.size() - z.avail_out);
        deflateEnd(&z);
        out += buf;
    }
    return out;
}

std::string zstd(const std::string& data, int frames) {
    std::string out;
    // Same split as gzip, but into independent zstd frames at level 3.
    std::size_t step = data.size() / static_cast<std::size_t>(frames) + 1;
    for (int f = 0; f < frames; f++) {
        std::size_t from = std::min(data.size(), step * static_cast<std::size_t>(f));
        std::size_t len = std::min(step, data.size() - from);
        std::string buf(ZSTD_compressBound(len), '\0');
        buf.resize(ZSTD_compress(buf.data(), buf.size(), data.data() + from, len, 3));
        out += buf;
    }
    return out;
}

std::string zstdWideWindow(const std::string& data) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // A windowLog of 27 asks for a 2^27-byte (128 MiB) window. Turning off the content size flag
    // keeps the frame from stating its size.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string buf(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    // Fed in two steps, so the encoder cannot shrink the window to the size.
    std::size_t half = data.size() / 2;
    ZSTD_inBuffer first{data.data(), half, 0};
    ZSTD_compressStream2(c, &out, &first, ZSTD_e_continue);
    ZSTD_inBuffer rest{data.data() + half, data.size() - half, 0};
    // ZSTD_e_end returns 0 once the frame is fully flushed into out.
    while (ZSTD_compressStream2(c, &out, &rest, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    buf.resize(out.pos);
    return buf;
}

// Lowercase hex behind "sha256:", the same form as the digests the layout uses.
std::string sha256(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string hex = "sha256:";
    for (unsigned char c : md) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

const char* compName(Comp c) {
    switch (c) {
    case Comp::Plain: return "plain";
    case Comp::Gzip: return "gzip";
    case Comp::Zstd: return "zstd";
    }
    return "?";
}

// stored holds the compressed blob and diffID the hash of the uncompressed tar. digest and size
// stay at their defaults, so blob() derives them from stored.
LayerRecipe layer(Comp c, const std::string& tar) {
    LayerRecipe s;
    s.stored = c == Comp::Gzip ? gzip(tar) : c == Comp::Zstd ? zstd(tar) : tar;
    s.diffID = sha256(tar);
    return s;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "imagestore-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory. A constructor cannot return
    // the failure, so it aborts.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

LayoutWriter::LayoutWriter(std::string dir) : dir_(std::move(dir)) {
    writeFile(dir_ + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
}

// A given digest stores the bytes under a name that need not match their hash. A given size lets
// the descriptor claim any size. The file path splits the digest at its first ':', so
// "sha256:<hex>" goes to blobs/sha256/<hex>.
base::Json LayoutWriter::blob(const std::string& bytes, const std::string& mediaType, const std::string& digest,
                              std::int64_t size) {
    std::string d = digest.empty() ? sha256(bytes) : digest;
    auto colon = d.find(':');
    writeFile(dir_ + "/blobs/" + d.substr(0, colon) + "/" + d.substr(colon + 1), bytes);
    base::Json j = base::Json::object();
    j["mediaType"] = mediaType;
    j["digest"] = d;
    j["size"] = size < 0 ? static_cast<std::int64_t>(bytes.size()) : size;
    return j;
}

// Layer blobs are stored first, their diff IDs listed in layer order. Then come the config blob
// and the manifest blob. A given diffIDs replaces the whole list. The returned descriptor has no
// platform; withPlatform adds one.
base::Json LayoutWriter::image(const std::vector<LayerRecipe>& layers, const std::string& os, const std::string& arch,
                               std::optional<std::vector<std::string>> diffIDs) {
    base::Json cfg = base::Json::object();
    cfg["architecture"] = arch;
    cfg["os"] = os;
    cfg["rootfs"] = {{"type", "layers"}, {"diff_ids", base::Json::array()}};
    base::Json manifest = base::Json::object();
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = imagestore::kOCIManifest;
    base::Json ls = base::Json::array();
    for (const auto& l : layers) {
        ls.push_back(blob(l.stored, "application/vnd.oci.image.layer.v1.tar", l.digest, l.size));
        cfg["rootfs"]["diff_ids"].push_back(l.diffID);
    }
    if (diffIDs) cfg["rootfs"]["diff_ids"] = *diffIDs;
    manifest["config"] = blob(base::encodeJSON(cfg), "application/vnd.oci.image.config.v1+json");
    manifest["layers"] = ls;
    return blob(base::encodeJSON(manifest), imagestore::kOCIManifest);
}

base::Json LayoutWriter::index(const std::vector<base::Json>& manifests) {
    base::Json idx = {{"schemaVersion", 2}, {"mediaType", imagestore::kOCIIndex}, {"manifests", manifests}};
    return blob(base::encodeJSON(idx), imagestore::kOCIIndex);
}

// Unlike index(), this writes the top-level index.json, replacing any earlier one, instead of a
// blob.
void LayoutWriter::writeIndex(const std::vector<base::Json>& manifests) {
    base::Json idx = {{"schemaVersion", 2}, {"mediaType", imagestore::kOCIIndex}, {"manifests", manifests}};
    writeFile(dir_ + "/index.json", base::encodeJSON(idx));
}

base::Json LayoutWriter::withPlatform(base::Json desc, const std::string& os, const std::string& arch) {
    desc["platform"] = {{"architecture", arch}, {"os", os}};
    return desc;
}

std::string writeImage(const TempDir& tmp, const std::vector<LayerRecipe>& layers) {
    std::string dir = tmp.path() + "/layout";
    LayoutWriter w(dir);
    w.writeIndex({LayoutWriter::withPlatform(w.image(layers), "linux", "amd64")});
    return dir;
}

// Each fake method returns its set error if there is one, else its set value.
base::Result<imagestore::Hash> FakeLayer::digest() const {
    if (digestErr) return base::fail(*digestErr);
    return hash;
}
base::Result<std::int64_t> FakeLayer::size() const {
    if (sizeErr) return base::fail(*sizeErr);
    return bytes;
}
base::Result<std::unique_ptr<base::Reader>> FakeLayer::compressed() const {
    if (openErr) return base::fail(*openErr);
    return reader();
}

base::Result<std::vector<std::shared_ptr<const imagestore::Layer>>> FakeImage::layers() const {
    if (layersErr) return base::fail(*layersErr);
    return ls;
}
base::Result<imagestore::ConfigFile> FakeImage::configFile() const {
    if (configErr) return base::fail(*configErr);
    return cfg;
}

std::shared_ptr<FakeLayer> memoryLayer(const std::string& blob) {
    auto l = std::make_shared<FakeLayer>();
    l->hash = *imagestore::Hash::parse(sha256(blob));
    l->bytes = static_cast<std::int64_t>(blob.size());
    // The blob is captured by value, so every call yields a new reader that starts at the first
    // byte.
    l->reader = [blob] { return std::make_unique<MemoryReader>(blob); };
    return l;
}

// The hook sees the number of reads done so far, 0 first. A failing hook returns its error without
// counting the read. Each read gives at most 4096 bytes and returns 0 at the end.
base::Result<std::size_t> MemoryReader::read(std::span<char> buf) {
    if (hook_)
        if (auto st = hook_(reads_); !st) return base::fail(st.error());
    reads_++;
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{4096}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::vector<OutEntry> readArchive(const std::string& tar, std::string* err) {
    std::vector<OutEntry> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, tar.data(), tar.size());
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        OutEntry o;
        o.name = archive_entry_pathname(e);
        o.mode = static_cast<int>(archive_entry_perm(e));
        // The hard-link check comes first, so a hard link is reported as '1' whatever file type
        // libarchive gives it.
        if (const char* h = archive_entry_hardlink(e)) {
            o.type = '1';
            o.link = h;
        } else {
            switch (archive_entry_filetype(e)) {
            case AE_IFREG: o.type = '0'; break;
            case AE_IFLNK: o.type = '2'; o.link = archive_entry_symlink(e); break;
            case AE_IFCHR: o.type = '3'; break;
            case AE_IFBLK: o.type = '4'; break;
            case AE_IFDIR: o.type = '5'; break;
            case AE_IFIFO: o.type = '6'; break;
            default: o.type = '?';
            }
        }
        if (o.type == '3' || o.type == '4') {
            o.devmajor = archive_entry_rdevmajor(e);
            o.devminor = archive_entry_rdevminor(e);
        }
        archive_entry_xattr_reset(e);
        const char* xn;
        const void* xv;
        size_t xs;
        while (archive_entry_xattr_next(e, &xn, &xv, &xs) == ARCHIVE_OK)
            o.xattrs[xn] = std::string(static_cast<const char*>(xv), xs);
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) o.body.append(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(o));
    }
    // err is empty after a clean end of archive, else libarchive's message or "error". Entries
    // read before a failure are still returned.
    if (err) *err = r == ARCHIVE_EOF ? "" : archive_error_string(a) ? archive_error_string(a) : "error";
    archive_read_free(a);
    return out;
}

int threadCount() {
    int n = 0;
    // Counts the entries of /proc/self/task, one per thread of this process.
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) n++;
    return n;
}

}  // namespace testimagestore
