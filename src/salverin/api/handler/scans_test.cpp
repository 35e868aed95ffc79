/*
 * Drives the scan routes over HTTP and then looks into the store to see what they left behind. The
 * fixture builds a temporary media folder and library "L", and signs requests as the administrator
 * or as a worker. A test that posts entries first starts a scan and then calls Hold, which gives
 * the walk's task to w1. The last test runs the worker's real scan step against the server while a
 * second thread follows the event stream.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/steps/scan.h"

namespace salverin::api::handler::scans_test {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using nlohmann::json;
using testing::Reply;

const base::Time kT0 = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// The worker's coordinator client as the walk's reporter.
class ClientReporter : public worker::steps::ScanReporter {
 public:
  // Keeps a reference only, so the client has to outlive the reporter.
  explicit ClientReporter(worker::client::Client& c) : c_(c) {}
  base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                              const json& p) override {
    return c_.ReportProgress(ctx, id, p);
  }
  base::Status ReportScanEntries(const base::Context& ctx, const std::string& id,
                                 const json& entries) override {
    return c_.ReportScanEntries(ctx, id, entries);
  }

 private:
  worker::client::Client& c_;
};

// The scan routes over loopback HTTP, with the scan service over a real task queue.
class ScanRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A base SetUp that skipped or failed leaves nothing to build on; returning from it does not
    // stop this one.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "salverin-scanroutes-XXXXXX").string();
    // mkdtemp fills in the X's in place. tmp_ is set only after it succeeded, so TearDown never
    // removes a folder that was not made here.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    media_ = tmp_ + "/media";
    // Has to match the library's path below, which is relative to the media root.
    fs::create_directories(media_ + "/lib");
    store::Library l;
    l.id = "L";
    l.name = "Films";
    l.path = "lib";
    // Relative to the library. StartingScans relies on it twice: for the excludes handed to a walk
    // of "Movies" and for the refusal of a folder below it.
    l.excludes = {"Movies/Extras"};
    l.created_at = l.updated_at = kT0;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    tasks_ = std::make_shared<tasks::TaskService>(media_, tasks::TestRepos(S()));
    events_ = std::make_shared<journal::FileEventService>(journal::TestRepos(S()));
    Services svc;
    scans_ = scans::ScanService::New(scans::TestRepos(S()), tasks_,
                                     {.media_root = media_, .events = events_});
    svc.scans = scans_;
    Serve(std::move(svc));
  }
  void TearDown() override {
    // The server stops first, so that no handler is still using the scan service or the files when
    // they go.
    StopServer();
    scans_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
    RoutesTest::TearDown();
  }
  std::vector<MemberSpec> Members() const override {
    // Two workers, so that one can post to a task the other one holds.
    return {{"admin", "admin", "root"}, {"w1", "worker", "w1"}, {"w2", "worker", "w2"}};
  }

  // A request of the administrator, or of the worker named.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& worker = "") {
    http::Request req = Signed(method, target, worker.empty() ? "admin" : worker, body);
    return Fetch(req);
  }
  // The scan's walk step, held by worker w1.
  store::Task Hold(const std::string& scan_id) {
    auto s = S().scans->GetByID(Ctx(), scan_id);
    EXPECT_TRUE(s && *s);
    const std::string task = (*s)->task_id;
    // Written straight to the row, so no worker has to claim the task first. Without a holder the
    // entries of w1 would be refused, as those of w2 are.
    EXPECT_TRUE(Pool().Exec(
        Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {task}));
    // Read again after the update, so the task returned shows its new state and holder.
    return *S().tasks->GetByID(Ctx(), task).value();
  }

  std::string tmp_, media_;
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<journal::FileEventService> events_;
  std::shared_ptr<scans::ScanService> scans_;
};

TEST_P(ScanRoutesTest, StartingScans) {
  Reply movies = Do("POST", "/scans", R"({"library_id":"L","folder":"Movies"})");
  ASSERT_EQ(movies.status, 202) << movies.body;
  EXPECT_EQ(movies.Json()["state"], "pending");
  const std::string id = movies.Json()["id"];
  auto task = S().tasks->GetByID(Ctx(), movies.Json()["task_id"].get<std::string>());
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->external_id, "scan:" + id);
  // The excludes are rewritten for the folder walked: "Movies/Extras" in the library becomes
  // "Extras" below "Movies".
  EXPECT_EQ(json::parse((*task)->params), json::parse(R"({"excludes":["Extras"]})"));

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // These run while the scan of "Movies" is pending. "TV" lies outside that scan, so it meets a
  // busy library; "Movies/Extras/Old" is refused for the exclude before that matters.
  const std::vector<Case> cases = {
      {R"({"library_id":"L","folder":"../x"})", 400, "INVALID_FOLDER"},
      {R"({"library_id":"L","folder":"Movies/Extras/Old"})", 400, "INVALID_FOLDER"},
      {R"({"library_id":"L","folder":"TV"})", 409, "SCAN_BUSY"},
      {R"({"root":"/media"})", 400, "INVALID_REQUEST"},
      {R"({"library_id":"X"})", 404, "LIBRARY_NOT_FOUND"},
      {"not json", 400, "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/scans", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.body;
  }
  // "Movies/2020" lies inside the pending scan of "Movies", so the request joins it: the same id
  // comes back, and the list still holds one scan.
  Reply inside = Do("POST", "/scans", R"({"library_id":"L","folder":"Movies/2020"})");
  EXPECT_EQ(inside.status, 202);
  EXPECT_EQ(inside.Json()["id"], id);
  EXPECT_EQ(Do("GET", "/scans").Json()["total"], 1);
  EXPECT_EQ(Do("GET", "/scans/nope").status, 404);
}

TEST_P(ScanRoutesTest, UnsafeEntriesAreRefusedAndNothingIsStored) {
  Reply started = Do("POST", "/scans", R"({"library_id":"L"})");
  ASSERT_EQ(started.status, 202);
  store::Task walk = Hold(started.Json()["id"]);
  for (const char* bad : {"/etc/passwd", "../x", "a/../../b"}) {
    // A good entry comes before the bad one, so the count of 0 at the end shows that a batch is
    // refused whole and not up to the bad entry.
    json body = {{"entries",
                  {{{"rel_path", "ok.mkv"}, {"size", 1}, {"mtime", 1}},
                   {{"rel_path", bad}, {"size", 1}, {"mtime", 1}}}}};
    Reply r = Do("POST", "/tasks/" + walk.id + "/entries", body.dump(), "w1");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Code(), "INVALID_ENTRIES") << bad;
  }
  const std::string nul = R"({"entries":[{"rel_path":"a\u0000b.mkv","size":1,"mtime":1}]})";
  EXPECT_EQ(Do("POST", "/tasks/" + walk.id + "/entries", nul, "w1").status, 400);
  // A sidecar is a plain name beside its film.
  for (const std::string& bad : {std::string("../../../../etc/passwd"), std::string("sub/x.srt"),
                                 std::string("x\0.srt", 6)}) {
    // The last name is built with its length, 6, because a plain literal would end at the NUL and
    // test just "x".
    json body = {{"entries",
                  {{{"rel_path", "ok.mkv"},
                    {"size", 1},
                    {"mtime", 1},
                    {"sidecars", {{{"name", bad}, {"size", 1}, {"mtime", 1}}}}}}}};
    Reply r = Do("POST", "/tasks/" + walk.id + "/entries", body.dump(), "w1");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Code(), "INVALID_ENTRIES") << bad;
  }
  // Even an empty batch is checked for ownership: w1 holds the task, so w2 gets a conflict.
  EXPECT_EQ(Do("POST", "/tasks/" + walk.id + "/entries", R"({"entries":[]})", "w2").status, 409);
  EXPECT_EQ(S().files->ListByLibrary(Ctx(), "L", 10, 0)->total, 0);
}

// A worker walks a real library through its coordinator client; the coordinator reconciles
// each batch, and the scan's event stream reports the walk to its end.
TEST_P(ScanRoutesTest, AWorkerWalksALibraryEndToEnd) {
  const std::string lib = media_ + "/lib";
  fs::create_directories(lib + "/Movies");
  // Needs ffmpeg with libx264. The clip is tiny, one second at 5 frames, and is copied for the
  // other films.
  auto made = base::Run(
      Ctx(), base::Command{.program = "ffmpeg",
                           .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=160x90:rate=5:duration=1", "-c:v", "libx264",
                                    "-preset", "ultrafast", lib + "/Movies/Film.mkv"}});
  ASSERT_TRUE(made && base::CheckExit(*made));
  // S00 to S10, one film each. With Movies/Film.mkv and the accented film below, that makes the 13
  // files expected later.
  for (int i = 0; i < 11; ++i) {
    fs::create_directories(lib + fmt::format("/Show/S{:02}", i));
    fs::copy_file(lib + "/Movies/Film.mkv", lib + fmt::format("/Show/S{:02}/e.mkv", i));
  }
  std::ofstream(lib + "/Movies/Film.en.srt") << "1\n";
  // From here to the symlink come things the walk has to leave out: two folders and a file whose
  // names start with a dot, and a link to a film. Counting one of them would break the 13.
  fs::create_directories(lib + "/.Trash");
  fs::copy_file(lib + "/Movies/Film.mkv", lib + "/.Trash/old.mkv");
  fs::create_directories(lib + "/.salverin-trash/2024-05-01");
  fs::copy_file(lib + "/Movies/Film.mkv", lib + "/.salverin-trash/2024-05-01/dup.mkv");
  std::ofstream(lib + "/Movies/._Film.mkv") << "fork";
  fs::create_symlink(lib + "/Movies/Film.mkv", lib + "/link.mkv");
  // The accent is a separate combining character here (CC 81 after a plain e). The store is
  // expected to hold the single composed character, C3 A9.
  fs::copy_file(lib + "/Movies/Film.mkv", lib + "/Cafe\xCC\x81.mkv");

  Reply started = Do("POST", "/scans", R"({"library_id":"L"})");
  ASSERT_EQ(started.status, 202);
  const std::string id = started.Json()["id"];
  store::Task walk = Hold(id);

  // Follow the scan while the worker walks.
  auto events =
      std::async(std::launch::async, [&] { return Do("GET", "/scans/" + id + "/events"); });
  // Waits up to 400 x 50 ms = 20 s for the stream to subscribe. Walking earlier could finish the
  // scan before anyone listens, and the SCAN_FILE events would be missed.
  for (int i = 0; i < 400 && scans_->Watchers(id) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(scans_->Watchers(id), 1u);

  worker::client::Client api(base_, "w1", "host", {.credential = Holder("w1")});
  ClientReporter reporter(api);
  worker::client::Job job;
  job.id = walk.id;
  job.src_path = walk.src_path;
  job.params = json::parse(walk.params);
  auto result = worker::steps::ScanStep(Ctx(), reporter, {}, job);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["file_count"], 13);
  // Completing the task is what ends the scan. It has to come before events.get(), which waits for
  // the stream to close.
  ASSERT_TRUE(tasks_->Queue().Complete(Ctx(), "w1", walk.id,
                                       {.succeeded = true, .result = result->dump()}));

  auto files = S().files->ListByLibrary(Ctx(), "L", 100, 0);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->total, 13);
  std::vector<std::string> paths;
  for (const store::File& f : files->files) paths.push_back(f.rel_path);
  EXPECT_EQ(paths.front(), "Caf\xC3\xA9.mkv");
  EXPECT_EQ(paths[1], "Movies/Film.mkv");
  ASSERT_TRUE(files->files[1].sidecars);
  EXPECT_EQ((*files->files[1].sidecars)[0].name, "Film.en.srt");
  for (const std::string& p : paths) {
    EXPECT_FALSE(p.starts_with(".") || p.starts_with("link")) << p;
  }
  // Starts at -1, so a query that stored nothing cannot pass for a count.
  int64_t news = -1;
  ASSERT_TRUE(
      Pool().QueryRow(Ctx(), "SELECT count(*) FROM file_events WHERE kind = 'new'")->Scan({&news}));
  EXPECT_EQ(news, 13);
  EXPECT_EQ(S().scans->GetByID(Ctx(), id).value()->probe_total, 13);

  Reply stream = events.get();
  std::vector<std::string> types;
  std::istringstream in(stream.body);
  for (std::string line; std::getline(in, line);) {
    // An event's payload follows "data: ", which is 6 characters long; other lines of the stream
    // are skipped.
    if (line.starts_with("data: ")) types.push_back(json::parse(line.substr(6))["type"]);
  }
  // At least the opening snapshot, one file and the end. How many progress events come between is
  // left open.
  ASSERT_GE(types.size(), 3u) << stream.body;
  EXPECT_EQ(types.front(), "SCAN_PROGRESS");
  EXPECT_EQ(types.back(), "SCAN_COMPLETE");
  EXPECT_NE(std::find(types.begin(), types.end(), "SCAN_FILE"), types.end());

  // The latest completed scan is kept.
  EXPECT_EQ(Do("DELETE", "/scans/" + id).status, 409);
  // A limit of 500 is cut to 200, and the answer reports the limit applied.
  EXPECT_EQ(Do("GET", "/scans/" + id + "/files?limit=500").Json()["limit"], 200);
}

// A TEST_P body runs only for the parameters its suite is instantiated with, which this line
// supplies.
SALVERIN_STORE_ENGINES(ScanRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::scans_test
