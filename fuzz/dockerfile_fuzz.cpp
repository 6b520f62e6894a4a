// A Dockerfile's FROM lines and the image references they name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/dockerfile.h"
#include "registry/reference.h"

namespace {
// A reference that parses must have every named part non-empty, and printing it with str() and
// parsing that again must give the same registry, repository, tag and digest.
void checkReference(std::string_view s) {
    auto r = registry::parseReference(s);
    if (!r) return;
    if (r->registry.empty() || r->repository.empty() || r->identifier().empty() || r->shortName().empty()) std::abort();
    // The full form names the same image.
    auto again = registry::parseReference(r->str());
    if (!again || again->registry != r->registry || again->repository != r->repository || again->tag != r->tag ||
        again->digest != r->digest)
        std::abort();
}
}  // namespace

// The input is tried as a single reference and as Dockerfile text; each reference fromRefs yields
// must be non-empty, hold no space, tab or newline, and pass the same round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkReference(text);
    auto refs = registry::fromRefs(text);
    if (!refs) return 0;
    for (const auto& ref : *refs) {
        if (ref.empty() || ref.find_first_of(" \t\n") != std::string::npos) std::abort();
        checkReference(ref);
    }
    return 0;
}
