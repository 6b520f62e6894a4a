// Where ruvictl keeps its own SSH key and known hosts, and the ready-made
// `ssh` lines printed wherever a session machine can be reached.
#pragma once

#include <string>
#include <string_view>

#include "labsdk/client/records.h"

namespace cli {

// <config home>/ruvi/ssh; empty when there is no config home.
std::string sshDir();
// The private key's path when the key has been made, else empty.
std::string madeKey();

// "ssh [-i identity ]-p port student@host", the identity single-quoted for
// a shell unless it is plain.
std::string sshLine(std::string_view identity, std::string_view host, std::int64_t port);
// The line of the machine's first mapped tcp/22 exposure, or empty.
std::string mappedSSH(std::string_view identity, const client::Machine& m);

}  // namespace cli
