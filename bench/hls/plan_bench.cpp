// The plan of a 4K Dolby Vision film with three audio tracks, as every play request makes it.
#include <benchmark/benchmark.h>

#include "kavrin/hls/manifest.h"
#include "kavrin/hls/player.h"

namespace {

using kavrin::hls::Options;
using kavrin::media::Info;
using kavrin::media::Stream;

Info Film() {
  Info info;
  info.Container = "mkv";
  info.DurationS = 7200;
  info.BitRate = 40'000'000;
  Stream v;
  v.Kind = "video";
  v.Codec = "hevc";
  v.Profile = "Main 10";
  v.Width = 3840;
  v.Height = 2160;
  v.FrameRate = 23.976;
  v.BitDepth = 10;
  v.PixFmt = "yuv420p10le";
  v.ColorTransfer = "smpte2084";
  v.DolbyVision = true;
  v.DVProfile = 8;
  info.Streams.push_back(v);
  auto audio = [](int index, const char* codec, int channels, int64_t rate) {
    Stream s;
    s.Index = index;
    s.Kind = "audio";
    s.Codec = codec;
    s.Channels = channels;
    s.BitRate = rate;
    s.Language = "eng";
    return s;
  };
  info.Streams.push_back(audio(1, "truehd", 8, 0));
  info.Streams.back().Default = true;
  info.Streams.push_back(audio(2, "ac3", 6, 640000));
  info.Streams.push_back(audio(3, "aac", 2, 128000));
  info.Streams.back().Title = "Commentary";
  return info;
}

void BM_Plan4KThreeAudio(benchmark::State& state) {
  Info info = Film();
  Options o;
  o.Renditions = kavrin::hls::DefaultRenditions();
  o.MaxEncodeHeight = 1080;
  o.PreserveHDR = true;
  o.VideoCodec = "h264";
  o.Audio = {640, 448, 192, 128, "eac3"};
  kavrin::hls::Capabilities caps = {"hevc10", "dolbyvision", "av1"};
  for (auto _ : state) {
    kavrin::hls::Manifest m = kavrin::hls::Plan(caps, info, o);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Plan4KThreeAudio)->Repetitions(5)->ReportAggregatesOnly(true);

// What one play request does with a planned manifest: parse the player, filter, judge.
void BM_ParseFilterJudge(benchmark::State& state) {
  Info info = Film();
  Options o;
  o.Renditions = kavrin::hls::DefaultRenditions();
  o.MaxEncodeHeight = 1080;
  o.PreserveHDR = true;
  o.VideoCodec = "h264";
  o.Audio = {640, 448, 192, 128, "eac3"};
  kavrin::hls::Manifest m = kavrin::hls::Plan({"hevc10", "dolbyvision", "av1"}, info, o);
  for (auto _ : state) {
    auto p = kavrin::hls::ParsePlayer(
        "v2,fmp4,hevc,hevc.main10,hevc.l5.1,hdr10,dv8.1,eac3,ac3,atmos,mkv,ch8,fps60,max3840x2160");
    kavrin::hls::Manifest f = m.For(&*p);
    bool direct = kavrin::hls::DirectPlayable(&*p, info);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(direct);
  }
}
BENCHMARK(BM_ParseFilterJudge)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
