/*
 * Drives the live session tracker against a store engine, with a clock the tests move by hand, and
 * checks both its answers and the rows it writes. The fixture puts a FlakyStore between the
 * Tracker and the real session store, so that a test can make session writes fail, and collects
 * the ids passed to the OnEnd callback. A typical test opens a session, sends heartbeats, advances
 * the clock, calls Expire or Flush itself and then reads the tables with plain SQL. Since lapsing
 * and sampling follow the fake clock, no test has to wait for real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/live/describe.h"
#include "kavrin/services/live/tracker.h"

namespace kavrin::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Time that stands still until a test calls Advance. The lock lets a tracker thread read it while
// the test thread moves it.
class Clock {
 public:
  base::Time Now() {
    std::lock_guard l(mu_);
    return t_;
  }
  void Advance(base::Duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }
  // The returned function holds a bare pointer to this clock, so the clock must outlive whoever
  // keeps the function.
  base::NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  base::Time t_ = base::Now();
};

// The catalogue store, with writes of play sessions that fail while `fail` is set.
class FlakyStore : public SessionStore {
 public:
  explicit FlakyStore(const store::testing::Repos& st)
      : real_(StoreSessions({st.titles, st.play_sessions, st.viewing})) {}
  // Atomic, so a test may flip it while another thread is inside the store. UpsertPlaySession is
  // the one method that reads it; plays and samples still get through.
  std::atomic<bool> fail{false};

  store::PlayableTitle TitleFor(const base::Context& ctx, const store::MediaFile& f) override {
    return real_->TitleFor(ctx, f);
  }
  base::Result<std::map<std::string, store::ItemRef>> FileItems(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return real_->FileItems(ctx, ids);
  }
  base::Status UpsertPlaySession(const base::Context& ctx, const store::PlaySession& s) override {
    // Returns before the real store is reached, so the row keeps whatever the last successful
    // write left in it.
    if (fail) return base::Errorf("database is down");
    return real_->UpsertPlaySession(ctx, s);
  }
  base::Status UpsertPlay(const base::Context& ctx, const store::Play& p) override {
    return real_->UpsertPlay(ctx, p);
  }
  base::Status InsertStreamSample(const base::Context& ctx, std::string_view id, base::Time at,
                                  std::string_view metrics) override {
    return real_->InsertStreamSample(ctx, id, at, metrics);
  }
  base::Status PruneStreamSamples(const base::Context& ctx, base::Duration age) override {
    return real_->PruneStreamSamples(ctx, age);
  }
  base::Status PruneWorkerSamples(const base::Context& ctx, base::Duration age) override {
    return real_->PruneWorkerSamples(ctx, age);
  }

 private:
  std::unique_ptr<SessionStore> real_;
};

// The user agent that Open sends by default. The first test expects it to be stored as the client
// "Safari on Mac" and its device to be summed up as a browser.
constexpr std::string_view kSafariOnMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15";

class SessionsTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fleet_.Ok());
    st_ = std::make_unique<store::testing::Repos>(&GetPool());
    flaky_ = std::make_unique<FlakyStore>(*st_);
    tracker_ = std::make_unique<Tracker>(&GetPool(), fleet_.SharedHub(), clock_.Func());
    // The tracker gets a raw pointer while flaky_ keeps ownership, and the same object stays
    // reachable for tests that set `fail`.
    tracker_->SetStore(flaky_.get());
    tracker_->OnEnd([this](const base::Context&, std::string_view id) {
      std::lock_guard l(ended_mu_);
      ended_.emplace_back(id);
    });
    user_ = *st_->profiles.DefaultUserID(Ctx());
    file_ = AddFile("/films/First.mkv");
  }

  // Reads one value as text. SQL null comes back as "<null>", which is how the tests tell an open
  // session from one whose ended_at is set.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    // Starts at -1 so that a query that yields nothing cannot pass for a count of zero.
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&n});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return n;
  }
  // Inserts a media file row and returns it with a made-up probe. The probe is set on the returned
  // copy only and is not written to the table. Its 6000 s match the default duration in Beat,
  // which the completion test relies on.
  store::MediaFile AddFile(const std::string& path) {
    std::string id = Text(
        "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind) "
        "values ($1, 'L', 'Films', $2, 1, 'movie') returning id::text",
        {"L:" + path, path});
    auto f = st_->files.GetFile(Ctx(), id);
    EXPECT_TRUE(f);
    media::Info info;
    info.container = "mov,mp4,m4a,3gp,3g2,mj2";
    info.duration_s = 6000;
    info.streams = {{.index = 0, .kind = "video", .codec = "h264", .height = 1080},
                    {.index = 1, .kind = "audio", .codec = "aac", .channels = 2}};
    f->probe = info;
    return *f;
  }
  // Starts a session without any heartbeat. Each one shares the same user, device "dev-1" and
  // file, so tests that need to tell sessions apart do it by id.
  void Open(const std::string& id, const std::string& mode = "direct",
            std::string_view ua = kSafariOnMac) {
    tracker_->Start(Ctx(), SessionStart{.id = id,
                                        .user_id = user_,
                                        .user_name = "Home",
                                        .device_id = "dev-1",
                                        .file = file_,
                                        .mode = mode,
                                        .remote_addr = "10.0.0.7",
                                        .user_agent = std::string(ua)});
  }
  // Returns the tracker's verdict: true if the heartbeat was taken, false if the session is
  // unknown, ended or forgotten.
  bool Beat(const std::string& id, const std::string& state, double pos = 0, double dur = 6000) {
    Client c;
    c.state = state;
    c.position_s = pos;
    c.duration_s = dur;
    return tracker_->Heartbeat(Ctx(), id, c);
  }
  std::vector<std::string> Ended() {
    std::lock_guard l(ended_mu_);
    return ended_;
  }

  // Members are destroyed in reverse order, so the tracker goes before the store, clock and fleet
  // it was given.
  workers::testing::Fleet fleet_;
  Clock clock_;
  std::unique_ptr<store::testing::Repos> st_;
  std::unique_ptr<FlakyStore> flaky_;
  std::unique_ptr<Tracker> tracker_;
  std::string user_;
  store::MediaFile file_;
  std::mutex ended_mu_;
  std::vector<std::string> ended_;
};

TEST_P(SessionsTest, HeartbeatsWriteSessionPlayAndSamples) {
  // The two positions sit on either side of the completion threshold: 5400 of 6000 s is exactly
  // 90% and counts as completed, 5399 s falls just short.
  struct {
    double position;
    std::string completed;
  } cases[] = {{5400, "1"}, {5399, "0"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(n++);
    Open(id);
    EXPECT_EQ(Count("select count(*) from play_sessions where id = $1", {id}), 0)
        << "nothing is stored before the first heartbeat";
    // The first heartbeat writes the session, the play and one sample straight away, with no Flush
    // in between.
    ASSERT_TRUE(Beat(id, "playing", c.position));
    EXPECT_EQ(Count("select count(*) from play_sessions where id = $1", {id}), 1);
    EXPECT_EQ(Count("select count(*) from plays where id = $1", {id}), 1);
    EXPECT_EQ(Count("select count(*) from stream_samples where session_id = $1", {id}), 1);
    EXPECT_EQ(
        Text("select case when completed then '1' else '0' end from plays where id = $1", {id}),
        c.completed)
        << c.position;
    // Five seconds later the next heartbeat is due a sample of its own.
    clock_.Advance(5s);
    ASSERT_TRUE(Beat(id, "playing", c.position));
    EXPECT_EQ(Count("select count(*) from stream_samples where session_id = $1", {id}), 2);
  }
  EXPECT_EQ(Text("select client from plays where id = 's0'"), "Safari on Mac");
  EXPECT_EQ(Text("select mode from play_sessions where id = 's0'"), "direct");

  // A delivery summary over what the tracker stored.
  auto rows = st_->play_sessions.PlaybackDeliveries(Ctx(), clock_.Now() - 1h);
  ASSERT_TRUE(rows) << rows.error().Message();
  auto summary = SummarizeDeliveries(*rows);
  ASSERT_EQ(summary.size(), 1u);
  // Both sessions were direct and came from one device with one user agent, so the summary holds
  // two plays as they are under a single device.
  EXPECT_EQ(summary[0].total.as_is, 2);
  ASSERT_EQ(summary[0].devices.size(), 1u);
  EXPECT_EQ(summary[0].devices[0].kind, "browser");
}

TEST_P(SessionsTest, UnknownAndEndedSessionsRefuseHeartbeats) {
  EXPECT_FALSE(Beat("never", "playing"));
  Open("a");
  // The heartbeat is needed for a row to exist; without it there would be no ended_at to read
  // below.
  ASSERT_TRUE(Beat("a", "playing", 100));
  tracker_->End(Ctx(), "a");
  // An explicit End is final. A session that merely lapsed could still be revived by a heartbeat.
  EXPECT_FALSE(Beat("a", "playing"));
  EXPECT_EQ(Ended(), std::vector<std::string>{"a"});
  EXPECT_NE(Text("select ended_at::text from play_sessions where id = 'a'"), "<null>");
  tracker_->End(Ctx(), "unknown");  // ignored
  EXPECT_EQ(Ended().size(), 1u);
}

TEST_P(SessionsTest, SilentSessionsLapseAndComeBack) {
  // Never started: dropped between 45 and 55 s, its id reaches the callbacks, nothing stored.
  Open("quiet");
  clock_.Advance(44s);
  tracker_->Expire(Ctx());
  EXPECT_TRUE(Ended().empty());
  // 44 s of silence was still tolerated; ten more make 54 s, which is past the limit.
  clock_.Advance(10s);
  tracker_->Expire(Ctx());
  EXPECT_EQ(Ended(), std::vector<std::string>{"quiet"});
  EXPECT_FALSE(Beat("quiet", "playing"));
  EXPECT_EQ(Count("select count(*) from play_sessions"), 0);

  // Started: it lapses, is stored as ended, and a heartbeat within the grace revives it.
  Open("b");
  ASSERT_TRUE(Beat("b", "playing", 60));
  clock_.Advance(50s);
  tracker_->Expire(Ctx());
  // A lapse reaches the callbacks too: "quiet" was the first id, "b" is the second.
  EXPECT_EQ(Ended().size(), 2u);
  EXPECT_NE(Text("select ended_at::text from play_sessions where id = 'b'"), "<null>");
  EXPECT_TRUE(tracker_->Streaming("b", file_.id)) << "a lapsed session keeps its streams";
  // Together with the 50 s above this makes six minutes of silence, counted from the last
  // heartbeat, and the session can still be revived.
  clock_.Advance(6min - 50s);
  ASSERT_TRUE(Beat("b", "playing", 70));
  // Writes the revived state out before the row is read, so that ended_at must be null again.
  tracker_->Flush(Ctx());
  EXPECT_EQ(Text("select ended_at::text from play_sessions where id = 'b'"), "<null>");

  // Eleven minutes after its last activity it is forgotten.
  clock_.Advance(50s);
  // At 50 s this lapses the session a second time. The later call, at eleven minutes in all, drops
  // it, after which neither heartbeats nor streams are accepted.
  tracker_->Expire(Ctx());
  clock_.Advance(11min - 50s);
  tracker_->Expire(Ctx());
  EXPECT_FALSE(Beat("b", "playing"));
  EXPECT_FALSE(tracker_->Streaming("b", file_.id));
}

// A gap between two heartbeats is credited by the state reported at its start, not at its end, and
// by ten seconds at most.
TEST_P(SessionsTest, WatchedTimeCountsCappedPlayingGaps) {
  Open("w");
  ASSERT_TRUE(Beat("w", "playing"));
  clock_.Advance(60s);
  ASSERT_TRUE(Beat("w", "paused"));  // +10 s: the gap began playing, capped
  clock_.Advance(30s);
  ASSERT_TRUE(Beat("w", "playing"));  // +0: the gap began paused
  clock_.Advance(4s);
  ASSERT_TRUE(Beat("w", "playing"));  // +4 s
  // Brings the play row up to date before its total is read: 10 + 0 + 4 = 14.
  tracker_->Flush(Ctx());
  EXPECT_EQ(Count("select cast(watched_s as integer) from plays where id = 'w'"), 14);
}

TEST_P(SessionsTest, ReportsAndTransfersInTheSnapshot) {
  Open("h", "hls");
  Open("pending", "hls");
  // Only sessions that have been heard from, or are warming, are shown.
  EXPECT_TRUE(tracker_->Snapshot().sessions.empty());
  // This session never sends a heartbeat, so warming alone has to bring it into the snapshot,
  // along with the worker's name.
  tracker_->Warming("pending", "w1");

  Client c;
  c.state = "playing";
  c.player = "hls.js";
  c.fragments = FragmentStats{
      .count = 4, .bytes = 1000000, .ms = 800, .ttfb_ms = 200, .max_ms = 300, .max_ttfb_ms = 90};
  ASSERT_TRUE(tracker_->Heartbeat(Ctx(), "h", c));
  // Carries neither a player nor fragments, to show that a sparse report does not wipe what an
  // earlier one said.
  Client later;
  later.state = "playing";
  ASSERT_TRUE(tracker_->Heartbeat(Ctx(), "h", later));

  tracker_->Transfer(
      "h", SegmentTransfer{.worker = "w1", .bytes = 1000000, .ttfb = 199ms, .total = 999ms});
  auto snap = tracker_->Snapshot();
  ASSERT_EQ(snap.sessions.size(), 2u);
  // Picks the sessions out by id, so the test does not depend on the snapshot's order.
  const Session* h = snap.sessions[0].id == "h" ? &snap.sessions[0] : &snap.sessions[1];
  const Session* p = h == &snap.sessions[0] ? &snap.sessions[1] : &snap.sessions[0];
  EXPECT_TRUE(p->warming);
  EXPECT_EQ(p->worker, "w1");
  EXPECT_EQ(h->client.player, "hls.js") << "a report without a player keeps the former one";
  // 1,000,000 bytes are 8,000,000 bits. The expected rates divide by one millisecond more than was
  // measured: 999 + 1 gives 8000 kbps to the client, and 999 - 199 + 1 = 801 ms is the divisor for
  // the worker's side.
  EXPECT_DOUBLE_EQ(h->link.api_to_client_kbps, 8000);
  EXPECT_DOUBLE_EQ(h->link.worker_ttfb_ms, 199);
  EXPECT_DOUBLE_EQ(h->link.worker_ttfb_max_ms, 199);
  EXPECT_DOUBLE_EQ(h->link.worker_to_api_kbps, 8000000.0 / 801);
  EXPECT_EQ(h->worker, "w1");

  // The folded fragment figures, as the first sample stored them.
  json first = json::parse(
      Text("select metrics from stream_samples where session_id = 'h' order by at limit 1"));
  // 8,000,000 bits in 800 ms make 10000 kbps, and 200 ms of waiting over 4 fragments average 50
  // ms. The maxima are passed on unchanged, and the raw fragment counters are left out.
  EXPECT_EQ(first["client"]["download_kbps"], 10000);
  EXPECT_EQ(first["client"]["fragment_ttfb_ms"], 50);
  EXPECT_EQ(first["client"]["fragment_ttfb_max_ms"], 90);
  EXPECT_EQ(first["client"]["fragment_max_ms"], 300);
  EXPECT_FALSE(first["client"].contains("fragments"));

  // At most 20 transfers are kept; the counters count them all.
  for (int i = 0; i < 20; ++i) {
    tracker_->Transfer("h", SegmentTransfer{.bytes = 10, .ttfb = 1ms, .total = 2ms});
  }
  snap = tracker_->Snapshot();
  // The assignment above replaced the vector that h pointed into, so h has to be looked up again.
  h = snap.sessions[0].id == "h" ? &snap.sessions[0] : &snap.sessions[1];
  // One transfer plus 20 small ones make 21 segments and 1,000,000 + 20 * 10 = 1,000,200 bytes.
  // The maximum covers kept transfers only, so it falls from 199 ms to 1 ms.
  EXPECT_EQ(h->link.segments, 21);
  EXPECT_EQ(h->link.bytes, 1000200);
  EXPECT_DOUBLE_EQ(h->link.worker_ttfb_max_ms, 1) << "the 1 MB transfer is no longer kept";
}

// No poll is made here, so the worker can only come from the hub's list of connections. It has to
// appear online, with zero sessions, instead of being left out until its first status.
TEST_P(SessionsTest, SnapshotListsConnectedWorkersNotYetPolled) {
  base::http::Router stand_in;
  ASSERT_TRUE(fleet_.Add("w1", stand_in.AsHandler()));
  auto snap = tracker_->Snapshot();
  ASSERT_EQ(snap.workers.size(), 1u);
  EXPECT_EQ(snap.workers[0].name, "w1");
  EXPECT_TRUE(snap.workers[0].online);
  nlohmann::ordered_json j = snap;
  EXPECT_EQ(j["workers"][0]["online"], true);
  EXPECT_EQ(j["workers"][0]["sessions"], 0);
}

TEST_P(SessionsTest, FailedEndIsWrittenByTheNextFlush) {
  Open("f");
  ASSERT_TRUE(Beat("f", "playing", 100));
  flaky_->fail = true;
  // The heartbeat is still accepted while the store is down; position 200 lives only in the
  // tracker for now.
  ASSERT_TRUE(Beat("f", "playing", 200));
  tracker_->End(Ctx(), "f");
  EXPECT_EQ(Text("select ended_at::text from play_sessions where id = 'f'"), "<null>");
  // A failed flush must not discard the pending end, or the next one would have nothing to write.
  tracker_->Flush(Ctx());  // still failing: kept for later
  flaky_->fail = false;
  tracker_->Flush(Ctx());
  EXPECT_NE(Text("select ended_at::text from play_sessions where id = 'f'"), "<null>");
  // The retry writes the latest position, 200, and not the 100 that was stored before the failure.
  EXPECT_EQ(Count("select cast(position_s as integer) from play_sessions where id = 'f'"), 200);
}

TEST_P(SessionsTest, SessionsBelongToTheirDeviceAndProfile) {
  Open("o");
  // An admin may act on another profile's session, but the device has to match even for an admin.
  struct {
    std::string user, device;
    bool admin;
    Tracker::Permit want;
  } cases[] = {
      {user_, "dev-1", false, Tracker::Permit::kAllowed},
      {"someone-else", "dev-1", false, Tracker::Permit::kForbidden},
      {"someone-else", "dev-1", true, Tracker::Permit::kAllowed},
      {user_, "dev-2", false, Tracker::Permit::kForbidden},
      {user_, "dev-2", true, Tracker::Permit::kForbidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tracker_->Check("o", c.user, c.device, c.admin), c.want) << c.user << c.device;
  }
  // An unknown id gets an answer of its own, distinct from a refusal.
  EXPECT_EQ(tracker_->Check("nope", user_, "dev-1", false), Tracker::Permit::kUnknown);
}

TEST_P(SessionsTest, CancellingRunFlushesOnce) {
  Open("r");
  ASSERT_TRUE(Beat("r", "playing", 10));
  // No heartbeat follows this transfer, so its 4096 bytes can reach the stored summary only
  // through the flush in Run.
  tracker_->Transfer("r", SegmentTransfer{.bytes = 4096, .ttfb = 5ms, .total = 10ms});
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::thread run([&tracker = *tracker_, ctx = ctx] { tracker.Run(ctx); });
  // Run may not even have begun when this happens, so it has to flush although its context is
  // already cancelled. The join makes sure that is done before the row is read.
  cancel();
  run.join();
  json summary = json::parse(Text("select summary from play_sessions where id = 'r'"));
  EXPECT_EQ(summary["link"]["bytes"], 4096);
}

}  // namespace

KAVRIN_STORE_ENGINES(SessionsTest);

}  // namespace kavrin::live
