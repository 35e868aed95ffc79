/*
 * Checks the meters mostly on made-up input: literal /proc text, temporary files, scripted CPU
 * readings and time points offset from one start, so that windows and rates come out exact without
 * waiting. The last test instead runs a real ffmpeg against the machine's own /proc and checks
 * just that the figures are in range.
 */
#include "kavrin/localworker/worker/meters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A temporary directory that lives as long as the object; paths from Write and File are of use
// only while it exists.
class MetersDir {
 public:
  MetersDir() {
    std::string tmpl = (fs::temp_directory_path() / "meters-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer and not
    // c_str().
    path_ = mkdtemp(tmpl.data());
  }
  ~MetersDir() {
    // The error_code overload reports a failed removal without throwing, which from a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = (path_ / name).string();
    std::ofstream(p) << data;
    return p;
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The cpu0 line after the first must not add to the sums. Four numbers are one too few, as iowait
// is missing, and a "cpu0" line alone is not the total.
TEST(MetersTest, ParseCPU) {
  EXPECT_EQ(ParseCPU("cpu 100 20 30 800 50 0 0 0 0 0\ncpu0 1 2 3 4 5 6\n"),
            (CPUTimes{.busy = 150, .iowait = 50, .total = 1000}));
  EXPECT_EQ(ParseCPU("cpu 100 20 30 800\n"), std::nullopt);
  EXPECT_EQ(ParseCPU("cpu0 100 20 30 800 50 0\n"), std::nullopt);
}

TEST(MetersTest, PressureSample) {
  struct Case {
    std::string name;
    double capacity, slots, cpu, io, ratio;
    double want_free, want_score;
  };
  // Each row makes another term decide: 1.2 / 2 = 0.6 beats 0.8 / 1.5 = 0.53; CPU 0.95 wins and
  // empties free; 0.05 / 0.1 = 0.5 at zero capacity; a ratio of 3 is cut to 1.5 and gives 1; and 2
  // x 0.3 = 0.6 beats CPU 0.1.
  const std::vector<Case> cases = {
      {"slot term", 2, 1.2, 0.35, 0.01, 0.8, 0.8, 0.6},
      {"busy CPU leaves nothing free", 2, 1.2, 0.95, 0.01, 0.8, 0, 0.95},
      {"no capacity", 0, 0.05, 0, 0, 0, 0, 0.5},
      {"load ratio capped at 1.5", 8, 0, 0.1, 0, 3, 8, 1},
      {"I/O counts twice", 8, 0, 0.1, 0.3, 0, 8, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two readings 1000 ticks apart with the wanted shares.
    std::vector<CPUTimes> readings = {{0, 0, 1000},
                                      {static_cast<uint64_t>(std::lround(c.cpu * 1000)),
                                       static_cast<uint64_t>(std::lround(c.io * 1000)), 2000}};
    // The constructor takes the first reading and Sample the second, so two readings are exactly
    // enough; another call to the reader would run past the vector.
    size_t next = 0;
    PressureMeter m(c.capacity, [&]() -> std::optional<CPUTimes> { return readings[next++]; });
    Pressure p = m.Sample(c.slots, c.ratio);
    EXPECT_DOUBLE_EQ(p.cpu, c.cpu);
    EXPECT_DOUBLE_EQ(p.free, c.want_free);
    EXPECT_DOUBLE_EQ(p.score, c.want_score);
    EXPECT_DOUBLE_EQ(p.capacity, c.capacity);
  }
  // A failed reading keeps the last good one and reports no CPU share.
  std::vector<std::optional<CPUTimes>> readings = {CPUTimes{0, 0, 100}, std::nullopt,
                                                   CPUTimes{50, 0, 200}};
  size_t next = 0;
  // The constructor uses up the reading at 100 ticks and the first Sample gets the failure. The
  // second is then measured from 100: 50 busy of 100 ticks is 0.5.
  PressureMeter m(1, [&] { return readings[next++]; });
  EXPECT_EQ(m.Sample(0, 0).cpu, 0);
  EXPECT_DOUBLE_EQ(m.Sample(0, 0).cpu, 0.5);
}

TEST(MetersTest, LoadRatio) {
  MetersDir dir;
  EXPECT_DOUBLE_EQ(*ParseStall("some avg10=12.50 avg60=3.00 avg300=1.00 total=123\n"), 0.125);
  EXPECT_EQ(ParseStall("full avg10=12.50 avg60=3.00\n"), std::nullopt);
  // The valid second line must not stand in for the broken first one.
  EXPECT_EQ(ParseStall("some avg10=x avg60=3.00\nsome avg10=1.00\n"), std::nullopt);
  struct Case {
    std::string stall;  // empty: no stall file
    double want;
  };
  const std::vector<Case> cases = {
      {"some avg10=12.50 avg60=3.00 avg300=1.00 total=123\n", 0.375},
      {"some avg10=40.00 avg60=3.00 avg300=1.00 total=123\n", 1.2},
      {"some avg10=60.00 avg60=3.00 avg300=1.00 total=123\n", 1.5},
      {"", 0.75},
  };
  for (const auto& c : cases) {
    // The first stall path is always missing, so each row with a stall text also proves that
    // CPUStall goes on to the next path. The last row has none and falls back to 6.00 / 8 = 0.75.
    LoadFiles files{.stall = {dir.File("missing")}, .loadavg = dir.Write("loadavg", "6.00 1 1")};
    if (!c.stall.empty()) files.stall.push_back(dir.Write("cpu.pressure", c.stall));
    EXPECT_DOUBLE_EQ(LoadRatio(8, LoadAverage(files), files), c.want) << c.stall;
  }
  EXPECT_EQ(LoadAverage({.loadavg = dir.File("missing")}), 0);
}

TEST(MetersTest, DefaultCapacity) {
  Encoder gpu{.name = "h264_vaapi"};
  gpu.settings.hw = "vaapi";
  Encoder sw{.name = "libx264"};
  struct Case {
    std::string value;
    double want_gpu, want_sw;
  };
  // Only 3.5 overrides both defaults; zero, a negative, a word and an empty value each fall back
  // to 2 or 0.5.
  const std::vector<Case> cases = {
      {"3.5", 3.5, 3.5}, {"0", 2, 0.5}, {"-1", 2, 0.5}, {"abc", 2, 0.5}, {"", 2, 0.5}};
  for (const auto& c : cases) {
    base::MapEnv env{{"TRANSCODE_CAPACITY", c.value}};
    EXPECT_EQ(DefaultCapacity(gpu, env), c.want_gpu) << c.value;
    EXPECT_EQ(DefaultCapacity(sw, env), c.want_sw) << c.value;
  }
}

TEST(MetersTest, DirectMeter) {
  DirectMeter m;
  auto t0 = DirectMeter::Clock::now();
  // 20 MiB in the last 2 s of one path, read in 4 reads of 2 ms; an old read has dropped out.
  m.Record("/old", 1, milliseconds(1), true, t0 - seconds(30));
  // The reads fall at 0, 0.5, 1 and 1.5 s. The rate is 20 MiB over the fixed 10 s, so 2, and not
  // 10 over the 2 s that passed; latency is 8 ms over 4 reads.
  for (int i = 0; i < 4; ++i) {
    m.Record("/film.mkv", 5 << 20, milliseconds(2), false, t0 + milliseconds(500 * i));
  }
  auto st = m.Statuses(t0 + seconds(2));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].path, "/film.mkv");
  EXPECT_DOUBLE_EQ(st[0].read_mbps, 2);
  EXPECT_DOUBLE_EQ(st[0].read_latency_ms, 2);
  EXPECT_EQ(st[0].reads, 4);
  // Reads without play never count as a viewer; a play counts while it is recent.
  EXPECT_EQ(m.Watching(t0 - seconds(31)), 1);
  // /old was played at t0 - 30 s, so the call above counts it and this one, with a later since,
  // forgets it.
  EXPECT_EQ(m.Watching(t0 - seconds(10)), 0);
  m.Record("/film.mkv", 1, milliseconds(1), true, t0 + seconds(3));
  EXPECT_EQ(m.Watching(t0), 1);
  // The newest read, at t0 + 3 s, is then 17 s old, so both the samples and the path's entry go.
  EXPECT_TRUE(m.Statuses(t0 + seconds(20)).empty());
}

TEST(MetersTest, ProgressStats) {
  ProgressStats s;
  s.Update({.fps = 48, .out_time_ms = 12'500'000, .speed = 2});
  auto t0 = std::chrono::steady_clock::now();
  // The first sample has nothing to be compared with, so the rate stays 0; the second adds 20 MiB
  // in 2 s, which is 10 MiB/s.
  s.AddDiskSample(100 << 20, t0);
  EXPECT_EQ(s.Get().disk_read_mbps, 0);
  s.AddDiskSample(120 << 20, t0 + seconds(2));
  auto got = s.Get();
  EXPECT_DOUBLE_EQ(got.out_time_s, 12.5);
  EXPECT_DOUBLE_EQ(got.speed, 2);
  EXPECT_DOUBLE_EQ(got.disk_read_mbps, 10);
}

TEST(MetersTest, RealProcWhileEncoding) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  // The timeout bounds the encode should the test get stuck.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(60));
  auto proc = base::Process::Start(
      ctx, base::Command{.program = "ffmpeg",
                         .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x240:rate=25:duration=20", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-f", "null", "-"},
                         .capture_stdout = false});
  ASSERT_TRUE(proc) << proc.error().Message();
  // The meter is made after ffmpeg has started, so its first reading and the sample 300 ms later
  // both fall in the encode; the pause gives the tick counters time to move.
  PressureMeter m(DefaultCapacity(Encoder{}));
  std::this_thread::sleep_for(milliseconds(300));
  Pressure p =
      m.Sample(1, LoadRatio(static_cast<int>(std::thread::hardware_concurrency()), LoadAverage()));
  // The real values depend on the machine, so only their range is checked.
  for (double v : {p.cpu, p.io_wait, p.load_ratio, p.free, p.score}) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(v, 0);
  }
  EXPECT_LE(p.score, 1);
  // The io file may be unreadable in a container; when it is there it reads as a count.
  if (auto bytes = ProcReadBytes((*proc)->Pid())) {
    EXPECT_GE(*bytes, 0);
  }
  (*proc)->Kill();
  (void)(*proc)->Wait();
  cancel();
}

}  // namespace
}  // namespace kavrin::worker
