// Captures from a stand-in tuner stream served over real HTTP on loopback into real files; the
// AC-4 capture runs the real converter and ffmpeg, and ffprobe reads what it wrote.
#include "media/capture/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "media/ac4/convert/testing.h"

namespace salverin::media::capture {
namespace {

namespace stdfs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// The bytes a stream of n bytes carries: a counting pattern, so that a lost or doubled chunk
// shows in the file.
std::string Pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>(i * 7 % 251);
  return s;
}

constexpr int64_t kShort = 300000;  // the bytes of a stream that ends by itself
constexpr int64_t kBeforeStall = 65536;

// The stand-in tuner: each path is one way a tuner's stream goes.
class Tuner {
 public:
  Tuner() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    base_ = "http://" + listener_->Addr();
    serving_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Tuner() {
    server_.Close();
    serving_.join();
  }
  std::string URL(const std::string& path) const { return base_ + path; }
  void SetAC4(std::string ts) { ac4_ = std::move(ts); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string path = r.url.path;
    if (path == "/busy") {
      w.WriteHeader(503);
      return;
    }
    if (path == "/ends") {
      // All of it in pieces, then the end of the body.
      std::string data = Pattern(kShort);
      w.Headers().Set("Content-Type", "video/mp2t");
      for (size_t at = 0; at < data.size(); at += 40000) {
        if (!w.Write(std::string_view(data).substr(at, 40000))) return;
        (void)w.Flush();
      }
      return;
    }
    if (path == "/stalls" || path == "/ac4") {
      // Some data, then nothing more until the capture goes away.
      (void)w.Write(path == "/ac4" ? ac4_ : Pattern(kBeforeStall));
      (void)w.Flush();
      (void)r.Ctx().Sleep(60s);
      return;
    }
    if (path == "/endless" || path == "/trickle") {
      // A packet at a time until the capture goes away; the trickle waits longer between them
      // than any one read may wait in total over the stream's life.
      base::Duration every = path == "/trickle" ? 200ms : 20ms;
      int packets = path == "/trickle" ? 12 : 1 << 20;
      for (int i = 0; i < packets; i++) {
        if (!w.Write(std::string(188, 'G')) || !w.Flush()) return;
        if (!r.Ctx().Sleep(every)) return;
      }
      return;
    }
    w.WriteHeader(404);
  }

  http::Server server_;
  std::unique_ptr<base::net::Listener> listener_;
  std::string base_;
  std::thread serving_;
  std::string ac4_;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("capture-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  stdfs::path dir_;
  Tuner tuner_;
};

TEST_F(CaptureTest, EndsAsTheStreamEndsOrFails) {
  struct Case {
    std::string name;
    std::string path;
    base::Duration left;        // until the end time
    base::Duration stall = 5s;  // the watchdog's limit
    base::Duration stop{};      // a stop of the recording this long after the start
    std::string partial;        // the file written; empty: one in the test's folder
    bool fails = false;
    std::string error;   // the error's start
    bool opened = true;  // the tuner answered and the file was opened
    int64_t bytes = -1;  // the bytes written; -1: some
  };
  std::vector<Case> cases = {
      {.name = "the tuner ends the stream", .path = "/ends", .left = 30s, .bytes = kShort},
      {.name = "the end time cuts it off", .path = "/endless", .left = 1500ms},
      {.name = "a read that waits past the stall time",
       .path = "/stalls",
       .left = 30s,
       .stall = 1s,
       .fails = true,
       .error = "tuner stream stalled: ",
       .bytes = kBeforeStall},
      {.name = "a slow stream whose reads never wait long",
       .path = "/trickle",
       .left = 30s,
       .stall = 1500ms,
       .bytes = 12 * 188},
      {.name = "a stall within the last second is the end time",
       .path = "/stalls",
       .left = 1500ms,
       .stall = 1s,
       .bytes = kBeforeStall},
      {.name = "a stop", .path = "/endless", .left = 30s, .stop = 500ms, .fails = true},
      {.name = "every tuner in use",
       .path = "/busy",
       .left = 30s,
       .fails = true,
       .error = "the tuners are taken",
       .opened = false},
      {.name = "another status",
       .path = "/missing",
       .left = 30s,
       .fails = true,
       .error = "tuner: 404 Not Found",
       .opened = false},
      {.name = "a file that cannot be written",
       .path = "/ends",
       .left = 30s,
       .partial = "/dev/full",
       .fails = true,
       .error = "write /dev/full: No space left on device",
       .bytes = 0},
      {.name = "a file that cannot be opened",
       .path = "/ends",
       .left = 30s,
       .partial = (dir_ / "no-such-folder" / "a.ts.partial").string(),
       .fails = true,
       .error = "open ",
       .opened = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string partial =
        c.partial.empty() ? (dir_ / (c.name + ".ts.partial")).string() : c.partial;
    std::atomic<int64_t> bytes{0};
    bool opened = false;
    base::Time until = base::Now() + c.left;
    auto [recording, stop] = base::WithCancel(base::Context::Background());
    std::thread stopper;
    if (c.stop > base::Duration::zero()) {
      stopper = std::thread([&, stop = stop] {
        std::this_thread::sleep_for(c.stop);
        stop();
      });
    }
    base::Status st = Capture(
        recording,
        {.url = tuner_.URL(c.path),
         .partial = partial,
         .until = [until] { return until; },
         .bytes = &bytes},
        {.stall = c.stall, .busy = "the tuners are taken", .opened = [&] { opened = true; }});
    if (stopper.joinable()) stopper.join();
    stop();
    if (!c.fails) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
      if (c.stop > base::Duration::zero()) {
        // A stop is no stall: the recording files what it has.
        EXPECT_FALSE(st.error().Message().starts_with("tuner stream stalled"));
      }
    }
    EXPECT_EQ(opened, c.opened);
    if (c.partial.empty()) {
      EXPECT_EQ(stdfs::exists(partial), c.opened);
      if (c.opened) EXPECT_EQ(static_cast<int64_t>(stdfs::file_size(partial)), bytes.load());
    }
    if (c.bytes >= 0) {
      EXPECT_EQ(bytes.load(), c.bytes);
    } else if (c.opened) {
      EXPECT_GT(bytes.load(), 0);
    }
    if (c.path == "/ends" && c.partial.empty()) EXPECT_EQ(Read(partial), Pattern(kShort));
  }
}

TEST_F(CaptureTest, AppendsToWhatTheFileHolds) {
  std::string partial = (dir_ / "a.ts.partial").string();
  {
    std::ofstream out(partial, std::ios::binary);
    out << "earlier";
  }
  std::atomic<int64_t> bytes{7};
  base::Time until = base::Now() + 30s;
  ASSERT_TRUE(Capture(base::Context::Background(),
                      {.url = tuner_.URL("/ends"),
                       .partial = partial,
                       .until = [until] { return until; },
                       .bytes = &bytes},
                      {}));
  EXPECT_EQ(Read(partial), "earlier" + Pattern(kShort));
  EXPECT_EQ(bytes.load(), static_cast<int64_t>(7 + kShort));
}

// A channel whose audio is AC-4 goes through the converter: cut off by the end time, the capture
// is a success and the file holds E-AC-3 audio; the hold is taken for the conversion and given
// back once it has ended.
TEST_F(CaptureTest, AnAC4ChannelCutOffByTheEndTimeIsFiledWithEAC3Audio) {
  tuner_.SetAC4(ac4::convert::testing::ToneTransportStream(50));
  std::string partial = (dir_ / "ac4.ts.partial").string();
  std::atomic<int64_t> bytes{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  int holds = 0;
  base::Time until = base::Now() + 2s;
  base::Status st = Capture(base::Context::Background(),
                            {.url = tuner_.URL("/ac4"),
                             .partial = partial,
                             .until = [until] { return until; },
                             .bytes = &bytes,
                             .ac4 = true},
                            {.stall = 10s, .hold = [&]() -> std::shared_ptr<void> {
                               holds++;
                               return std::move(held);
                             }});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(watch.expired());
  ASSERT_GT(bytes.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(stdfs::file_size(partial)), bytes.load());
  auto probe = base::Run(
      base::Context::Background(),
      {.program = "ffprobe",
       .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", partial}});
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_NE(probe->out.find("eac3"), std::string::npos) << probe->out << probe->err_tail;
}

TEST(WithDuration, AsksForTheSecondsLeftPlusOne) {
  struct Case {
    std::string address;
    base::Duration left;
    std::string want;  // empty: an error
  };
  std::vector<Case> cases = {
      {"http://192.0.2.7:5004/auto/v5.1?x=1&duration=9", 125700ms,
       "http://192.0.2.7:5004/auto/v5.1?duration=126&x=1"},
      {"http://192.0.2.7:5004/auto/v5.1", 0s, "http://192.0.2.7:5004/auto/v5.1?duration=1"},
      {"http://192.0.2.7:5004/auto/v5.1?transcode=none", 3600s,
       "http://192.0.2.7:5004/auto/v5.1?duration=3601&transcode=none"},
      {"http:///auto/v5.1", 10s, ""},
  };
  for (const auto& c : cases) {
    auto got = WithDuration(c.address, c.left);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.address;
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace salverin::media::capture
