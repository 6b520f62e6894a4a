// The images a Dockerfile starts from, read from its FROM lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace registry {

// Lines longer than this are refused: a FROM below one must not go unseen.
inline constexpr std::size_t kMaxDockerfileLine = 65536;

// The references of the FROM lines, as written and in order, without the
// names of earlier stages (nor "scratch"). Options ("--platform=...") are
// skipped; continuation lines, build arguments and parser directives are
// not interpreted.
base::Result<std::vector<std::string>> fromRefs(std::string_view dockerfile);

}  // namespace registry
