/*
 * Implements the auth command group. Login opens a CLI session anonymously, shows its approval
 * URL, polls until it is approved and saves the base URL, session ID and token with SaveConfig.
 * Logout, key minting and whoami then read that stored credential through Credential() or
 * LoadConfig() and call the platform client with it. Each runX function wraps one operation and
 * writes its text to the command's output. AuthCmd wires these to subcommands whose flag values
 * live in shared pointers captured by the run closures.
 */
#include "cli/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/process.h"
#include "base/url.h"
#include "buildinfo/version.h"
#include "cli/config.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cli/root.h"

namespace cli {

namespace {

// The URL travels as its own argv element, so no shell parses it; the opener program is chosen at
// compile time per platform.
std::vector<std::string> openerArgv(const std::string& url) {
#if defined(_WIN32)
    return {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
    return {"open", url};
#else
    return {"xdg-open", url};
#endif
}

// Only web pages are handed to the opener: it would as readily run a local
// file or take a leading "-" for an option of its own.
bool webURL(const std::string& url) {
    auto u = base::parseURL(url);
    return u && (u->scheme == "http" || u->scheme == "https");
}

// True when an APIError with this HTTP status is anywhere in e's chain, as found by findError;
// false for transport or other errors.
bool isStatus(const base::Error& e, int status) {
    const auto* api = base::findError<client::APIError>(e);
    return api && api->Status == status;
}

// A session without a user gives an empty email, so the formats below print nothing in its place.
std::string emailOf(const client::CLISession& s) { return s.User ? s.User->Email : ""; }

}  // namespace

// Owner gets six scopes including keys:manage and member gets three; any other role, such as
// personal, returns a default-constructed List.
base::List<std::string> roleScopes(std::string_view role) {
    if (role == "owner")
        return {"labs:read", "labs:write", "images:write", "sessions:read", "sessions:write", "keys:manage"};
    if (role == "member") return {"labs:read", "sessions:read", "sessions:write"};
    return {};
}

// The token is the key's secret and is printed only here; scopes are joined with commas, e.g.
// "labs:read, sessions:read".
std::string keyCreatedText(const client::Key& k) {
    return fmt::format(
        "key {} for {} ({})\nscopes: {}\ntoken:  {}\nthis token is shown once and cannot be retrieved again\n", k.ID,
        k.Org, k.Name, fmt::join(k.Scopes, ", "), k.Token);
}

// Non-web URLs are dropped silently. All three standard streams go to null so the opener cannot
// read the terminal or mix its output into the CLI's. A start failure is ignored, and
// reapInBackground waits for the child under ctx.
void openBrowser(const base::Context& ctx, const std::string& url) {
    if (!webURL(url)) return;
    base::ProcessRequest req;
    req.argv = openerArgv(url);
    req.in = req.out = req.err = base::Stdio::Null;
    auto started = base::startProcess(req);
    if (started) base::reapInBackground(ctx, std::move(*started));
}

void browse(const std::string& url) { openBrowser(base::Context::background(), url); }

base::Result<client::CLISession> login(const base::Context& ctx, base::Report& report, bool noBrowser,
                                       LoginTiming timing) {
    std::string baseURL = Credential().Base;
    std::string host = base::hostName();
    auto deadline = base::Clock::now() + timing.timeout;

    // The session is created with an empty token because this step is what obtains one; the
    // returned ID and Token identify the pending login.
    auto anon = client::New(baseURL, "");
    auto cs = anon.CreateCLISession(ctx, host);
    if (!cs) return base::fail(cs.error());
    // Without an AuthURL the user has nothing to open, so login stops before polling.
    if (cs->AuthURL.empty())
        return base::failf(
            "the api at {} has no public host, so the approval page cannot open; ask the operator to set "
            "RUVI_PUBLIC_HOST",
            baseURL);
    report.line(fmt::format("Open this URL to approve ruvictl on {}:\n{}", host, cs->AuthURL));
    report.line(fmt::format("login {} is waiting for your approval", shortID(cs->ID)));
    if (!noBrowser) openBrowser(ctx, cs->AuthURL);

    auto authed = client::New(baseURL, cs->Token);
    // Each round sleeps first, so the first query comes one poll interval after the URL is shown;
    // a cancelled ctx ends the wait with ctx's error.
    for (;;) {
        if (!ctx.sleepFor(timing.pollInterval)) return base::fail(*ctx.err());
        auto got = authed.GetCLISession(ctx, cs->ID);
        // The credential is saved before returning, so a failed save fails the login even though
        // the platform approved it. Any other state without an error keeps polling.
        if (got && got->State == "approved") {
            if (auto st = SaveConfig({baseURL, cs->ID, cs->Token}); !st) return base::fail(st.error());
            return got;
        }
        if (!got) {
            // A 401 on the session's own token means the platform turned the login down.
            if (isStatus(got.error(), 401)) return base::fail("the login was refused");
            return base::fail(got.error());
        }
        // The deadline is checked only after a poll, so an approval landing in the last interval
        // still succeeds. On timeout the pending session is deleted best-effort and that result is
        // ignored.
        if (base::Clock::now() > deadline) {
            (void)authed.DeleteCLISession(ctx, cs->ID);
            return base::fail("the login timed out after 10 minutes");
        }
    }
}

base::Status logout(const base::Context& ctx) {
    auto file = LoadConfig();
    if (!file) return base::fail(file.error());
    // An empty stored token means there is no session to revoke.
    if (file->Token.empty()) return base::fail("not signed in");
    auto c = client::New(Credential().Base, file->Token);
    // A 401 means the platform revoked the session already.
    if (auto st = c.DeleteCLISession(ctx, file->SessionID); !st && !isStatus(st.error(), 401)) return st;
    // Keeps the stored API base but clears the session ID and token, so the next Credential() no
    // longer finds a session.
    return SaveConfig({file->API, "", ""});
}

base::Result<client::Key> mintKey(const base::Context& ctx, const std::string& name) {
    Cred cred = Credential();
    // Only a CLI session can mint a key: an env token or no credential is refused before any
    // request is made.
    if (cred.Kind != "session") return base::fail("auth token needs a signed-in cli: run ruvictl auth login");
    auto c = client::New(cred.Base, cred.Token);
    // The session supplies the organisation and role, which choose the key's scopes, and the
    // hostname for the default name, e.g. ruvictl@laptop. The local host name fills in when the
    // session recorded none.
    auto cs = c.GetCLISession(ctx, cred.ID);
    if (!cs) return base::fail(cs.error());
    std::string keyName = name;
    if (keyName.empty()) keyName = "ruvictl@" + (cs->Hostname.empty() ? base::hostName() : cs->Hostname);
    return c.CreateKey(ctx, cs->Org, keyName, roleScopes(cs->Role));
}

base::Result<Identity> whoami(const base::Context& ctx) {
    Identity id{Credential(), std::nullopt};
    // An env token or no credential has no session to fetch, so this returns without a request.
    if (id.cred.Kind == "env" || id.cred.Kind == "none") return id;
    auto cs = client::New(id.cred.Base, id.cred.Token).GetCLISession(ctx, id.cred.ID);
    if (!cs) return base::fail(cs.error());
    // The token is cleared so that neither the text nor the JSON form can show the secret.
    cs->Token.clear();
    id.session = std::move(*cs);
    return id;
}

std::string identityText(const Identity& id) {
    // A token carrying the API key prefix is a key; any other RUVI_TOKEN is reported as an
    // operator token.
    if (id.cred.Kind == "env")
        return id.cred.Token.starts_with(buildinfo::apiKeyPrefix()) ? "key from RUVI_TOKEN\n"
                                                                     : "operator token from RUVI_TOKEN\n";
    if (!id.session) return "not signed in\n";
    const client::CLISession& cs = *id.session;
    std::string out = fmt::format("cli session {} on {}\n", shortID(cs.ID), id.cred.Base);
    // A personal role owns its account, so no role is printed for it.
    if (cs.Role == "personal") return out + fmt::format("user {}, own account {}\n", emailOf(cs), cs.Org);
    return out + fmt::format("user {}, organisation {}, role {}\n", emailOf(cs), cs.Org, cs.Role);
}

base::Status runLogin(const base::Context& ctx, std::FILE* out, bool noBrowser, LoginTiming timing) {
    StreamReport report(out);
    auto cs = login(ctx, report, noBrowser, timing);
    if (!cs) return base::fail(cs.error());
    return writeOut(out, fmt::format("signed in as {} ({}, {})\n", emailOf(*cs), cs->Org, cs->Role));
}

base::Status runLogout(const base::Context& ctx, std::FILE* out) {
    if (auto st = logout(ctx); !st) return st;
    return writeOut(out, "signed out\n");
}

base::Status runToken(const base::Context& ctx, std::FILE* out, const std::string& name) {
    auto key = mintKey(ctx, name);
    if (!key) return base::fail(key.error());
    return writeOut(out, keyCreatedText(*key));
}

base::Status runWhoami(const base::Context& ctx, std::FILE* out) {
    auto id = whoami(ctx);
    if (!id) return base::fail(id.error());
    // Only a signed-in session has a JSON form: the session, without its token.
    if (!id->session) return writeOut(out, identityText(*id));
    // emit chooses between the session's JSON form and the text from identityText.
    return emit(out, *id->session, [&](const client::CLISession&) { return identityText(*id); });
}

std::unique_ptr<command::Command> AuthCmd() {
    using command::Command;
    auto auth = std::make_unique<Command>("auth", "Sign this CLI in and out, and see which credential it uses");

    auto login = std::make_unique<Command>("login", "Approve this CLI from the browser and store its credential");
    login->args = command::noArgs();
    // login and whoami carry the noSignIn annotation; logout and token do not.
    login->annotations.emplace(noSignIn, "");
    // Flag values live in shared pointers held by the run closures, so the bool outlives AuthCmd
    // while the flag parser writes through the raw pointer.
    auto noBrowser = std::make_shared<bool>(false);
    login->flags().addBool(noBrowser.get(), "no-browser", 0, false, "print the approval URL and open nothing");
    login->run = [noBrowser](Command& c, const command::Args&) { return runLogin(c.context(), c.out(), *noBrowser); };
    auth->add(std::move(login));

    auto logout = std::make_unique<Command>("logout", "Revoke this CLI's login and forget its credential");
    logout->args = command::noArgs();
    logout->run = [](Command& c, const command::Args&) { return runLogout(c.context(), c.out()); };
    auth->add(std::move(logout));

    auto token = std::make_unique<Command>(
        "token",
        "Mint your own API key for scripts, printed once: it acts as you, and the labs it starts count as yours");
    token->args = command::noArgs();
    // An empty name lets mintKey choose ruvictl@<host>.
    auto name = std::make_shared<std::string>();
    token->flags().addString(name.get(), "name", 0, "", "a human label, unique among your live keys");
    token->run = [name](Command& c, const command::Args&) { return runToken(c.context(), c.out(), *name); };
    auth->add(std::move(token));

    auto whoami = std::make_unique<Command>("whoami", "Print which credential this CLI is using, and who it acts as");
    whoami->args = command::noArgs();
    whoami->annotations.emplace(noSignIn, "");
    whoami->run = [](Command& c, const command::Args&) { return runWhoami(c.context(), c.out()); };
    auth->add(std::move(whoami));
    return auth;
}

}  // namespace cli
