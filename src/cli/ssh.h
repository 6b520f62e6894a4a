// ruvictl's own SSH key pair and known-hosts file, the placement of a public
// key in a session machine, and the argument list of the system's `ssh`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/report.h"
#include "cli/sshfiles.h"
#include "labsdk/client/client.h"

namespace cli {

// Makes an Ed25519 key pair at path (the private key, 0600) and path +
// ".pub" (0644), creating the directory (0700); returns the public line
// "ssh-ed25519 AAAA... ruvictl\n".
base::Result<std::string> makeKey(const std::string& path);

struct PlayerKey {
    std::string publicKey;  // the public key file's text
    std::string identity;   // the private half, for ssh
};

// The key to place: the given public key file, or ruvictl's own (made on
// first use, which the report is told).
base::Result<PlayerKey> playerKey(const std::string& publicKeyPath, base::Report& report);

// Places the public key in the machine and waits for the placement to end,
// polling 150 ms after the request, then 100 ms later each time up to 1 s
// apart, for at most `limit`.
base::Status placeKey(const base::Context& ctx, const client::Client& c, std::string_view session,
                      std::string_view machine, std::string_view publicKey,
                      base::Duration limit = std::chrono::seconds(30));

// The session's full id (resolved among the ready sessions) and the
// machine: the given one unchecked, else the session's only machine.
struct SessionMachine {
    std::string session, machine;
};
base::Result<SessionMachine> sessionMachine(const base::Context& ctx, const client::Client& c, std::string_view text,
                                            const std::string& machine);

// The session's machine with the player's key placed in it, and the
// identity that logs in with that key.
struct Placed {
    std::string session, machine, identity;
};
base::Result<Placed> placed(const base::Context& ctx, const client::Client& c, base::Report& report,
                            std::string_view text, const std::string& machine, const std::string& publicKeyPath);

// The arguments of `ssh` that reach the machine through `self tunnel`, then
// `extra`. Creates the SSH directory (0700), where ssh records host keys.
base::Result<std::vector<std::string>> sshArgs(const std::string& self, const std::string& session,
                                               const std::string& machine, const std::string& identity,
                                               const std::vector<std::string>& extra);

}  // namespace cli
