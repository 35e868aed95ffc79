// The worker's routes over real HTTP on loopback, against a real coordinator database, with
// workers identified by their certificates.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/log.h"
#include "media/credential/token.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::handler::worker_routes_test {
namespace {

namespace http = base::http;
namespace cred = media::credential;
using nlohmann::json;

// One identity that can sign requests. Do passes both fields to SignToken, so the private key and
// the certificate must belong to the same pair; SetUp fills them together from one CSR.
struct Member {
  cred::Key key;
  // Kept as DER because SignToken is given that form, while IssueDirect answers with PEM that
  // SetUp converts once.
  std::string cert_der;
};

// What one request brought back. A status of 0 means that no answer arrived at all, so a test
// comparing it with a real status fails instead of passing by accident.
struct Reply {
  int status = 0;
  std::string body;
  // Parsing runs with exceptions off: an empty or malformed body gives a discarded value, which is
  // not an object. That is why Code and Message can be called on an empty 204 answer and simply
  // give an empty string.
  json Json() const { return json::parse(body, nullptr, false); }
  // Reads error.code from the answer and gives an empty string when the body is no object, has no
  // "error" or has no code in it. The "error" member itself must be an object, because value()
  // throws on other JSON types.
  std::string Code() const {
    json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
  std::string Message() const {
    json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
};

// Reads a whole file from the test data directory. A missing file is not reported here but gives
// an empty string, so callers have to compare or decode the content to notice it.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(HANDLER_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own credentials, services and HTTP server over the store of the engine under
// test. The test and the server share the same service objects, so a test can prepare state or
// subscribe to events through workers_ and tasks_ and see the effect of its HTTP calls, or the
// other way round.
class WorkerRoutesTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used. TearDown still runs after this early return.
    if (IsSkipped() || HasFatalFailure()) return;
    // The certificate and join key stores work on the same pool as the test's store, so the
    // certificates issued below are in the database that the server consults.
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients},
        [] { return base::Now(); });
    ASSERT_TRUE(creds_->Init(Ctx()));
    // "root" and "front" hold the same role and differ only in that the server options name
    // "front" as the proxy. No certificate is issued for "n1" or "n2", which the proxy tests rely
    // on: a worker with its own certificate cannot be acted for.
    for (const auto& [name, role] :
         std::vector<std::pair<std::string, std::string>>{{"w1", "worker"},
                                                          {"w2", "worker"},
                                                          {"kavrin", "client"},
                                                          {"root", "admin"},
                                                          {"front", "admin"}}) {
      // Each name gets its own fresh key, and the CSR is signed with it, so the issued certificate
      // matches the key kept in the same Member.
      Member m{*cred::NewKey(), ""};
      auto issued = creds_->IssueDirect(Ctx(), *cred::CSR(m.key, name), role, name);
      ASSERT_TRUE(issued) << issued.error().Message();
      m.cert_der = cred::ParseCert(issued->cert_pem)->Der();
      members_[name] = std::move(m);
    }
    workers::Options o;
    // The task service below is given the same media root. The tests put their source files under
    // /m, and a relative library path such as "films" is resolved against it to /m/films.
    o.media_root = "/m";
    o.data_dir = "/var/lib/salverin";
    workers_ = std::make_shared<workers::WorkerService>(workers::TestRepos(S()), o);
    tasks_ = std::make_shared<tasks::TaskService>("/m", tasks::TestRepos(S()));
    Services svc;
    svc.credentials = creds_;
    svc.workers = workers_;
    svc.catalogue = CatalogueOf(workers_);
    // The task routes run on the same tasks_ and workers_ the tests hold. With separate instances,
    // a subscription made through tasks_ would not see what a request publishes.
    svc.task_protocol = workers::NewServiceTasks(tasks_, workers_);
    // The admin "front" is the proxy that may act for a worker.
    Options opts;
    opts.worker_proxy = "front";
    auto s = Server::New(svc, config::Config{}, opts);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Port 0 lets the system pick a free port, so tests can run side by side. The address must be
    // read from the listener afterwards, and before the listener is moved into its member.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    listener_ = std::move(*l);
    // The context is what stops the server: Serve runs on its own thread until TearDown calls
    // cancel_. The lambda copies ctx, so it does not depend on this function's local after SetUp
    // returns.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async,
                       [this, ctx = ctx] { return server_->Serve(ctx, *listener_); });
  }
  // The order matters: cancel first, as waiting on the future before that would block for good;
  // then wait for Serve to end, so that no request still uses the database when the base class
  // tears it down. An invalid future means SetUp stopped before the server was started.
  void TearDown() override {
    if (done_.valid()) {
      cancel_();
      EXPECT_TRUE(done_.get());
    }
    EngineTest::TearDown();
  }

  // The assertion ends only this helper. A failed statement marks the test as failed, but the test
  // body goes on with its next line.
  void Exec(const std::string& sql, const kavrin::db::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Reads the first column of one row. On an error it records a failure and returns the
  // value-initialised result, such as 0 or an empty string; ASSERT_TRUE cannot be used here
  // because it needs a function that returns void.
  template <typename T>
  T Column(const std::string& sql, const kavrin::db::Args& args = {}) {
    T v{};
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return v;
  }

  // A worker that may claim: enabled, with room, a light slot.
  void ReadyWorker(const std::string& id) {
    // Inserted directly because a worker that registers by heartbeat starts disabled and could not
    // claim. The one timestamp fills both last_seen_at and created_at, which makes the worker
    // freshly seen, and 100 << 30 reports 100 GiB of free disk.
    Exec(
        "INSERT INTO workers (id, last_seen_at, created_at, enabled, disk_free_bytes, "
        "capabilities, operations, software_slots, hardware_slots, concurrency, kavrin_reserve) "
        "VALUES ($1, $2, $2, 1, $3, '{}', '[]', 1, 0, 2, 0)",
        {id, store::NowRFC3339(), int64_t{100} << 30});
  }
  // Stores a step that is ready to be claimed. The external id is derived from the id, so steps
  // with different ids differ there too: "t1" becomes "ext/t1". Step type and file are left unset;
  // a test that needs them builds its own task.
  void PendingStep(const std::string& id, const std::string& src) {
    store::Task t;
    t.id = id;
    t.source = "kavrin";
    t.external_id = "ext/" + id;
    t.state = "pending";
    t.pause_mode = "none";
    t.src_path = src;
    ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  }

  // target is the path under the API prefix; as names the worker whose certificate signs.
  Reply Do(const std::string& method, const std::string& target, const std::string& body,
           const std::string& as, std::map<std::string, std::string> headers = {}) {
    // The token is signed over this full path, prefix included, so the same string must serve for
    // both the URL and the signature.
    const std::string full = std::string(kPrefix) + target;
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(base_ + full);
    // An empty body is sent as none at all, without a content type or a length. The tests for "no
    // body" and "empty" depend on this difference from "{}".
    if (!body.empty()) {
      req.body = std::make_unique<http::StringReader>(body);
      req.content_length = static_cast<int64_t>(body.size());
      req.header.Set("Content-Type", "application/json");
    }
    // An empty name sends the request unsigned and without X-Worker-ID. A name that SetUp did not
    // register makes at() throw. The token also covers the body, so the body must not change after
    // this point.
    if (!as.empty()) {
      const Member& m = members_.at(as);
      auto tok = cred::SignToken(m.key, m.cert_der, {method, full, "", body}, base::Now());
      EXPECT_TRUE(tok) << tok.error().Message();
      req.header.Set("Authorization", "Salverin " + *tok);
      req.header.Set("X-Worker-ID", as);
    }
    // Applied last and with Set, so a test can replace what was set above. The proxy tests need
    // it: signed as "front", the request would otherwise carry X-Worker-ID "front" instead of
    // "n1".
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    // The failure is already recorded, and returning here keeps the missing response from being
    // read. The caller gets status 0.
    if (!resp) return {};
    auto b = resp->ReadBody();
    return {resp->status, b ? *b : ""};
  }

  // Claims one step for w1 (its light slot free); the claimed step's id, or empty.
  std::string Claim() {
    // The request offers one software and one light slot and names no capacity. The worker must
    // have been made ready before, or nothing is handed out.
    Reply r = Do("POST", "/tasks/claim",
                 R"({"hostname":"h","free":{"software":1,"hardware":0,"light":1}})", "w1");
    EXPECT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    // Indexing a missing "items" gives null, and null counts as empty, so an answer without the
    // list ends here too instead of failing on the first element.
    if (!j.is_object() || j["items"].empty()) return "";
    return j["items"][0]["id"];
  }

  std::shared_ptr<identity::CredentialService> creds_;
  std::map<std::string, Member> members_;
  std::shared_ptr<workers::WorkerService> workers_;
  std::shared_ptr<tasks::TaskService> tasks_;
  std::unique_ptr<Server> server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
  http::Client client_;
};

// A claim says "drained" when it left room the worker offered because nothing more fitted, and
// says nothing when the room or the capacity ran out first, or without free slots.
TEST_P(WorkerRoutesTest, AClaimSaysWhenNothingMoreFits) {
  struct Case {
    std::string name;
    int steps;
    std::string body;
    size_t items;
    bool drained;
  };
  // In the third case two steps fill both light slots, the capacity of 3 still has room for one
  // and the software slot is free, yet no step is left to use it: drained. In the second, three
  // steps meet two light slots, so two are handed out and the third waits for room: not drained.
  // In the fourth the capacity of 1 stops the claim while a light slot is still free, which is not
  // drained either.
  const std::vector<Case> cases = {
      {"fewer steps than light slots", 1,
       R"({"capacity":2,"free":{"software":0,"hardware":0,"light":2}})", 1, true},
      {"the light slots filled", 3,
       R"({"capacity":2,"free":{"software":0,"hardware":0,"light":2}})", 2, false},
      {"a software slot left for no encode", 2,
       R"({"capacity":3,"free":{"software":1,"hardware":0,"light":2}})", 2, true},
      {"the capacity reached", 3, R"({"capacity":1,"free":{"software":0,"hardware":0,"light":2}})",
       1, false},
      {"no free slots told", 1, R"({"capacity":2})", 1, false},
  };
  ReadyWorker("w1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without tasks. The steps claimed in the case before would otherwise still
    // be held by w1, and the ids t0, t1 and so on are used again.
    Exec("DELETE FROM tasks");
    for (int i = 0; i < c.steps; ++i) PendingStep("t" + std::to_string(i), "/m/a.mkv");
    Reply r = Do("POST", "/tasks/claim", c.body, "w1");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    EXPECT_EQ(j["items"].size(), c.items) << r.body;
    // A missing "drained" is read as false, so this accepts an answer that leaves the field out as
    // well as one that says false.
    EXPECT_EQ(j.value("drained", false), c.drained) << r.body;
  }
}

TEST_P(WorkerRoutesTest, ClaimMapsPathsForTheCallingWorker) {
  ReadyWorker("w1");
  // The library path is relative and the output root absolute. With the media root /m they become
  // /m/films and /m/out, and the mapping below turns those into the /mnt/media paths the worker
  // must be told.
  Exec(
      "INSERT INTO libraries (id, name, path, output_root, created_at, updated_at) VALUES ('L', "
      "'films', 'films', '/m/out', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  // The mapping replaces the leading /m by /mnt/media, for this worker only. It is applied to the
  // step's source path and to both lists of roots.
  ASSERT_TRUE(workers_->SetPathMappings(Ctx(), "w1", {{"", "/m", "/mnt/media"}}));
  PendingStep("t1", "/m/films/a.mkv");
  // The body may not name another worker than the certificate does.
  Reply other = Do("POST", "/tasks/claim", R"({"worker_id":"w2","hostname":"h"})", "w1");
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(other.Message(),
            "this needs the Salverin worker certificate for w2, not the worker one for w1");

  Reply r = Do("POST", "/tasks/claim",
               R"({"hostname":"h","free":{"software":1,"hardware":0,"light":1}})", "w1");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  ASSERT_EQ(j["items"].size(), 1u) << r.body;
  // One step in total also shows that the refused claim above took nothing: t1 was still there to
  // be handed out.
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["items"][0]["src_path"], "/mnt/media/films/a.mkv");
  EXPECT_EQ(j["roots"], json({"/mnt/media/films"}));
  EXPECT_EQ(j["output_roots"], json({"/mnt/media/out"}));
  EXPECT_EQ(Column<std::string>("SELECT worker_id FROM tasks WHERE id = 't1'"), "w1");

  struct Case {
    std::string name, body;
  };
  // Unlike a release, a claim needs a body. The last two cases are well-formed JSON and are
  // refused for their shape: an array where an object belongs, and a string where the slots
  // belong.
  for (const Case& c : std::vector<Case>{{"empty", ""},
                                         {"not JSON", "{nope"},
                                         {"array", "[]"},
                                         {"wrong type", R"({"free":"all"})"}}) {
    SCOPED_TRACE(c.name);
    Reply bad = Do("POST", "/tasks/claim", c.body, "w1");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(bad.Code(), "INVALID_REQUEST");
  }
}

TEST_P(WorkerRoutesTest, ClaimCarriesTheStoredProbeOfTheStepsFile) {
  ReadyWorker("w1");
  Exec(
      "INSERT INTO libraries (id, name, path, output_root, created_at, updated_at) VALUES ('L', "
      "'films', 'films', '/m/out', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  ASSERT_TRUE(workers_->SetPathMappings(Ctx(), "w1", {{"", "/m", "/mnt/media"}}));
  // The file below names this scan and the library, so both rows are stored before it.
  store::Scan scan;
  scan.id = "S1";
  scan.root = "/m/films";
  scan.library_id = "L";
  scan.state = store::kScanCompleted;
  ASSERT_TRUE(S().scans->Insert(Ctx(), scan));
  const base::Time mtime = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  store::File f;
  f.id = "F";
  f.scan_id = f.first_seen_scan_id = "S1";
  f.library_id = "L";
  f.rel_path = "a.mkv";
  // Size and modification time travel with the media information in the claim's probe, so they are
  // given values the answer can be compared with.
  f.size = 99;
  f.mtime = f.created_at = mtime;
  f.media_info_json = R"({"container":"matroska","duration_s":10.0,"streams":[]})";
  ASSERT_TRUE(S().files->Upsert(Ctx(), f));
  // Built by hand because PendingStep sets no file. The file_id is what ties the step to the
  // stored file, and so to its probe.
  store::Task t;
  t.id = "t1";
  t.source = "kavrin";
  t.external_id = "ext/t1";
  t.state = "pending";
  t.pause_mode = "none";
  t.step_type = "trickplay";
  t.file_id = "F";
  t.src_path = "/m/films/a.mkv";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));

  Reply r = Do("POST", "/tasks/claim",
               R"({"hostname":"h","free":{"software":1,"hardware":0,"light":1}})", "w1");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  ASSERT_EQ(j["items"].size(), 1u) << r.body;
  EXPECT_EQ(j["items"][0]["src_path"], "/mnt/media/films/a.mkv");
  // The stored text is returned as a JSON object inside the probe, not as a quoted string, and the
  // time as Unix seconds. The whole object is compared, so an additional field would fail here.
  EXPECT_EQ(j["items"][0]["probe"], (json{{"size", 99},
                                          {"mtime", base::UnixSeconds(mtime)},
                                          {"media_info", json::parse(f.media_info_json)}}));
}

TEST_P(WorkerRoutesTest, OwnedStepRoutes) {
  ReadyWorker("w1");
  PendingStep("t1", "/m/a.mkv");
  ASSERT_EQ(Claim(), "t1");

  // A heartbeat for a held step needs no body and answers 204. It is sent before the subscription,
  // so the first event expected there is the progress.
  EXPECT_EQ(Do("POST", "/tasks/t1/heartbeat", "", "w1").status, 204);
  // TryRecv does not wait, so the check below also requires that the event has been published by
  // the time the request is answered.
  auto watch = tasks_->SubscribeTask("t1");
  EXPECT_EQ(Do("POST", "/tasks/t1/progress", "42", "w1").status, 204);
  auto progress = watch->TryRecv();
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->type, events::kJobProgress);
  EXPECT_EQ(progress->progress, "42");
  EXPECT_EQ(Column<std::string>("SELECT progress_json FROM tasks WHERE id = 't1'"), "42");
  // A claimed step is "assigned"; after its first progress report it is "running".
  EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "running");
  // Another worker's write is refused by its identity, not by what it says.
  Reply lost = Do("POST", "/tasks/t1/progress", "43", "w2", {{"X-Worker-ID", "w2"}});
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_EQ(lost.Message(), "job no longer owned by this worker");

  struct Release {
    std::string name, body;
    int status;
  };
  // Every accepted release puts the step back to pending, so it is claimed again for the next case
  // and for the completion after the loop. The refused release leaves it with w1, which is why
  // that case skips the new claim.
  for (const Release& c : std::vector<Release>{{"no body", "", 204},
                                               {"software only", R"({"software_only":true})", 204},
                                               {"not JSON", "nope", 400}}) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/tasks/t1/release", c.body, "w1");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.Message(), "invalid release body");
      continue;
    }
    EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "pending");
    ASSERT_EQ(Claim(), "t1");
  }

  Reply done = Do("POST", "/tasks/t1/complete", R"({"success":true,"result":{"x":1}})", "w1");
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "succeeded");
  // Once completed, the step no longer belongs to the worker that finished it, and its late
  // heartbeat gets the same 409 as a stranger's.
  EXPECT_EQ(Do("POST", "/tasks/t1/heartbeat", "", "w1").status, 409);
  // The completion ends the task's stream: the refused progress published nothing.
  auto complete = watch->TryRecv();
  // This is the very next event after the first progress, so the releases and the new claims in
  // between sent nothing to this subscription either.
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->type, events::kJobComplete);
}

TEST_P(WorkerRoutesTest, LogLines) {
  ReadyWorker("w1");
  ReadyWorker("w2");
  PendingStep("t1", "/m/a.mkv");
  ASSERT_EQ(Claim(), "t1");
  auto watch = tasks_->SubscribeTask("t1");
  struct Case {
    std::string name, as, task, body;
    int status;
    std::string message;
  };
  // The cases fix the order of the checks. A bad level on the unknown task "nope" answers 422, so
  // lines are checked before the task is looked up; with a good line the same task gives 404, and
  // an existing task held by another worker 403.
  const std::vector<Case> cases = {
      {"debug, even for no task", "w1", "nope", R"([{"level":"debug","source":"worker"}])", 422,
       "level must be one of: info, warn, error"},
      {"not an array", "w1", "t1", R"({"level":"info"})", 400, "invalid JSON body"},
      {"unknown task", "w1", "nope", R"([{"level":"info","source":"worker"}])", 404,
       "job not found"},
      {"a task the worker does not hold", "w2", "t1", R"([{"level":"info","source":"worker"}])",
       403, "job is not held by this worker"},
      {"the client's own source", "w1", "t1", R"([{"level":"info","source":"kavrin"}])", 204, ""},
      {"another source", "w1", "t1", R"([{"level":"info","source":"x"}])", 422,
       "source must be one of: worker, ffmpeg, api, kavrin"},
      {"lines", "w1", "t1",
       R"([{"level":"info","source":"worker","message":"a"},{"level":"warn","source":"ffmpeg"}])",
       204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/tasks/" + c.task + "/logs", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Accepted batches answer 204 without a body, for which Message gives the empty string the
    // table expects.
    EXPECT_EQ(r.Message(), c.message);
  }
  // One line from the "kavrin" case and two from the last; the refused batches left nothing.
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM task_logs WHERE task_id = 't1'"), 3);
  // Each stored batch went to the task's watchers, and only those.
  std::vector<size_t> published;
  // Events are taken until none is waiting. One batch makes one event with all its lines, so the
  // sizes are 1 and 2 rather than three events of one line.
  while (auto ev = watch->TryRecv()) {
    EXPECT_EQ(ev->type, events::kJobLog);
    published.push_back(ev->log_lines.size());
  }
  EXPECT_EQ(published, (std::vector<size_t>{1, 2}));
}

// A completion may carry the step's last log lines: they are stored with it or, when the
// completion is refused, not at all.
TEST_P(WorkerRoutesTest, LogLinesWithTheCompletion) {
  ReadyWorker("w1");
  ReadyWorker("w2");
  PendingStep("t1", "/m/a.mkv");
  ASSERT_EQ(Claim(), "t1");
  auto lines = [&] {
    return Column<int64_t>("SELECT count(*) FROM task_logs WHERE task_id = 't1'");
  };
  struct Case {
    std::string name, as, body;
    int status;
    std::string message;
  };
  // The first three are refused for their content and the last for its owner, although its lines
  // are valid. None may store a line or end the step, as w1 completes the same claim afterwards.
  const std::vector<Case> refused = {
      {"logs not an array", "w1", R"({"success":true,"logs":{"level":"info"}})", 400,
       "invalid JSON body"},
      {"an unknown level", "w1", R"({"success":true,"logs":[{"level":"debug","source":"worker"}]})",
       422, "level must be one of: info, warn, error"},
      {"an unknown source", "w1", R"({"success":true,"logs":[{"level":"info","source":"x"}]})", 422,
       "source must be one of: worker, ffmpeg, api, kavrin"},
      {"another worker's step", "w2",
       R"({"success":true,"logs":[{"level":"info","source":"worker","message":"no"}]})", 409,
       "job no longer owned by this worker"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/tasks/t1/complete", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message);
    EXPECT_EQ(lines(), 0);
    // The step is still "assigned" to w1 after each refusal, so a worker can correct its
    // completion and send it again.
    EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "assigned");
  }
  auto watch = tasks_->SubscribeTask("t1");
  Reply done =
      Do("POST", "/tasks/t1/complete",
         R"({"success":true,"logs":[{"level":"info","source":"worker","message":"claimed"},)"
         R"({"level":"info","source":"worker","message":"completed probe in 0s"}]})",
         "w1");
  ASSERT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "succeeded");
  // The text ends in the sort column on purpose: adding " LIMIT 1" gives the first line stored and
  // " DESC LIMIT 1" the last. Together they prove that the lines keep their order.
  const std::string first = "SELECT message FROM task_logs WHERE task_id = 't1' ORDER BY id";
  EXPECT_EQ(lines(), 2);
  EXPECT_EQ(Column<std::string>(first + " LIMIT 1"), "claimed");
  EXPECT_EQ(Column<std::string>(first + " DESC LIMIT 1"), "completed probe in 0s");
  // Other events, such as the completion itself, may arrive on the same stream and are passed
  // over. Both lines must come in one log event.
  bool logged = false;
  while (auto ev = watch->TryRecv()) {
    if (ev->type == events::kJobLog) logged = ev->log_lines.size() == 2;
  }
  EXPECT_TRUE(logged);
}

// Several completions in one call: each step ends as its own call would end it, one another
// worker holds answers 409 alone, and a call with one unreadable completion completes nothing.
TEST_P(WorkerRoutesTest, SeveralCompletionsInOneCall) {
  ReadyWorker("w1");
  for (const char* id : {"t1", "t2", "t3"}) PendingStep(id, std::string("/m/") + id + ".mkv");
  // Claim reports just the first step it was given, so the updates below bring all three into a
  // known state whichever that was.
  ASSERT_FALSE(Claim().empty());
  // The others as if claimed too, t3 by another worker.
  Exec("UPDATE tasks SET state = 'assigned', worker_id = 'w1' WHERE id IN ('t1', 't2', 't3')");
  // Must follow the update above, which gives all three steps to w1.
  Exec("UPDATE tasks SET worker_id = 'w2' WHERE id = 't3'");
  auto state = [&](const std::string& id) {
    return Column<std::string>("SELECT state FROM tasks WHERE id = '" + id + "'");
  };
  // A bare member without braces, to be spliced into the completion of t1 below.
  const std::string log =
      R"("logs":[{"level":"info","source":"worker","message":"completed probe in 0s"}])";
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  // In the unknown source case the completion of t1 is fine and comes first, yet it must not take
  // effect because t2's line is refused. So the whole list is checked before the first step is
  // ended.
  const std::vector<Case> refused = {
      {"no list", R"({"id":"t1","success":true})", 400, "invalid JSON body"},
      {"a completion without its step", R"({"items":[{"success":true}]})", 400,
       "every completion needs an id"},
      {"an unknown source",
       R"({"items":[{"id":"t1","success":true},{"id":"t2","success":true,)"
       R"("logs":[{"level":"info","source":"x"}]}]})",
       422, "source must be one of: worker, ffmpeg, api, kavrin"},
      {"too many",
       R"({"items":[)" +
           [] {
             std::string many;
             // 65 entries, one more than the limit of 64. They all name t1, so the limit counts
             // entries and not different steps.
             for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"id":"t1"})";
             return many;
           }() +
           "]}",
       400, "at most 64 completions in one call"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/tasks/complete", c.body, "w1");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message);
    EXPECT_EQ(state("t1"), "assigned");
    EXPECT_EQ(state("t2"), "assigned");
  }

  // The call as a whole answers 200 even though one step is refused; the outcome of each step
  // stands in its own item, in the order they were sent. Reporting a failed step is itself a
  // success, so t2 answers 204.
  Reply done = Do("POST", "/tasks/complete",
                  R"({"items":[{"id":"t1","success":true,"result":{"x":1},)" + log +
                      R"(},{"id":"t2","success":false,"error":"boom"},)"
                      R"({"id":"t3","success":true}]})",
                  "w1");
  ASSERT_EQ(done.status, 200) << done.body;
  json items = done.Json()["items"];
  ASSERT_EQ(items.size(), 3u) << done.body;
  // Compared as a whole: an accepted item has its id and status and nothing more. The refused one
  // is checked field by field.
  EXPECT_EQ(items[0], (json{{"id", "t1"}, {"status", 204}}));
  EXPECT_EQ(items[1], (json{{"id", "t2"}, {"status", 204}}));
  EXPECT_EQ(items[2]["id"], "t3");
  EXPECT_EQ(items[2]["status"], 409);
  EXPECT_EQ(items[2]["code"], "JOB_OWNERSHIP_LOST");
  EXPECT_EQ(state("t1"), "succeeded");
  // The result's members are merged into the step's parameters at the top level, so "x" is found
  // there directly and not under "result".
  EXPECT_EQ(json::parse(Column<std::string>("SELECT params_json FROM tasks WHERE id = 't1'"))["x"],
            1);
  EXPECT_EQ(Column<std::string>("SELECT message FROM task_logs WHERE task_id = 't1'"),
            "completed probe in 0s");
  EXPECT_EQ(state("t2"), "failed");
  EXPECT_EQ(Column<std::string>("SELECT error_msg FROM tasks WHERE id = 't2'"), "boom");
  EXPECT_EQ(state("t3"), "assigned");
}

TEST_P(WorkerRoutesTest, HeartbeatRegistersAndAnswers) {
  Reply r = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"h","version":"0.3.0"})", "w1");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();
  // The first heartbeat creates the worker, but disabled: registering does not yet let it claim
  // steps.
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["claimed_steps"], 0);
  EXPECT_EQ(j["paused_clients"], json::array());
  EXPECT_EQ(j["session_endpoints"], json::array());
  EXPECT_EQ(j["tuners"], json::array());
  // The field is left out, rather than sent as false, when no refresh has been asked for.
  EXPECT_FALSE(j.contains("refresh_capabilities"));
  EXPECT_EQ(Column<int64_t>("SELECT concurrency FROM workers WHERE id = 'w1'"), 2);
  EXPECT_EQ(Column<std::string>("SELECT hostname FROM workers WHERE id = 'w1'"), "h");

  Reply other = Do("POST", "/workers/w2/heartbeat", "{}", "w1");
  EXPECT_EQ(other.status, 403) << other.body;
  // An array, no body at all, and a field of the wrong type get the same answer. An empty object
  // is accepted, as other tests here show.
  for (const std::string& body : {std::string("[]"), std::string(), std::string("{\"os\":1}")}) {
    Reply bad = Do("POST", "/workers/w1/heartbeat", body, "w1");
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.Message(), "invalid JSON body") << body;
  }
}

// A heartbeat whose write finds the database's disk full says so, and what to do, in 507.
TEST_P(WorkerRoutesTest, HeartbeatOnAFullDiskAnswers507) {
  // The worker has to exist first: the triggers below fire on updates, and a first heartbeat would
  // insert the row instead.
  ASSERT_EQ(Do("POST", "/workers/w1/heartbeat", "{}", "w1").status, 200);
  // The database refuses every write to the workers as a full disk does.
  if (Sqlite()) {
    // The trigger's abort carries SQLite's own wording for a full disk but not its error code, so
    // on this engine the text is what identifies the failure.
    Exec(
        "CREATE TRIGGER full_disk BEFORE UPDATE ON workers BEGIN SELECT RAISE(ABORT, 'database "
        "or disk is full'); END");
  } else {
    // SQLSTATE 53100 is PostgreSQL's disk_full condition. Here the code identifies the failure,
    // while the message is only made to look like a real one.
    Exec(
        "CREATE FUNCTION full_disk() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'could not "
        "extend file' USING ERRCODE = '53100'; END $$ LANGUAGE plpgsql");
    Exec("CREATE TRIGGER full_disk BEFORE UPDATE ON workers EXECUTE FUNCTION full_disk()");
  }
  Reply r = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"h"})", "w1");
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.Code(), "DISK_FULL");
  EXPECT_EQ(r.Message(),
            "The coordinator's disk is full, so this could not be saved. Free some space and try "
            "again.");
}

TEST_P(WorkerRoutesTest, FullHeartbeatRoundTrips) {
  const std::string payload = ReadFile("heartbeat_full.json");
  auto hb = workers::DecodeHeartbeat(payload);
  ASSERT_TRUE(hb);
  // Decoding and encoding must give back the file byte for byte, including the order of the keys.
  // dump() writes no final newline but the file has one, so it is added.
  EXPECT_EQ(workers::HeartbeatJSON(*hb).dump() + "\n", payload);

  // Library A is the one the heartbeat reports as unreachable, so it must exist; B stands beside
  // it as one that is not reported.
  Exec(
      "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('A', 'gone', "
      "'gone', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z'), ('B', 'tv', 'tv', "
      "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')");
  Reply r = Do("POST", "/workers/w1/heartbeat", payload, "w1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, ReadFile("heartbeat_reply.json"));
  auto w = workers_->Get(Ctx(), "w1");
  // Get can fail, or succeed without finding a worker. Both have to be ruled out before the worker
  // is read.
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->os, "darwin");
  EXPECT_EQ((*w)->update_state, "draining");
  ASSERT_EQ((*w)->unreachable_libraries.size(), 1u);
  EXPECT_EQ((*w)->unreachable_libraries[0].library_id, "A");
  ASSERT_TRUE((*w)->sessions);
  EXPECT_EQ((*w)->sessions->tuners, std::vector<std::string>{"http://tuner:5004"});
  EXPECT_EQ((*w)->share_stuck.size(), 1u);
  ASSERT_TRUE((*w)->last_scratch_clean);
  EXPECT_EQ((*w)->last_scratch_clean->removed_bytes, 4096);
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM media_checks WHERE worker_id = 'w1'"), 1);
}

TEST_P(WorkerRoutesTest, CatalogueListsWorkersSeenWithin120Seconds) {
  ASSERT_EQ(Do("POST", "/workers/w1/heartbeat", R"({"operations":{"scan":[1]}})", "w1").status,
            200);
  ASSERT_EQ(Do("POST", "/workers/w2/heartbeat", R"({"operations":{"scan":[1]}})", "w2").status,
            200);
  // Set back after both heartbeats, as a later one would refresh it. At 121 seconds w2 is just
  // past the limit of 120, while w1 was seen a moment ago.
  Exec("UPDATE workers SET last_seen_at = $1 WHERE id = 'w2'",
       {store::FormatTime(base::Now() - std::chrono::seconds(121))});
  Reply r = Do("GET", "/catalogue", "", "w1");
  ASSERT_EQ(r.status, 200) << r.body;
  bool seen = false;
  // Held in a variable so that the loop below has something to refer to: iterating over the items
  // of a temporary would leave the loop with a destroyed object.
  const json body = r.Json();
  for (const auto& e : body["items"]) {
    if (e["name"] != "scan" || e["version"] != 1) continue;
    seen = true;
    EXPECT_EQ(e["workers"], json({"w1"}));
  }
  // The loop skips other operations, so without this check a catalogue that lacks "scan"
  // altogether would pass.
  EXPECT_TRUE(seen);
}

// Only workers pass the worker routes, and a worker's heartbeat only for itself.
TEST_P(WorkerRoutesTest, EveryWorkerRouteLetsOnlyWorkersThrough) {
  const std::vector<std::string> callers = {"", "w1", "w2", "kavrin", "root"};
  // The routes come from the server itself, so a worker route added later is covered here without
  // changing the test.
  for (const Route& rt : server_->Routes()) {
    if (rt.access != RouteClass::kWorkerSelf) continue;
    std::string path = rt.path;
    if (auto at = path.find("{id}"); at != std::string::npos) {
      // Worker paths get w1, which makes w1 the only caller allowed on them. Task paths get "x", a
      // task that does not exist, so no ownership refusal can be mistaken for a failed identity
      // check.
      path.replace(at, 4, path.starts_with("/workers/") ? "w1" : "x");
    }
    const std::set<std::string> pass = path.starts_with("/workers/")
                                           ? std::set<std::string>{"w1"}
                                           : std::set<std::string>{"w1", "w2"};
    for (const std::string& who : callers) {
      SCOPED_TRACE(path + " as " + (who.empty() ? "anonymous" : who));
      Reply r = Do(rt.method, path, "{}", who);
      if (pass.contains(who)) {
        // An admitted caller may still get an error for the empty object or the unknown task. Only
        // 401 and 403 would mean it was turned away.
        EXPECT_NE(r.status, 401) << r.body;
        EXPECT_NE(r.status, 403) << r.body;
      } else {
        // Without a signature the caller is unknown and gets 401; a known caller with the wrong
        // role or for the wrong worker gets 403.
        EXPECT_EQ(r.status, who.empty() ? 401 : 403) << r.body;
      }
    }
  }
}

// The proxy acting for a worker that holds no certificate of its own: the worker it names is the
// caller on every worker route.
TEST_P(WorkerRoutesTest, TheWorkerProxyActsForTheWorkerItNames) {
  // Both headers name n1: the first is the proxy's claim to act for it, the second replaces the
  // "front" that Do would send.
  const std::map<std::string, std::string> n1 = {{"X-Salverin-On-Behalf-Of", "n1"},
                                                 {"X-Worker-ID", "n1"}};
  Reply hb = Do("POST", "/workers/n1/heartbeat", R"({"hostname":"node"})", "front", n1);
  ASSERT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(Column<std::string>("SELECT hostname FROM workers WHERE id = 'n1'"), "node");
  // The heartbeat was booked to n1 alone; the proxy does not appear as a worker.
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM workers WHERE id = 'front'"), 0);

  // The heartbeat registered n1 disabled, so it is enabled and given disk space and a slot before
  // it claims.
  Exec("UPDATE workers SET enabled = 1, disk_free_bytes = $1, software_slots = 1 WHERE id = 'n1'",
       {int64_t{100} << 30});
  PendingStep("t1", "/m/a.mkv");
  Reply claim =
      Do("POST", "/tasks/claim",
         R"({"worker_id":"n1","free":{"software":1,"hardware":0,"light":1}})", "front", n1);
  ASSERT_EQ(claim.status, 200) << claim.body;
  ASSERT_EQ(claim.Json()["items"].size(), 1u) << claim.body;
  EXPECT_EQ(Column<std::string>("SELECT worker_id FROM tasks WHERE id = 't1'"), "n1");

  EXPECT_EQ(Do("POST", "/tasks/t1/heartbeat", "", "front", n1).status, 204);
  EXPECT_EQ(Do("POST", "/tasks/t1/progress", "42", "front", n1).status, 204);
  // Acting for another worker, or a worker of its own, does not reach n1's step.
  EXPECT_EQ(Do("POST", "/tasks/t1/progress", "43", "front",
               {{"X-Salverin-On-Behalf-Of", "n2"}, {"X-Worker-ID", "n2"}})
                .status,
            409);
  // w1 signs for itself here, and the step is as closed to it as to n2 above: the claim belongs to
  // n1, not to whoever the proxy speaks for.
  EXPECT_EQ(Do("POST", "/tasks/t1/progress", "43", "w1").status, 409);
  Reply done = Do("POST", "/tasks/t1/complete", R"({"success":true})", "front", n1);
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "succeeded");
}

// The header is honoured from the proxy alone, only on worker routes, and only for a valid name.
TEST_P(WorkerRoutesTest, OnlyTheWorkerProxyActsForAWorker) {
  struct Case {
    std::string name, method, path, as, behalf;
    int status;
    std::string message;  // empty: not compared
  };
  // The messages show whose identity was checked. For n2's heartbeat the proxy is reported as the
  // worker n1, so the header had already replaced its identity. For "root" the same header changes
  // nothing, and the refusal still speaks of the admin root.
  const std::vector<Case> cases = {
      {"the proxy as itself", "POST", "/tasks/claim", "front", "", 403,
       "this needs the Salverin worker certificate for front, not the admin one for front"},
      {"the proxy for n1 on n2's heartbeat", "POST", "/workers/n2/heartbeat", "front", "n1", 403,
       "this needs the Salverin worker certificate for n2, not the worker one for n1"},
      {"the proxy naming a worker on an admin route", "GET", "/workers", "front", "n1", 403,
       "acting for a worker is only allowed on the worker's own routes"},
      {"the proxy naming a worker on a member route", "GET", "/config", "front", "n1", 403,
       "acting for a worker is only allowed on the worker's own routes"},
      {"the proxy naming a path", "POST", "/workers/n1/heartbeat", "front", "../n1", 403,
       "the worker named in X-Salverin-On-Behalf-Of is not valid"},
      {"the proxy for a worker with its own certificate", "POST", "/workers/w1/heartbeat", "front",
       "w1", 403, "the worker w1 holds a Salverin certificate of its own"},
      {"another admin", "POST", "/workers/n1/heartbeat", "root", "n1", 403,
       "this needs the Salverin worker certificate for n1, not the admin one for root"},
      {"a worker naming another", "POST", "/workers/w2/heartbeat", "w1", "w2", 403,
       "this needs the Salverin worker certificate for w2, not the worker one for w1"},
      {"a client", "POST", "/workers/w1/heartbeat", "kavrin", "w1", 403, ""},
      {"anonymous", "POST", "/workers/w1/heartbeat", "", "w1", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers = {{"X-Salverin-On-Behalf-Of", c.behalf}};
    // With no worker named the header is left out entirely, since sending it empty would be a
    // different request.
    if (c.behalf.empty()) headers.clear();
    // Only signed requests name the worker in X-Worker-ID as well. The anonymous case sends just
    // the claim to act for w1 and must fail for its missing signature.
    if (!c.behalf.empty() && !c.as.empty()) headers["X-Worker-ID"] = c.behalf;
    Reply r = Do(c.method, c.path, c.method == "POST" ? "{}" : "", c.as, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  // None of the refused heartbeats registered a worker, neither under the caller's name nor under
  // the one it gave.
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM workers"), 0);
}

// The TEST_P bodies above run only through an instantiation like this one, which supplies the
// store engines. Tests that need engine-specific SQL ask Sqlite() which one they are on.
SALVERIN_STORE_ENGINES(WorkerRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::worker_routes_test
