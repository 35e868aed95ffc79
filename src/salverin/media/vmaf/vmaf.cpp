#include "salverin/media/vmaf/vmaf.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "base/process.h"
#include "salverin/media/ffexec/ffexec.h"

namespace salverin::media::vmaf {
namespace {

constexpr int kDefaultWindows = 3;
constexpr double kDefaultLengthS = 4;
constexpr auto kRunLimit = std::chrono::seconds(300);

std::string Sec(double s) { return fmt::format("{:.3f}", s); }

void Append(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

base::Result<double> RunVMAF(const base::Context& ctx, const std::string& ffmpeg,
                             const std::vector<std::string>& args) {
  auto [limited, cancel] = base::WithTimeout(ctx, kRunLimit);
  ffexec::Collected out;
  auto st = ffexec::RunCollect(limited, ffmpeg, args, {"GCONV_PATH=/nonexistent"}, &out);
  cancel();
  if (!st) {
    if (out.stderr_text.find("No such filter: 'libvmaf'") != std::string::npos) {
      return base::Error(ErrNoLibVMAF.ToError().Message(), ErrNoLibVMAF.ToError());
    }
    return st.error();
  }
  return ParseScore(out.stderr_text);
}

}  // namespace

std::vector<std::string> Window::Args() const {
  std::string s = Sec(std::max(0.0, start_s - 5));
  std::string t = Sec(length_s + 10);
  std::string scale = width > 0 && height > 0
                          ? fmt::format("scale={}:{}:flags=bicubic,", width, height)
                          : std::string();
  std::string graph = fmt::format(
      "[0:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,{}format=yuv420p10le[dist];"
      "[1:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,format=yuv420p10le[ref];"
      "[dist][ref]libvmaf=n_threads=4",
      Sec(dist_off_s + start_s), Sec(length_s), scale, Sec(ref_off_s + start_s), Sec(length_s));
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-copyts", "-ss", s, "-t", t};
  Append(args, ffexec::InputArgs(dist_path));
  Append(args, {"-copyts", "-ss", s, "-t", t});
  Append(args, ffexec::InputArgs(ref_path));
  Append(args, {"-an", "-sn", "-lavfi", graph, "-f", "null", "-"});
  return args;
}

std::vector<double> WindowStarts(double duration_s, int n, double h) {
  if (duration_s <= 2 * h) return {0};
  std::vector<double> starts;
  for (int i = 0; i < n; ++i) {
    double centre = (i + 0.5) / n * (duration_s - h);
    starts.push_back(std::floor(centre * 100) / 100);
  }
  return starts;
}

base::Result<Scores> Score(const base::Context& ctx, const std::string& ffmpeg,
                           const std::string& ffprobe, const std::string& dist,
                           const std::string& ref, int windows, double length_s,
                           const ProbeFunc& probe_fn, const WindowFunc& window_fn) {
  if (windows < 1) windows = kDefaultWindows;
  if (length_s <= 0) length_s = kDefaultLengthS;
  ProbeFunc probe = probe_fn ? probe_fn
                             : [](const base::Context& c, const std::string& bin,
                                  const std::string& path) { return probe::Probe(c, bin, path); };
  WindowFunc score = window_fn ? window_fn : ScoreWindow;

  auto source = probe(ctx, ffprobe, ref);
  if (!source) return base::Wrap(source.error(), "probe source");
  Window tmpl{.dist_path = dist, .ref_path = ref, .length_s = length_s};
  if (const probe::Stream* v = probe::FirstVideo(&*source)) {
    tmpl.width = v->width;
    tmpl.height = v->height;
    tmpl.ref_off_s = v->start_s;
  }
  if (auto judged = probe(ctx, ffprobe, dist); judged) {
    if (const probe::Stream* v = probe::FirstVideo(&*judged)) {
      tmpl.dist_off_s = v->start_s;
      tmpl.ref_off_s = source->start_s + (v->start_s - judged->start_s);
    }
  }

  std::vector<double> starts = WindowStarts(source->duration_s, windows, length_s);
  double sum = 0, min = std::numeric_limits<double>::infinity();
  int scored = 0;
  std::optional<base::Error> first;
  for (double start : starts) {
    Window w = tmpl;
    w.start_s = start;
    auto got = score(ctx, ffmpeg, w);
    if (!got) {
      if (!first) {
        first = base::Error(fmt::format("window at {:.1f}s: {}", start, got.error().Message()),
                            got.error());
      }
      continue;
    }
    ++scored;
    sum += *got;
    min = std::min(min, *got);
  }
  if (scored == 0) return *first;
  Scores out{.mean = sum / scored,
             .min = min,
             .windows = scored,
             .failed = static_cast<int>(starts.size()) - scored};
  if (out.failed > 0) out.err = first;
  return out;
}

base::Result<double> ScoreWindow(const base::Context& ctx, const std::string& ffmpeg,
                                 const Window& w) {
  std::vector<std::string> args = w.Args();
  auto got = RunVMAF(ctx, ffmpeg, args);
  if (got || ctx.Done() || base::Is(got.error(), ErrNoLibVMAF)) return got;
  return RunVMAF(ctx, ffmpeg, args);
}

base::Result<double> ParseScore(std::string_view output) {
  constexpr std::string_view kMarker = "VMAF score:";
  for (size_t at = output.find(kMarker); at != std::string_view::npos;
       at = output.find(kMarker, at + 1)) {
    std::string_view rest = output.substr(at + kMarker.size());
    size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t begin = i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (i == begin) continue;
    if (i + 1 < rest.size() && rest[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(rest[i + 1]))) {
      ++i;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    }
    return std::strtod(std::string(rest.substr(begin, i - begin)).c_str(), nullptr);
  }
  return base::Error("no VMAF score in ffmpeg output");
}

bool HasLibVMAF(const base::Context& ctx, const std::string& ffmpeg) {
  if (ffmpeg.empty()) return false;
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hide_banner", "-filters"}});
  if (!out || !out->status.Success()) return false;
  return out->out.find("libvmaf") != std::string::npos;
}

}  // namespace salverin::media::vmaf
