#include "imagestore/merge.h"

#include <algorithm>
#include <string>

#include "base/quote.h"
#include "base/path.h"
#include "base/pathtree.h"

namespace imagestore {

namespace {

constexpr std::string_view kWhiteout = ".wh.";
constexpr std::string_view kOpaque = ".wh..wh..opq";

bool driveLetter(std::string_view s) {
    return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':';
}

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

class Tree {
public:
    Seen& at(std::string_view path) { return paths_[paths_.make(path)]; }

    // Is the path hidden from layer `layer` by what the layers above it
    // recorded: the path itself, or an ancestor that was removed, is not a
    // directory, or is opaque?
    bool hidden(std::string_view name, int layer) const {
        using Paths = base::PathTree<Seen>;
        Paths::Id id = Paths::rootOf(name);
        bool self = name == "." || name == "/";
        bool hide = !self && blocks(paths_[id], layer);
        bool known = true;
        Paths::forEachElement(name, [&](std::string_view e, bool last) {
            if (hide || !known) return;
            auto next = paths_.find(id, e);
            if (!next) {
                known = false;  // nothing below an unrecorded path is recorded either
                return;
            }
            id = *next;
            if (!last && blocks(paths_[id], layer)) hide = true;
        });
        return hide || (known && paths_[id].first > layer);
    }

private:
    static bool blocks(const Seen& s, int layer) { return s.hides > layer || s.opaque > layer; }

    base::PathTree<Seen> paths_;
};

void mark(int& slot, int layer) {
    if (slot < 0) slot = layer;
}

}  // namespace

bool unsafeTarPath(std::string_view name) {
    std::string s = slashed(name);
    return s == ".." || s.starts_with("../") || name.starts_with('\\') || driveLetter(name);
}

bool unsafeLinkTarget(std::string_view name, std::string_view target) {
    std::string t = slashed(target);
    if (driveLetter(t)) return true;
    if (t.starts_with('/')) return false;
    return base::joinPath(base::dirName(name), t).starts_with("..");
}

base::Status mergeLayers(std::span<MergeLayer* const> layers, const EntrySink& sink) {
    Tree tree;
    TarHeader h;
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
            if ((h.typeflag == '1' || h.typeflag == '2') && unsafeLinkTarget(h.name, h.linkname)) continue;

            std::string_view leaf = base::baseName(h.name);
            if (leaf == kOpaque) {
                mark(tree.at(base::dirName(h.name)).opaque, i);
                continue;
            }
            if (leaf.starts_with(kWhiteout)) {
                Seen& s = tree.at(base::joinPath(base::dirName(h.name), leaf.substr(kWhiteout.size())));
                mark(s.first, i);
                mark(s.hides, i);
                continue;
            }
            if (tree.hidden(h.name, i)) continue;
            Seen& s = tree.at(h.name);
            mark(s.first, i);
            if (h.typeflag != '5') mark(s.hides, i);
            if (auto st = sink(h, tr); !st) return st;
        }
        if (auto st = tr.drain(); !st) return base::fail(base::errorf("verifying layer: {}", st.error()));
    }
    return {};
}

}  // namespace imagestore
