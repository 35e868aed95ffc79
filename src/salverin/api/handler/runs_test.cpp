/*
 * Drives the run routes with real HTTP requests against a database and a media root on disk, and
 * checks status, error code, message and the resulting state. The fixture inserts one scan,
 * workflow and job, and its helpers hang runs and steps on these rows, so SetUp must have finished
 * before a helper is called. Most requests go through Do, which signs them as an administrator.
 * The bulk cancellation test speaks over a raw connection instead, because it has to hang up
 * before the reply arrives.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "salverin/api/handler/runs_testing.h"

namespace salverin::api::handler::runs_test {
namespace {

namespace http = base::http;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// The run routes over loopback HTTP, on a media root of their own.
class RunRoutesTest : public testing::RunServiceRoutesTest {
 protected:
  void SetUp() override {
    RunServiceRoutesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before its server and database are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // "lib" serves as the library folder; "other" lies in the media root but in no library, which
    // PreviewClip relies on.
    fs::create_directories(root_ + "/lib");
    fs::create_directories(root_ + "/other");
    ServeRuns({});
    // The parent rows that AddRun refers to: scan S, workflow W and job J. The single argument
    // fills both time columns.
    Exec("INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', 'lib', $1, $1)", {kAt});
    Exec(
        "INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ('W', "
        "'w', '{}', $1, $1)",
        {kAt});
    Exec("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')", {});
  }

  // Gives each run a file of its own, named f-<id>, with $1 serving as both id and rel_path. The
  // state is written directly, so a run can start in any state without passing through the earlier
  // ones.
  void AddRun(const std::string& id, const std::string& state) {
    Exec(
        "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
        "media_info_json) VALUES ($1, 'S', 'L', $1, 1, '2024-01-01T00:00:00Z', "
        "'2024-01-01T00:00:00Z', '{}')",
        {"f-" + id});
    Exec(
        "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) VALUES ($1, 'J', "
        "$2, 'lib/a.mkv', 'W', $3)",
        {id, "f-" + id, state});
  }

  // AddStep("R", "preview", ...) makes task "t-R-preview" with external id "run/R/preview". The
  // node name doubles as the step type except for "place", whose type is "output_location".
  void AddStep(const std::string& run, const std::string& node, const std::string& state,
               const std::string& dst = "") {
    store::Task t;
    t.id = "t-" + run + "-" + node;
    t.source = store::kRulesSource;
    t.external_id = "run/" + run + "/" + node;
    t.run_id = run;
    t.node_id = node;
    t.group_id = run;
    t.step_type = node == "place" ? "output_location" : node;
    t.state = state;
    t.dst_path = dst;
    t.media_paths = true;
    auto st = S().tasks->Insert(Ctx(), t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // An administrator's request, for the byte range when one is given.
  Reply Do(const std::string& method, const std::string& target, const std::string& range = "") {
    http::Request req = Signed(method, target, "admin");
    // Without a range no header is sent, and the whole file is expected with status 200.
    if (!range.empty()) req.header.Set("Range", range);
    return Fetch(req);
  }

  // A one-second clip made by ffmpeg.
  void MakeClip(const std::string& path) {
    const std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
        "-pix_fmt yuv420p -y '" +
        path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The range request in PreviewClip asks for the first 1000 bytes, so a smaller clip would make
    // its size check meaningless.
    ASSERT_GT(fs::file_size(path), 1000u);
  }
};

// Each row is one refused request, checked for status, code and message together. The runs are
// named after their states, and "nope" has no row in the database.
TEST_P(RunRoutesTest, Refusals) {
  AddRun("running", "running");
  AddStep("running", "localize", "running");
  AddRun("done", "succeeded");
  struct Case {
    std::string method, target;
    int status;
    std::string code, message;
  };
  // Section names are matched exactly, so "Running" fails like an absent one. The done_since row
  // has no section either and shows that the time is checked first. The last row has a run with a
  // localize step but no preview step.
  const std::vector<Case> cases = {
      {"GET", "/runs", 400, "INVALID_SECTION",
       "section must be one of running, needs_you, queued, done, failed"},
      {"GET", "/runs?section=Running", 400, "INVALID_SECTION",
       "section must be one of running, needs_you, queued, done, failed"},
      {"GET", "/runs?done_since=yesterday", 400, "INVALID_DONE_SINCE",
       "done_since must be RFC 3339"},
      {"POST", "/runs/retry?section=queued", 400, "INVALID_SECTION",
       "section must be needs_you or failed"},
      {"POST", "/runs/running/retry", 409, "RUN_NOT_FAILED", "run is not failed"},
      {"POST", "/runs/nope/retry", 404, "RUN_NOT_FOUND", "run not found"},
      {"POST", "/runs/done/cancel", 409, "RUN_FINISHED", "run has already finished"},
      {"GET", "/runs/nope", 404, "RUN_NOT_FOUND", "run not found"},
      {"GET", "/runs/running/preview", 404, "PREVIEW_NOT_FOUND",
       "this run has no preview clip to watch"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.target;
    EXPECT_EQ(r.Message(), c.message) << c.target;
  }
}

TEST_P(RunRoutesTest, ListDetailAndCancel) {
  AddRun("a", "pending");
  AddRun("b", "pending");
  // The library list mixes a comma, an encoded space and an empty second value, and must come out
  // as L and x. Both runs belong to L, so a filter read wrongly would change the total.
  Reply list = Do("GET", "/runs?section=queued&library=L,%20x&library=&limit=1");
  ASSERT_EQ(list.status, 200) << list.body;
  json j = list.Json();
  // The total counts both matching runs although limit=1 lets only one item through.
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["position"], 1);
  // The counts name every section, with 0 for the empty ones, and are not limited to the section
  // asked for.
  EXPECT_EQ(j["counts"],
            (json{{"running", 0}, {"needs_you", 0}, {"queued", 2}, {"done", 0}, {"failed", 0}}));

  Reply detail = Do("GET", "/runs/a");
  ASSERT_EQ(detail.status, 200) << detail.body;
  // Compared with an empty array, so null or a missing key would fail.
  EXPECT_EQ(detail.Json()["recovery_events"], json::array());
  EXPECT_EQ(detail.Json()["attempts"], json::array());
  EXPECT_EQ(detail.Json()["tasks"], json::array());

  // The reply to a cancellation is the run itself, already in its new state.
  Reply cancelled = Do("POST", "/runs/a/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.Json()["id"], "a");
  EXPECT_EQ(cancelled.Json()["state"], "cancelled");
}

// Each run as the list shows it, and the actions its state allows: a queued run is cancelled,
// shows among the finished ones, and is retried back into the queue; a failed one is retried.
TEST_P(RunRoutesTest, TheActionsEachStateAllows) {
  AddRun("q", "pending");
  AddStep("q", "localize", "pending");
  AddStep("q", "transcode", "pending");
  AddRun("f", "failed");
  AddStep("f", "localize", "failed");
  AddRun("s", "succeeded");
  AddStep("s", "localize", "succeeded");

  // The status and section of a run in the list; "" when no section shows it.
  auto listed = [&](const std::string& id) -> std::pair<std::string, std::string> {
    // Asks section by section and returns the first hit. No limit is given, and the default page
    // of 50 easily holds the three runs of this test.
    for (const char* section : {"running", "needs_you", "queued", "done", "failed"}) {
      Reply r = Do("GET", std::string("/runs?section=") + section);
      EXPECT_EQ(r.status, 200) << r.body;
      const json page = r.Json();
      for (const json& item : page["items"]) {
        if (item["id"] == id) return {section, item["status"].get<std::string>()};
      }
    }
    return {"", ""};
  };
  using Shown = std::pair<std::string, std::string>;
  EXPECT_EQ(listed("q"), Shown("queued", "queued"));

  struct Step {
    std::string action, run;
    int status;
    std::string state;  // of the run after a success; the error code otherwise
    Shown shown;
  };
  // The rows build on each other and cannot be reordered: the second cancel of q is refused only
  // because the first succeeded, and the retry that follows needs q to be cancelled.
  const std::vector<Step> steps = {
      {"cancel", "q", 200, "cancelled", {"done", "cancelled"}},
      {"cancel", "q", 409, "RUN_FINISHED", {"done", "cancelled"}},
      {"retry", "q", 200, "pending", {"queued", "queued"}},
      {"retry", "q", 409, "RUN_NOT_FAILED", {"queued", "queued"}},
      {"retry", "f", 200, "pending", {"queued", "queued"}},
      {"retry", "s", 409, "RUN_NOT_FAILED", {"done", "succeeded"}},
      {"cancel", "s", 409, "RUN_FINISHED", {"done", "succeeded"}},
  };
  for (const Step& st : steps) {
    // Names the action and the run in each failure message, since all rows share the same checks.
    SCOPED_TRACE(st.action + " " + st.run);
    Reply r = Do("POST", "/runs/" + st.run + "/" + st.action);
    EXPECT_EQ(r.status, st.status) << r.body;
    if (st.status == 200) {
      EXPECT_EQ(r.Json()["state"], st.state);
    } else {
      EXPECT_EQ(r.Code(), st.state);
    }
    // Checked after refusals too, which shows that a refused action left the run where it was.
    EXPECT_EQ(listed(st.run), st.shown);
  }
}

TEST_P(RunRoutesTest, PreviewClip) {
  AddRun("R", "running");
  // Both steps record the same destination; the handler adds ".preview.mp4" to that of the preview
  // step, which is where the clip is made.
  AddStep("R", "place", "succeeded", "lib/a.staged.mkv");
  AddStep("R", "preview", "succeeded", "lib/a.staged.mkv");
  MakeClip(root_ + "/lib/a.staged.mkv.preview.mp4");
  // Read in binary so that the served bytes can be compared with the file exactly.
  const std::string whole = [&] {
    std::ifstream in(root_ + "/lib/a.staged.mkv.preview.mp4", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // Both ends of a byte range count, so 0-999 is 1000 bytes and the reply is a 206.
  Reply r = Do("GET", "/runs/R/preview", "bytes=0-999");
  EXPECT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_EQ(r.body, whole.substr(0, 1000));
  EXPECT_EQ(r.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes 0-999/" + std::to_string(whole.size()));
  EXPECT_EQ(Do("GET", "/runs/R/preview").status, 200);

  // Clips that are missing, outside the library folders, outside the media root or reached
  // through a symbolic link are not served.
  fs::copy_file(root_ + "/lib/a.staged.mkv.preview.mp4", root_ + "/other/b.preview.mp4");
  // The link leads to the very clip that was served above, so its refusal can only come from the
  // link.
  fs::create_symlink(root_ + "/lib/a.staged.mkv.preview.mp4", root_ + "/lib/c.preview.mp4");
  fs::create_directories(root_ + "/lib/dir");
  // Here a directory on the way is the link, and the clip name at its end is an ordinary file.
  fs::create_directory_symlink(root_ + "/other", root_ + "/lib/linked");
  struct Case {
    std::string run, dst, message;
  };
  // "other/b" exists but lies in no library folder. "lib/linked/b" looks as if it were in the
  // library, yet resolves to other/b.preview.mp4 and so differs from the path expected. Only
  // "lib/none" names nothing at all and is reported as missing.
  const std::vector<Case> cases = {
      {"missing", "lib/none", "the preview clip is missing"},
      {"outside-library", "other/b", "the preview clip is outside the media root"},
      {"outside-root", "../../etc/x", "the preview clip is outside the media root"},
      {"symlink", "lib/c", "the preview clip is outside the media root"},
      {"linked-dir", "lib/linked/b", "the preview clip is outside the media root"},
  };
  // A run per case, as the handler uses a single preview step of each run.
  for (const Case& c : cases) {
    AddRun(c.run, "running");
    AddStep(c.run, "preview", "succeeded", c.dst);
    Reply p = Do("GET", "/runs/" + c.run + "/preview");
    EXPECT_EQ(p.status, 404) << c.run << ": " << p.body;
    EXPECT_EQ(p.Code(), "PREVIEW_NOT_FOUND") << c.run;
    EXPECT_EQ(p.Message(), c.message) << c.run;
  }

  // Once finalized, the run offers no preview although the clip is still there.
  AddStep("R", "finalize", "succeeded", "lib/a.staged.mkv");
  // The same run and clip were served earlier in this test, so the added finalize step alone
  // accounts for the 404.
  Reply done = Do("GET", "/runs/R/preview");
  EXPECT_EQ(done.status, 404);
  EXPECT_EQ(done.Message(), "this run has no preview clip to watch");
}

// Shows that the cancellation does not depend on the request's context: the client leaves part
// way, and every run must still end up cancelled.
TEST_P(RunRoutesTest, BulkCancelOutlivesTheClient) {
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx) << tx.error().Message();
  // The number is large so that work is still left when the connection closes. One transaction
  // keeps the 2400 inserts quick.
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "b" + std::to_string(i);
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, "
                            "created_at) VALUES ($1, 'S', 'L', $1, 1, '2024-01-01T00:00:00Z', "
                            "'2024-01-01T00:00:00Z')",
                            {"f-" + id}));
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) "
                            "VALUES ($1, 'J', $2, 'lib/a.mkv', 'W', 'pending')",
                            {id, "f-" + id}));
  }
  ASSERT_TRUE((*tx)->Commit(Ctx()));

  // The client sends the request and goes away once the cancellation has begun (its token is
  // checked while it is there).
  auto conn = base::net::Dial(Ctx(), listener_->Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The request is written by hand on a bare connection, so only the Authorization value is
  // borrowed from a signed request for the same method and path.
  const std::string auth = Signed("POST", "/runs/cancel", "admin").header.Get("Authorization");
  ASSERT_TRUE((*conn)->Write(std::string("POST ") + kPrefix +
                             "/runs/cancel HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                             "\r\nContent-Length: 0\r\n\r\n"));
  // Polls up to 600 times, 5 ms apart, about three seconds of waiting. A count below 1200 proves
  // that at least one run was cancelled, so the handler is at work when the client hangs up.
  for (int i = 0; i < 600; ++i) {
    int64_t pending = -1;
    ASSERT_TRUE(Pool()
                    .QueryRow(Ctx(), "SELECT count(*) FROM runs WHERE state <> 'cancelled'")
                    ->Scan({&pending}));
    if (pending < 1200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*conn)->Close();

  // Starts at -1 so that the final check cannot pass unless a count was really read.
  int64_t left = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The 60 seconds stay well inside the handler's own limit of five minutes, so a cancellation
  // that merely crawls also fails here.
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(Pool()
                    .QueryRow(Ctx(), "SELECT count(*) FROM runs WHERE state <> 'cancelled'")
                    ->Scan({&left}));
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, 0);
}

SALVERIN_STORE_ENGINES(RunRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::runs_test
