/*
 * Builds the organisation commands of the command line (class, invite, member, join-link,
 * exam-rules and org), each a group of leaves or a single leaf whose body fills an input struct
 * from its arguments and flags and hands it to an mcpTools handler through run. cliTools makes
 * that tools object from the stored credential, with an approval callback that asks on the
 * terminal unless --yes was given, so these commands go through the same handlers as the tools.
 * Flags are bound to state held in shared pointers captured by the bodies, so a body reads the
 * parsed values when it runs. Each answer prints as JSON under -o json or when the command has no
 * text formatter; otherwise it prints as lines from a formatter such as doneLine or inviteLines.
 */
#include "cli/org.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "cli/config.h"
#include "cli/confirm.h"
#include "cli/globals.h"
#include "cli/output.h"

namespace cli {

mcpTools cliTools(bool yes, prompt p) {
    Cred cred = Credential();
    // The callback uses only the question: the request and the other two strings are ignored, so
    // it asks the same way whatever tool calls it.
    auto ask = [yes, p](const mcp::CallRequest*, std::string_view, std::string_view question,
                        std::string_view) -> base::Result<std::optional<mcp::ToolResult>> {
        // A refusal or a prompt that cannot be answered is passed on as askYes's error; on
        // approval the callback gives an empty optional, not a ToolResult of its own.
        if (auto st = askYes(yes, question, p.in, p.out); !st) return base::fail(st.error());
        return std::nullopt;
    };
    return mcpTools{cred, client::New(cred.Base, cred.Token), {}, {}, ask};
}

// An empty value counts as the flag left out and gives an empty optional rather than an error; any
// other text must parse whole, so "tomorrow" for --expires fails naming the flag and the quoted
// value.
base::Result<std::optional<base::Time>> rfc3339(std::string_view flag, std::string_view value) {
    if (value.empty()) return std::optional<base::Time>();
    auto t = base::Time::parseRFC3339(value);
    if (!t) return base::failf("--{} {} is not an RFC 3339 time", flag, base::quote(value));
    return std::optional<base::Time>(*t);
}

// Every done name comes first, then every failure with its reason, one line each; with nothing in
// either list the text is empty.
std::string doneLine(const doneOut& out) {
    std::string text;
    for (const auto& name : out.done) text += fmt::format("done {}\n", name);
    for (const auto& [name, why] : out.failed) text += fmt::format("failed {}: {}\n", name, why);
    return text;
}

std::string okLine(const okOut&) { return "done\n"; }

// An outcome other than "invited" prints as outcome, email and reason. An invitation that was not
// emailed prints its accept link when it has one, so the person can still be sent it by hand.
std::string inviteLines(const inviteOut& out) {
    std::string text;
    for (const auto& r : out.results) {
        if (r.outcome != "invited")
            text += fmt::format("{} {} {}\n", r.outcome, r.email, r.reason);
        else if (r.email_sent)
            text += fmt::format("invited {} (emailed)\n", r.email);
        else if (!r.link.empty())
            text += fmt::format("invited {} (not emailed) accept: {}\n", r.email, r.link);
        else
            text += fmt::format("invited {} (not emailed)\n", r.email);
    }
    return text;
}

namespace {

using command::Args;
using command::Command;

// Every handler run can call has this shape: a const member of mcpTools taking the context, an MCP
// request and the input.
template <class In, class Out>
using handlerOf = mcp::Outcome<Out> (mcpTools::*)(const base::Context&, const mcp::CallRequest*, const In&) const;

// Runs the tool's handler with the command's approval and prints its
// answer: as JSON with -o json or when the command has no text of its own.
template <class In, class Out>
base::Status run(Command& cmd, bool yes, handlerOf<In, Out> handler, const In& in,
                 std::function<std::string(const Out&)> text = nullptr) {
    // A fresh tools object is built for each run. Its prompts read standard input and write to the
    // command's error stream, apart from the answer written to its output.
    mcpTools tools = cliTools(yes, {STDIN_FILENO, cmd.err()});
    // There is no MCP request here, so nullptr goes in; the approval callback never reads it.
    auto o = (tools.*handler)(cmd.context(), nullptr, in);
    if (!o) return base::fail(o.error());
    if (output == "json" || !text) return emitJSON(cmd.out(), base::toJSON(o->out));
    return writeOut(cmd.out(), text(o->out));
}

std::unique_ptr<Command> leaf(std::string use, std::string shortText, command::ArgRule args, Command::RunFn body) {
    auto cmd = std::make_unique<Command>(std::move(use), std::move(shortText));
    cmd->args = std::move(args);
    cmd->run = std::move(body);
    return cmd;
}

// Fields are separated by two spaces, one class to a line; an empty list prints nothing.
std::string classLines(const classesOut& out) {
    std::string text;
    for (const auto& c : out.classes)
        text += fmt::format("{}  {}  {} students  {} teachers  {} labs\n", c.ID, c.Name, c.StudentCount, c.TeacherCount,
                            c.LabCount);
    return text;
}

// A whole number in decimal, with an optional sign.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    // std::from_chars takes a leading '-' but not a '+', so a '+' is dropped first. A '-' straight
    // after it is refused, or "+-5" would read as -5.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return std::nullopt;
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Empty text, a value out of range of int64 and trailing text all fail: "12%" stops before the
    // '%', so end falls short of the string's end.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::unique_ptr<Command> classCmd() {
    auto group = std::make_unique<Command>("class", "List, create and set up your organisation's classes");
    // One bool backs the --yes flag of each writing subcommand; only the subcommand being run
    // parses its flags.
    auto yes = std::make_shared<bool>(false);

    group->add(leaf("ls", "List the classes you can see", command::noArgs(), [](Command& cmd, const Args&) {
        return run<classIn, classesOut>(cmd, false, &mcpTools::classes, {}, classLines);
    }));
    group->add(leaf("show <class>", "A class's people, labs, courses, progress and live sessions",
                    command::exactArgs(1), [](Command& cmd, const Args& args) {
                        // With no formatter, show always prints the class as JSON, though it uses
                        // the same handler as ls.
                        return run<classIn, classesOut>(cmd, false, &mcpTools::classes, {args[0]});
                    }));

    auto create = leaf("create <name>", "Create a class", command::exactArgs(1), [yes](Command& cmd, const Args& args) {
        return run<classCreateIn, classOut>(cmd, *yes, &mcpTools::class_create, {args[0]},
                                            [](const classOut& o) { return "created " + o.name + " " + o.id + "\n"; });
    });
    yesFlag(*create, yes.get());
    group->add(std::move(create));

    auto rename =
        leaf("rename <class> <name>", "Rename a class", command::exactArgs(2), [yes](Command& cmd, const Args& args) {
            return run<classRenameIn, classOut>(cmd, *yes, &mcpTools::class_rename, {args[0], args[1]},
                                                [](const classOut& o) { return "renamed to " + o.name + "\n"; });
        });
    yesFlag(*rename, yes.get());
    group->add(std::move(rename));

    auto add = leaf("add <class> <username>...",
                    "Add members to a class: a teacher of the organisation teaches it, anyone else is a student",
                    command::minimumArgs(2), [yes](Command& cmd, const Args& args) {
                        // minimumArgs(2) ensures a class and at least one username; every argument
                        // after the first is a username.
                        classAddIn in{args[0], {args.begin() + 1, args.end()}};
                        return run<classAddIn, doneOut>(cmd, *yes, &mcpTools::class_add_people, in, doneLine);
                    });
    yesFlag(*add, yes.get());
    group->add(std::move(add));

    // These vectors are shared so that each repeat of --lab or --course adds to the list the body
    // reads when it runs.
    auto labs = std::make_shared<std::vector<std::string>>();
    auto courses = std::make_shared<std::vector<std::string>>();
    auto assign = leaf("assign <class> [--lab <slug>]... [--course <slug>]...", "Assign labs and courses to a class",
                       command::exactArgs(1), [yes, labs, courses](Command& cmd, const Args& args) {
                           classAssignIn in{args[0], *labs, *courses};
                           return run<classAssignIn, doneOut>(cmd, *yes, &mcpTools::class_assign, in, doneLine);
                       });
    assign->flags().addStrings(labs.get(), "lab", 0, "a lab slug (repeat for more)");
    assign->flags().addStrings(courses.get(), "course", 0, "a course slug (repeat for more)");
    yesFlag(*assign, yes.get());
    group->add(std::move(assign));
    return group;
}

std::unique_ptr<Command> inviteCmd() {
    struct flags {
        bool yes = false;
        std::string role, cls;
    };
    // The flag struct is held in a shared pointer so the body and the flag bindings share it after
    // inviteCmd returns.
    auto f = std::make_shared<flags>();
    auto cmd =
        leaf("invite <email>...", "Invite people to your organisation, or into a class", command::minimumArgs(1),
             [f](Command& cmd, const Args& args) {
                 // Every argument is an email; the role is "member" unless --role says otherwise,
                 // and an empty class is passed on as it stands.
                 return run<inviteIn, inviteOut>(cmd, f->yes, &mcpTools::invite, {args, f->role, f->cls}, inviteLines);
             });
    cmd->flags().addString(&f->role, "role", 0, "member", "member, teacher or owner");
    cmd->flags().addString(&f->cls, "class", 0, "", "a class id or name to put them in");
    yesFlag(*cmd, &f->yes);
    return cmd;
}

std::unique_ptr<Command> memberCmd() {
    auto group = std::make_unique<Command>("member", "A member's assigned labs and exam time");
    auto yes = std::make_shared<bool>(false);

    group->add(leaf(
        "labs <username>", "The labs assigned to a member", command::exactArgs(1), [](Command& cmd, const Args& args) {
            return run<peopleIn, peopleOut>(cmd, false, &mcpTools::people, {args[0]}, [](const peopleOut& o) {
                // One lab per line; with no labs this prints a single empty line.
                return fmt::format("{}\n", fmt::join(o.assigned_labs, "\n"));
            });
        }));

    auto assign =
        leaf("assign <username> <lab>", "Mark a published lab as assigned to a member", command::exactArgs(2),
             [yes](Command& cmd, const Args& args) {
                 return run<memberLabIn, okOut>(cmd, *yes, &mcpTools::member_assign_lab, {args[0], args[1]}, okLine);
             });
    yesFlag(*assign, yes.get());
    group->add(std::move(assign));

    auto extra =
        leaf("extra-time <username> <percent>", "Set a member's extra time on exams", command::exactArgs(2),
             [yes](Command& cmd, const Args& args) -> base::Status {
                 // The percent is parsed before any call, so bad text fails without reaching the
                 // handler; a sign is allowed and no range is checked here.
                 auto percent = wholeNumber(args[1]);
                 if (!percent) return base::failf("percent {} is not a whole number", base::quote(args[1]));
                 return run<extraTimeIn, okOut>(cmd, *yes, &mcpTools::member_extra_time, {args[0], *percent}, okLine);
             });
    yesFlag(*extra, yes.get());
    group->add(std::move(extra));
    return group;
}

// The organisation's settings, listed whole: the join links and exam rules
// are sections of it.
Command::RunFn showOrg() {
    // join-link ls, exam-rules ls and org show each run this same org handler with no formatter,
    // so all three print the whole settings as JSON.
    return [](Command& cmd, const Args&) { return run<none, orgOut>(cmd, false, &mcpTools::org, {}); };
}

std::unique_ptr<Command> joinLinkCmd() {
    auto group = std::make_unique<Command>("join-link", "List and create the links people join your organisation by");
    struct flags {
        bool yes = false;
        std::string label, expires, cls;
        std::int64_t maxUses = 0;
    };
    auto f = std::make_shared<flags>();
    auto create = leaf("create", "Create a join link and print it", command::noArgs(),
                       [f](Command& cmd, const Args&) -> base::Status {
                           // With no --expires the link is created with no expiry time.
                           auto expires = rfc3339("expires", f->expires);
                           if (!expires) return base::fail(expires.error());
                           joinLinkIn in{f->label, f->maxUses, *expires, f->cls};
                           return run<joinLinkIn, joinLinkOut>(cmd, f->yes, &mcpTools::join_link_create, in,
                                                               [](const joinLinkOut& o) { return o.link + "\n"; });
                       });
    create->flags().addString(&f->label, "label", 0, "", "a note for you");
    // --max-uses defaults to 0 and is passed on as it is; this code gives 0 no meaning of its own.
    create->flags().addInt(&f->maxUses, "max-uses", 0, 0, "how many people may join by it");
    create->flags().addString(&f->expires, "expires", 0, "", "when it stops working (RFC 3339)");
    create->flags().addString(&f->cls, "class", 0, "", "a class id or name whoever joins is put in");
    yesFlag(*create, &f->yes);
    group->add(std::move(create));
    group->add(
        leaf("ls", "List the organisation's live join links (with its other settings)", command::noArgs(), showOrg()));
    return group;
}

std::unique_ptr<Command> examRulesCmd() {
    auto group = std::make_unique<Command>("exam-rules", "List and set exam attempts, windows and pass marks");
    struct flags {
        bool yes = false;
        std::int64_t attempts = 0, passMark = 0;
        std::string opens, closes;
    };
    auto f = std::make_shared<flags>();
    auto set = leaf("set <lab>", "Set an exam's rules; a rule left out keeps its value", command::exactArgs(1),
                    [f](Command& cmd, const Args& args) -> base::Status {
                        // Every rule starts empty, so a flag left out leaves its value unchanged.
                        examRulesIn in{args[0], {}, {}, {}, {}};
                        // A rule is given only when its flag is, 0 included.
                        if (cmd.flagChanged("attempts")) in.attempts = f->attempts;
                        if (cmd.flagChanged("pass-mark")) in.pass_mark = f->passMark;
                        auto opens = rfc3339("opens", f->opens);
                        if (!opens) return base::fail(opens.error());
                        auto closes = rfc3339("closes", f->closes);
                        if (!closes) return base::fail(closes.error());
                        // Unlike the numbers, a time is set only when its text is not empty: a
                        // flag given as an empty string reads the same as one left out.
                        in.opens_at = *opens;
                        in.closes_at = *closes;
                        // No formatter is given, so the updated rules always print as JSON.
                        return run<examRulesIn, examRulesRow>(cmd, f->yes, &mcpTools::exam_rules_set, in);
                    });
    set->flags().addInt(&f->attempts, "attempts", 0, 0, "attempts allowed");
    set->flags().addInt(&f->passMark, "pass-mark", 0, 0, "pass mark in percent");
    set->flags().addString(&f->opens, "opens", 0, "", "when it opens (RFC 3339)");
    set->flags().addString(&f->closes, "closes", 0, "", "when it closes (RFC 3339)");
    yesFlag(*set, &f->yes);
    group->add(std::move(set));
    group->add(
        leaf("ls", "List the exam rules (with the organisation's other settings)", command::noArgs(), showOrg()));
    return group;
}

std::unique_ptr<Command> orgCmd() {
    auto group = std::make_unique<Command>("org", "Your organisation's settings");
    auto yes = std::make_shared<bool>(false);
    auto describe = leaf("describe <text>", "Set the organisation's one-line description", command::exactArgs(1),
                         [yes](Command& cmd, const Args& args) {
                             return run<describeIn, okOut>(cmd, *yes, &mcpTools::org_describe, {args[0]}, okLine);
                         });
    yesFlag(*describe, yes.get());
    group->add(std::move(describe));
    group->add(leaf("show", "The description, quotas, pending invitations, live join links and exam rules",
                    command::noArgs(), showOrg()));
    return group;
}

}  // namespace

// The top-level commands are returned in this order, each built fresh with its own flag state.
std::vector<std::unique_ptr<command::Command>> OrgCmds() {
    std::vector<std::unique_ptr<command::Command>> cmds;
    cmds.push_back(classCmd());
    cmds.push_back(inviteCmd());
    cmds.push_back(memberCmd());
    cmds.push_back(joinLinkCmd());
    cmds.push_back(examRulesCmd());
    cmds.push_back(orgCmd());
    return cmds;
}

}  // namespace cli
