// One entry of a lab's egress allow-list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "labsdk/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view entry(reinterpret_cast<const char*>(data), size);
    auto r = manifest::EgressEntry(entry);
    if (!r) return 0;
    // An accepted entry is in its normal form: normalising it again changes nothing.
    auto again = manifest::EgressEntry(*r);
    if (!again || *again != *r) std::abort();
    return 0;
}
