// The job list, overview, queue actions and progress tasks over loopback on both engines.
#include "kavrin/services/jobs/jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavrin/api/handler/hub_testing.h"
#include "kavrin/data/progress/progress.h"

namespace kavrin::handler {
namespace {

// Fixture for the job routes: each test gets its own job service and progress tracker, served by a
// hub next to the item routes, whose analysis requests go to the same job service. The helpers
// queue jobs straight through the store, so a test can set up a queue state and then look at it
// through HTTP.
class JobRoutesTest : public hubtest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // GoogleTest carries on here even when the base SetUp has skipped or failed fatally, and the
    // store and settings used below may then be unset.
    if (IsSkipped() || HasFatalFailure()) return;
    // Do names the acting user in a request header and the test client connects over loopback, so
    // that range is passed to Trust before anything is served.
    Trust("127.0.0.0/8");
    jobs_ = std::make_unique<jobs::Service>(&GetPool(), settings_.get(), nullptr);
    store::DB* db = &store_->files.Db();
    Serve({JobRoutes({.store = store::Jobs(db),
                      .titles = store_->titles,
                      .jobs = jobs_.get(),
                      .tasks = &tasks_}),
           ItemRoutes({.repos = Catalogue(),
                       .settings = settings_.get(),
                       .jobs = ServiceRequests(jobs_.get())})},
          false);
  }

  // The routes hold a raw pointer to the job service, so it goes after the base has torn down what
  // serves them.
  void TearDown() override {
    HubTest::TearDown();
    jobs_.reset();
  }

  // Hides the base's Do: it adds the /kavrin/v1 prefix and sends no body, so tests that post JSON
  // call HubTest::Do with the full path. An empty "as" leaves the user header out.
  hubtest::Reply Do(const std::string& method, const std::string& path,
                    const std::string& as = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!as.empty()) headers.emplace_back("X-Kavrin-User", as);
    return HubTest::Do(method, "/kavrin/v1" + path, "", headers);
  }

  // A JSON object without /error/message gives an empty string, which then fails the comparison
  // instead of throwing.
  static std::string Message(const hubtest::Reply& r) {
    return r.Json().value("/error/message"_json_pointer, "");
  }

  // Queues jobs of the kind on the targets, in order; their ids.
  std::vector<std::string> Queue(const std::string& kind, const std::string& resource,
                                 const std::vector<std::string>& targets) {
    store::Jobs jobs(&GetPool());
    std::vector<store::JobCandidate> c;
    for (const auto& t : targets) c.push_back({t, std::nullopt, "title " + t});
    EXPECT_TRUE(jobs.EnqueueJobs(Ctx(), kind, resource, false, c));
    std::vector<std::string> ids;
    // Ids are read back one target at a time, so ids[i] belongs to targets[i]; the tests rely on
    // that pairing.
    for (const auto& t : targets) ids.push_back((*jobs.ActiveJob(Ctx(), kind, t))->id);
    return ids;
  }

  std::string StatusOf(const std::string& id) {
    return Scalar("select status from jobs where id = $1", {id});
  }

  // The key's value in each listed item, in the order of the reply. The parsed body is kept in a
  // variable because the loop runs over a reference into it.
  std::vector<std::string> Field(const hubtest::Reply& r, const std::string& key) {
    std::vector<std::string> out;
    const nlohmann::json body = r.Json();
    for (const auto& j : body["items"]) out.push_back(j[key].get<std::string>());
    return out;
  }

  progress::Tracker tasks_;
  std::unique_ptr<jobs::Service> jobs_;
};

TEST_P(JobRoutesTest, TheListShowsRunningJobsFirstWithinItsLimits) {
  std::vector<std::string> targets;
  // Sixty jobs are more than the default page of 50, so a capped list can be told from a full one.
  for (int i = 0; i < 60; ++i) targets.push_back("f" + std::to_string(i) + ":2");
  auto ids = Queue("subtitles", "io", targets);
  store::Jobs jobs(&GetPool());
  auto claimed = jobs.ClaimJob(Ctx(), {.worker = "api", .resource = "io", .slots = 1});
  ASSERT_TRUE(claimed && *claimed);
  // The claim takes the first in the queue; list the last one queued first to show the order.
  ASSERT_EQ((*claimed)->id, ids[0]);

  auto r = Do("GET", "/jobs?limit=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Field(r, "status"), (std::vector<std::string>{"running", "queued", "queued"}));
  EXPECT_EQ(Field(r, "target"), (std::vector<std::string>{"f0:2", "f1:2", "f2:2"}));

  struct Case {
    std::string query;
    size_t count;
  };
  // A limit that is zero, too large or not a number falls back to 50. That 500 gives 50 while 200
  // gives all 60 shows that a large limit is not clamped to the highest one allowed. Offset 58
  // leaves the last two of 60, a negative offset counts as none, and a status list without a name
  // in it matches nothing.
  for (const Case& c :
       {Case{"", 50}, Case{"?limit=0", 50}, Case{"?limit=500", 50}, Case{"?limit=abc", 50},
        Case{"?limit=200", 60}, Case{"?offset=58", 2}, Case{"?offset=-5&limit=1", 1},
        Case{"?resource=gpu", 0}, Case{"?status=running", 1}, Case{"?status=,", 0}}) {
    SCOPED_TRACE(c.query);
    auto got = Do("GET", "/jobs" + c.query);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.Json()["items"].size(), c.count);
  }

  // Finished jobs, newest finish first.
  ASSERT_EQ(Do("POST", "/jobs/" + ids[5] + "/skip").status, 204);
  // Canceled after the skip of ids[5], so this job has the newer finish and must come first in the
  // list below. It was running, while the skipped one was still queued.
  ASSERT_EQ(Do("POST", "/jobs/" + ids[0] + "/cancel").status, 204);
  auto done = Do("GET", "/jobs?status=done,canceled,skipped");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Field(done, "id"), (std::vector<std::string>{ids[0], ids[5]}));
}

TEST_P(JobRoutesTest, ListedJobsCarryTheirItem) {
  std::string lib = Library("Films");
  std::string movie = Scalar(
      "insert into movies (tmdb_id, title, sort_title) values (949, 'Heat', 'Heat') "
      "returning id::text");
  std::string file = Scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) values "
      "('k1', $1, 'Films', '/media/Films/heat.mkv', 'movie', $2) returning id::text",
      {lib, movie});
  // The part of a target before the colon is looked up as a media file, which leads to the movie.
  // "guide" names no file, so its job is listed without the "item" key.
  Queue("subtitles", "io", {file + ":3", "guide"});
  auto r = Do("GET", "/jobs");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = r.Json()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["item"], (nlohmann::json{{"kind", "movie"}, {"id", movie}}));
  EXPECT_FALSE(items[1].contains("item"));
}

// The cases run in order against one queue, so a later case sees what the earlier ones changed:
// the last "up" puts "c" above "b", which had been moved up first.
TEST_P(JobRoutesTest, JobActionsAnswerByTheJobsState) {
  auto ids = Queue("subtitles", "io", {"a:1", "b:1", "c:1"});
  store::Jobs jobs(&GetPool());
  // The claim takes "a:1", the first in the queue, so ids[0] is running while ids[1] and ids[2]
  // stay queued.
  ASSERT_TRUE(jobs.ClaimJob(Ctx(), {.worker = "api", .resource = "io", .slots = 1}));
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // Skip and up answer 404 for a running job just as for an id that is no UUID, but start on the
  // running job answers 204 and changes nothing. An unknown action is 400 even when the job
  // exists.
  for (const Case& c : std::vector<Case>{
           {"/jobs/" + ids[1] + "/up", 204, ""},
           {"/jobs/" + ids[0] + "/skip", 404, "job not found"},
           {"/jobs/" + ids[0] + "/up", 404, "job not found"},
           {"/jobs/not-a-uuid/cancel", 404, "job not found"},
           {"/jobs/not-a-uuid/start", 404, "job not found"},
           {"/jobs/" + ids[1] + "/frob", 400, "bad request: unknown job action"},
           {"/jobs/kinds/frob/pause", 400, "unknown job kind"},
           {"/jobs/kinds/subtitles/explode", 400, "bad request: unknown action"},
           {"/jobs/" + ids[2] + "/up", 204, ""},
           {"/jobs/" + ids[0] + "/start", 204, ""},
       }) {
    SCOPED_TRACE(c.path);
    auto r = Do("POST", c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  // "c" moved above "b"; the running job stayed as it was.
  auto r = Do("GET", "/jobs");
  EXPECT_EQ(Field(r, "target"), (std::vector<std::string>{"a:1", "c:1", "b:1"}));
  EXPECT_EQ(StatusOf(ids[0]), "running");

  // Only administrators act on the queue.
  auto member = store_->profiles.CreateUser(Ctx(), "Kid");
  ASSERT_TRUE(member);
  // The same actions under a user who is no administrator. Either one would have canceled ids[1],
  // so its status shows that the refusal comes before any change.
  EXPECT_EQ(Do("POST", "/jobs/" + ids[1] + "/cancel", *member).status, 403);
  EXPECT_EQ(Do("POST", "/jobs/kinds/subtitles/stop", *member).status, 403);
  EXPECT_EQ(StatusOf(ids[1]), "queued");
}

TEST_P(JobRoutesTest, StoppingAKindCancelsItsQueuedAndRunningJobs) {
  auto thumbs = Queue("thumbnails", "gpu", {"f1", "f2"});
  auto subs = Queue("subtitles", "io", {"a:1"});
  // Marked running directly in the table, so that stop meets one running and one queued job of the
  // kind.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update jobs set status = 'running', worker = 'w' where id = $1", {thumbs[0]}));
  ASSERT_EQ(Do("POST", "/jobs/kinds/thumbnails/stop").status, 204);
  EXPECT_EQ(StatusOf(thumbs[0]), "canceled");
  EXPECT_EQ(StatusOf(thumbs[1]), "canceled");
  EXPECT_EQ(StatusOf(subs[0]), "queued");
  auto o = Do("GET", "/jobs/overview");
  ASSERT_EQ(o.status, 200) << o.body;
  // Kinds and resources are read by position, so a change of their order in the overview breaks
  // these checks.
  EXPECT_EQ(o.Json()["kinds"][3]["name"], "thumbnails");
  // Stop also leaves the kind paused, until the resume below lifts it.
  EXPECT_EQ(o.Json()["kinds"][3]["paused"], true);
  EXPECT_EQ(o.Json()["kinds"][3]["canceled"], 2);
  EXPECT_EQ(o.Json()["resources"][2]["next"][0]["title"], "title a:1");
  ASSERT_EQ(Do("POST", "/jobs/kinds/thumbnails/resume").status, 204);
  EXPECT_EQ(Do("GET", "/jobs/overview").Json()["kinds"][3]["paused"], false);
}

TEST_P(JobRoutesTest, TasksAverageTheRunningOnes) {
  auto r = Do("GET", "/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no task running the average is reported as 0 instead of dividing by zero.
  EXPECT_EQ(r.Json(),
            (nlohmann::json{{"active", 0}, {"fraction", 0}, {"tasks", nlohmann::json::array()}}));

  std::string lib = Library("Films");
  std::string movie = Scalar(
      "insert into movies (tmdb_id, title, sort_title) values (949, 'Heat', 'Heat') "
      "returning id::text");
  std::string file = Scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) values "
      "('k1', $1, 'Films', '/media/Films/heat.mkv', 'movie', $2) returning id::text",
      {lib, movie});
  auto a = tasks_.Start("scan", "Scanning", "files");
  a.Progress(0.2);
  // The item stands at 1 of 2, yet the task keeps the 0.2 set above, as the average below shows.
  // Its id is a media file's, so the reply can name the movie; "not-a-file" cannot be resolved.
  a.Item(file, "heat.mkv").Set(1, 2);
  a.Item("not-a-file", "other").Set(0, 1);
  auto b = tasks_.Start("match", "Matching", "titles");
  b.Progress(0.6);
  auto c = tasks_.Start("art", "Artwork", "images");
  c.End();

  r = Do("GET", "/tasks");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["active"], 2);
  // (0.2 + 0.6) / 2 = 0.4. The ended task is still listed but left out of the average: counted as
  // 0 it would give about 0.27, counted as 1 it would give 0.6.
  EXPECT_NEAR(j["fraction"].get<double>(), 0.4, 1e-9);
  ASSERT_EQ(j["tasks"].size(), 3u);
  for (const auto& t : j["tasks"]) {
    if (t["id"] != "scan") continue;
    ASSERT_EQ(t["items"].size(), 2u);
    for (const auto& it : t["items"]) {
      if (it["id"] == file) {
        EXPECT_EQ(it["item"], (nlohmann::json{{"kind", "movie"}, {"id", movie}}));
      } else {
        EXPECT_FALSE(it.contains("item"));
      }
    }
  }
}

TEST_P(JobRoutesTest, AnalysisRequestsReachTheJobService) {
  std::string lib = Library("Films");
  std::string movie = Scalar(
      "insert into movies (tmdb_id, title, sort_title) values (949, 'Heat', 'Heat') "
      "returning id::text");
  std::string file = Scalar(
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) values "
      "('k1', $1, 'Films', '/media/Films/heat.mkv', 'movie', $2) returning id::text",
      {lib, movie});
  // Clips run only on the farm: a film of a library without a link is refused for both kinds.
  auto r =
      HubTest::Do("POST", "/kavrin/v1/items/movie/" + movie + "/analyze", R"({"previews": true})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Message(r),
            "link the library to Salverin to run this\nlink the library to Salverin to run this");
  // Subtitle extraction of such a film enters the local queue.
  r = HubTest::Do("POST", "/kavrin/v1/items/movie/" + movie + "/analyze",
                  R"({"subtitles": [")" + file + R"(:2"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto queued = Do("GET", "/jobs");
  // The title joins the movie's title with the track number from the target, the 2 after the
  // colon. A single entry also shows that the refused previews left nothing in the queue.
  EXPECT_EQ(Field(queued, "title"), std::vector<std::string>{"Heat · subtitle track 2"});
}

// TEST_P only defines the tests; they run once they are instantiated with the store engines here.
KAVRIN_STORE_ENGINES(JobRoutesTest);

}  // namespace
}  // namespace kavrin::handler
