// Waiting for asynchronous work on the platform: a session booting, a
// task's check, a command in a machine.
#include "base/duration.h"
#include "labsdk/client/client.h"
#include "labsdk/client/poll.h"

namespace client {

Waited<SessionDetail> Client::WaitReady(const Context& ctx, std::string_view session, base::Duration timeout) const {
    std::string id(session);
    // Polls GetSession. A ready session ends the wait without error. A failed or destroyed one
    // ends it with an error that includes FailureReason when there is one. Any other state keeps
    // polling. On timeout the detail comes back with an error naming its state and the timeout.
    return poll<SessionDetail, SessionDetail>(
        ctx, timeout, [&] { return GetSession(ctx, id); },
        [&](SessionDetail& d) -> std::optional<Waited<SessionDetail>> {
            if (d.State == "ready") return Waited<SessionDetail>{d, std::nullopt};
            if (d.State == "failed" || d.State == "destroyed") {
                auto err = d.FailureReason.empty()
                               ? base::errorf("session {} ended {}", id, d.State)
                               : base::errorf("session {} ended {}: {}", id, d.State, d.FailureReason);
                return Waited<SessionDetail>{d, err};
            }
            return std::nullopt;
        },
        [&](SessionDetail& d) {
            return Waited<SessionDetail>{d, base::errorf("session {} not ready after {} (state {})", id,
                                                         base::formatDuration(timeout), d.State)};
        });
}

Waited<Task> Client::WaitCheck(const Context& ctx, std::string_view session, std::string_view task,
                               base::Duration timeout) const {
    std::string sid(session), tid(task);
    // Polls the whole task list and looks the task up by ID each time. While InFlight is set the
    // wait goes on; once it clears, the task comes back. A task missing from an answer ends the
    // wait at once with an error and an empty Task.
    return poll<Task, TasksResult>(
        ctx, timeout, [&] { return ListTasks(ctx, sid); },
        [&](TasksResult& r) -> std::optional<Waited<Task>> {
            for (auto& t : r.Tasks)
                if (t.ID == tid) {
                    if (t.InFlight) return std::nullopt;
                    return Waited<Task>{t, std::nullopt};
                }
            return Waited<Task>{Task{}, base::errorf("task {} not found in session {}", tid, sid)};
        },
        [&](TasksResult&) {
            return Waited<Task>{Task{},
                                base::errorf("check {} still running after {}", tid, base::formatDuration(timeout))};
        });
}

Waited<ExecStatus> Client::WaitExec(const Context& ctx, std::string_view exec, base::Duration timeout) const {
    std::string id(exec);
    // Both done and failed end the wait without error, so a failed command shows in State and not
    // as an error. Any other state polls on until the timeout.
    return poll<ExecStatus, ExecStatus>(
        ctx, timeout, [&] { return GetExec(ctx, id); },
        [&](ExecStatus& s) -> std::optional<Waited<ExecStatus>> {
            if (s.State == "done" || s.State == "failed") return Waited<ExecStatus>{s, std::nullopt};
            return std::nullopt;
        },
        [&](ExecStatus& s) {
            return Waited<ExecStatus>{
                s, base::errorf("exec {} still {} after {}", id, s.State, base::formatDuration(timeout))};
        });
}

}  // namespace client
