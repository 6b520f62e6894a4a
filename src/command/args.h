// Argument rules: how many positional arguments a command accepts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace command {

class Command;
using Args = std::vector<std::string>;

struct ArgRule {
    std::function<base::Status(const Command&, const Args&)> check;
    // The most positional arguments the rule can accept, -1 for no limit.
    // Completion stops offering files once that many are given.
    int most = -1;
};

// Refuses any argument: unknown command "x" for "prog cmd".
ArgRule noArgs();
// accepts 1 arg(s), received 0
ArgRule exactArgs(int n);
// requires at least 2 arg(s), only received 1
ArgRule minimumArgs(int n);
// accepts at most 1 arg(s), received 2
ArgRule maximumArgs(int n);
// accepts between 1 and 2 arg(s), received 3
ArgRule rangeArgs(int min, int max);
// Accepts and ignores any arguments.
ArgRule arbitraryArgs();

}  // namespace command
