// The bodies the client sends, as records: each declares its keys once, in
// the order the platform's examples use, with what is left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/record.h"
#include "labsdk/client/upload_records.h"
#include "labsdk/tasks/tasks.h"

namespace client::body {

using base::field;
using base::kOmitEmpty;
using base::kOmitNull;

// manifest_yaml is the only key of this body with no omit flag; the manifest goes out as one
// string.
struct Upsert {
    std::string ManifestYAML;
    // Tasks is held as raw JSON and, like SharedWith, is marked kOmitNull rather than kOmitEmpty,
    // so only a null value drops it and an empty SharedWith still goes out.
    base::RawJSON Tasks;  // the tasks as the lab loader encoded them
    std::string Overview;
    base::List<std::string> SharedWith;  // null: not shared; []: shared with nobody
    std::string Owner;
    std::vector<tasks::Asset> Assets;
    std::vector<tasks::InitScript> InitScripts;
    // Scratch is marked kOmitEmpty, so false is left out of the body and only true is sent.
    bool Scratch = false;
    static constexpr auto fields() {
        return std::tuple{
            field("manifest_yaml", &Upsert::ManifestYAML),    field("tasks", &Upsert::Tasks, kOmitNull),
            field("overview", &Upsert::Overview, kOmitEmpty), field("shared_with", &Upsert::SharedWith, kOmitNull),
            field("owner", &Upsert::Owner, kOmitEmpty),       field("assets", &Upsert::Assets, kOmitEmpty),
            field("init_scripts", &Upsert::InitScripts, kOmitEmpty), field("scratch", &Upsert::Scratch, kOmitEmpty),
        };
    }
};

struct Public {
    bool IsPublic = false;
    static constexpr auto fields() { return std::tuple{field("public", &Public::IsPublic)}; }
};

struct NewSession {
    // Only lab_slug carries no omit flag; student_ref and host drop out when empty.
    std::string LabSlug, StudentRef, Host;
    static constexpr auto fields() {
        return std::tuple{field("lab_slug", &NewSession::LabSlug), field("student_ref", &NewSession::StudentRef, kOmitEmpty),
                          field("host", &NewSession::Host, kOmitEmpty)};
    }
};

struct Exec {
    std::string Machine;
    // Command is the argument list as separate strings, and TimeoutSeconds goes out even at 0,
    // since none of these keys carries an omit flag.
    std::vector<std::string> Command;
    std::int64_t TimeoutSeconds = 0;
    static constexpr auto fields() {
        return std::tuple{field("machine", &Exec::Machine), field("command", &Exec::Command),
                          field("timeout_seconds", &Exec::TimeoutSeconds)};
    }
};

struct Tunnel {
    std::string Machine;
    std::int64_t Port = 0;
    static constexpr auto fields() { return std::tuple{field("machine", &Tunnel::Machine), field("port", &Tunnel::Port)}; }
};

struct SSHKey {
    std::string Machine, PublicKey;
    static constexpr auto fields() {
        return std::tuple{field("machine", &SSHKey::Machine), field("public_key", &SSHKey::PublicKey)};
    }
};

struct NewKey {
    std::string Org, Name;
    // Scopes is a base::List with no omit flag, so null and [] stay apart on the way out.
    base::List<std::string> Scopes;
    static constexpr auto fields() {
        return std::tuple{field("org", &NewKey::Org), field("name", &NewKey::Name), field("scopes", &NewKey::Scopes)};
    }
};

struct NewCLISession {
    std::string Hostname;
    static constexpr auto fields() { return std::tuple{field("hostname", &NewCLISession::Hostname)}; }
};

// Classes and the organisation.
struct Name {
    // Sent as "name"; a member called Name would share the struct's own name, so it is called
    // Value.
    std::string Value;
    static constexpr auto fields() { return std::tuple{field("name", &Name::Value)}; }
};

struct Emails {
    // The list held in Addresses goes out under "emails", with no omit flag.
    std::vector<std::string> Addresses;
    static constexpr auto fields() { return std::tuple{field("emails", &Emails::Addresses)}; }
};

struct Invite {
    std::vector<std::string> Emails;
    // Only class_id is marked kOmitEmpty, so an invite without a class leaves it out while emails
    // and role go out as given.
    std::string Role, ClassID;
    static constexpr auto fields() {
        return std::tuple{field("emails", &Invite::Emails), field("role", &Invite::Role),
                          field("class_id", &Invite::ClassID, kOmitEmpty)};
    }
};

struct ExtraTime {
    // Percent goes out under "extra_time_percent", including when it is 0.
    std::int64_t Percent = 0;
    static constexpr auto fields() { return std::tuple{field("extra_time_percent", &ExtraTime::Percent)}; }
};

// Every rule on every call; null where it has no value.
struct ExamRules {
    // Unlike the ExamTerms record it has no attempts_used key.
    std::optional<std::int64_t> Attempts;
    std::optional<base::Time> OpensAt, ClosesAt;
    std::optional<std::int64_t> PassMark;
    static constexpr auto fields() {
        return std::tuple{field("attempts", &ExamRules::Attempts), field("opens_at", &ExamRules::OpensAt),
                          field("closes_at", &ExamRules::ClosesAt), field("pass_mark", &ExamRules::PassMark)};
    }
};

struct Description {
    std::string Text;
    static constexpr auto fields() { return std::tuple{field("description", &Description::Text)}; }
};

// Image pushes.
struct PushURLs {
    std::string Digest;
    std::optional<std::vector<PartSum>> Parts;  // null signs one URL for the whole blob
    static constexpr auto fields() { return std::tuple{field("digest", &PushURLs::Digest), field("parts", &PushURLs::Parts)}; }
};

struct CompleteBlob {
    // The PartETag entries go out under "parts" with no omit flag.
    std::vector<PartETag> Parts;
    static constexpr auto fields() { return std::tuple{field("parts", &CompleteBlob::Parts)}; }
};

struct FinishPush {
    // manifest carries no omit flag; config is marked kOmitEmpty and drops out when empty.
    base::Bytes Manifest, Config;
    static constexpr auto fields() {
        return std::tuple{field("manifest", &FinishPush::Manifest), field("config", &FinishPush::Config, kOmitEmpty)};
    }
};

// Lab files.
struct FileParts {
    // A plain list of 64-bit integers sent under "parts".
    std::vector<std::int64_t> Parts;
    static constexpr auto fields() { return std::tuple{field("parts", &FileParts::Parts)}; }
};

}  // namespace client::body
