// Organisations: classes, members, invitations, join links, exam rules,
// settings, quotas and usage.
#include "labsdk/client/paths.h"

namespace client {

namespace {

std::string orgPath(std::string_view org) { return "/v1/orgs/" + seg(org); }

}  // namespace

std::string classPath(std::string_view org, std::string_view classID) {
    return orgPath(org) + "/classes/" + seg(classID);
}

Result<List<Class>> Client::ListClasses(const Context& ctx, std::string_view org) const {
    return callList<Class>(*this, ctx, "GET", orgPath(org) + "/classes", "classes");
}

Result<ClassDetail> Client::GetClass(const Context& ctx, std::string_view org, std::string_view classID) const {
    return call<ClassDetail>(*this, ctx, "GET", classPath(org, classID));
}

Result<Class> Client::CreateClass(const Context& ctx, std::string_view org, std::string_view name) const {
    base::Json body{{"name", std::string(name)}};
    return call<Class>(*this, ctx, "POST", orgPath(org) + "/classes", &body);
}

Result<Class> Client::RenameClass(const Context& ctx, std::string_view org, std::string_view classID,
                                  std::string_view name) const {
    base::Json body{{"name", std::string(name)}};
    return call<Class>(*this, ctx, "PATCH", classPath(org, classID), &body);
}

Status Client::AddClassPerson(const Context& ctx, std::string_view org, std::string_view classID,
                              std::string_view userID) const {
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
    base::Json body{{"emails", base::toJSON(emails)}};
    return callList<InviteResult>(*this, ctx, "POST", classPath(org, classID) + "/invitations", "results", &body);
}

Result<List<ClassSession>> Client::ClassSessions(const Context& ctx, std::string_view org, std::string_view classID,
                                                 std::string_view state) const {
    std::string path = classPath(org, classID) + "/sessions";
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
    base::Json body{{"emails", base::toJSON(emails)}, {"role", std::string(role)}};
    if (!classID.empty()) body["class_id"] = std::string(classID);
    return callList<InviteResult>(*this, ctx, "POST", orgPath(org) + "/invitations", "results", &body);
}

Result<List<Invitation>> Client::ListInvitations(const Context& ctx, std::string_view org) const {
    return callList<Invitation>(*this, ctx, "GET", orgPath(org) + "/invitations", "invitations");
}

Result<JoinLink> Client::CreateJoinLink(const Context& ctx, std::string_view org, std::string_view label,
                                        std::int64_t maxUses, std::optional<Time> expires,
                                        std::string_view classID) const {
    NewJoinLink req{std::string(label), maxUses, expires, std::string(classID)};
    base::Json body = base::toJSON(req);
    return call<JoinLink>(*this, ctx, "POST", orgPath(org) + "/join-links", &body);
}

Result<List<JoinLink>> Client::ListJoinLinks(const Context& ctx, std::string_view org) const {
    return callList<JoinLink>(*this, ctx, "GET", orgPath(org) + "/join-links", "join_links");
}

Status Client::SetMemberExtraTime(const Context& ctx, std::string_view org, std::string_view userID,
                                  std::int64_t percent) const {
    base::Json body{{"extra_time_percent", percent}};
    return send(*this, ctx, "PATCH", orgPath(org) + "/members/" + seg(userID), &body);
}

Result<List<ExamRules>> Client::ListExamRules(const Context& ctx, std::string_view org) const {
    return callList<ExamRules>(*this, ctx, "GET", orgPath(org) + "/exam-rules", "exam_rules");
}

Result<std::optional<ExamRules>> Client::SetExamRules(const Context& ctx, std::string_view org, std::string_view slug,
                                                      const ExamRules& rules) const {
    // All four keys on every call; null where the rules have no value.
    base::Json body = base::Json::object();
    body["attempts"] = base::toJSON(rules.Attempts);
    body["opens_at"] = base::toJSON(rules.OpensAt);
    body["closes_at"] = base::toJSON(rules.ClosesAt);
    body["pass_mark"] = base::toJSON(rules.PassMark);
    struct Answer : ExamRules {
        bool Cleared = false;
        static constexpr auto fields() {
            return std::tuple_cat(ExamRules::fields(), std::tuple{base::field("cleared", &Answer::Cleared)});
        }
    };
    auto a = call<Answer>(*this, ctx, "PUT", orgPath(org) + "/exam-rules/" + seg(slug), &body);
    if (!a) return base::fail(a.error());
    if (a->Cleared) return std::optional<ExamRules>();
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
    base::Json body{{"description", std::string(description)}};
    return call<OrgDetail>(*this, ctx, "PATCH", orgPath(org), &body);
}

Result<client::Quotas> Client::Quotas(const Context& ctx, std::string_view org) const {
    return call<client::Quotas>(*this, ctx, "GET", orgPath(org) + "/quotas");
}

Result<client::Usage> Client::Usage(const Context& ctx, std::string_view org, std::string_view month) const {
    std::string path = orgPath(org) + "/usage";
    if (!month.empty()) path += "?" + base::encodeQuery({{"month", std::string(month)}});
    return call<client::Usage>(*this, ctx, "GET", path);
}

}  // namespace client
