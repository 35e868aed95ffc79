// How soon a live channel's first segment is ready: the live ladder command fed a channel's
// transport stream at its real rate (as a tuner sends it), against plain ffmpeg cutting the same
// stream into 2-second HLS segments without re-encoding, the floor set by the stream itself. Both
// are measured in the same iteration, one after the other, and reported side by side: "ladder_s"
// (until the first segment of every variant is complete) and "plain_s"; the benchmark's own time
// is the ladder's.
//
// The channels are generated here: broadcast-style 1080i MPEG-2 with AC-3 5.1, and 1080p H.264
// with AAC, 20 seconds each with half-second GOPs. --quick makes them 4 seconds long and runs
// each case once instead of three times. Every ffmpeg it started ends with it, stopped or not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "children.h"
#include "media/stream/live.h"
#include "quick.h"

namespace ladder_live_ladder_bench {

namespace fs = std::filesystem;
using salverin::media::stream::LiveArgs;
using salverin::media::stream::Rung;

constexpr int kSegmentSeconds = 2;
constexpr int kWindow = 10;

struct Channels {
  fs::path dir;
  std::string mpeg2, h264;
  bool ok = false;
  ~Channels() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool Generate(const std::string& out, std::vector<std::string> codecs) {
  const std::string seconds = bench::Pick("20", "4");
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=1920x1080:rate=25:duration=" + seconds,
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=" + seconds,
                                   "-filter_complex",
                                   "[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "[a]",
                                   "-g",
                                   "12"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.insert(args.end(), {"-f", "mpegts", out});
  auto r = base::Run(base::Context::Background(),
                     base::Command{.program = "ffmpeg", .args = std::move(args)});
  return r && r->status.Success();
}

const Channels& TheChannels() {
  static Channels ch = [] {
    Channels c;
    std::string tmpl = (fs::temp_directory_path() / "live-ladder-bench-XXXXXX").string();
    c.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(c.dir.string());
    c.mpeg2 = (c.dir / "mpeg2.ts").string();
    c.h264 = (c.dir / "h264.ts").string();
    c.ok = Generate(c.mpeg2, {"-c:v", "mpeg2video", "-b:v", "12M", "-flags", "+ildct+ilme", "-top",
                              "1", "-c:a", "ac3", "-b:a", "384k"}) &&
           Generate(c.h264, {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M", "-c:a", "aac",
                             "-b:a", "192k"});
    return c;
  }();
  return ch;
}

// Starts `ffmpeg args` reading the channel from its standard input at the channel's own rate,
// and waits until every one of the files exists (the muxers write segments under temporary names
// and rename them when complete). The seconds taken, or a negative number on failure.
double UntilFiles(const std::string& channel, std::vector<std::string> args,
                  const std::vector<fs::path>& files) {
  std::vector<std::string> sh = {
      "-c",
      "src=$1; shift; ffmpeg -hide_banner -loglevel error -nostdin -re -i \"$src\" -map 0 -c copy "
      "-f mpegts pipe:1 | ffmpeg \"$@\"",
      "sh", channel};
  sh.insert(sh.end(), args.begin(), args.end());
  auto begin = std::chrono::steady_clock::now();
  auto proc = base::Process::Start(
      base::Context::Background(),
      base::Command{.program = "sh", .args = std::move(sh), .capture_stdout = false});
  if (!proc) return -1;
  std::error_code ec;
  auto ready = [&] {
    for (const auto& f : files) {
      if (!fs::exists(f, ec)) return false;
    }
    return true;
  };
  while (!ready()) {
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(60)) {
      (*proc)->Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  (*proc)->Kill();
  (void)(*proc)->Wait();
  return took;
}

// The argument list of plain ffmpeg: the stream's own video and first audio cut into segments.
std::vector<std::string> PlainArgs(const fs::path& out) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-y",
          "-fflags",
          "+genpts+discardcorrupt",
          "-i",
          "pipe:0",
          "-map",
          "0:v:0",
          "-map",
          "0:a:0?",
          "-c",
          "copy",
          "-f",
          "hls",
          "-hls_time",
          std::to_string(kSegmentSeconds),
          "-hls_list_size",
          std::to_string(kWindow),
          "-hls_flags",
          "delete_segments+temp_file+omit_endlist",
          "-hls_segment_type",
          "mpegts",
          "-hls_segment_filename",
          (out / "s%d.ts").string(),
          (out / "index.m3u8").string()};
}

void FirstSegment(benchmark::State& state, bool mpeg2) {
  if (!base::LookPath("ffmpeg") || !base::LookPath("sh")) {
    state.SkipWithError("ffmpeg and sh are needed");
    return;
  }
  const Channels& ch = TheChannels();
  if (!ch.ok) {
    state.SkipWithError("could not generate the channels");
    return;
  }
  const std::string& channel = mpeg2 ? ch.mpeg2 : ch.h264;
  const std::vector<Rung> ladder = {
      {1080, "8M", "10M", "16M"}, {720, "4M", "5M", "8M"}, {480, "1500k", "2M", "3M"}};
  std::vector<Rung> rungs(ladder.begin(), ladder.begin() + state.range(0));

  double ladder_total = 0, plain_total = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::path run = ch.dir / ("run" + std::to_string(runs++));
    fs::path plain = run / "plain", live = run / "live";
    fs::create_directories(plain);
    fs::create_directories(live);

    double p = UntilFiles(channel, PlainArgs(plain), {plain / "s0.ts"});
    std::vector<fs::path> firsts;
    for (size_t i = 0; i < rungs.size(); ++i) {
      firsts.push_back(live / ("v" + std::to_string(i) + "_s0.ts"));
    }
    double l = UntilFiles(
        channel, LiveArgs(rungs, kSegmentSeconds, kWindow, "index.m3u8", live.string(), {}),
        firsts);
    std::error_code ec;
    fs::remove_all(run, ec);
    if (p < 0 || l < 0) {
      state.SkipWithError("no first segment within 60 s");
      return;
    }
    state.SetIterationTime(l);
    ladder_total += l;
    plain_total += p;
  }
  state.counters["ladder_s"] = ladder_total / runs;
  state.counters["plain_s"] = plain_total / runs;
}

void BM_LiveFirstSegmentMPEG2(benchmark::State& state) { FirstSegment(state, true); }
void BM_LiveFirstSegmentH264(benchmark::State& state) { FirstSegment(state, false); }

BENCHMARK(BM_LiveFirstSegmentMPEG2)
    ->ArgName("rungs")
    ->Arg(1)
    ->Arg(3)
    ->Iterations(bench::Rounds(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveFirstSegmentH264)
    ->ArgName("rungs")
    ->Arg(3)
    ->Iterations(bench::Rounds(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace ladder_live_ladder_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(
    "about 2 minutes (channels streamed in real time, each case 3 times)",
    "about 20 seconds (4-second channels, each case once)")
