/*
 * Builds the ArgRule values that commands use to bound their positional arguments. Each rule pairs
 * a check lambda, which captures its bounds by value and fails with a formatted message, with a
 * most count that completion uses to stop offering files. For example, rangeArgs(1, 2) given three
 * arguments fails with "accepts between 1 and 2 arg(s), received 3".
 */
#include "command/args.h"

#include "base/quote.h"
#include "command/command.h"

namespace command {

ArgRule noArgs() {
    return {[](const Command& c, const Args& a) -> base::Status {
                // Only the first extra word is named, as an unknown command under this command's
                // full path.
                if (!a.empty())
                    return base::failf("unknown command {} for {}", base::quote(a[0]), base::quote(c.commandPath()));
                return {};
            },
            0};
}

ArgRule exactArgs(int n) {
    return {[n](const Command&, const Args& a) -> base::Status {
                if (std::ssize(a) != n) return base::failf("accepts {} arg(s), received {}", n, a.size());
                return {};
            },
            n};
}

ArgRule minimumArgs(int n) {
    return {[n](const Command&, const Args& a) -> base::Status {
        // Sets no most, so completion keeps offering files however many arguments are given.
        if (std::ssize(a) < n) return base::failf("requires at least {} arg(s), only received {}", n, a.size());
        return {};
    }};
}

ArgRule maximumArgs(int n) {
    return {[n](const Command&, const Args& a) -> base::Status {
                if (std::ssize(a) > n) return base::failf("accepts at most {} arg(s), received {}", n, a.size());
                return {};
            },
            n};
}

ArgRule rangeArgs(int min, int max) {
    return {[min, max](const Command&, const Args& a) -> base::Status {
                if (std::ssize(a) < min || std::ssize(a) > max)
                    return base::failf("accepts between {} and {} arg(s), received {}", min, max, a.size());
                return {};
            },
            max};
}

ArgRule arbitraryArgs() {
    // Leaves most at -1 as well, so completion never stops offering files.
    return {[](const Command&, const Args&) -> base::Status { return {}; }};
}

}  // namespace command
