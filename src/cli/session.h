// How a command finds the session it acts on: the -s/--session flag, a
// positional id, failure-code prefixes, id prefixes, or the sole session in
// the states the command wants. Shared by the session, task, exec, SSH and
// tunnel commands, and by their shell completion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// The states of a session that runs (or is about to), and of one ended.
extern const std::vector<std::string> liveStates;   // ready provisioning pending expiring
extern const std::vector<std::string> endedStates;  // destroyed failed
extern const std::vector<std::string> readyState;   // ready
bool isEnded(std::string_view state);

// Adds -s/--session bound to target; completion offers the live sessions.
command::Flag& sessionFlag(command::Command& cmd, std::string* target);
// rule, then a refusal of -s together with a positional session id.
command::ArgRule exclusiveSession(command::ArgRule rule, const std::string* target);
// The -s value when given, else the first positional argument, else empty.
std::string chosenSession(const std::string& flag, const command::Args& args);

// The full id the text means: a failure-code prefix ("BOOT-" and 8
// characters) is dropped; a 36-character id is taken as it is, without a
// request; other text is matched as a prefix over every session; empty
// text means the one session in a wanted state.
base::Result<std::string> resolveSession(const base::Context& ctx, const client::Client& c, std::string_view text,
                                         const std::vector<std::string>& wanted);
// The one session whose id starts with prefix.
base::Result<std::string> matchSession(const std::vector<client::Session>& sessions, std::string_view prefix);

// Shell completion: the live sessions' short ids (their lab as the
// description), and the labs' slugs (their title). Nothing when not signed
// in or when the platform does not answer within two seconds.
command::Completions completeSessions(command::Command& cmd, std::string_view toComplete);
command::Completions completeLabs(command::Command& cmd, std::string_view toComplete);
// Completes the first positional argument with sessions.
command::Command::CompleteFn sessionArgument();
// Completes the first positional argument with lab slugs.
command::Command::CompleteFn labArgument();

}  // namespace cli
