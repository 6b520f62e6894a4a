// A lab manifest (a whole lab.md, its front matter or a lab.yaml) as an
// author hands it over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "labsdk/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto lab = manifest::Parse(text); !lab) (void)lab.error().message();
    return 0;
}
