/*
 * Drives the worker registry through heartbeats and administrator calls against a store, and
 * checks the settings rules and the path mapper without one. The fixture builds a service whose
 * clock reads a member of the fixture, so tests cross time limits by moving that member instead of
 * waiting. A typical test registers a worker with a heartbeat, changes something, sends another
 * heartbeat, and compares the answer, the worker as read back, or the rows read by plain SQL.
 * Registration has to come first, and a new worker starts disabled, so tests that need an enabled
 * one enable it explicitly.
 */
#include "salverin/api/workers/workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::workers {
namespace {

namespace kdb = kavrin::db;
using std::chrono::minutes;
using std::chrono::seconds;

// Records the messages logged while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must not move. The mutex member sees to
  // that, as it makes the class neither copyable nor movable.
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      // Guards lines_ between the sink and Count in case a message is logged from another thread.
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Without the reset the sink would keep a pointer to a destroyed object and the next logged line
  // would write through it.
  ~LogCapture() { base::log::SetSink({}); }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int Count(std::string_view text) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class WorkersTest : public store::testing::EngineTest {
 protected:
  // Builds a fresh service for each test, once the base fixture has prepared the store.
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Options o;
    // Relative library paths are joined under this root: a library at "films" has its root at
    // "/m/films".
    o.media_root = "/m";
    o.data_dir = "/var/lib/salverin";
    // Reads now_ at each call, so a test that assigns now_ moves the service's clock at once.
    o.now = [this] { return now_; };
    svc_ = std::make_unique<WorkerService>(workers::TestRepos(S()), o);
  }

  // A failed ASSERT leaves this helper but not the calling test, which carries on with the failure
  // recorded.
  void Exec(const std::string& sql, const kdb::Args& args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
  // Reads a single value from a one-row query. It uses EXPECT because ASSERT needs a function
  // returning void, and v is value-initialised so that there is something to return after a failed
  // scan.
  template <typename T>
  T Column(const std::string& sql, const kdb::Args& args = {}) {
    T v{};
    auto st = Pool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
    return v;
  }
  // The id is bound to $1 and serves as the name too.
  void Library(const std::string& id, const std::string& path) {
    Exec(
        "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ($1, $1, $2, "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
        {id, path});
  }
  // Sends one heartbeat and returns the answer. After a failure it returns a default answer, so
  // the test continues with the failure recorded. The message is read only when the check fails,
  // so error() is not called on a success.
  RuntimeConfig Beat(const std::string& id, const Heartbeat& hb = {}) {
    auto c = svc_->ProcessHeartbeat(Ctx(), id, hb);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : RuntimeConfig{};
  }
  // Two layers are checked: the call must succeed, and it must have found a worker.
  store::Worker Get(const std::string& id) {
    auto w = svc_->Get(Ctx(), id);
    EXPECT_TRUE(w && *w);
    return w && *w ? **w : store::Worker{};
  }
  void Enable(const std::string& id) { ASSERT_TRUE(svc_->SetEnabled(Ctx(), id, true)); }

  // Taken once per test and constant until a test assigns it, which makes checks at the exact edge
  // of a time limit repeatable.
  base::Time now_ = base::Now();
  std::unique_ptr<WorkerService> svc_;
};

// A heartbeat from an unknown id is no error: it creates the worker with concurrency 2, and the
// worker stays disabled until someone enables it.
TEST_P(WorkersTest, FirstHeartbeatRegistersADisabledWorker) {
  RuntimeConfig c = Beat("w1");
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.concurrency, 2);
  EXPECT_EQ(c.claimed_steps, 0);
  EXPECT_FALSE(c.abort_current);
  store::Worker w = Get("w1");
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.concurrency, 2);
}

// The hook runs before the row is removed, so its failure leaves the worker in place and the
// deletion can be repeated. The hook then runs a second time for the same id and has to cope with
// that.
TEST_P(WorkersTest, DeletingAWorkerRunsItsHookFirst) {
  Beat("w1");
  std::vector<std::string> hooked;
  bool fail = true;
  svc_->OnDelete([&](const base::Context&, std::string_view id) -> base::Status {
    hooked.emplace_back(id);
    if (fail) return base::Errorf("revoke failed");
    return base::Ok();
  });
  auto refused = svc_->Delete(Ctx(), "w1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "revoke failed");
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM workers WHERE id = 'w1'"), 1);
  fail = false;
  ASSERT_TRUE(svc_->Delete(Ctx(), "w1"));
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM workers WHERE id = 'w1'"), 0);
  // One call for the refused deletion and one for the successful one.
  EXPECT_EQ(hooked, (std::vector<std::string>{"w1", "w1"}));
}

// The second heartbeat has an empty build and no capabilities. Absent values mean "not reported"
// and must not overwrite what the first one stored.
TEST_P(WorkersTest, HeartbeatKeepsBuildAndCapabilitiesItDoesNotReport) {
  Heartbeat full;
  full.build = {"0.3.0", "linux", "amd64", true};
  full.capabilities = std::map<std::string, nlohmann::ordered_json>{
      {"vaapi", nlohmann::ordered_json{{"encoders", {"hevc"}}}}};
  Beat("w1", full);
  Beat("w1", Heartbeat{});
  store::Worker w = Get("w1");
  EXPECT_EQ(w.version, "0.3.0");
  EXPECT_EQ(w.os, "linux");
  EXPECT_TRUE(w.capabilities.contains("vaapi"));
}

// A command ends when the worker echoes its number, not when it has been sent. Three heartbeats
// show this: the first gets the abort, the second does not echo and gets it again, the third
// echoes and gets none.
TEST_P(WorkersTest, DisableAbortsOnceTheWorkerEchoesTheCommand) {
  Beat("w1");
  Enable("w1");
  ASSERT_TRUE(svc_->SetEnabled(Ctx(), "w1", false));
  RuntimeConfig first = Beat("w1");
  EXPECT_TRUE(first.abort_current);
  EXPECT_NE(first.command_seq, 0);
  // An answer that did not arrive is not echoed: the command comes again, same number.
  RuntimeConfig again = Beat("w1");
  EXPECT_TRUE(again.abort_current);
  EXPECT_EQ(again.command_seq, first.command_seq);
  Heartbeat echo;
  // The echo has to carry the number that was handed out; with the default 0 the abort would be
  // repeated as in the second heartbeat.
  echo.command_seq = first.command_seq;
  RuntimeConfig after = Beat("w1", echo);
  EXPECT_FALSE(after.abort_current);
  // With nothing outstanding the number falls back to 0, the value for "no command".
  EXPECT_EQ(after.command_seq, 0);
}

// Commands may be let go only once the heartbeat has succeeded. If they were taken off the pending
// state before the writes were done, the second heartbeat here would carry neither of them.
TEST_P(WorkersTest, FailedHeartbeatLosesNoCommand) {
  Beat("w1");
  // The worker was never enabled, yet disabling it still asks for an abort.
  ASSERT_TRUE(svc_->SetEnabled(Ctx(), "w1", false));
  ASSERT_TRUE(svc_->RequestCapabilitiesRefresh(Ctx(), "w1"));
  // The injected failure strikes inside the heartbeat, before the session report is stored, and
  // comes back with the step's name in front of it.
  svc_->fail_sessions_for_tests = [] { return base::Status(base::Errorf("forced")); };
  auto failed = svc_->ProcessHeartbeat(Ctx(), "w1", Heartbeat{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "record worker sessions: forced");
  // An empty function switches the injected failure off, so the next heartbeat goes through.
  svc_->fail_sessions_for_tests = nullptr;
  RuntimeConfig c = Beat("w1");
  EXPECT_TRUE(c.abort_current);
  EXPECT_TRUE(c.refresh_capabilities);
}

// The hook runs after both heartbeats, also when no sessions are reported, and then receives an
// empty optional.
TEST_P(WorkersTest, TheSessionHookSeesTheStoredReportAndNeverFailsTheBeat) {
  std::vector<std::optional<store::SessionReport>> seen;
  svc_->OnSessionsReported([&](const base::Context&, std::string_view id,
                               const std::optional<store::SessionReport>& r) -> base::Status {
    EXPECT_EQ(id, "w1");
    seen.push_back(r);
    // The hook fails both times; Beat's own check proves that the heartbeats succeed regardless.
    return base::Errorf("prune failed");
  });
  Heartbeat with;
  // "bogus" is not a known kind and is removed before storing. The hook gets the cleaned report,
  // not the one sent.
  with.sessions = store::SessionReport{.kinds = {"vod", "bogus"}, .cached = {"k1"}};
  Beat("w1", with);
  Beat("w1");
  // Fatal on purpose: the lines below index into seen.
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->kinds, std::vector<std::string>{"vod"});  // as stored: cleaned
  EXPECT_EQ(seen[0]->cached, std::vector<std::string>{"k1"});
  EXPECT_FALSE(seen[1]);
}

// Disabling must not touch the tasks table. The running step keeps its state and its worker, and
// the next heartbeat still counts it in claimed_steps.
TEST_P(WorkersTest, DisablingLeavesTheWorkersStepsWithIt) {
  Beat("w1");
  store::Task t;
  t.id = "t1";
  t.source = "kavrin";
  t.external_id = "e1";
  t.state = "pending";
  t.pause_mode = "none";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  // Put into the running state by SQL, which spares the test a real claim.
  Exec("UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = 't1'");
  ASSERT_TRUE(svc_->SetEnabled(Ctx(), "w1", false));
  EXPECT_EQ(Column<std::string>("SELECT state FROM tasks WHERE id = 't1'"), "running");
  EXPECT_EQ(Column<std::string>("SELECT worker_id FROM tasks WHERE id = 't1'"), "w1");
  EXPECT_EQ(Beat("w1").claimed_steps, 1);
}

// Each case asks for an update to 0.4.0, lets a given time pass, sends one heartbeat and checks
// the state that results.
TEST_P(WorkersTest, UpdateStateMachine) {
  store::WorkerRelease rel{
      "",
      "worker",
      "0.4.0",
      base::Now(),
      {},
      std::vector<store::WorkerReleaseAsset>{
          {"linux", "amd64", "https://r/0.4.0/salverin-worker_linux_amd64", "abc"}}};
  // The release must be stored first, because the request looks for a build matching the worker's
  // platform.
  ASSERT_TRUE(S().releases->Upsert(Ctx(), rel));
  struct Case {
    std::string name;
    std::string running;  // the version the worker runs
    base::Duration after;
    std::string reported;  // the version of the heartbeat after that time
    std::string state;
    std::string error;
  };
  const std::string late =
      "the worker did not start the update within 10 minutes; restart it on its host and try "
      "again";
  // The cases sit on both sides of each limit. Exactly 10 minutes is still pending and one second
  // more is a failure. A build below 0.2.2 fails much sooner: still pending after 89 s, failed
  // after 91 s. Reporting the requested version ends the update as done.
  const std::vector<Case> cases = {
      {"pending at 10 minutes", "0.3.0", minutes(10), "0.3.0", "pending", ""},
      {"pending past 10 minutes", "0.3.0", minutes(10) + seconds(1), "0.3.0", "failed", late},
      {"a build before self-update, after 91 s", "0.2.1", seconds(91), "0.2.1", "failed",
       "worker is running a build that predates self-update support (< 0.2.2) — it must be "
       "reinstalled manually"},
      {"a build before self-update, after 89 s", "0.2.1", seconds(89), "0.2.1", "pending", ""},
      {"the target reported", "0.3.0", seconds(30), "0.4.0", "done", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A worker of its own for each case, so no update state carries over.
    const std::string id = "w" + std::to_string(++n);
    // The previous case moved the clock forward, so it is set back to the present before the next
    // request.
    now_ = base::Now();
    Heartbeat hb;
    hb.build = {c.running, "linux", "amd64", false};
    RuntimeConfig first = Beat(id, hb);
    ASSERT_TRUE(svc_->RequestUpdate(Ctx(), id, "0.4.0"));
    store::Worker w = Get(id);
    ASSERT_TRUE(w.update_requested_at);
    // Counted from the stored request time rather than from now_, so the 10-minute edge stays
    // exact whatever precision the store keeps.
    now_ = *w.update_requested_at + c.after;
    hb.build.version = c.reported;
    RuntimeConfig cfg = Beat(id, hb);
    w = Get(id);
    EXPECT_EQ(w.update_state, c.state);
    EXPECT_EQ(w.update_error, c.error);
    // While the update is pending, the answer carries the target version with the address and
    // checksum of the matching asset.
    if (c.state == "pending") {
      EXPECT_EQ(cfg.target_version, "0.4.0");
      EXPECT_EQ(cfg.target_asset_url, "https://r/0.4.0/salverin-worker_linux_amd64");
      EXPECT_EQ(cfg.target_sha256, "abc");
    } else {
      // Once the update is done or has failed no target is sent, so the worker is not told to
      // update again.
      EXPECT_EQ(cfg.target_version, "");
    }
  }
}

// The request itself is refused when the release has no build for the worker's platform, so no
// update is left pending.
TEST_P(WorkersTest, UpdateOfAWorkerWithoutItsPlatformFails) {
  store::WorkerRelease rel{
      "",      "worker",
      "0.4.0", base::Now(),
      {},      std::vector<store::WorkerReleaseAsset>{{"linux", "amd64", "https://r/x", "abc"}}};
  ASSERT_TRUE(S().releases->Upsert(Ctx(), rel));
  // An empty heartbeat leaves system and architecture blank, which is why the message below has
  // nothing on either side of its slash.
  Beat("w1");
  auto st = svc_->RequestUpdate(Ctx(), "w1", "0.4.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no / build for release v0.4.0");
}

// The first report from an enabled worker decides a library's output store, and later reports that
// differ are logged but change nothing. w1 and w2 are enabled, while w3 stays as registered.
TEST_P(WorkersTest, OutputStoreFromTheFirstEnabledWorkersMount) {
  Library("L", "films");
  Beat("w1");
  Beat("w2");
  Beat("w3");
  Enable("w1");
  Enable("w2");
  // Builds a heartbeat with one mount for the library's root; the last two numbers are the free
  // and total bytes.
  auto mount = [](std::string mount_point, bool system_disk = false) {
    Heartbeat hb;
    hb.mounts = {{"/m/films", std::move(mount_point), "nfs", system_disk, 100, 200}};
    return hb;
  };
  LogCapture logs;
  // The disabled worker's report sets nothing.
  Beat("w3", mount("/m"));
  EXPECT_EQ(Column<std::string>("SELECT default_output_root FROM libraries WHERE id = 'L'"), "");
  // No space figures are kept from the disabled worker either.
  EXPECT_FALSE(svc_->OutputRootSpace());

  // The mount point "/m" holds "/m/films", so the store becomes "/m" plus "/.salverin".
  RuntimeConfig c = Beat("w1", mount("/m"));
  EXPECT_EQ(Column<std::string>("SELECT default_output_root FROM libraries WHERE id = 'L'"),
            "/m/.salverin");
  EXPECT_EQ(c.output_roots, std::vector<std::string>{"/m/.salverin"});
  EXPECT_EQ(logs.Count("library output store resolved"), 1);

  // This mount would give "/m/films/.salverin", but the library already has a store, so the
  // difference is logged once and the first value stays.
  Beat("w2", mount("/m/films"));
  EXPECT_EQ(Column<std::string>("SELECT default_output_root FROM libraries WHERE id = 'L'"),
            "/m/.salverin");
  EXPECT_EQ(logs.Count("worker reports a different output store for a library; keeping the first"),
            1);
  auto space = svc_->OutputRootSpace();
  ASSERT_TRUE(space);
  // Space is recorded under the root that w2's own mount resolves to, even though the library did
  // not take that root. The 200 is the mount's total.
  EXPECT_EQ((*space)["/m/films/.salverin"].total_bytes, 200);

  // Reset by an administrator, the next report sets it again.
  ASSERT_TRUE(svc_->ResetDefaultOutputRoot(Ctx(), "L"));
  // w2 reports first after the reset, so its root is the one taken now.
  Beat("w2", mount("/m/films"));
  EXPECT_EQ(Column<std::string>("SELECT default_output_root FROM libraries WHERE id = 'L'"),
            "/m/films/.salverin");
}

TEST_P(WorkersTest, DefaultOutputRootOfAMount) {
  struct Case {
    std::string name;
    std::string data_dir;
    store::WorkerMount mount;
    std::string want;  // empty: none resolved
  };
  // On a system disk the store is "outputs" under the data folder, which must be absolute. On a
  // share it is ".salverin" under the mount point, provided the mount holds the library's root:
  // "/m" holds "/m/films", "/srv" does not.
  const std::vector<Case> cases = {
      {"system disk, absolute data folder",
       "/var/lib/salverin",
       {"/m/films", "/", "apfs", true, 1, 2},
       "/var/lib/salverin/outputs"},
      {"system disk, relative data folder", "data", {"/m/films", "/", "apfs", true, 1, 2}, ""},
      {"share", "/d", {"/m/films", "/m", "nfs", false, 1, 2}, "/m/.salverin"},
      // A mount somewhere else is no output store of the library.
      {"another share", "/d", {"/m/films", "/srv", "nfs", false, 1, 2}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lib = "L" + std::to_string(++n);
    Library(lib, "films");
    Options o;
    o.media_root = "/m";
    o.data_dir = c.data_dir;
    // The data folder is fixed when a service is built, so each case needs its own. This one runs
    // on the real clock.
    WorkerService svc(workers::TestRepos(S()), o);
    Heartbeat hb;
    hb.mounts = {c.mount};
    // The order matters: the worker has to exist before it can be enabled, and has to be enabled
    // before its mounts count.
    ASSERT_TRUE(svc.ProcessHeartbeat(Ctx(), "w", Heartbeat{}));
    ASSERT_TRUE(svc.SetEnabled(Ctx(), "w", true));
    ASSERT_TRUE(svc.ProcessHeartbeat(Ctx(), "w", hb));
    EXPECT_EQ(Column<std::string>("SELECT default_output_root FROM libraries WHERE id = $1", {lib}),
              c.want);
    // Libraries of earlier cases share the same path and would otherwise be resolved along with
    // the next one.
    Exec("DELETE FROM libraries");
  }
}

// Covers which checks are stored, what the service fills in itself, and how the list is bounded
// and ordered.
TEST_P(WorkersTest, MediaChecks) {
  Beat("w1");
  const int64_t now = base::UnixMillis(now_);
  const int64_t day = int64_t{24} * 3600 * 1000;
  // Written through the repository, because the service stamps checks with its own clock and could
  // not produce old ones.
  ASSERT_TRUE(S().workers->RecordMediaCheck(Ctx(), {"w1", now - 8 * day, "ok", 1, 1, "", 0, 0}));
  ASSERT_TRUE(S().workers->RecordMediaCheck(Ctx(), {"w1", now - 6 * day, "ok", 1, 1, "", 0, 0}));
  // An unknown outcome is not an error, but nothing is stored: the count below is still the two
  // seeded rows.
  ASSERT_TRUE(svc_->RecordMediaCheck(Ctx(), "w1", 7, {"", 0, "bogus", 1, 2, "", 0, 0}));
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM media_checks"), 2);
  ASSERT_TRUE(svc_->RecordMediaCheck(Ctx(), "w1", 7, {"", 0, "timeout", 1, 2, "", 3, 0}));
  // The lower bound of 7 days leaves out the check from 8 days ago. The zeros for the upper bound
  // and the limit do not cut anything off here, as the check made just now is returned.
  auto checks = svc_->ListMediaChecks(Ctx(), "w1", now - 7 * day, 0, 0);
  ASSERT_TRUE(checks);
  ASSERT_EQ(checks->size(), 2u);
  // The oldest check comes first.
  EXPECT_EQ(checks->front().at_ms, now - 6 * day);
  const store::MediaCheck& c = checks->back();
  EXPECT_EQ(c.outcome, "timeout");
  // The time was passed as 0 and comes from the service's clock; the network rate of 7 comes from
  // the separate argument.
  EXPECT_EQ(c.at_ms, now);
  EXPECT_EQ(c.net_rx_bps, 7);
  EXPECT_EQ(c.running_jobs, 3);
}

// Stuck shares are held in memory with the time of the report, and Get adds them to the worker it
// returns.
TEST_P(WorkersTest, StuckShareMarksTheWorkerFor120Seconds) {
  Beat("w1");
  LogCapture logs;
  svc_->RecordShareStuck("w1", {{"stat", "/m/a", now_}});
  // Repeating the same stuck call must not log again: the change is logged, not each report.
  svc_->RecordShareStuck("w1", {{"stat", "/m/a", now_}});
  EXPECT_EQ(logs.Count("worker stuck on the media share"), 1);
  store::Worker w = Get("w1");
  EXPECT_EQ(w.availability.status, store::kUnavailable);
  EXPECT_EQ(w.availability.reasons.back(), store::kReasonShareStuck);
  // One second beyond the 120-second window, so the report no longer shows on the worker.
  now_ += seconds(121);
  EXPECT_TRUE(Get("w1").share_stuck.empty());
  // An empty report ends the episode. The recovery is logged although the stuck report had already
  // aged out of what Get shows.
  svc_->RecordShareStuck("w1", {});
  EXPECT_EQ(logs.Count("worker media share answering again"), 1);
}

// Mappings are cleaned before they are checked and stored, and a refused set names the first
// problem found.
TEST_P(WorkersTest, PathMappings) {
  Beat("w1");
  struct Case {
    std::string name;
    std::vector<store::WorkerPathMapping> in;
    std::string err;
  };
  // "/a/" is cleaned to "/a", which makes the first case a duplicate. Relative and empty paths are
  // refused on either side.
  const std::vector<Case> cases = {
      {"twice after cleaning",
       {{"", "/a", "/x"}, {"", "/a/", "/y"}},
       "invalid path mapping: /a is mapped twice"},
      {"relative",
       {{"", "a", "/x"}},
       "invalid path mapping: \"a\" → \"/x\": both paths must be absolute"},
      {"empty",
       {{"", "/a", ""}},
       "invalid path mapping: \"/a\" → \"\": both paths must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = svc_->SetPathMappings(Ctx(), "w1", c.in);
    ASSERT_FALSE(st);
    // The error matches the sentinel, by which callers recognise a bad request, while its message
    // carries the details.
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidPathMapping));
    EXPECT_EQ(st.error().Message(), c.err);
  }
  // Trailing slashes are dropped on both sides, as the stored mapping shows.
  ASSERT_TRUE(svc_->SetPathMappings(Ctx(), "w1", {{"", "/m/", "/mnt/media/"}}));
  auto maps = S().workers->GetPathMappings(Ctx(), "w1");
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ(maps->front().from, "/m");
  EXPECT_EQ(maps->front().to, "/mnt/media");
}

// With 181 samples and room for 180, the oldest is dropped: the first one left is 2 and the last
// is 181.
TEST_P(WorkersTest, MetricsKeepTheNewest180Samples) {
  for (int i = 1; i <= 181; ++i) {
    Heartbeat hb;
    hb.stats.cpu_pct = i;
    Beat("w1", hb);
  }
  auto samples = svc_->GetMetrics("w1");
  ASSERT_EQ(samples.size(), 180u);
  EXPECT_EQ(samples.front().cpu_pct, 2);
  EXPECT_EQ(samples.back().cpu_pct, 181);
}

// w1 and w2 offer version 1 of "scan" and w3 offers version 2. An entry covers one version, so w3
// must not appear under version 1.
TEST_P(WorkersTest, CatalogueListsLiveWorkersOfEachVersion) {
  Heartbeat hb;
  hb.operations = {{"scan", {1}}};
  Beat("w1", hb);
  Beat("w2", hb);
  hb.operations = {{"scan", {2}}};
  Beat("w3", hb);
  // Aged by SQL to 121 s, just past the 120 s in which a worker counts as live, so w2 drops out of
  // the catalogue.
  Exec("UPDATE workers SET last_seen_at = $1 WHERE id = 'w2'",
       {store::FormatTime(now_ - seconds(121))});
  auto cat = svc_->Catalogue(Ctx());
  ASSERT_TRUE(cat);
  // Without this flag the test would pass if the catalogue had no matching entry at all.
  bool seen = false;
  for (const auto& e : *cat) {
    if (e["name"] != "scan" || e["version"] != 1) continue;
    seen = true;
    EXPECT_EQ(e["workers"], nlohmann::json({"w1"}));
  }
  EXPECT_TRUE(seen);
}

// Four workers cover the four paths through UpdateOutdated: current, in Docker, outdated, and
// already updating.
TEST_P(WorkersTest, UpdateOutdatedSkipsDockerAndUpdatingWorkers) {
  store::WorkerRelease rel{
      "",      "worker",
      "0.4.0", base::Now(),
      {},      std::vector<store::WorkerReleaseAsset>{{"linux", "amd64", "https://r/x", "abc"}}};
  ASSERT_TRUE(S().releases->Upsert(Ctx(), rel));
  struct Fleet {
    std::string id, version;
    bool docker;
  };
  for (const Fleet& f : std::vector<Fleet>{{"a-current", "0.4.0", false},
                                           {"b-docker", "0.3.0", true},
                                           {"c-old", "0.3.0", false},
                                           {"d-updating", "0.3.0", false}}) {
    Heartbeat hb;
    hb.build = {f.version, "linux", "amd64", f.docker};
    Beat(f.id, hb);
  }
  // Leaves this worker in the pending state, so the call below has to skip it.
  ASSERT_TRUE(svc_->RequestUpdate(Ctx(), "d-updating", "0.4.0"));
  auto r = svc_->UpdateOutdated(Ctx());
  ASSERT_TRUE(r) << r.error().Message();
  // Comparing the whole text also fixes the order of the keys. "a-current" appears in neither list
  // because it has no update to get.
  EXPECT_EQ(nlohmann::ordered_json(*r).dump(),
            R"({"version":"0.4.0","requested":["c-old"],"skipped":[{"worker_id":"b-docker",)"
            R"("reason":"runs in Docker; update its image"},{"worker_id":"d-updating",)"
            R"("reason":"already updating"}]})");
  EXPECT_EQ(Get("c-old").update_state, "pending");
}

TEST_P(WorkersTest, ShareLookupEnsuresEachLibrarysShareOnce) {
  Library("L", "films");
  ShareLookup lookup(workers::TestShareRepos(S()), "/m");
  store::File f;
  f.library_id = "L";
  const std::string name = lookup.ForFile(Ctx(), f);
  EXPECT_FALSE(name.empty());
  // Removing the rows shows where the second answer comes from: ensuring the share again would
  // create a row, and the count below would not be 0.
  Exec("DELETE FROM step_limits");
  // Remembered for the library: not looked up (nor created) again.
  EXPECT_EQ(lookup.ForFile(Ctx(), f), name);
  EXPECT_EQ(Column<int64_t>("SELECT count(*) FROM step_limits"), 0);
  // A file without a library has no share and gets an empty name.
  EXPECT_EQ(lookup.ForFile(Ctx(), store::File{}), "");
}

// Supplies the store engines as parameters; tests written with TEST_P do not run without an
// instantiation.
SALVERIN_STORE_ENGINES(WorkersTest);

// Each case starts from the default settings and makes one edit, so the message expected is the
// one for that edit.
TEST(Settings, Validation) {
  struct Case {
    std::string name;
    std::function<void(store::WorkerSettings&)> edit;
    std::string err;  // empty: accepted
  };
  // Numeric limits are tried just outside and, for concurrency, on the edge: 32 is accepted, 33 is
  // not. Times need two-digit hours, and "24:00" is already out of range.
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, ""},
      {"concurrency 0", [](auto& s) { s.concurrency = 0; },
       "concurrency must be between 1 and 32, got 0"},
      {"concurrency 33", [](auto& s) { s.concurrency = 33; },
       "concurrency must be between 1 and 32, got 33"},
      {"concurrency 32", [](auto& s) { s.concurrency = 32; }, ""},
      {"no slots",
       [](auto& s) {
         // Zero is within range for either kind of slot; the refusal is for having none of both.
         s.software_slots = 0;
         s.hardware_slots = 0;
       },
       "a worker needs at least one software or hardware slot"},
      {"hardware slots 17", [](auto& s) { s.hardware_slots = 17; },
       "hardware_slots must be between 0 and 16, got 17"},
      {"start 7:30", [](auto& s) { s.schedule_start = "7:30"; },
       "schedule_start must be a 24h HH:MM time, got \"7:30\""},
      {"start 24:00", [](auto& s) { s.schedule_start = "24:00"; },
       "schedule_start must be a 24h HH:MM time, got \"24:00\""},
      {"end 07:30", [](auto& s) { s.schedule_end = "07:30"; }, ""},
      {"day 7",
       [](auto& s) {
         // Day 1 is valid, so the message must name the 7.
         s.schedule_days = std::vector<int64_t>{1, 7};
       },
       "schedule_days must each be between 0 and 6, got 7"},
      {"unknown zone", [](auto& s) { s.schedule_timezone = "Mars/Olympus"; },
       "schedule_timezone must be an IANA zone name, got \"Mars/Olympus\""},
      {"known zone", [](auto& s) { s.schedule_timezone = "Europe/Berlin"; }, ""},
      {"accelerator of a vmaf-only worker", [](auto& s) { s.hw_accel = "vaapi"; },
       "worker does not support hardware accelerator \"vaapi\"; no capabilities detected"},
      {"vmaf itself", [](auto& s) { s.hw_accel = "vmaf"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::WorkerSettings s;
    c.edit(s);
    // The worker offers vmaf alone. That name is accepted as a setting, but it is not listed as a
    // detected accelerator, hence "no capabilities detected" when vaapi is asked for.
    auto st = ValidateSettings(s, [] {
      return base::Result<store::WorkerCapabilities>(
          store::WorkerCapabilities{{"vmaf", nlohmann::json::object()}});
    });
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
  }
  // With a real accelerator present the refusal lists what was detected instead.
  store::WorkerSettings s;
  s.hw_accel = "qsv";
  auto st = ValidateSettings(s, [] {
    return base::Result<store::WorkerCapabilities>(
        store::WorkerCapabilities{{"vaapi", nlohmann::json::object()}});
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "worker does not support hardware accelerator \"qsv\"; detected: [vaapi]");
}

// The most specific mapping wins whatever its position: "/media/tv" is listed second and still
// beats "/media" for a file below it.
TEST(Mapper, MapsBothWays) {
  Mapper m({{"", "/media", "/Volumes/media"}, {"", "/media/tv", "/mnt/tv"}});
  EXPECT_EQ(m.Map("/media/tv/a.mkv"), "/mnt/tv/a.mkv");
  EXPECT_EQ(m.Map("/media/films/b.mkv"), "/Volumes/media/films/b.mkv");
  // Prefixes end at a path separator, so "/media2" does not lie in "/media" and stays unchanged.
  EXPECT_EQ(m.Map("/media2/c"), "/media2/c");
  EXPECT_EQ(m.Unmap("/Volumes/media/x"), "/media/x");
  // A path above a mapping's target resolves as well: "/Volumes" is the parent of "/Volumes/media"
  // and gives that mapping's "/media".
  EXPECT_EQ(m.Unmap("/Volumes"), "/media");
  // Map returns an unmapped path as it is, but Unmap returns none, so a caller can tell that the
  // coordinator cannot reach it.
  EXPECT_EQ(m.Unmap("/elsewhere"), std::nullopt);
}

}  // namespace
}  // namespace salverin::api::workers
