// `ruvictl mcp` driven by a real MCP client, the TypeScript SDK's (pinned in
// tests/mcp/sdk, installed by scripts/setup), against the platform
// stand-in: the listing and its schemas, each lab tool, the approval
// exchange through the client's forms (2025-06-18 and 2025-11-25) and as
// 2026-07-28's retried call, concurrent calls and a cancelled one.
//
// The SDK does not speak 2026-07-28; those requests go through its raw
// request function (after an initialize) or its stdio transport alone.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "cli/globals.h"
#include "cli/mcp.h"
#include "docs/docs.h"
#include "mcp/sdk.h"
#include "support/eventually.h"

namespace {

using namespace testmcp;

// Checks the initialize result. It then checks that the listing gives, in order, each tool's name,
// its input and output schemas as schemaOf builds them from the C++ records, and its annotations.
TEST_F(SDK, ListsTheToolsWithSchemasFromTheRecords) {
    Json t = drive(plan({{{"op", "list"}}}));
    // plan() initializes with 2025-11-25 by default, and the server agrees to it.
    EXPECT_EQ(t["initialized"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(t["initialized"]["serverVersion"],
              Json({{"name", "ruvi"}, {"title", "ruvi labs"}, {"version", cli::buildVersion}}));
    EXPECT_EQ(t["initialized"]["instructions"], cli::mcpInstructions);
    // Only the tools capability is declared.
    EXPECT_EQ(t["initialized"]["capabilities"], Json::parse(R"({"tools":{}})"));

    // Hint sets. read is read-only and not destructive. local adds openWorldHint false. write is
    // only not destructive.
    const Json read = {{"readOnlyHint", true}, {"destructiveHint", false}};
    const Json local = {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
    const Json write = {{"destructiveHint", false}};
    struct Want {
        std::string name;
        Json input, output, hints;
    };
    using base::schemaOf;
    // Compared by position, so this order must match the server's listing. lab_reference has no
    // output schema and answers text only. lab_push and lab_publish carry no annotations, so the
    // protocol's defaults apply to them.
    std::vector<Want> want = {
        {"whoami", schemaOf<cli::none>(), schemaOf<cli::whoamiOut>(), read},
        {"lab_reference", schemaOf<cli::none>(), nullptr, local},
        {"lab_validate", schemaOf<cli::dirIn>(), schemaOf<cli::validateOut>(), local},
        {"image_list", schemaOf<cli::none>(), schemaOf<cli::imagesOut>(), read},
        {"preview_start", schemaOf<cli::startIn>(), schemaOf<cli::statusOut>(), write},
        {"preview_status", schemaOf<cli::none>(), schemaOf<cli::statusOut>(), read},
        {"preview_exec", schemaOf<cli::execIn>(), schemaOf<cli::execOut>(), write},
        {"preview_check",
         schemaOf<cli::checkIn>(),
         schemaOf<cli::checksOut>(),
         {{"destructiveHint", false}, {"idempotentHint", true}}},
        {"preview_open", schemaOf<cli::openIn>(), schemaOf<cli::openOut>(), read},
        {"preview_end", schemaOf<cli::none>(), schemaOf<cli::endOut>(), {{"idempotentHint", true}}},
        {"lab_push", schemaOf<cli::dirIn>(), schemaOf<cli::pushOut>(), nullptr},  // destructive: the defaults
        {"lab_open", schemaOf<cli::slugIn>(), schemaOf<cli::labOpenOut>(), read},
        {"lab_publish", schemaOf<cli::slugIn>(), schemaOf<cli::publishOut>(), nullptr},
        {"labs", schemaOf<cli::none>(), schemaOf<cli::labsOut>(), read},
        {"sessions", schemaOf<cli::sessionsIn>(), schemaOf<cli::sessionsOut>(), read},
        {"people", schemaOf<cli::peopleIn>(), schemaOf<cli::peopleOut>(), read},
        {"usage", schemaOf<cli::usageIn>(), schemaOf<client::Usage>(), read},
        {"classes", schemaOf<cli::classIn>(), schemaOf<cli::classesOut>(), read},
        {"org", schemaOf<cli::none>(), schemaOf<cli::orgOut>(), read},
        {"session", schemaOf<cli::sessionIn>(), schemaOf<cli::sessionOut>(), read},
        {"class_create", schemaOf<cli::classCreateIn>(), schemaOf<cli::classOut>(), write},
        {"class_rename", schemaOf<cli::classRenameIn>(), schemaOf<cli::classOut>(), write},
        {"class_add_people", schemaOf<cli::classAddIn>(), schemaOf<cli::doneOut>(), write},
        {"class_assign", schemaOf<cli::classAssignIn>(), schemaOf<cli::doneOut>(), write},
        {"invite", schemaOf<cli::inviteIn>(), schemaOf<cli::inviteOut>(), write},
        {"member_assign_lab", schemaOf<cli::memberLabIn>(), schemaOf<cli::okOut>(), write},
        {"member_extra_time", schemaOf<cli::extraTimeIn>(), schemaOf<cli::okOut>(), write},
        {"join_link_create", schemaOf<cli::joinLinkIn>(), schemaOf<cli::joinLinkOut>(), write},
        {"exam_rules_set", schemaOf<cli::examRulesIn>(), schemaOf<cli::examRulesRow>(), write},
        {"org_describe", schemaOf<cli::describeIn>(), schemaOf<cli::okOut>(), write},
    };
    // The list op's only result holds the tools.
    const Json& tools = t["results"][0]["ok"]["tools"];
    ASSERT_EQ(tools.size(), want.size()) << tools.dump();
    for (std::size_t i = 0; i < want.size(); i++) {
        const Json& tool = tools[i];
        EXPECT_EQ(tool["name"], want[i].name);
        EXPECT_EQ(tool["inputSchema"], want[i].input) << want[i].name;
        EXPECT_EQ(tool.value("outputSchema", Json()), want[i].output) << want[i].name;
        EXPECT_EQ(tool.value("annotations", Json()), want[i].hints) << want[i].name;
        // Each tool must have a non-empty description.
        EXPECT_FALSE(tool["description"].get<std::string>().empty());
    }
}

// No signIn here, so no credential. whoami, lab_reference and lab_validate answer anyway, and the
// platform gets no request.
TEST_F(SDK, OfflineToolsNeedNoCredential) {
    // A manifest with only kind: Lab, which fails to load. The "broken" argument is relative and
    // resolves against the server's working directory, the home.
    write("broken/lab.md", "---\nkind: Lab\n---\n");
    Json t = drive(plan({call("whoami"), call("lab_reference"), call("lab_validate", {{"dir", kExample}}),
                         call("lab_validate", {{"dir", "broken"}})}));
    const Json& r = t["results"];
    // With no credential, whoami reports "none" and can_publish false.
    EXPECT_EQ(r[0]["ok"]["structuredContent"], Json({{"api", api.url()},
                                                     {"credential", "none"},
                                                     {"can_publish", false},
                                                     {"ruvictl_version", cli::buildVersion}}));
    // The text item holds the same JSON as the structured content.
    EXPECT_EQ(Json::parse(textOf(r[0])), r[0]["ok"]["structuredContent"]);
    // The authoring reference is text only, identical to docs::Authoring().
    EXPECT_EQ(textOf(r[1]), docs::Authoring());
    EXPECT_FALSE(r[1]["ok"].contains("structuredContent"));

    const Json& lab = r[2]["ok"]["structuredContent"];
    EXPECT_EQ(lab["note"], cli::dataNote);
    EXPECT_EQ(lab["ok"], true);
    EXPECT_EQ(lab["slug"], "first-site");
    EXPECT_EQ(lab["title"], "Your first website");
    // Each machine is shown as "name (image)".
    EXPECT_EQ(lab["machines"], Json::parse(R"j(["web (base:6.1.167)","client (base:6.1.167)"])j"));
    EXPECT_GE(lab["tasks"].size(), 1u);

    const Json& broken = r[3]["ok"];
    // A load failure is an ok answer with ok false. It is not a tool error.
    EXPECT_FALSE(broken.contains("isError"));  // a lab that does not load is an answer
    EXPECT_EQ(broken["structuredContent"]["ok"], false);
    EXPECT_TRUE(broken["structuredContent"]["error"].get<std::string>().starts_with("manifest: ")) << broken.dump();
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(SDK, LabToolsAgainstThePlatform) {
    owner();
    // The slug lookup gives 404, so lab_push stores a new draft without asking. The one answer is
    // therefore used by lab_publish.
    published(false);
    api.on("GET", "/v1/images/names", Answer::json({{"images", {"base:6.1.167", "acme/tools:2"}}}));
    api.on(
        "GET", "/v1/labs",
        Answer::json(
            {{"labs",
              {{{"slug", "web"},
                {"title", "Web"},
                {"mode", "lesson"},
                {"version", 4},
                {"tasks", 3},
                {"published", true}},
               {{"slug", "exam-1"}, {"title", "Exam"}, {"mode", "exam"}, {"version", 1}, {"revision", "2024.2"}}}}}));
    api.on("GET", "/v1/courses", Answer::json({{"courses", {{{"slug", "intro"}, {"title", "Intro"}}}}}));
    api.on("GET", "/v1/labs/web", Answer::json({{"slug", "web"}, {"version", 4}}));
    api.on("POST", "/v1/labs/web/publish", Answer::json({{"slug", "web"}, {"version", 4}, {"published", true}}));
    // Two members. The answer "alice, nobody" matches Alice without case (u-2) and reports nobody
    // as unknown.
    api.on("GET", "/v1/orgs/acme/members",
           Answer::json({{"members",
                          {{{"user_id", "u-1"}, {"username", "ada"}}, {{"user_id", "u-2"}, {"username", "Alice"}}}}}));
    api.on("PUT", "/v1/orgs/acme/members/u-2/labs/web", Answer::noContent());

    Json t = drive(plan({call("image_list"), call("lab_push", {{"dir", kExample}}), call("labs"),
                         call("lab_open", {{"slug", "web"}}), call("lab_publish", {{"slug", "web"}})},
                        kForms, {accept({{"approve", true}, {"assign", "alice, nobody"}})}));
    const Json& r = t["results"];
    EXPECT_EQ(r[0]["ok"]["structuredContent"], Json::parse(R"({"images":["base:6.1.167","acme/tools:2"]})"));

    // A new lab is stored as a draft without a question.
    EXPECT_EQ(r[1]["ok"]["structuredContent"], Json::parse(R"({"slug":"first-site","version":3,"published":false})"));
    auto puts = api.requests("PUT", "/v1/labs");
    ASSERT_EQ(puts.size(), 1u);
    // The manifest is sent as the exact contents of lab.md.
    EXPECT_EQ(puts[0].json()["manifest_yaml"], base::readFile(kExample + "/lab.md").value());

    // A lab row without tasks or published is filled with 0 and false.
    EXPECT_EQ(r[2]["ok"]["structuredContent"], Json::parse(R"({"note":")" + std::string(cli::dataNote) + R"(",
        "labs":[{"slug":"web","title":"Web","mode":"lesson","version":4,"tasks":3,"published":true},
                {"slug":"exam-1","title":"Exam","mode":"exam","version":1,"revision":"2024.2","tasks":0,"published":false}],
        "courses":[{"slug":"intro","title":"Intro"}]})"));

    // lab_open sends this builder URL to the xdg-open stub, which the PATH set by drive puts
    // first.
    std::string link = api.url() + "/builder/?slug=web";
    EXPECT_EQ(r[3]["ok"]["structuredContent"]["opened"], link);

    // Publishing asked first, naming who sees it; the answer marked one member.
    ASSERT_EQ(t["elicitations"].size(), 1u);
    const Json& form = t["elicitations"][0];
    // "All 2 members" is the length of the members list stubbed above.
    EXPECT_EQ(form["message"],
              "Publish web (v4) to acme? All 2 members of acme will see it and can start it. To also mark it for some "
              "of them, list their usernames; marking changes nobody's access.");
    // Only approve is required; assign can be left out.
    EXPECT_EQ(form["requestedSchema"]["required"], Json::array({"approve"}));
    EXPECT_EQ(r[4]["ok"]["structuredContent"],
              Json::parse(R"({"slug":"web","published":true,"assigned_to":["Alice"],"unknown":["nobody"]})"));
    // Only u-2 was marked; the unknown name sends nothing.
    EXPECT_EQ(api.requests("PUT", "/v1/orgs/acme/members/*/labs/web").size(), 1u);
    testsupport::expectBearer(api.requests(), "cs-token");
    // The opener runs in the background: the server does not wait for it.
    testsupport::eventually([&] { return fs::exists(home.join("opened")); });
    EXPECT_EQ(base::readFile(home.join("opened")).value_or(""), link + "\n");
}

// The slug lookup finds a published lab, so each push asks first. Decline, then "no", then "yes":
// only the third stores anything.
TEST_F(SDK, ReplacingAPublishedLabAsksThroughTheClientsForm) {
    owner();
    published(true);
    // 2025-06-18: the server asks with a form of that revision (no mode).
    Json t = drive(plan({call("lab_push", {{"dir", kExample}}), call("lab_push", {{"dir", kExample}}),
                         call("lab_push", {{"dir", kExample}})},
                        kForms, {{{"action", "decline"}}, accept({{"approve", false}}), accept({{"approve", true}})},
                        "2025-06-18"));
    EXPECT_EQ(t["initialized"]["protocolVersion"], "2025-06-18");
    ASSERT_EQ(t["elicitations"].size(), 3u);
    for (const auto& f : t["elicitations"]) {
        EXPECT_EQ(f["message"], "Replace the published lab first-site for every new session?");
        // Forms of that revision have no mode field.
        EXPECT_FALSE(f.contains("mode"));
    }
    const Json& r = t["results"];
    // The refusal names the lab.md file in the directory given to the push.
    std::string refusal =
        "not done: this needs your approval. Run it yourself: ruvictl lab push -f " + kExample + "/lab.md";
    for (int i : {0, 1}) {
        EXPECT_EQ(r[i]["ok"]["isError"], true);
        EXPECT_EQ(textOf(r[i]), refusal);
    }
    EXPECT_EQ(r[2]["ok"]["structuredContent"], Json::parse(R"({"slug":"first-site","version":3,"published":true})"));
    EXPECT_EQ(api.requests("PUT", "/v1/labs").size(), 1u);  // a refusal stores nothing
}

// plan() without capabilities declares no forms. Both tools then refuse at once with their
// commands, and no question is sent.
TEST_F(SDK, AClientWithoutFormsGetsTheCommandToRun) {
    owner();
    published(true);
    // Stubs so that lab_publish gets as far as its approval step.
    api.on("GET", "/v1/labs/web", Answer::json({{"slug", "web"}, {"version", 4}}));
    api.on("GET", "/v1/orgs/acme/members", Answer::json({{"members", Json::array()}}));
    Json t = drive(plan({call("lab_push", {{"dir", kExample}}), call("lab_publish", {{"slug", "web"}})}));
    const Json& r = t["results"];
    EXPECT_EQ(textOf(r[0]),
              "not done: this needs your approval. Run it yourself: ruvictl lab push -f " + kExample + "/lab.md");
    EXPECT_EQ(textOf(r[1]), "not done: this needs your approval. Run it yourself: ruvictl lab publish web");
    EXPECT_TRUE(t["elicitations"].empty());
    EXPECT_TRUE(api.requests("PUT", "/v1/labs").empty());
    EXPECT_TRUE(api.requests("POST", "/v1/labs/web/publish").empty());
}

// The 2026-07-28 exchange without initialize. The first call returns input_required with a
// requestState, and the client calls again with its answers and that state. Only matching state,
// forms and unchanged content push.
TEST_F(SDK, AModernClientAnswersAndCallsAgain) {
    owner();
    published(true);
    // A copy, because a script inside it is edited later in this test.
    std::string dir = labCopy();
    Json args{{"name", "lab_push"}, {"arguments", {{"dir", dir}}}};
    // Builds a raw tools/call carrying the modern _meta with the given capabilities. extra merges
    // keys such as inputResponses and requestState at the top level of the params.
    auto push = [&](Json extra = Json::object(), Json caps = kForms) {
        Json p = args;
        p["_meta"] = modernMeta(caps);
        for (auto& [k, v] : extra.items()) p[k] = v;
        return raw("tools/call", p);
    };
    // inputResponses are keyed by the request name "approve" from inputRequests.
    Json yes{{"approve", accept({{"approve", true}})}};

    // The client keeps nothing but what the first answer gave it.
    Json first = drive(
        plan({raw("server/discover", {{"_meta", modernMeta()}}), push()}, Json::object(), Json::array(), nullptr));
    EXPECT_EQ(first["results"][0]["ok"]["supportedVersions"],
              Json::parse(R"(["2026-07-28","2025-11-25","2025-06-18"])"));
    EXPECT_EQ(first["results"][0]["ok"]["instructions"], cli::mcpInstructions);
    const Json& pending = first["results"][1]["ok"];
    EXPECT_EQ(pending["resultType"], "input_required");
    EXPECT_EQ(pending["inputRequests"]["approve"]["params"]["mode"], "form");
    std::string state = pending.value("requestState", "");
    // The state is 64 characters; the forged one below has the same length.
    ASSERT_EQ(state.size(), 64u);

    // A fresh driver run, so nothing carries over except the state string. It sends a forged
    // state, then a call without forms, then the real state.
    Json again = drive(plan({push({{"inputResponses", yes}, {"requestState", std::string(64, 'a')}}),
                             push({}, Json::object()), push({{"inputResponses", yes}, {"requestState", state}})},
                            Json::object(), Json::array(), nullptr));
    const Json& r = again["results"];
    // Any state other than the one issued for this question is refused.
    EXPECT_EQ(r[0]["ok"]["isError"], true);  // another question's state
    EXPECT_EQ(r[1]["ok"]["isError"], true);  // no forms declared on this request
    EXPECT_EQ(r[1]["ok"]["content"][0]["text"],
              "not done: this needs your approval. Run it yourself: ruvictl lab push -f " + dir + "/lab.md");
    // The real state with an approving answer completes and pushes once.
    EXPECT_EQ(r[2]["ok"]["resultType"], "complete");
    EXPECT_EQ(r[2]["ok"]["structuredContent"]["version"], 3);
    EXPECT_EQ(api.requests("PUT", "/v1/labs").size(), 1u);

    // An init script changed after the question was shown: the approval was
    // for other content.
    write("lab/scripts/init_10_readme.sh",
          base::readFile(dir + "/scripts/init_10_readme.sh").value() + "echo changed\n");
    // The same state after the script changed is refused. An unknown protocol version in _meta is
    // a JSON-RPC error, not a tool result.
    Json second = drive(plan({push({{"inputResponses", yes}, {"requestState", state}}),
                              raw("tools/call", {{"name", "whoami"},
                                                 {"_meta",
                                                  {{"io.modelcontextprotocol/protocolVersion", "2099-01-01"},
                                                   {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}})},
                             Json::object(), Json::array(), nullptr));
    EXPECT_EQ(second["results"][0]["ok"]["isError"], true);
    EXPECT_EQ(second["results"][1]["error"]["code"], -32022);
    // Still only the one push from before.
    EXPECT_EQ(api.requests("PUT", "/v1/labs").size(), 1u);

    // The same exchange after an initialize, through the SDK's raw request.
    Json third = drive(plan({push({{"inputResponses", yes}, {"requestState", state}})}));
    // With the changed script still in place, the old state is refused here as well, after an
    // initialize and through the SDK's raw request.
    EXPECT_EQ(third["results"][0]["ok"]["isError"], true);
}

// A requestState issued for publishing web cannot publish exam-1, but it still works for web.
TEST_F(SDK, AnApprovalHoldsOnlyForTheArgumentsItWasAskedFor) {
    owner();
    api.on("GET", "/v1/labs/web", Answer::json({{"slug", "web"}, {"version", 4}}));
    api.on("GET", "/v1/labs/exam-1", Answer::json({{"slug", "exam-1"}, {"version", 4}}));
    api.on("GET", "/v1/orgs/acme/members", Answer::json({{"members", {{{"user_id", "u-1"}, {"username", "ada"}}}}}));
    api.on("POST", "/v1/labs/web/publish", Answer::json({{"slug", "web"}, {"version", 4}, {"published", true}}));
    api.on("POST", "/v1/labs/exam-1/publish", Answer::json({{"slug", "exam-1"}, {"version", 4}, {"published", true}}));
    // Builds a raw modern lab_publish call with forms declared; extra adds the answer and the
    // state.
    auto publish = [](const std::string& slug, Json extra = Json::object()) {
        Json p{{"name", "lab_publish"}, {"arguments", {{"slug", slug}}}, {"_meta", modernMeta(kForms)}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return raw("tools/call", p);
    };
    Json first = drive(plan({publish("web")}, Json::object(), Json::array(), nullptr));
    const Json& pending = first["results"][0]["ok"];
    ASSERT_EQ(pending["resultType"], "input_required") << pending.dump();
    // The publish form offers assign as a free-text string.
    EXPECT_EQ(pending["inputRequests"]["approve"]["params"]["requestedSchema"]["properties"]["assign"]["type"],
              "string");
    std::string state = pending.value("requestState", "");

    // The approval given for web, sent with another lab's slug, publishes
    // nothing; with the slug it was asked for it goes through.
    Json yes{{"approve", accept({{"approve", true}})}};
    // Both calls carry web's state. The first names exam-1 and must be refused with exam-1's
    // command.
    Json t = drive(plan({publish("exam-1", {{"inputResponses", yes}, {"requestState", state}}),
                         publish("web", {{"inputResponses", yes}, {"requestState", state}})},
                        Json::object(), Json::array(), nullptr));
    const Json& r = t["results"];
    EXPECT_EQ(r[0]["ok"]["isError"], true);
    EXPECT_EQ(r[0]["ok"]["content"][0]["text"],
              "not done: this needs your approval. Run it yourself: ruvictl lab publish exam-1");
    // No assign answer was given, so the answer has no assigned_to or unknown.
    EXPECT_EQ(r[1]["ok"]["structuredContent"], Json::parse(R"({"slug":"web","published":true})"));
    EXPECT_TRUE(api.requests("POST", "/v1/labs/exam-1/publish").empty());
    EXPECT_EQ(api.requests("POST", "/v1/labs/web/publish").size(), 1u);
}

// Lists the platform leaves null or out come back as null. The SDK's client checks each answer
// against the output schema, so the schemas must allow null.
TEST_F(SDK, AnswersWithListsNeverFilledFitTheirSchemas) {
    // The platform lists nothing: the lists are written as null, and the
    // SDK's client, which checks each answer against the tool's output
    // schema, takes them.
    signIn();
    api.on("GET", "/v1/images/names", Answer::json({{"images", nullptr}}));
    api.on("GET", "/v1/labs", Answer::json(Json::object()));
    // With labs and courses both missing, the labs answer has labs null and no courses key.
    api.on("GET", "/v1/courses", Answer::json(Json::object()));
    Json t = drive(plan({call("image_list"), call("labs")}));
    const Json& r = t["results"];
    EXPECT_EQ(r[0]["ok"]["structuredContent"], Json::parse(R"({"images":null})")) << r[0].dump();
    EXPECT_EQ(r[1]["ok"]["structuredContent"], Json({{"note", cli::dataNote}, {"labs", nullptr}})) << r[1].dump();
}

// Three calls run in parallel while one of them, labs, is held and then cancelled. The others must
// answer, and the server must exit by itself without ever answering the cancelled call.
TEST_F(SDK, CallsRunConcurrentlyAndACancelledCallStops) {
    owner();
    // The lab list comes only when the test lets it.
    std::promise<void> release;
    // Shared so the handler can be copied. The handler waits at most 20 seconds so the stub cannot
    // hang past the test.
    auto gate = release.get_future().share();
    api.on("GET", "/v1/labs", [gate](const testsupport::RecordedRequest&) {
        gate.wait_for(std::chrono::seconds(20));
        return Answer::json({{"labs", Json::array()}});
    });
    api.on("GET", "/v1/courses", Answer::json({{"courses", Json::array()}}));
    // can_publish true here is what whoami reports as can_publish.
    api.on("GET", "/v1/orgs/acme/quotas", Answer::json({{"can_publish", true}}));
    // The parallel group cancels labs 500 ms after calling it, alongside whoami and lab_validate.
    // A sequential whoami follows the group.
    Json t = drive(plan({{{"op", "parallel"},
                          {"steps",
                           {{{"op", "cancel"}, {"name", "labs"}, {"arguments", Json::object()}, {"afterMs", 500}},
                            call("whoami"),
                            call("lab_validate", {{"dir", kExample}})}}},
                         call("whoami")}));
    // Released only after drive returns, so the held request was still waiting when the client
    // cancelled.
    release.set_value();
    const Json& both = t["results"][0]["ok"];
    // On the client side, the cancelled call ends in an error.
    EXPECT_TRUE(both[0].contains("error")) << both[0].dump();  // the client gave up on it
    EXPECT_EQ(both[1]["ok"]["structuredContent"]["can_publish"], true);
    EXPECT_EQ(both[2]["ok"]["structuredContent"]["ok"], true);
    // The later sequential call still works after the cancellation.
    EXPECT_EQ(t["results"][1]["ok"]["structuredContent"]["org"], "acme");

    // The client said so; the server never answered the cancelled call, and
    // ended once its input closed (a call still waiting would have kept it).
    Json cancelledID;
    // Finds the id that the client's cancel notification named.
    for (const auto& m : t["sent"])
        if (m.value("method", "") == "notifications/cancelled") cancelledID = m["params"]["requestId"];
    ASSERT_FALSE(cancelledID.is_null());
    // No message from the server carries that id.
    for (const auto& m : t["received"]) EXPECT_NE(m.value("id", Json()), cancelledID) << m.dump();
    // The cancelled call had reached the platform once before it was cancelled.
    EXPECT_EQ(api.requests("GET", "/v1/labs").size(), 1u);
}

}  // namespace
