/*
 * Turns the text a user gives for a session into a full session id, and supplies shell completion
 * with session ids and lab slugs. resolveSession strips a failure-code prefix and takes a
 * 36-character id without asking the platform. Otherwise it fetches every session once. Non-empty
 * text is then matched as a prefix through matchSession; empty text picks the only session whose
 * state is in the wanted list. The commands pass liveStates or readyState as that list. Completion
 * queries the platform under a short deadline and returns an empty list, with file completion off,
 * on any failure.
 */
#include "cli/session.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "cli/api.h"
#include "cli/config.h"
#include "cli/output.h"

namespace cli {

const std::vector<std::string> liveStates = {"ready", "provisioning", "pending", "expiring"};
const std::vector<std::string> endedStates = {"destroyed", "failed"};
const std::vector<std::string> readyState = {"ready"};

namespace {

// What the platform may show before a short id, checked in this order.
constexpr std::array<std::string_view, 5> kFailurePrefixes = {"INIT-", "HOST-", "BOOT-", "IMAGE-", "IMAGE_PULL-"};

// Each completion request gets its own deadline, so the shell waits at most this long before being
// offered nothing.
constexpr auto kCompletionWait = std::chrono::seconds(2);

bool contains(const std::vector<std::string>& states, std::string_view s) {
    return std::ranges::find(states, s) != states.end();
}

}  // namespace

bool isEnded(std::string_view state) { return contains(endedStates, state); }

command::Flag& sessionFlag(command::Command& cmd, std::string* target) {
    return cmd.flags()
        .addString(target, "session", 's', "", "session id (default: the sole live session)")
        .completeWith(completeSessions);
}

command::ArgRule exclusiveSession(command::ArgRule rule, const std::string* target) {
    auto inner = rule.check;
    // The wrapped check runs first, so its argument-count error wins over the exclusivity message.
    // target is read only when the check runs, after flags are parsed, so it must outlive the
    // rule.
    rule.check = [inner, target](const command::Command& c, const command::Args& args) -> base::Status {
        if (auto st = inner(c, args); !st) return st;
        if (!target->empty() && !args.empty()) return base::fail("pass either -s or a positional session id, not both");
        return {};
    };
    return rule;
}

std::string chosenSession(const std::string& flag, const command::Args& args) {
    if (!flag.empty()) return flag;
    return args.empty() ? "" : args[0];
}

base::Result<std::string> resolveSession(const base::Context& ctx, const client::Client& c, std::string_view text,
                                         const std::vector<std::string>& wanted) {
    // The length test spares text that merely begins with a prefix: "BOOT-1a2b3c4d" (5+8 = 13
    // characters) becomes "1a2b3c4d", while "BOOT-1a2b" is kept whole. Only the first matching
    // prefix is stripped.
    for (auto prefix : kFailurePrefixes)
        if (text.starts_with(prefix) && text.size() == prefix.size() + 8) {
            text.remove_prefix(prefix.size());
            break;
        }
    if (text.size() == 36) return std::string(text);
    auto sessions = c.AllSessions(ctx, {});
    if (!sessions) return base::fail(sessions.error());
    // Any non-empty text, a stripped failure code included, is treated as an id prefix; the wanted
    // states filter only the empty case.
    if (!text.empty()) return matchSession(*sessions, text);
    std::vector<std::string> ids;
    for (const auto& s : *sessions)
        if (contains(wanted, s.State)) ids.push_back(s.ID);
    // Exactly one candidate is required. With none, the error names the wanted states; with
    // several, it gives their count, so no session is guessed.
    if (ids.size() == 1) return ids[0];
    if (ids.empty()) return base::failf("no session in state [{}]; pass a session id", fmt::join(wanted, " "));
    return base::failf("{} candidate sessions; pass a session id (ruvictl session ls)", ids.size());
}

base::Result<std::string> matchSession(const std::vector<client::Session>& sessions, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& s : sessions)
        if (std::string_view(s.ID).starts_with(prefix)) ids.push_back(s.ID);
    // An empty prefix would match every id; resolveSession only calls this with non-empty text.
    if (ids.size() == 1) return ids[0];
    if (ids.empty()) return base::failf("no session matching {} (ruvictl session ls)", base::quote(prefix));
    return base::failf("{} sessions match {}; give more of the id", ids.size(), base::quote(prefix));
}

command::Completions completeSessions(command::Command& cmd, std::string_view toComplete) {
    command::Completions out{{}, command::completeNoFiles};
    if (Credential().Kind == "none") return out;
    auto sessions = api().AllSessions(cmd.context().withTimeout(kCompletionWait), {});
    if (!sessions) return out;
    for (const auto& s : *sessions) {
        if (!contains(liveStates, s.State)) continue;
        // The short id, unless more than that was typed already.
        std::string id = shortID(s.ID);
        // Once the typed text is longer than the short id, or differs from it, the full id is
        // offered instead, provided it still matches.
        if (!id.starts_with(toComplete)) id = s.ID;
        if (id.starts_with(toComplete)) out.items.push_back({id, s.LabSlug});
    }
    return out;
}

command::Completions completeLabs(command::Command& cmd, std::string_view toComplete) {
    command::Completions out{{}, command::completeNoFiles};
    if (Credential().Kind == "none") return out;
    auto labs = api().AllLabs(cmd.context().withTimeout(kCompletionWait));
    if (!labs) return out;
    for (const auto& l : *labs)
        if (l.Slug.starts_with(toComplete)) out.items.push_back({l.Slug, l.Title});
    return out;
}

command::Command::CompleteFn sessionArgument() {
    return [](command::Command& cmd, const command::Args& args, std::string_view toComplete) {
        // Only the first positional argument is completed; after it nothing is offered, file names
        // included.
        if (!args.empty()) return command::Completions{{}, command::completeNoFiles};
        return completeSessions(cmd, toComplete);
    };
}

command::Command::CompleteFn labArgument() {
    return [](command::Command& cmd, const command::Args& args, std::string_view toComplete) {
        if (!args.empty()) return command::Completions{{}, command::completeNoFiles};
        return completeLabs(cmd, toComplete);
    };
}

}  // namespace cli
