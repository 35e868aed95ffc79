// Live TV on the media worker, driven through the real tunnel against stand-in tuners on
// loopback whose channels ffmpeg makes while the test runs.
#include "kavrin/localworker/worker/livetv.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/process.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/localworker/worker/media_testing.h"
#include "kavrin/localworker/worker/testing.h"
#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::worker::livetest {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
namespace fake = salverin::media::hdhomerun::testing;
namespace ac4conv_testing = salverin::media::ac4::convert::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(LiveFailure, Table) {
  struct Case {
    const char* tail;
    const char* want;
  };
  const Case cases[] = {
      {"", "live stream stopped"},
      {"  \n", "live stream stopped"},
      {"[http @ 0x1] HTTP error 503 Service Unavailable\n", "all tuners are busy"},
      {"[http @ 0x1] Server returned 5XX Server Error reply\nerror opening input\n",
       "all tuners are busy"},
      {"first\n  Connection refused  \n", "live stream failed: Connection refused"},
      {"one line", "live stream failed: one line"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveFailure(c.tail).Message(), c.want) << c.tail;
}

TEST(SanitizeChannel, KeepsSafeCharacters) {
  EXPECT_EQ(SanitizeChannel("5.1"), "5_1");
  EXPECT_EQ(SanitizeChannel("../a-B_9"), "___a-B_9");
  EXPECT_EQ(SanitizeChannel("é"), "__");
}

TEST(RequestTuners, NormalisesAndRefuses) {
  auto ok = RequestTuners(http::ParseQuery("tuner=192.0.2.7&tuner=&tuner=http://h:81/x"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"http://192.0.2.7", "http://h:81"}));
  // The form the farm keeps them in (see TunerURL): one device, one address.
  auto same = RequestTuners(http::ParseQuery("tuner=HDHR.local:80&tuner=http://u@10.0.0.5:5004/x"));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, (std::vector<std::string>{"http://hdhr.local", "http://10.0.0.5:5004"}));
  EXPECT_FALSE(RequestTuners(http::ParseQuery("tuner=192.0.2.7&tuner=ftp://x")));
  auto none = RequestTuners(http::ParseQuery("channel=5.1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Reads what a tap's reader has been given so far without waiting; nullopt once it has ended.
std::optional<std::string> Drain(int fd) {
  std::string got;
  char buf[65536];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return std::nullopt;
    return got;
  }
}

// A reader slower than the recording gets every byte in order, however far beyond its pipe it
// is, up to the tap's limit; one past it is dropped and the others go on.
TEST(TunerTap, HoldsWhatAReaderHasNotTakenUpToItsLimit) {
  constexpr size_t kPiece = 256 << 10;
  TunerTap tap(4 << 20);
  auto slow = tap.Join(), stuck = tap.Join();
  ASSERT_TRUE(slow && stuck);
  std::string sent, got;
  // Everything the slow reader has been given, the held bytes moved on into its pipe as the
  // tap's writes do.
  auto take = [&] {
    for (int i = 0; i < 100; i++) {
      tap.Write("");
      auto part = Drain(*slow);
      if (!part) return false;
      if (part->empty()) return true;
      got += *part;
    }
    return true;
  };
  for (int i = 0; i < 40; i++) {
    std::string piece(kPiece, static_cast<char>('a' + i % 26));
    tap.Write(piece);
    sent += piece;
    // 2 MiB between the slow reader's turns: more than its pipe holds.
    if (i % 8 == 7) ASSERT_TRUE(take()) << i;
  }
  // 10 MiB written: more than the limit for the stuck reader, which has gone.
  EXPECT_EQ(tap.Readers(), 1);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  std::string stuck_got;
  std::optional<std::string> part;
  while ((part = Drain(*stuck))) stuck_got += *part;  // until its end
  EXPECT_LT(stuck_got.size(), sent.size());
  ::close(*slow);
  ::close(*stuck);
}

TEST(LiveFolderReady, NeedsTheMasterAndThreeSegmentsOfEveryRung) {
  base::testing::TempFolder tmp("live-ready");
  std::string dir = tmp.Path();
  auto playlist = [](int segments) {
    std::string s = "#EXTM3U\n";
    for (int i = 0; i < segments; i++) s += "#EXTINF:2.0,\nv_s" + std::to_string(i) + ".ts\n";
    return s;
  };
  for (int i = 0; i < 3; i++) {
    media_testing::WriteFile(fs::path(dir) / ("v" + std::to_string(i) + ".m3u8"), playlist(3));
  }
  EXPECT_FALSE(LiveFolderReady(dir, 3)) << "no master playlist yet";
  media_testing::WriteFile(fs::path(dir) / "index.m3u8", "#EXTM3U\n");
  EXPECT_TRUE(LiveFolderReady(dir, 3));
  media_testing::WriteFile(fs::path(dir) / "v2.m3u8", playlist(2));
  EXPECT_FALSE(LiveFolderReady(dir, 3)) << "rung 2 lists two segments";
}

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  json JSON() const { return json::parse(body, nullptr, false); }
};

// The last URI line of a playlist.
std::string LastURI(const std::string& playlist) {
  std::string last;
  size_t start = 0;
  while (start < playlist.size()) {
    size_t end = playlist.find('\n', start);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(start, end - start);
    if (!line.empty() && line[0] != '#') last = line;
    start = end + 1;
  }
  return last;
}

class LiveWorker : public ::testing::Test, protected testing::FleetWorker {
 protected:
  void SetUp() override {
    if (!media_testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    OpenWorkerFolder("livetv-test");
  }

  void TearDown() override {
    if (cancel_) (*cancel_)();
    if (run_.joinable()) run_.join();
    CloseFleetWorker();
    devices_.clear();
  }

  // A stand-in tuner; a failure is fatal to the test.
  fake::Device* Device(fake::DeviceOptions o) {
    auto d = fake::Device::Start(std::move(o));
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return nullptr;
    devices_.push_back(std::move(*d));
    return devices_.back().get();
  }

  // The worker with its reaper running, configured with the tuners and the allow list.
  void Start(std::vector<std::string> tuners, LiveTimers timers = {},
             std::vector<std::string> tuner_hosts = {}) {
    config::Worker c = WorkerConfig();
    c.spatial_bin = "";
    c.hdhomerun = std::move(tuners);
    c.tuner_hosts = std::move(tuner_hosts);
    NewOptions opts;
    opts.live = timers;
    StartWorker(c, opts);
    if (HasFatalFailure()) return;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { worker_server_->Run(ctx); });
  }

  Reply Do(const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           base::Duration limit = 60s) {
    http::Request req;
    req.method = method;
    auto u = http::ParseURL(std::string(tunnel::kWorkerURL) + target);
    EXPECT_TRUE(u) << target;
    if (!u) return {};
    req.url = *u;
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto resp = worker_->Client()->Do(ctx, req);
    Reply out;
    if (resp) {
      out.status = resp->status;
      out.header = resp->header;
      out.body = resp->ReadBody().value_or("<read failed>");
    }
    cancel();
    return out;
  }
  Reply Get(const std::string& target) { return Do("GET", target); }

  json Live() { return Get("/status").JSON()["live"]; }
  int CPUTranscodes() { return Get("/status").JSON()["transcoder"]["cpu_transcodes"].get<int>(); }

  template <typename F>
  bool Eventually(base::Duration limit, F cond) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // The codec names of a transport stream's streams as ffprobe reads them, once ffmpeg has
  // decoded all of it without an error; the error otherwise.
  std::string Decode(const std::string& bytes) {
    fs::path file = dir_ / "probe.ts";
    media_testing::WriteFile(file, bytes);
    std::string err = media_testing::RunFFmpeg({"-i", file.string(), "-f", "null", "-"});
    if (!err.empty()) return err;
    auto out = base::Run(base::Context::Background(),
                         {.program = "ffprobe",
                          .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                   "json", file.string()}});
    if (!out) return out.error().Message();
    std::string names;
    json probed = json::parse(out->out, nullptr, false);
    for (const auto& s : probed["streams"]) {
      names += s.value("codec_name", "?") + " ";
    }
    return names;
  }

  std::vector<std::unique_ptr<fake::Device>> devices_;
  std::optional<base::CancelFunc> cancel_;
  std::thread run_;
};

TEST_F(LiveWorker, TunerRoutes) {
  auto* a =
      Device({.channels = {{.number = "5.1", .name = "Five"},
                           {.number = "7.1", .name = "Seven", .video = "MPEG2", .audio = "AAC"},
                           {.number = "9.1", .name = "Locked", .drm = 1}}});
  auto* b = Device({.id = "20C0FFEE", .channels = {{.number = "2.1", .name = "Two"}}});
  ASSERT_TRUE(a && b);
  Start({a->BaseURL()});

  auto detected = Get("/tv/detected");
  EXPECT_EQ(detected.status, 200);
  EXPECT_EQ(detected.JSON(), json({{"tuners", {a->BaseURL()}}}));

  auto lineup = Get("/tv/lineup");
  ASSERT_EQ(lineup.status, 200) << lineup.body;
  json j = lineup.JSON();
  EXPECT_EQ(j["tuners"][0]["id"], "1053C0DE");
  EXPECT_EQ(j["tuners"][0]["base_url"], a->BaseURL());
  ASSERT_EQ(j["channels"].size(), 3u) << lineup.body;
  EXPECT_EQ(j["channels"][1]["video_codec"], "MPEG2");
  EXPECT_EQ(j["channels"][2]["playable"], false);
  EXPECT_EQ(j["channels"][2]["reason"], "Copy protected");
  EXPECT_THAT(lineup.body, ::testing::Not(HasSubstr("/auto/v"))) << "stream addresses stay inside";
  // Cached: the device is not asked again.
  EXPECT_EQ(Get("/tv/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 1);

  // A request naming tuners uses only those, under a cache entry of its own.
  std::string b_host = b->BaseURL().substr(std::string("http://").size());
  auto only_b = Get("/tv/lineup?tuner=" + b_host);
  ASSERT_EQ(only_b.status, 200) << only_b.body;
  EXPECT_EQ(only_b.JSON()["channels"][0]["number"], "2.1");
  EXPECT_EQ(only_b.JSON()["channels"].size(), 1u);
  EXPECT_EQ(a->Requests("/discover.json"), 1);

  // A device without channels (before its first scan): an empty list, never kept in the cache.
  auto* empty = Device({.id = "30EE0000"});
  ASSERT_TRUE(empty);
  std::string empty_host = empty->BaseURL().substr(std::string("http://").size());
  for (int i = 1; i <= 2; i++) {
    auto none = Get("/tv/lineup?tuner=" + empty_host);
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.JSON()["channels"], json::array()) << none.body;
    EXPECT_EQ(empty->Requests("/discover.json"), i);
  }

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"/tv/lineup?tuner=ftp://x", 400, "is not a host or http URL"},
      {"/tv/lineup?tuner=127.0.0.1:1", 502, "hdhomerun"},
      {"/tv/scan?tuner=ftp://x", 400, "is not a host or http URL"},
      {"/tv/signal?channel=99", 404, "channel 99 is not in the lineup"},
      {"/tv/signal?channel=5.1&tuner=ftp://x", 400, "is not a host or http URL"},
      {"/tv/live/99/index.m3u8", 502, "channel 99 is not in the lineup"},
      {"/tv/live/9.1/index.m3u8", 502, "channel 9.1: Copy protected"},
      {"/tv/live/5.1/index.m3u8?tuner=ftp://x", 400, "is not a host or http URL"},
  };
  for (const auto& c : refusals) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_THAT(r.JSON().value("error", ""), HasSubstr(c.error)) << c.target;
  }
  // Files of a channel without a stream, and names that are no stream file, are not found; none
  // of them starts a stream.
  for (const char* target :
       {"/tv/live/5.1/v0.m3u8", "/tv/live/5.1/v0_s3.ts", "/tv/live/5.1/other.txt",
        "/tv/live/5.1/v0_s.ts", "/tv/live/5.1/vx.m3u8"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  EXPECT_EQ(a->Requests("/auto/v5.1"), 0);

  // Signal: a tune of the channel for a moment; with only one tuner free the device has none to
  // spare.
  auto signal = Get("/tv/signal?channel=5.1");
  ASSERT_EQ(signal.status, 200) << signal.body;
  EXPECT_EQ(signal.JSON(),
            json({{"strength", 91}, {"quality", 95}, {"symbol", 100}, {"rating", "excellent"}}));
  a->Occupy(0, "3.1");
  auto busy = Get("/tv/signal?channel=5.1");
  EXPECT_EQ(busy.status, 409) << busy.body;
  a->Occupy(0, "");

  // Scans: a start asks the device with the source it reports and drops the cached lineups, and
  // so does a status that finds no device scanning.
  EXPECT_EQ(Do("POST", "/tv/scan").status, 202);
  EXPECT_EQ(a->ScanStarts(), (std::vector<std::string>{"Antenna"}));
  EXPECT_EQ(Get("/tv/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 2);
  auto scanning = Get("/tv/scan");
  ASSERT_EQ(scanning.status, 200) << scanning.body;
  EXPECT_EQ(scanning.JSON()["tuners"][0]["tuner"], a->BaseURL());
  EXPECT_EQ(scanning.JSON()["tuners"][0]["scanning"], true);
  EXPECT_EQ(Get("/tv/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 2) << "a running scan keeps the cache";
  a->SetScan({.scanning = false, .possible = true, .progress = 100, .found = 3, .source = "Cable"});
  auto finished = Get("/tv/scan");
  ASSERT_EQ(finished.status, 200);
  EXPECT_EQ(finished.JSON()["tuners"][0], json({{"tuner", a->BaseURL()},
                                                {"scanning", false},
                                                {"possible", true},
                                                {"progress", 100},
                                                {"found", 3},
                                                {"source", "Cable"}}));
  EXPECT_EQ(Get("/tv/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 3);

  // A start that fails on the second device answers 502, leaves the first one scanning and the
  // cached lineups in place.
  auto failed = Do("POST", "/tv/scan?tuner=" + b_host + "&tuner=127.0.0.1:1");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(b->ScanStarts().size(), 1u);
  EXPECT_EQ(Get("/tv/lineup").status, 200);
  EXPECT_EQ(a->Requests("/discover.json"), 3);
  EXPECT_EQ(Get("/tv/scan?tuner=127.0.0.1:1").status, 502);
}

// The worker reaches only tuners on this computer or the local network, or named in TUNER_HOSTS,
// by the rule the farm keeps: a tuner elsewhere is left out of a list alone, and a request left
// with no tuner is refused with the rule's sentence before any device is asked.
TEST_F(LiveWorker, TunersElsewhereAreLeftOut) {
  auto* a = Device({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(a);
  // 203.0.113.7 is a documentation address: nothing answers there, and the worker never tries.
  Start({"http://203.0.113.7", a->BaseURL()}, {}, {"198.51.100.9"});
  auto lineup = Get("/tv/lineup");
  ASSERT_EQ(lineup.status, 200) << lineup.body;
  EXPECT_EQ(lineup.JSON()["channels"].size(), 1u) << lineup.body;

  const std::string refusal =
      "tuner host 203.0.113.7 is not on this computer or the local network (a loopback, private "
      "or link-local address, or a name ending in .local); add it to TUNER_HOSTS to use it";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tv/lineup?tuner=203.0.113.7"},
           {"POST", "/tv/scan?tuner=203.0.113.7"},
           {"GET", "/tv/scan?tuner=203.0.113.7"},
           {"GET", "/tv/signal?channel=5.1&tuner=203.0.113.7"},
           {"GET", "/tv/live/5.1/index.m3u8?tuner=203.0.113.7"}}) {
    auto r = Do(method, target);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    EXPECT_EQ(r.JSON().value("error", ""), refusal) << target;
  }
  EXPECT_EQ(a->Requests("/auto/v5.1"), 0);
}

TEST_F(LiveWorker, WithoutTunersEveryRouteSaysSo) {
  Start({});
  EXPECT_EQ(Get("/tv/detected").JSON(), json({{"tuners", json::array()}}));
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/tv/lineup", 502},
      {"POST", "/tv/scan", 400},
      {"GET", "/tv/scan", 400},
      {"GET", "/tv/signal?channel=5.1", 502},
      {"GET", "/tv/live/5.1/index.m3u8", 503},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.JSON().value("error", ""), "live tv is not configured on this worker") << c.target;
  }
}

TEST_F(LiveWorker, ViewersOfAChannelShareOneStreamUntilTheTunerGoes) {
  auto* dev = Device({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  Start({dev->BaseURL()}, timers);

  // Two first requests at once: one tuner read, one transcode, and both get the playlist.
  auto first = std::async(std::launch::async, [&] { return Get("/tv/live/5.1/index.m3u8"); });
  auto second = std::async(std::launch::async, [&] { return Get("/tv/live/5.1/index.m3u8"); });
  Reply masters[] = {first.get(), second.get()};
  for (const auto& m : masters) {
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(m.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(m.header.Get("Cache-Control"), "no-cache");
    for (const char* v : {"v0.m3u8", "v1.m3u8", "v2.m3u8"}) EXPECT_THAT(m.body, HasSubstr(v));
  }
  EXPECT_EQ(dev->Requests("/auto/v5.1"), 1);
  EXPECT_EQ(dev->Streaming(), 1);
  EXPECT_EQ(CPUTranscodes(), 1);

  auto variant = Get("/tv/live/5.1/v0.m3u8");
  ASSERT_EQ(variant.status, 200) << variant.body;
  EXPECT_EQ(variant.header.Get("Cache-Control"), "no-cache");
  std::string segment = LastURI(variant.body);
  ASSERT_THAT(segment, ::testing::MatchesRegex("v0_s[0-9]+\\.ts")) << variant.body;
  auto seg = Get("/tv/live/5.1/" + segment);
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(seg.header.Get("Content-Type"), "video/mp2t");
  EXPECT_EQ(seg.header.Get("Cache-Control"), "max-age=60");
  EXPECT_EQ(Decode(seg.body), "h264 aac ");
  auto part = Do("GET", "/tv/live/5.1/" + segment, {{"Range", "bytes=0-187"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, seg.body.substr(0, 188));

  json live = Live();
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["channel"], "5.1");
  EXPECT_EQ(live[0]["name"], "Five");
  EXPECT_EQ(live[0]["running"], true);
  EXPECT_LT(live[0]["idle_s"].get<int>(), 30);
  EXPECT_TRUE(base::ParseRFC3339(live[0]["started"].get<std::string>()));
  EXPECT_EQ(worker_server_->Viewers(), 1);

  // The tuner goes off the network: the stream ends, its encode is given back, its folder goes
  // and a new play request says why it cannot start.
  dev->Unplug();
  EXPECT_TRUE(Eventually(30s, [&] { return Live().empty(); })) << Live().dump();
  EXPECT_EQ(CPUTranscodes(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "live" / "5_1"));
  EXPECT_EQ(Get("/tv/live/5.1/v0.m3u8").status, 404);
  auto again = Get("/tv/live/5.1/index.m3u8");
  EXPECT_EQ(again.status, 502) << again.body;
  EXPECT_THAT(again.JSON().value("error", ""),
              ::testing::StartsWith("live stream failed: " + dev->StreamURL("5.1")))
      << again.body;
  EXPECT_TRUE(Eventually(10s, [&] { return CPUTranscodes() == 0; }));
}

TEST_F(LiveWorker, RefusedTunesHoldNothing) {
  auto* dev = Device({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  Start({dev->BaseURL()}, timers);

  // Every tuner in use: the device refuses the tune and the request says so.
  dev->Occupy(0, "3.1");
  auto busy = Get("/tv/live/5.1/index.m3u8");
  EXPECT_EQ(busy.status, 502) << busy.body;
  EXPECT_EQ(busy.JSON().value("error", ""), "all tuners are busy");
  EXPECT_TRUE(Eventually(10s, [&] { return Live().empty() && CPUTranscodes() == 0; }));
}

// A device that frees a tuner a while after the stream's connection closed, as real ones do:
// the viewer's next channel is tuned again until the device lets the tuner go.
TEST_F(LiveWorker, TheNextChannelWaitsForADeviceThatFreesItsTunerLate) {
  auto* dev = Device({.tuners = 1,
                      .channels = {{.number = "5.1", .name = "Five"},
                                   {.number = "7.1", .name = "Seven", .audio = "AAC"}},
                      .free_after = 1500ms});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 1h;
  Start({dev->BaseURL()}, timers);
  ASSERT_EQ(Get("/tv/live/5.1/index.m3u8?viewer=tab-a").status, 200);
  auto seven = Get("/tv/live/7.1/index.m3u8?viewer=tab-a");
  EXPECT_EQ(seven.status, 200) << seven.body;
  json live = Live();
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["channel"], "7.1");
}

TEST_F(LiveWorker, AViewerWhoLeavesGivesTheTunerBackAtOnce) {
  auto* dev = Device({.tuners = 1,
                      .channels = {{.number = "5.1", .name = "Five"},
                                   {.number = "7.1", .name = "Seven", .audio = "AAC"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 1h;  // nothing here waits for the idle reaping
  Start({dev->BaseURL()}, timers);

  // The viewer's next channel takes the one tuner from the channel it leaves.
  auto five = Get("/tv/live/5.1/index.m3u8?viewer=tab-a");
  ASSERT_EQ(five.status, 200) << five.body;
  auto seven = Get("/tv/live/7.1/index.m3u8?viewer=tab-a");
  ASSERT_EQ(seven.status, 200) << seven.body;
  json live = Live();
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["channel"], "7.1");
  EXPECT_FALSE(fs::exists(dir_ / "work" / "live" / "5_1"));

  // A second viewer keeps the stream while the first leaves; the last one's leaving ends it.
  ASSERT_EQ(Get("/tv/live/7.1/index.m3u8?viewer=tab-b").status, 200);
  struct Leave {
    std::string target;
    int status;
    size_t streams;
  };
  for (const auto& c : std::vector<Leave>{
           {"/tv/live/7.1/viewers/tab-a", 204, 1},
           {"/tv/live/7.1/viewers/tab-a", 204, 1},  // already gone: nothing changes
           {"/tv/live/5.1/viewers/tab-b", 204, 1},  // a channel it does not watch
           {"/tv/live/7.1/viewers/tab-b", 204, 0},
       }) {
    EXPECT_EQ(Do("DELETE", c.target).status, c.status) << c.target;
    EXPECT_EQ(Live().size(), c.streams) << c.target;
  }
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 0 && CPUTranscodes() == 0; }));

  // A request that names no viewer is left to the idle reaping.
  ASSERT_EQ(Get("/tv/live/5.1/index.m3u8").status, 200);
  EXPECT_EQ(Do("DELETE", "/tv/live/5.1/viewers/tab-a").status, 204);
  EXPECT_EQ(Live().size(), 1u);
}

TEST_F(LiveWorker, WatchingAChannelBeingRecordedSharesItsTuner) {
  auto* dev = Device({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  Start({dev->BaseURL()}, timers);

  json req{{"id", "r1"},
           {"channel", "5.1"},
           {"path", "TV/news.ts"},
           {"until", base::FormatRFC3339(base::Now() + 60s)}};
  http::Request post;
  post.method = "POST";
  post.url = *http::ParseURL(std::string(tunnel::kWorkerURL) + "/tv/recordings");
  post.header.Set("Content-Type", "application/json");
  post.body = std::make_unique<http::StringReader>(req.dump());
  auto posted = worker_->Client()->Do(base::Context::Background(), post);
  ASSERT_TRUE(posted) << posted.error().Message();
  ASSERT_EQ(posted->status, 200) << posted->ReadBody().value_or("");
  ASSERT_TRUE(Eventually(20s, [&] {
    return Get("/tv/recordings").JSON()["recordings"][0].value("state", "") == "recording";
  }));

  // The one tuner records; the viewer watches the same stream.
  auto master = Get("/tv/live/5.1/index.m3u8?viewer=tab-a");
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(dev->Requests("/auto/v5.1"), 1);
  EXPECT_EQ(dev->Streaming(), 1);
  auto variant = Get("/tv/live/5.1/v0.m3u8");
  ASSERT_EQ(variant.status, 200);
  EXPECT_EQ(Decode(Get("/tv/live/5.1/" + LastURI(variant.body)).body), "h264 aac ");

  // The viewer's leaving does not touch the recording, and the recording keeps its file whole.
  EXPECT_EQ(Do("DELETE", "/tv/live/5.1/viewers/tab-a").status, 204);
  EXPECT_TRUE(Live().empty());
  auto stopped = Do("DELETE", "/tv/recordings/r1");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.JSON().value("state", ""), "done") << stopped.body;
  std::ifstream file(dir_ / "media" / "TV" / "news.ts", std::ios::binary);
  std::string recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Decode(recorded), "h264 ac3 ");  // the tuner's own stream
  EXPECT_FALSE(fs::exists(dir_ / "media" / "TV" / "news.ts.partial"));
}

// A viewer watching a channel through a recording's tuner keeps watching when the recording
// ends: the stream goes on from a tuner of its own, its playlist growing, with no new master.
TEST_F(LiveWorker, AViewerOfARecordingsTunerGoesOnToAFreeTunerWhenTheRecordingEnds) {
  auto* dev = Device({.tuners = 2, .channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  Start({dev->BaseURL()}, timers);

  json req{{"id", "r1"},
           {"channel", "5.1"},
           {"path", "TV/news.ts"},
           {"until", base::FormatRFC3339(base::Now() + 60s)}};
  http::Request post;
  post.method = "POST";
  post.url = *http::ParseURL(std::string(tunnel::kWorkerURL) + "/tv/recordings");
  post.header.Set("Content-Type", "application/json");
  post.body = std::make_unique<http::StringReader>(req.dump());
  auto posted = worker_->Client()->Do(base::Context::Background(), post);
  ASSERT_TRUE(posted) << posted.error().Message();
  ASSERT_EQ(posted->status, 200) << posted->ReadBody().value_or("");
  ASSERT_TRUE(Eventually(20s, [&] {
    return Get("/tv/recordings").JSON()["recordings"][0].value("state", "") == "recording";
  }));
  auto master = Get("/tv/live/5.1/index.m3u8?viewer=tab-a");
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(dev->Streaming(), 1);

  auto stopped = Do("DELETE", "/tv/recordings/r1");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The viewer's stream takes a tuner of its own and its playlist goes on.
  ASSERT_TRUE(
      Eventually(20s, [&] { return dev->Streaming() == 1 && dev->Requests("/auto/v5.1") == 2; }))
      << dev->Streaming() << " " << dev->Requests("/auto/v5.1");
  std::string last = LastURI(Get("/tv/live/5.1/v0.m3u8").body);
  std::string now;
  ASSERT_TRUE(Eventually(30s, [&] {
    auto variant = Get("/tv/live/5.1/v0.m3u8");
    if (variant.status != 200) return false;
    now = LastURI(variant.body);
    return now != last;
  })) << last;
  EXPECT_EQ(Decode(Get("/tv/live/5.1/" + now).body), "h264 aac ");
  EXPECT_EQ(Live().size(), 1u);
  EXPECT_EQ(Do("DELETE", "/tv/live/5.1/viewers/tab-a").status, 204);
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 0; }));
}

TEST_F(LiveWorker, AnAC4ChannelTheDecoderRefusesSaysWhy) {
  std::string sample;
#ifdef HDHOMERUN_AC4_SAMPLE
  sample = HDHOMERUN_AC4_SAMPLE;
#endif
  if (sample.empty() || !fs::exists(sample)) GTEST_SKIP() << "no AC-4 sample";
  // The sample's AC-4 is 7.0: the converter cannot decode it, and the play request says so.
  auto* dev = Device({.tuners = 1,
                      .channels = {{.number = "5.3", .name = "Next", .audio = "AC4"}},
                      .ac4_sample = sample});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  Start({dev->BaseURL()}, timers);
  auto master = Get("/tv/live/5.3/index.m3u8");
  EXPECT_EQ(master.status, 502) << master.body;
  EXPECT_EQ(master.JSON().value("error", ""),
            "live stream failed: ac4: unsupported channel mode: 7.0");
  EXPECT_TRUE(Eventually(10s, [&] { return Live().empty() && CPUTranscodes() == 0; }));
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 0; }));
}

TEST_F(LiveWorker, AnAC4ChannelPlaysThroughTheConverter) {
  // A broadcast whose AC-4 audio the decoder takes (the real samples are 7.0, which it refuses).
  std::string tone = (dir_ / "ac4-tone.ts").string();
  media_testing::WriteFile(tone, ac4conv_testing::ToneTransportStream(100));
  auto* dev = Device({.tuners = 1,
                      .channels = {{.number = "5.3", .name = "Next", .audio = "AC4"}},
                      .ac4_sample = tone});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 250ms;
  // Far shorter than the converter and the ladder take to start: the waiting request keeps the
  // starting stream from the reaper.
  timers.idle = 1s;
  Start({dev->BaseURL()}, timers);

  // The converter decodes the AC-4 audio; the ladder encodes it to AAC beside the picture.
  auto master = Get("/tv/live/5.3/index.m3u8");
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(dev->Requests("/auto/v5.3"), 1);
  auto variant = Get("/tv/live/5.3/v0.m3u8");
  ASSERT_EQ(variant.status, 200) << variant.body;
  std::string segment = LastURI(variant.body);
  auto seg = Get("/tv/live/5.3/" + segment);
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(Decode(seg.body), "h264 aac ");

  // Nobody fetches any more: the reaper stops the stream, and the converter gives the tuner back.
  EXPECT_TRUE(Eventually(40s, [&] { return Live().empty(); })) << Live().dump();
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 0; }));
  EXPECT_EQ(CPUTranscodes(), 0);
}

TEST_F(LiveWorker, AStreamNobodyFetchesIsReaped) {
  auto* dev = Device({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 200ms;
  timers.idle = 2s;
  Start({dev->BaseURL()}, timers);

  // The player gives up waiting: the stream it started keeps running until it has been idle.
  auto gave_up = Do("GET", "/tv/live/5.1/index.m3u8", {}, 1s);
  EXPECT_EQ(gave_up.status, 0);
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 1; }));
  EXPECT_TRUE(Eventually(20s, [&] { return Live().empty(); })) << Live().dump();
  EXPECT_TRUE(Eventually(10s, [&] { return dev->Streaming() == 0; }));
  EXPECT_EQ(CPUTranscodes(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "live" / "5_1"));
}

TEST_F(LiveWorker, AStreamThatEndedIsStartedAfreshByTheNextPlay) {
  // The stand-in's broadcast ends after a while; the reaper is kept away, so the finished stream
  // stays in the table until the next play request replaces it.
  auto* dev = Device({.channels = {{.number = "5.1", .name = "Five"}}, .seconds = 14});
  ASSERT_TRUE(dev);
  LiveTimers timers;
  timers.reap_every = 1h;
  Start({dev->BaseURL()}, timers);

  auto first = Get("/tv/live/5.1/index.m3u8");
  ASSERT_EQ(first.status, 200) << first.body;
  media_testing::WriteFile(dir_ / "work" / "live" / "5_1" / "left-over", "x");
  ASSERT_TRUE(Eventually(30s, [&] {
    json live = Live();
    return live.size() == 1 && live[0]["running"] == false;
  })) << Live().dump();
  EXPECT_EQ(Get("/tv/live/5.1/v0.m3u8").status, 404);
  EXPECT_EQ(CPUTranscodes(), 0);

  auto again = Get("/tv/live/5.1/index.m3u8");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(dev->Requests("/auto/v5.1"), 2);
  EXPECT_FALSE(fs::exists(dir_ / "work" / "live" / "5_1" / "left-over"));
  ASSERT_EQ(Live().size(), 1u);
  EXPECT_EQ(Live()[0]["running"], true);
}

// With the GPU's transcodes at their limit and software room left, a live stream starts on the
// software encoder and counts there; a stream that tried the GPU's encoder would not start at
// all on a machine whose render node is a stand-in.
TEST(LiveTV, AFullGPUFallsBackToSoftware) {
  if (!media_testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  base::testing::TempFolder tmp("live-fallback");
  auto dev = fake::Device::Start({.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev) << dev.error().Message();

  Hardware hw;
  hw.software = Encoder{.name = "libx264"};
  GPU gpu;
  gpu.device = {.path = "/dev/dri/renderD128", .usable = true};
  gpu.encoder =
      Encoder{.name = "h264_vaapi", .settings = {.hw = "vaapi", .device = "/dev/dri/renderD128"}};
  hw.gpus = {gpu};
  hw.default_device = "/dev/dri/renderD128";
  Runtime rt(hw, tmp.Path());
  rt.Apply("", 1, 0, "");
  auto held = rt.Acquire(true);
  ASSERT_TRUE(held);

  config::Worker cfg;
  cfg.ffmpeg_bin = "ffmpeg";
  cfg.hdhomerun = {(*dev)->BaseURL()};
  auto live = std::make_unique<LiveTV>(cfg, &rt);
  http::Router router;
  live->AddRoutes(router);
  http::Server server(router.AsHandler());
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "http://" + (*l)->Addr();
  std::thread serving([&server, lis = std::move(*l)] { (void)server.Serve(*lis); });

  http::Client client;
  auto master = client.Get(base::Context::Background(), url + "/tv/live/5.1/index.m3u8");
  EXPECT_TRUE(master) << master.error().Message();
  if (master) {
    EXPECT_EQ(master->status, 200) << master->ReadBody().value_or("");
  }
  EXPECT_EQ(rt.Status()["cpu_transcodes"], 1);
  EXPECT_EQ(rt.Status()["gpu_transcodes"], 1);

  live.reset();
  EXPECT_EQ(rt.Status()["cpu_transcodes"], 0) << "the stream's end gives its admission back";
  server.Close();
  serving.join();
  (*held)();
}

}  // namespace
}  // namespace kavrin::worker::livetest
