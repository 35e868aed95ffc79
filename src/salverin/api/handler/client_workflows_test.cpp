/*
 * Sends requests to the served workflow routes over a real store and checks the status, error code
 * and text of each reply. The requests form one table that is run from top to bottom against one
 * client and one workflow, so each case starts from what the earlier ones stored. The fixture
 * builds the workflow service, the queue and the firing service that the routes call, and the
 * small helpers build the JSON bodies.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/clientworkflows/testing.h"
#include "salverin/api/handler/testing.h"

namespace salverin::api::handler::client_workflows_test {
namespace {

using nlohmann::json;
using testing::Reply;

// Serves the routes for a client named kavrin. The queue is given a raw pointer to clients_ and
// the firing service is given *q_, so both are members that outlive SetUp and not locals.
class ClientWorkflowRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store::Client c;
    c.name = "kavrin";
    c.display_name = "Kavrin";
    // The client may already be in the store, so ErrClientExists is accepted; any other failure
    // stops the setup.
    if (auto made = S().clients->Create(Ctx(), c); !made) {
      ASSERT_TRUE(base::Is(made.error(), store::ErrClientExists)) << made.error().Message();
    }
    Services svc;
    svc.credentials = creds_;
    svc.client_workflows =
        std::make_shared<clientworkflows::ClientWorkflowService>(S().clients, S().client_workflows);
    clients_ = std::make_unique<queue::StoreClients>(*S().clients, S().client_libraries.get(),
                                                     S().libraries.get(), "/");
    q_ = std::make_unique<queue::Queue>(*S().tasks, clients_.get(), &catalogue::Builtin());
    clientworkflows::FiringOptions o;
    o.media_root = "/";
    svc.client_workflow_firing =
        std::make_shared<clientworkflows::Firing>(clientworkflows::TestFiringRepos(S()), *q_, o);
    // Comes last, because svc is moved away here and must already hold both workflow services.
    Serve(std::move(svc));
  }

  // Declared before q_ so that it is destroyed after it: the queue holds a pointer to this object.
  std::unique_ptr<queue::StoreClients> clients_;
  std::unique_ptr<queue::Queue> q_;
};

// A run body naming n distinct files.
std::string RunOf(int n, const std::string& rest = "") {
  // `rest` goes in just before the closing brace and must therefore begin with a comma. RunOf(1,
  // R"(, "force": true)") gives {"file_ids": ["f0"], "force": true}.
  json ids = json::array();
  for (int i = 0; i < n; ++i) ids.push_back("f" + std::to_string(i));
  return "{\"file_ids\": " + ids.dump() + rest + "}";
}

// The members of a valid definition without braces or version, which Put adds. Being a fragment,
// it can also be extended: a case appends "priority" to it to get an unknown member.
constexpr char kSheet[] = R"("match": {}, "trigger": {"kind": "new-file"},
    "steps": [{"id": "sheet", "op": "trickplay"}])";

// Writes the comma itself, so unlike in RunOf `rest` must start with a member and must not be
// empty.
std::string Put(int version, const std::string& rest) {
  return "{\"version\": " + std::to_string(version) + ", " + rest + "}";
}

TEST_P(ClientWorkflowRoutesTest, RegistrationAnswers) {
  // One request and its expected reply. An empty code marks a success, and `message` is then
  // looked for in the whole body. An empty message matches any text, so such a case checks only
  // the status, and the code if there is one.
  struct Case {
    std::string name;
    std::string method, target, body, as;
    int status;
    std::string code;     // empty on success
    std::string message;  // a part of the message, or of the body on success
  };
  // The one workflow the table stores. It is absent before the first case and again after the
  // deletion near the end.
  const std::string wf = "/clients/kavrin/workflows/thumbs";
  // The order matters. The first case stores version 1; the second sends the same definition with
  // its members in another order and must be "unchanged"; the third differs at version 1 and is
  // told to use version 2. The patch that sets enabled to false must precede the run that expects
  // WORKFLOW_DISABLED, and clearing the windows later must leave the switch off. The count of 1
  // for all clients shows that the refused registrations stored nothing, and holds only until the
  // deletion. RunOf(501) is one file over the limit of 500.
  const std::vector<Case> cases = {
      {"first registration", "PUT", wf, Put(1, kSheet), "client kavrin", 201, "",
       R"("outcome":"created")"},
      {"the same again", "PUT", wf,
       Put(1, R"("steps": [{"op": "trickplay", "id": "sheet"}], "trigger": {"kind": "new-file"},
                 "match": {})"),
       "client kavrin", 200, "", R"("outcome":"unchanged")"},
      {"another definition at the same version", "PUT", wf,
       Put(1, R"("match": {}, "trigger": {"kind": "new-file"},
                 "steps": [{"id": "crop", "op": "crop.detect"}])"),
       "client kavrin", 409, "WORKFLOW_VERSION_CONFLICT", "register it as version 2"},
      {"an invalid definition", "PUT", wf, Put(0, R"("match": {}, "trigger": {"kind": "new-file"},
                 "steps": [{"id": "x", "op": "nope"}])"),
       "client kavrin", 400, "WORKFLOW_INVALID",
       R"(version must be 1 or more; steps[0].op "nope" is not a catalogue operation)"},
      {"an unknown key", "PUT", wf, Put(1, std::string(kSheet) + R"(, "priority": 3)"),
       "client kavrin", 400, "INVALID_REQUEST", R"(invalid JSON body: unknown member "priority")"},
      {"the rules client", "PUT", "/clients/rules/workflows/thumbs", Put(1, kSheet), "admin", 409,
       "CLIENT_BUILTIN", "the rules client keeps its workflows as transcode rules"},
      {"another client's workflows", "PUT", "/clients/other/workflows/x", Put(1, kSheet),
       "client kavrin", 403, "FORBIDDEN", ""},
      {"a run of too many files", "POST", wf + "/run", RunOf(501), "client kavrin", 400,
       "WORKFLOW_INVALID", "file_ids names 501 files, more than 500"},
      {"a run below the lowest priority", "POST", wf + "/run", RunOf(1, R"(, "priority": -101)"),
       "client kavrin", 400, "WORKFLOW_INVALID", "priority must be -100 or more"},
      {"a run with an unknown key", "POST", wf + "/run", RunOf(1, R"(, "now": true)"),
       "client kavrin", 400, "INVALID_REQUEST", R"(invalid JSON body: unknown member "now")"},
      {"a run of an unknown file", "POST", wf + "/run", RunOf(1, R"(, "force": true)"),
       "client kavrin", 200, "",
       R"({"queued":[],"raised":[],"skipped":[{"file_id":"f0","reason":"unknown"}]})"},
      {"a run for the rules client", "POST", "/clients/rules/workflows/thumbs/run", RunOf(1),
       "admin", 409, "CLIENT_BUILTIN", ""},
      {"an adoption of no files", "POST", wf + "/adopt", R"({"version": 1, "files": []})",
       "client kavrin", 400, "WORKFLOW_INVALID", "files must name at least one file"},
      {"an adoption with an unknown key", "POST", wf + "/adopt",
       R"({"version": 1, "files": [{"path": "/m/a.mkv", "steps": {"sheet": {"out": {}}}}]})",
       "client kavrin", 400, "INVALID_REQUEST", R"(invalid JSON body: unknown member "out")"},
      {"an adoption of an unclean path", "POST", wf + "/adopt",
       R"({"version": 1, "files": [{"path": "/media/films/../a.mkv",
           "steps": {"sheet": {"result": {}}}}]})",
       "client kavrin", 200, "",
       R"({"items":[{"path":"/media/films/../a.mkv","status":"skipped","reason":"The path must be a clean absolute path as Salverin's API sees the media."}],"adopted":0,"exists":0,"skipped":1})"},
      {"a patch without members", "PATCH", wf, "{}", "client kavrin", 400, "INVALID_REQUEST",
       "enabled or windows is required"},
      {"a bad window", "PATCH", wf,
       R"({"windows": {"time_zone": "UTC", "weekly": [{"days": [1], "start": "24:00",
            "end": "01:00"}]}})",
       "client kavrin", 400, "WORKFLOW_INVALID", R"(got "24:00")"},
      {"windows and switch", "PATCH", wf,
       R"({"enabled": false, "windows": {"time_zone": "UTC", "weekly": [{"days": [3, 1, 1],
            "start": "01:00", "end": "03:00"}]}})",
       "client kavrin", 200, "", R"("enabled":false,"definition")"},
      {"a run of a switched-off workflow", "POST", wf + "/run", RunOf(1), "client kavrin", 409,
       "WORKFLOW_DISABLED", "the workflow is switched off"},
      {"windows cleared", "PATCH", wf, R"({"windows": null})", "client kavrin", 200, "",
       R"("enabled":false,"definition")"},
      {"an unknown workflow", "GET", "/clients/kavrin/workflows/nope", "", "client kavrin", 404,
       "WORKFLOW_NOT_FOUND", "the client has no workflow by that name"},
      {"an unknown client", "GET", "/clients/nobody/workflows", "", "admin", 404,
       "CLIENT_NOT_FOUND", "client not found"},
      {"every client's workflows", "GET", "/client-workflows", "", "admin", 200, "",
       R"("total":1,"offset":0,"limit":1})"},
      {"deletion", "DELETE", wf, "", "client kavrin", 204, "", ""},
      {"deletion again", "DELETE", wf, "", "client kavrin", 404, "WORKFLOW_NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    Reply r = Send(c.method, c.target, c.body, c.as);
    // A failed check does not stop the loop, so later cases still run. As they build on earlier
    // ones, the first failure reported is the one to look at; the case name in the output tells
    // which it is.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) {
      // An error must match its code exactly but its message only in part, so a case can quote
      // just the telling words.
      EXPECT_EQ(r.Code(), c.code) << c.name << ": " << r.body;
      EXPECT_NE(r.Message().find(c.message), std::string::npos) << c.name << ": " << r.body;
    } else {
      EXPECT_NE(r.body.find(c.message), std::string::npos) << c.name << ": " << r.body;
    }
    // The case sends the days as [3, 1, 1] and must read them back sorted and without the
    // duplicate. It is found by name, so renaming it in the table would silently drop this check.
    if (c.name == "windows and switch") {
      EXPECT_NE(r.body.find(R"("days":[1,3])"), std::string::npos) << r.body;
    }
    if (c.name == "windows cleared") {
      // The table can only look for text that is present. Here the member must be gone from the
      // reply, since a null removes the override instead of storing a null.
      EXPECT_EQ(r.body.find(R"("windows")"), std::string::npos) << r.body;
    }
  }
}

SALVERIN_STORE_ENGINES(ClientWorkflowRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::client_workflows_test
