/*
 * Parses image JSON (descriptors, manifests, indexes and configs), checking the type of every
 * member it reads, and opens an image layout directory. Layout::open checks the oci-layout marker
 * and parses index.json. readBlob reads a blob no larger than its descriptor allows and checks its
 * size and sha256 digest. image() wraps a parsed manifest in a LayoutImage, whose layers open
 * their blob files by path only when asked. walk recurses through nested indexes up to
 * kMaxIndexDepth and collects manifests that are linux/amd64 or carry no platform; amd64Image
 * requires exactly one such image and checks its config.
 */
#include "imagestore/oci.h"

#include "base/quote.h"

namespace imagestore {

namespace {

using base::Json;

// Valid JSON that is not an object, such as "[]", fails here.
base::Result<Json> parseObject(std::string_view text) {
    auto j = base::decodeJSON(text);
    if (!j) return base::fail(j.error());
    if (!j->is_object()) return base::fail("not a JSON object");
    return j;
}

// Optional string member; absent gives "".
base::Result<std::string> stringMember(const Json& o, const char* key) {
    // A present member that is null or a number fails, unlike stringList, which treats null as
    // absent.
    auto it = o.find(key);
    if (it == o.end()) return std::string();
    if (!it->is_string()) return base::failf("{} is not a string", base::quote(key));
    return it->get<std::string>();
}

// An absent or null member gives an empty list; a single non-string element fails the whole list.
base::Result<std::vector<std::string>> stringList(const Json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) return base::failf("{} is not a list", base::quote(key));
    for (auto& v : *it) {
        if (!v.is_string()) return base::failf("{} holds a value that is not a string", base::quote(key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

base::Result<int> readSchemaVersion(const Json& o) {
    auto it = o.find("schemaVersion");
    // Only the integer 2 passes; 2.0 is not an integer JSON number and fails.
    if (it == o.end() || !it->is_number_integer() || *it != 2)
        return base::fail("schemaVersion is not 2");
    return 2;
}

// The required flag treats an absent member and a null member alike; an empty array passes even
// when it is required. Each element's error is prefixed with the key.
base::Result<std::vector<Descriptor>> descriptorList(const Json& o, const char* key, bool required) {
    std::vector<Descriptor> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        if (required) return base::failf("{} is missing", base::quote(key));
        return out;
    }
    if (!it->is_array()) return base::failf("{} is not a list", base::quote(key));
    for (auto& v : *it) {
        auto d = Descriptor::fromJSON(v);
        if (!d) return base::fail(base::errorf("{}: {}", key, d.error()));
        out.push_back(std::move(*d));
    }
    return out;
}

// Every member is read before any is checked, and the first failure is reported in the order
// architecture, os, os.version, variant, then os.features.
base::Result<Platform> platformFromJSON(const Json& j) {
    if (!j.is_object()) return base::fail("platform is not an object");
    Platform p;
    auto arch = stringMember(j, "architecture");
    auto os = stringMember(j, "os");
    auto osv = stringMember(j, "os.version");
    auto variant = stringMember(j, "variant");
    auto feats = stringList(j, "os.features");
    for (auto* e : {&arch, &os, &osv, &variant})
        if (!*e) return base::fail(e->error());
    if (!feats) return base::fail(feats.error());
    p.architecture = *arch;
    p.os = *os;
    p.osVersion = *osv;
    p.variant = *variant;
    p.osFeatures = *feats;
    return p;
}

// Size and digest come from the descriptor, not from the file, and each call to compressed() opens
// the file anew.
class LayoutLayer : public Layer {
public:
    LayoutLayer(Descriptor d, std::string path) : d_(std::move(d)), path_(std::move(path)) {}
    base::Result<Hash> digest() const override { return d_.digest; }
    base::Result<std::int64_t> size() const override { return d_.size; }
    std::string mediaType() const override { return d_.mediaType; }
    base::Result<std::unique_ptr<base::Reader>> compressed() const override {
        auto r = base::FileReader::open(path_);
        if (!r) return base::fail(r.error());
        return std::unique_ptr<base::Reader>(std::move(*r));
    }

private:
    Descriptor d_;
    std::string path_;
};

class LayoutImage : public Image {
public:
    LayoutImage(Layout layout, Manifest m) : layout_(std::move(layout)), m_(std::move(m)) {}

    base::Result<std::vector<std::shared_ptr<const Layer>>> layers() const override {
        std::vector<std::shared_ptr<const Layer>> out;
        // Only the path is computed here; a missing blob file shows up when compressed() is
        // called.
        for (auto& d : m_.layers) out.push_back(std::make_shared<LayoutLayer>(d, layout_.blobPath(d.digest)));
        return out;
    }
    base::Result<ConfigFile> configFile() const override {
        auto text = layout_.readBlob(m_.config);
        if (!text) return base::fail(text.error());
        auto c = ConfigFile::parse(*text);
        if (!c) return base::fail(base::errorf("config {}: {}", m_.config.digest.str(), c.error()));
        return c;
    }
    base::Result<Manifest> manifest() const override { return m_; }

private:
    Layout layout_;
    Manifest m_;
};

}  // namespace

bool isIndexMediaType(std::string_view mt) { return mt == kOCIIndex || mt == kDockerManifestList; }
bool isManifestMediaType(std::string_view mt) { return mt == kOCIManifest || mt == kDockerManifest; }

// mediaType must be a non-empty string and size a non-negative integer. The digest goes through
// Hash::parse, and a null platform counts as absent.
base::Result<Descriptor> Descriptor::fromJSON(const Json& j) {
    if (!j.is_object()) return base::fail("descriptor is not an object");
    Descriptor d;
    auto mt = stringMember(j, "mediaType");
    if (!mt) return base::fail(mt.error());
    if (mt->empty()) return base::fail("descriptor has no mediaType");
    d.mediaType = *mt;
    auto size = j.find("size");
    if (size == j.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0)
        return base::fail("descriptor size is not a non-negative integer");
    d.size = size->get<std::int64_t>();
    auto dg = stringMember(j, "digest");
    if (!dg) return base::fail(dg.error());
    auto h = Hash::parse(*dg);
    if (!h) return base::fail(h.error());
    d.digest = *h;
    if (auto p = j.find("platform"); p != j.end() && !p->is_null()) {
        auto pl = platformFromJSON(*p);
        if (!pl) return base::fail(pl.error());
        d.platform = *pl;
    }
    // The whole object is kept so that json() can copy the optional members it does not parse.
    d.raw = j;
    return d;
}

// Rebuilds the three parsed fields and copies a fixed set of optional keys from raw; any other key
// in raw is not written.
Json Descriptor::json() const {
    Json out = Json::object();
    out["mediaType"] = mediaType;
    out["size"] = size;
    out["digest"] = digest.str();
    for (const char* key : {"data", "urls", "annotations", "platform", "artifactType"})
        if (raw.is_object() && raw.contains(key)) out[key] = raw[key];
    return out;
}

base::Result<Manifest> Manifest::parse(std::string_view text) {
    auto j = parseObject(text);
    if (!j) return base::fail(j.error());
    Manifest m;
    auto sv = readSchemaVersion(*j);
    if (!sv) return base::fail(sv.error());
    m.schemaVersion = *sv;
    auto mt = stringMember(*j, "mediaType");
    if (!mt) return base::fail(mt.error());
    // An absent mediaType is accepted; a present one must name an image manifest.
    if (!mt->empty() && !isManifestMediaType(*mt))
        return base::failf("media type {} is not an image manifest", base::quote(*mt));
    m.mediaType = *mt;
    auto cfg = j->find("config");
    // A present but null config goes on to fromJSON and fails there as not an object.
    if (cfg == j->end()) return base::fail("\"config\" is missing");
    auto cd = Descriptor::fromJSON(*cfg);
    if (!cd) return base::fail(base::errorf("config: {}", cd.error()));
    m.config = *cd;
    // layers must be present, but an empty list is accepted.
    auto layers = descriptorList(*j, "layers", true);
    if (!layers) return base::fail(layers.error());
    m.layers = std::move(*layers);
    m.raw = std::move(*j);
    return m;
}

base::Result<IndexManifest> IndexManifest::parse(std::string_view text) {
    auto j = parseObject(text);
    if (!j) return base::fail(j.error());
    IndexManifest m;
    auto sv = readSchemaVersion(*j);
    if (!sv) return base::fail(sv.error());
    m.schemaVersion = *sv;
    auto mt = stringMember(*j, "mediaType");
    if (!mt) return base::fail(mt.error());
    // As with the manifest, an absent mediaType is accepted; a present one must name an index.
    if (!mt->empty() && !isIndexMediaType(*mt))
        return base::failf("media type {} is not an image index", base::quote(*mt));
    m.mediaType = *mt;
    auto ms = descriptorList(*j, "manifests", true);
    if (!ms) return base::fail(ms.error());
    m.manifests = std::move(*ms);
    m.raw = std::move(*j);
    return m;
}

base::Result<ConfigFile> ConfigFile::parse(std::string_view text) {
    auto j = parseObject(text);
    if (!j) return base::fail(j.error());
    ConfigFile c;
    auto arch = stringMember(*j, "architecture");
    auto os = stringMember(*j, "os");
    auto variant = stringMember(*j, "variant");
    for (auto* e : {&arch, &os, &variant})
        if (!*e) return base::fail(e->error());
    c.architecture = *arch;
    c.os = *os;
    c.variant = *variant;
    // rootfs is optional, and null counts as absent; each diff_id must parse as a hash.
    if (auto rootfs = j->find("rootfs"); rootfs != j->end() && !rootfs->is_null()) {
        if (!rootfs->is_object()) return base::fail("\"rootfs\" is not an object");
        auto ids = stringList(*rootfs, "diff_ids");
        if (!ids) return base::fail(ids.error());
        for (auto& s : *ids) {
            auto h = Hash::parse(s);
            if (!h) return base::fail(base::errorf("diff_ids: {}", h.error()));
            c.diffIDs.push_back(*h);
        }
    }
    c.raw = std::move(*j);
    return c;
}

base::Result<Layout> Layout::open(const std::string& dir) {
    Layout l;
    l.dir_ = dir;
    // The marker file is read with a cap of 4096 bytes.
    auto marker = base::readFileCapped(dir + "/oci-layout", 4096);
    if (!marker) return base::fail(marker.error());
    auto mj = parseObject(*marker);
    if (!mj) return base::fail(base::errorf("oci-layout: {}", mj.error()));
    auto version = stringMember(*mj, "imageLayoutVersion");
    // A version that is not a string fails with the same message as a wrong version.
    if (!version || *version != "1.0.0") return base::fail("oci-layout: imageLayoutVersion is not \"1.0.0\"");
    auto text = base::readFileCapped(dir + "/index.json", kMaxMetadataBytes);
    if (!text) return base::fail(text.error());
    auto idx = IndexManifest::parse(*text);
    if (!idx) return base::fail(base::errorf("index.json: {}", idx.error()));
    l.index_ = std::move(*idx);
    return l;
}

// The algorithm and the hex are used as path parts as they stand, for example
// dir/blobs/sha256/<hex>.
std::string Layout::blobPath(const Hash& h) const { return dir_ + "/blobs/" + h.algorithm + "/" + h.hex; }

// The checks run in this order: algorithm, then the declared size against max before any read,
// then a read capped at the declared size. A shorter result fails the size comparison, and the
// bytes read must hash to the descriptor's hex.
base::Result<std::string> Layout::readBlob(const Descriptor& d, std::int64_t max) const {
    std::string name = d.digest.str();
    if (d.digest.algorithm != "sha256")
        return base::failf("blob {}: unsupported digest algorithm {}", name, base::quote(d.digest.algorithm));
    if (d.size > max) return base::failf("blob {} is {} bytes, more than {}", name, d.size, max);
    auto text = base::readFileCapped(blobPath(d.digest), static_cast<std::size_t>(d.size));
    if (!text) return base::fail(text.error());
    if (static_cast<std::int64_t>(text->size()) != d.size)
        return base::failf("blob {} is {} bytes, its descriptor says {}", name, text->size(), d.size);
    if (sha256Hex(*text) != d.digest.hex) return base::failf("blob {}: digest mismatch", name);
    return text;
}

base::Result<IndexManifest> Layout::readIndex(const Descriptor& d) const {
    auto text = readBlob(d);
    if (!text) return base::fail(text.error());
    return IndexManifest::parse(*text);
}

base::Result<std::shared_ptr<const Image>> Layout::image(const Descriptor& d) const {
    auto text = readBlob(d);
    if (!text) return base::fail(text.error());
    auto m = Manifest::parse(*text);
    if (!m) return base::fail(m.error());
    // A manifest without a mediaType is accepted; one that has a mediaType must match the
    // descriptor that pointed to it.
    if (!m->mediaType.empty() && m->mediaType != d.mediaType)
        return base::failf("media type {} differs from its descriptor's {}", base::quote(m->mediaType),
                           base::quote(d.mediaType));
    // The LayoutImage holds its own copy of this Layout.
    return std::shared_ptr<const Image>(std::make_shared<LayoutImage>(*this, std::move(*m)));
}

namespace {
// Nesting deeper than this is not a build's layout.
constexpr int kMaxIndexDepth = 8;

// The top index is walked at depth 0, so nested indexes are read down to depth 8, and an index met
// at depth 8 fails the walk. Descriptors of any other media type are skipped.
base::Status walk(const Layout& layout, const IndexManifest& index, std::vector<FoundImage>& out, int depth) {
    for (auto& d : index.manifests) {
        if (isIndexMediaType(d.mediaType)) {
            if (depth >= kMaxIndexDepth) return base::failf("reading index {}: nested too deep", d.digest.str());
            auto text = layout.readBlob(d);
            if (!text) return base::fail(base::errorf("reading index {}: {}", d.digest.str(), text.error()));
            auto child = IndexManifest::parse(*text);
            if (!child) return base::fail(base::errorf("reading an index: {}", child.error()));
            if (auto st = walk(layout, *child, out, depth + 1); !st) return st;
        } else if (isManifestMediaType(d.mediaType)) {
            // A manifest with no platform is kept; one with any other os or architecture is
            // skipped.
            if (d.platform && !(d.platform->os == "linux" && d.platform->architecture == "amd64")) continue;
            auto img = layout.image(d);
            if (!img) return base::fail(base::errorf("reading manifest {}: {}", d.digest.str(), img.error()));
            out.push_back(FoundImage{*img, d});
        }
    }
    return {};
}
}  // namespace

base::Status walkImages(const Layout& layout, const IndexManifest& index, std::vector<FoundImage>& out) {
    return walk(layout, index, out, 0);
}

base::Result<FoundImage> amd64Image(const std::string& dir) {
    auto layout = Layout::open(dir);
    if (!layout) return base::fail(base::errorf("reading the layout {}: {}", dir, layout.error()));
    std::vector<FoundImage> found;
    if (auto st = walkImages(*layout, layout->index(), found); !st) return base::fail(st.error());
    // Both zero and several matching images fail.
    if (found.size() != 1) return base::failf("{} holds {} linux/amd64 images, want 1", dir, found.size());
    auto cfg = found[0].image->configFile();
    if (!cfg) return base::fail(base::errorf("reading the image config: {}", cfg.error()));
    // The config is checked too, because a descriptor without a platform passed the walk
    // unchecked.
    if (cfg->os != "linux" || cfg->architecture != "amd64")
        return base::failf("the image is {}/{}, labs run linux/amd64", cfg->os, cfg->architecture);
    return std::move(found[0]);
}

}  // namespace imagestore
