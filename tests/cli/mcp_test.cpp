// The tool server's own rules, in process: the data cap, the credential
// check, the content hash, the approval exchange's decisions, the identity
// functions, and the handlers whose branches the agent cannot easily reach
// (whoami by credential and role, publishing with marks, opening a lab).
#include "cli/mcp.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cli/globals.h"
#include "labsdk/manifest/manifest.h"
#include "support/platform_standin.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/eventually.h"

namespace {

using base::Json;
using testsupport::Answer;
using namespace std::chrono_literals;

// One background context serves every tool call in this file; the tests never cancel it.
const base::Context bg = base::Context::background();

// cli::data keeps at most dataCap bytes, and past that appends a mark giving how many bytes the
// input ran over the cap.
TEST(Data, CapsOutsideTextAtTheLimit) {
    const std::string mark = "\u2026[truncated ";
    EXPECT_EQ(cli::data(""), "");
    std::string atLimit(cli::dataCap, 'a');
    EXPECT_EQ(cli::data(atLimit), atLimit);
    // One byte over the cap: dataCap 'a's are kept and the mark reports 1 byte.
    EXPECT_EQ(cli::data(atLimit + "b"), atLimit + mark + "1 bytes]");
    // A character cut in two at the limit is dropped whole.
    std::string straddling = std::string(cli::dataCap - 1, 'a') + "\xc3\xa9" + "tail";
    // Input is dataCap-1 + 2 + 4 = dataCap+5 bytes. The two-byte character would be split, so only
    // dataCap-1 bytes are kept, yet the mark reports 5: the count is input length minus the cap,
    // not the bytes actually removed.
    EXPECT_EQ(cli::data(straddling), std::string(cli::dataCap - 1, 'a') + mark + "5 bytes]");
    // Short texts pass as they are, even with invalid bytes; long ones lose
    // them from what is kept.
    EXPECT_EQ(cli::data("\xff ok"), "\xff ok");
    // 1 + dataCap bytes, one over the cap; the invalid leading byte is dropped from the kept part,
    // leaving dataCap-1 'z's, and the mark still reports 1.
    std::string broken = "\xff" + std::string(cli::dataCap, 'z');
    EXPECT_EQ(cli::data(broken), std::string(cli::dataCap - 1, 'z') + mark + "1 bytes]");
}

TEST(Data, CapsAStringCalledAsTheToolsCallIt) {
    // Unqualified, as the tools call it, where std::data would match a
    // std::string as well.
    using namespace cli;
    std::string text(dataCap + 1, 'a');
    const std::string& same = text;
    std::string want = std::string(dataCap, 'a') + "\u2026[truncated 1 bytes]";
    // A non-const lvalue, a const lvalue and a temporary must each resolve to cli::data; std::data
    // would hand back the characters untruncated.
    EXPECT_EQ(data(text), want);
    EXPECT_EQ(data(same), want);
    EXPECT_EQ(data(std::string(text)), want);
}

// Among these four cases only the environment token without the rvk_ prefix is refused. No
// credential, a session token and an rvk_ key from the environment all pass.
TEST(MCPCredential, RefusesOnlyAnOperatorTokenFromTheEnvironment) {
    struct Case {
        cli::Cred cred;
        bool ok;
    };
    std::vector<Case> cases = {
        {{"https://api", "", "none", ""}, true},
        {{"https://api", "cs-token", "session", "cli_1"}, true},
        {{"https://api", "rvk_abc", "env", ""}, true},
        {{"https://api", "operator-secret", "env", ""}, false},
    };
    // Streaming the token names the failing case.
    for (const auto& c : cases) EXPECT_EQ(cli::mcpCredentialOK(c.cred), c.ok) << c.cred.Token;
}

TEST(ContentHash, CoversTheDocumentPicturesAndScripts) {
    tasks::Resolved lab;
    lab.Source = "x";
    // The hash is pinned, so any change to what goes into it, or in what order, fails here.
    EXPECT_EQ(cli::contentHash(lab), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
    lab.Assets = {{"a.png", base::Bytes(std::string("abc"))}};
    lab.InitScripts = {{"init_1.sh", "box", 10, "hi"}};
    // SHA-256 of "x", then "\0a.png\0" "3\0abc", then "\0init_1.sh\0" "2\0hi".
    std::string whole = cli::contentHash(lab);
    EXPECT_EQ(whole, "e50062aceae4dae1cde7e2e7ba1bcb45966af88ee5aa45d63c67002f2187e381");
    // The separators keep names and contents apart.
    tasks::Resolved moved = lab;
    moved.Assets = {{"a.pn", base::Bytes(std::string("gabc"))}};
    EXPECT_NE(cli::contentHash(moved), whole);
    tasks::Resolved script = lab;
    script.InitScripts[0].Body = "ho";
    EXPECT_NE(cli::contentHash(script), whole);
    script.InitScripts[0].Body = "hi";
    script.InitScripts[0].Machine = "other";  // not content
    // Only the script's body and name count, so moving a script to another machine keeps the hash
    // equal.
    EXPECT_EQ(cli::contentHash(script), whole);
}

// A call from a client with the given capabilities and answers.
mcp::CallRequest callWith(Json caps, Json responses = nullptr, std::optional<std::string> state = std::nullopt) {
    mcp::CallRequest r;
    r.name = "lab_push";
    r.clientCapabilities = std::move(caps);
    // A null responses value is a first call with no answers yet; a given state must equal the
    // hash the question was asked with.
    r.inputResponses = std::move(responses);
    r.requestState = std::move(state);
    return r;
}

// An empty elicitation object counts as declaring form support; a client declaring only URL mode
// is refused below.
const Json forms = {{"elicitation", Json::object()}};
// SHA-256 of "push web abc", a zero byte, "Replace?".
const std::string kState = "f1e450c60114677fcc805ac04999f5be49a93b4778128ef68b1a5aed705708c1";
// Every refused approval gives this one message, whatever the reason, naming the command to run by
// hand.
const std::string kRefusal = "not done: this needs your approval. Run it yourself: ruvictl lab push -f web/lab.md";

// The action, question and command are fixed, so every request here shares kState; extra adds
// schema properties beside approve.
base::Result<cli::Approved> ask(const mcp::CallRequest* req, Json extra = Json::object()) {
    return cli::approval(req, "push web abc", "Replace?", "ruvictl lab push -f web/lab.md", extra);
}

TEST(Approval, AsksWithAFormTiedToTheActionAndQuestion) {
    auto req = callWith(forms);
    auto a = ask(&req, {{"assign", {{"type", "string"}, {"title", "Mark it for"}}}});
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->pending);
    // The state hashes the action and the question, so the answering call proves it answers this
    // same question about this same change.
    EXPECT_EQ(a->pending->requestState, kState);
    // approve is always a required boolean; the extra field joins it under properties but is not
    // required.
    EXPECT_EQ(a->pending->inputRequests, Json::parse(R"({"approve": {
        "method": "elicitation/create",
        "params": {"mode": "form", "message": "Replace?", "requestedSchema": {
            "type": "object",
            "properties": {"approve": {"type": "boolean", "title": "Approve"},
                           "assign": {"type": "string", "title": "Mark it for"}},
            "required": ["approve"]}}}})"));
    // Answers to other questions leave it pending.
    auto other = callWith(forms, {{"other", {{"action", "accept"}}}}, kState);
    // Both calls succeed with a pending request rather than a refusal.
    ASSERT_TRUE(ask(&other));
    EXPECT_TRUE(ask(&other)->pending);
}

TEST(Approval, GoesThroughOnlyWhenAcceptedForTheSameChange) {
    // Wraps content as the answer to the approve question; null content leaves the content key out
    // entirely.
    auto answer = [](Json content, std::string action = "accept") {
        Json a{{"action", action}};
        if (!content.is_null()) a["content"] = std::move(content);
        return Json{{"approve", std::move(a)}};
    };
    auto yes = callWith(forms, answer({{"approve", true}, {"assign", "bob"}}), kState);
    // Accepted, approve true, matching state: nothing is pending, and the whole form comes back,
    // extra fields included.
    auto a = ask(&yes);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(a->pending);
    EXPECT_EQ(a->form, Json::parse(R"({"approve":true,"assign":"bob"})"));

    struct Case {
        const char* what;
        mcp::CallRequest req;
    };
    // Each case must fail with exactly kRefusal: missing capability, a wrong or absent answer, a
    // decline, a foreign state, or an error from the client.
    std::vector<Case> refused = {
        {"no elicitation declared", callWith(Json::object())},
        {"URL mode only", callWith({{"elicitation", {{"url", Json::object()}}}})},
        {"approve false", callWith(forms, answer({{"approve", false}}), kState)},
        {"approve missing", callWith(forms, answer(Json::object()), kState)},
        {"approve not a boolean", callWith(forms, answer({{"approve", "true"}}), kState)},
        {"no content", callWith(forms, answer(nullptr), kState)},
        {"declined", callWith(forms, answer({{"approve", true}}, "decline"), kState)},
        {"cancelled", callWith(forms, answer({{"approve", true}}, "cancel"), kState)},
        {"another change's state", callWith(forms, answer({{"approve", true}}), std::string(64, '0'))},
        {"no state", callWith(forms, answer({{"approve", true}}))},
        {"not an elicitation result", callWith(forms, {{"approve", true}}, kState)},
        {"the client's error",
         callWith(forms, {{"approve", {{"error", {{"code", -32601}, {"message", "no"}}}}}}, kState)},
    };
    for (const auto& c : refused) {
        auto r = ask(&c.req);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), kRefusal) << c.what;
    }
    // The command line has no client at all.
    EXPECT_EQ(ask(nullptr).error().message(), kRefusal);
    // confirm yields a pending request here. Its state still equals kState although the command is
    // "x", so the command never enters the state.
    auto pending = callWith(forms);
    auto c = cli::confirm(&pending, "push web abc", "Replace?", "x");
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->requestState, kState);
}

// Tools of a credential against a platform stand-in.
class Tools : public ::testing::Test {
protected:
    // A credential kind of none gets an empty token, and only session gets the session id. Each
    // call resets built_, so a reference from an earlier call dangles afterwards.
    cli::mcpTools& tools(const std::string& kind, const std::string& token = "cs-token") {
        cli::Cred cred{api.url(), kind == "none" ? "" : token, kind, kind == "session" ? "cli_1" : ""};
        built_ = std::make_unique<cli::mcpServer>(cred, nullptr);
        return built_->tools;
    }
    // Registers the session lookup with the given role; a null user leaves the user field out of
    // the answer.
    void session(const std::string& role, Json user = {{"id", "u-7"}, {"email", "ada@example.com"}}) {
        Json s{{"id", "cli_1"}, {"state", "approved"}, {"org", "acme"}, {"role", role}};
        if (!user.is_null()) s["user"] = user;
        api.on("GET", "/v1/cli/sessions/cli_1", Answer::json(s));
    }

    testsupport::PlatformStandIn api;
    // Owns the server whose tools tools() returns.
    std::unique_ptr<cli::mcpServer> built_;
};

TEST_F(Tools, WhoamiByCredentialAndRole) {
    // With no credential whoami answers from local data alone and reports publishing as
    // impossible.
    auto out = tools("none").whoami(bg, nullptr, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(base::toJSON(out->out), Json({{"api", api.url()},
                                            {"credential", "none"},
                                            {"can_publish", false},
                                            {"ruvictl_version", cli::buildVersion}}));
    // An rvk_ key from the environment is reported as a key credential.
    out = tools("env", "rvk_x").whoami(bg, nullptr, {});
    EXPECT_EQ(out->out.credential, "key");
    EXPECT_TRUE(api.requests().empty());  // neither reads the platform

    struct Case {
        std::string role;
        Answer images, quotas;
        bool canPublish;
        std::string error;
    };
    // For a personal account, can_publish follows the image list read: success is yes, 403 is no,
    // and any other failure ends whoami with the platform's message. For organisation roles it
    // follows the quotas' can_publish, and the endpoint not read answers empty.
    std::vector<Case> cases = {
        {"personal", Answer::json({{"images", {"base:1"}}}), Answer::noContent(), true, ""},
        {"personal", Answer::json({{"error", "no"}}, 403), Answer::noContent(), false, ""},
        {"personal", Answer::json({{"error", "down"}}, 500), Answer::noContent(), false, "down"},
        {"owner", Answer::noContent(), Answer::json({{"can_publish", true}}), true, ""},
        {"teacher", Answer::noContent(), Answer::json({{"can_publish", false}}), false, ""},
    };
    for (const auto& c : cases) {
        // Each case registers its own answers for the three reads before building fresh tools.
        session(c.role);
        api.on("GET", "/v1/images/names", c.images);
        api.on("GET", "/v1/orgs/acme/quotas", c.quotas);
        auto w = tools("session").whoami(bg, nullptr, {});
        if (!c.error.empty()) {
            ASSERT_FALSE(w) << c.role;
            EXPECT_EQ(w.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(w) << c.role << ": " << w.error().message();
        EXPECT_EQ(w->out.org, "acme");
        EXPECT_EQ(w->out.role, c.role);
        EXPECT_EQ(w->out.user, "ada@example.com");
        EXPECT_EQ(w->out.can_publish, c.canPublish) << c.role;
    }
}

TEST_F(Tools, IdentityFunctions) {
    // Neither refusal reads the platform: no credential and an API key are both turned away before
    // any session lookup.
    EXPECT_EQ(tools("none").author(bg).error().message(), "not signed in: run ruvictl auth login");
    EXPECT_EQ(tools("env", "rvk_x").author(bg).error().message(),
              "this needs a signed-in author, not an API key: run ruvictl auth login");
    session("personal");
    auto& t = tools("session");
    // A personal session may author but not act for an organisation.
    EXPECT_TRUE(t.author(bg));
    EXPECT_EQ(t.orgAuthor(bg).error().message(),
              "this login is on your own account, which has no classes, members or settings: switch the web app to "
              "your organisation, then run ruvictl auth login");
    // The preview slug combines the session's org with the user id.
    EXPECT_EQ(t.previewSlug(bg).value(), manifest::PreviewSlug("acme", "u-7"));
    // Without a user in the session, orgAuthor passes for an owner but previewSlug refuses with
    // the not-approved message, although the session's state reads approved.
    session("owner", nullptr);
    EXPECT_TRUE(t.orgAuthor(bg));
    EXPECT_EQ(t.previewSlug(bg).error().message(), "this login is not approved: run ruvictl auth login");
}

// lab_publish past its approval: what is marked for whom.
class Publish : public Tools {
protected:
    // Lab web is at version 4 with an empty revision, and acme has two members; the wildcard route
    // answers every member's mark.
    void SetUp() override {
        session("owner");
        api.on("GET", "/v1/labs/web", Answer::json({{"slug", "web"}, {"version", 4}, {"revision", ""}}));
        api.on("POST", "/v1/labs/web/publish", Answer::json({{"slug", "web"}, {"published", true}}));
        api.on(
            "GET", "/v1/orgs/acme/members",
            Answer::json(
                {{"members", {{{"user_id", "u1"}, {"username", "Alice"}}, {{"user_id", "u2"}, {"username", "bob"}}}}}));
        api.on("PUT", "/v1/orgs/acme/members/*/labs/web", Answer::noContent());
    }
    // The call that approves the question the first call asked.
    base::Result<mcp::Reply<cli::publishOut>> approved(cli::mcpTools& t, const std::string& assign) {
        // The first call only asks; the second answers approve true with the state the first
        // returned, adding assign when one is given.
        auto first = callWith(forms);
        auto asked = t.lab_publish(bg, &first, {"web"});
        if (!asked) return base::fail(asked.error());
        EXPECT_TRUE(asked->ready);
        Json content{{"approve", true}};
        if (!assign.empty()) content["assign"] = assign;
        auto second =
            callWith(forms, {{"approve", {{"action", "accept"}, {"content", content}}}}, asked->ready->requestState);
        return t.lab_publish(bg, &second, {"web"});
    }
};

TEST_F(Publish, MarksTheNamedMembersAndReportsTheUnknown) {
    auto& t = tools("session");
    auto first = callWith(forms);
    auto asked = t.lab_publish(bg, &first, {"web"});
    ASSERT_TRUE(asked && asked->ready);
    const Json& params = asked->ready->inputRequests["approve"]["params"];
    // With an empty revision the question names the version, and it counts acme's members from the
    // members read.
    EXPECT_EQ(params["message"],
              "Publish web (v4) to acme? All 2 members of acme will see it and can start it. To also mark it for some "
              "of them, list their usernames; marking changes nobody's access.");
    EXPECT_EQ(params["requestedSchema"]["properties"]["assign"]["title"],
              "Mark it for (usernames, comma-separated, optional)");
    // Nothing is published until the question is answered.
    EXPECT_TRUE(api.requests("POST", "/v1/labs/web/publish").empty());

    // The list is split on commas, trimmed and matched case-insensitively, with blanks skipped.
    // Matches are reported in the member's own spelling, and carol is reported as unknown and
    // never marked.
    auto done = approved(t, " ALICE , ,bob,carol ");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(base::toJSON(done->out),
              Json::parse(R"({"slug":"web","published":true,"assigned_to":["Alice","bob"],"unknown":["carol"]})"));
    auto marks = api.requests("PUT", "/v1/orgs/acme/members/*/labs/web");
    // Marks go out in the members list's order, u1 then u2.
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].path, "/v1/orgs/acme/members/u1/labs/web");
    EXPECT_EQ(marks[1].path, "/v1/orgs/acme/members/u2/labs/web");
}

// Only bob's mark fails, so the error names him and the platform's message, after the single
// publish and Alice's mark have gone through.
TEST_F(Publish, AFailedMarkComesAfterThePublishing) {
    api.on("PUT", "/v1/orgs/acme/members/u2/labs/web", Answer::json({{"error", "not a member"}}, 409));
    auto done = approved(tools("session"), "alice,bob");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "published, but marking it for bob failed: not a member");
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/publish").size(), 1u);
    EXPECT_EQ(api.requests("PUT", "/v1/orgs/acme/members/u1/labs/web").size(), 1u);
}

// A personal account gets no assign question and no members read, and the question names the
// revision because it is non-empty.
TEST_F(Publish, APersonalAccountIsAskedAboutAPublicLab) {
    session("personal");
    api.on("GET", "/v1/labs/web", Answer::json({{"slug", "web"}, {"version", 4}, {"revision", "2024.1"}}));
    auto first = callWith(forms);
    auto asked = tools("session").lab_publish(bg, &first, {"web"});
    ASSERT_TRUE(asked && asked->ready);
    const Json& params = asked->ready->inputRequests["approve"]["params"];
    EXPECT_EQ(params["message"],
              "Publish web (2024.1) as a platform lab? It becomes public: everybody can see it and start it.");
    EXPECT_EQ(params["requestedSchema"]["properties"].size(), 1u);
    EXPECT_TRUE(api.requests("GET", "/v1/orgs/acme/members").empty());
}

TEST_F(Publish, WithoutASignInTheRefusalNamesTheCommand) {
    // An API key is refused before anything is asked. The slug is shell-quoted in the suggested
    // command, so the semicolon stays inside one argument.
    auto r = tools("env", "rvk_x").lab_publish(bg, nullptr, {"web; rm -rf ~"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "this needs a signed-in author, not an API key: run ruvictl auth login; or run it yourself: ruvictl lab "
              "publish 'web; rm -rf ~'");
}

TEST_F(Tools, LabOpenBuildsTheBuilderLinkAndOpensIt) {
    // A stand-in URL opener that notes what it was given.
    testsupport::TempDir bin;
    std::string noted = bin.join("opened");
    // The script writes its first argument to a temporary file and renames it, so the noted file
    // only appears once complete.
    std::string opener = bin.join("xdg-open");
    ASSERT_TRUE(base::writeFile(
        opener, "#!/bin/sh\nprintf %s \"$1\" > " + noted + ".tmp && mv " + noted + ".tmp " + noted + "\n", 0755));
    testsupport::ScopedEnv env;
    // Putting the script's directory first makes the tool find this xdg-open.
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    // The space in the slug is percent-escaped in the lookup path.
    api.on("GET", "/v1/labs/web%20basics", Answer::json({{"slug", "web basics"}}));
    // The trailing slash on the API URL must not double the slash in the builder link.
    cli::Cred cred{api.url() + "/", "rvk_x", "env", ""};
    cli::mcpServer s(cred, nullptr);
    auto r = s.tools.lab_open(bg, nullptr, {"web basics"});
    ASSERT_TRUE(r) << r.error().message();
    // In the link's query the space becomes a plus.
    std::string want = api.url() + "/builder/?slug=web+basics";
    EXPECT_EQ(r->out.opened, want);
    // The opener runs in the background.
    testsupport::eventually([&] { return std::filesystem::exists(noted); });
    EXPECT_EQ(base::readFile(noted).value_or(""), want);

    // No answer is registered for gone, so its lookup fails and nothing is opened.
    auto missing = s.tools.lab_open(bg, nullptr, {"gone"});
    ASSERT_FALSE(missing);
}

}  // namespace
