// The text forms of sessions: the table of `session ls` and the summary
// that `session create`, `start` and `session describe` print. Everything
// here builds strings; tables go through grid, so colour follows its rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/output.h"
#include "labsdk/client/records.h"

namespace cli {

// "32" ready, "31" failed, "2" expiring and destroyed, "33" otherwise.
std::string stateColour(std::string_view state);

std::string sessionTable(const std::vector<client::Session>& sessions);
// "box 10.0.0.2, web 10.0.0.3"
std::string sessionAddresses(const std::vector<client::SessionAddress>& addresses);
// The head line, then the cockpit link, student token, published ports, SSH
// lines, task progress, exam state and boot diagnostics. took is zero when
// there is no time to show; token may be empty.
std::string sessionSummary(base::Duration took, std::string_view token, const client::SessionDetail& d);

// Where an exposure is reached: its URL, or "tcp 22 -> host:port".
std::string exposureTarget(const client::Exposure& e);
// "ruvictl ssh <id>" when a machine takes SSH, then the mapped ssh lines.
std::vector<std::string> sshRows(std::string_view shortID, const client::SessionDetail& d);
// "submitted by the ... at ..." with the score, or empty.
std::string examLine(const client::SessionDetail& d);
// Boot progress, the failure and the init scripts' results.
std::vector<std::vector<gcell>> initRows(const client::SessionDetail& d);
// "box 10_setup done, exit 0, 1.234s"
std::string initRunLine(const client::InitRun& r);
// The last n lines of text (all when n is negative or not below the count).
std::vector<std::string> lastLines(std::string_view text, int n);

}  // namespace cli
