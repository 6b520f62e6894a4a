// The pieces the organisation change tools build their questions, command
// lines and requests from: plain functions, shared with the organisation
// commands and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cli/orgtoolrecords.h"
#include "labsdk/client/org_records.h"

namespace cli {

// One word of a shell command line: unchanged when it is made only of
// letters, digits and "-_.:/@+,=", else in single quotes.
std::string shellArg(std::string_view text);
// "ruvictl" and the arguments, each through shellArg.
std::string command(const std::vector<std::string>& args);
// Each text as %q quotes it, joined by ", ".
std::string quoted(const std::vector<std::string>& texts);

// Every slug of the kind ("lab" or "course") is a slug; the first that is
// not is the error.
base::Status checkSlugs(std::string_view kind, const std::vector<std::string>& slugs);
// The addresses trimmed, the empty ones and repeats (ignoring case)
// dropped, in order and as first written.
std::vector<std::string> cleanEmails(const std::vector<std::string>& addresses);
// Refuses the first address that cannot be one.
base::Status checkEmails(const std::vector<std::string>& addresses);
// The cleaned addresses and the role ("member" when none), checked.
base::Result<std::pair<std::vector<std::string>, std::string>> inviteArgs(const std::vector<std::string>& addresses,
                                                                          std::string_view role);
// The platform's invitation results as the tools answer them; base is the
// platform's address, for the acceptance links.
inviteOut inviteRows(std::string_view base, const std::vector<client::InviteResult>& results);

// Times and numbers in questions: "none" when absent.
std::string showTime(const std::optional<base::Time>& t);
std::string showInt(const std::optional<std::int64_t>& n);
// The rules after the change, and the command line's arguments for it.
std::pair<client::ExamRules, std::vector<std::string>> mergeRules(const client::ExamRules& current,
                                                                  const examRulesIn& in);
// Who will see what a class is given.
std::string whoSees(std::int64_t students);

// The links people accept an invitation and join by.
std::string acceptURL(std::string_view base, std::string_view token);
std::string joinURL(std::string_view base, std::string_view token);

}  // namespace cli
