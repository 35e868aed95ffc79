/*
 * Measures how close a re-encoded video is to its source by running ffmpeg on a few short windows
 * and combining the window results into a mean and a minimum. Score probes both files, spreads
 * windows over the source's duration and hands each one to ScoreWindow, which turns it into a
 * command line, runs it and reads the number out of ffmpeg's error output. An SSIM result is
 * converted to the VMAF scale before it leaves the run, so averaging works the same for both
 * metrics. Score uses the metric it is given; picking one that the ffmpeg binary supports is
 * MetricOf's work.
 */
#include "salverin/media/vmaf/vmaf.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "base/process.h"
#include "salverin/media/ffexec/ffexec.h"

namespace salverin::media::vmaf {
namespace {

constexpr int kDefaultWindows = 3;
constexpr double kDefaultLengthS = 4;
// Applies to one ffmpeg run, not to a whole scoring: a window that is retried gets a fresh limit,
// so it may take up to 600 seconds.
constexpr auto kRunLimit = std::chrono::seconds(300);

std::string Sec(double s) { return fmt::format("{:.3f}", s); }

void Append(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

base::Result<double> RunVMAF(const base::Context& ctx, const std::string& ffmpeg,
                             const std::vector<std::string>& args, Metric metric) {
  auto [limited, cancel] = base::WithTimeout(ctx, kRunLimit);
  ffexec::Collected out;
  auto st = ffexec::RunCollect(limited, ffmpeg, args, {"GCONV_PATH=/nonexistent"}, &out);
  cancel();
  if (!st) {
    // A missing filter gets its own error kind, which ScoreWindow tests for to skip a pointless
    // second run.
    if (out.stderr_text.find("No such filter: 'libvmaf'") != std::string::npos) {
      return base::Error(ErrNoLibVMAF.ToError().Message(), ErrNoLibVMAF.ToError());
    }
    return st.error();
  }
  if (metric == Metric::kSSIM) {
    auto ssim = ParseSSIM(out.stderr_text);
    if (!ssim) return ssim.error();
    return EstimateFromSSIM(*ssim);
  }
  return ParseScore(out.stderr_text);
}

// The filter list as ffmpeg prints it; empty when it cannot be run.
std::string Filters(const base::Context& ctx, const std::string& ffmpeg) {
  if (ffmpeg.empty()) return "";
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hide_banner", "-filters"}});
  if (!out || !out->status.Success()) return "";
  return out->out;
}

// Whether the filter list names the filter (a line " ... name  ..." of `ffmpeg -filters`).
bool Lists(std::string_view filters, std::string_view name) {
  // Both neighbours must be spaces, so a longer filter name does not count: in "ssim360 " the
  // character after "ssim" is '3' and the search moves on. The name must not be empty, because the
  // search advances by its length.
  size_t at = 0;
  while ((at = filters.find(name, at)) != std::string_view::npos) {
    bool before = at > 0 && filters[at - 1] == ' ';
    size_t end = at + name.size();
    bool after = end < filters.size() && filters[end] == ' ';
    if (before && after) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> Window::Args() const {
  // Reads 5 seconds extra on each side so that the exact cut is left to the trim filter: a 4
  // second window at 60 becomes -ss 55.000 -t 14.000. A window at 2 is clamped to -ss 0.000.
  std::string s = Sec(std::max(0.0, start_s - 5));
  std::string t = Sec(length_s + 10);
  // Only the judged video is scaled, to the source's size, since the comparison filters need
  // frames of equal size.
  std::string scale = width > 0 && height > 0
                          ? fmt::format("scale={}:{}:flags=bicubic,", width, height)
                          : std::string();
  const bool ssim = metric == Metric::kSSIM;
  // With -copyts the timestamps stay those of the file, so each trim adds its own file's offset.
  // Resetting both to zero afterwards makes the frames pair up. The order of [dist][ref] matters:
  // the reference is the second input.
  std::string graph = fmt::format(
      "[0:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,{}format={}[dist];"
      "[1:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,format={}[ref];"
      "[dist][ref]{}",
      Sec(dist_off_s + start_s), Sec(length_s), scale, ssim ? "yuv420p" : "yuv420p10le",
      Sec(ref_off_s + start_s), Sec(length_s), ssim ? "yuv420p" : "yuv420p10le",
      ssim ? "ssim" : "libvmaf=n_threads=4");
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-copyts", "-ss", s, "-t", t};
  Append(args, ffexec::InputArgs(dist_path));
  // -ss and -t apply to the input that follows them, so they are given again for the source.
  Append(args, {"-copyts", "-ss", s, "-t", t});
  Append(args, ffexec::InputArgs(ref_path));
  Append(args, {"-an", "-sn", "-lavfi", graph, "-f", "null", "-"});
  return args;
}

// Expects n of at least 1, which Score ensures. A file no longer than two windows gets a single
// window at 0, so the list is never empty for such an n.
std::vector<double> WindowStarts(double duration_s, int n, double h) {
  if (duration_s <= 2 * h) return {0};
  std::vector<double> starts;
  for (int i = 0; i < n; ++i) {
    // This is the window's start, not its middle. Spreading over the duration less one window
    // keeps the last window inside the file: 84 seconds, two windows of 4 give 0.25 * 80 = 20 and
    // 0.75 * 80 = 60. Rounding down to hundredths cannot push a window past the end.
    double centre = (i + 0.5) / n * (duration_s - h);
    starts.push_back(std::floor(centre * 100) / 100);
  }
  return starts;
}

base::Result<Scores> Score(const base::Context& ctx, const std::string& ffmpeg,
                           const std::string& ffprobe, const std::string& dist,
                           const std::string& ref, int windows, double length_s,
                           const ProbeFunc& probe_fn, const WindowFunc& window_fn, Metric metric) {
  if (windows < 1) windows = kDefaultWindows;
  if (length_s <= 0) length_s = kDefaultLengthS;
  // An empty probe_fn or window_fn selects the real one, so callers can replace either alone.
  ProbeFunc probe = probe_fn ? probe_fn
                             : [](const base::Context& c, const std::string& bin,
                                  const std::string& path) { return probe::Probe(c, bin, path); };
  WindowFunc score = window_fn ? window_fn : ScoreWindow;

  auto source = probe(ctx, ffprobe, ref);
  if (!source) return base::Wrap(source.error(), "probe source");
  Window tmpl{.dist_path = dist, .ref_path = ref, .length_s = length_s, .metric = metric};
  if (const probe::Stream* v = probe::FirstVideo(&*source)) {
    tmpl.width = v->width;
    tmpl.height = v->height;
    tmpl.ref_off_s = v->start_s;
  }
  // Failing to probe the judged file is not fatal; the offsets set so far are then used.
  if (auto judged = probe(ctx, ffprobe, dist); judged) {
    if (const probe::Stream* v = probe::FirstVideo(&*judged)) {
      tmpl.dist_off_s = v->start_s;
      // Replaces the offset taken from the source's own video stream: the judged video's delay
      // within its file is carried over to the source. With the source starting at 0.5, the judged
      // file at 0 and its video at 0.08, the offsets are 0.08 and 0.58.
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
      // Only the earliest failure is kept; later windows are still tried.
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
  // Nothing scored means that each window failed, and there is at least one window, so the error
  // is set here.
  if (scored == 0) return *first;
  // Failed windows do not pull the mean down: 90, a failure and 80 give mean 85, min 80, windows 2
  // and failed 1.
  Scores out{.mean = sum / scored,
             .min = min,
             .windows = scored,
             .failed = static_cast<int>(starts.size()) - scored,
             .metric = metric};
  if (out.failed > 0) out.err = first;
  return out;
}

base::Result<double> ScoreWindow(const base::Context& ctx, const std::string& ffmpeg,
                                 const Window& w) {
  std::vector<std::string> args = w.Args();
  auto got = RunVMAF(ctx, ffmpeg, args, w.metric);
  // One retry, but not after cancellation or when the filter is missing, where a second run could
  // not help.
  if (got || ctx.Done() || base::Is(got.error(), ErrNoLibVMAF)) return got;
  return RunVMAF(ctx, ffmpeg, args, w.metric);
}

std::string_view MethodName(Metric m) {
  return m == Metric::kSSIM ? "estimated from SSIM" : "VMAF";
}

base::Result<double> ParseSSIM(std::string_view output) {
  // The summary line comes last; the per-frame lines only go to a stats file.
  constexpr std::string_view kLine = "SSIM Y:";
  constexpr std::string_view kAll = "All:";
  size_t line = output.rfind(kLine);
  if (line == std::string_view::npos) return base::Error("no SSIM summary in ffmpeg output");
  std::string_view rest = output.substr(line);
  // Keeps the search for "All:" within the summary line; without a newline the whole remainder is
  // used.
  rest = rest.substr(0, rest.find('\n'));
  size_t at = rest.find(kAll);
  if (at == std::string_view::npos) return base::Error("no SSIM summary in ffmpeg output");
  // strtod needs a terminated string, which a view does not promise. It stops at the first
  // character that is not part of the number.
  std::string num(rest.substr(at + kAll.size()));
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || !std::isfinite(v) || v < 0 || v > 1) {
    return base::Error("no SSIM summary in ffmpeg output");
  }
  return v;
}

double EstimateFromSSIM(double ssim) {
  // Both columns must rise, as the lookup takes the first point at or above the value and draws a
  // straight line from the one before. An SSIM of 0.96 lies halfway between 0.95 and 0.97, giving
  // about 77.5.
  constexpr std::array<std::pair<double, double>, 8> kCurve = {{{0.70, 0},
                                                                {0.80, 20},
                                                                {0.90, 50},
                                                                {0.95, 72},
                                                                {0.97, 83},
                                                                {0.98, 90},
                                                                {0.99, 95},
                                                                {1.00, 100}}};
  // A non-finite value scores 0, like anything at or below the first point.
  if (!std::isfinite(ssim) || ssim <= kCurve.front().first) return kCurve.front().second;
  if (ssim >= kCurve.back().first) return kCurve.back().second;
  for (size_t i = 1; i < kCurve.size(); ++i) {
    auto [x1, y1] = kCurve[i];
    if (ssim > x1) continue;
    auto [x0, y0] = kCurve[i - 1];
    return y0 + (ssim - x0) / (x1 - x0) * (y1 - y0);
  }
  return kCurve.back().second;
}

// Prefers VMAF. No value means that neither filter is listed or that ffmpeg could not be run.
std::optional<Metric> MetricOf(const base::Context& ctx, const std::string& ffmpeg) {
  std::string filters = Filters(ctx, ffmpeg);
  if (Lists(filters, "libvmaf")) return Metric::kVMAF;
  if (Lists(filters, "ssim")) return Metric::kSSIM;
  return std::nullopt;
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
    // A marker without a number after it is passed over and the next one tried.
    if (i == begin) continue;
    // The dot is taken only when a digit follows, so "95." at the end of a sentence reads as 95.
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
  return Filters(ctx, ffmpeg).find("libvmaf") != std::string::npos;
}

}  // namespace salverin::media::vmaf
