/*
 * Merges layers top layer first: for each layer it reads the tar entries, cleans each name and
 * refuses unsafe ones, and skips hard and symbolic links whose targets climb out. It records
 * whiteouts and opaque markers in a Tree and passes every entry that is not hidden to the sink.
 * The Tree maps each cleaned path to a Seen, whose slots hold layer indexes. Because layers are
 * walked from the highest index down and mark keeps the first index written, every slot holds the
 * highest layer that said something about that path. After each layer's entries, tr.drain() runs,
 * and its failure is reported as a failure to verify the layer.
 */
#include "imagestore/merge.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/quote.h"
#include "base/path.h"

namespace imagestore {

namespace {

constexpr std::string_view kWhiteout = ".wh.";
constexpr std::string_view kOpaque = ".wh..wh..opq";

// Looks only at the first two characters, so "C:" and "c:foo" both count, with no separator needed
// after the colon.
bool driveLetter(std::string_view s) {
    return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

// Backslashes become slashes before cleaning, so a name that uses '\' as a separator is judged the
// same way as one that uses '/'.
std::string slashed(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return base::cleanPath(out);
}

// What the layers above have said about a path: the highest layer that
// recorded it, that made it hide what lies below it (removed, or not a
// directory), and that marked it opaque. -1 is none.
struct Seen {
    int first = -1;
    int hides = -1;
    int opaque = -1;
};

// is_transparent, together with std::equal_to<> on the map, lets find take a string_view without
// building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Tree {
public:
    // On first use of a path it inserts a Seen with every slot at -1.
    Seen& at(std::string_view path) {
        auto it = seen_.find(path);
        if (it == seen_.end()) it = seen_.emplace(std::string(path), Seen{}).first;
        return it->second;
    }

    // Is the path hidden from layer `layer` by what the layers above it
    // recorded: the path itself, or an ancestor that was removed, is not a
    // directory, or is opaque?
    bool hidden(std::string_view name, int layer) const {
        // first > layer means a higher layer recorded the same path. An entry repeated within one
        // layer has first == layer, so it is not hidden and reaches the sink again.
        if (auto s = find(name); s && s->first > layer) return true;
        if (name == "." || name == "/") return false;
        // Walks the ancestors from nearest to farthest: "a/b/c" checks "a/b", then "a". Requiring
        // pos > 0 stops before the empty prefix of an absolute name, and the root is checked after
        // the loop.
        for (auto pos = name.rfind('/'); pos != std::string_view::npos && pos > 0; pos = name.rfind('/', pos - 1))
            if (blocks(name.substr(0, pos), layer)) return true;
        return blocks(name[0] == '/' ? "/" : ".", layer);
    }

private:
    const Seen* find(std::string_view p) const {
        auto it = seen_.find(p);
        return it == seen_.end() ? nullptr : &it->second;
    }
    // Compares with > layer, so a whiteout or opaque marker never hides entries of its own layer,
    // only entries of the layers below it.
    bool blocks(std::string_view ancestor, int layer) const {
        auto s = find(ancestor);
        return s && (s->hides > layer || s->opaque > layer);
    }

    std::unordered_map<std::string, Seen, StringHash, std::equal_to<>> seen_;
};

// First write wins. With layers 3 and then 1 both recording a path, the slot stays 3.
void mark(int& slot, int layer) {
    if (slot < 0) slot = layer;
}

}  // namespace

bool unsafeTarPath(std::string_view name) {
    std::string s = slashed(name);
    return s == ".." || s.starts_with("../") || name.starts_with('\\') || driveLetter(name);
}

// Absolute targets are never refused here. A relative target is joined to the entry's directory,
// and the link is refused when the result starts with "..".
bool unsafeLinkTarget(std::string_view name, std::string_view target) {
    std::string t = slashed(target);
    if (driveLetter(t)) return true;
    if (t.starts_with('/')) return false;
    return base::joinPath(base::dirName(name), t).starts_with("..");
}

base::Status mergeLayers(std::span<MergeLayer* const> layers, const EntrySink& sink) {
    Tree tree;
    TarHeader h;
    // The layers come bottom first, so counting down from the end reads the top layer first, which
    // is what makes the first-wins rule of mark mean the highest layer.
    for (int i = static_cast<int>(layers.size()) - 1; i >= 0; i--) {
        auto src = layers[i]->open();
        if (!src) return base::fail(base::errorf("reading layer contents: {}", src.error()));
        TarReader tr(**src);
        for (;;) {
            auto more = tr.next(h);
            if (!more) return base::fail(base::errorf("reading tar: {}", more.error()));
            if (!*more) break;

            std::string name = base::cleanPath(h.name);
            if (unsafeTarPath(name)) return base::failf("unsafe tar path {}", base::quote(h.name));
            h.name = std::move(name);
            // Typeflags '1' and '2' are hard and symbolic links; an escaping one is silently
            // dropped, not an error.
            if ((h.typeflag == '1' || h.typeflag == '2') && unsafeLinkTarget(h.name, h.linkname)) continue;

            std::string_view leaf = base::baseName(h.name);
            // The opaque marker is recorded on its directory and is itself never passed to the
            // sink.
            if (leaf == kOpaque) {
                mark(tree.at(base::dirName(h.name)).opaque, i);
                continue;
            }
            // A whiteout ".wh.x" marks "x" both as recorded and as hiding, so both "x" and
            // everything beneath it in the lower layers are hidden.
            if (leaf.starts_with(kWhiteout)) {
                Seen& s = tree.at(base::joinPath(base::dirName(h.name), leaf.substr(kWhiteout.size())));
                mark(s.first, i);
                mark(s.hides, i);
                continue;
            }
            if (tree.hidden(h.name, i)) continue;
            Seen& s = tree.at(h.name);
            mark(s.first, i);
            // Only non-directories (typeflag other than '5') hide what lies beneath them, so a
            // directory in a higher layer lets the lower layers' contents merge into it.
            if (h.typeflag != '5') mark(s.hides, i);
            if (auto st = sink(h, tr); !st) return st;
        }
        if (auto st = tr.drain(); !st) return base::fail(base::errorf("verifying layer: {}", st.error()));
    }
    return {};
}

}  // namespace imagestore
