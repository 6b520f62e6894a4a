/*
 * Finds the images a Dockerfile's FROM lines start from. Each line is split into
 * whitespace-separated fields; a line whose first field is FROM, in any case, gives the first
 * field after its -- options, unless it names scratch or a stage named by an earlier AS.
 */
#include "registry/dockerfile.h"

#include <set>

namespace registry {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) i++;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) i++;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

base::Result<std::vector<std::string>> fromRefs(std::string_view dockerfile) {
    std::vector<std::string> refs;
    std::set<std::string> stages{"scratch"};
    std::size_t lineNo = 0;
    for (std::size_t pos = 0; pos < dockerfile.size();) {
        auto nl = dockerfile.find('\n', pos);
        std::string_view line =
            dockerfile.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? dockerfile.size() : nl + 1;
        lineNo++;
        // Every line is measured, not only FROM lines, and the count starts at 1.
        if (line.size() > kMaxDockerfileLine)
            return base::failf("line {} is longer than {} bytes", lineNo, kMaxDockerfileLine);
        auto f = fieldsOf(line);
        if (f.size() < 2 || lower(f[0]) != "from") continue;
        std::size_t i = 1;
        while (i < f.size() && f[i].starts_with("--")) i++;
        if (i == f.size()) continue;
        // Example: "FROM --platform=linux/amd64 example/base AS build" adds "example/base" and the
        // stage "build", so a later "from BUILD" adds nothing, since names are compared in lower
        // case.
        if (!stages.contains(lower(f[i]))) refs.emplace_back(f[i]);
        if (i + 2 < f.size() && lower(f[i + 1]) == "as") stages.insert(lower(f[i + 2]));
    }
    return refs;
}

}  // namespace registry
