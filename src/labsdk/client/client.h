// The typed client of the platform's HTTP API. Every call goes through do_:
// base URL + path, bearer token, JSON bodies, and an APIError for every
// answer of 300 or more. A Client is read-only after New and may be shared
// by several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/record.h"
#include "labsdk/client/courses.h"
#include "labsdk/client/org_records.h"
#include "labsdk/client/records.h"
#include "labsdk/client/upload_records.h"
#include "labsdk/tasks/tasks.h"

namespace client {

using base::Context;
using base::Result;
using base::Status;

// A refusal of the platform: every answer with a status of 300 or more. Its
// message is the platform's own sentence (or a fallback naming the status).
struct APIError : base::ErrorNode {
    APIError(int status, std::string message, std::string method, std::string path, std::string code,
             std::int64_t ending, std::string push, std::string retryAt)
        : ErrorNode(message),
          Status(status),
          Message(std::move(message)),
          Method(std::move(method)),
          Path(std::move(path)),
          Code(std::move(code)),
          Ending(ending),
          Push(std::move(push)),
          RetryAt(std::move(retryAt)) {}
    int Status;
    std::string Message, Method, Path;
    std::string Code;  // machine-readable reason, e.g. "push_limit"
    std::int64_t Ending;
    std::string Push;  // the image push a refusal concerns
    std::string RetryAt;
};

// An object store's refusal of a PUT to a signed URL.
struct r2Error : base::ErrorNode {
    r2Error(int status, std::string code);
    int Status;
    std::string Code;  // the store's error code; empty when its body said none
};

// Options of the list endpoints. A later option wins.
struct ListOptions {
    std::int64_t limit = 0;  // 0: the platform's default
    std::string cursor;
};
using ListOption = std::function<void(ListOptions&)>;
ListOption WithLimit(std::int64_t n);
ListOption WithCursor(std::string cursor);

// Options of CreateSession.
struct CreateOptions {
    std::string idempotencyKey, studentRef, host;
};
using CreateOption = std::function<void(CreateOptions&)>;
CreateOption WithIdempotencyKey(std::string key);
CreateOption WithHost(std::string host);

// Options of UpsertLab.
struct UpsertOptions {
    std::optional<std::vector<std::string>> sharedWith;  // absent differs from empty
    std::string owner, overview;
    std::vector<tasks::Asset> assets;
    std::vector<tasks::InitScript> initScripts;
    bool scratch = false;
};
using UpsertOption = std::function<void(UpsertOptions&)>;
UpsertOption WithSharedWith(std::vector<std::string> orgs);
UpsertOption WithOwner(std::string org);
UpsertOption WithOverview(std::string text);
UpsertOption WithAssets(std::vector<tasks::Asset> assets);
UpsertOption WithInitScripts(std::vector<tasks::InitScript> scripts);
UpsertOption WithScratch();

// One page of a list and the cursor of the next (empty on the last page).
template <class T>
struct Page {
    List<T> Items;
    std::string NextCursor;
};

// Adjusts a built request before it is sent.
using Tweak = std::function<void(base::http::Request&)>;
// Reads a decoded answer into the caller's record.
using Decoder = std::function<Status(const base::Json&)>;

template <class T>
Decoder into(T& out) {
    return [&out](const base::Json& j) { return base::fromJSON(j, out); };
}

// The result of a wait together with its error: a wait that times out or
// sees its work fail still hands back what it fetched last.
template <class T>
struct Waited {
    T value;
    std::optional<base::Error> err;
    explicit operator bool() const { return !err; }
};

// What a PUT to a signed URL saw, for the uploader's step log.
struct PutOutcome {
    int Status = 0;  // 0 when no answer came
    std::string Code;
    std::int64_t BytesSent = 0;
    std::chrono::milliseconds Took{0};  // from sending to the answer's header
};

class Client;
using Option = std::function<void(Client&)>;
// Replace the transports (tests use short limits; embedders their own).
Option WithHTTPClient(base::http::Transport t);
Option WithUploadClient(base::http::Transport t);

Client New(std::string base, std::string token, std::vector<Option> opts = {});

class Client {
public:
    Client() = default;  // unusable until assigned from New

    const std::string& base() const { return base_; }
    const std::string& token() const { return token_; }
    const std::string& userAgent() const { return userAgent_; }
    const base::http::Transport& httpc() const { return httpc_; }

    // The one request function (do is a keyword). in, when given, is the
    // JSON body; out, when given, reads the answer of a status below 300
    // other than 204.
    Status do_(const Context& ctx, std::string_view method, std::string_view path, const base::Json* in,
               const Decoder& out, const std::vector<Tweak>& tweaks = {}) const;

    // Labs, sessions, tasks, keys, CLI sessions, saved labs.
    Result<Page<LabSummary>> ListLabs(const Context& ctx, const std::vector<ListOption>& opts = {}) const;
    Result<List<LabSummary>> AllLabs(const Context& ctx) const;
    Result<LabDetail> GetLab(const Context& ctx, std::string_view slug) const;
    Result<LabDetail> PublishLab(const Context& ctx, std::string_view slug) const;
    Result<LabDetail> UnpublishLab(const Context& ctx, std::string_view slug) const;
    Result<LabDetail> SetLabPublic(const Context& ctx, std::string_view slug, bool isPublic) const;
    Result<LabDeletion> DeleteLab(const Context& ctx, std::string_view slug) const;
    Result<LabVersion> UpsertLab(const Context& ctx, std::string_view document, std::string_view tasksJSON,
                                 const std::vector<UpsertOption>& opts = {}) const;
    Result<SessionCreated> CreateSession(const Context& ctx, std::string_view labSlug,
                                         const std::vector<CreateOption>& opts = {}) const;
    Result<Page<Session>> ListSessions(const Context& ctx, const SessionFilter& filter,
                                       const std::vector<ListOption>& opts = {}) const;
    Result<List<Session>> AllSessions(const Context& ctx, const SessionFilter& filter) const;
    Result<SessionDetail> GetSession(const Context& ctx, std::string_view session) const;
    Status DeleteSession(const Context& ctx, std::string_view session) const;
    Result<Submission> SubmitExam(const Context& ctx, std::string_view session) const;
    // Starts a command in a machine; the answer is the exec id.
    Result<std::string> Exec(const Context& ctx, std::string_view session, std::string_view machine,
                             std::int64_t timeoutSeconds, const std::vector<std::string>& command) const;
    Result<ExecStatus> GetExec(const Context& ctx, std::string_view exec) const;
    // The tunnel's WebSocket URL.
    Result<std::string> CreateTunnel(const Context& ctx, std::string_view session, std::string_view machine,
                                     std::int64_t port) const;
    // The exec id of the key placement.
    Result<std::string> PlaceSSHKey(const Context& ctx, std::string_view session, std::string_view machine,
                                    std::string_view publicKey) const;
    Result<TasksResult> ListTasks(const Context& ctx, std::string_view session) const;
    Result<TasksResult> StudentTasks(const Context& ctx, std::string_view session) const;
    // Starts a task's check; the answer is the check id.
    Result<std::string> RunCheck(const Context& ctx, std::string_view session, std::string_view task) const;
    Result<Key> CreateKey(const Context& ctx, std::string_view org, std::string_view name,
                          const List<std::string>& scopes) const;
    Result<CLISession> CreateCLISession(const Context& ctx, std::string_view hostname) const;
    Result<CLISession> GetCLISession(const Context& ctx, std::string_view id) const;
    Status DeleteCLISession(const Context& ctx, std::string_view id) const;
    Result<SavedLabList> SavedLabs(const Context& ctx) const;
    Status DeleteSavedLab(const Context& ctx, std::string_view id) const;

    // Organisations.
    Result<List<Class>> ListClasses(const Context& ctx, std::string_view org) const;
    Result<ClassDetail> GetClass(const Context& ctx, std::string_view org, std::string_view classID) const;
    Result<Class> CreateClass(const Context& ctx, std::string_view org, std::string_view name) const;
    Result<Class> RenameClass(const Context& ctx, std::string_view org, std::string_view classID,
                              std::string_view name) const;
    Status AddClassPerson(const Context& ctx, std::string_view org, std::string_view classID,
                          std::string_view userID) const;
    Status AssignClassLab(const Context& ctx, std::string_view org, std::string_view classID,
                          std::string_view slug) const;
    Status AssignClassCourse(const Context& ctx, std::string_view org, std::string_view classID,
                             std::string_view slug) const;
    Result<List<InviteResult>> InviteToClass(const Context& ctx, std::string_view org, std::string_view classID,
                                             const std::vector<std::string>& emails) const;
    Result<List<ClassSession>> ClassSessions(const Context& ctx, std::string_view org, std::string_view classID,
                                             std::string_view state) const;
    Result<List<ClassProgress>> GetClassProgress(const Context& ctx, std::string_view org,
                                                 std::string_view classID) const;
    Result<List<Member>> ListMembers(const Context& ctx, std::string_view org) const;
    Result<List<InviteResult>> InviteMany(const Context& ctx, std::string_view org,
                                          const std::vector<std::string>& emails, std::string_view role,
                                          std::string_view classID) const;
    Result<List<Invitation>> ListInvitations(const Context& ctx, std::string_view org) const;
    Result<JoinLink> CreateJoinLink(const Context& ctx, std::string_view org, std::string_view label,
                                    std::int64_t maxUses, std::optional<Time> expires, std::string_view classID) const;
    Result<List<JoinLink>> ListJoinLinks(const Context& ctx, std::string_view org) const;
    Status SetMemberExtraTime(const Context& ctx, std::string_view org, std::string_view userID,
                              std::int64_t percent) const;
    Result<List<ExamRules>> ListExamRules(const Context& ctx, std::string_view org) const;
    // Nothing (and no error) when the platform cleared the rules.
    Result<std::optional<ExamRules>> SetExamRules(const Context& ctx, std::string_view org, std::string_view slug,
                                                  const ExamRules& rules) const;
    Status AssignMemberLab(const Context& ctx, std::string_view org, std::string_view userID,
                           std::string_view slug) const;
    Result<List<MemberLab>> MemberLabs(const Context& ctx, std::string_view org, std::string_view userID) const;
    Result<OrgDetail> GetOrg(const Context& ctx, std::string_view org) const;
    Result<OrgDetail> SetOrgDescription(const Context& ctx, std::string_view org, std::string_view description) const;
    Result<client::Quotas> Quotas(const Context& ctx, std::string_view org) const;
    Result<client::Usage> Usage(const Context& ctx, std::string_view org, std::string_view month) const;

    // Courses.
    Result<Course> UpsertCourse(const Context& ctx, std::string_view slug, const CourseInput& in) const;
    Result<List<Course>> ListCourses(const Context& ctx) const;

    // Image pushes.
    Result<Push> StartPush(const Context& ctx, std::string_view org, const PushStart& start) const;
    // parts absent signs one URL for the whole blob.
    Result<List<SignedURL>> PushURLs(const Context& ctx, std::string_view push, std::string_view digest,
                                     const std::optional<std::vector<PartSum>>& parts) const;
    // parts absent sends no body at all.
    Status CompleteBlob(const Context& ctx, std::string_view push, std::string_view digest,
                        const std::optional<std::vector<PartETag>>& parts) const;
    Result<Push> ResumePush(const Context& ctx, std::string_view push) const;
    Result<OrgImage> FinishPush(const Context& ctx, std::string_view push, std::string_view manifest,
                                std::optional<std::string_view> config) const;
    Result<Push> GetPush(const Context& ctx, std::string_view push) const;
    Status DeletePush(const Context& ctx, std::string_view push) const;
    Result<PushLedger> OrgPushes(const Context& ctx, std::string_view org) const;
    Result<client::OrgImages> OrgImages(const Context& ctx, std::string_view org) const;
    Status DeleteOrgImage(const Context& ctx, std::string_view org, std::string_view name, std::string_view tag) const;
    Result<List<std::string>> ImageNames(const Context& ctx) const;

    // The PUT of a blob or part to a signed URL, on the upload transport:
    // exactly the signed headers, the body read from r at offset. The result
    // is the ETag as the store sent it; outcome, when given, gets what the
    // exchange saw even on failure.
    Result<std::string> PutSignedURL(const Context& ctx, const std::string& url,
                                     const std::map<std::string, std::string>& headers,
                                     std::shared_ptr<const base::ReaderAt> r, std::int64_t offset,
                                     std::int64_t size, PutOutcome* outcome = nullptr) const;

    // Lab files.
    Result<LabFiles> ListLabFiles(const Context& ctx, std::string_view slug) const;
    Result<LabFileUpload> StartLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                       std::int64_t size) const;
    Result<List<LabFilePartURL>> LabFileURLs(const Context& ctx, std::string_view slug, std::string_view name,
                                             const std::vector<std::int64_t>& parts) const;
    Result<LabFile> CompleteLabFile(const Context& ctx, std::string_view slug, std::string_view name) const;
    Result<FileLink> LabFileLink(const Context& ctx, std::string_view slug, std::string_view name) const;
    Status DeleteLabFile(const Context& ctx, std::string_view slug, std::string_view name) const;
    // The whole upload: parts one after another, each retried on failures
    // that are not the platform's refusals; progress gets the bytes done.
    Result<LabFile> UploadLabFile(const Context& ctx, std::string_view slug, std::string_view name,
                                  std::shared_ptr<const base::ReaderAt> r, std::int64_t size,
                                  const std::function<void(std::int64_t)>& progress = nullptr) const;

    // Waits: poll every 500 ms, the first poll at once.
    Waited<SessionDetail> WaitReady(const Context& ctx, std::string_view session, base::Duration timeout) const;
    Waited<Task> WaitCheck(const Context& ctx, std::string_view session, std::string_view task,
                           base::Duration timeout) const;
    Waited<ExecStatus> WaitExec(const Context& ctx, std::string_view exec, base::Duration timeout) const;

private:
    friend Client New(std::string, std::string, std::vector<Option>);
    friend Option WithHTTPClient(base::http::Transport);
    friend Option WithUploadClient(base::http::Transport);

    Result<std::int64_t> uploadLabFilePart(const Context& ctx, const base::http::Transport& partc,
                                           std::string_view slug, std::string_view name,
                                           const std::shared_ptr<const base::ReaderAt>& r, std::int64_t number,
                                           std::int64_t offset) const;

    std::string base_, token_, userAgent_;
    base::http::Transport httpc_;    // the API: 15 s per request
    base::http::Transport uploadc_;  // signed-URL PUTs: 15 min per request
};

// path + "?" + the query (sorted keys) with the list options applied, or
// the path unchanged when the query stays empty.
std::string pagePath(std::string_view path, std::map<std::string, std::string> query,
                     const std::vector<ListOption>& opts);

// Walks every page (500 items each) until the next cursor is empty.
template <class T>
Result<List<T>> all(const Context& ctx,
                    const std::function<Result<Page<T>>(const Context&, const std::vector<ListOption>&)>& page) {
    List<T> out;  // stays null when there are no items
    std::string cursor;
    for (;;) {
        auto p = page(ctx, {WithLimit(500), WithCursor(cursor)});
        if (!p) return base::fail(p.error());
        for (auto& item : p->Items) out.push_back(std::move(item));
        if (p->NextCursor.empty()) return out;
        cursor = std::move(p->NextCursor);
    }
}

// The signed URL without its query (where the signature lives):
// scheme://host/path, or "(unparseable URL)".
std::string redactURL(std::string_view url);
// The same for lab-file parts, "a signed URL" when unparsable.
std::string redact(std::string_view url);

// "/v1/orgs/{org}/classes/{id}", both escaped.
std::string classPath(std::string_view org, std::string_view classID);
// "/v1/pushes/{push}", escaped.
std::string pushPath(std::string_view push);
// "/v1/labs/{slug}/files", escaped.
std::string labFilesPath(std::string_view slug);

}  // namespace client
