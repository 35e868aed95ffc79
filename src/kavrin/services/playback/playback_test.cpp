#include "kavrin/services/playback/playback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/playback/testing.h"

namespace kavrin::playback {
namespace {

namespace http = base::http;
using testing::FakeCatalogue;
using testing::FakeTracker;
using testing::FakeWorkers;
using testing::StandIn;

// The video stream comes first and the audio second; the audio-only case depends on that order
// when it erases the first stream.
media::Info Film(double duration) {
  media::Info info;
  info.container = "mkv";
  info.duration_s = duration;
  info.size_bytes = 10 << 20;
  media::Stream v;
  v.index = 0;
  v.kind = "video";
  v.codec = "h264";
  v.profile = "High";
  v.level = 40;
  v.width = 1920;
  v.height = 1080;
  v.frame_rate = 24;
  v.pix_fmt = "yuv420p";
  v.bit_depth = 8;
  media::Stream a;
  a.index = 1;
  a.kind = "audio";
  a.codec = "aac";
  a.channels = 2;
  a.is_default = true;
  a.language = "eng";
  info.streams = {v, a};
  return info;
}

// The defaults feed worked numbers further down: 7.5 s cut every 3 s gives segments starting at 0,
// 3 and 6. The keyframes lie 2 s apart, so a 3 s grid cannot be mistaken for cuts at keyframes.
store::MediaFile FilmFile(std::string id, double duration = 7.5) {
  store::MediaFile f;
  f.id = std::move(id);
  f.library_id = "lib";
  f.path = "/m/Films/Heat (1995).mkv";
  f.kind = "movie";
  f.probe = Film(duration);
  f.keyframes = {0, 2, 4, 6};
  f.keyframes_source = "ffprobe";
  return f;
}

// The service keeps pointers to the fakes and callbacks that capture this, so a Rig has to stay
// where it was built. The service is declared last and is therefore destroyed first, while the
// fakes it points to still exist.
struct Rig {
  FakeCatalogue catalogue;
  std::shared_ptr<FakeWorkers> workers = std::make_shared<FakeWorkers>();
  FakeTracker tracker;
  // Read through a callback, so a change a test makes here reaches the service without rebuilding
  // it. The clock works the same way.
  settings::Settings settings = settings::Defaults(std::chrono::hours(6));
  base::Time clock = base::Time{} + std::chrono::hours(1000);
  std::unique_ptr<Service> service;

  // The prober is borrowed and must outlive the Rig, which is why tests declare it first. With the
  // default null, an unprobed file stays unprobed.
  explicit Rig(bool with_tracker = true, Prober* prober = nullptr) {
    service = std::make_unique<Service>(Options{
        .catalogue = &catalogue,
        .workers = workers,
        .settings = [this] { return settings; },
        .live = with_tracker ? &tracker : nullptr,
        .prober = prober,
        .now = [this] { return clock; },
    });
  }
};

TEST(URLs, Builders) {
  store::MediaFile f = FilmFile("f1");
  // Of the path only the last element reaches the URL, behind the file id. The space and the
  // parentheses are escaped, and the query is appended as given.
  EXPECT_EQ(DirectURL("?s=abc", f), "/kavrin/v1/stream/f1/Heat%20%281995%29.mkv?s=abc");
  auto p = hls::ParsePlayer("h264,aac");
  // The codecs come out sorted, not in the order the player listed them, so the same abilities
  // give the same URL. The comma between them is escaped as %2C.
  EXPECT_EQ(MasterQuery("abc", &*p), "?caps=aac%2Ch264&s=abc");
  EXPECT_EQ(MasterQuery("abc", nullptr), "?s=abc");
  // With nothing to carry, the result has no lone question mark.
  EXPECT_EQ(MasterQuery("", nullptr), "");
  // In a query a space turns into a plus sign, while the path builders write %20.
  EXPECT_EQ(StreamQuery("abc", "t 1"), "?fresh=t+1&s=abc");
  // The doubled leading slash collapses into one, and the question mark in the file name is
  // escaped; left bare it would start a query and cut the path at "c".
  EXPECT_EQ(MirrorURL("http://nas", "media", "//m/a b/c?.mkv"),
            "http://nas/media/m/a%20b/c%3F.mkv");

  struct Case {
    std::string_view path, base;
  };
  // An empty path gives ".", a path of slashes alone gives "/", and trailing slashes are dropped
  // before the last element is taken.
  for (const Case& c : std::initializer_list<Case>{
           {"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b/", "b"}, {"a", "a"}}) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
  // Letters, digits, "-" and "_" pass; a dot or a slash fails wherever it stands. The last value
  // has 34 characters, all of them allowed, so its length alone rejects it.
  for (auto [fresh, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"t", true},
           {"A-b_9", true},
           {".x", false},
           {"a/b", false},
           {"a.b", false},
           {std::string_view("0123456789012345678901234567890123"), false}}) {
    EXPECT_EQ(ValidFresh(fresh), ok) << fresh;
  }
}

TEST(Errors, StatusTable) {
  struct Case {
    base::Error err;
    int status;
  };
  // Wrapped errors must still be recognised by their cause: the wrapped ErrNotFound gives 404
  // despite the added text. An error with no known cause, such as "boom", falls through to 502.
  std::vector<Case> cases = {
      {base::Wrap(store::ErrNotFound, "load"), 404},
      {ErrNotProbed, 409},
      {base::Wrap(hls::ErrUnknownQuality, "zz"), 404},
      {ErrNoWorker, 503},
      {ErrBadFresh, 400},
      {base::Error("boom"), 502},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusOf(c.err), c.status) << c.err.Message();
}

TEST(Ladder, ProbedFile) {
  Rig rig;
  store::MediaFile audio_only = FilmFile("a");
  // Drops the video stream. A description with no video counts as not probed, so this file gets
  // the same error as the one with no description at all.
  audio_only.probe->streams.erase(audio_only.probe->streams.begin());
  store::MediaFile none = FilmFile("n");
  none.probe.reset();
  rig.catalogue.files = {{"a", audio_only}, {"n", none}, {"f", FilmFile("f")}};
  auto ctx = base::Context::Background();
  for (std::string_view id : {"a", "n"}) {
    auto got = rig.service->ProbedFile(ctx, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "file has not been probed yet");
  }
  EXPECT_TRUE(base::Is(rig.service->ProbedFile(ctx, "zz").error(), store::ErrNotFound));
  EXPECT_TRUE(rig.service->ProbedFile(ctx, "f"));
}

// Probes as a worker would, slowly enough that plays of one file overlap, and records the result
// in the catalogue.
class SlowProber : public Prober {
 public:
  // Set after the Rig is built and before the first play: the Rig needs the prober's address, and
  // the prober needs the Rig's catalogue.
  FakeCatalogue* catalogue = nullptr;
  // The counters are atomic because plays on several threads call ProbeNow at once.
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::optional<base::Error> fail;
  std::optional<media::Info> gives;  // what the worker finds; the film's own description else
  // A failure returns before the catalogue is touched, so the file keeps whatever description it
  // had. The sleep happens outside the lock, leaving the catalogue's mutex free while the probe
  // runs.
  base::Result<media::Info> ProbeNow(const base::Context&, const store::MediaFile& f) override {
    ++calls;
    if (++running > 1) ++overlapped;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    if (fail) return *fail;
    media::Info info = gives ? *gives : *FilmFile(f.id).probe;
    std::lock_guard lock(catalogue->mu);
    catalogue->files[f.id].probe = info;
    return info;
  }
};

TEST(Ladder, PlayProbesAnUnprobedFileOnce) {
  auto ctx = base::Context::Background();
  store::MediaFile raw = FilmFile("r");
  raw.probe.reset();
  store::MediaFile other = FilmFile("o");
  other.probe.reset();

  // Plays of one file at once: one probe, every play answered from its result; another file is
  // probed beside it.
  SlowProber prober;
  Rig rig(true, &prober);
  prober.catalogue = &rig.catalogue;
  rig.catalogue.files = {{"r", raw}, {"o", other}};
  std::vector<std::thread> plays;
  std::atomic<int> ok{0};
  // Even plays go through ProbedFile and odd ones through Info, so both entry points have to share
  // the one running probe.
  for (int i = 0; i < 4; ++i) {
    plays.emplace_back([&, i] {
      bool got = i % 2 == 0 ? rig.service->ProbedFile(ctx, "r").has_value()
                            : rig.service->Info(ctx, "r", "", {}).has_value();
      if (got) ++ok;
    });
  }
  plays.emplace_back([&] {
    if (rig.service->ProbedFile(ctx, "o")) ++ok;
  });
  for (auto& t : plays) t.join();
  EXPECT_EQ(ok, 5);
  // One probe for "r", shared by four plays, and one for "o". The joins above make sure that no
  // play is still counting.
  EXPECT_EQ(prober.calls, 2);
  EXPECT_TRUE(rig.catalogue.files["r"].probe);

  // A probe that fails leaves the file unprobed; without a worker the play says so; without a
  // prober nothing is probed.
  struct Case {
    std::optional<base::Error> fail;
    bool with_prober;
    std::string want;
  } cases[] = {
      {base::Error("worker: invalid data found"), true, "file has not been probed yet"},
      {ErrNoWorker.ToError(), true, "no worker connected"},
      {std::nullopt, false, "file has not been probed yet"},
  };
  // A failed probe's own message does not reach the player: "invalid data found" becomes the
  // general unprobed error. ErrNoWorker is the exception and passes through unchanged.
  for (const auto& c : cases) {
    SlowProber p;
    p.fail = c.fail;
    Rig r(true, c.with_prober ? &p : nullptr);
    p.catalogue = &r.catalogue;
    r.catalogue.files = {{"r", raw}};
    auto got = r.service->ProbedFile(ctx, "r");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // Read before Info asks for the same file, so the count covers ProbedFile's attempt alone.
    EXPECT_EQ(p.calls, c.with_prober ? 1 : 0) << c.want;
    EXPECT_FALSE(r.service->Info(ctx, "r", "", {})) << c.want;
  }
}

// A 4K HDR10 film described before the light levels were read: its first play describes it
// again, once, and plays with what that finds; a worker that finds none, or fails, leaves the
// film playable with the description it had.
TEST(Ladder, AFilmWithoutItsLightLevelsIsDescribedAgainOnce) {
  auto ctx = base::Context::Background();
  // Turns the film into a 4K PQ one by changing its video stream only; an empty argument leaves
  // the light levels unknown, which is what triggers the second description.
  auto pq = [](std::optional<salverin::media::probe::HDR10Static> levels) {
    store::MediaFile f = FilmFile("h");
    for (auto& s : f.probe->streams) {
      if (s.kind != "video") continue;
      s.height = 2160;
      s.width = 3840;
      s.color_transfer = "smpte2084";
      s.hdr10 = levels;
    }
    return f;
  };
  const salverin::media::probe::HDR10Static levels{.max_cll = 1000, .max_fall = 400};
  struct Case {
    std::string what;
    std::optional<base::Error> fail;
    std::optional<salverin::media::probe::HDR10Static> found;
    // The peak follows max_cll at a hundredth of its value: 1000 gives 10, where max_fall of 400
    // would give 4. Without levels it is 0.
    double peak;
  } cases[] = {
      {"levels found", std::nullopt, levels, 10},
      {"none in the frames", std::nullopt, std::nullopt, 0},
      {"the worker fails", base::Error("worker: gone"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowProber prober;
    prober.fail = c.fail;
    // The worker's answer replaces the whole stored description, so it has to be the PQ film too
    // and not the default one. It is not used when fail is set.
    prober.gives = *pq(c.found).probe;
    Rig rig(true, &prober);
    prober.catalogue = &rig.catalogue;
    rig.catalogue.files = {{"h", pq(std::nullopt)}};
    // The second play matters most when no levels turned up: the stored description still lacks
    // them, yet the count below must stay at 1. The service therefore has to remember that it
    // already asked.
    for (int play = 0; play < 2; ++play) {
      auto got = rig.service->ProbedFile(ctx, "h");
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->probe->Video()->HDR10Peak(), c.peak);
    }
    EXPECT_EQ(prober.calls, 1);
  }
  // A film whose description has its levels is not described again.
  SlowProber prober;
  Rig rig(true, &prober);
  prober.catalogue = &rig.catalogue;
  rig.catalogue.files = {{"h", pq(levels)}};
  ASSERT_TRUE(rig.service->ProbedFile(ctx, "h"));
  EXPECT_EQ(prober.calls, 0);
}

TEST(Ladder, WithoutGPUKeepsTheSessionDecision) {
  Rig rig;
  rig.settings.transcoder.max_gpu_transcodes = 2;
  rig.workers->workers = {Worker{.name = "w1"}};
  // Two transcodes against a limit of two: the only worker is full, so the session is decided to
  // go without the GPU.
  rig.tracker.gpu["w1"] = 2;
  EXPECT_TRUE(rig.service->WithoutGPU("s1"));
  rig.tracker.gpu["w1"] = 0;
  rig.clock += std::chrono::minutes(19);
  EXPECT_TRUE(rig.service->WithoutGPU("s1"));  // still the first decision
  EXPECT_FALSE(rig.service->WithoutGPU(""));   // decided afresh
  // Now 21 minutes after the first decision. The question asked at 19 minutes did not extend it,
  // so the lifetime runs from the decision and not from its last use.
  rig.clock += std::chrono::minutes(2);
  EXPECT_FALSE(rig.service->WithoutGPU("s1"));  // the decision expired

  // A limit of 0 means no limit: even 50 running transcodes do not rule out the GPU. The empty
  // session id again avoids any remembered decision.
  rig.settings.transcoder.max_gpu_transcodes = 0;
  rig.tracker.gpu["w1"] = 50;
  EXPECT_FALSE(rig.service->WithoutGPU(""));
}

// Only State carries data for the test; the other methods return empty successes. An index missing
// from the map reads as an empty state.
class FakeSubtitles : public Subtitles {
 public:
  std::map<int64_t, std::string> states;
  std::vector<hls::SubtitleTrack> ExternalTracks(const base::Context&, std::string_view) override {
    return {};
  }
  std::string State(const base::Context&, std::string_view, int64_t i) override {
    return states[i];
  }
  base::Result<Extraction> Ensure(const base::Context&, int64_t, const store::MediaFile&) override {
    return Extraction{};
  }
  base::Result<std::string> VTT(const base::Context&, std::string_view, int64_t) override {
    return std::string();
  }
  base::Result<std::string> ExternalVTT(const base::Context&, std::string_view,
                                        const store::MediaFile&) override {
    return std::string();
  }
};

TEST(Ladder, OfferedSubtitles) {
  FakeCatalogue catalogue;
  FakeSubtitles subs;
  subs.states = {{2, "pending"}, {3, "pending"}, {4, "ready"}, {5, "failed"}};
  Service service(Options{.catalogue = &catalogue,
                          .workers = std::make_shared<FakeWorkers>(),
                          .settings = [] { return settings::Settings{}; },
                          .subtitles = &subs});
  // A pending text track (s3) is offered as "preparing", but a pending image track (s2) is held
  // back until it is ready, as s4 is. The failed s5 is dropped. The WebVTT track x1 has no state
  // of its own and still counts as ready.
  std::vector<hls::SubtitleTrack> tracks = {
      {.id = "s2", .stream_index = 2, .codec = "hdmv_pgs_subtitle"},
      {.id = "s3", .stream_index = 3, .codec = "subrip"},
      {.id = "s4", .stream_index = 4, .codec = "hdmv_pgs_subtitle"},
      {.id = "s5", .stream_index = 5, .codec = "subrip"},
      {.id = "x1", .stream_index = 0, .codec = "webvtt"},
  };
  auto got = service.OfferedSubtitles(base::Context::Background(), "f", tracks);
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& o : got) ids.emplace_back(o.track.id, o.status);
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{
                     {"s3", "preparing"}, {"s4", "ready"}, {"x1", "ready"}}));
}

// Starts from a case where everything fits, then takes away one condition at a time: the player's
// apac codec, the copied original video, and the worker's "spatial" capability.
TEST(Ladder, SpatialOffered) {
  Rig rig;
  rig.settings.transcoder.spatial_audio = true;
  hls::Manifest full;
  full.variants = {hls::Variant{.id = "original", .video = hls::Encode{.copy = true}}};
  auto apac = hls::ParsePlayer("h264,apac");
  auto plain = hls::ParsePlayer("h264");
  rig.workers->workers = {Worker{.name = "w", .capabilities = {"spatial"}}};
  EXPECT_TRUE(rig.service->SpatialOffered(&*apac, full, full));
  EXPECT_FALSE(rig.service->SpatialOffered(&*plain, full, full));
  hls::Manifest encoded;
  // Same variant id as before, but encoded instead of copied; that difference alone withdraws the
  // offer.
  encoded.variants = {hls::Variant{.id = "original", .video = hls::Encode{.copy = false}}};
  EXPECT_FALSE(rig.service->SpatialOffered(&*apac, encoded, encoded));
  rig.workers->workers = {Worker{.name = "w"}};
  EXPECT_FALSE(rig.service->SpatialOffered(&*apac, full, full));
}

TEST(Relay, WorkerScoring) {
  Rig rig;
  hls::SessionSpec spec{.id = "f-720p"};
  rig.workers->workers = {Worker{.name = "a"}, Worker{.name = "b"}};
  EXPECT_EQ(rig.service->WorkerFor(spec)->name, "a");  // both 1.0: the first wins

  // a scores 0.02, times 50 for being saturated: 1.0 loses to b at 0.9.
  rig.tracker.pressure = {{"a", 0}, {"b", 0.4}};
  rig.service->Observe("a", std::chrono::milliseconds(20));
  rig.service->Observe("b", std::chrono::milliseconds(500));
  rig.tracker.saturated["a"] = true;
  EXPECT_EQ(rig.service->WorkerFor(spec)->name, "b");

  rig.service->Observe("c", std::chrono::seconds(1));
  rig.service->Observe("c", std::chrono::seconds(2));
  // The first sample is taken whole; a later one weighs a fifth: 0.8 * 1 + 0.2 * 2 = 1.2.
  EXPECT_NEAR(*rig.service->Latency("c"), 1.2, 1e-9);

  rig.workers->workers = {};
  EXPECT_TRUE(base::Is(rig.service->WorkerFor(spec).error(), ErrNoWorker));
}

TEST(Relay, WorkerMustEncodeTheSpec) {
  Rig rig;
  rig.workers->workers = {Worker{.name = "plain"}, Worker{.name = "full", .capabilities = {"av1"}}};
  // "plain" is far quicker, so latency alone would pick it for both specs. AV1 has to rule it out
  // before scores are compared, while H.264 asks for no capability and leaves the choice to
  // latency.
  rig.service->Observe("plain", std::chrono::milliseconds(1));
  rig.service->Observe("full", std::chrono::seconds(5));
  hls::SessionSpec av1{.id = "f-1080p-av1",
                       .video = hls::VideoSource{.encode = hls::Encode{.codec = "av1"}}};
  EXPECT_EQ(rig.service->WorkerFor(av1)->name, "full");
  hls::SessionSpec h264{.id = "f-720p",
                        .video = hls::VideoSource{.encode = hls::Encode{.codec = "h264"}}};
  EXPECT_EQ(rig.service->WorkerFor(h264)->name, "plain");
}

TEST(Relay, FileMissingRescansAFolderOnce) {
  Rig rig;
  std::vector<std::string> calls;
  rig.service->SetRescan(
      [&](std::string_view, std::string_view path) { calls.push_back(std::string(path)); });
  // a and b share the folder /m/Films and c lies in another. The mute applies to the folder,
  // though the callback receives the path of the file.
  store::MediaFile a = FilmFile("a"), b = FilmFile("b"), c = FilmFile("c");
  b.path = "/m/Films/Other.mkv";
  c.path = "/m/Shows/x.mkv";
  rig.service->FileMissing(a);
  rig.clock += std::chrono::minutes(5);
  rig.service->FileMissing(b);  // same folder within 10 min
  rig.service->FileMissing(c);  // another folder
  // Minute 11. The last rescan of /m/Films was at minute 0, so b goes through; had its muted
  // report at minute 5 restarted the 10 minutes, it would still be held back.
  rig.clock += std::chrono::minutes(6);
  rig.service->FileMissing(b);
  EXPECT_EQ(calls, (std::vector<std::string>{a.path, c.path, b.path}));
}

TEST(Sessions, SpecFromTheFile) {
  Rig rig;
  store::MediaFile f = FilmFile("f");
  rig.catalogue.files = {{"f", f}};
  auto ctx = base::Context::Background();
  // The audio id is taken from the ladder, so the test does not depend on how audio renditions are
  // named.
  hls::Manifest ladder = rig.service->FileManifest(ctx, f);
  ASSERT_FALSE(ladder.audio.empty());
  std::string audio_id = ladder.audio.front().id;

  auto spec = rig.service->SessionSpec(ctx, f, audio_id, "t");
  ASSERT_TRUE(spec) << spec.error().Message();
  // The id joins file, quality and fresh value, so another fresh value names a separate session.
  EXPECT_EQ(spec->id, "f-" + audio_id + "-t");
  // Audio is cut on an even 3 s grid, not at the film's keyframes 0, 2, 4 and 6; the last segment
  // runs from 6 to 7.5.
  EXPECT_EQ(spec->boundaries, (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(spec->segment_seconds, 3);
  nlohmann::json j = nlohmann::json::parse(hls::EncodeSessionSpec(*spec));
  EXPECT_FALSE(j["transcode"].contains("tone_map"));  // "auto" is the worker's choice

  EXPECT_TRUE(base::Is(rig.service->SessionSpec(ctx, f, audio_id, ".bad").error(), ErrBadFresh));
  auto unknown = rig.service->SessionSpec(ctx, f, "zz", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(StatusOf(unknown.error()), 404);
}

TEST(Sessions, KeyframesFetchedOnlyWhenMissing) {
  Rig rig;
  auto ctx = base::Context::Background();
  rig.workers->keyframes = {0, 5};
  store::MediaFile f = FilmFile("f");
  f.keyframes.clear();
  f.keyframes_source = "mkv-cues";  // an empty list from a real reading stays
  rig.catalogue.files = {{"f", f}};
  EXPECT_TRUE(rig.service->Keyframes(ctx, f)->empty());
  EXPECT_EQ(rig.catalogue.keyframe_writes, 0);

  // "direct" marks a list that was not read yet, so the same empty list now sends the service to a
  // worker.
  f.keyframes_source = "direct";
  rig.catalogue.files = {{"f", f}};
  auto none = rig.service->Keyframes(ctx, f);  // no worker connected
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoWorker));

  rig.workers->workers = {Worker{.name = "w"}};
  EXPECT_EQ(*rig.service->Keyframes(ctx, f), (std::vector<double>{0, 5}));
  EXPECT_EQ(rig.catalogue.keyframe_writes, 1);
  // The second call gives the same answer without another write to the catalogue.
  EXPECT_EQ(*rig.service->Keyframes(ctx, f), (std::vector<double>{0, 5}));
  EXPECT_EQ(rig.catalogue.keyframe_writes, 1);
}

TEST(Sessions, KeyframesAreReadOnceForTheRequestsOfAStartingPlay) {
  // The warm-up, the media playlist and the first segments of a file that plays unchanged (the
  // indexer stored no reading) ask at the same time; an empty reading is an answer too.
  for (const std::vector<double>& read : {std::vector<double>{0, 5}, std::vector<double>{}}) {
    Rig rig;
    rig.workers->workers = {Worker{.name = "w"}};
    rig.workers->keyframes = read;
    // Holds the reading open for 100 ms so that the six requests meet while it is still running.
    rig.workers->on_keyframes = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    store::MediaFile f = FilmFile("f");
    f.keyframes.clear();
    f.keyframes_source = "direct";
    rig.catalogue.files = {{"f", f}};
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes its own slot, so no lock is needed and no
    // element moves.
    std::vector<std::vector<double>> got(6);
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        // A copy for each thread, as separate requests would have, so the result cannot travel
        // from one to another through a shared file object.
        store::MediaFile mine = f;
        auto kf = rig.service->Keyframes(base::Context::Background(), mine);
        if (kf) got[i] = *kf;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, read);
    EXPECT_EQ(rig.workers->keyframe_reads, 1);
    EXPECT_EQ(rig.catalogue.keyframe_writes, 1);

    // Later plays read the stored answer.
    store::MediaFile later = *rig.catalogue.GetFile(base::Context::Background(), "f");
    EXPECT_EQ(*rig.service->Keyframes(base::Context::Background(), later), read);
    EXPECT_EQ(rig.workers->keyframe_reads, 1);
  }
}

TEST(Sessions, EnsureSessionPutsOnlyWhatChanged) {
  std::atomic<int> puts{0};
  std::atomic<bool> reject{false};
  StandIn worker([&](http::ResponseWriter& w, http::Request& r) {
    // Any other method or path gets a 404 and is not counted, so puts counts session puts alone.
    if (r.method != "PUT" || !r.url.path.starts_with("/hls/sessions/")) {
      w.WriteHeader(404);
      return;
    }
    puts++;
    if (reject) {
      http::WriteText(w, 400, "  bad spec: " + std::string(5000, 'x') + "\n");
      return;
    }
    w.WriteHeader(204);
  });
  ASSERT_FALSE(worker.Url().empty());
  Rig rig;
  Worker wk = worker.AsWorker("w");
  auto ctx = base::Context::Background();
  hls::SessionSpec spec{.id = "f-720p", .transcode = {.throttle_seconds = 30}};

  ASSERT_TRUE(rig.service->EnsureSession(ctx, wk, false, spec));
  ASSERT_TRUE(rig.service->EnsureSession(ctx, wk, false, spec));
  EXPECT_EQ(puts, 1);
  // The id stays the same, so it is the changed content that must cause the new put; a service
  // comparing ids alone would leave the worker at 30 s.
  spec.transcode.throttle_seconds = 60;
  ASSERT_TRUE(rig.service->EnsureSession(ctx, wk, false, spec));
  EXPECT_EQ(puts, 2);
  // Nothing changed here; the true flag alone forces the put.
  ASSERT_TRUE(rig.service->EnsureSession(ctx, wk, true, spec));
  EXPECT_EQ(puts, 3);

  reject = true;
  // A new id, so the worker has to be asked and its refusal is seen.
  spec.id = "f-480p";
  auto st = rig.service->EnsureSession(ctx, wk, false, spec);
  ASSERT_FALSE(st);
  // The worker's text is cut at 4096 bytes and then trimmed: "  bad spec: " takes 12 of them,
  // which leaves 4084 of the 5000 x's. The two leading spaces go in the trimming, and the final
  // newline lies beyond the cut.
  EXPECT_EQ(st.error().Message(), "worker rejected session: bad spec: " + std::string(4084, 'x'));
}

}  // namespace
}  // namespace kavrin::playback
