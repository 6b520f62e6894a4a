// The content-type sniffer that decides what a picture really is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "labsdk/tasks/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string type = tasks::sniffContentType(bytes);
    if (type.empty()) __builtin_trap();
    // Only the first bytes may decide.
    if (size > tasks::kSniffLen && tasks::sniffContentType(bytes.substr(0, tasks::kSniffLen)) != type)
        __builtin_trap();
    return 0;
}
