/*
 * Runs the Recorder against a fake tuner device and real files in a temporary folder, with
 * shortened timers. Most tests start a device, build a recorder, start a recording a few seconds
 * long and poll its listed state, then check the file and the status. A worker restart is played
 * by leaving a partial file behind or by building a second recorder over the same folder.
 * Recordings run in real time, so durations and gaps are checked against ranges, and ffprobe reads
 * the finished files where their streams or length matter.
 */
#include "kavrin/localworker/worker/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/process.h"
#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::worker {
namespace {

namespace fake = ::salverin::media::hdhomerun::testing;
namespace ac4convert = ::salverin::media::ac4::convert;
namespace hdhomerun = ::salverin::media::hdhomerun;
namespace http = ::base::http;
using namespace std::chrono_literals;

// Owns the folder, the device and the recorder of one test. The recorder's callbacks capture the
// fixture and look at dev_ when called, so a test without a device gets the error "no tuner
// answers".
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("kavrin-record-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // The recorder goes first: its destructor waits for the tasks, which may still be asking dev_
    // for a channel, and they must have closed their files before the folder is removed.
    recorder_.reset();
    dev_.reset();
    std::filesystem::remove_all(root_);
  }
  void StartDevice(fake::DeviceOptions o) {
    auto d = fake::Device::Start(std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    dev_ = std::move(*d);
  }
  void MakeRecorder() {
    // No share callback is set, so captures here run without a tap.
    recorder_ = std::make_unique<Recorder>(RecorderDeps{
        .channel = [this](const base::Context&, const std::string& number,
                          const std::vector<std::string>&) -> base::Result<hdhomerun::Channel> {
          if (!dev_) return std::unexpected(base::Errorf("hdhomerun: no tuner answers"));
          if (number != "5.1" && number != "8.1")
            return std::unexpected(base::Errorf("channel {} is not in the lineup", number));
          hdhomerun::Channel c;
          c.number = number;
          c.playable = true;
          // Capture compares this codec name to choose the AC-4 path; channel 5.1 leaves it unset.
          if (number == "8.1") c.audio_codec = "AC4";
          c.stream_url = dev_->StreamURL(number) + "?transcode=none";
          return c;
        },
        .resolve = [this](std::string_view p) -> base::Result<std::string> {
          if (p.empty()) return std::unexpected(base::Errorf("path is required"));
          // Cleaning with a leading slash keeps the result under the root: "Show/a.ts" becomes
          // "/Show/a.ts", and "../b.ts" becomes "/b.ts". A path that cleans to "/" names no file
          // and is refused.
          std::string clean = base::path::Clean("/" + std::string(p));
          if (clean == "/") return std::unexpected(base::Errorf("path escapes media root"));
          return root_.string() + clean;
        },
        .timers = {.retry = 200ms, .stall = 2s, .keep = 2h},
        .work_dir = (root_ / "work").string()});
  }
  // The end is counted from this call; a negative length gives an end that has already passed.
  wire::RecordRequest Req(std::string id, base::Duration length, std::string path = "Show/a.ts") {
    return {.id = std::move(id),
            .channel = "5.1",
            .path = std::move(path),
            .until = base::Now() + length};
  }
  // Polls the list until the recording is in one of the states.
  wire::RecordStatus WaitFor(const std::string& id, std::vector<std::string> states,
                             base::Duration limit = 20s) {
    base::Time end = base::Now() + limit;
    // Keeps the last status seen, so that a timeout can report where the recording got stuck.
    wire::RecordStatus last;
    while (base::Now() < end) {
      for (const auto& s : recorder_->List()) {
        if (s.id != id) continue;
        last = s;
        for (const auto& want : states) {
          if (s.state == want) return s;
        }
      }
      // A state that lasts less than this pause can be missed, so tests wait for final states or
      // ones that last.
      std::this_thread::sleep_for(50ms);
    }
    // Marks the test as failed but lets it go on, and the caller gets the last status seen.
    ADD_FAILURE() << "recording " << id << " stayed " << last.state << " (" << last.error << ")";
    return last;
  }
  std::string File(const std::string& rel) { return root_.string() + "/" + rel; }

  std::filesystem::path root_;
  std::unique_ptr<fake::Device> dev_;
  std::unique_ptr<Recorder> recorder_;
};

// The plain course: waiting, recording, done, with the partial file renamed and the reported bytes
// equal to the file's size.
TEST_F(RecorderTest, RecordsTheChannelIntoItsFileUntilTheEnd) {
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}});
  MakeRecorder();
  auto st = recorder_->Start(Req("r1", 3s));
  ASSERT_TRUE(st) << st.error().Message();
  // Start takes this status before its task runs, so the check doesn't depend on the device's
  // speed.
  EXPECT_EQ(st->state, "waiting");
  WaitFor("r1", {"recording"});
  auto done = WaitFor("r1", {"done", "failed"});
  EXPECT_EQ(done.state, "done") << done.error;
  EXPECT_GT(done.bytes, 0);
  auto info = base::fs::Stat(File("Show/a.ts"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size, done.bytes);
  EXPECT_FALSE(base::fs::Exists(File("Show/a.ts.partial")));
  std::ifstream in(File("Show/a.ts"), std::ios::binary);
  EXPECT_EQ(in.get(), 0x47);  // an MPEG-TS packet's sync byte
}

// A channel whose audio is AC-4 is recorded with its audio converted to E-AC-3 and its video as
// the tuner sent it.
TEST_F(RecorderTest, AnAC4ChannelIsRecordedWithItsAudioConverted) {
  const std::string sample = (root_ / "tone.ts").string();
  // The device serves this generated stream as the channel's content, so the test needs no sample
  // file of its own.
  ASSERT_TRUE(base::fs::WriteAtomic(sample, ac4convert::testing::ToneTransportStream(100)));
  StartDevice(
      {.channels = {{.number = "8.1", .name = "Eight", .audio = "AC4"}}, .ac4_sample = sample});
  MakeRecorder();
  auto req = Req("a1", 4s, "Show/ac4.ts");
  req.channel = "8.1";
  auto st = recorder_->Start(req);
  ASSERT_TRUE(st) << st.error().Message();
  // A longer limit than usual leaves room for the audio conversion.
  auto done = WaitFor("a1", {"done", "failed"}, 30s);
  ASSERT_EQ(done.state, "done") << done.error;
  auto probe = base::Run(base::Context::Background(),
                         {.program = "ffprobe",
                          .args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                   "-of", "csv=p=0", File("Show/ac4.ts")}});
  ASSERT_TRUE(probe) << probe.error().Message();
  // ffprobe prints one line per stream with the codec name before its type, whatever order the
  // entries were asked for.
  EXPECT_THAT(probe->out, ::testing::HasSubstr("eac3,audio")) << probe->out << probe->err_tail;
  EXPECT_THAT(probe->out, ::testing::HasSubstr("video")) << probe->out;
}

// No device is started: with the end in the past, Run goes straight to Finish and asks for no
// channel.
TEST_F(RecorderTest, AStartAfterARestartContinuesThePartialFile) {
  MakeRecorder();
  std::filesystem::create_directories(root_ / "Show");
  {
    std::ofstream out(File("Show/a.ts.partial"), std::ios::binary);
    out << std::string(1000, 'x');
  }
  // The end has passed already: the partial file is moved into place at once.
  auto st = recorder_->Start(Req("r1", -1s));
  ASSERT_TRUE(st);
  // The count comes from the size of the file found on disk, before anything is recorded.
  EXPECT_EQ(st->bytes, 1000);
  auto done = WaitFor("r1", {"done", "failed"});
  EXPECT_EQ(done.state, "done");
  // The bytes were filed as they were, with nothing added.
  EXPECT_EQ(base::fs::Stat(File("Show/a.ts"))->size, 1000);

  // Without a partial file there is nothing to file.
  auto none = recorder_->Start(Req("r2", -1s, "Show/b.ts"));
  ASSERT_TRUE(none);
  auto failed = WaitFor("r2", {"done", "failed"});
  // No bytes and no earlier error, so Finish falls back to its general text.
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "nothing was recorded");
}

TEST_F(RecorderTest, ARecordingCarriedOnAfterARestartSaysItsGap) {
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}});
  MakeRecorder();
  std::filesystem::create_directories(root_ / "Show");
  {
    std::ofstream out(File("Show/a.ts.partial"), std::ios::binary);
    // Filler as long as ten transport stream packets, 1880 bytes; only its size and its time
    // matter here.
    out << std::string(188 * 10, 'x');
  }
  // The worker went away five seconds ago, in the middle of the airing.
  std::filesystem::last_write_time(File("Show/a.ts.partial"),
                                   std::filesystem::file_time_type::clock::now() - 5s);
  // Start takes the file's modification time as the last write, so opening the stream adds about 5
  // s to the gap.
  ASSERT_TRUE(recorder_->Start(Req("r1", 2s)));
  auto done = WaitFor("r1", {"done", "failed"});
  EXPECT_EQ(done.state, "done") << done.error;
  // The upper digits allow for a slow start of the stream. A recording with a gap is still "done"
  // and carries the gap as its error text.
  EXPECT_THAT(done.error,
              ::testing::MatchesRegex("[5-9] s of the airing are missing: the tuner stream was "
                                      "interrupted"));
  // More than the 1880 bytes left behind shows that the new piece was appended and the old one not
  // overwritten.
  EXPECT_GT(done.bytes, 188 * 10);
  EXPECT_EQ(base::fs::Stat(File("Show/a.ts"))->size, done.bytes);
  EXPECT_FALSE(base::fs::Exists(File("Show/a.ts.partial")));
}

// A recording the worker's restart cut in two plays as one film: the piece recorded after the
// restart follows the clock at the end of the ".partial" file the first worker left.
TEST_F(RecorderTest, ARecordingCarriedOnAfterARestartPlaysBothPieces) {
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}});
  MakeRecorder();
  // A far end makes sure the recorder is destroyed in the middle of the recording.
  ASSERT_TRUE(recorder_->Start(Req("r1", 60s)));
  WaitFor("r1", {"recording"});
  std::this_thread::sleep_for(3s);
  // The destructor runs StopAll, whose shutdown mark makes Finish leave the partial file in place.
  recorder_.reset();  // the worker stops: the partial file stays
  ASSERT_TRUE(base::fs::Exists(File("Show/a.ts.partial")));
  MakeRecorder();
  // The new recorder knows no recordings, so this makes a new Item, which finds the partial file
  // by its path and reads the clock at its end.
  ASSERT_TRUE(recorder_->Start(Req("r1", 4s)));
  auto done = WaitFor("r1", {"done", "failed"});
  ASSERT_EQ(done.state, "done") << done.error;
  auto probe = base::Run(base::Context::Background(),
                         {.program = "ffprobe",
                          .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                   "csv=p=0", File("Show/a.ts")}});
  ASSERT_TRUE(probe) << probe.error().Message();
  // About 3 s, then about 4 s; the second piece alone is what an unjoined file reads as.
  EXPECT_GT(std::atof(probe->out.c_str()), 5.5) << probe->out << probe->err_tail;
}

TEST_F(RecorderTest, ABusyTunerWaitsWithTheReasonAndAStopFailsWithIt) {
  StartDevice({.tuners = 1, .channels = {{.number = "5.1", .name = "Five"}}});
  // The device has a single tuner, and this takes it for another channel.
  dev_->Occupy(0, "3.1");
  MakeRecorder();
  ASSERT_TRUE(recorder_->Start(Req("r1", 60s)));
  base::Time end = base::Now() + 10s;
  wire::RecordStatus seen;
  while (base::Now() < end) {
    // There is an entry from the moment Start returns, so front() is valid here.
    seen = recorder_->List().front();
    if (seen.error == "all tuners are busy") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen.state, "waiting");
  EXPECT_EQ(seen.error, "all tuners are busy");
  auto stopped = recorder_->Stop("r1");
  ASSERT_TRUE(stopped);
  // Nothing was written, so Finish takes its failure branch and keeps the last waiting reason as
  // the error.
  EXPECT_EQ(stopped->state, "failed");
  EXPECT_EQ(stopped->error, "all tuners are busy");
  EXPECT_FALSE(base::fs::Exists(File("Show/a.ts.partial")));
}

TEST_F(RecorderTest, AStreamThatEndsEarlyIsAskedForAgainIntoOneFile) {
  // The device ends each stream after 1 s, so a 4 s recording needs several.
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}, .seconds = 1});
  MakeRecorder();
  ASSERT_TRUE(recorder_->Start(Req("r1", 4s)));
  base::Time end = base::Now() + 10s;
  bool ended_early = false;
  while (base::Now() < end && !ended_early) {
    for (const auto& s : recorder_->List()) {
      if (s.error == "tuner stream ended early") ended_early = true;
    }
    // The message stands only for the 200 ms pause before the next attempt, hence a shorter
    // interval than in WaitFor.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended_early);
  auto done = WaitFor("r1", {"done", "failed"});
  EXPECT_EQ(done.state, "done");
  // The byte count runs on across the pieces and matches the single file they were appended to.
  EXPECT_EQ(base::fs::Stat(File("Show/a.ts"))->size, done.bytes);
  // More than one request shows that the tuner was asked again after the early end.
  EXPECT_GT(dev_->Requests("/auto/v5.1"), 1);
}

// A stream that stalls after 3 s, every time it is asked for: each stall is cut off after 2 s
// and the tuner asked again. The pieces play as one film of their whole length, and the time
// said missing runs from the last byte of each piece (the stalls and the end of the airing that
// the last stall took), not from when the stall was noticed.
TEST_F(RecorderTest, AStallingStreamIsJoinedIntoOneFilmAndItsMissingTimeCounted) {
  // Roughly: data until 3 s, cut off at 5 s, asked again at 5.2 s, data until 8.2 s, then a stall
  // up to the end at 10 s. That leaves about 2.2 s and 1.8 s missing, near 4 s in all.
  StartDevice(
      {.channels = {{.number = "5.1", .name = "Five", .fault = "stall", .fault_after = 3}}});
  MakeRecorder();
  ASSERT_TRUE(recorder_->Start(Req("r1", 10s)));
  auto done = WaitFor("r1", {"done", "failed"}, 30s);
  ASSERT_EQ(done.state, "done") << done.error;
  EXPECT_GE(dev_->Requests("/auto/v5.1"), 2);
  // atoi reads the number at the front of the text and stops at the space.
  int missing = std::atoi(done.error.c_str());
  EXPECT_THAT(done.error, ::testing::EndsWith(" s of the airing are missing: the tuner stream "
                                              "was interrupted"));
  // Counting from the moment a stall was noticed would give well under 3 s, as the 2 s before each
  // cut would be left out.
  EXPECT_GE(missing, 3) << done.error;
  EXPECT_LE(missing, 6) << done.error;
  auto probe = base::Run(base::Context::Background(),
                         {.program = "ffprobe",
                          .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                   "csv=p=0", File("Show/a.ts")}});
  ASSERT_TRUE(probe) << probe.error().Message();
  // Two pieces of about 2.7 s each; one of them alone is what an unjoined file reads as.
  EXPECT_GT(std::atof(probe->out.c_str()), 4.5) << probe->out << probe->err_tail;
}

TEST_F(RecorderTest, StopEndsARecordingWithWhatItHasAndASecondStartExtendsIt) {
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}});
  MakeRecorder();
  ASSERT_TRUE(recorder_->Start(Req("r1", 2s)));
  WaitFor("r1", {"recording"});
  // The same id again: the running recording, extended; its other members are ignored.
  wire::RecordRequest again = Req("r1", 60s);
  // This channel is not in the lineup, so using it would fail the recording.
  again.channel = "9.9";
  auto st = recorder_->Start(again);
  ASSERT_TRUE(st);
  // A new recording would answer "waiting"; this is the status of the one already running.
  EXPECT_EQ(st->state, "recording");
  // Goes past the first end of 2 s, so a recording still running has taken over the new one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(recorder_->List().front().state, "recording");
  auto stopped = recorder_->Stop("r1");
  ASSERT_TRUE(stopped);
  // Stopping early counts as done once there are bytes, and the file gets its final name.
  EXPECT_EQ(stopped->state, "done");
  EXPECT_GT(stopped->bytes, 0);
  EXPECT_TRUE(base::fs::Exists(File("Show/a.ts")));
}

// Goes through the HTTP routes with a real server and client, while the recording is still
// running.
TEST_F(RecorderTest, ARecordingIsWatchedFromItsStartWhileItRecords) {
  StartDevice({.channels = {{.number = "5.1", .name = "Five"}}});
  MakeRecorder();
  http::Router router;
  recorder_->AddRoutes(router);
  http::Server server(router.AsHandler());
  // Port 0 lets the system pick a free port, which Addr then reports.
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string base = "http://" + (*l)->Addr();
  std::thread serving([&] { (void)server.Serve(**l); });
  // Declared after the server and the thread, so it is destroyed before them. It closes the server
  // and then joins the thread, also when an ASSERT leaves the test early; destroying a thread that
  // was not joined would end the process.
  struct Join {
    http::Server& s;
    std::thread& t;
    ~Join() {
      s.Close();
      t.join();
    }
  } join{server, serving};

  http::Client client;
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    auto resp = client.Get(base::Context::Background(), base + path);
    // Status 0 stands for a request that got no answer, with the error text in place of the body.
    if (!resp) return {0, resp.error().Message()};
    auto body = resp->ReadBody();
    return {resp->status, body ? *body : ""};
  };
  // No recording has this id yet, so the source lookup fails with ErrNoRecording.
  EXPECT_EQ(get("/tv/recordings/r1/watch/index.m3u8").first, 404);
  ASSERT_TRUE(recorder_->Start(Req("r1", 8s)));
  // The partial file has to exist first, as a watch reads from it while the recording is active.
  WaitFor("r1", {"recording"});
  auto [status, playlist] = get("/tv/recordings/r1/watch/index.m3u8");
  ASSERT_EQ(status, 200) << playlist;
  // An EVENT playlist only gets longer, so players can go back to the start of the recording.
  EXPECT_NE(playlist.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("seg00000.ts"), std::string::npos) << playlist;
  // Asked for after the playlist that lists it, so the segment has been written by then.
  auto [seg_status, segment] = get("/tv/recordings/r1/watch/seg00000.ts");
  EXPECT_EQ(seg_status, 200);
  ASSERT_FALSE(segment.empty());
  // The sync byte again, so the body is a transport stream and not an error text.
  EXPECT_EQ(segment[0], 0x47);
  for (const char* bad :
       {"/tv/recordings/r1/watch/..%2Findex.m3u8", "/tv/recordings/r1/watch/a.ts"}) {
    // One name hides a slash in its encoding, the other is no segment name; neither may reach a
    // file.
    EXPECT_EQ(get(bad).first, 404) << bad;
  }
}

TEST_F(RecorderTest, BadStartsAndUnknownStops) {
  // No device is needed: these requests are refused before a task starts or a channel is looked
  // up.
  MakeRecorder();
  struct Case {
    wire::RecordRequest req;
    std::string error;
  };
  // The last case has an id and a channel, so it gets past the first check and fails in the
  // resolve callback. A refused start leaves no entry behind, so the id "x" can be used twice.
  std::vector<Case> cases = {
      {{.id = "", .channel = "5.1", .path = "a.ts", .until = base::Now()},
       "id and channel are required"},
      {{.id = "x", .channel = "", .path = "a.ts", .until = base::Now()},
       "id and channel are required"},
      {{.id = "x", .channel = "5.1", .path = "", .until = base::Now()}, "path is required"},
  };
  for (const auto& c : cases) {
    auto st = recorder_->Start(c.req);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  auto stop = recorder_->Stop("nope");
  ASSERT_FALSE(stop);
  // Compares with the sentinel instead of the text, as HandleWatch does to choose its status.
  EXPECT_TRUE(base::Is(stop.error(), ErrNoRecording));
}

// Needs no recorder or folder, so it stands outside the fixture.
TEST(RecordRequestDecode, RejectsWrongTypes) {
  struct Case {
    const char* body;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"a","channel":"5.1","path":"x.ts","until":"2024-01-05T10:00:00Z"})", true},
           {R"({"id":1,"channel":"5.1"})", false},
           {R"({"id":"a","tuners":"http://t"})", false},
           {R"({"id":"a","until":"tomorrow"})", false},
           {R"([1,2])", false},
       }) {
    // Every body is valid JSON, so a refusal comes from the decoder and not the parser: a number
    // as the id, a string for the tuners, a word for the end time, an array in place of the
    // object.
    auto got = wire::DecodeRecordRequest(nlohmann::json::parse(c.body));
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
  }
}

}  // namespace
}  // namespace kavrin::worker
