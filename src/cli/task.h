// The task commands: a session's tasks with their progress, and their
// checks run on demand, one task or all of them in order; `task check`
// exits 0 exactly when every check it ran passed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/client.h"

namespace cli {

std::string taskTable(const client::TasksResult& r);

// One check's verdict.
struct CheckOutcome {
    std::string Task;
    std::string State;  // the task's state once its check ended
    bool Passed = false;
    std::optional<std::int64_t> LastExit;
    std::string LastOutput;
};
// Waits (at most `wait`) for the verdict of the task's check, already
// started.
base::Result<CheckOutcome> awaitCheck(const base::Context& ctx, const client::Client& c, const std::string& session,
                                      const std::string& task, base::Duration wait);
// Starts the task's check and waits (at most `wait`) for its verdict.
base::Result<CheckOutcome> runOneCheck(const base::Context& ctx, const client::Client& c, const std::string& session,
                                       const std::string& task, base::Duration wait);
// "PASS  t1 (exit 0)", and a failed check's output indented below it.
std::string checkText(const CheckOutcome& o);

std::unique_ptr<command::Command> TaskCmd();
// The hidden `tasks <session-id>` and `check <session-id> [task-id]`.
std::unique_ptr<command::Command> tasksLegacyCmd();
std::unique_ptr<command::Command> checkLegacyCmd();

}  // namespace cli
