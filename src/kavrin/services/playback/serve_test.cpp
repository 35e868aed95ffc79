#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/playback/film_testing.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"
#include "kavrin/services/playback/wiring.h"

namespace kavrin::playback {
namespace {

namespace http = base::http;
using testing::FakeCatalogue;
using testing::FakeTracker;
using testing::FakeWorkers;
using testing::StandIn;

class ServedSubtitles : public Subtitles {
 public:
  std::string status = "pending";
  std::string error;
  std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context&, std::string_view) override {
    return {};
  }
  std::string State(const base::Context&, std::string_view, int64_t) override { return status; }
  base::Result<Extraction> Ensure(const base::Context&, int64_t, const store::MediaFile&) override {
    return Extraction{status, error};
  }
  base::Result<std::string> VTT(const base::Context&, std::string_view, int64_t) override {
    return std::string("WEBVTT\n\n");
  }
  base::Result<std::string> ExternalVTT(const base::Context&, std::string_view,
                                        const store::MediaFile&) override {
    return base::Error("gone");
  }
};

// A stand-in media worker: sessions it holds, the requests it saw, and a file for direct play.
struct FakeWorker {
  std::mutex mu;
  std::set<std::string> sessions;
  std::vector<std::string> seen;
  std::string file = std::string(1000, 'k');
  // Paths the worker answers 404 for (a file moved or gone).
  std::set<std::string> missing;
  // While held, every request waits before it is answered (kBeforeAnswer) or after the
  // answer's first bytes (kInBody), until Release or its caller goes.
  enum Hold { kNone, kBeforeAnswer, kInBody };
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  Hold hold = kNone;
  int held = 0, ever_held = 0;

  void HoldAll(Hold h) {
    std::lock_guard l(hold_mu);
    hold = h;
  }
  void Release() {
    std::lock_guard l(hold_mu);
    hold = kNone;
    hold_cv.notify_all();
  }
  // Waits until n requests are being held.
  bool Holding(int n) {
    std::unique_lock l(hold_mu);
    return hold_cv.wait_for(l, std::chrono::seconds(10), [&] { return held >= n; });
  }
  // Waits until no request is held.
  bool Idle() {
    std::unique_lock l(hold_mu);
    return hold_cv.wait_for(l, std::chrono::seconds(10), [&] { return held == 0; });
  }
  void Wait(http::Request& r) {
    std::unique_lock l(hold_mu);
    ++held;
    ++ever_held;
    hold_cv.notify_all();
    while (hold != kNone && !r.Ctx().Done()) {
      hold_cv.wait_for(l, std::chrono::milliseconds(20));
    }
    --held;
    hold_cv.notify_all();
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    Hold h;
    {
      std::lock_guard l(hold_mu);
      h = hold;
    }
    if (h == kBeforeAnswer) Wait(r);
    if (h == kInBody) {
      w.Headers().Set("Content-Type", "video/mp4");
      w.WriteHeader(200);
      (void)w.Write("start");
      (void)w.Flush();
      Wait(r);
      (void)w.Write("-end");
      return;
    }
    std::string line =
        r.method + " " + r.url.path + (r.url.raw_query.empty() ? "" : "?" + r.url.raw_query);
    std::lock_guard lock(mu);
    seen.push_back(line);
    if (r.method == "PUT") {
      sessions.insert(r.url.path.substr(std::string("/hls/sessions/").size()));
      w.WriteHeader(204);
      return;
    }
    if (r.url.path == "/file") {
      if (missing.contains(r.url.Query().Get("path"))) {
        http::WriteError(w, "no such file", 404);
        return;
      }
      auto src = http::StringSource(file);
      http::ServeContent(w, r, {.name = "f.mp4"}, *src);
      return;
    }
    std::string rest = r.url.path.substr(std::string("/hls/sessions/").size());
    std::string id = rest.substr(0, rest.find('/'));
    if (!sessions.contains(id)) {
      http::WriteError(w, "no such session", 404);
      return;
    }
    w.Headers().Set("Content-Type", "video/mp4");
    w.WriteHeader(200);
    (void)w.Write("segment:" + rest);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct ServeRig {
  FakeWorker fake;
  StandIn worker{[this](http::ResponseWriter& w, http::Request& r) { fake.Serve(w, r); }};
  FakeCatalogue catalogue;
  std::shared_ptr<FakeWorkers> workers = std::make_shared<FakeWorkers>();
  // Workers through a real tunnel in place of the fake ones, when set.
  std::shared_ptr<Workers> tunnel_workers;
  FakeTracker tracker;
  ServedSubtitles subs;
  settings::Settings settings = settings::Defaults(std::chrono::hours(6));
  std::string mirror;
  std::string mirror_key;
  std::function<std::string(const base::Context&, std::string_view, std::string_view)> iframes;
  int max_waiting = 0;
  base::NowFunc now;
  std::unique_ptr<Service> service;
  http::Router router;
  std::unique_ptr<StandIn> api;
  // Bounded, so a relay held that should have been refused fails the test instead of hanging it.
  http::Client client{{.timeout = std::chrono::seconds(20)}};

  ServeRig() {
    store::MediaFile f = testing::FilmFile(/*with_subtitle=*/true);
    catalogue.files["f"] = f;
    store::MediaFile raw = f;
    raw.id = "raw";
    raw.probe.reset();
    catalogue.files["raw"] = raw;
    workers->workers = {worker.AsWorker("w1")};
  }
  void Start() {
    service =
        std::make_unique<Service>(Options{.catalogue = &catalogue,
                                          .workers = tunnel_workers ? tunnel_workers : workers,
                                          .settings = [this] { return settings; },
                                          .live = &tracker,
                                          .subtitles = &subs,
                                          .mirror = mirror,
                                          .mirror_key = mirror_key,
                                          .now = now,
                                          .new_id = [] { return std::string(24, 'a'); },
                                          .iframes = iframes,
                                          .max_waiting_relays = max_waiting});
    Service* s = service.get();
    router.Get("/hls/{id}/{variant}/{name}", [s](http::ResponseWriter& w, http::Request& r) {
      s->ServeSegment(w, r, r.PathValue("id"), r.PathValue("variant"), r.PathValue("name"));
    });
    router.Get("/stream/{id}/{name}", [s](http::ResponseWriter& w, http::Request& r) {
      s->ServeFile(w, r, r.PathValue("id"));
    });
    router.Get("/files/{id}/subtitles/{track}", [s](http::ResponseWriter& w, http::Request& r) {
      s->ServeSubtitle(w, r, r.PathValue("id"), r.PathValue("track"));
    });
    api = std::make_unique<StandIn>(router.AsHandler());
  }
  ~ServeRig() {
    if (service) service->WaitWarmups();
  }
  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Reply Get(const std::string& path, std::string range = "") {
    http::Request req;
    req.url = *http::ParseURL(api->Url() + path);
    if (!range.empty()) req.header.Set("Range", range);
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) return {};
    Reply out{resp->status, resp->header, ""};
    if (auto b = resp->ReadBody()) out.body = *b;
    return out;
  }
};

std::string AudioID(ServeRig& rig) {
  store::MediaFile f = rig.catalogue.files["f"];
  return rig.service->FileManifest(base::Context::Background(), f).audio.front().id;
}

TEST(Segments, DroppedSessionIsSetUpAgain) {
  ServeRig rig;
  rig.Start();
  std::string audio = AudioID(rig);
  auto first = rig.Get("/hls/f/" + audio + "/init.mp4?s=abc");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "segment:f-" + audio + "/init.mp4");
  // The worker forgets the session: one 404, a forced PUT, one more fetch.
  rig.fake.sessions.clear();
  size_t before = rig.fake.Seen().size();
  auto again = rig.Get("/hls/f/" + audio + "/seg0.m4s?s=abc");
  EXPECT_EQ(again.status, 200);
  auto seen = rig.fake.Seen();
  std::vector<std::string> tail(seen.begin() + before, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GET /hls/sessions/f-" + audio + "/seg0.m4s",
                                            "PUT /hls/sessions/f-" + audio,
                                            "GET /hls/sessions/f-" + audio + "/seg0.m4s"}));
  ASSERT_EQ(rig.tracker.transfers.size(), 2u);
  EXPECT_EQ(rig.tracker.transfers[1].first, "abc");
  EXPECT_EQ(rig.tracker.transfers[1].second.worker, "w1");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/hls/f/zz/seg0.m4s", 404, "unknown quality: \"zz\"\n"},
      {"/hls/raw/" + audio + "/seg0.m4s", 409, "file has not been probed yet\n"},
      {"/hls/nope/" + audio + "/seg0.m4s", 404, ""},
      {"/hls/f/" + audio + "/seg0.m4s?fresh=..", 400, ""},
  };
  for (const Case& c : cases) {
    auto got = rig.Get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.path;
    }
  }
  rig.workers->workers.clear();
  EXPECT_EQ(rig.Get("/hls/f/" + audio + "/seg1.m4s").status, 503);
}

// A file replaced under an open session (a run put a new version in its place) describes
// another session: the worker is given it again, and the next segment comes from the new file.
TEST(Segments, AReplacedFileIsDescribedToTheWorkerAgain) {
  ServeRig rig;
  rig.Start();
  std::string audio = AudioID(rig);
  const std::string put = "PUT /hls/sessions/f-" + audio;
  auto puts = [&] {
    auto seen = rig.fake.Seen();
    return std::count(seen.begin(), seen.end(), put);
  };
  ASSERT_EQ(rig.Get("/hls/f/" + audio + "/seg0.m4s?s=abc").status, 200);
  ASSERT_EQ(rig.Get("/hls/f/" + audio + "/seg1.m4s?s=abc").status, 200);
  EXPECT_EQ(puts(), 1) << "an unchanged session is described once";

  store::MediaFile& f = rig.catalogue.files["f"];
  f.path = "/media/Film (2001).mkv";
  f.size_bytes += 1000;
  f.content_version += 1;
  auto next = rig.Get("/hls/f/" + audio + "/seg2.m4s?s=abc");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(puts(), 2);
  auto seen = rig.fake.Seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], put);
  EXPECT_EQ(seen.back(), "GET /hls/sessions/f-" + audio + "/seg2.m4s");
}

TEST(Direct, RangeIsRelayedAndMirrorRedirects) {
  ServeRig rig;
  rig.Start();
  auto got = rig.Get("/stream/f/gen-1080.mp4?s=abc", "bytes=0-99");
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(got.body.size(), 100u);
  ASSERT_EQ(rig.tracker.transfers.size(), 1u);
  EXPECT_EQ(rig.tracker.transfers[0].second.variant, "original");
  EXPECT_EQ(rig.tracker.transfers[0].second.bytes, 100);

  // With a mirror, a signed redirect that the mirror accepts, even with no worker connected.
  ServeRig mirrored;
  mirrored.mirror = "http://nas:8080";
  mirrored.mirror_key = std::string(32, 'k');
  mirrored.workers->workers.clear();
  mirrored.Start();
  auto moved = mirrored.Get("/stream/f/x.mp4");
  EXPECT_EQ(moved.status, 302);
  std::string location = moved.header.Get("Location");
  const std::string want = "http://nas:8080/media/m/Films/gen-1080.mp4?exp=";
  ASSERT_EQ(location.substr(0, want.size()), want) << location;
  std::string path = "/media/m/Films/gen-1080.mp4";
  std::string query = location.substr(location.find('?') + 1);
  EXPECT_TRUE(CheckMirrorURL(mirrored.mirror_key, path, query, base::Now()));
  EXPECT_TRUE(CheckMirrorURL(mirrored.mirror_key, path, query,
                             base::Now() + kMirrorURLLife - std::chrono::seconds(5)));
  EXPECT_FALSE(CheckMirrorURL(mirrored.mirror_key, path, query,
                              base::Now() + kMirrorURLLife + std::chrono::seconds(5)));
  EXPECT_TRUE(mirrored.tracker.transfers.empty());

  // A mirror without a key is never handed an unsigned address.
  ServeRig keyless;
  keyless.mirror = "http://nas:8080";
  keyless.Start();
  auto refused = keyless.Get("/stream/f/x.mp4");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.header.Get("Location"), "");
}

// A worker that stops answering holds only as many relays as the cap: the next ones, direct
// or segments, are refused at once, and once it answers again the held ones finish and every
// place is given back.
// The file a play reads is kept for its next ranges; one the worker no longer has at the kept
// path is read from the catalogue again, and asked for at its new path where it moved.
TEST(Direct, AKeptFileThatMovedIsAskedForAtItsNewPath) {
  struct Case {
    std::string name;
    std::string moved_to;  // empty: the file is gone, its row unchanged
    int want;
  } cases[] = {
      {"moved", "/m/Films/Renamed/gen-1080.mp4", 206},
      {"gone", "", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServeRig rig;
    rig.Start();
    const std::string old_path = rig.catalogue.files["f"].path;
    ASSERT_EQ(rig.Get("/stream/f/x.mp4?s=abc", "bytes=0-9").status, 206);
    {
      std::lock_guard lock(rig.fake.mu);
      rig.fake.missing.insert(old_path);
      rig.fake.seen.clear();
    }
    if (!tc.moved_to.empty()) rig.catalogue.files["f"].path = tc.moved_to;
    auto got = rig.Get("/stream/f/x.mp4?s=abc", "bytes=10-19");
    EXPECT_EQ(got.status, tc.want);
    std::vector<std::string> want = {"GET /file?play=1&path=" + http::QueryEscape(old_path) +
                                     "&s=abc"};
    if (!tc.moved_to.empty()) {
      want.push_back("GET /file?play=1&path=" + http::QueryEscape(tc.moved_to) + "&s=abc");
      EXPECT_EQ(got.body, std::string(10, 'k'));
    }
    EXPECT_EQ(rig.fake.Seen(), want);
  }
}

// A film replaced under a play (the farm's result at a new path, the original moved away): the
// session goes on asking its worker for the file it opened, where the worker keeps it, until the
// session has been idle half an hour; a new session, and one without a name, read the film as it
// is now.
TEST(Direct, ASessionKeepsAskingForTheFileItOpened) {
  ServeRig rig;
  std::atomic<int64_t> clock_s{0};
  const base::Time t0 = base::Now();
  rig.now = [&] { return t0 + std::chrono::seconds(clock_s.load()); };
  rig.Start();
  const std::string old_path = rig.catalogue.files["f"].path;
  const std::string new_path = "/m/Films/gen-1080.mkv";
  auto asked = [&](const std::string& path, const std::string& session) {
    return "GET /file?play=1&path=" + http::QueryEscape(path) +
           (session.empty() ? "" : "&s=" + session);
  };
  auto last = [&] {
    auto seen = rig.fake.Seen();
    return seen.empty() ? "" : seen.back();
  };
  ASSERT_EQ(rig.Get("/stream/f/x.mp4?s=abc", "bytes=0-9").status, 206);
  EXPECT_EQ(last(), asked(old_path, "abc"));
  EXPECT_EQ(rig.service->HeldPlays(), 1u);
  rig.catalogue.files["f"].path = new_path;
  clock_s = 11;  // the catalogue's row is read again after this

  struct Step {
    const char* name;
    int64_t at_s;
    std::string query, path, session;
  } steps[] = {
      {"the same session", 20, "?s=abc", old_path, "abc"},
      {"a new session", 21, "?s=def", new_path, "def"},
      {"no session", 22, "", new_path, ""},
      {"a name no session has", 23, "?s=.x", new_path, ""},
      {"the first session 29 min later", 20 + 29 * 60, "?s=abc", old_path, "abc"},
      {"the first session idle 30 min", 20 + 59 * 60, "?s=abc", new_path, "abc"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    clock_s = st.at_s;
    auto got = rig.Get("/stream/f/x.mp4" + st.query, "bytes=10-19");
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(last(), asked(st.path, st.session));
  }
  // Sweeping lets go of every play idle for the time.
  EXPECT_EQ(rig.service->HeldPlays(), 2u);
  clock_s = 20 + 59 * 60 + 30 * 60;
  rig.service->SweepHeld();
  EXPECT_EQ(rig.service->HeldPlays(), 0u);
}

TEST(Direct, AStalledWorkerHoldsNoMoreRelaysThanItsCap) {
  for (auto hold : {FakeWorker::kBeforeAnswer, FakeWorker::kInBody}) {
    SCOPED_TRACE(hold == FakeWorker::kBeforeAnswer ? "before the answer" : "in the body");
    ServeRig rig;
    rig.max_waiting = 3;
    rig.Start();
    std::string audio = AudioID(rig);
    ASSERT_EQ(rig.Get("/hls/f/" + audio + "/init.mp4").status, 200);
    rig.fake.HoldAll(hold);
    std::vector<ServeRig::Reply> held(3);
    std::vector<std::thread> players;
    for (size_t i = 0; i < held.size(); ++i) {
      players.emplace_back([&, i] { held[i] = rig.Get("/stream/f/x.mp4"); });
    }
    ASSERT_TRUE(rig.fake.Holding(3));
    // A relay whose answer started counts again once its body waits for the worker's next bytes.
    if (hold == FakeWorker::kInBody) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string& path :
         {std::string("/stream/f/x.mp4"), "/hls/f/" + audio + "/seg1.m4s"}) {
      auto refused = rig.Get(path);
      EXPECT_EQ(refused.status, 503) << path;
      EXPECT_EQ(refused.body, "the media worker is not answering\n") << path;
      EXPECT_EQ(refused.header.Get("Retry-After"), "5") << path;
    }
    rig.fake.Release();
    for (auto& p : players) p.join();
    for (const auto& got : held) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, hold == FakeWorker::kInBody ? "start-end" : rig.fake.file);
    }
    // Answered, refused and failed relays all gave their places back.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rig.Get("/stream/f/x.mp4", "bytes=0-9").status, 206) << i;
      EXPECT_EQ(rig.Get("/hls/f/" + audio + "/seg2.m4s").status, 200) << i;
    }
  }
}

// Before the household has a library the server's own worker is given no folder, yet it is the
// one that lists the media root's folders for the first library; a joined node given none is
// never chosen.
TEST(Direct, TheServersOwnWorkerIsChosenBeforeAnyLibraryANodeWithoutFoldersNever) {
  workers::testing::Fleet fleet;
  ASSERT_TRUE(fleet.Ok());
  auto ok = [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); };
  ASSERT_TRUE(fleet.AddNode("node", ok));
  fleet.Hub().SetRoots("node", std::vector<std::string>{});
  EXPECT_FALSE(fleet.Hub().Pick());
  ASSERT_TRUE(fleet.Add("local", ok));
  fleet.Hub().SetRoots("local", std::vector<std::string>{});
  auto picked = fleet.Hub().Pick();
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)->name, "local");
  // A file still goes to nobody: neither may read it.
  EXPECT_FALSE(fleet.Hub().PickFor("/m/Films/x.mp4"));
}

// Through the real tunnel: a file goes only to a worker that may read its folder, the server's
// own before a joined node; a joined node given no folder never learns a path, not even while
// the local worker restarts; a worker that does not answer hands the request to the next one.
TEST(Direct, OnlyAWorkerThatCanReadTheFileGetsItAndANextOneTakesOverASilentOne) {
  workers::testing::Fleet fleet;
  ASSERT_TRUE(fleet.Ok());
  std::mutex mu;
  std::vector<std::string> node_heard;
  std::atomic<int> stuck_asked{0};
  auto file = [](std::string body) {
    return [body](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path != "/file") return http::WriteText(w, 404, "no");
      http::WriteText(w, 200, body);
    };
  };
  // A joined node that answers nothing, its health checks included.
  ASSERT_TRUE(fleet.AddNode("node1", [&](http::ResponseWriter&, http::Request& r) {
    {
      std::lock_guard l(mu);
      node_heard.push_back(r.url.RequestURI());
    }
    while (r.Ctx().Sleep(std::chrono::milliseconds(50))) {
    }
  }));
  fleet.Hub().SetRoots("node1", std::nullopt);
  // And one that answers whatever it is asked, but was given no folder either.
  ASSERT_TRUE(fleet.AddNode("node2", [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu);
      node_heard.push_back(r.url.RequestURI());
    }
    if (r.url.path == "/healthz") return w.WriteHeader(204);
    http::WriteText(w, 200, "node bytes");
  }));
  // Connected first, it is the first choice; it takes requests but never answers them.
  ASSERT_TRUE(fleet.Add("stuck", [&](http::ResponseWriter&, http::Request& r) {
    ++stuck_asked;
    while (r.Ctx().Sleep(std::chrono::milliseconds(50))) {
    }
  }));
  ASSERT_TRUE(fleet.Add("local", file("local bytes")));

  ServeRig rig;
  rig.tunnel_workers = TunnelWorkers(fleet.SharedHub());
  rig.Start();
  auto got = rig.Get("/stream/f/x.mp4");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "local bytes");
  EXPECT_EQ(stuck_asked.load(), 1);

  // Only the local worker may read the film's folder; a file elsewhere goes to nobody.
  fleet.Hub().SetRoots("stuck", std::vector<std::string>{"/other"});
  fleet.Hub().SetRoots("local", std::vector<std::string>{"/m/Films"});
  EXPECT_EQ(rig.Get("/stream/f/x.mp4").body, "local bytes");
  EXPECT_EQ(stuck_asked.load(), 1);
  fleet.Hub().SetRoots("local", std::vector<std::string>{"/m/Series"});
  EXPECT_EQ(rig.Get("/stream/f/x.mp4").status, 503);

  // The local worker restarts: while it is away nobody is asked, then it serves again.
  fleet.Hub().Drop("local");
  EXPECT_EQ(rig.Get("/stream/f/x.mp4").status, 503);
  ServeRig::Reply again;
  for (int i = 0; i < 300 && again.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = rig.Get("/stream/f/x.mp4");
  }
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "local bytes");
  std::lock_guard l(mu);
  for (const auto& heard : node_heard) EXPECT_EQ(heard, "/healthz");
}

// A direct play that comes before the server's own worker has connected waits for it (and for
// its folders) instead of answering "no worker connected"; one that only a connected worker
// cannot read is answered at once.
TEST(Direct, APlayBeforeTheFirstWorkerConnectsWaitsForIt) {
  ServeRig rig;
  workers::testing::Fleet fleet;  // ends before the rig's requests' handlers
  ASSERT_TRUE(fleet.Ok());
  rig.tunnel_workers = TunnelWorkers(fleet.SharedHub(), nullptr, std::chrono::seconds(20));
  rig.Start();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fleet.Hub().SetRoots("local", std::vector<std::string>{"/m/Films"});
    EXPECT_TRUE(fleet.Add("local", [](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path != "/file") return http::WriteText(w, 404, "no");
      http::WriteText(w, 200, "local bytes");
    }));
  });
  auto got = rig.Get("/stream/f/x.mp4");
  later.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "local bytes");

  fleet.Hub().SetRoots("local", std::vector<std::string>{"/m/Series"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.Get("/stream/f/x.mp4").status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A player that leaves while its relay waits on a stalled worker gives its place back.
TEST(Direct, APlayerThatLeavesFreesItsPlace) {
  ServeRig rig;
  rig.max_waiting = 1;
  rig.Start();
  rig.fake.HoldAll(FakeWorker::kBeforeAnswer);
  http::Client impatient({.timeout = std::chrono::milliseconds(300)});
  auto play = [&] {
    http::Request req;
    req.url = *http::ParseURL(rig.api->Url() + "/stream/f/x.mp4");
    auto resp = impatient.Do(base::Context::Background(), req);
    return resp ? resp->status : 0;
  };
  EXPECT_EQ(play(), 0);
  // The worker sees the relay end, and the next play waits on it again instead of being refused.
  ASSERT_TRUE(rig.fake.Idle());
  EXPECT_EQ(play(), 0);
  ASSERT_TRUE(rig.fake.Idle());
  EXPECT_EQ(rig.fake.ever_held, 2);
  rig.fake.Release();
  EXPECT_EQ(rig.Get("/stream/f/x.mp4").status, 200);
}

TEST(Subtitles, ExtractionStates) {
  ServeRig rig;
  rig.Start();
  auto pending = rig.Get("/files/f/subtitles/s2.vtt");
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.header.Get("Retry-After"), "5");
  EXPECT_EQ(pending.body, "");
  rig.subs.status = "failed";
  rig.subs.error = "boom";
  auto failed = rig.Get("/files/f/subtitles/s2.vtt");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "subtitle extraction failed: boom\n");
  rig.subs.status = "ready";
  for (std::string path :
       {"/files/f/subtitles/s2.vtt", "/files/f/subtitles/s2", "/hls/f/s2/seg9.m4s"}) {
    auto ok = rig.Get(path);
    EXPECT_EQ(ok.status, 200) << path;
    EXPECT_EQ(ok.header.Get("Content-Type"), "text/vtt; charset=utf-8") << path;
    EXPECT_EQ(ok.body, "WEBVTT\n\n") << path;
  }
  EXPECT_EQ(rig.Get("/files/f/subtitles/s9.vtt").status, 404);
}

TEST(Playlists, MasterAndMedia) {
  ServeRig rig;
  rig.subs.status = "ready";
  rig.Start();
  auto ctx = base::Context::Background();
  auto master = rig.service->Master(ctx, "f", "", "abc", "", "", nullptr);
  ASSERT_TRUE(master) << master.error().Message();
  EXPECT_NE(master->find("/index.m3u8?s=abc"), std::string::npos) << *master;

  EXPECT_EQ(master->find("I-FRAME"), std::string::npos) << *master;

  // The preview service's I-frame line closes the master playlist once its track is built.
  ServeRig trick;
  std::vector<std::string> asked;
  trick.iframes = [&](const base::Context&, std::string_view id, std::string_view uri) {
    asked.push_back(std::string(id) + " " + std::string(uri));
    return asked.size() == 1 ? std::string()
                             : "#EXT-X-I-FRAME-STREAM-INF:URI=\"" + std::string(uri) + "\"\n";
  };
  trick.Start();
  auto first = trick.service->Master(ctx, "f", "", "abc", "", "", nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->find("I-FRAME"), std::string::npos) << *first;
  auto second = trick.service->Master(ctx, "f", "", "abc", "", "", nullptr);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(
      second->ends_with("\n#EXT-X-I-FRAME-STREAM-INF:URI=\"/kavrin/v1/files/f/iframes.m3u8\"\n"))
      << *second;
  EXPECT_EQ(asked, (std::vector<std::string>{"f /kavrin/v1/files/f/iframes.m3u8",
                                             "f /kavrin/v1/files/f/iframes.m3u8"}));

  auto unknown = rig.service->Master(ctx, "f", "zz", "abc", "", "", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown quality: \"zz\"");
  EXPECT_EQ(StatusOf(unknown.error()), 404);

  hls::Manifest full = rig.service->FileManifest(ctx, rig.catalogue.files["f"]);
  ASSERT_FALSE(full.variants.empty());
  auto media = rig.service->MediaPlaylist(ctx, "f", full.variants.front().id, "abc", "t");
  ASSERT_TRUE(media) << media.error().Message();
  EXPECT_NE(media->find("init.mp4?fresh=t&s=abc"), std::string::npos) << *media;
  EXPECT_NE(media->find("seg0.m4s?fresh=t&s=abc"), std::string::npos) << *media;

  auto sub = rig.service->MediaPlaylist(ctx, "f", "s2", "abc", "");
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_NE(sub->find("full.vtt?s=abc"), std::string::npos) << *sub;

  EXPECT_TRUE(base::Is(rig.service->MediaPlaylist(ctx, "raw", "s2", "", "").error(), ErrNotProbed));
}

TEST(Info, ModesAndWarmUp) {
  ServeRig rig;
  rig.Start();
  auto ctx = base::Context::Background();
  Service::Viewer direct_viewer{.user_id = "u", .player = hls::ParsePlayer("h264,aac")};
  auto text = rig.service->Info(ctx, "f", "", direct_viewer);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(j["mode"], "direct") << j.dump();
  EXPECT_TRUE(j.contains("direct_url"));
  EXPECT_TRUE(j.contains("master_url"));
  EXPECT_EQ(j["qualities"], nlohmann::ordered_json::array());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file_id", "session_id", "kind", "mode", "direct_url",
                                      "master_url", "qualities", "audio", "subtitles", "container",
                                      "duration_s", "title", "up_next", "reasons"}));
  EXPECT_TRUE(rig.fake.Seen().empty());  // direct play warms nothing

  auto bare = nlohmann::json::parse(*rig.service->Info(ctx, "f", "", Service::Viewer{}));
  EXPECT_EQ(bare["master_url"], "/kavrin/v1/hls/f/master.m3u8?s=" + std::string(24, 'a'));

  // A player limited to 720 lines gets HLS, and the first segments are warmed once per 30 s.
  Service::Viewer hls_viewer{.player = hls::ParsePlayer("h264,aac,max720")};
  auto h = nlohmann::json::parse(*rig.service->Info(ctx, "f", "", hls_viewer));
  EXPECT_EQ(h["mode"], "hls");
  EXPECT_TRUE(h["direct"].contains("why"));
  EXPECT_FALSE(h["qualities"].empty());
  rig.service->WaitWarmups();
  auto seen = rig.fake.Seen();
  ASSERT_GE(seen.size(), 3u);
  // The play information names the rung warmed, which the player starts on.
  ASSERT_TRUE(h["start_variant"].is_string()) << h.dump();
  EXPECT_EQ(seen[0], "PUT /hls/sessions/f-" + h["start_variant"].get<std::string>());
  bool offered = false;
  for (const auto& q : h["qualities"]) offered = offered || q["id"] == h["start_variant"];
  EXPECT_TRUE(offered) << h.dump();
  // The segment first, so that the worker's run starts there and brings the initialisation
  // segment with it.
  EXPECT_TRUE(seen[1].ends_with("/seg0.m4s?warm=1")) << seen[1];
  EXPECT_TRUE(seen[2].ends_with("/init.mp4?warm=1")) << seen[2];
  (void)rig.service->Info(ctx, "f", "", hls_viewer);
  rig.service->WaitWarmups();
  EXPECT_EQ(rig.fake.Seen().size(), seen.size());

  auto unprobed = rig.service->Info(ctx, "raw", "", hls_viewer);
  ASSERT_FALSE(unprobed);
  EXPECT_EQ(StatusOf(unprobed.error()), 409);
  EXPECT_EQ(rig.tracker.started.size(), 4u);  // nothing registered for the unprobed file
}

TEST(Info, ResumePosition) {
  for (auto [pos, completed, want] : std::initializer_list<std::tuple<double, bool, double>>{
           {4.9, false, 0}, {5.0, false, 5}, {600, true, 0}}) {
    ServeRig rig;
    rig.catalogue.progress = Catalogue::Progress{.position_s = pos, .completed = completed};
    rig.Start();
    auto ctx = base::Context::Background();
    EXPECT_EQ(rig.service->ResumePosition(ctx, "u", rig.catalogue.files["f"]), want) << pos;
    // The play information leaves "resume_s" out rather than offering to resume at 0.
    auto text = rig.service->Info(ctx, "f", "", Service::Viewer{.user_id = "u"});
    ASSERT_TRUE(text) << text.error().Message();
    auto j = nlohmann::json::parse(*text);
    EXPECT_EQ(j.contains("resume_s"), want > 0) << pos;
    if (want > 0) {
      EXPECT_EQ(j["resume_s"], want) << pos;
    }
  }
}

// The segment that holds a position in a media playlist: its name.
std::string SegmentHolding(const std::string& playlist, double position) {
  std::istringstream in(playlist);
  std::string line;
  double start = 0, length = 0;
  bool have = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#EXTINF:")) {
      length = std::stod(line.substr(8));
      have = true;
    } else if (have && !line.empty() && line[0] != '#') {
      if (position < start + length) return line.substr(0, line.find('?'));
      start += length;
      have = false;
    }
  }
  return "";
}

// A play warms the segment it starts in, on every warmed rendition, and the initialisation
// segment after it: where the player says it starts, else where the profile left off.
TEST(Info, APlayWarmsWhereItStarts) {
  struct Case {
    std::string name;
    std::optional<double> progress, start_s;
    double at;
  };
  for (const Case& c : std::vector<Case>{{"resumed", 13, std::nullopt, 13},
                                         {"started over", 13, 0, 0},
                                         {"started by the player", std::nullopt, 9, 9},
                                         {"from the start", std::nullopt, std::nullopt, 0}}) {
    ServeRig rig;
    if (c.progress) {
      rig.catalogue.progress = Catalogue::Progress{.position_s = *c.progress, .completed = false};
    }
    rig.Start();
    auto ctx = base::Context::Background();
    Service::Viewer viewer{.user_id = "u", .player = hls::ParsePlayer("h264,aac,max720")};
    viewer.start_s = c.start_s;
    auto j = nlohmann::json::parse(*rig.service->Info(ctx, "f", "", viewer));
    ASSERT_EQ(j["mode"], "hls") << c.name;
    // The offer to resume is the profile's, whatever the player asked.
    EXPECT_EQ(j.value("resume_s", 0.0), c.progress.value_or(0)) << c.name;
    rig.service->WaitWarmups();
    std::vector<std::string> warmed;
    for (const std::string& req : rig.fake.Seen()) {
      if (req.ends_with("?warm=1")) warmed.push_back(req);
    }
    std::vector<std::string> want;
    std::set<std::string> renditions;
    for (const std::string& req : warmed) {
      // "GET /hls/sessions/<session>/<name>?warm=1"
      std::string session = req.substr(18, req.rfind('/') - 18);
      if (!renditions.insert(session).second) continue;
      std::string rendition = session.substr(2);  // "f-<rendition>"
      auto media = rig.service->MediaPlaylist(ctx, "f", rendition, "", "");
      ASSERT_TRUE(media) << rendition << ": " << media.error().Message();
      std::string seg = SegmentHolding(*media, c.at);
      ASSERT_FALSE(seg.empty()) << *media;
      if (c.at > 0) {
        ASSERT_NE(seg, "seg0.m4s") << c.name;
      }
      want.push_back("GET /hls/sessions/" + session + "/" + seg + "?warm=1");
      want.push_back("GET /hls/sessions/" + session + "/init.mp4?warm=1");
    }
    EXPECT_GE(renditions.size(), 2u) << c.name;  // the first variant and its audio
    EXPECT_EQ(warmed, want) << c.name;
  }
}

TEST(Info, MirrorMakesEveryPlayDirect) {
  ServeRig rig;
  rig.mirror = "http://nas:8080";
  rig.mirror_key = std::string(32, 'k');
  rig.Start();
  // A player that could never play the file as it is still plays it from the mirror.
  Service::Viewer small{.player = hls::ParsePlayer("h264,aac,max720")};
  auto text = rig.service->Info(base::Context::Background(), "f", "", small);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["mode"], "direct") << j.dump();
  EXPECT_EQ(j["direct_url"], "/kavrin/v1/stream/f/gen-1080.mp4?s=" + std::string(24, 'a'));
  EXPECT_FALSE(j.contains("master_url"));
  EXPECT_FALSE(j.contains("direct"));
  EXPECT_EQ(j["qualities"], nlohmann::json::array());
  rig.service->WaitWarmups();
  EXPECT_TRUE(rig.fake.Seen().empty());  // nothing to warm
}

}  // namespace
}  // namespace kavrin::playback
