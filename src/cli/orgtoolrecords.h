// The organisation tools' input and output records (the reads: classes,
// org, people, sessions, session, usage; the changes: classes, invitations,
// members, join links, exam rules, the description). The organisation
// commands fill the same input records from their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "cli/toolrecords.h"
#include "labsdk/client/org_records.h"

namespace cli {

using base::List;
using base::Time;

// Inputs of the reads.

struct sessionsIn {
    // The four filters of the sessions read, all plain strings; the member is cls because class is
    // a C++ keyword, while the key it carries is still "class".
    std::string state, lab, mode, cls;
    // Every record here has this shape: a constexpr tuple of field descriptors, each pairing a key
    // with its member pointer, options such as kOmitEmpty, and an optional doc text.
    static constexpr auto fields() {
        return std::tuple{
            field("state", &sessionsIn::state, kOmitEmpty).doc("live or ended; empty for both"),
            field("lab", &sessionsIn::lab, kOmitEmpty).doc("one lab's slug"),
            field("mode", &sessionsIn::mode, kOmitEmpty).doc("lesson, exam or playground"),
            field("class", &sessionsIn::cls, kOmitEmpty)
                .doc("a class id or exact name: that class's students' sessions"),
        };
    }
};

// Left empty, the read covers the whole organisation; when username names one member, the doc ties
// the extra lab list to it, which peopleOut holds in assigned_labs.
struct peopleIn {
    std::string username;
    static constexpr auto fields() {
        return std::tuple{
            field("username", &peopleIn::username, kOmitEmpty).doc("one member: also the labs assigned to them")};
    }
};

// month stays text in the YYYY-MM form the doc names; this record parses and checks nothing, and
// empty means the current month per the doc.
struct usageIn {
    std::string month;
    static constexpr auto fields() {
        return std::tuple{field("month", &usageIn::month, kOmitEmpty).doc("YYYY-MM; empty for this month")};
    }
};

// One record serves two uses: empty cls asks for the list of every visible class, a set one names
// a single class by id or exact name, matching the classes list and the optional class view of
// classesOut.
struct classIn {
    std::string cls;
    static constexpr auto fields() {
        return std::tuple{field("class", &classIn::cls, kOmitEmpty)
                              .doc("a class id or exact name; empty lists every class you can see")};
    }
};

// Unlike the read filters above, id carries no kOmitEmpty: it names one session, by the id
// sessions or classes show.
struct sessionIn {
    std::string id;
    static constexpr auto fields() {
        return std::tuple{field("id", &sessionIn::id).doc("the session id, as sessions or classes list it")};
    }
};

// Inputs of the changes.

struct classCreateIn {
    std::string name;
    static constexpr auto fields() {
        return std::tuple{field("name", &classCreateIn::name).doc("the new class's name")};
    }
};

// Neither member carries kOmitEmpty: the class to find, by id or exact name, and the name it is
// given.
struct classRenameIn {
    std::string cls, name;
    static constexpr auto fields() {
        return std::tuple{field("class", &classRenameIn::cls).doc("a class id or exact name"),
                          field("name", &classRenameIn::name).doc("its new name")};
    }
};

// usernames is a list, so one call adds several members; per the doc, the role each gets in the
// class comes from their standing in the organisation, not from this record.
struct classAddIn {
    std::string cls;
    std::vector<std::string> usernames;
    static constexpr auto fields() {
        return std::tuple{
            field("class", &classAddIn::cls).doc("a class id or exact name"),
            field("usernames", &classAddIn::usernames)
                .doc("members to add; a teacher of the organisation teaches the class, anyone else is a student"),
        };
    }
};

// labs and courses are both optional lists of slugs, so either or both may be given in one call.
struct classAssignIn {
    std::string cls;
    std::vector<std::string> labs, courses;
    static constexpr auto fields() {
        return std::tuple{field("class", &classAssignIn::cls).doc("a class id or exact name"),
                          field("labs", &classAssignIn::labs, kOmitEmpty).doc("lab slugs to assign"),
                          field("courses", &classAssignIn::courses, kOmitEmpty).doc("course slugs to assign")};
    }
};

// role stays free text: empty stands for member per the doc, with teacher and owner the other
// values it names; cls, when set, puts every invited address in that class.
struct inviteIn {
    std::vector<std::string> emails;
    std::string role, cls;
    static constexpr auto fields() {
        return std::tuple{field("emails", &inviteIn::emails).doc("the addresses to invite"),
                          field("role", &inviteIn::role, kOmitEmpty).doc("member (default), teacher or owner"),
                          field("class", &inviteIn::cls, kOmitEmpty).doc("a class id or exact name to put them in")};
    }
};

// Both keys are carried on every call: one member and one published lab's slug.
struct memberLabIn {
    std::string username, lab;
    static constexpr auto fields() {
        return std::tuple{field("username", &memberLabIn::username),
                          field("lab", &memberLabIn::lab).doc("a published lab's slug")};
    }
};

struct extraTimeIn {
    std::string username;
    // A whole-number percent, 0 by default; for example 50 means half as much time again, so a
    // one-hour exam gets an hour and a half.
    std::int64_t percent = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("username", &extraTimeIn::username),
            field("percent", &extraTimeIn::percent).doc("extra time on the organisation's exams, in percent")};
    }
};

// Every field may stay empty: a max_uses of 0 and an unset expires_at are the empty values, which
// per the docs leave the platform's default in place.
struct joinLinkIn {
    std::string label;
    std::int64_t max_uses = 0;
    std::optional<Time> expires_at;
    std::string cls;
    static constexpr auto fields() {
        return std::tuple{
            field("label", &joinLinkIn::label, kOmitEmpty),
            field("max_uses", &joinLinkIn::max_uses, kOmitEmpty)
                .doc("how many people may join by it; empty for the platform's default"),
            field("expires_at", &joinLinkIn::expires_at, kOmitEmpty)
                .doc("when it stops working; empty for the platform's default"),
            field("class", &joinLinkIn::cls, kOmitEmpty).doc("a class id or exact name whoever joins is put in"),
        };
    }
};

// Each rule is std::optional, so a rule left unset is told apart from one given as zero, such as
// attempts or pass_mark of 0.
struct examRulesIn {
    std::string lab;
    std::optional<std::int64_t> attempts;
    std::optional<Time> opens_at, closes_at;
    std::optional<std::int64_t> pass_mark;
    static constexpr auto fields() {
        return std::tuple{
            field("lab", &examRulesIn::lab).doc("the exam's slug"),
            field("attempts", &examRulesIn::attempts, kOmitEmpty),
            field("opens_at", &examRulesIn::opens_at, kOmitEmpty),
            field("closes_at", &examRulesIn::closes_at, kOmitEmpty),
            field("pass_mark", &examRulesIn::pass_mark, kOmitEmpty).doc("percent"),
        };
    }
};

// The one-line, 160-character limit is stated only in the doc; this record holds the text as given
// and enforces neither.
struct describeIn {
    std::string description;
    static constexpr auto fields() {
        return std::tuple{field("description", &describeIn::description).doc("one line, at most 160 characters")};
    }
};

// Outputs of the reads.

struct sessionRow {
    // person, passed and outcome may be empty; passed is text rather than a bool, as it is in
    // liveRow.
    std::string id, lab, person, state, mode;
    Time created_at;
    std::string passed, outcome;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &sessionRow::id),
            field("lab", &sessionRow::lab),
            field("person", &sessionRow::person, kOmitEmpty),
            field("state", &sessionRow::state),
            field("mode", &sessionRow::mode),
            field("created_at", &sessionRow::created_at),
            field("passed", &sessionRow::passed, kOmitEmpty),
            field("outcome", &sessionRow::outcome, kOmitEmpty),
        };
    }
};

// more is false unless set, next to the page of rows in sessions.
struct sessionsOut {
    List<sessionRow> sessions;
    bool more = false;
    static constexpr auto fields() {
        return std::tuple{field("sessions", &sessionsOut::sessions), field("more", &sessionsOut::more, kOmitEmpty)};
    }
};

// joined_at and last_active_at are optional, so a person with either time unknown still gets a
// row.
struct personRow {
    std::string username, role;
    std::optional<Time> joined_at, last_active_at;
    static constexpr auto fields() {
        return std::tuple{field("username", &personRow::username), field("role", &personRow::role),
                          field("joined_at", &personRow::joined_at, kOmitEmpty),
                          field("last_active_at", &personRow::last_active_at, kOmitEmpty)};
    }
};

// assigned_labs goes with peopleIn.username: per that doc, only a one-member read lists the labs
// assigned to that member.
struct peopleOut {
    List<personRow> people;
    List<std::string> assigned_labs;
    static constexpr auto fields() {
        return std::tuple{field("people", &peopleOut::people),
                          field("assigned_labs", &peopleOut::assigned_labs, kOmitEmpty)};
    }
};

// A narrower personRow for a class view: the same username and role with the last activity, but no
// joined_at.
struct classPersonRow {
    std::string username, role;
    std::optional<Time> last_active_at;
    static constexpr auto fields() {
        return std::tuple{field("username", &classPersonRow::username), field("role", &classPersonRow::role),
                          field("last_active_at", &classPersonRow::last_active_at, kOmitEmpty)};
    }
};

// Joins a username and a lab with counts: sessions started, and checks_passed out of checks_total,
// for example 3 of 5; graded and live are flags beside them.
struct progressRow {
    std::string username, lab;
    std::int64_t sessions = 0, checks_passed = 0, checks_total = 0;
    bool graded = false, live = false;
    static constexpr auto fields() {
        return std::tuple{
            field("username", &progressRow::username),
            field("lab", &progressRow::lab),
            field("sessions", &progressRow::sessions),
            field("checks_passed", &progressRow::checks_passed),
            field("checks_total", &progressRow::checks_total),
            field("graded", &progressRow::graded),
            field("live", &progressRow::live),
        };
    }
};

struct liveRow {
    std::string id, lab, student, state, passed;
    static constexpr auto fields() {
        return std::tuple{field("id", &liveRow::id), field("lab", &liveRow::lab), field("student", &liveRow::student),
                          field("state", &liveRow::state), field("passed", &liveRow::passed)};
    }
};

// The detail of one class, held entirely in lists: its people, the labs and courses as classItem
// rows, progress rows and live sessions; none of its fields carries kOmitEmpty.
struct classView {
    std::string id, name;
    List<classPersonRow> people;
    List<classItem> labs, courses;
    List<progressRow> progress;
    List<liveRow> live;
    static constexpr auto fields() {
        return std::tuple{
            field("id", &classView::id),           field("name", &classView::name),
            field("people", &classView::people),   field("labs", &classView::labs),
            field("courses", &classView::courses), field("progress", &classView::progress),
            field("live", &classView::live),
        };
    }
};

// note is carried on every answer; classes and the single class view are both optional, one for
// each of classIn's two uses.
struct classesOut {
    std::string note;
    List<client::Class> classes;
    std::optional<classView> cls;
    static constexpr auto fields() {
        return std::tuple{field("note", &classesOut::note), field("classes", &classesOut::classes, kOmitEmpty),
                          field("class", &classesOut::cls, kOmitEmpty)};
    }
};

struct inviteRow {
    std::string email, role;
    Time expires_at;
    static constexpr auto fields() {
        return std::tuple{field("email", &inviteRow::email), field("role", &inviteRow::role),
                          field("expires_at", &inviteRow::expires_at)};
    }
};

// uses counts against max_uses, for example 3 of 10; class_id may be empty for a link that puts
// joiners in no class.
struct joinLinkRow {
    std::string label;
    std::int64_t uses = 0, max_uses = 0;
    Time expires_at;
    std::string class_id;
    static constexpr auto fields() {
        return std::tuple{field("label", &joinLinkRow::label), field("uses", &joinLinkRow::uses),
                          field("max_uses", &joinLinkRow::max_uses), field("expires_at", &joinLinkRow::expires_at),
                          field("class_id", &joinLinkRow::class_id, kOmitEmpty)};
    }
};

// Mirrors examRulesIn field for field, with every rule optional in the same way.
struct examRulesRow {
    std::string lab;
    std::optional<std::int64_t> attempts;
    std::optional<Time> opens_at, closes_at;
    std::optional<std::int64_t> pass_mark;
    static constexpr auto fields() {
        return std::tuple{
            field("lab", &examRulesRow::lab),
            field("attempts", &examRulesRow::attempts, kOmitEmpty),
            field("opens_at", &examRulesRow::opens_at, kOmitEmpty),
            field("closes_at", &examRulesRow::closes_at, kOmitEmpty),
            field("pass_mark", &examRulesRow::pass_mark, kOmitEmpty),
        };
    }
};

// Each section past org and note is optional, so one answer can carry some sections while refused
// names those it could not read.
struct orgOut {
    std::string note, org, description;
    // optional<bool> keeps three states: unknown, on and off.
    std::optional<bool> screen_share;
    std::optional<client::Quotas> quotas;
    List<inviteRow> pending_invitations;
    List<joinLinkRow> live_join_links;
    List<examRulesRow> exam_rules;
    std::map<std::string, std::string> refused;  // section name to why it could not be read
    static constexpr auto fields() {
        return std::tuple{
            field("note", &orgOut::note),
            field("org", &orgOut::org),
            field("description", &orgOut::description, kOmitEmpty),
            field("screen_share", &orgOut::screen_share, kOmitEmpty),
            field("quotas", &orgOut::quotas, kOmitEmpty),
            field("pending_invitations", &orgOut::pending_invitations, kOmitEmpty),
            field("live_join_links", &orgOut::live_join_links, kOmitEmpty),
            field("exam_rules", &orgOut::exam_rules, kOmitEmpty),
            field("refused", &orgOut::refused, kOmitEmpty),
        };
    }
};

struct taskRow {
    std::string id, title, state;
    static constexpr auto fields() {
        return std::tuple{field("id", &taskRow::id), field("title", &taskRow::title), field("state", &taskRow::state)};
    }
};

// created_at and ttl_deadline are plain Times, carried on every answer; ttl_deadline is the kind
// of deadline ttlDisplay in output.cpp turns into text.
struct sessionOut {
    std::string note, id, lab, mode, state;
    Time created_at, ttl_deadline;
    List<std::string> machines;
    List<taskRow> tasks;
    static constexpr auto fields() {
        return std::tuple{
            field("note", &sessionOut::note),
            field("id", &sessionOut::id),
            field("lab", &sessionOut::lab),
            field("mode", &sessionOut::mode),
            field("state", &sessionOut::state),
            field("created_at", &sessionOut::created_at),
            field("ttl_deadline", &sessionOut::ttl_deadline),
            field("machines", &sessionOut::machines),
            field("tasks", &sessionOut::tasks),
        };
    }
};

// Outputs of the changes.

struct classOut {
    std::string id, name;
    static constexpr auto fields() { return std::tuple{field("id", &classOut::id), field("name", &classOut::name)}; }
};

// What a change of several items did: the names done in order, and why
// each of the others failed.
struct doneOut {
    List<std::string> done;
    std::map<std::string, std::string> failed;
    // A passing status appends the name to done, in call order; a failing one stores its message
    // under the name in failed. Since failed is a map, a name that fails twice keeps only the last
    // message and failed names come out sorted, while a name that passes twice appears twice in
    // done.
    void add(const std::string& name, const base::Status& st) {
        if (st)
            done.push_back(name);
        else
            failed[name] = st.error().message();
    }
    static constexpr auto fields() {
        return std::tuple{field("done", &doneOut::done), field("failed", &doneOut::failed, kOmitEmpty)};
    }
};

// email_sent defaults to false; reason and link may be empty, for example a row with no link to
// show.
struct inviteResultRow {
    std::string email, outcome, reason;
    bool email_sent = false;
    std::string link;
    static constexpr auto fields() {
        return std::tuple{field("email", &inviteResultRow::email), field("outcome", &inviteResultRow::outcome),
                          field("reason", &inviteResultRow::reason, kOmitEmpty),
                          field("email_sent", &inviteResultRow::email_sent),
                          field("link", &inviteResultRow::link, kOmitEmpty)};
    }
};

struct inviteOut {
    List<inviteResultRow> results;
    std::string note;
    static constexpr auto fields() {
        return std::tuple{field("results", &inviteOut::results), field("note", &inviteOut::note, kOmitEmpty)};
    }
};

struct okOut {
    bool ok = false;
    static constexpr auto fields() { return std::tuple{field("ok", &okOut::ok)}; }
};

// The link made, with its label, use limit and expiry; max_uses here is a plain number, not
// optional.
struct joinLinkOut {
    std::string link, label;
    std::int64_t max_uses = 0;
    Time expires_at;
    static constexpr auto fields() {
        return std::tuple{field("link", &joinLinkOut::link), field("label", &joinLinkOut::label),
                          field("max_uses", &joinLinkOut::max_uses), field("expires_at", &joinLinkOut::expires_at)};
    }
};

}  // namespace cli
