// The platform's records of an organisation: classes, members, invitations,
// join links, exam rules, settings, quotas and usage.
#pragma once

#include "labsdk/client/records.h"

namespace client {

// A class as listed. Each member maps to the JSON key beside it in fields(), and the three counts
// default to 0.
struct Class {
    std::string ID, Name;
    std::int64_t StudentCount = 0, TeacherCount = 0, LabCount = 0;
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Class::ID),
            field("name", &Class::Name),
            field("student_count", &Class::StudentCount),
            field("teacher_count", &Class::TeacherCount),
            field("lab_count", &Class::LabCount),
            field("created_at", &Class::CreatedAt),
        };
    }
};

// One person in a class. AddedAt is a plain Time, while LastActiveAt is optional and has an unset
// state of its own.
struct ClassPerson {
    std::string UserID, Username, Email, Role;
    Time AddedAt;
    std::optional<Time> LastActiveAt;
    static constexpr auto fields() {
        return std::tuple{
            field("user_id", &ClassPerson::UserID),   field("username", &ClassPerson::Username),
            field("email", &ClassPerson::Email),      field("role", &ClassPerson::Role),
            field("added_at", &ClassPerson::AddedAt), field("last_active_at", &ClassPerson::LastActiveAt),
        };
    }
};

// A lab assigned to a class. Published defaults to false, and AssignedBy is taken as the answer
// gives it.
struct ClassLab {
    std::string Slug, Title;
    bool Published = false;
    std::string AssignedBy;
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &ClassLab::Slug),
            field("title", &ClassLab::Title),
            field("published", &ClassLab::Published),
            field("assigned_by", &ClassLab::AssignedBy),
            field("created_at", &ClassLab::CreatedAt),
        };
    }
};

// A course assigned to a class. It has the keys of ClassLab except "published".
struct ClassCourse {
    std::string Slug, Title, AssignedBy;
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &ClassCourse::Slug),
            field("title", &ClassCourse::Title),
            field("assigned_by", &ClassCourse::AssignedBy),
            field("created_at", &ClassCourse::CreatedAt),
        };
    }
};

// The field list is Class's followed by people, labs and courses. One answer therefore fills
// inherited and added members alike, and a key added to Class appears here too.
struct ClassDetail : Class {
    List<ClassPerson> People;
    List<ClassLab> Labs;
    List<ClassCourse> Courses;
    static constexpr auto fields() {
        return std::tuple_cat(Class::fields(), std::tuple{
                                                   field("people", &ClassDetail::People),
                                                   field("labs", &ClassDetail::Labs),
                                                   field("courses", &ClassDetail::Courses),
                                               });
    }
};

// A session seen from a class. ReadyAt, DestroyedAt and SubmittedAt are optional, so each can be
// unset on its own.
struct ClassSession {
    std::string ID, Lab, LabTitle, StudentName, State, Mode;
    Time CreatedAt;
    std::optional<Time> ReadyAt, DestroyedAt, SubmittedAt;
    // The two counts form a score: 3 and 4 read as 3 of 4 checks passed. Both default to 0.
    std::int64_t ChecksPassed = 0, ChecksTotal = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &ClassSession::ID),
            field("lab", &ClassSession::Lab),
            field("lab_title", &ClassSession::LabTitle),
            field("student_name", &ClassSession::StudentName),
            field("state", &ClassSession::State),
            field("mode", &ClassSession::Mode),
            field("created_at", &ClassSession::CreatedAt),
            field("ready_at", &ClassSession::ReadyAt),
            field("destroyed_at", &ClassSession::DestroyedAt),
            field("submitted_at", &ClassSession::SubmittedAt),
            field("checks_passed", &ClassSession::ChecksPassed),
            field("checks_total", &ClassSession::ChecksTotal),
        };
    }
};

// One row per student and lab: the student's best result on that lab.
struct ClassProgress {
    std::string UserID, Lab;
    // The best result appears as ChecksPassed over ChecksTotal, with Sessions counted alongside.
    // All three default to 0.
    std::int64_t Sessions = 0, ChecksPassed = 0, ChecksTotal = 0;
    bool Graded = false, Live = false;
    Time LastStartedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("user_id", &ClassProgress::UserID),
            field("lab", &ClassProgress::Lab),
            field("sessions", &ClassProgress::Sessions),
            field("checks_passed", &ClassProgress::ChecksPassed),
            field("checks_total", &ClassProgress::ChecksTotal),
            field("graded", &ClassProgress::Graded),
            field("live", &ClassProgress::Live),
            field("last_started_at", &ClassProgress::LastStartedAt),
        };
    }
};

// An organisation member. Unlike the optional JoinedAt and LastActiveAt, JoinLinkID is a plain
// string with no separate unset state.
struct Member {
    std::string UserID, Email, Org, Role, Username;
    // A whole-number percentage that defaults to 0.
    std::int64_t ExtraTimePercent = 0;
    std::string JoinLinkID;
    std::optional<Time> JoinedAt, LastActiveAt;
    static constexpr auto fields() {
        return std::tuple{
            field("user_id", &Member::UserID),
            field("email", &Member::Email),
            field("org", &Member::Org),
            field("role", &Member::Role),
            field("username", &Member::Username),
            field("extra_time_percent", &Member::ExtraTimePercent),
            field("join_link_id", &Member::JoinLinkID),
            field("joined_at", &Member::JoinedAt),
            field("last_active_at", &Member::LastActiveAt),
        };
    }
};

// An invitation to an organisation. CreatedAt and ExpiresAt are plain Times, while AcceptedAt and
// RevokedAt are optional. Token is kept as a plain string.
struct Invitation {
    std::string ID, Org, Email, Role, InvitedBy;
    Time CreatedAt, ExpiresAt;
    std::optional<Time> AcceptedAt, RevokedAt;
    std::string Token;
    // The only field of Invitation marked kOmitEmpty, so false is left out when the record is
    // encoded.
    bool EmailSent = false;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Invitation::ID),
            field("org", &Invitation::Org),
            field("email", &Invitation::Email),
            field("role", &Invitation::Role),
            field("invited_by", &Invitation::InvitedBy),
            field("created_at", &Invitation::CreatedAt),
            field("expires_at", &Invitation::ExpiresAt),
            field("accepted_at", &Invitation::AcceptedAt),
            field("revoked_at", &Invitation::RevokedAt),
            field("token", &Invitation::Token),
            field("email_sent", &Invitation::EmailSent, kOmitEmpty),
        };
    }
};

// The result for one invited address. Every key except "email" and "outcome" is marked kOmitEmpty,
// so empty strings and false are left out when the record is encoded.
struct InviteResult {
    std::string Email, Outcome, Reason, ID, Token;
    bool EmailSent = false;
    static constexpr auto fields() {
        return std::tuple{
            field("email", &InviteResult::Email),
            field("outcome", &InviteResult::Outcome),
            field("reason", &InviteResult::Reason, kOmitEmpty),
            field("id", &InviteResult::ID, kOmitEmpty),
            field("token", &InviteResult::Token, kOmitEmpty),
            field("email_sent", &InviteResult::EmailSent, kOmitEmpty),
        };
    }
};

// A join link for an organisation. MaxUses and Uses are plain counts that default to 0. ClassID
// and RevokedAt are optional, while ExpiresAt is a plain Time.
struct JoinLink {
    std::string ID, Org, Label;
    std::int64_t MaxUses = 0, Uses = 0;
    std::string CreatedBy;
    Time CreatedAt, ExpiresAt;
    std::optional<std::string> ClassID;
    std::optional<Time> RevokedAt;
    std::string Token;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &JoinLink::ID),
            field("org", &JoinLink::Org),
            field("label", &JoinLink::Label),
            field("max_uses", &JoinLink::MaxUses),
            field("uses", &JoinLink::Uses),
            field("created_by", &JoinLink::CreatedBy),
            field("created_at", &JoinLink::CreatedAt),
            field("expires_at", &JoinLink::ExpiresAt),
            field("class_id", &JoinLink::ClassID),
            field("revoked_at", &JoinLink::RevokedAt),
            field("token", &JoinLink::Token),
        };
    }
};

// The request of CreateJoinLink: every key left out when empty.
struct NewJoinLink {
    std::string Label;
    // Because of kOmitEmpty, a MaxUses of 0 is never sent as a value.
    std::int64_t MaxUses = 0;
    std::optional<Time> ExpiresAt;
    std::string ClassID;
    static constexpr auto fields() {
        return std::tuple{
            field("label", &NewJoinLink::Label, kOmitEmpty),
            field("max_uses", &NewJoinLink::MaxUses, kOmitEmpty),
            field("expires_at", &NewJoinLink::ExpiresAt, kOmitEmpty),
            field("class_id", &NewJoinLink::ClassID, kOmitEmpty),
        };
    }
};

// The rules for one lab. Attempts, OpensAt, ClosesAt and PassMark are optional, and the struct
// gives them no default, so each can be left unset on its own.
struct ExamRules {
    std::string LabSlug;
    std::optional<std::int64_t> Attempts;
    std::optional<Time> OpensAt, ClosesAt;
    std::optional<std::int64_t> PassMark;  // percent
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("lab_slug", &ExamRules::LabSlug),   field("attempts", &ExamRules::Attempts),
            field("opens_at", &ExamRules::OpensAt),   field("closes_at", &ExamRules::ClosesAt),
            field("pass_mark", &ExamRules::PassMark), field("created_at", &ExamRules::CreatedAt),
        };
    }
};

// A lab as seen for a member. It carries GivesAccess beside Published, and both default to false.
struct MemberLab {
    std::string Slug, Title;
    bool Published = false, GivesAccess = false;
    std::string AssignedBy;
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &MemberLab::Slug),
            field("title", &MemberLab::Title),
            field("published", &MemberLab::Published),
            field("gives_access", &MemberLab::GivesAccess),
            field("assigned_by", &MemberLab::AssignedBy),
            field("created_at", &MemberLab::CreatedAt),
        };
    }
};

// An organisation's own record. ScreenShare is an optional bool with three states: unset, true and
// false.
struct OrgDetail {
    std::string Name, Description;
    Time CreatedAt;
    bool CanPublish = false;
    std::string CompanyTag;
    std::optional<bool> ScreenShare;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &OrgDetail::Name),
            field("description", &OrgDetail::Description),
            field("created_at", &OrgDetail::CreatedAt),
            field("can_publish", &OrgDetail::CanPublish),
            field("company_tag", &OrgDetail::CompanyTag),
            field("screen_share", &OrgDetail::ScreenShare),
        };
    }
};

// An organisation's limits and counts, all plain integers or flags defaulting to 0 or false.
// AccessUntil is the only optional member.
struct Quotas {
    std::int64_t MaxSessions = 0, MaxPerStudent = 0, MaxTTLSeconds = 0;
    bool CanPublish = false, CanPushImages = false;
    std::int64_t ImageQuotaCount = 0, ImageQuotaBytes = 0, ImagePushesPerDay = 0, ImageBytesPerDay = 0;
    // Seats and SeatsTaken come as separate counts: 30 and 28 leave 2 seats open.
    std::int64_t Seats = 0, SeatsTaken = 0;
    std::optional<Time> AccessUntil;
    std::int64_t DailySeconds = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("max_sessions", &Quotas::MaxSessions),
            field("max_per_student", &Quotas::MaxPerStudent),
            field("max_ttl_seconds", &Quotas::MaxTTLSeconds),
            field("can_publish", &Quotas::CanPublish),
            field("can_push_images", &Quotas::CanPushImages),
            field("image_quota_count", &Quotas::ImageQuotaCount),
            field("image_quota_bytes", &Quotas::ImageQuotaBytes),
            field("image_pushes_per_day", &Quotas::ImagePushesPerDay),
            field("image_bytes_per_day", &Quotas::ImageBytesPerDay),
            field("seats", &Quotas::Seats),
            field("seats_taken", &Quotas::SeatsTaken),
            field("access_until", &Quotas::AccessUntil),
            field("daily_seconds", &Quotas::DailySeconds),
        };
    }
};

// One organisation's usage for one month. SessionHours is a double, so it can hold fractions such
// as 2.5.
struct Usage {
    std::string Org, Month;
    std::int64_t Sessions = 0, People = 0, Labs = 0;
    double SessionHours = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("org", &Usage::Org),           field("month", &Usage::Month),
            field("sessions", &Usage::Sessions), field("people", &Usage::People),
            field("labs", &Usage::Labs),         field("session_hours", &Usage::SessionHours),
        };
    }
};

}  // namespace client
