// The configuration file and the credential every platform command uses.
#pragma once

#include <string>

#include "base/error.h"

namespace cli {

// The configuration file's record; keys "api", "session_id", "token", in
// that order when written.
struct Config {
    std::string API;
    std::string SessionID;
    std::string Token;
};

// The resolved credential. Kind is "env", "session" or "none".
struct Cred {
    std::string Base;
    std::string Token;
    std::string Kind;
    std::string ID;
};

// <config home>/ruvictl/config.yaml, or empty when there is no home.
std::string ConfigPath();
base::Result<Config> LoadConfig();
base::Status SaveConfig(const Config& c);
// Never fails: an unreadable or malformed file counts as empty.
Cred Credential();

}  // namespace cli
