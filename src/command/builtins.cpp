// The framework's own commands: help, completion and the completion helpers.
#include <fmt/format.h>

#include "command/command.h"

namespace command {

namespace {

// Writes the text exactly as given to the command's output stream, with no newline added.
void write(Command& cmd, const std::string& text) { std::fwrite(text.data(), 1, text.size(), cmd.out()); }

std::unique_ptr<Command> helpCmd() {
    auto c = std::make_unique<Command>("help [command]", "Show the help of any command");
    c->longText = "Show the help of any command: its usage, subcommands and flags.";
    c->args = arbitraryArgs();
    // Walks the words from the root, one child per word; for "help remote add" that is root, then
    // remote, then add. The first word that names no child fails with that command's
    // unknown-command message, and an empty path prints the root's help.
    c->run = [](Command& cmd, const Args& path) -> base::Status {
        Command* target = &cmd.root();
        for (const auto& word : path) {
            Command* next = target->findChild(word);
            if (!next) return base::fail(target->unknownCommand(word));
            target = next;
        }
        write(cmd, target->helpText());
        return {};
    };
    // Resolves the words the same way, but a word that names no child gives an empty answer
    // instead of an error. Otherwise it offers each visible child whose name starts with the
    // partial word, and never files.
    c->completeArgs = [](Command& cmd, const Args& path, std::string_view toComplete) -> Completions {
        Command* target = &cmd.root();
        for (const auto& word : path)
            if (!(target = target->findChild(word))) return {{}, completeNoFiles};
        Completions out{{}, completeNoFiles};
        for (const auto& child : target->children())
            if (!child->hidden && child->name().starts_with(toComplete))
                out.items.push_back({std::string(child->name()), child->shortText});
        return out;
    };
    return c;
}

// Describes one shell that the completion command supports: its name, the function that builds its
// script, and the text that explains how to load it.
struct Shell {
    const char* name;
    std::string (*script)(std::string_view);
    const char* howTo;  // {0} is the program's name
};

constexpr Shell kShells[] = {
    {"bash", bashScript,
     "To load completions in this shell:\n\n  source <({0} completion bash)\n\n"
     "To load them in every new shell, save the script once:\n\n"
     "  {0} completion bash > /etc/bash_completion.d/{0}\n"},
    {"zsh", zshScript,
     "To load completions in this shell (compinit must have run):\n\n  source <({0} completion zsh)\n\n"
     "To load them in every new shell, save the script as _{0} in a directory of your $fpath:\n\n"
     "  {0} completion zsh > \"${{fpath[1]}}/_{0}\"\n"},
    {"fish", fishScript,
     "To load completions in this shell:\n\n  {0} completion fish | source\n\n"
     "To load them in every new shell:\n\n  {0} completion fish > ~/.config/fish/completions/{0}.fish\n"},
    {"powershell", powershellScript,
     "To load completions in this shell:\n\n  {0} completion powershell | Out-String | Invoke-Expression\n\n"
     "To load them in every new shell, add that line to your $PROFILE.\n"},
};

std::unique_ptr<Command> completionCmd(std::string_view program) {
    auto c = std::make_unique<Command>("completion", "Print the script that completes commands in your shell");
    c->longText = fmt::format(
        "Print the script that makes your shell complete {0}'s commands and flags.\n"
        "See each shell's help for how to load it.",
        program);
    for (const Shell& shell : kShells) {
        auto s = std::make_unique<Command>(shell.name, fmt::format("Print the completion script for {}", shell.name));
        s->longText = fmt::format("Print the completion script for {}.\n\n", shell.name) +
                      fmt::format(fmt::runtime(shell.howTo), program);
        s->args = noArgs();
        // Capturing by reference works because kShells lives in static storage, so each entry
        // outlives every command built from it.
        s->run = [&shell](Command& cmd, const Args&) -> base::Status {
            write(cmd, shell.script(cmd.root().name()));
            return {};
        };
        c->add(std::move(s));
    }
    return c;
}

std::unique_ptr<Command> completeCmd(const char* name, bool descriptions) {
    auto c = std::make_unique<Command>(fmt::format("{} [words...]", name), "Answer the completion scripts");
    c->hidden = true;
    // Flag parsing is turned off so that words looking like flags reach complete() untouched as
    // part of the command line being completed.
    c->disableFlagParsing = true;
    c->args = arbitraryArgs();
    c->run = [descriptions](Command& cmd, const Args& words) -> base::Status {
        write(cmd, formatCompletions(complete(cmd.root(), words), descriptions));
        return {};
    };
    return c;
}

}  // namespace

// Adds only the names the root does not already have, so a root's own help or completion command
// takes the place of the built-in one, and a second call adds nothing.
void addBuiltins(Command& root) {
    if (!root.findChild("help")) root.add(helpCmd());
    if (!root.findChild("completion")) root.add(completionCmd(root.name()));
    if (!root.findChild("__complete")) root.add(completeCmd("__complete", true));
    if (!root.findChild("__completeNoDesc")) root.add(completeCmd("__completeNoDesc", false));
}

}  // namespace command
