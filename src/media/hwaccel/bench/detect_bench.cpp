// Wall time of hardware detection, which every worker runs at start-up: once with the machine's
// own ffmpeg (no render nodes), once against a fake device tree with a scripted ffmpeg and
// vainfo (three render nodes, one of them working).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "media/hwaccel/hwaccel.h"
#include "quick.h"

namespace hwaccel_detect_bench {

namespace fs = std::filesystem;
using salverin::media::hwaccel::Detect;
using salverin::media::hwaccel::DetectOptions;

// Drops every log message, so that writing them is not part of the measured time.
void Quiet(base::log::Level, std::string_view, base::log::Attrs) {}

// The temporary stream is closed at the end of its statement, so a script is complete and no
// longer open for writing before it is made executable and run.
void Write(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
  fs::permissions(p, mode);
}

fs::path MakeTemp() {
  // mkdtemp writes the final name over the X characters, so it needs a writable string of its own.
  // The returned path is a copy and outlives it.
  std::string tmpl = (fs::temp_directory_path() / "hwaccel-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void BM_DetectDebianFFmpeg(benchmark::State& state) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) {
    state.SkipWithError("ffmpeg is needed");
    return;
  }
  fs::path dir = MakeTemp();
  for (auto _ : state) {
    // The device directory is the empty temporary one, so no render node is found whatever the
    // machine has.
    auto r = Detect(base::Context::Background(),
                    DetectOptions{.ffmpeg = *ffmpeg, .dri_dir = dir.string(), .log = Quiet});
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  fs::remove_all(dir);
}
// Real time includes the wait for child processes, which the CPU time of this process would leave
// out.
BENCHMARK(BM_DetectDebianFFmpeg)
    ->Iterations(::bench::Rounds(2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DetectFakeDevices(benchmark::State& state) {
  fs::path dir = MakeTemp();
  // These are empty ordinary files. Only renderD128 gets a vendor file below.
  for (auto n : {"card0", "renderD128", "renderD129", "renderDx"}) Write(dir / "dri" / n, "");
  Write(dir / "drm/renderD128/device/vendor", "0x8086\n");
  // Each line is exit code, patterns joined by &, and output. The doubled backslashes reach the
  // file as \n and become line breaks only when the script prints them.
  Write(dir / "rules",
        "0|-hwaccels|Hardware acceleration methods:\\nvaapi\\n\n"
        "0|renderD128&-c:v h264_vaapi\n0|renderD128&-c:v hevc_vaapi\n"
        "0|renderD128&-hwaccel vaapi&/h264.mkv\n"
        "0|-c:v libx264 \n0|-c:v libx265 \n0|-c:v libsvtav1 \n0|-c:v mpeg2video \n"
        "0|-c:v libvpx-vp9 \n");
  // The first rule whose patterns all occur in the arguments decides the output and exit code, so
  // the order of rules matters. Arguments that match no rule exit with 1, which is how the other
  // render nodes fail.
  Write(dir / "bin/ffmpeg",
        "#!/bin/bash\nargs=\"$*\"\n"
        "while IFS='|' read -r code pats out; do\n"
        "  ok=1; IFS='&' read -ra parts <<< \"$pats\"\n"
        "  for p in \"${parts[@]}\"; do [[ \"$args\" == *\"$p\"* ]] || { ok=0; break; }; done\n"
        "  if [ $ok = 1 ]; then printf '%b' \"$out\"; exit \"$code\"; fi\n"
        "done < '" +
            (dir / "rules").string() + "'\nexit 1\n",
        fs::perms(0755));
  // Gives the same answer whatever its arguments. It sits beside the fake ffmpeg, and no option
  // passed below names its path.
  Write(dir / "bin/vainfo",
        "#!/bin/bash\necho 'vainfo: Driver version: fake'\n"
        "echo '  VAProfileVP8Version0_3 : VAEntrypointVLD'\n",
        fs::perms(0755));
  for (auto _ : state) {
    auto r =
        Detect(base::Context::Background(), DetectOptions{.ffmpeg = (dir / "bin/ffmpeg").string(),
                                                          .dri_dir = (dir / "dri").string(),
                                                          .drm_dir = (dir / "drm").string(),
                                                          .log = Quiet});
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DetectFakeDevices)
    ->Iterations(::bench::Rounds(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace hwaccel_detect_bench

BENCHMARK_MAIN();
