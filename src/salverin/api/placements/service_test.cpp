/*
 * Checks which worker SessionService::Open picks for a session, or with what text it refuses,
 * against the store the fixture provides. A test first calls Arrange to replace the registered
 * workers, may then pin the service's clock with After, and reads the outcome through Place as one
 * string, a worker id or an error message. Placements stay in the store between calls, so later
 * expectations in a test build on earlier ones until Arrange deletes the workers. Since the
 * fixture is parameterised, the tests run once for each parameter it is instantiated with.
 */
#include "salverin/api/placements/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "salverin/api/placements/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::placements {
namespace {

using namespace std::chrono_literals;
namespace session = media::session;

// Signs whatever it is given with the same text, so no case here fails for want of an authority,
// as it would with a null signer.
class FixedSigner : public identity::GrantSigner {
 public:
  base::Result<std::string> Sign(std::string_view) override { return std::string("sig"); }
};

// A worker as a case arranges it: its report, slots and state.
struct WorkerSetup {
  std::string id;
  // Empty kinds and linked lists are filled in by Arrange, so a case can't describe a worker that
  // offers no kind or links to no client.
  store::SessionReport report;
  int64_t software_slots = 0;
  int64_t hardware_slots = 0;
  // Empty means no error. The cases expect a text here to keep vod off the worker but not live or
  // record.
  std::string media_error;
};

// copy decides whether the open needs a transcode slot, and codec is only the target of the
// encode: the source stays h264 in both cases.
session::Open Vod(const std::string& key, bool copy, const std::string& codec = "h264",
                  const std::string& reader = "") {
  session::Open o;
  o.kind = "vod";
  o.key = key;
  o.reader = reader;
  session::Track t;
  t.id = "v";
  // Must lie in a library the client follows: SetUp puts "films" under the media root "/media",
  // which gives /media/films.
  t.path = "/media/films/a.mkv";
  // Two segments, starting at 0 and 4 seconds and each 4 seconds long, make up the 8 seconds of
  // duration_s.
  t.boundaries = {0, 4};
  t.segment_seconds = 4;
  t.duration_s = 8;
  t.container = "fmp4";
  t.video = session::Video{.index = 0, .codec = "h264", .encode = {.copy = copy, .codec = codec}};
  o.vod = session::VOD{{t}};
  return o;
}

session::Open Live() {
  session::Open o;
  o.kind = "live";
  o.key = "ch5";
  o.tuners = {"10.0.0.5"};
  o.live = session::Live{"5.1", {{720, "3M", "4M", "6M"}}};
  return o;
}

session::Open Recording() {
  session::Open o;
  o.kind = "record";
  o.key = "rec-1";
  o.tuners = {"10.0.0.5"};
  // The path must be inside the folder that the recordings_folder option returns, here /media/tv.
  o.record = session::Record{
      .id = "1", .channel = "5.1", .path = "/media/tv/Pilot.ts", .until = base::Now() + 1h};
  return o;
}

class ServiceTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // looked for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(S().clients->Update(Ctx(), "kavrin",
                                    store::ClientPatch{.session_endpoint = "https://hub.test"}));
    store::Library lib;
    lib.id = "L";
    lib.name = "Films";
    lib.path = "films";
    ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
    ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "kavrin", "L"));
    svc_ = std::make_unique<SessionService>(
        placements::TestRepos(S()), NewSessionStore(Database().pool),
        std::make_shared<FixedSigner>(),
        ServiceOptions{.media_root = "/media",
                       .recordings_folder = [](std::string_view) -> std::optional<std::string> {
                         return "/media/tv";
                       },
                       .now =
                           [this] {
                             // Zero stands for the real clock. The value is read on each call, so
                             // After can move the time of a service that is already built.
                             const int64_t f = fixed_.load();
                             return f == 0 ? base::Now() : base::FromUnixNanos(f);
                           }});
  }

  // Only these workers, each fresh; deleting the old ones drops their placements too.
  void Arrange(const std::vector<WorkerSetup>& setups) {
    auto old = S().workers->List(Ctx());
    ASSERT_TRUE(old);
    for (const auto& w : *old) ASSERT_TRUE(S().workers->Delete(Ctx(), w.id));
    // A time pinned by an earlier After would be held against the heartbeats of the new workers.
    fixed_ = 0;
    for (WorkerSetup s : setups) {
      ASSERT_TRUE(S().workers->Upsert(Ctx(), s.id, "h", ""));
      ASSERT_TRUE(S().workers->SetEnabled(Ctx(), s.id, true));
      store::WorkerSettings set;
      set.software_slots = s.software_slots;
      set.hardware_slots = s.hardware_slots;
      ASSERT_TRUE(S().workers->UpdateSettings(Ctx(), s.id, set));
      // The default leaves out "record", so a case that places a recording has to name its kinds
      // itself.
      if (s.report.kinds.empty()) s.report.kinds = {"vod", "live"};
      if (s.report.linked.empty()) s.report.linked = {"kavrin"};
      ASSERT_TRUE(S().workers->SetSessions(Ctx(), s.id, s.report));
      ASSERT_TRUE(S().workers->SetMediaError(Ctx(), s.id, s.media_error));
    }
  }
  // The service's clock at d after the worker's last heartbeat.
  void After(const std::string& id, base::Duration d) {
    // Counting from the stored heartbeat gives exact ages without sleeping, such as 30 s and 31 s
    // on the two sides of kFreshHeartbeat.
    auto w = S().workers->GetByID(Ctx(), id);
    ASSERT_TRUE(w && *w);
    fixed_ = base::UnixNanos((*w)->last_seen_at + d);
  }
  // The chosen worker, or the refusal's text.
  std::string Place(const session::Open& o) {
    auto p = svc_->Open(Ctx(), "kavrin", o);
    return p ? p->worker : p.error().Message();
  }

  std::unique_ptr<SessionService> svc_;
  std::atomic<int64_t> fixed_{0};
};

TEST_P(ServiceTest, Choice) {
  // Against one software slot this worker is full: 1 slot less 1 running transcode leaves 0.
  const store::SessionReport busy_software{.software_transcodes = 1};
  struct Case {
    std::string name;
    std::vector<WorkerSetup> workers;
    session::Open open;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the cached key wins over more room",
       {{"a", {}, 0}, {"b", {.cached = {"k"}}, 2}},
       Vod("k", false),
       "b"},
      {"lower load wins", {{"a", {.readers = 3}}, {"b", {.readers = 1}}}, Vod("k", true), "b"},
      {"a copy needs no room", {{"a", busy_software, 1}}, Vod("k", true), "a"},
      {"a transcode needs room",
       {{"a", busy_software, 1}},
       Vod("k", false),
       "no worker can take the session (a: has no room for another transcode)"},
      {"an HEVC transcode needs a usable device",
       {{"a", {}, 0}},
       Vod("k", false, "hevc"),
       "no worker can take the session (a: has no room for another HEVC transcode)"},
      {"a media error keeps vod away",
       {{"a", {}, 0, 0, "share gone"}},
       Vod("k", true),
       "no worker can take the session (a: media_unavailable)"},
      {"a media error does not keep live away",
       {{"a", {.tuners = {"http://10.0.0.5"}}, 0, 0, "share gone"}},
       Live(),
       "a"},
      // A recording writes its folder; the worker checks that it can.
      {"a media error does not keep record away",
       {{"a", {.kinds = {"record"}, .tuners = {"http://10.0.0.5"}}, 0, 0, "/media/tv is empty"}},
       Recording(),
       "a"},
      {"live needs a reachable tuner",
       {{"a", {.tuners = {"http://10.0.0.6"}}}},
       Live(),
       "no worker can take the session (a: reaches none of the session's tuners)"},
      {"an unknown need",
       {{"a"}},
       [] {
         session::Open o = Vod("k", true);
         o.needs = {"dolby"};
         return o;
       }(),
       "no worker can take the session (a: can't meet need \"dolby\")"},
  };
  for (const Case& c : cases) {
    // The cases share the key "k". Deleting the workers drops the placement of the case before,
    // which would otherwise sway the choice.
    Arrange(c.workers);
    EXPECT_EQ(Place(c.open), c.want) << c.name;
  }
}

TEST_P(ServiceTest, ThirtySecondsIsStillFresh) {
  Arrange({{"a"}});
  After("a", 30s);
  EXPECT_EQ(Place(Vod("k", true)), "a");
  // The session was placed on this worker a moment ago, yet a stale heartbeat still rules it out:
  // a remembered placement does not override freshness.
  After("a", 31s);
  EXPECT_EQ(Place(Vod("k", true)), "no worker can take the session (a: no heartbeat for 31s)");
}

TEST_P(ServiceTest, AReopenKeepsItsWorkerWithoutRoomAndAReaderFollowsItsWorker) {
  Arrange({{"a", {}, 1}, {"b", {}, 1}});
  ASSERT_EQ(Place(Vod("k", false, "h264", "tv")), "a");
  // Now a has 1 of its 1 slots in use. The known key "k" may still return to it, while the new key
  // "k2" has to go to b.
  ASSERT_TRUE(S().workers->SetSessions(
      Ctx(), "a",
      store::SessionReport{.kinds = {"vod"}, .linked = {"kavrin"}, .software_transcodes = 1}));
  EXPECT_EQ(Place(Vod("k", false, "h264", "tv")), "a") << "placed sessions stay put";
  EXPECT_EQ(Place(Vod("k2", false, "h264", "tv")), "b") << "a has no room for a new one";
  // A copy of another title for the same viewer goes where the viewer already watches.
  ASSERT_TRUE(S().workers->SetSessions(
      Ctx(), "a", store::SessionReport{.kinds = {"vod"}, .linked = {"kavrin"}}));
  EXPECT_EQ(Place(Vod("k3", true, "h264", "tv")), "a");
}

TEST_P(ServiceTest, OpenPathsOutsideTheFollowedLibrariesOrWithANulAreRefused) {
  Arrange({{"a", {}, 1}});
  // The NUL case gives its length, 18 + 1 + 20 = 39 bytes, because a string built from the bare
  // pointer would end at the NUL and leave the accepted path of the first case.
  struct Case {
    std::string name, path;
    bool placed;
  } cases[] = {
      {"inside", "/media/films/a.mkv", true},
      {"another folder", "/etc/passwd", false},
      {"climbing out", "/media/films/../../etc/passwd", false},
      {"a NUL cutting it short", std::string("/media/films/a.mkv\0/../../../etc/passwd", 39),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key per case keeps the placement made for the first path from playing a part in the
    // others.
    session::Open o = Vod("k-" + c.name, true);
    o.vod->tracks[0].path = c.path;
    auto p = svc_->Open(Ctx(), "kavrin", o);
    ASSERT_EQ(static_cast<bool>(p), c.placed) << (p ? p->worker : p.error().Message());
    if (!c.placed) {
      EXPECT_TRUE(base::Is(p.error(), ErrInvalidSession)) << p.error().Message();
    }
  }
}

TEST_P(ServiceTest, ACoordinatorToldNoRecordingsFolderSaysWhatToSet) {
  Arrange({{"a", {.kinds = {"record"}, .tuners = {"http://10.0.0.5"}}, 1}});
  // recordings_folder is left as an empty std::function. Calling one throws
  // std::bad_function_call, so the service has to test it first and refuse the session with a
  // message.
  SessionService alone(placements::TestRepos(S()), NewSessionStore(Database().pool),
                       std::make_shared<FixedSigner>(), ServiceOptions{.media_root = "/media"});
  auto p = alone.Open(Ctx(), "kavrin", Recording());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrInvalidSession));
  EXPECT_NE(p.error().Message().find("set RECORDINGS_FOLDER"), std::string::npos)
      << p.error().Message();
  // The fixture's service places the same recording on the same worker, which shows that the
  // refusal came from the missing option.
  EXPECT_EQ(Place(Recording()), "a");
}

SALVERIN_STORE_ENGINES(ServiceTest);

}  // namespace
}  // namespace salverin::api::placements
