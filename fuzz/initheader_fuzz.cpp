// The header comments of an init script.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "labsdk/tasks/tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto h = tasks::ParseInitHeader(body);
    if (h && h->timeout < 0) __builtin_trap();
    return 0;
}
