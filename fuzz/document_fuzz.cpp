// The markdown body of a lab: task blocks, hints, notes and folds, read
// against a fixed small manifest of two machines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "labsdk/manifest/manifest.h"
#include "labsdk/tasks/tasks.h"

namespace {

// Parsed once, on first use, through a function-local static, so every run reads against the same
// lab. A manifest that fails to parse traps at once with its error on stderr, since no input could
// be checked without it.
const manifest::Lab& fixedLab() {
    static const manifest::Lab lab = [] {
        auto r = manifest::Parse(
            "---\n"
            "kind: Lab\n"
            "slug: fuzz\n"
            "mode: lesson\n"
            "title: Fuzzing\n"
            "description: A fixed manifest for the document parser.\n"
            "ttl: 1h\n"
            "machines:\n"
            "  - name: web\n"
            "    image: base:6.1.167\n"
            "    resources: {cpus: 1, mem: 1GiB}\n"
            "  - name: db\n"
            "    image: base:6.1.167\n"
            "    resources: {cpus: 1, mem: 1GiB}\n"
            "---\n");
        if (!r) {
            std::fprintf(stderr, "the fixed manifest does not parse: %s\n", r.error().message().c_str());
            __builtin_trap();
        }
        return *r;
    }();
    return lab;
}

}  // namespace

// Only crashes, sanitizer reports and hangs count as findings. A parse error is an expected
// outcome, and its message is built so the error-formatting code runs as well.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view doc(reinterpret_cast<const char*>(data), size);
    auto r = tasks::ParseDocument(doc, fixedLab());
    if (!r) (void)r.error().message();
    return 0;
}
