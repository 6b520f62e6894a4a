// The organisation change tools. Each checks its input, resolves the class
// and members it names, and asks the person to approve the exact change
// (with the equivalent command line) before anything reaches the platform.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/url.h"
#include "base/utf8.h"
#include "cli/mcp.h"
#include "cli/mcporg.h"

namespace cli {

// Unlike shellQuote, a "%" is quoted.
std::string shellArg(std::string_view text) { return base::shellQuote(text, "-_.:/@+,="); }

// Builds the command line shown beside an approval question. Example: {"class", "create", "Year
// 9"} gives ruvictl class create 'Year 9', because the space forces quotes.
std::string command(const std::vector<std::string>& args) {
    std::string out = "ruvictl";
    for (const auto& a : args) out += " " + shellArg(a);
    return out;
}

// Each text goes through base::quote, and the results are joined with ", ".
std::string quoted(const std::vector<std::string>& texts) {
    std::vector<std::string> q;
    for (const auto& t : texts) q.push_back(base::quote(t));
    return fmt::format("{}", fmt::join(q, ", "));
}

namespace {

// "^[a-z0-9][a-z0-9-]{0,127}$"
bool isSlug(std::string_view s) {
    // Only lowercase ASCII letters and digits count, so uppercase, "_" and non-ASCII bytes fail.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character may not be '-', and the length is 1 to 128 bytes. Example: "net-101"
    // passes, while "-net" and "Net" fail.
    if (s.empty() || s.size() > 128 || !alnum(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Covers C0 controls below 0x20, DEL and the C1 range up to 0x9F.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

// Rebuilds the time from its Unix seconds, then formats it as RFC 3339. Questions and command
// lines both use it, so they show the same text for one time.
std::string utcSeconds(const base::Time& t) { return base::Time::fromUnix(t.unix()).formatRFC3339(); }

// Drops at most one trailing slash.
std::string withoutSlash(std::string_view base) {
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

// Asks the person through the tools' approval function. A result to answer
// with (the pending form) or the refusal ends the tool; nothing means go on.
template <class Out>
std::optional<mcp::Outcome<Out>> unapproved(const mcpTools& t, const mcp::CallRequest* req, std::string_view action,
                                            std::string_view question, const std::vector<std::string>& args) {
    // ask gets the action, the question and the command line for doing it by hand. An error from
    // ask becomes the tool's failure. A value inside means a pending form to send back. An empty
    // value means approved, and the caller goes on to the platform call.
    auto asked = t.ask(req, action, question, command(args));
    if (!asked) return mcp::Outcome<Out>(base::fail(asked.error()));
    if (*asked) return mcp::Outcome<Out>(mcp::Reply<Out>{.ready = std::move(**asked)});
    return std::nullopt;
}

// Wraps a finished result as the reply's out.
template <class Out>
mcp::Outcome<Out> answer(Out out) {
    return mcp::Reply<Out>{.out = std::move(out)};
}

}  // namespace

// Stops at the first bad slug; an empty list passes.
base::Status checkSlugs(std::string_view kind, const std::vector<std::string>& slugs) {
    for (const auto& s : slugs)
        if (!isSlug(s)) return base::failf("{} is not a {} slug", base::quote(s), kind);
    return {};
}

// Example: {" A@b ", "a@B", ""} keeps only "A@b". The first is trimmed, the second repeats it
// ignoring case, and the third is blank. Each address is compared against everything kept so far.
std::vector<std::string> cleanEmails(const std::vector<std::string>& addresses) {
    std::vector<std::string> kept;
    for (const auto& given : addresses) {
        std::string_view a = base::trimSpace(given);
        if (a.empty()) continue;
        if (std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return base::equalFold(k, a); }))
            kept.emplace_back(a);
    }
    return kept;
}

// An address is refused at 255 bytes or more, with anything but exactly one '@', or when it starts
// with '-'. Otherwise it is decoded rune by rune until the first space or control character
// refuses it.
base::Status checkEmails(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
        bool refused = a.size() >= 255 || std::count(a.begin(), a.end(), '@') != 1 || a.starts_with('-');
        for (std::size_t i = 0, len = 0; !refused && i < a.size(); i += len) {
            char32_t r = base::decodeRune(a, i, len);
            refused = base::isSpace(r) || isControl(r);
        }
        if (refused) return base::failf("{} is not an address", base::quote(a));
    }
    return {};
}

// Cleaning comes first, so a list of only blanks fails as empty before the role or the addresses
// are checked. An empty role becomes "member", and any role other than member, teacher or owner is
// refused.
base::Result<std::pair<std::vector<std::string>, std::string>> inviteArgs(const std::vector<std::string>& addresses,
                                                                          std::string_view role) {
    auto cleaned = cleanEmails(addresses);
    if (cleaned.empty()) return base::fail("name at least one address");
    std::string r = role.empty() ? "member" : std::string(role);
    if (r != "member" && r != "teacher" && r != "owner")
        return base::failf("role {} is not member, teacher or owner", base::quote(r));
    if (auto st = checkEmails(cleaned); !st) return base::fail(st.error());
    return std::pair{std::move(cleaned), std::move(r)};
}

// The token is query-escaped, and a base ending in a slash still gives a single slash before
// "invite".
std::string acceptURL(std::string_view base, std::string_view token) {
    return withoutSlash(base) + "/invite?token=" + base::queryEscape(token);
}

std::string joinURL(std::string_view base, std::string_view token) {
    return withoutSlash(base) + "/join?token=" + base::queryEscape(token);
}

// A row gets an acceptance link only when the platform returned a token and did not email it. The
// note is added when at least one result with outcome "invited" was not emailed.
inviteOut inviteRows(std::string_view base, const std::vector<client::InviteResult>& results) {
    inviteOut out;
    bool unsent = false;
    for (const auto& r : results) {
        inviteResultRow row{r.Email, r.Outcome, r.Reason, r.EmailSent, ""};
        if (!r.Token.empty() && !r.EmailSent) row.link = acceptURL(base, r.Token);
        unsent = unsent || (r.Outcome == "invited" && !r.EmailSent);
        out.results.push_back(std::move(row));
    }
    if (unsent)
        out.note =
            "Some invitations were not emailed. Send each its link yourself; a link with none is on the Members page.";
    return out;
}

std::string showTime(const std::optional<base::Time>& t) { return t ? utcSeconds(*t) : "none"; }

std::string showInt(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "none"; }

// Starts from the current rules and overrides only the fields the input gives, adding the matching
// flag for each. Example: only attempts = 3 gives the args exam-rules set <lab> --attempts 3, and
// next equals current except for Attempts 3.
std::pair<client::ExamRules, std::vector<std::string>> mergeRules(const client::ExamRules& current,
                                                                  const examRulesIn& in) {
    client::ExamRules next = current;
    std::vector<std::string> args{"exam-rules", "set", in.lab};
    if (in.attempts) {
        args.insert(args.end(), {"--attempts", std::to_string(*in.attempts)});
        next.Attempts = in.attempts;
    }
    if (in.opens_at) {
        args.insert(args.end(), {"--opens", showTime(in.opens_at)});
        next.OpensAt = in.opens_at;
    }
    if (in.closes_at) {
        args.insert(args.end(), {"--closes", showTime(in.closes_at)});
        next.ClosesAt = in.closes_at;
    }
    if (in.pass_mark) {
        args.insert(args.end(), {"--pass-mark", std::to_string(*in.pass_mark)});
        next.PassMark = in.pass_mark;
    }
    return {std::move(next), std::move(args)};
}

// 0 gives "It has no students yet.", 1 gives "Its 1 student will see them." and 2 gives "Its 2
// students will see them."
std::string whoSees(std::int64_t students) {
    if (students == 0) return "It has no students yet.";
    return fmt::format("Its {} student{} will see them.", students, students == 1 ? "" : "s");
}

// The class invite call is used only for a class invitation with role member. Every other case,
// with or without a class, goes through InviteMany with the class id, which may be empty.
base::Result<client::List<client::InviteResult>> mcpTools::sendInvites(const base::Context& ctx, std::string_view org,
                                                                       const std::vector<std::string>& addresses,
                                                                       std::string_view role,
                                                                       std::string_view classID) const {
    // Whoever a class invitation brings in joins as a member.
    if (!classID.empty() && role == "member") return c.InviteToClass(ctx, org, classID, addresses);
    return c.InviteMany(ctx, org, addresses, role, classID);
}

// The name is trimmed once, and that same text goes into the action, the question and the command
// line.
mcp::Outcome<classOut> mcpTools::class_create(const base::Context& ctx, Req req, const classCreateIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    std::string name(base::trimSpace(in.name));
    if (auto stop = unapproved<classOut>(*this, req, "class_create " + name,
                                         fmt::format("Create the class {} in {}?", base::quote(name), s->Org),
                                         {"class", "create", name}))
        return std::move(*stop);
    auto made = c.CreateClass(ctx, s->Org, name);
    if (!made) return base::fail(made.error());
    return answer(classOut{made->ID, made->Name});
}

mcp::Outcome<classOut> mcpTools::class_rename(const base::Context& ctx, Req req, const classRenameIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    // The class is resolved before asking, so the question shows its current name and the command
    // line uses its id.
    auto cls = resolveClass(ctx, s->Org, in.cls);
    if (!cls) return base::fail(cls.error());
    std::string name(base::trimSpace(in.name));
    if (auto stop = unapproved<classOut>(
            *this, req, "class_rename " + cls->ID,
            fmt::format("Rename the class {} to {} in {}?", base::quote(cls->Name), base::quote(name), s->Org),
            {"class", "rename", cls->ID, name}))
        return std::move(*stop);
    auto renamed = c.RenameClass(ctx, s->Org, cls->ID, name);
    if (!renamed) return base::fail(renamed.error());
    return answer(classOut{renamed->ID, renamed->Name});
}

// Every username must resolve before anything is asked. After approval each member is added in
// turn, and out.add records each result under the username. The loop goes on past a failed add.
mcp::Outcome<doneOut> mcpTools::class_add_people(const base::Context& ctx, Req req, const classAddIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    auto cls = resolveClass(ctx, s->Org, in.cls);
    if (!cls) return base::fail(cls.error());
    auto members = resolveMembers(ctx, s->Org, in.usernames);
    if (!members) return base::fail(members.error());
    std::vector<std::string> who, args{"class", "add", cls->ID};
    for (const auto& m : *members) {
        // Each person shows with their org role, which the question ties to teaching or studying
        // in the class.
        who.push_back(fmt::format("{} ({})", m.Username, m.Role));
        args.push_back(m.Username);
    }
    if (auto stop = unapproved<doneOut>(
            *this, req, "class_add_people " + cls->ID,
            fmt::format("Add to the class {} in {}: {}? A teacher of {} teaches the class; anyone else is a student.",
                        base::quote(cls->Name), s->Org, fmt::join(who, ", "), s->Org),
            args))
        return std::move(*stop);
    doneOut out;
    for (const auto& m : *members) out.add(m.Username, c.AddClassPerson(ctx, s->Org, cls->ID, m.UserID));
    return answer(std::move(out));
}

mcp::Outcome<doneOut> mcpTools::class_assign(const base::Context& ctx, Req req, const classAssignIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    // Both slug lists are checked before either error returns, so when both hold a bad slug, both
    // messages come back on two lines.
    if (in.labs.empty() && in.courses.empty()) return base::fail("name at least one lab or course");
    auto labs = checkSlugs("lab", in.labs);
    auto courses = checkSlugs("course", in.courses);
    if (!labs && !courses) return base::failf("{}\n{}", labs.error().message(), courses.error().message());
    if (!labs || !courses) return base::fail(!labs ? labs.error() : courses.error());
    // Slugs are checked before the class lookup, so bad input fails without a platform call.
    auto cls = resolveClass(ctx, s->Org, in.cls);
    if (!cls) return base::fail(cls.error());

    std::vector<std::string> what, args{"class", "assign", cls->ID};
    if (!in.labs.empty()) what.push_back("labs " + quoted(in.labs));
    if (!in.courses.empty()) what.push_back("courses " + quoted(in.courses));
    for (const auto& l : in.labs) args.insert(args.end(), {"--lab", l});
    for (const auto& co : in.courses) args.insert(args.end(), {"--course", co});
    if (auto stop = unapproved<doneOut>(*this, req, "class_assign " + cls->ID,
                                        fmt::format("Assign to the class {} in {}: {}? {}", base::quote(cls->Name),
                                                    s->Org, fmt::join(what, "; "), whoSees(cls->StudentCount)),
                                        args))
        return std::move(*stop);
    doneOut out;
    // Labs are assigned before courses, and each gets its own recorded result.
    for (const auto& l : in.labs) out.add(l, c.AssignClassLab(ctx, s->Org, cls->ID, l));
    for (const auto& co : in.courses) out.add(co, c.AssignClassCourse(ctx, s->Org, cls->ID, co));
    return answer(std::move(out));
}

// Addresses and role are checked before the class is resolved. The cleaned addresses shown in the
// question are the ones sent.
mcp::Outcome<inviteOut> mcpTools::invite(const base::Context& ctx, Req req, const inviteIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    auto checked = inviteArgs(in.emails, in.role);
    if (!checked) return base::fail(checked.error());
    const auto& [addresses, role] = *checked;
    std::optional<client::Class> cls;
    if (!in.cls.empty()) {
        auto found = resolveClass(ctx, s->Org, in.cls);
        if (!found) return base::fail(found.error());
        cls = std::move(*found);
    }
    std::string classID = cls ? cls->ID : "";
    std::string count = addresses.size() == 1 ? "1 address" : fmt::format("{} addresses", addresses.size());
    std::string into = cls ? " into the class " + base::quote(cls->Name) : "";
    std::vector<std::string> args{"invite"};
    args.insert(args.end(), addresses.begin(), addresses.end());
    // "member" is the default, so it is left off the command line.
    if (role != "member") args.insert(args.end(), {"--role", role});
    if (cls) args.insert(args.end(), {"--class", classID});
    if (auto stop = unapproved<inviteOut>(
            *this, req, "invite " + role + " " + classID,
            fmt::format("Invite {} to {}{} as {}: {}? Each gets an email with a link that works for seven days.", count,
                        s->Org, into, role, quoted(addresses)),
            args))
        return std::move(*stop);
    auto results = sendInvites(ctx, s->Org, addresses, role, classID);
    if (!results) return base::fail(results.error());
    return answer(inviteRows(cred.Base, *results));
}

// The slug is checked before the member lookup. The question names the username, while the
// platform call uses the user id.
mcp::Outcome<okOut> mcpTools::member_assign_lab(const base::Context& ctx, Req req, const memberLabIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    if (auto st = checkSlugs("lab", {in.lab}); !st) return base::fail(st.error());
    auto members = resolveMembers(ctx, s->Org, {in.username});
    if (!members) return base::fail(members.error());
    const client::Member& m = members->front();
    if (auto stop = unapproved<okOut>(*this, req, "member_assign_lab " + m.UserID,
                                      fmt::format("Mark {} as assigned to {} in {}? Marking changes nobody's access.",
                                                  base::quote(in.lab), m.Username, s->Org),
                                      {"member", "assign", m.Username, in.lab}))
        return std::move(*stop);
    if (auto st = c.AssignMemberLab(ctx, s->Org, m.UserID, in.lab); !st) return base::fail(st.error());
    return answer(okOut{true});
}

// The question shows the member's current percentage beside the new one.
mcp::Outcome<okOut> mcpTools::member_extra_time(const base::Context& ctx, Req req, const extraTimeIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    auto members = resolveMembers(ctx, s->Org, {in.username});
    if (!members) return base::fail(members.error());
    const client::Member& m = members->front();
    if (auto stop = unapproved<okOut>(*this, req, "member_extra_time " + m.UserID,
                                      fmt::format("Give {} {}% extra time on {}'s exams? It is {}% now.", m.Username,
                                                  in.percent, s->Org, m.ExtraTimePercent),
                                      {"member", "extra-time", m.Username, std::to_string(in.percent)}))
        return std::move(*stop);
    // The platform checks the range.
    if (auto st = c.SetMemberExtraTime(ctx, s->Org, m.UserID, in.percent); !st) return base::fail(st.error());
    return answer(okOut{true});
}

mcp::Outcome<joinLinkOut> mcpTools::join_link_create(const base::Context& ctx, Req req, const joinLinkIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    std::vector<std::string> parts, args{"join-link", "create"};
    if (!in.label.empty()) {
        parts.push_back("label " + base::quote(in.label));
        args.insert(args.end(), {"--label", in.label});
    }
    // Any value below 1 becomes 0. That leaves --max-uses off the command line, and 0 is what
    // CreateJoinLink receives. Example: -2 and 0 both give 0, while 5 gives "up to 5 uses".
    std::int64_t maxUses = in.max_uses >= 1 ? in.max_uses : 0;
    if (maxUses) {
        parts.push_back(fmt::format("up to {} use{}", maxUses, maxUses > 1 ? "s" : ""));
        args.insert(args.end(), {"--max-uses", std::to_string(maxUses)});
    }
    if (in.expires_at) {
        parts.push_back("expires " + utcSeconds(*in.expires_at));
        args.insert(args.end(), {"--expires", utcSeconds(*in.expires_at)});
    }
    // With no label, limit or expiry given, the question still says what the link will get.
    if (parts.empty()) parts.push_back("the platform's default uses and expiry");
    std::optional<client::Class> cls;
    if (!in.cls.empty()) {
        auto found = resolveClass(ctx, s->Org, in.cls);
        if (!found) return base::fail(found.error());
        cls = std::move(*found);
        // --class comes after the other flags because it is added only once the class resolves.
        args.insert(args.end(), {"--class", cls->ID});
    }
    std::string classID = cls ? cls->ID : "";
    std::string into = cls ? " that puts people in the class " + base::quote(cls->Name) : "";
    if (auto stop = unapproved<joinLinkOut>(
            *this, req, "join_link_create " + classID,
            fmt::format("Create a join link into {}{} ({})? Anyone who has it can join as a member.", s->Org, into,
                        fmt::join(parts, ", ")),
            args))
        return std::move(*stop);
    auto link = c.CreateJoinLink(ctx, s->Org, in.label, maxUses, in.expires_at, classID);
    if (!link) return base::fail(link.error());
    return answer(joinLinkOut{joinURL(cred.Base, link->Token), link->Label, link->MaxUses, link->ExpiresAt});
}

// At least one rule must be given. A lab with no rules yet starts from a default ExamRules, so its
// current values show as "none".
mcp::Outcome<examRulesRow> mcpTools::exam_rules_set(const base::Context& ctx, Req req, const examRulesIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    if (!in.attempts && !in.opens_at && !in.closes_at && !in.pass_mark)
        return base::fail("name at least one rule; removing rules is done in the web app");
    if (auto st = checkSlugs("lab", {in.lab}); !st) return base::fail(st.error());
    auto listed = c.ListExamRules(ctx, s->Org);
    if (!listed) return base::fail(listed.error());
    client::ExamRules current;
    // The first listed rule set whose lab slug matches is taken as current.
    for (const auto& r : *listed)
        if (r.LabSlug == in.lab) {
            current = r;
            break;
        }
    auto [next, args] = mergeRules(current, in);
    std::string question = fmt::format(
        "Set the exam rules of {} in {}? attempts {} \u2192 {}, opens {} \u2192 {}, closes {} \u2192 {}, pass mark {} "
        "\u2192 {}.",
        in.lab, s->Org, showInt(current.Attempts), showInt(next.Attempts), showTime(current.OpensAt),
        showTime(next.OpensAt), showTime(current.ClosesAt), showTime(next.ClosesAt), showInt(current.PassMark),
        showInt(next.PassMark));
    if (auto stop = unapproved<examRulesRow>(*this, req, "exam_rules_set " + in.lab, question, args))
        return std::move(*stop);
    auto set = c.SetExamRules(ctx, s->Org, in.lab, next);
    if (!set) return base::fail(set.error());
    if (!*set) return answer(examRulesRow{});  // the platform cleared them
    // Otherwise the answer echoes the rules as the platform returned them, not as merged here.
    const client::ExamRules& r = **set;
    return answer(examRulesRow{in.lab, r.Attempts, r.OpensAt, r.ClosesAt, r.PassMark});
}

// The current description is read first so the question can show the old and new text. A failed
// read stops the tool before anything is asked.
mcp::Outcome<okOut> mcpTools::org_describe(const base::Context& ctx, Req req, const describeIn& in) const {
    auto s = orgAuthor(ctx);
    if (!s) return base::fail(s.error());
    auto current = c.GetOrg(ctx, s->Org);
    if (!current) return base::fail(current.error());
    if (auto stop = unapproved<okOut>(*this, req, "org_describe",
                                      fmt::format("Change {}'s description from {} to {}?", s->Org,
                                                  base::quote(current->Description), base::quote(in.description)),
                                      {"org", "describe", in.description}))
        return std::move(*stop);
    // The platform checks the length.
    if (auto st = c.SetOrgDescription(ctx, s->Org, in.description); !st) return base::fail(st.error());
    return answer(okOut{true});
}

}  // namespace cli
