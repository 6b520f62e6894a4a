// Organisations: classes, members, invitations, join links, exam rules,
// settings, quotas and usage.
#include "labsdk/client/paths.h"

namespace client {

namespace {

// The org goes through seg before joining the path, so for org "acme" this gives "/v1/orgs/acme".
// Every endpoint in this file starts from this prefix.
std::string orgPath(std::string_view org) { return "/v1/orgs/" + seg(org); }

}  // namespace

// Declared in the header, so it sits outside the anonymous namespace. For org "acme" and class
// "c1" it yields "/v1/orgs/acme/classes/c1", the root of every per-class endpoint below.
std::string classPath(std::string_view org, std::string_view classID) {
    return orgPath(org) + "/classes/" + seg(classID);
}

Result<List<Class>> Client::ListClasses(const Context& ctx, std::string_view org) const {
    // The last argument names the key of the answer object that holds the list; each list call
    // below passes its own key, such as "members" or "join_links".
    return callList<Class>(*this, ctx, "GET", orgPath(org) + "/classes", "classes");
}

Result<ClassDetail> Client::GetClass(const Context& ctx, std::string_view org, std::string_view classID) const {
    return call<ClassDetail>(*this, ctx, "GET", classPath(org, classID));
}

Result<Class> Client::CreateClass(const Context& ctx, std::string_view org, std::string_view name) const {
    // Creation POSTs to the collection path. RenameClass sends the same Name body with PATCH to
    // the class's own path.
    return call<Class>(*this, ctx, "POST", orgPath(org) + "/classes", body::Name{std::string(name)});
}

Result<Class> Client::RenameClass(const Context& ctx, std::string_view org, std::string_view classID,
                                  std::string_view name) const {
    return call<Class>(*this, ctx, "PATCH", classPath(org, classID), body::Name{std::string(name)});
}

Status Client::AddClassPerson(const Context& ctx, std::string_view org, std::string_view classID,
                              std::string_view userID) const {
    // Membership and assignment calls PUT to a named sub-resource and use send, so only success or
    // failure comes back and no answer body is decoded.
    return send(*this, ctx, "PUT", classPath(org, classID) + "/people/" + seg(userID));
}

Status Client::AssignClassLab(const Context& ctx, std::string_view org, std::string_view classID,
                              std::string_view slug) const {
    return send(*this, ctx, "PUT", classPath(org, classID) + "/labs/" + seg(slug));
}

Status Client::AssignClassCourse(const Context& ctx, std::string_view org, std::string_view classID,
                                 std::string_view slug) const {
    return send(*this, ctx, "PUT", classPath(org, classID) + "/courses/" + seg(slug));
}

Result<List<InviteResult>> Client::InviteToClass(const Context& ctx, std::string_view org, std::string_view classID,
                                                 const std::vector<std::string>& emails) const {
    // Class invitations post only the email list. InviteMany below posts to the organisation-level
    // path and also carries a role and an optional class.
    return callList<InviteResult>(*this, ctx, "POST", classPath(org, classID) + "/invitations", "results",
                                  body::Emails{emails});
}

Result<List<ClassSession>> Client::ClassSessions(const Context& ctx, std::string_view org, std::string_view classID,
                                                 std::string_view state) const {
    std::string path = classPath(org, classID) + "/sessions";
    // Without a state the path has no query at all. State "running" gives
    // ".../sessions?state=running", with the value escaped.
    if (!state.empty()) path += "?state=" + base::queryEscape(state);
    return callList<ClassSession>(*this, ctx, "GET", path, "sessions");
}

Result<List<ClassProgress>> Client::GetClassProgress(const Context& ctx, std::string_view org,
                                                     std::string_view classID) const {
    return callList<ClassProgress>(*this, ctx, "GET", classPath(org, classID) + "/progress", "progress");
}

Result<List<Member>> Client::ListMembers(const Context& ctx, std::string_view org) const {
    return callList<Member>(*this, ctx, "GET", orgPath(org) + "/members", "members");
}

Result<List<InviteResult>> Client::InviteMany(const Context& ctx, std::string_view org,
                                              const std::vector<std::string>& emails, std::string_view role,
                                              std::string_view classID) const {
    return callList<InviteResult>(*this, ctx, "POST", orgPath(org) + "/invitations", "results",
                                  body::Invite{emails, std::string(role), std::string(classID)});
}

Result<List<Invitation>> Client::ListInvitations(const Context& ctx, std::string_view org) const {
    return callList<Invitation>(*this, ctx, "GET", orgPath(org) + "/invitations", "invitations");
}

Result<JoinLink> Client::CreateJoinLink(const Context& ctx, std::string_view org, std::string_view label,
                                        std::int64_t maxUses, std::optional<Time> expires,
                                        std::string_view classID) const {
    // expires stays optional all the way into NewJoinLink. classID is copied even when empty, so
    // the body always carries it.
    return call<JoinLink>(*this, ctx, "POST", orgPath(org) + "/join-links",
                          NewJoinLink{std::string(label), maxUses, expires, std::string(classID)});
}

Result<List<JoinLink>> Client::ListJoinLinks(const Context& ctx, std::string_view org) const {
    return callList<JoinLink>(*this, ctx, "GET", orgPath(org) + "/join-links", "join_links");
}

Status Client::SetMemberExtraTime(const Context& ctx, std::string_view org, std::string_view userID,
                                  std::int64_t percent) const {
    // The member's record is PATCHed with only the extra-time percent.
    return send(*this, ctx, "PATCH", orgPath(org) + "/members/" + seg(userID), body::ExtraTime{percent});
}

Result<List<ExamRules>> Client::ListExamRules(const Context& ctx, std::string_view org) const {
    return callList<ExamRules>(*this, ctx, "GET", orgPath(org) + "/exam-rules", "exam_rules");
}

Result<std::optional<ExamRules>> Client::SetExamRules(const Context& ctx, std::string_view org, std::string_view slug,
                                                      const ExamRules& rules) const {
    // The answer has every ExamRules field plus a "cleared" flag. fields() appends that flag to
    // the parent's list, so one decode fills both.
    struct Answer : ExamRules {
        bool Cleared = false;
        static constexpr auto fields() {
            return std::tuple_cat(ExamRules::fields(), std::tuple{base::field("cleared", &Answer::Cleared)});
        }
    };
    auto a = call<Answer>(*this, ctx, "PUT", orgPath(org) + "/exam-rules/" + seg(slug),
                          body::ExamRules{rules.Attempts, rules.OpensAt, rules.ClosesAt, rules.PassMark});
    if (!a) return base::fail(a.error());
    // A cleared answer returns an empty optional and no error, so callers must test the optional
    // as well as the result.
    if (a->Cleared) return std::optional<ExamRules>();
    // The cast slices away the Cleared flag, leaving a plain ExamRules copy.
    return std::optional<ExamRules>(static_cast<const ExamRules&>(*a));
}

Status Client::AssignMemberLab(const Context& ctx, std::string_view org, std::string_view userID,
                               std::string_view slug) const {
    return send(*this, ctx, "PUT", orgPath(org) + "/members/" + seg(userID) + "/labs/" + seg(slug));
}

Result<List<MemberLab>> Client::MemberLabs(const Context& ctx, std::string_view org, std::string_view userID) const {
    return callList<MemberLab>(*this, ctx, "GET", orgPath(org) + "/members/" + seg(userID) + "/labs", "labs");
}

Result<OrgDetail> Client::GetOrg(const Context& ctx, std::string_view org) const {
    return call<OrgDetail>(*this, ctx, "GET", orgPath(org));
}

Result<OrgDetail> Client::SetOrgDescription(const Context& ctx, std::string_view org,
                                            std::string_view description) const {
    return call<OrgDetail>(*this, ctx, "PATCH", orgPath(org), body::Description{std::string(description)});
}

Result<client::Quotas> Client::Quotas(const Context& ctx, std::string_view org) const {
    // Inside Client, the member functions Quotas and Usage hide the record types of the same
    // names, so the records are named with client::.
    return call<client::Quotas>(*this, ctx, "GET", orgPath(org) + "/quotas");
}

Result<client::Usage> Client::Usage(const Context& ctx, std::string_view org, std::string_view month) const {
    std::string path = orgPath(org) + "/usage";
    // Unlike ClassSessions, the month goes through encodeQuery as a key/value pair. An empty month
    // sends no query.
    if (!month.empty()) path += "?" + base::encodeQuery({{"month", std::string(month)}});
    return call<client::Usage>(*this, ctx, "GET", path);
}

}  // namespace client
