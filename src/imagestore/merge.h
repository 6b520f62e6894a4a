// Merging an image's layers into one filesystem, top layer first: whiteouts
// and opaque directories hide what lies below them, a path seen in a higher
// layer hides the same path below, and unsafe names stop the merge.
#pragma once

#include <functional>
#include <span>

#include "base/error.h"
#include "imagestore/tar.h"

namespace imagestore {

// One layer as the merge reads it: its uncompressed tar stream.
class MergeLayer {
public:
    virtual ~MergeLayer() = default;
    virtual base::Result<ByteSource*> open() = 0;
};

// Receives each entry that survives the merge, with its name cleaned; it
// may read the entry's content from the reader. Its error ends the merge
// and is returned unchanged.
using EntrySink = std::function<base::Status(TarHeader&, TarReader&)>;

// layers are in manifest order (bottom first).
base::Status mergeLayers(std::span<MergeLayer* const> layers, const EntrySink& sink);

// The names the merge refuses and the link targets it leaves out.
bool unsafeTarPath(std::string_view cleanedName);
bool unsafeLinkTarget(std::string_view cleanedName, std::string_view target);

}  // namespace imagestore
