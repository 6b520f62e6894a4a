// The platform's records for labs, sessions, tasks, commands in machines,
// keys, CLI sessions and saved labs. Keys are declared in the order the
// CLI writes them back out; lists keep null apart from [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/record.h"
#include "base/time.h"

namespace client {

using base::field;
using base::kOmitEmpty;
using base::kOmitZero;
using base::List;
using base::Time;

// Labs.

struct LabMachine {
    // One entry of LabSummary::Machines, a name and an image; neither key is marked for omission.
    std::string Name, Image;
    static constexpr auto fields() {
        return std::tuple{field("name", &LabMachine::Name), field("image", &LabMachine::Image)};
    }
};

// LabDetail extends this record, so a change to these members or to their keys also changes what a
// detail reads and writes.
struct LabSummary {
    std::string Slug, Title;
    // Version is an integer and Revision a separate string; LabVersion carries the same "version"
    // key on its own.
    std::int64_t Version = 0;
    std::string Revision, Mode;
    List<LabMachine> Machines;
    // Here "tasks" is only a count; the tasks themselves come as LabDetail::TasksList under
    // "tasks_list", and their titles alone as TaskTitles.
    std::int64_t Tasks = 0;
    std::string Owner;
    List<std::string> SharedWith, Tags;
    // CreatedAt and UpdatedAt are plain Time, while PublishedAt is optional, so a lab not
    // published can hold null there.
    Time CreatedAt;
    bool Published = false;
    std::optional<Time> PublishedAt;
    bool Public = false;
    // TTLSeconds holds whole seconds as a 64-bit integer, starting at 0.
    std::int64_t TTLSeconds = 0;
    std::string Description;
    List<std::string> TaskTitles;
    bool Split = false;
    List<std::string> Topics;
    Time UpdatedAt;

    // No key of the summary carries an omit flag, so all twenty are part of what it writes;
    // LabDetail appends its own after them.
    static constexpr auto fields() {
        return std::tuple{
            field("slug", &LabSummary::Slug),
            field("title", &LabSummary::Title),
            field("version", &LabSummary::Version),
            field("revision", &LabSummary::Revision),
            field("mode", &LabSummary::Mode),
            field("machines", &LabSummary::Machines),
            field("tasks", &LabSummary::Tasks),
            field("owner", &LabSummary::Owner),
            field("shared_with", &LabSummary::SharedWith),
            field("tags", &LabSummary::Tags),
            field("created_at", &LabSummary::CreatedAt),
            field("published", &LabSummary::Published),
            field("published_at", &LabSummary::PublishedAt),
            field("public", &LabSummary::Public),
            field("ttl_seconds", &LabSummary::TTLSeconds),
            field("description", &LabSummary::Description),
            field("task_titles", &LabSummary::TaskTitles),
            field("split", &LabSummary::Split),
            field("topics", &LabSummary::Topics),
            field("updated_at", &LabSummary::UpdatedAt),
        };
    }
};

// One entry of LabDetail::TasksList: an id, a title and a machine name, all strings with no omit
// flag.
struct LabTask {
    std::string ID, Title, Machine;
    static constexpr auto fields() {
        return std::tuple{field("id", &LabTask::ID), field("title", &LabTask::Title),
                          field("machine", &LabTask::Machine)};
    }
};

// Attempts and PassMark are optional and can be null, while AttemptsUsed is a plain count that
// starts at 0; no key here carries an omit flag.
struct ExamTerms {
    std::optional<std::int64_t> Attempts;
    std::int64_t AttemptsUsed = 0;
    // OpensAt and ClosesAt are each optional on their own, so a record can hold a start with no
    // end or the reverse.
    std::optional<Time> OpensAt, ClosesAt;
    std::optional<std::int64_t> PassMark;  // percent
    static constexpr auto fields() {
        return std::tuple{
            field("attempts", &ExamTerms::Attempts),  field("attempts_used", &ExamTerms::AttemptsUsed),
            field("opens_at", &ExamTerms::OpensAt),   field("closes_at", &ExamTerms::ClosesAt),
            field("pass_mark", &ExamTerms::PassMark),
        };
    }
};

// The full lab: the summary's members plus the task list, the overview and the exam rules,
// inherited rather than repeated.
struct LabDetail : LabSummary {
    List<LabTask> TasksList;
    std::string Overview;
    // ExamRules is optional, and exam_rules is the only key of the whole detail marked kOmitEmpty.
    std::optional<ExamTerms> ExamRules;
    // tuple_cat puts the summary's twenty keys first and these three after them, so the detail's
    // key order is the summary's followed by tasks_list, overview and exam_rules; the summary's
    // member pointers apply to a LabDetail because it derives from LabSummary.
    static constexpr auto fields() {
        return std::tuple_cat(LabSummary::fields(), std::tuple{
                                                        field("tasks_list", &LabDetail::TasksList),
                                                        field("overview", &LabDetail::Overview),
                                                        field("exam_rules", &LabDetail::ExamRules, kOmitEmpty),
                                                    });
    }
};

struct LabDeletion {
    std::string Slug;
    std::int64_t Sessions = 0;  // ended sessions removed with the lab
    static constexpr auto fields() {
        return std::tuple{field("slug", &LabDeletion::Slug), field("sessions", &LabDeletion::Sessions)};
    }
};

// The answer to a lab upsert: the version the platform stored.
struct LabVersion {
    std::string Slug;
    std::int64_t Version = 0;
    static constexpr auto fields() {
        return std::tuple{field("slug", &LabVersion::Slug), field("version", &LabVersion::Version)};
    }
};

// Sessions.

struct SessionAddress {
    // One machine-to-address pair of Session::Addresses; SessionDetail instead reports addresses
    // per machine through Machine::Address and Machine::Addresses.
    std::string Machine, Address;
    static constexpr auto fields() {
        return std::tuple{field("machine", &SessionAddress::Machine), field("address", &SessionAddress::Address)};
    }
};

// Passed and Total are counts kept as given; nothing here turns them into a share or compares them
// with PassMark.
struct Score {
    std::int64_t Passed = 0, Total = 0;
    bool Final = false;
    std::optional<std::int64_t> PassMark;
    std::string Outcome;
    // Passed, Total and Final carry no omit flag; PassMark and Outcome are marked kOmitEmpty, so
    // an unset mark or an empty outcome can drop out.
    static constexpr auto fields() {
        return std::tuple{
            field("passed", &Score::Passed),
            field("total", &Score::Total),
            field("final", &Score::Final),
            field("pass_mark", &Score::PassMark, kOmitEmpty),
            field("outcome", &Score::Outcome, kOmitEmpty),
        };
    }
};

// Session and SessionDetail hold this as an optional member, while TasksResult holds it as a plain
// one.
struct TaskProgress {
    std::int64_t Passed = 0, Total = 0;
    static constexpr auto fields() {
        return std::tuple{field("passed", &TaskProgress::Passed), field("total", &TaskProgress::Total)};
    }
};

struct Session {
    std::string ID, State, LabSlug, Mode, Owner, StudentRef;
    // TTLDeadline and CreatedAt are plain Time, while ReadyAt, DestroyedAt and SubmittedAt are
    // optional, so a session not yet ready, destroyed or submitted can hold null for them.
    Time TTLDeadline, CreatedAt;
    std::optional<Time> ReadyAt, DestroyedAt;
    List<SessionAddress> Addresses;
    std::optional<Time> SubmittedAt;
    std::string SubmittedBy;
    // Written client::Score because this member has the same name as the type; once it is
    // declared, the bare name Score inside the struct would mean the member, and SessionDetail
    // qualifies Machine, Command and Segment the same way.
    std::optional<client::Score> Score;
    std::optional<TaskProgress> Tasks;
    std::string FailureReason;

    // Nine keys, id through addresses, carry no omit flag; ready_at, destroyed_at and the five
    // keys from submitted_at on are marked kOmitEmpty, unlike ready_at and destroyed_at in
    // SessionDetail.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Session::ID),
            field("state", &Session::State),
            field("lab_slug", &Session::LabSlug),
            field("mode", &Session::Mode),
            field("owner", &Session::Owner),
            field("student_ref", &Session::StudentRef),
            field("ttl_deadline", &Session::TTLDeadline),
            field("created_at", &Session::CreatedAt),
            field("ready_at", &Session::ReadyAt, kOmitEmpty),
            field("destroyed_at", &Session::DestroyedAt, kOmitEmpty),
            field("addresses", &Session::Addresses),
            field("submitted_at", &Session::SubmittedAt, kOmitEmpty),
            field("submitted_by", &Session::SubmittedBy, kOmitEmpty),
            field("score", &Session::Score, kOmitEmpty),
            field("tasks", &Session::Tasks, kOmitEmpty),
            field("failure_reason", &Session::FailureReason, kOmitEmpty),
        };
    }
};

// The query of the session list: each non-empty field becomes a query key.
struct SessionFilter {
    // It declares no fields(), unlike the records around it; each member starts empty, so a
    // default-built filter adds no query key.
    std::string State{}, Mode{}, Lab{}, StudentRef{}, Cohort{};
};

// The host of a session detail, carried as one address string under "addr".
struct SessionHost {
    std::string Addr;
    static constexpr auto fields() { return std::tuple{field("addr", &SessionHost::Addr)}; }
};

// Machine::SSH holds this record as optional, with no omit flag on its key.
struct SSHInfo {
    std::string User, HostJump, IP;
    static constexpr auto fields() {
        return std::tuple{field("user", &SSHInfo::User), field("host_jump", &SSHInfo::HostJump),
                          field("ip", &SSHInfo::IP)};
    }
};

// Port is a 64-bit integer; Subdomain, URL and Mapped are separate strings and Desktop a plain
// flag, none marked for omission.
struct Exposure {
    std::string Proto;
    std::int64_t Port = 0;
    std::string Subdomain, URL, Mapped;
    bool Desktop = false;
    static constexpr auto fields() {
        return std::tuple{
            field("proto", &Exposure::Proto),         field("port", &Exposure::Port),
            field("subdomain", &Exposure::Subdomain), field("url", &Exposure::URL),
            field("mapped", &Exposure::Mapped),       field("desktop", &Exposure::Desktop),
        };
    }
};

// A workspace path and a whole-number size read from "size_mib".
struct WorkspaceInfo {
    std::string Path;
    std::int64_t SizeMiB = 0;
    static constexpr auto fields() {
        return std::tuple{field("path", &WorkspaceInfo::Path), field("size_mib", &WorkspaceInfo::SizeMiB)};
    }
};

// One address on one named network; Machine keeps a list of these beside its single Address
// string.
struct MachineAddress {
    std::string Network, Address;
    static constexpr auto fields() {
        return std::tuple{field("network", &MachineAddress::Network), field("address", &MachineAddress::Address)};
    }
};

// Done and Total are two counts, e.g. Done 2 and Total 5; nothing here checks that Done stays
// within Total.
struct InitProgress {
    std::int64_t Done = 0, Total = 0;
    static constexpr auto fields() {
        return std::tuple{field("done", &InitProgress::Done), field("total", &InitProgress::Total)};
    }
};

// SSH and Workspace are optional yet carry no omit flag, while init is the only key of a machine
// marked kOmitEmpty.
struct Machine {
    std::string Name, State, TerminalURL;
    std::optional<SSHInfo> SSH;
    List<Exposure> Exposures;
    std::optional<WorkspaceInfo> Workspace;
    std::string Address;
    List<MachineAddress> Addresses;
    std::optional<InitProgress> Init;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &Machine::Name),
            field("state", &Machine::State),
            field("terminal_url", &Machine::TerminalURL),
            field("ssh", &Machine::SSH),
            field("exposures", &Machine::Exposures),
            field("workspace", &Machine::Workspace),
            field("address", &Machine::Address),
            field("addresses", &Machine::Addresses),
            field("init", &Machine::Init, kOmitEmpty),
        };
    }
};

// One entry of SessionDetail::Commands, a Run string and a Note string.
struct Command {
    std::string Run, Note;
    static constexpr auto fields() { return std::tuple{field("run", &Command::Run), field("note", &Command::Note)}; }
};

// Kind carries no omit flag; Text, Task and Attr are each marked kOmitEmpty, so a segment can
// carry just the keys it fills.
struct Segment {
    std::string Kind, Text, Task, Attr;
    static constexpr auto fields() {
        return std::tuple{
            field("kind", &Segment::Kind),
            field("text", &Segment::Text, kOmitEmpty),
            field("task", &Segment::Task, kOmitEmpty),
            field("attr", &Segment::Attr, kOmitEmpty),
        };
    }
};

// ExitCode and DurationMS are optional with no omit flag, so either can be null while State and
// OutputTail stay plain strings.
struct InitRun {
    std::string Machine, Name, State;
    std::optional<std::int64_t> ExitCode, DurationMS;
    std::string OutputTail;
    static constexpr auto fields() {
        return std::tuple{
            field("machine", &InitRun::Machine),
            field("name", &InitRun::Name),
            field("state", &InitRun::State),
            field("exit_code", &InitRun::ExitCode),
            field("duration_ms", &InitRun::DurationMS),
            field("output_tail", &InitRun::OutputTail),
        };
    }
};

// Unlike Session it nests the machines, host, commands and segments, and keeps two failure
// reports, FailureReason and the Failure and FailureCode pair, under separate keys.
struct SessionDetail {
    std::string ID, State, LabSlug, LabTitle;
    Time CreatedAt;
    std::optional<Time> ReadyAt, DestroyedAt;
    std::string Owner;
    // Host is a plain SessionHost, not optional, so the member exists even when its address is
    // empty.
    Time TTLDeadline;
    SessionHost Host;
    List<client::Machine> Machines;
    std::optional<TaskProgress> Tasks;
    std::string Mode, Overview;
    List<client::Command> Commands;
    List<client::Segment> Segments;
    std::optional<Time> SubmittedAt;
    std::string SubmittedBy;
    std::optional<client::Score> Score;
    std::string FailureReason;
    List<InitRun> InitRuns;
    std::string Failure, FailureCode;

    // The first thirteen keys, id through mode, carry no omit flag, ready_at and destroyed_at
    // among them; the ten from overview on are marked kOmitEmpty.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &SessionDetail::ID),
            field("state", &SessionDetail::State),
            field("lab_slug", &SessionDetail::LabSlug),
            field("lab_title", &SessionDetail::LabTitle),
            field("created_at", &SessionDetail::CreatedAt),
            field("ready_at", &SessionDetail::ReadyAt),
            field("destroyed_at", &SessionDetail::DestroyedAt),
            field("owner", &SessionDetail::Owner),
            field("ttl_deadline", &SessionDetail::TTLDeadline),
            field("host", &SessionDetail::Host),
            field("machines", &SessionDetail::Machines),
            field("tasks", &SessionDetail::Tasks),
            field("mode", &SessionDetail::Mode),
            field("overview", &SessionDetail::Overview, kOmitEmpty),
            field("commands", &SessionDetail::Commands, kOmitEmpty),
            field("segments", &SessionDetail::Segments, kOmitEmpty),
            field("submitted_at", &SessionDetail::SubmittedAt, kOmitEmpty),
            field("submitted_by", &SessionDetail::SubmittedBy, kOmitEmpty),
            field("score", &SessionDetail::Score, kOmitEmpty),
            field("failure_reason", &SessionDetail::FailureReason, kOmitEmpty),
            field("init_runs", &SessionDetail::InitRuns, kOmitEmpty),
            field("failure", &SessionDetail::Failure, kOmitEmpty),
            field("failure_code", &SessionDetail::FailureCode, kOmitEmpty),
        };
    }
};

// A session id and a StudentToken, two strings with no omit flag.
struct SessionCreated {
    std::string ID, StudentToken;
    static constexpr auto fields() {
        return std::tuple{field("id", &SessionCreated::ID), field("student_token", &SessionCreated::StudentToken)};
    }
};

// SubmittedAt here is a plain Time, not optional as in Session, and Questions is a count beside
// it.
struct Submission {
    Time SubmittedAt;
    std::string SubmittedBy;
    std::int64_t Questions = 0;
    static constexpr auto fields() {
        return std::tuple{field("submitted_at", &Submission::SubmittedAt),
                          field("submitted_by", &Submission::SubmittedBy), field("questions", &Submission::Questions)};
    }
};

// Tasks.

struct Task {
    std::string ID;
    // Ord is an integer position read from "ord"; nothing here sorts by it.
    std::int64_t Ord = 0;
    std::string Title, Instructions, Machine, PassesWhen, State;
    bool InFlight = false;
    // LastExit is optional while LastRunAt is a plain Time, so only the exit code can be null;
    // LastOutput is a string kept as given.
    std::optional<std::int64_t> LastExit;
    std::string LastOutput;
    Time LastRunAt;
    std::int64_t AutoSeconds = 0;
    List<std::string> Hints;
    // Hints holds the hint texts sent, while HintsTotal and RevealedHints are separate counts;
    // nothing here ties the size of Hints to either.
    std::int64_t HintsTotal = 0, RevealedHints = 0;
    std::string Solution, CompletedText;

    // passes_when is the only key of a task marked kOmitEmpty; the other sixteen have no omit
    // flag.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Task::ID),
            field("ord", &Task::Ord),
            field("title", &Task::Title),
            field("instructions", &Task::Instructions),
            field("machine", &Task::Machine),
            field("passes_when", &Task::PassesWhen, kOmitEmpty),
            field("state", &Task::State),
            field("in_flight", &Task::InFlight),
            field("last_exit", &Task::LastExit),
            field("last_output", &Task::LastOutput),
            field("last_run_at", &Task::LastRunAt),
            field("auto_seconds", &Task::AutoSeconds),
            field("hints", &Task::Hints),
            field("hints_total", &Task::HintsTotal),
            field("revealed_hints", &Task::RevealedHints),
            field("solution", &Task::Solution),
            field("completed_text", &Task::CompletedText),
        };
    }
};

// Progress is a plain TaskProgress here, not optional as in Session and SessionDetail.
struct TasksResult {
    List<Task> Tasks;
    TaskProgress Progress;
    static constexpr auto fields() {
        return std::tuple{field("tasks", &TasksResult::Tasks), field("progress", &TasksResult::Progress)};
    }
};

// Commands in machines.

struct ExecResult {
    std::int64_t ExitCode = 0;
    // StdoutB64 and StderrB64 hold the output as the strings sent under keys ending in _b64;
    // nothing here decodes them, and the truncated flags and TimedOut sit beside them as plain
    // bools.
    std::string StdoutB64, StderrB64;
    bool StdoutTruncated = false, StderrTruncated = false, TimedOut = false;
    static constexpr auto fields() {
        return std::tuple{
            field("exit_code", &ExecResult::ExitCode),
            field("stdout_b64", &ExecResult::StdoutB64),
            field("stderr_b64", &ExecResult::StderrB64),
            field("stdout_truncated", &ExecResult::StdoutTruncated),
            field("stderr_truncated", &ExecResult::StderrTruncated),
            field("timed_out", &ExecResult::TimedOut),
        };
    }
};

// Read by its own rule (GetExec): "result" counts only when it is an object.
struct ExecStatus {
    std::string State;  // "done" or "failed" when finished
    // Result is optional and Error a separate string; both are held apart from State, with nothing
    // here checking them against it.
    std::optional<ExecResult> Result;
    std::string Error;
    static constexpr auto fields() {
        return std::tuple{field("state", &ExecStatus::State), field("result", &ExecStatus::Result),
                          field("error", &ExecStatus::Error)};
    }
};

// Keys and sign-in.

struct Key {
    std::string ID, Org, Name;
    List<std::string> Scopes;
    Time CreatedAt;
    // RevokedAt and LastUsedAt are optional, so a key not revoked or not yet used can hold null
    // there; CreatedAt is a plain Time.
    std::optional<Time> RevokedAt, LastUsedAt;
    std::string UserID;
    std::string Token;  // the secret; only in the answer that creates the key
    static constexpr auto fields() {
        return std::tuple{
            field("id", &Key::ID),
            field("org", &Key::Org),
            field("name", &Key::Name),
            field("scopes", &Key::Scopes),
            field("created_at", &Key::CreatedAt),
            field("revoked_at", &Key::RevokedAt),
            field("last_used_at", &Key::LastUsedAt),
            field("user_id", &Key::UserID),
            field("token", &Key::Token),
        };
    }
};

struct UserRef {
    // An id and an email, held as an optional member by CLISession::User.
    std::string ID, Email;
    static constexpr auto fields() { return std::tuple{field("id", &UserRef::ID), field("email", &UserRef::Email)}; }
};

struct CLISession {
    std::string ID, Hostname, State;
    std::optional<UserRef> User;
    std::string Org, Role;
    Time CreatedAt;
    std::optional<Time> ApprovedAt, LastUsedAt, RevokedAt;
    std::string Token;
    std::string AuthURL;
    // created_at is the only key in these records marked kOmitZero; the three later times are
    // optional and have no omit flag.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &CLISession::ID),
            field("hostname", &CLISession::Hostname),
            field("state", &CLISession::State),
            field("user", &CLISession::User),
            field("org", &CLISession::Org),
            field("role", &CLISession::Role),
            field("created_at", &CLISession::CreatedAt, kOmitZero),
            field("approved_at", &CLISession::ApprovedAt),
            field("last_used_at", &CLISession::LastUsedAt),
            field("revoked_at", &CLISession::RevokedAt),
            field("token", &CLISession::Token),
            field("auth_url", &CLISession::AuthURL),
        };
    }
};

// Saved labs.

struct SavedLab {
    // Bytes is a 64-bit size, and Available is a flag kept beside State rather than derived from
    // it.
    std::string ID, Slug, Title, Place, State;
    std::int64_t Bytes = 0;
    // SavedAt and DeletesAt are optional while LastStartedAt is a plain Time, so only the first
    // two can be null.
    std::optional<Time> SavedAt;
    Time LastStartedAt;
    std::optional<Time> DeletesAt;
    std::string Note;
    bool Available = false;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &SavedLab::ID),
            field("slug", &SavedLab::Slug),
            field("title", &SavedLab::Title),
            field("place", &SavedLab::Place),
            field("state", &SavedLab::State),
            field("bytes", &SavedLab::Bytes),
            field("saved_at", &SavedLab::SavedAt),
            field("last_started_at", &SavedLab::LastStartedAt),
            field("deletes_at", &SavedLab::DeletesAt),
            field("note", &SavedLab::Note),
            field("available", &SavedLab::Available),
        };
    }
};

struct SavedLabList {
    List<SavedLab> SavedLabs;
    // Counted and Limit are counts sent beside the list; nothing here compares the size of
    // SavedLabs with either.
    std::int64_t Counted = 0, Limit = 0;
    static constexpr auto fields() {
        return std::tuple{field("saved_labs", &SavedLabList::SavedLabs), field("counted", &SavedLabList::Counted),
                          field("limit", &SavedLabList::Limit)};
    }
};

}  // namespace client
