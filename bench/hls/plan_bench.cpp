// The plan of a 4K Dolby Vision film with three audio tracks, as every play request makes it.
#include <benchmark/benchmark.h>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/player.h"

namespace hls_plan_bench {

using kavrin::hls::Options;
using kavrin::media::Info;
using kavrin::media::Stream;

// Times two steps of a play request on a film described by hand, so no media file is read. Film
// fills the Info, and both benchmarks plan it with the same options and capabilities. The first
// times Plan itself; the second plans once before its loop, then times parsing the player's
// string, filtering the manifest for that player and judging direct play.
Info Film() {
  Info info;
  info.container = "mkv";
  info.duration_s = 7200;
  info.bit_rate = 40'000'000;
  Stream v;
  v.kind = "video";
  v.codec = "hevc";
  v.profile = "Main 10";
  v.width = 3840;
  v.height = 2160;
  v.frame_rate = 23.976;
  v.bit_depth = 10;
  v.pix_fmt = "yuv420p10le";
  v.color_transfer = "smpte2084";
  v.dolby_vision = true;
  v.dv_profile = 8;
  info.streams.push_back(v);
  auto audio = [](int index, const char* codec, int channels, int64_t rate) {
    Stream s;
    s.index = index;
    s.kind = "audio";
    s.codec = codec;
    s.channels = channels;
    s.bit_rate = rate;
    s.language = "eng";
    return s;
  };
  info.streams.push_back(audio(1, "truehd", 8, 0));
  // back() is the track just added, so this line must directly follow its push: the default mark
  // lands on the TrueHD track, and the title below on the AAC one.
  info.streams.back().is_default = true;
  info.streams.push_back(audio(2, "ac3", 6, 640000));
  info.streams.push_back(audio(3, "aac", 2, 128000));
  info.streams.back().title = "Commentary";
  return info;
}

void BM_Plan4KThreeAudio(benchmark::State& state) {
  Info info = Film();
  Options o;
  o.renditions = kavrin::hls::DefaultRenditions();
  // Half the film's 2160 lines, so the source is taller than what may be encoded.
  o.max_encode_height = 1080;
  o.preserve_hdr = true;
  o.video_codec = "h264";
  o.audio = {640, 448, 192, 128, "eac3"};
  kavrin::hls::Capabilities caps = {"hevc10", "dolbyvision", "av1"};
  for (auto _ : state) {
    kavrin::hls::Manifest m = kavrin::hls::Plan(caps, info, o);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Plan4KThreeAudio)->Repetitions(::bench::Rounds(5))->ReportAggregatesOnly(true);

// What one play request does with a planned manifest: parse the player, filter, judge.
void BM_ParseFilterJudge(benchmark::State& state) {
  Info info = Film();
  Options o;
  o.renditions = kavrin::hls::DefaultRenditions();
  o.max_encode_height = 1080;
  o.preserve_hdr = true;
  o.video_codec = "h264";
  o.audio = {640, 448, 192, 128, "eac3"};
  kavrin::hls::Manifest m = kavrin::hls::Plan({"hevc10", "dolbyvision", "av1"}, info, o);
  for (auto _ : state) {
    // The string is parsed anew in each round, since parsing is part of what is timed.
    auto p = kavrin::hls::ParsePlayer(
        "v2,fmp4,hevc,hevc.main10,hevc.l5.1,hdr10,dv8.1,eac3,ac3,atmos,mkv,ch8,fps60,max3840x2160");
    kavrin::hls::Manifest f = m.For(&*p);
    bool direct = kavrin::hls::DirectPlayable(&*p, info);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(direct);
  }
}
BENCHMARK(BM_ParseFilterJudge)->Repetitions(::bench::Rounds(5))->ReportAggregatesOnly(true);

}  // namespace hls_plan_bench
