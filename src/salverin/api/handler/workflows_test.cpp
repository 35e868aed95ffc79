/*
 * Sends JSON requests to the workflow routes over HTTP and checks the status, the error code and
 * message, and the body that comes back. Each test starts from one completed scan S of library L
 * with three files; the threes expected below come from those rows. Requests, seeded rows and
 * direct store checks share one database, so what one request queues is seen by the next, and the
 * order of requests inside a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/net/net.h"
#include "salverin/api/handler/runs_testing.h"
#include "salverin/api/runs/testing.h"

namespace salverin::api::handler::workflows_test {
namespace {

namespace http = base::http;
namespace fs = std::filesystem;
using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
  std::string Code() const {
    // A body without an "error" key gives an empty string, so asking a successful reply for its
    // code fails the comparison instead of throwing.
    return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
  }
  std::string Message() const {
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
  }
};

// The transcode-rule routes over loopback HTTP.
class WorkflowRoutesTest : public testing::RunServiceRoutesTest {
 protected:
  void SetUp() override {
    RunServiceRoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // asked about here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Services svc;
    svc.rule_service =
        std::make_shared<runs::RuleService>(runs::testing::TestRuleRepos(S()), workflows_,
                                            store::NewRunListStore(Database().pool), runs_);
    svc.workflows = std::make_shared<rules::WorkflowService>(
        workflows_, S().tasks,
        rules::WorkflowService::Options{.output_areas =
                                            rules::WorkflowService::FixedAreas({root_})});
    ServeRuns(std::move(svc));

    Exec(
        "INSERT INTO scans (id, root, library_id, state, created_at, updated_at) VALUES ('S', "
        "'lib', 'L', 'completed', $1, $1)",
        {kAt});
    // The name serves as both id and rel_path, so the tests can use "a.avi" for either.
    for (const std::string name : {"a.avi", "b.avi", "c.avi"}) {
      Exec(
          "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
          "media_info_json) VALUES ($1, 'S', 'L', $1, 10, '2024-01-01T00:00:00Z', "
          "'2024-01-01T00:00:00Z', '{}')",
          {name});
    }
  }

  // An administrator's request; the reply's body read as JSON.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::Reply r = Send(method, target, body, "admin");
    return {r.status, r.Json()};
  }

  // Creates a rule; its id.
  std::string Create(const json& rule, const std::string& name = "shrink") {
    // A refusal is recorded without ending the test, because ASSERT macros cannot be used in a
    // function that returns a value. Callers may therefore get an empty id.
    Reply r = Do("POST", "/workflows", json{{"name", name}, {"rule", rule}}.dump());
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body.value("id", "");
  }
};

TEST_P(WorkflowRoutesTest, CreateRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"rule": {}})", 400, "INVALID_REQUEST", "name is required"},
      {R"({"name": "x"})", 400, "INVALID_REQUEST", "rule is required"},
      {"not json", 400, "INVALID_REQUEST", "invalid JSON body"},
      {R"({"name": "x", "rule": {"transcode": {"crf": 99}}})", 400, "WORKFLOW_RULE_INVALID", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/workflows", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Code(), c.code);
    // An empty message in the table means the text is not compared; only the crf row uses this.
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
}

// Takes one rule through refused runs, a run of three files, edits and a purge. Each stage relies
// on the state left by the one before.
TEST_P(WorkflowRoutesTest, RunEditAndDelete) {
  const std::string id = Create(json::object());
  ASSERT_FALSE(id.empty());

  Reply bad = Do("POST", "/workflows/" + id + "/run", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "scan_id is required");
  Reply unknown = Do("POST", "/workflows/nope/run", R"({"scan_id": "S"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Code(), "WORKFLOW_NOT_FOUND");
  // A file id outside the scan is a 400, not a 404, and the run below still finds all three files.
  Reply foreign = Do("POST", "/workflows/" + id + "/run", R"({"scan_id": "S", "file_ids": ["x"]})");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.Code(), "WORKFLOW_RULE_INVALID");
  EXPECT_EQ(foreign.Message(), "file x not found");

  // Without file_ids the run takes all files of the scan. The number of tasks is left open: it
  // must be above zero and equal the length of the list.
  Reply ran = Do("POST", "/workflows/" + id + "/run", R"({"scan_id": "S"})");
  ASSERT_EQ(ran.status, 202) << ran.body.dump();
  EXPECT_EQ(ran.body["file_count"], 3);
  EXPECT_GT(ran.body["tasks_created"].get<int64_t>(), 0);
  EXPECT_EQ(ran.body["tasks"].size(), ran.body["tasks_created"].get<size_t>());
  // The same run again has nothing new to queue, so it answers 200 instead of 202 and job_id is
  // null.
  Reply again = Do("POST", "/workflows/" + id + "/run", R"({"scan_id": "S"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body["job_id"].is_null());

  // Renaming alone revises nothing; a changed rule hands the three queued runs over.
  Reply renamed =
      Do("PUT", "/workflows/" + id, json{{"name", "other"}, {"rule", json::object()}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  EXPECT_EQ(renamed.body["revising_runs"], 0);
  Reply edited = Do("PUT", "/workflows/" + id,
                    json{{"name", "other"}, {"rule", {{"transcode", {{"crf", 30}}}}}}.dump());
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  EXPECT_EQ(edited.body["revising_runs"], 3);
  Reply missing =
      Do("PUT", "/workflows/nope", json{{"name", "x"}, {"rule", json::object()}}.dump());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Code(), "WORKFLOW_NOT_FOUND");

  // Jobs exist by now, so a plain delete is refused. The value "1" does not count as true and gets
  // the same 409, leaving the rule for the purge below.
  for (const std::string q : {"", "?purge=1"}) {
    Reply refused = Do("DELETE", "/workflows/" + id + q);
    EXPECT_EQ(refused.status, 409) << q;
    EXPECT_EQ(refused.Code(), "WORKFLOW_HAS_JOBS");
  }
  Reply purged = Do("DELETE", "/workflows/" + id + "?purge=true");
  EXPECT_EQ(purged.status, 204);
  // The reply to the purge is not enough: the store itself must hold neither pending runs nor jobs
  // of the rule.
  auto runs = S().runs->ListByWorkflowAndState(Ctx(), id, store::kRunPending);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  auto jobs = S().jobs->List(Ctx(), {.workflow_id = id}, 10, 0, base::Now());
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->second, 0);
}

TEST_P(WorkflowRoutesTest, ListReadAndRetry) {
  const std::string a = Create(json::object(), "a");
  const std::string b = Create(json::object(), "b");
  Reply list = Do("GET", "/workflows");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  EXPECT_EQ(list.body["total"], 2);
  // A list asked for without paging reports limit 0 and still returns both rules.
  EXPECT_EQ(list.body["limit"], 0);
  EXPECT_EQ(list.body["offset"], 0);
  ASSERT_EQ(list.body["items"].size(), 2u);

  Reply got = Do("GET", "/workflows/" + a);
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body["id"], a);
  EXPECT_EQ(got.body["savings"]["runs"], 0);
  EXPECT_TRUE(got.body["savings"].contains("percent_reduction"));
  Reply missing = Do("GET", "/workflows/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Code(), "WORKFLOW_NOT_FOUND");

  Reply retried = Do("POST", "/workflows/" + b + "/retry-failed");
  ASSERT_EQ(retried.status, 200) << retried.body.dump();
  EXPECT_EQ(retried.body["retried_count"], 0);
  EXPECT_EQ(Do("POST", "/workflows/nope/retry-failed").status, 404);

  // The path has the same shape as one ending in a rule's id; the total of 2 shows that "stats" is
  // not looked up as a rule.
  Reply stats = Do("GET", "/workflows/stats");
  ASSERT_EQ(stats.status, 200) << stats.body.dump();
  EXPECT_EQ(stats.body["total"], 2);
  ASSERT_EQ(stats.body["items"].size(), 2u);
  EXPECT_EQ(stats.body["items"][0]["workflow_id"], a);  // same priority: by name
  EXPECT_EQ(stats.body["items"][0]["libraries"][0]["matches"], 3);
}

TEST_P(WorkflowRoutesTest, PendingFilesAndPreviews) {
  const std::string id = Create(json::object());
  struct Case {
    std::string query;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 400, "INVALID_REQUEST", "library_id is required"},
      {"?library_id=L&limit=x", 400, "INVALID_REQUEST", "limit must be a valid integer"},
      {"?library_id=L&limit=201", 400, "INVALID_REQUEST", "limit must not exceed 200"},
      {"?library_id=L&offset=1.5", 400, "INVALID_REQUEST", "offset must be a valid integer"},
      {"?library_id=nope", 404, "LIBRARY_NOT_FOUND", "library not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Do("GET", "/workflows/" + id + "/pending-files" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  Reply unknown = Do("GET", "/workflows/nope/pending-files?library_id=L");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Code(), "WORKFLOW_NOT_FOUND");
  // Low values are replaced, while a limit of 201 was refused above: limit 0 becomes 50 and offset
  // -4 becomes 0, so all three files are on the page.
  Reply page = Do("GET", "/workflows/" + id + "/pending-files?library_id=L&limit=0&offset=-4");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body["limit"], 50);
  EXPECT_EQ(page.body["offset"], 0);
  EXPECT_EQ(page.body["total"], 3);
  EXPECT_EQ(page.body["scan_id"], "S");
  EXPECT_EQ(page.body["items"].size(), 3u);
  // An offset equal to the total is just past the end: items must be an empty array, not null.
  Reply past = Do("GET", "/workflows/" + id + "/pending-files?library_id=L&offset=3");
  ASSERT_EQ(past.status, 200);
  EXPECT_EQ(past.body["items"], json::array());
  EXPECT_EQ(past.body["total"], 3);

  // With a library_id the reply holds just these two keys, and comparing it whole makes an added
  // key fail. The extra parentheses keep the commas inside the braces from splitting the macro's
  // arguments.
  Reply one = Do("POST", "/workflows/preview-matches", R"({"rule": {}, "library_id": "L"})");
  ASSERT_EQ(one.status, 200) << one.body.dump();
  EXPECT_EQ(one.body, (json{{"total", 3}, {"scan_id", "S"}}));
  // Without a library_id the reply has other keys. The named rule has no runs yet, so both counts
  // are 3.
  Reply everywhere = Do("POST", "/workflows/preview-matches",
                        json{{"rule", json::object()}, {"workflow_id", id}}.dump());
  ASSERT_EQ(everywhere.status, 200) << everywhere.body.dump();
  EXPECT_EQ(everywhere.body["matches"], 3);
  EXPECT_EQ(everywhere.body["not_yet_run"], 3);
  Reply norule = Do("POST", "/workflows/preview-matches", R"({"library_id": "L"})");
  EXPECT_EQ(norule.status, 400);
  EXPECT_EQ(norule.Message(), "rule is required");
  Reply invalid =
      Do("POST", "/workflows/preview-matches", R"({"rule": {"transcode": {"crf": 99}}})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.Code(), "WORKFLOW_RULE_INVALID");
  // Library E exists but has no scan, which sets this case apart from an unknown library: 400 with
  // SCAN_NOT_FOUND.
  Exec(
      "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('E', 'Empty', "
      "'e', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
      {});
  Reply noscan = Do("POST", "/workflows/preview-matches", R"({"rule": {}, "library_id": "E"})");
  EXPECT_EQ(noscan.status, 400);
  EXPECT_EQ(noscan.Code(), "SCAN_NOT_FOUND");
}

TEST_P(WorkflowRoutesTest, QueueByRule) {
  const std::string id = Create(json::object());
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // The first body is valid JSON but no object, and gets the same message as unreadable text. In
  // the files scope a library_id left out is a 400, an unknown one a 404.
  const std::vector<Case> cases = {
      {"[1]", 400, "INVALID_REQUEST", "invalid JSON body"},
      {R"({"scope": "everything"})", 400, "INVALID_REQUEST",
       R"(invalid scope: unknown scope "everything")"},
      {R"({"scope": "files", "file_ids": ["a.avi"]})", 400, "INVALID_REQUEST",
       "invalid scope: files needs library_id and file_ids"},
      {R"({"scope": "files", "library_id": "nope", "file_ids": ["a.avi"]})", 404,
       "LIBRARY_NOT_FOUND", "library not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/workflows/" + id + "/queue", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_EQ(Do("POST", "/workflows/nope/queue", R"({"scope": "failed"})").Code(),
            "WORKFLOW_NOT_FOUND");

  // A dry run counts the runs but makes no job. The real request after it still finds 3, so
  // nothing was queued here.
  Reply dry = Do("POST", "/workflows/" + id + "/queue",
                 R"({"scope": "not_yet_run", "library_id": "L", "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dry.body.dump();
  EXPECT_EQ(dry.body["runs"], 3);
  EXPECT_EQ(dry.body["job_ids"], json::array());
  // No library_id is given this time, and the three runs still end up in a single job.
  Reply real = Do("POST", "/workflows/" + id + "/queue", R"({"scope": "not_yet_run"})");
  ASSERT_EQ(real.status, 202) << real.body.dump();
  EXPECT_EQ(real.body["runs"], 3);
  EXPECT_EQ(real.body["job_ids"].size(), 1u);
  // Files with queued runs no longer fall under not_yet_run, so the scope is empty and the status
  // 200, not 202.
  Reply nothing = Do("POST", "/workflows/" + id + "/queue", R"({"scope": "not_yet_run"})");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body["runs"], 0);
}

SALVERIN_STORE_ENGINES(WorkflowRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::workflows_test
