// The program's root: the command tree, the hook that runs before every
// command, and the one place where a failed command becomes a message and an
// exit status.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "command/command.h"

namespace cli {

// The annotation of commands that run without any credential.
inline constexpr std::string_view noSignIn = "ruvi-no-sign-in";

// An error that ends the process with its own exit status, found anywhere
// in the chain of wrapped causes.
struct exitCodeError : base::ErrorNode {
    int code;
    exitCodeError(int code, std::string msg) : ErrorNode(std::move(msg)), code(code) {}
};

// An error whose message is a whole sentence (capitalised, with its full
// stop), printed as it stands.
template <class... A>
base::Error sentence(fmt::format_string<A...> f, A&&... args) {
    return base::errorf(f, std::forward<A>(args)...);
}

// The root command: version, the global -o/--output flag, the pre-run hook,
// and the framework's own error printing switched off. Sets `binary`.
std::unique_ptr<command::Command> Root(std::string name, std::string shortText);
// The author CLI's whole tree.
std::unique_ptr<command::Command> RuvictlTree();
// Hidden top-level commands kept for older scripts.
std::vector<std::unique_ptr<command::Command>> LegacyCmds();

// help, the completion helpers and the completion scripts.
bool frameworkBuiltin(const command::Command& cmd);
// Does the command about to run have the credential it needs?
base::Status credentialGate(const command::Command& cmd);

// Runs the tree on its arguments, the framework's own messages going to err.
base::Status runChecked(command::Command& root, std::FILE* err);
// Prints the message on standard error and ends the process with the code of
// the first exitCodeError in the chain, else 1.
[[noreturn]] void exitWith(const base::Error& err);
// runChecked, then exitWith on failure; returns on success.
void ExecuteChecked(command::Command& root);

// The entry: builds the tree and runs it on the process's arguments.
int Main(int argc, char** argv);

}  // namespace cli
