// Waiting for asynchronous work on the platform: a session booting, a
// task's check, a command in a machine.
#include "base/duration.h"
#include "labsdk/client/client.h"

namespace client {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);

// The shape the waits share: the first fetch at once, the next ones 500 ms
// after the end of the previous poll. end decides on a fetched record (or
// lets the wait go on); the poll that sees the deadline passed reports the
// time-out.
template <class T, class Fetched>
Waited<T> poll(const Context& ctx, base::Duration timeout, const std::function<Result<Fetched>()>& fetch,
               const std::function<std::optional<Waited<T>>(Fetched&)>& end,
               const std::function<Waited<T>(Fetched&)>& timedOut) {
    auto deadline = base::Clock::now() + timeout;
    for (;;) {
        if (auto e = ctx.err()) return {T{}, *e};
        auto got = fetch();
        // A fetch cut short by cancellation reports the context's own error.
        if (!got) return {T{}, ctx.done() ? *ctx.err() : got.error()};
        if (auto done = end(*got)) return std::move(*done);
        if (base::Clock::now() > deadline) return timedOut(*got);
        if (!ctx.sleepFor(kPollInterval)) return {T{}, *ctx.err()};
    }
}

}  // namespace

Waited<SessionDetail> Client::WaitReady(const Context& ctx, std::string_view session, base::Duration timeout) const {
    std::string id(session);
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
