// The records read and written back: key names, key order, omission and
// null rules. Each text is in the declared order, so reading it and writing
// it back must give it unchanged.
#include <gtest/gtest.h>

#include "labsdk/client/client.h"

namespace {

// Builds one round-trip case for record type T: decode the text in, turn the record back into
// JSON, and compare the encoded text with out, or with in itself when out is null. The lambda
// keeps only the two pointers, which is enough because every caller passes string literals.
// SCOPED_TRACE tags any failure with the input, so a failing entry in a long case array can be
// found.
template <class T>
std::function<void()> same(const char* in, const char* out = nullptr) {
    // Each call makes a fresh closure, so one helper serves every record type without a shared
    // fixture.
    return [in, out] {
        SCOPED_TRACE(in);
        auto r = base::decodeRecord<T>(in);
        // ASSERT_TRUE returns from the lambda only, so a case that fails to decode stops itself
        // while the loop still runs the cases after it.
        ASSERT_TRUE(r) << r.error().message();
        // The check is on exact text, so key order, which keys are left out, and null against []
        // all count; a stray default or a reordered field breaks every case of that type.
        EXPECT_EQ(base::encodeJSON(base::toJSON(*r)), out ? out : in);
    };
}

}  // namespace

// Beyond the echo cases, the empty inputs pin down defaults. An empty LabDetail writes every
// scalar at zero and absent lists as null. It writes created_at and updated_at as
// 0001-01-01T00:00:00Z but published_at as null, and drops exam_rules altogether. For Session,
// score, tasks and ready_at read as null are left out on writing, while SessionDetail keeps
// ready_at and destroyed_at as null and writes host as {"addr":""}. Timestamps with fractional
// seconds (.5Z) or a +02:00 offset come back exactly as written.
TEST(Records, LabsSessionsAndTasks) {
    using namespace client;
    // std::function gives cases of different record types one element type, so they sit in one
    // array and run in order.
    const std::function<void()> cases[] = {
        same<LabDetail>(
            R"({"slug":"web-101","title":"Web","version":3,"revision":"r3","mode":"lesson",)"
            R"("machines":[{"name":"web","image":"ubuntu-24.04"}],"tasks":2,"owner":"acme","shared_with":["org-b"],)"
            R"("tags":["web"],"created_at":"2026-01-02T03:04:05Z","published":true,)"
            R"("published_at":"2026-01-03T00:00:00.5Z","public":false,"ttl_seconds":3600,"description":"d",)"
            R"("task_titles":["A","B"],"split":false,"topics":[],"updated_at":"2026-01-04T00:00:00+02:00",)"
            R"("tasks_list":[{"id":"t1","title":"A","machine":"web"}],"overview":"o",)"
            R"("exam_rules":{"attempts":null,"attempts_used":1,"opens_at":null,"closes_at":"2026-02-01T00:00:00Z",)"
            R"("pass_mark":70}})"),
        same<LabDetail>("{}",
                        R"({"slug":"","title":"","version":0,"revision":"","mode":"","machines":null,"tasks":0,)"
                        R"("owner":"","shared_with":null,"tags":null,"created_at":"0001-01-01T00:00:00Z",)"
                        R"("published":false,"published_at":null,"public":false,"ttl_seconds":0,"description":"",)"
                        R"("task_titles":null,"split":false,"topics":null,"updated_at":"0001-01-01T00:00:00Z",)"
                        R"("tasks_list":null,"overview":""})"),
        same<Session>(
            R"({"id":"s1","state":"ready","lab_slug":"web","mode":"lesson","owner":"me","student_ref":"r",)"
            R"("ttl_deadline":"2026-01-01T01:00:00Z","created_at":"2026-01-01T00:00:00Z",)"
            R"("ready_at":"2026-01-01T00:01:00Z","destroyed_at":"2026-01-01T00:02:00Z",)"
            R"("addresses":[{"machine":"web","address":"10.0.0.2"}],"submitted_at":"2026-01-01T00:03:00Z",)"
            R"("submitted_by":"me","score":{"passed":1,"total":2,"final":true,"pass_mark":50,"outcome":"pass"},)"
            R"("tasks":{"passed":1,"total":2},"failure_reason":"x"})"),
        same<Session>(R"({"score":null,"tasks":null,"ready_at":null})",
                      R"({"id":"","state":"","lab_slug":"","mode":"","owner":"","student_ref":"",)"
                      R"("ttl_deadline":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z","addresses":null})"),
        same<SessionDetail>(
            R"({"id":"s1","state":"ready","lab_slug":"web","lab_title":"Web","created_at":"2026-01-01T00:00:00Z",)"
            R"("ready_at":null,"destroyed_at":null,"owner":"me","ttl_deadline":"2026-01-01T01:00:00Z",)"
            R"("host":{"addr":"h:1"},"machines":[{"name":"web","state":"running","terminal_url":"https://t",)"
            R"("ssh":{"user":"root","host_jump":"j","ip":"10.0.0.2"},"exposures":[{"proto":"http","port":80,)"
            R"("subdomain":"s","url":"https://u","mapped":"m","desktop":false}],"workspace":{"path":"/w",)"
            R"("size_mib":512},"address":"10.0.0.2","addresses":[{"network":"lan","address":"10.0.0.2"}],)"
            R"("init":{"done":1,"total":2}},{"name":"db","state":"","terminal_url":"","ssh":null,"exposures":null,)"
            R"("workspace":null,"address":"","addresses":null}],"tasks":null,"mode":"lesson","overview":"o",)"
            R"("commands":[{"run":"ls","note":"n"}],"segments":[{"kind":"text","text":"hi"},)"
            R"({"kind":"task","task":"t1","attr":"a"}],"submitted_at":"2026-01-01T00:03:00Z","submitted_by":"me",)"
            R"("score":{"passed":0,"total":1,"final":false},"failure_reason":"r","init_runs":[{"machine":"web",)"
            R"("name":"a.sh","state":"done","exit_code":0,"duration_ms":null,"output_tail":"ok"}],"failure":"f",)"
            R"("failure_code":"c"})"),
        same<SessionDetail>("{}",
                            R"({"id":"","state":"","lab_slug":"","lab_title":"","created_at":"0001-01-01T00:00:00Z",)"
                            R"("ready_at":null,"destroyed_at":null,"owner":"","ttl_deadline":"0001-01-01T00:00:00Z",)"
                            R"("host":{"addr":""},"machines":null,"tasks":null,"mode":""})"),
        same<TasksResult>(
            R"({"tasks":[{"id":"t1","ord":1,"title":"T","instructions":"i","machine":"web","passes_when":"p",)"
            R"("state":"passed","in_flight":false,"last_exit":0,"last_output":"o","last_run_at":"2026-01-01T00:00:00Z",)"
            R"("auto_seconds":5,"hints":["h"],"hints_total":2,"revealed_hints":1,"solution":"s","completed_text":"c"},)"
            R"({"id":"t2","ord":0,"title":"","instructions":"","machine":"","state":"","in_flight":true,)"
            R"("last_exit":null,"last_output":"","last_run_at":"0001-01-01T00:00:00Z","auto_seconds":0,)"
            R"("hints":null,"hints_total":0,"revealed_hints":0,"solution":"","completed_text":""}],)"
            R"("progress":{"passed":1,"total":2}})"),
        same<ExecStatus>(R"({"state":"done","result":{"exit_code":0,"stdout_b64":"aGk=","stderr_b64":"",)"
                         R"("stdout_truncated":false,"stderr_truncated":true,"timed_out":false},"error":""})"),
        same<Key>(R"({"id":"k","org":"acme","name":"ci","scopes":["a"],"created_at":"2026-01-01T00:00:00Z",)"
                  R"("revoked_at":null,"last_used_at":"2026-01-02T00:00:00Z","user_id":"u","token":"rvk_x"})"),
        same<CLISession>(
            R"({"id":"c","hostname":"h","state":"approved","user":{"id":"u","email":"e"},"org":"acme",)"
            R"("role":"personal","created_at":"2026-01-01T00:00:00Z","approved_at":null,"last_used_at":null,)"
            R"("revoked_at":null,"token":"t","auth_url":"https://a"})"),
        // A creation time never set is left out.
        same<CLISession>("{}", R"({"id":"","hostname":"","state":"","user":null,"org":"","role":"",)"
                               R"("approved_at":null,"last_used_at":null,"revoked_at":null,"token":"","auth_url":""})"),
        same<SavedLabList>(
            R"({"saved_labs":[{"id":"i","slug":"s","title":"t","place":"p","state":"saved","bytes":10,)"
            R"("saved_at":null,"last_started_at":"2026-01-01T00:00:00Z","deletes_at":"2026-02-01T00:00:00Z",)"
            R"("note":"n","available":true}],"counted":1,"limit":3})"),
    };
    // Each case runs on its own; a failed assertion inside one does not skip the rest.
    for (const auto& c : cases) c();
}

// Organisation records, where booleans and empty strings are dropped in some types and kept in
// others. An Invitation read from {"email_sent":false} loses email_sent but writes accepted_at and
// revoked_at as null. An InviteResult holding only an empty reason keeps just email and outcome.
// Quotas carries byte counts past the 32-bit range and Usage a fractional session_hours, both of
// which must come back digit for digit.
TEST(Records, Organisations) {
    using namespace client;
    // Every entry here gives only the input, except Invitation and InviteResult, whose empty forms
    // show which fields are left out.
    const std::function<void()> cases[] = {
        same<ClassDetail>(
            R"({"id":"c1","name":"Y9","student_count":1,"teacher_count":1,"lab_count":1,)"
            R"("created_at":"2026-01-01T00:00:00Z","people":[{"user_id":"u","username":"un","email":"e",)"
            R"("role":"student","added_at":"2026-01-01T00:00:00Z","last_active_at":null}],"labs":[{"slug":"s",)"
            R"("title":"t","published":true,"assigned_by":"a","created_at":"2026-01-01T00:00:00Z"}],)"
            R"("courses":[{"slug":"s","title":"t","assigned_by":"a","created_at":"2026-01-01T00:00:00Z"}]})"),
        same<ClassSession>(R"({"id":"s","lab":"l","lab_title":"lt","student_name":"n","state":"ready","mode":"exam",)"
                           R"("created_at":"2026-01-01T00:00:00Z","ready_at":null,"destroyed_at":null,)"
                           R"("submitted_at":"2026-01-01T01:00:00Z","checks_passed":1,"checks_total":2})"),
        same<ClassProgress>(R"({"user_id":"u","lab":"l","sessions":2,"checks_passed":1,"checks_total":2,)"
                            R"("graded":true,"live":false,"last_started_at":"2026-01-01T00:00:00Z"})"),
        same<Member>(R"({"user_id":"u","email":"e","org":"o","role":"teacher","username":"un",)"
                     R"("extra_time_percent":25,"join_link_id":"j","joined_at":"2026-01-01T00:00:00Z",)"
                     R"("last_active_at":null})"),
        same<Invitation>(R"({"id":"i","org":"o","email":"e","role":"member","invited_by":"me",)"
                         R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-08T00:00:00Z",)"
                         R"("accepted_at":null,"revoked_at":null,"token":"t","email_sent":true})"),
        same<Invitation>(
            R"({"email_sent":false})",
            R"({"id":"","org":"","email":"","role":"","invited_by":"","created_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","accepted_at":null,"revoked_at":null,"token":""})"),
        same<InviteResult>(R"({"email":"e","outcome":"invited","reason":"r","id":"i","token":"t","email_sent":true})"),
        same<InviteResult>(R"({"reason":""})", R"({"email":"","outcome":""})"),
        same<JoinLink>(R"({"id":"j","org":"o","label":"l","max_uses":5,"uses":1,"created_by":"me",)"
                       R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2026-02-01T00:00:00Z","class_id":null,)"
                       R"("revoked_at":null,"token":"t"})"),
        same<ExamRules>(R"({"lab_slug":"web","attempts":2,"opens_at":null,"closes_at":null,"pass_mark":null,)"
                        R"("created_at":"2026-01-01T00:00:00Z"})"),
        same<MemberLab>(R"({"slug":"s","title":"t","published":true,"gives_access":false,"assigned_by":"a",)"
                        R"("created_at":"2026-01-01T00:00:00Z"})"),
        same<OrgDetail>(R"({"name":"acme","description":"d","created_at":"2026-01-01T00:00:00Z","can_publish":true,)"
                        R"("company_tag":"ACME","screen_share":null})"),
        same<Quotas>(R"({"max_sessions":5,"max_per_student":1,"max_ttl_seconds":7200,"can_publish":true,)"
                     R"("can_push_images":false,"image_quota_count":10,"image_quota_bytes":10737418240,)"
                     R"("image_pushes_per_day":20,"image_bytes_per_day":53687091200,"seats":30,"seats_taken":12,)"
                     R"("access_until":null,"daily_seconds":14400})"),
        same<Usage>(R"({"org":"acme","month":"2026-01","sessions":10,"people":5,"labs":2,"session_hours":12.5})"),
    };
    for (const auto& c : cases) c();
}

// Upload records. A Push read from {"created_at":null,"blobs":[]} writes back only push and
// expires_at, so here an empty list is left out rather than written as null, unlike LabDetail. A
// blob holding only digest and state shows the part fields are optional, and the escaped quotes in
// the etag must survive. LabFileUpload drops part_size and parts at zero, and SignedURL keeps its
// header names in the case given.
TEST(Records, Uploads) {
    using namespace client;
    // The second Push case also shows that created_at read as null is left out on writing, whereas
    // expires_at is written with its zero time.
    const std::function<void()> cases[] = {
        same<Push>(
            R"({"push":"p_1","org":"acme","name":"web","tag":"v1","manifest_digest":"sha256:m","declared_bytes":100,)"
            R"("state":"open","code":"c","failed_step":"f","detail":"d","client":"ruvictl/v1 linux/amd64",)"
            R"("pushed_by":"me","created_at":"2026-01-01T00:00:00Z","last_activity_at":"2026-01-01T00:01:00Z",)"
            R"("expires_at":"2026-01-02T00:00:00Z","blobs":[{"digest":"sha256:b","state":"partial","size":100,)"
            R"("parts":2,"part_size":64,"parts_done":[{"number":1,"etag":"\"e\""}]},{"digest":"sha256:c",)"
            R"("state":"exists"}]})"),
        same<Push>(R"({"created_at":null,"blobs":[]})", R"({"push":"","expires_at":"0001-01-01T00:00:00Z"})"),
        same<OrgImages>(
            R"({"images":[{"name":"web","tag":"v1","digest":"sha256:d","size_bytes":100,"own_bytes":50,)"
            R"("base":"ubuntu","rebuild_required":false,"rejected":false,"pushed_by":"me","pushed_at":null}],)"
            R"("quota":{"count":1,"count_limit":10,"own_bytes":50,"bytes_limit":1000},)"
            R"("today":{"pushes":1,"pushes_limit":20,"bytes":50,"bytes_limit":2000}})"),
        same<PushLedger>(R"({"pushes":[],"refusals":[{"day":"2026-01-01","code":"push_limit","count":2}]})"),
        same<LabFiles>(R"({"files":[{"name":"a","size":1,"state":"ready","uploaded_by":"me",)"
                       R"("created_at":"2026-01-01T00:00:00Z"}],"used_bytes":1,"max_bytes":100,"available":true})"),
        same<LabFileUpload>(R"({"name":"a","size":10,"part_size":5,"parts":2})"),
        same<LabFileUpload>("{}", R"({"name":"","size":0})"),
        same<LabFilePartURL>(R"({"n":1,"url":"u","size":5})"),
        same<FileLink>(R"({"url":"u","expires_in":60})"),
        same<SignedURL>(R"({"number":1,"url":"u","headers":{"Content-MD5":"x"}})"),
    };
    for (const auto& c : cases) c();
}
