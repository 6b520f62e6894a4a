// The platform's answers that steer an upload, as a hostile server writes
// them: a lab file's part plan, the parts it signs, and the URLs it signs
// them for. An accepted plan must cover the file exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/record.h"
#include "labsdk/client/client.h"

namespace {

struct Answers {
    client::LabFileUpload File;
    base::List<client::LabFilePartURL> URLs;
    static constexpr auto fields() {
        return std::tuple{base::field("file", &Answers::File), base::field("urls", &Answers::URLs)};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto j = base::decodeJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    Answers a;
    if (!base::fromJSON(*j, a)) return 0;
    const auto& f = a.File;
    const bool planned = static_cast<bool>(client::checkPartPlan(f.Name, f.Size, f.PartSize, f.Parts));
    if (planned && f.Parts <= 4096) {
        // Every byte in exactly one part, the parts in order.
        __int128 covered = 0;
        for (std::int64_t n = 1; n <= f.Parts; n++) {
            __int128 offset = static_cast<__int128>(f.PartSize) * (n - 1);
            __int128 part = std::min<__int128>(f.PartSize, f.Size - offset);
            if (offset != covered || part < 0 || (part == 0 && f.Size > 0)) std::abort();
            covered += part;
        }
        if (covered != f.Size) std::abort();
    }
    for (const auto& u : a.URLs) {
        if (planned && u.N >= 1 && u.N <= f.Parts && client::checkSignedPart(f.Name, f.Size, f.PartSize, u.N, u.Size)) {
            __int128 offset = static_cast<__int128>(f.PartSize) * (u.N - 1);
            if (offset < 0 || u.Size < 0 || offset + u.Size > f.Size) std::abort();
        }
        // The origin check is symmetric, and a URL is its own origin
        // exactly when it parses.
        if (base::http::sameOrigin(u.URL, f.Name) != base::http::sameOrigin(f.Name, u.URL)) std::abort();
    }
    return 0;
}
