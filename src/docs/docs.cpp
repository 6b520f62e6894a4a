#include "docs/docs.h"

namespace docs {

std::string LabDocument(std::string_view slug) {
    static constexpr std::string_view token = "{{slug}}";
    std::string_view rest = LabTemplate();
    std::string out;
    out.reserve(rest.size() + slug.size());
    // One pass over the template: a slug that itself holds the token is
    // copied as it is, never expanded again.
    for (auto at = rest.find(token); at != std::string_view::npos; at = rest.find(token)) {
        out.append(rest.substr(0, at)).append(slug);
        rest.remove_prefix(at + token.size());
    }
    out.append(rest);
    return out;
}

}  // namespace docs
