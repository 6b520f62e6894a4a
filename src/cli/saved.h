// Saved labs: the copies of a saved lab's disk the platform keeps for the
// signed-in user, in every place; `saved ls` lists them, `saved rm` deletes
// one (its passed tasks stay).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "command/command.h"
#include "labsdk/client/records.h"

namespace cli {

std::string savedTable(const client::SavedLabList& l);

// Deletes the one copy of slug (in place, when given) through del and
// returns it; nothing is deleted unless exactly one copy matches.
base::Result<client::SavedLab> removeSaved(const client::SavedLabList& l, const std::string& slug,
                                           const std::string& place,
                                           const std::function<base::Status(const std::string& id)>& del);

std::unique_ptr<command::Command> SavedCmd();

}  // namespace cli
