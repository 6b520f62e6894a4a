#include "cli/root.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "base/quote.h"
#include "cli/auth.h"
#include "cli/config.h"
#include "cli/course.h"
#include "cli/exec.h"
#include "cli/globals.h"
#include "cli/imagecmds.h"
#include "cli/lab.h"
#include "cli/mcp.h"
#include "cli/org.h"
#include "cli/saved.h"
#include "cli/sessioncmd.h"
#include "cli/sshcmd.h"
#include "cli/task.h"
#include "cli/update.h"

namespace cli {

namespace {

base::Status preRun(command::Command& cmd, const command::Args&) {
    if (output != "text" && output != "json")
        return base::failf("--output must be text or json, got {}", base::quote(output));
    return credentialGate(cmd);
}

}  // namespace

std::unique_ptr<command::Command> Root(std::string name, std::string shortText) {
    binary = name;
    auto root = std::make_unique<command::Command>(std::move(name), std::move(shortText));
    root->version = buildVersion;
    root->silenceErrors = true;
    root->silenceUsage = true;
    root->persistentFlags()
        .addString(&output, "output", 'o', "text", "output format: text or json")
        .completeWith({"text", "json"});
    root->persistentPreRun = preRun;
    return root;
}

std::unique_ptr<command::Command> RuvictlTree() {
    auto root = Root("ruvictl", "ruvi Labs author CLI");
    shortLabNames = true;
    // Help lists the children in the order they are added; the hidden
    // legacy forms come last.
    root->add(AuthCmd());
    root->add(LabCmd());
    root->add(SessionCmd());
    root->add(sshCmd());
    root->add(sshProxyCmd());
    root->add(portForwardCmd());
    root->add(sshKeyCmd());
    root->add(tunnelCmd());
    root->add(execCmd("exec <session-id> -- <command...>", 2));
    root->add(TaskCmd());
    root->add(ImageCmd());
    root->add(McpCmd());
    root->add(startCmd());
    root->add(UpdateCmd());
    root->add(SavedCmd());
    root->add(CourseCmd());
    root->add(OrgCmds());
    root->add(LegacyCmds());
    return root;
}

std::vector<std::unique_ptr<command::Command>> LegacyCmds() {
    // Each is the command of its modern form built again with its legacy
    // use line, and hidden.
    std::vector<std::unique_ptr<command::Command>> cmds;
    cmds.push_back(sessionCreateCmd("up", true));
    cmds.push_back(sessionLsCmd("ls", true));
    cmds.push_back(sessionDestroyCmd("down [session-id]", true));
    cmds.push_back(labValidateCmd("validate", true));
    cmds.push_back(tasksLegacyCmd());
    cmds.push_back(checkLegacyCmd());
    return cmds;
}

bool frameworkBuiltin(const command::Command& cmd) {
    std::string_view name = cmd.name();
    if (name == "help" || name == "__complete" || name == "__completeNoDesc") return true;
    return cmd.parent() && cmd.parent()->name() == "completion";
}

base::Status credentialGate(const command::Command& cmd) {
    if (frameworkBuiltin(cmd)) return {};
    if (binary == "ruvi-admin") {
        const char* token = std::getenv("RUVI_TOKEN");
        if (token && *token) return {};
        return base::fail("set RUVI_TOKEN to the operator token");
    }
    if (cmd.hasAnnotation(noSignIn)) return {};
    if (Credential().Kind == "none") return base::fail("not signed in: run ruvictl auth login, or set RUVI_TOKEN");
    return {};
}

base::Status runChecked(command::Command& root, std::FILE* err) {
    root.setErr(err);
    warnings = err;
    removeAside();
    ReleaseCheckRun check(root);
    if (auto st = root.execute(); !st) return st;
    check.notify(err);
    return {};
}

void exitWith(const base::Error& err) {
    std::fflush(stdout);
    // An exit status without a message (exec passing on the remote
    // command's status) prints nothing.
    if (!err.message().empty()) {
        // Messages carry names and texts from labs, images and servers: they
        // must not reach the terminal as control sequences.
        std::string line = base::escapeControls(err.message(), true) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const exitCodeError* code = base::findError<exitCodeError>(err);
    endProcess(code ? code->code : 1);
}

void ExecuteChecked(command::Command& root) {
    if (auto st = runChecked(root, stderr); !st) exitWith(st.error());
}

namespace {

// Memory ran out: say so without asking for more.
[[noreturn]] void exitOutOfMemory() {
    std::fflush(stdout);
    std::fputs("out of memory\n", stderr);
    std::_Exit(1);
}

// What an exception that escaped says of itself.
std::string exceptionText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown exception";
}

// An exception that ends a thread of ours (or leaves a noexcept function)
// is still an error with status 1, not an abort.
[[noreturn]] void onTerminate() {
    auto e = std::current_exception();
    if (!e) std::abort();  // not an exception: a fault of the program itself
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        exitOutOfMemory();
    } catch (...) {
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", base::escapeControls(exceptionText(e), true).c_str());
    std::_Exit(1);
}

}  // namespace

int Main(int argc, char** argv) {
    std::set_terminate(onTerminate);
    // Whatever a library throws past a command, memory running out
    // included, ends the program as an error with status 1.
    try {
        initColour();
        auto root = RuvictlTree();
        root->setArgs(std::vector<std::string>(argv + 1, argv + argc));
        ExecuteChecked(*root);
    } catch (const std::bad_alloc&) {
        exitOutOfMemory();
    } catch (...) {
        exitWith(base::Error(exceptionText(std::current_exception())));
    }
    endProcess(0);
}

}  // namespace cli
