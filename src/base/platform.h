// The operating system and processor architecture this program was built
// for, in the short names release files and the platform use ("linux",
// "amd64").
#pragma once

#include <string_view>

namespace base {

constexpr std::string_view osName() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

constexpr std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

}  // namespace base
