// Signing the CLI in and out, API keys for scripts, and opening a URL in the
// user's browser.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/report.h"
#include "cli/config.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

inline constexpr base::Duration loginPollInterval = std::chrono::seconds(2);
inline constexpr base::Duration loginTimeout = std::chrono::minutes(10);

// The scopes a key minted by `auth token` asks for, by organisation role;
// null for a role the CLI does not know, leaving the choice to the platform.
base::List<std::string> roleScopes(std::string_view role);
// What `auth token` prints: the only time the key's secret is shown.
std::string keyCreatedText(const client::Key& k);

// Starts the system's URL opener on an http or https URL without waiting
// for it; a background thread reaps it. Nothing is reported when it cannot
// start. Ending ctx ends the opener.
void openBrowser(const base::Context& ctx, const std::string& url);
// openBrowser with a context that never ends.
void browse(const std::string& url);

// How often `auth login` polls and when it gives up. Only tests pass other
// values.
struct LoginTiming {
    base::Duration pollInterval = loginPollInterval;
    base::Duration timeout = loginTimeout;
};

// Opens a CLI session, shows its approval URL (and opens it unless
// noBrowser), waits for the approval and stores the credential. The
// approved session is the result.
base::Result<client::CLISession> login(const base::Context& ctx, base::Report& report, bool noBrowser,
                                       LoginTiming timing = {});
// Revokes the stored session and forgets its credential.
base::Status logout(const base::Context& ctx);
// A new API key of the signed-in author (name: its label; empty for
// "ruvictl@<host>").
base::Result<client::Key> mintKey(const base::Context& ctx, const std::string& name);

// Who the CLI acts as: the credential, and for a signed-in CLI its session
// (without the token).
struct Identity {
    Cred cred;
    std::optional<client::CLISession> session;
};
base::Result<Identity> whoami(const base::Context& ctx);
std::string identityText(const Identity& id);

base::Status runLogin(const base::Context& ctx, std::FILE* out, bool noBrowser, LoginTiming timing = {});
base::Status runLogout(const base::Context& ctx, std::FILE* out);
base::Status runToken(const base::Context& ctx, std::FILE* out, const std::string& name);
base::Status runWhoami(const base::Context& ctx, std::FILE* out);

// The `auth` group.
std::unique_ptr<command::Command> AuthCmd();

}  // namespace cli
