// The coordinator's operation routes: task administration and task streams, jobs, step limits
// and scan operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "salverin/api/handler/testing.h"
#include "salverin/api/limits/testing.h"
#include "salverin/api/scanops/testing.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::handler::operations_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// The base for creation times. The paging test adds minutes to it to get a known order.
const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// Serves the task, job, limit and scan services over one store and a temporary media root. Tests
// keep the task service at hand to act as a worker would, by appending logs or completing a step,
// while the routes are being read.
class OperationRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-ops-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs the string's own
    // writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists. TearDown takes an empty root_ to mean there is nothing
    // to remove.
    root_ = tmpl;
    fs::create_directories(root_ + "/films");
    store::Library l;
    l.id = "L";
    l.name = "Films";
    // Relative to the media root, and so the directory created just above.
    l.path = "films";
    l.created_at = l.updated_at = kT0;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));

    tasks_ = std::make_shared<tasks::TaskService>(root_, tasks::TestRepos(S()));
    ops_ = std::make_shared<scanops::ScanOpService>(scanops::TestRepos(S()));
    // The scan service and the operation service refer to each other. The operation service is
    // created first and passed in here, and Attach then closes the circle, before anything is
    // served.
    scans_ =
        scans::ScanService::New(scans::TestRepos(S()), tasks_, {.media_root = root_, .ops = ops_});
    ops_->Attach(scans_);
    Services svc;
    // Comes from the base fixture, unlike the services built here.
    svc.credentials = creds_;
    svc.task_admin = tasks_;
    svc.jobs = S().jobs;
    svc.job_runs = S().runs;
    svc.limits = std::make_shared<limits::LimitService>(limits::TestRepos(S()), root_);
    svc.scans = scans_;
    svc.scan_ops = ops_;
    Serve(std::move(svc));
  }
  // Runs even when SetUp stopped early, so each step has to cope with members that were never set.
  // The base is torn down and the scan service let go before the directory they worked on is
  // deleted.
  void TearDown() override {
    RoutesTest::TearDown();
    scans_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }
  Reply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(method, target, body, "admin");
  }
  // A step of the coordinator's own source in the state.
  std::string Step(const std::string& id, const std::string& state) {
    store::Task t;
    t.id = id;
    t.source = "rules";
    // Built from the id so that each step has its own external id.
    t.external_id = "x:" + id;
    t.step_type = "probe";
    t.state = state;
    if (state == "running") t.worker_id = "w1";
    auto st = S().tasks->Insert(Ctx(), t);
    EXPECT_TRUE(st) << st.error().Message();
    // Writes the worker into the row directly, so the step belongs to w1 whatever the insert does
    // with the field. TaskStreams later completes its step as that worker.
    if (state == "running") {
      EXPECT_TRUE(Pool().Exec(Ctx(), "UPDATE tasks SET worker_id = 'w1' WHERE id = $1", {id}));
    }
    return id;
  }
  // A failed read and a missing step both give an empty string, which matches no expected state.
  std::string State(const std::string& id) {
    auto t = S().tasks->GetByID(Ctx(), id);
    return t && *t ? (*t)->state : "";
  }

  std::string root_;
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<scanops::ScanOpService> ops_;
  std::shared_ptr<scans::ScanService> scans_;
};

TEST_P(OperationRoutesTest, TaskAdministrationAnswers) {
  // One step in each of five states, so that the effect of every later call can be told by its
  // count.
  Step("run1", "running");
  Step("pend", "pending");
  Step("fail", "failed");
  Step("canc", "cancelled");
  Step("done", "succeeded");

  Reply list = Admin("GET", "/tasks?limit=500");
  ASSERT_EQ(list.status, 200) << list.body;
  // A limit of 500 is cut to 200 and not refused.
  EXPECT_EQ(list.Json()["limit"], 200);
  EXPECT_EQ(list.Json()["total"], 5);
  list = Admin("GET", "/tasks?state=failed");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json()["items"].size(), 1u);
  EXPECT_EQ(list.Json()["items"][0]["id"], "fail");

  Reply stats = Admin("GET", "/tasks/stats");
  EXPECT_EQ(stats.status, 200) << stats.body;
  EXPECT_TRUE(stats.Json().contains("completed_last_hour"));

  // The counts per kind are a fixed route, never the task named "counts", and only for admins.
  Reply counts = Admin("GET", "/tasks/counts");
  ASSERT_EQ(counts.status, 200) << counts.body;
  EXPECT_EQ(counts.Json(), json::parse(R"({"items": [{"step_type": "probe", "states":
      {"cancelled": 1, "failed": 1, "pending": 1, "running": 1, "succeeded": 1}}]})"));
  EXPECT_EQ(Send("GET", "/tasks/counts", "", "w1").status, 403);

  // None of these requests may change anything. They cover unknown ids, deleting a step that is
  // still running, and deciding on a step that is not waiting for approval.
  struct Case {
    std::string method, target;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", "/tasks/nope", 404, "JOB_NOT_FOUND", "job not found"},
      {"GET", "/tasks/nope/logs", 404, "JOB_NOT_FOUND", "job not found"},
      {"DELETE", "/tasks/nope", 404, "JOB_NOT_FOUND", "job not found"},
      {"DELETE", "/tasks/run1", 409, "JOB_NOT_TERMINAL",
       "task is in state \"running\"; only terminal tasks (succeeded/failed/cancelled) may be "
       "deleted"},
      {"POST", "/tasks/pend/approve", 400, "INVALID_REQUEST", "task is not awaiting approval"},
      {"POST", "/tasks/pend/reject", 400, "INVALID_REQUEST", "task is not awaiting approval"},
      {"POST", "/tasks/nope/approve", 404, "JOB_NOT_FOUND", "job not found"},
      {"POST", "/tasks/nope/cancel", 404, "JOB_NOT_FOUND", "job not found"},
  };
  for (const Case& c : cases) {
    Reply r = Admin(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.target;
    EXPECT_EQ(r.Message(), c.message) << c.target;
  }
  // The refused delete must leave the running step as it was.
  EXPECT_EQ(State("run1"), "running");

  Reply got = Admin("GET", "/tasks/done");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Json()["id"], "done");
  // A succeeded step is terminal, so it may be deleted, and it is gone afterwards.
  EXPECT_EQ(Admin("DELETE", "/tasks/done").status, 204);
  EXPECT_EQ(Admin("GET", "/tasks/done").status, 404);

  // Retry-all puts failed steps back, and only those.
  Reply retried = Admin("POST", "/tasks/retry-all");
  ASSERT_EQ(retried.status, 200) << retried.body;
  // The cancelled step is terminal too but is not put back, so the count is 1.
  EXPECT_EQ(retried.Json()["retried"], 1);
  EXPECT_EQ(State("fail"), "pending");
  EXPECT_EQ(State("canc"), "cancelled");

  EXPECT_EQ(Admin("POST", "/tasks/pend/cancel").status, 204);
  EXPECT_EQ(State("pend"), "cancelled");
  // By now "pend" is cancelled, "fail" is pending again and "run1" is still running. The check
  // asks for at least one cancelled step and leaves the exact number open.
  Reply all = Admin("POST", "/tasks/cancel-all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_GE(all.Json()["cancelled"].get<int64_t>(), 1);

  // Only administrators.
  EXPECT_EQ(Send("GET", "/tasks", "", "client kavrin").status, 403);
  // A known caller without the right gets 403, a caller without an identity 401.
  EXPECT_EQ(Send("GET", "/tasks", "", "anonymous").status, 401);
}

// Paging by cursor walks the same order as paging by offset, newest first and by id among
// steps created at the same moment, without repeating or skipping a step, also when the step a
// cursor names is deleted before the next page is read.
TEST_P(OperationRoutesTest, TaskListPagesByCursor) {
  // Three steps share one creation time, so that the id decides among them.
  const struct {
    std::string id, state;
    int minute;
  } steps[] = {{"a", "failed", 0},  {"b", "pending", 1}, {"c", "failed", 1}, {"d", "failed", 1},
               {"e", "pending", 2}, {"f", "failed", 3},  {"g", "failed", 4}};
  for (const auto& s : steps) {
    store::Task t;
    t.id = s.id;
    t.source = "rules";
    t.external_id = "x:" + s.id;
    t.step_type = "probe";
    t.state = s.state;
    // Set explicitly, because steps inserted one after another would otherwise have no agreed
    // order.
    t.created_at = t.updated_at = kT0 + std::chrono::minutes(s.minute);
    ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  }
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const json& t : page["items"]) out.push_back(t["id"]);
    return out;
  };
  // Walks the list by cursor, two at a time; a step removed once the first page is read.
  auto walk = [&](const std::string& state, const std::string& drop) {
    std::vector<std::string> seen;
    // An empty "after" is what selects paging by cursor from the start; without the parameter the
    // list pages by offset and gives no "next".
    std::string target = "/tasks?limit=2&after=" + (state.empty() ? "" : "&state=" + state);
    // Seven steps at two a page need four pages. The cap of ten ends the walk if a cursor ever
    // leads back to itself.
    for (int pages = 0; pages < 10; ++pages) {
      Reply r = Admin("GET", target);
      EXPECT_EQ(r.status, 200) << r.body;
      // The lambda returns a value, so ASSERT can't be used; breaking here avoids reading page
      // fields from an error body.
      if (r.status != 200) break;
      const json page = r.Json();
      EXPECT_EQ(page["offset"], 0);
      EXPECT_EQ(page["limit"], 2);
      for (const std::string& id : ids(page)) seen.push_back(id);
      // The dropped step has already been collected, so it still belongs in the expected list.
      // What is tested is the next request, whose cursor names a step that no longer exists.
      if (pages == 0 && !drop.empty()) {
        EXPECT_EQ(Admin("DELETE", "/tasks/" + drop).status, 204);
      }
      // The last page carries no "next", and that is the only normal end of the walk.
      if (!page.contains("next")) break;
      target = "/tasks?limit=2&after=" + page["next"].get<std::string>() +
               (state.empty() ? "" : "&state=" + state);
    }
    return seen;
  };
  // Steps b, c and d share minute 1 and come out as d, c, b, so ids run downwards like the times.
  // The row that deletes f has to be last, since the rows before it expect f to be there.
  struct Case {
    std::string name, state, drop;
    std::vector<std::string> want;
  } cases[] = {
      {"every state", "", "", {"g", "f", "e", "d", "c", "b", "a"}},
      {"one state", "failed", "", {"g", "f", "d", "c", "a"}},
      // The first page ends at f; deleting it leaves its cursor good.
      {"cursor step deleted", "failed", "f", {"g", "f", "d", "c", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.state, c.drop), c.want) << c.name;

  // The offset form still answers as before, without a cursor.
  Reply offset = Admin("GET", "/tasks?limit=2&offset=2");
  ASSERT_EQ(offset.status, 200) << offset.body;
  // With f deleted the order is g, e, d, c, b, a. Offset 2 skips g and e, and the total is 6.
  EXPECT_EQ(ids(offset.Json()), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(offset.Json()["offset"], 2);
  EXPECT_FALSE(offset.Json().contains("next"));
  EXPECT_EQ(offset.Json()["total"], 6);

  // Four ways to be malformed: no separator, nothing before it, nothing after it, and a first part
  // that is not a time.
  for (const std::string bad : {"nonsense", "~a", "2024-05-01T10:00:00Z~", "yesterday~a"}) {
    Reply r = Admin("GET", "/tasks?after=" + bad);
    EXPECT_EQ(r.status, 400) << bad << " " << r.body;
    EXPECT_EQ(r.Message(), "after is not a cursor of this list") << bad;
  }
}

TEST_P(OperationRoutesTest, TaskLogsPage) {
  Step("t", "running");
  std::vector<store::LogLine> lines(3);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].level = "info";
    lines[i].message = "line " + std::to_string(i);
  }
  ASSERT_TRUE(tasks_->AppendLogs(Ctx(), "t", lines));
  // Limits and positions that are out of range or not numbers are tolerated: each still answers
  // 200 with all three lines.
  for (const char* q : {"", "?limit=0", "?limit=9999", "?after=-5", "?after=x"}) {
    Reply r = Admin("GET", std::string("/tasks/t/logs") + q);
    ASSERT_EQ(r.status, 200) << q << r.body;
    EXPECT_EQ(r.Json().size(), 3u) << q;
  }
  Reply first = Admin("GET", "/tasks/t/logs?limit=1");
  ASSERT_EQ(first.Json().size(), 1u);
  const int64_t after = first.Json()[0]["id"].get<int64_t>();
  Reply rest = Admin("GET", "/tasks/t/logs?after=" + std::to_string(after));
  ASSERT_EQ(rest.Json().size(), 2u);
  EXPECT_EQ(rest.Json()[0]["message"], "line 1");
}

TEST_P(OperationRoutesTest, TaskStreams) {
  Step("done", "succeeded");
  // A step that has already ended sends its final state as a single frame. Null data from the next
  // read means the stream is closed.
  auto s = Open("/tasks/done/events", "admin");
  ASSERT_EQ(s->Status(), 200);
  testing::Frame f = s->Frame();
  EXPECT_EQ(f.data["type"], "JOB_COMPLETE");
  EXPECT_EQ(f.data["state"], "succeeded");
  EXPECT_TRUE(s->Frame().data.is_null());  // the stream ends

  EXPECT_EQ(Open("/tasks/nope/events", "admin")->Status(), 404);

  // A running step: its state first (without progress), then what happens to it.
  Step("run", "running");
  // Stored progress is put into the row so that the test can show the first frame leaves it out.
  ASSERT_TRUE(
      Pool().Exec(Ctx(), "UPDATE tasks SET progress_json = '{\"pct\":5}' WHERE id = 'run'"));
  auto live = Open("/tasks/run/events", "admin");
  ASSERT_EQ(live->Status(), 200);
  // Reading this frame before completing the step fixes the order: the first frame must describe
  // the step while it is running, and the next one its end.
  f = live->Frame();
  EXPECT_EQ(f.data["type"], "JOB_PROGRESS");
  EXPECT_EQ(f.data["state"], "running");
  EXPECT_FALSE(f.data.contains("progress"));
  // The worker has to be w1, the one Step wrote into the running row.
  auto completed = tasks_->Complete(Ctx(), "run", "w1", true, "{}", "", false);
  ASSERT_TRUE(completed) << completed.error().Message();
  f = live->Frame();
  EXPECT_EQ(f.data["type"], "JOB_COMPLETE");
  EXPECT_TRUE(live->Frame().data.is_null());
}

// The table runs in order, and its two accepted rows leave share:films and share:tv behind for the
// list below. In the paths %3A stands for ":" and %7B for "{". The row with both a bad name and a
// text as max_running gets the JSON message, so the body is decoded before the name is checked.
TEST_P(OperationRoutesTest, StepLimits) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // of an error
  } cases[] = {
      {"PUT", "/limits/encode", R"({"max_running":0})", 400,
       "invalid limit: max_running must be at least 1"},
      {"PUT", "/limits/encode", R"({"max_running":2,"path":"/media/films"})", 400,
       "invalid limit: a limit with a path is a share, and its name starts with \"share:\""},
      {"PUT", "/limits/share:films", R"({"max_running":2,"path":"/media/films/"})", 400,
       "invalid limit: path \"/media/films/\" is not a clean absolute path"},
      {"PUT", "/limits/share:films", R"({"max_running":2,"path":"/media/films"})", 200, ""},
      {"PUT", "/limits/share%3Atv", R"({"max_running":1,"path":"/media/tv"})", 200, ""},
      {"PUT", "/limits/%7Bx", R"({"max_running":1})", 400,
       "invalid limit: name must be 1 to 64 characters without , { } \" or \\"},
      {"PUT", "/limits/encode", "not json", 400, "invalid JSON body"},
      {"PUT", "/limits/%7Bx", R"({"max_running":"2"})", 400, "invalid JSON body"},
      {"DELETE", "/limits/nope", "", 404, "limit not found"},
  };
  for (const Case& c : cases) {
    Reply r = Admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (c.status >= 400) {
      EXPECT_EQ(r.Message(), c.message) << c.target << " " << c.body;
      EXPECT_EQ(r.Code(), c.status == 404 ? "LIMIT_NOT_FOUND" : "INVALID_REQUEST");
    }
  }
  Reply put = Admin("PUT", "/limits/encode", R"({"max_running":3})");
  ASSERT_EQ(put.status, 200);
  // Compares the whole body, so key order and the final newline count too. Here "libraries" is
  // null, while the list below gives an empty array for the same limit.
  EXPECT_EQ(put.body, R"({"name":"encode","max_running":3,"path":"","running":0,"libraries":null})"
                      "\n");

  Reply list = Admin("GET", "/limits");
  ASSERT_EQ(list.status, 200) << list.body;
  json j = list.Json();
  // The two shares from the table and "encode" make three; the refused requests added none.
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["limit"], 3);
  EXPECT_EQ(j["offset"], 0);
  // Looked up by name so that the test doesn't depend on the order of the list.
  std::map<std::string, json> by_name;
  for (const json& l : j["items"]) by_name[l["name"]] = l["libraries"];
  EXPECT_EQ(by_name["encode"], json::array());
  EXPECT_EQ(by_name["share:tv"], json::array());
  ASSERT_TRUE(by_name.contains("share:films"));

  EXPECT_EQ(Admin("DELETE", "/limits/share%3Atv").status, 204);
  EXPECT_EQ(Admin("GET", "/limits").Json()["total"], 2);
}

TEST_P(OperationRoutesTest, Jobs) {
  MakeRun("r1", "succeeded");  // job J of rule W, whose only run has ended
  // The filter takes the lower-case "true" alone. "TRUE" is ignored, so the job whose run has
  // ended is still listed, and the request with "true" further down drops it.
  Reply all = Admin("GET", "/jobs?active=TRUE");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.Json()["items"].size(), 1u);
  EXPECT_EQ(all.Json()["items"][0]["id"], "J");
  EXPECT_EQ(all.Json()["items"][0]["runs"]["succeeded"], 1);
  EXPECT_EQ(Admin("GET", "/jobs?active=true").Json()["items"].size(), 0u);
  // Several ids may be given, separated by commas with spaces around them; the unknown X is passed
  // over without an error.
  EXPECT_EQ(Admin("GET", "/jobs?id=X,%20J").Json()["total"], 1);
  EXPECT_EQ(Admin("GET", "/jobs?workflow_id=other").Json()["total"], 0);

  Reply job = Admin("GET", "/jobs/J");
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.Json()["workflow_id"], "W");
  Reply missing = Admin("GET", "/jobs/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Code(), "JOB_NOT_FOUND");

  Reply runs = Admin("GET", "/jobs/J/runs");
  ASSERT_EQ(runs.status, 200);
  ASSERT_EQ(runs.Json()["items"].size(), 1u);
  EXPECT_EQ(runs.Json()["items"][0]["id"], "r1");
  // The runs of an unknown job are an empty list with status 200, although the job itself answers
  // 404 above.
  Reply none = Admin("GET", "/jobs/nope/runs");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.Json()["total"], 0);
  EXPECT_EQ(none.Json()["limit"], 0);
  EXPECT_EQ(none.Json()["items"], json::array());
}

TEST_P(OperationRoutesTest, ScanOperations) {
  // The refusals come first and must start nothing; the total of 1 further down depends on it.
  Reply probe = Admin("POST", "/scan-ops", R"({"type":"probe","library_id":"L"})");
  EXPECT_EQ(probe.status, 400);
  EXPECT_EQ(probe.Code(), "TASK_CREATE_FAILED");
  EXPECT_EQ(probe.Message(), "a probe op cannot be started on its own; probes follow a scan");
  EXPECT_EQ(Admin("POST", "/scan-ops", R"({"library_id":"L"})").Message(), "type is required");
  EXPECT_EQ(Admin("POST", "/scan-ops", "[").Message(), "invalid JSON body");
  EXPECT_EQ(Admin("POST", "/scan-ops", R"({"type":"file_scan"})").Message(),
            "a scan needs a library");
  EXPECT_EQ(Admin("POST", "/scan-ops", R"({"type":"file_scan","library_id":"X"})").Code(),
            "LIBRARY_NOT_FOUND");

  // Opened before the scan is started, so that the event of its creation is sent to this stream.
  auto stream = Open("/scan-ops/events", "admin");
  ASSERT_EQ(stream->Status(), 200);
  // A library inside params wins over the top-level one; the folder comes from params.
  Reply started = Admin("POST", "/scan-ops",
                        R"({"type":"file_scan","library_id":"X","params":{"library_id":"L",
                            "folder":"Movies"}})");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = started.Json()["id"];
  EXPECT_EQ(started.Json()["folder"], "Movies");
  // The title joins the library's name, not its path, with the folder.
  EXPECT_EQ(started.Json()["title"], "Scan: Films / Movies");
  testing::Frame f = stream->Frame();
  EXPECT_EQ(f.data["type"], "TASK_CREATED");
  EXPECT_EQ(f.data["task"]["id"], id);

  Reply list = Admin("GET", "/scan-ops");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Json()["total"], 1);
  EXPECT_EQ(list.Json()["limit"], 0);
  // The operation has not begun, so the delete below finds it in a state that can still be
  // cancelled.
  EXPECT_EQ(Admin("GET", "/scan-ops/" + id).Json()["state"], "pending");
  // An id with the ":probe" ending is looked up like any other and gives 404 while the scan has no
  // probe operation.
  Reply no_probe = Admin("GET", "/scan-ops/" + id + ":probe");
  EXPECT_EQ(no_probe.status, 404);
  EXPECT_EQ(no_probe.Message(), "task not found");

  EXPECT_EQ(Admin("DELETE", "/scan-ops/" + id).status, 204);
  // The next frame after the creation is the cancellation, so the refused and read-only requests
  // in between sent no event.
  f = stream->Frame();
  EXPECT_EQ(f.data["type"], "TASK_CANCELLED");
  // A second delete finds the operation already terminal and answers 404, with the same message an
  // unknown id would have.
  Reply gone = Admin("DELETE", "/scan-ops/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Message(), "task not found or already terminal");

  // A finished operation's stream sends its state once and ends.
  auto one = Open("/scan-ops/" + id + "/events", "admin");
  ASSERT_EQ(one->Status(), 200);
  f = one->Frame();
  // The frame's type is TASK_PROGRESS even though the operation has ended; the end shows in the
  // task's state and in the stream closing.
  EXPECT_EQ(f.data["type"], "TASK_PROGRESS");
  EXPECT_EQ(f.data["task"]["state"], "cancelled");
  EXPECT_TRUE(one->Frame().data.is_null());
}

// TEST_P bodies need parameters for their fixture before they run, so a new fixture in this style
// needs such a line as well.
SALVERIN_STORE_ENGINES(OperationRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::operations_test
