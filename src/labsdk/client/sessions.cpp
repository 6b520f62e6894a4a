// Sessions, tasks, commands in machines, tunnels, keys, CLI sessions and
// saved labs.
#include "labsdk/client/paths.h"

namespace client {

namespace {

// Session and exec ids are the platform's own, but they may reach here from
// a person or an agent: escaping keeps each one inside its path segment.
std::string sessionPath(std::string_view id) { return "/v1/sessions/" + seg(id); }

// The wire shape of one page of sessions: ListSessions decodes it and moves both fields into a
// Page, with NextCursor taken from "next_cursor".
struct SessionsAnswer {
    List<Session> Sessions;
    std::string NextCursor;
    static constexpr auto fields() {
        return std::tuple{base::field("sessions", &SessionsAnswer::Sessions),
                          base::field("next_cursor", &SessionsAnswer::NextCursor)};
    }
};

}  // namespace

// Options are applied to one CreateOptions before the body is built from the lab slug, studentRef
// and host. The idempotency key, if any, goes out as a header rather than in the body, through a
// tweak handed to call.
Result<SessionCreated> Client::CreateSession(const Context& ctx, std::string_view labSlug,
                                             const std::vector<CreateOption>& opts) const {
    CreateOptions o;
    // Each option edits o in turn, so when two options set the same field the later one wins.
    for (const auto& f : opts) f(o);
    body::NewSession b{std::string(labSlug), o.studentRef, o.host};
    std::vector<Tweak> tweaks;
    // An empty key adds no tweak, so the request goes out without an Idempotency-Key header.
    if (!o.idempotencyKey.empty())
        tweaks.push_back([key = o.idempotencyKey](base::http::Request& r) {
            r.headers.push_back({"Idempotency-Key", key});
        });
    return call<SessionCreated>(*this, ctx, "POST", "/v1/sessions", b, tweaks);
}

Result<Page<Session>> Client::ListSessions(const Context& ctx, const SessionFilter& filter,
                                           const std::vector<ListOption>& opts) const {
    std::map<std::string, std::string> q;
    // Only non-empty filter fields become query parameters, so an empty field means no filtering
    // on it, not a match on an empty value.
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) q[key] = v;
    };
    put("state", filter.State);
    put("mode", filter.Mode);
    put("lab", filter.Lab);
    put("student_ref", filter.StudentRef);
    put("cohort", filter.Cohort);
    auto a = call<SessionsAnswer>(*this, ctx, "GET", pagePath("/v1/sessions", std::move(q), opts));
    // A failed request passes its error on unchanged. On success the page is built by moving both
    // fields out of the decoded answer.
    if (!a) return base::fail(a.error());
    return Page<Session>{std::move(a->Sessions), std::move(a->NextCursor)};
}

Result<List<Session>> Client::AllSessions(const Context& ctx, const SessionFilter& filter) const {
    // The filter stays fixed. all is handed a lambda that runs ListSessions with that filter and
    // whatever list options all passes in.
    return all<Session>(ctx, [this, &filter](const Context& c, const std::vector<ListOption>& o) {
        return ListSessions(c, filter, o);
    });
}

Result<SessionDetail> Client::GetSession(const Context& ctx, std::string_view session) const {
    return call<SessionDetail>(*this, ctx, "GET", sessionPath(session));
}

Status Client::DeleteSession(const Context& ctx, std::string_view session) const {
    return send(*this, ctx, "DELETE", sessionPath(session));
}

// Posts to the submit action with no body and decodes the answer as a Submission.
Result<Submission> Client::SubmitExam(const Context& ctx, std::string_view session) const {
    return call<Submission>(*this, ctx, "POST", sessionPath(session) + "/submit");
}

Result<std::string> Client::Exec(const Context& ctx, std::string_view session, std::string_view machine,
                                 std::int64_t timeoutSeconds, const std::vector<std::string>& command) const {
    // The command goes as a list of arguments, with the machine and timeout, in body::Exec. The
    // answer is read through callKey under "exec_id", an id to pass to GetExec or WaitExec.
    return callKey<std::string>(*this, ctx, "POST", sessionPath(session) + "/exec", "exec_id",
                                body::Exec{std::string(machine), command, timeoutSeconds});
}

// Decodes in two steps: state and error directly, and result first as raw JSON, so its shape can
// be checked before it is decoded into ExecResult.
Result<ExecStatus> Client::GetExec(const Context& ctx, std::string_view exec) const {
    // "result" is taken only when it is an object: null, absence or any
    // other form leaves no result rather than failing.
    struct Raw {
        std::string State;
        base::RawJSON Result;
        std::string Error;
        static constexpr auto fields() {
            return std::tuple{base::field("state", &Raw::State), base::field("result", &Raw::Result),
                              base::field("error", &Raw::Error)};
        }
    };
    auto raw = call<Raw>(*this, ctx, "GET", "/v1/execs/" + seg(exec));
    if (!raw) return base::fail(raw.error());
    // Result starts empty and is filled only by the object branch below.
    ExecStatus st{raw->State, std::nullopt, raw->Error};
    if (raw->Result.value.is_object()) {
        ExecResult r;
        // An object that does not decode as ExecResult fails the whole call, and the message names
        // the escaped id.
        if (auto ok = base::fromJSON(raw->Result.value, r); !ok)
            return base::failf("client: decoding GET /v1/execs/{}: {}", seg(exec), ok.error());
        st.Result = std::move(r);
    }
    return st;
}

Result<std::string> Client::CreateTunnel(const Context& ctx, std::string_view session, std::string_view machine,
                                         std::int64_t port) const {
    // The answer is read through callKey under "url" for the given machine and port.
    return callKey<std::string>(*this, ctx, "POST", sessionPath(session) + "/tunnels", "url",
                                body::Tunnel{std::string(machine), port});
}

Result<std::string> Client::PlaceSSHKey(const Context& ctx, std::string_view session, std::string_view machine,
                                        std::string_view publicKey) const {
    // Like Exec, the answer carries an "exec_id", so placing the key can be followed with GetExec
    // or WaitExec.
    return callKey<std::string>(*this, ctx, "POST", sessionPath(session) + "/ssh-keys", "exec_id",
                                body::SSHKey{std::string(machine), std::string(publicKey)});
}

Result<TasksResult> Client::ListTasks(const Context& ctx, std::string_view session) const {
    return call<TasksResult>(*this, ctx, "GET", sessionPath(session) + "/tasks");
}

Result<TasksResult> Client::StudentTasks(const Context& ctx, std::string_view session) const {
    // Same route as ListTasks, with view=student appended as a query after the escaped session
    // segment.
    return call<TasksResult>(*this, ctx, "GET", sessionPath(session) + "/tasks?view=student");
}

Result<std::string> Client::RunCheck(const Context& ctx, std::string_view session, std::string_view task) const {
    // The task id is escaped as its own segment and the answer's "check_id" is returned. WaitCheck
    // follows the check through ListTasks rather than by this id.
    return callKey<std::string>(*this, ctx, "POST", sessionPath(session) + "/tasks/" + seg(task) + "/check",
                                "check_id");
}

Result<Key> Client::CreateKey(const Context& ctx, std::string_view org, std::string_view name,
                              const List<std::string>& scopes) const {
    // The org, name and scopes all go in the body, and the answer is decoded as Key.
    return call<Key>(*this, ctx, "POST", "/v1/keys", body::NewKey{std::string(org), std::string(name), scopes});
}

Result<CLISession> Client::CreateCLISession(const Context& ctx, std::string_view hostname) const {
    return call<CLISession>(*this, ctx, "POST", "/v1/cli/sessions", body::NewCLISession{std::string(hostname)});
}

Result<CLISession> Client::GetCLISession(const Context& ctx, std::string_view id) const {
    // The CLI session id is escaped with seg, like session ids, before it joins the path.
    return call<CLISession>(*this, ctx, "GET", "/v1/cli/sessions/" + seg(id));
}

Status Client::DeleteCLISession(const Context& ctx, std::string_view id) const {
    return send(*this, ctx, "DELETE", "/v1/cli/sessions/" + seg(id));
}

Result<SavedLabList> Client::SavedLabs(const Context& ctx) const {
    return call<SavedLabList>(*this, ctx, "GET", "/v1/saved-labs");
}

Status Client::DeleteSavedLab(const Context& ctx, std::string_view id) const {
    // Saved lab ids are escaped the same way, and only the status comes back.
    return send(*this, ctx, "DELETE", "/v1/saved-labs/" + seg(id));
}

}  // namespace client
