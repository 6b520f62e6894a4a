// The session commands: create (from a lab directory) and start (from the
// catalogue), both waiting until the session is ready; ls, describe,
// submit and destroy. Each is an operation that returns a record and a
// command that renders it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/report.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

// A session that was created and became ready.
struct StartedSession {
    client::SessionDetail Detail;
    std::string StudentToken;
    base::Duration Took{};  // from the create request to ready
    std::string LabShown;   // the lab as the summary names it
};

// What `session create -o json` prints: the detail, then the student token.
struct CreatedSession : client::SessionDetail {
    std::string StudentToken;
    static constexpr auto fields() {
        return std::tuple_cat(client::SessionDetail::fields(),
                              std::tuple{base::field("student_token", &CreatedSession::StudentToken)});
    }
};

// Creates a session of the lab and waits until it is ready, saying on
// report that it is provisioning.
base::Result<StartedSession> launchSession(const base::Context& ctx, const client::Client& c, base::Report& report,
                                           const std::string& slug, const std::vector<client::CreateOption>& opts,
                                           base::Duration timeout);

struct SessionCreateArgs {
    std::string file;
    std::string idempotencyKey;
    std::string host;
    base::Duration timeout{};
};
// Loads the lab of the -f file, pushes it (saying its version on report),
// then launches a session of it.
base::Result<StartedSession> createSession(const base::Context& ctx, const client::Client& c, base::Report& report,
                                           const SessionCreateArgs& args);
// Launches a session of a catalogue lab; an exam is refused with the page
// that starts it (webBase: the platform's address).
base::Result<StartedSession> startLab(const base::Context& ctx, const client::Client& c, base::Report& report,
                                      const std::string& name, base::Duration timeout, std::string_view webBase);

// The sessions `session ls` shows and how many ended ones it leaves out.
struct SessionListing {
    std::vector<client::Session> Sessions;
    std::int64_t Hidden = 0;
};
// Every session with all; otherwise the live ones and the first 5 ended.
SessionListing keepSessions(const std::vector<client::Session>& sessions, bool all);
base::Result<SessionListing> listSessions(const base::Context& ctx, const client::Client& c, bool all);
std::string sessionListText(const SessionListing& l);

base::Result<client::SessionDetail> describeSession(const base::Context& ctx, const client::Client& c,
                                                    std::string_view text);

struct SubmittedSession {
    std::string ID;
    client::Submission Submission;
};
base::Result<SubmittedSession> submitSession(const base::Context& ctx, const client::Client& c, std::string_view text);
std::string submittedText(const SubmittedSession& s);

// What `session destroy -o json` prints.
struct DestroyedSession {
    std::string ID;
    static constexpr auto fields() { return std::tuple{base::field("id", &DestroyedSession::ID)}; }
};
// Asks the platform to end the session; it does not wait.
base::Result<DestroyedSession> destroySession(const base::Context& ctx, const client::Client& c, std::string_view text);

// The `session` group, and its children built on their own (the legacy
// up, ls and down are the same commands with another use line, hidden).
std::unique_ptr<command::Command> SessionCmd();
std::unique_ptr<command::Command> sessionCreateCmd(std::string use, bool hidden);
std::unique_ptr<command::Command> sessionLsCmd(std::string use, bool hidden);
std::unique_ptr<command::Command> sessionDestroyCmd(std::string use, bool hidden);
std::unique_ptr<command::Command> startCmd();

}  // namespace cli
