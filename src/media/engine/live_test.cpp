// Live TV sessions against a stand-in tuner on loopback, with real ffmpeg runs, through the
// session API served over real HTTP on loopback.
#include "media/engine/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "media/ac4/convert/testing.h"
#include "media/engine/engine.h"
#include "media/engine/testing.h"
#include "media/hdhomerun/testing.h"

namespace salverin::media::engine::livetest {
namespace {

namespace stdfs = std::filesystem;
namespace http = base::http;
namespace fake = hdhomerun::testing;
using namespace std::chrono_literals;

TEST(LivePlaylist, TagsEveryAddressWithTheReader) {
  std::string dir = (stdfs::temp_directory_path() / ("live-pl-" + std::to_string(::getpid())));
  stdfs::create_directories(dir);
  std::string path = dir + "/v0.m3u8";
  std::string text =
      "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\nv0_s1.ts\r\n\nv0_s2.ts?x=1\n#EXTINF:2.0,\nv0_s3.ts";
  ASSERT_TRUE(base::fs::WriteAtomic(path, text));
  struct Case {
    std::string reader, want;
  };
  std::vector<Case> cases = {
      {"", text},
      {"tv a&b",
       "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\nv0_s1.ts?r=tv+a%26b\n\nv0_s2.ts?x=1\n#EXTINF:2.0,\n"
       "v0_s3.ts?r=tv+a%26b"},
  };
  for (const auto& c : cases) {
    auto got = LivePlaylist(path, c.reader);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.reader;
  }
  auto missing = LivePlaylist(dir + "/none.m3u8", "r");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), session::ErrNotFound));
  stdfs::remove_all(dir);
}

TEST(CheckStreamURL, OnlyHTTPStreamsAreRead) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {{"http://192.0.2.7:5004/auto/v5.1", true},
                             {"https://tuner.example/auto/v5.1", true},
                             {"file:///etc/passwd", false},
                             {"/etc/passwd", false},
                             {"concat:http://a|file:/etc/passwd", false},
                             {"http:///auto/v5.1", false},
                             {"", false}};
  for (const auto& c : cases) EXPECT_EQ(CheckStreamURL(c.url).has_value(), c.ok) << c.url;
}

TEST(LiveFailure, ReadsTheRunsErrorOutput) {
  struct Case {
    std::string tail, message;
    int status;
  };
  std::vector<Case> cases = {
      {"http://t/auto/v5.1: Server returned 503 Service Unavailable\n",
       "the worker has no room for another transcode: every tuner is busy", 503},
      {"http://t/auto/v5.1: Server returned 5XX Server Error reply\n",
       "the worker has no room for another transcode: every tuner is busy", 503},
      {"  \n", "live stream stopped", 502},
      {"first\nsecond line  \n\n", "live stream failed: second line", 502},
  };
  for (const auto& c : cases) {
    auto err = LiveFailure(c.tail);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(session::StatusCode(err), c.status) << c.tail;
  }
}

class Live : public ServedManager {
 protected:
  void SetUp() override {
    Serve("engine-live", [](Config& c) { c.ffmpeg_bin = "ffmpeg"; });
  }
  void TearDown() override {
    ServedManager::TearDown();
    dev_.reset();
  }

  void Plug(fake::DeviceOptions o, std::string ac4_sample = HDHOMERUN_AC4_SAMPLE) {
    o.ac4_sample = std::move(ac4_sample);
    auto d = fake::Device::Start(std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    dev_ = std::move(*d);
    m_->SetTuners({dev_->BaseURL()});
  }

  session::Prepare LiveOpen(const std::string& key, const std::string& channel,
                            const std::string& reader = "") {
    session::Open o;
    o.kind = "live";
    o.key = key;
    o.reader = reader;
    o.tuners = {dev_ ? dev_->BaseURL() : "192.0.2.1"};
    o.live = session::Live{
        .channel = channel,
        .rungs = {{.height = 180, .bitrate = "300k", .max = "400k", .buffer = "600k"}}};
    session::Prepare p{o, {}};
    p.grant.key = key;
    p.grant.worker = "w1";
    p.grant.client = "srv";
    p.grant.expires = base::Now() + 1h;
    p.grant.signature = "signed";
    session::BindOpen(p.grant, o);
    return p;
  }

  std::unique_ptr<fake::Device> dev_;
};

TEST_F(Live, PlaysAChannelSharedByTwoViewersUntilTheTunerGoes) {
  Plug({.tuners = 2, .channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k1", "5.1", "alice")));

  auto master = Get("/sessions/v1/k1/live/index.m3u8?r=alice");
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_EQ(master.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.header.Get("Cache-Control"), "no-cache");
  EXPECT_NE(master.body.find("v0.m3u8?r=alice"), std::string::npos) << master.body;

  // A player decodes the live stream through the session's addresses.
  auto played = base::Run(
      base::Context::Background(),
      {.program = "ffmpeg",
       .args = {"-hide_banner", "-loglevel", "error", "-i",
                addr_ + "/sessions/v1/k1/live/index.m3u8?r=alice", "-t", "3", "-f", "null", "-"}});
  ASSERT_TRUE(played) << played.error().Message();
  EXPECT_TRUE(played->status.Success()) << played->err_tail;

  // A second viewer of the same channel shares the run and its tuner.
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k1", "5.1", "bob")));
  auto again = Get("/sessions/v1/k1/live/index.m3u8?r=bob");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(dev_->Streaming(), 1);
  EXPECT_EQ(dev_->Requests("/auto/v5.1"), 1);
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 1}));

  auto bad = Get("/sessions/v1/k1/live/other.txt");
  EXPECT_EQ(bad.status, 404);

  // The worker's status shows the running session and its two readers; the recording stop
  // finds no recording and leaves the session alone.
  auto worker = Get("/sessions/v1/status");
  ASSERT_EQ(worker.status, 200);
  auto j = nlohmann::json::parse(worker.body);
  ASSERT_EQ(j["sessions"].size(), 1u) << worker.body;
  EXPECT_EQ(j["sessions"][0]["kind"], "live");
  EXPECT_EQ(j["sessions"][0]["readers"], 2);
  EXPECT_EQ(j["sessions"][0]["running"], true);
  EXPECT_EQ(j["recordings"], nlohmann::json::array());
  http::Request del;
  del.method = "DELETE";
  del.url = *http::ParseURL(addr_ + "/sessions/v1/k1");
  auto deleted = client_.Do(base::Context::Background(), del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 404);
  (void)deleted->ReadBody();
  EXPECT_EQ(m_->Viewers(), 2);

  // The tuner goes away: the run ends, its rung playlists are gone and its encode is given back.
  dev_->Unplug();
  int status = 0;
  for (int i = 0; i < 100; i++) {
    status = Get("/sessions/v1/k1/live/v0.m3u8?r=bob").status;
    if (status == 404) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 404);
  for (int i = 0; i < 50 && m_->Admission().InUse() != std::pair<int, int>{0, 0}; i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0}));
  auto after = Get("/sessions/v1/k1/live/index.m3u8?r=bob");
  EXPECT_EQ(after.status, 502) << after.body;
  EXPECT_TRUE(after.Error().starts_with("live stream failed: ")) << after.Error();
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0}));

  // The last reader leaving stops the stream; the session stays for the next playlist request.
  EXPECT_TRUE(m_->CloseReader("srv", "k1", "alice"));
  EXPECT_TRUE(m_->CloseReader("srv", "k1", "bob"));
  EXPECT_NE(m_->GetLive("srv", "k1"), nullptr);
}

TEST_F(Live, AnotherChannelReplacesTheSessionAndIdleOnesAreReaped) {
  Plug({.tuners = 2,
        .channels = {{.number = "5.1"}, {.number = "6.1", .video = "MPEG2", .audio = "AAC"}}});
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k2", "5.1", "alice")));
  ASSERT_EQ(Get("/sessions/v1/k2/live/index.m3u8?r=alice").status, 200);
  auto first = m_->GetLive("srv", "k2");
  ASSERT_NE(first, nullptr);
  std::string old_run = first->stream->dir;
  ASSERT_TRUE(stdfs::exists(old_run));

  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k2", "6.1", "alice")));
  EXPECT_NE(m_->GetLive("srv", "k2"), first);
  EXPECT_FALSE(stdfs::exists(old_run));
  auto second = Get("/sessions/v1/k2/live/index.m3u8?r=alice");
  ASSERT_EQ(second.status, 200) << second.body;
  auto s = m_->GetLive("srv", "k2");
  std::string folder = s->dir;

  // The last reader leaving stops the run; the next playlist request starts the next one.
  ASSERT_TRUE(m_->CloseReader("srv", "k2", "alice"));
  EXPECT_EQ(Get("/sessions/v1/k2/live/v0.m3u8").status, 404);
  ASSERT_EQ(Get("/sessions/v1/k2/live/index.m3u8").status, 200);
  ASSERT_NE(s->stream, nullptr);
  EXPECT_TRUE(s->stream->dir.ends_with("run-002")) << s->stream->dir;

  // Nobody asked anything for 40 s: the stream stops; past the keep time the session goes.
  m_->ReapLive(base::Now() + 41s);
  EXPECT_EQ(s->stream, nullptr);
  EXPECT_EQ(Get("/sessions/v1/k2/live/v0.m3u8?r=alice").status, 404);
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0}));
  ASSERT_NE(m_->GetLive("srv", "k2"), nullptr);
  m_->ReapLive(base::Now() + 2h);
  EXPECT_EQ(m_->GetLive("srv", "k2"), nullptr);
  EXPECT_FALSE(stdfs::exists(folder));
}

// A device frees its tuner only some time after it notices the connection closed, as real ones
// do: a viewer who leaves one channel for another on its one tuner gets the next channel, not
// "every tuner is busy".
TEST_F(Live, TheNextChannelWaitsForADeviceThatFreesItsTunerLate) {
  Plug({.tuners = 1, .channels = {{.number = "5.1"}, {.number = "6.1"}}, .free_after = 1500ms});
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k5", "5.1", "alice")));
  auto first = Get("/sessions/v1/k5/live/index.m3u8?r=alice");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(m_->CloseReader("srv", "k5", "alice"));
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k6", "6.1", "alice")));
  auto next = Get("/sessions/v1/k6/live/index.m3u8?r=alice");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(m_->CloseReader("srv", "k6", "alice"));
}

TEST_F(Live, PlaysAChannelWithoutAudioSilent) {
  Plug({.tuners = 1, .channels = {{.number = "8.1", .name = "Data", .audio = ""}}});
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k8", "8.1", "alice")));
  auto master = Get("/sessions/v1/k8/live/index.m3u8?r=alice");
  ASSERT_EQ(master.status, 200) << master.body;

  // A player reads the stream through the session's addresses: there is a picture and no sound.
  auto probed =
      base::Run(base::Context::Background(),
                {.program = "ffprobe",
                 .args = {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "default=nw=1:nk=1", addr_ + "/sessions/v1/k8/live/v0.m3u8?r=alice"}});
  ASSERT_TRUE(probed) << probed.error().Message();
  ASSERT_TRUE(probed->status.Success()) << probed->err_tail;
  EXPECT_NE(probed->out.find("video"), std::string::npos) << probed->out;
  EXPECT_EQ(probed->out.find("audio"), std::string::npos) << probed->out;
  auto played = base::Run(
      base::Context::Background(),
      {.program = "ffmpeg",
       .args = {"-hide_banner", "-loglevel", "error", "-i",
                addr_ + "/sessions/v1/k8/live/index.m3u8?r=alice", "-t", "3", "-f", "null", "-"}});
  ASSERT_TRUE(played) << played.error().Message();
  EXPECT_TRUE(played->status.Success()) << played->err_tail;
  EXPECT_TRUE(m_->CloseReader("srv", "k8", "alice"));
}

TEST_F(Live, PlaysAnAC4ChannelWithSound) {
  // A broadcast whose AC-4 audio the decoder takes (the real samples are 7.0, which it refuses).
  std::string tone =
      (stdfs::temp_directory_path() / ("engine-ac4-tone-" + std::to_string(::getpid()) + ".ts"))
          .string();
  {
    std::ofstream out(tone, std::ios::binary);
    out << salverin::media::ac4::convert::testing::ToneTransportStream(100);
  }
  Plug({.tuners = 1, .channels = {{.number = "9.1", .name = "Four", .audio = "AC4"}}}, tone);
  ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k9", "9.1", "alice")));
  auto master = Get("/sessions/v1/k9/live/index.m3u8?r=alice");
  ASSERT_EQ(master.status, 200) << master.body;

  // The converter decodes the AC-4 audio for the ladder: the stream has a picture and sound.
  auto probed =
      base::Run(base::Context::Background(),
                {.program = "ffprobe",
                 .args = {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "default=nw=1:nk=1", addr_ + "/sessions/v1/k9/live/v0.m3u8?r=alice"}});
  ASSERT_TRUE(probed) << probed.error().Message();
  ASSERT_TRUE(probed->status.Success()) << probed->err_tail;
  EXPECT_NE(probed->out.find("video"), std::string::npos) << probed->out;
  EXPECT_NE(probed->out.find("audio"), std::string::npos) << probed->out;
  EXPECT_TRUE(m_->CloseReader("srv", "k9", "alice"));
  stdfs::remove(tone);
}

TEST_F(Live, RefusesWhatItCannotPlay) {
  Plug({.tuners = 1,
        .channels = {{.number = "5.1", .name = "Five"},
                     {.number = "7.1", .name = "Pay", .drm = 1}}});
  // All tuners busy: the device refuses the tune.
  dev_->Occupy(0, "2.1");
  struct Case {
    std::string key, channel;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"busy", "5.1", 503, "the worker has no room for another transcode: every tuner is busy"},
      {"missing", "4.1", 404,
       "no such session, track or segment: channel 4.1 is not in the lineup"},
      {"paid", "7.1", 400, "invalid session request: channel 7.1: Copy protected"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_->Prepare("srv", LiveOpen(c.key, c.channel)));
    auto got = Get("/sessions/v1/" + c.key + "/live/index.m3u8");
    EXPECT_EQ(got.status, c.status) << c.key << ": " << got.body;
    EXPECT_EQ(got.Error(), c.error) << c.key;
  }
  EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0}));

  // An open none of whose tuners the worker was given is not placed here.
  session::Prepare elsewhere = LiveOpen("far", "5.1");
  elsewhere.open.tuners = {"192.0.2.99"};
  session::BindOpen(elsewhere.grant, elsewhere.open);
  auto st = m_->Prepare("srv", elsewhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(session::StatusCode(st.error()), 421);
  EXPECT_EQ(st.error().Message(),
            "this session is not placed on this worker: none of the session's tuners is one this "
            "worker was given");
  EXPECT_EQ(m_->GetLive("srv", "far"), nullptr);
}

// The threads of this process.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(Live, ABadStreamFromTheTunerEndsWithAClearErrorAndHoldsNothing) {
  Plug({.tuners = 1,
        .channels = {{.number = "1.1", .fault = "garbage"},
                     {.number = "2.1", .fault = "stall"},
                     {.number = "3.1", .fault = "stall", .fault_after = 4},
                     {.number = "4.1", .fault = "drop", .fault_after = 4},
                     {.number = "5.1"}}});
  // A good channel first, so that the pools have the threads a play needs.
  auto play_good = [&] {
    ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k5.1", "5.1", "alice")));
    auto good = Get("/sessions/v1/k5.1/live/index.m3u8?r=alice");
    EXPECT_EQ(good.status, 200) << good.body;
    EXPECT_TRUE(m_->CloseReader("srv", "k5.1", "alice"));
    for (int i = 0; i < 100 && dev_->Streaming() != 0; i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dev_->Streaming(), 0);
  };
  ASSERT_NO_FATAL_FAILURE(play_good());
  const int threads = Threads();
  // The error's start, and its end: the tuner read's own words naming the channel's address.
  struct Case {
    std::string name, channel, error, cause;
  };
  std::vector<Case> cases = {
      {"bytes that are no transport stream", "1.1", "live stream failed: http://",
       "/auto/v1.1: Invalid data found when processing input"},
      {"a tuner that never sends", "2.1", "live stream failed: http://",
       "/auto/v2.1: Connection timed out"},
      {"a tuner that stops sending mid-stream", "3.1", "live stream failed: http://",
       "/auto/v3.1: Connection timed out"},
      {"a stream that ends", "4.1", "live stream stopped", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_->Prepare("srv", LiveOpen("k" + c.channel, c.channel, "alice")));
    // The playlists answer until the run ends, then the run's failure.
    std::string path = "/sessions/v1/k" + c.channel + "/live/index.m3u8?r=alice";
    Answer got;
    auto until = base::Now() + 90s;
    do {
      got = Get(path);
      if (got.status != 200) break;
      std::this_thread::sleep_for(500ms);
    } while (base::Now() < until);
    EXPECT_EQ(got.status, 502) << c.name << ": " << got.body;
    EXPECT_TRUE(got.Error().starts_with(c.error) && got.Error().ends_with(c.cause))
        << c.name << ": " << got.Error();
    // The tuner and the encode are given back.
    for (int i = 0; i < 100 && (dev_->Streaming() != 0 ||
                                m_->Admission().InUse() != std::pair<int, int>{0, 0});
         i++) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(dev_->Streaming(), 0) << c.name;
    EXPECT_EQ(m_->Admission().InUse(), (std::pair<int, int>{0, 0})) << c.name;
    EXPECT_TRUE(m_->CloseReader("srv", "k" + c.channel, "alice"));
  }
  // The one tuner plays the good channel again; once it is left, the threads are back.
  ASSERT_NO_FATAL_FAILURE(play_good());
  for (int i = 0; i < 100 && Threads() > threads; i++) std::this_thread::sleep_for(100ms);
  EXPECT_LE(Threads(), threads);
}

}  // namespace
}  // namespace salverin::media::engine::livetest
