/*
 * Scores a judged video against its reference by running ffmpeg over a few short windows and
 * folding the readings into a mean and a minimum. Score probes the files, fills one template
 * Window with sizes and time offsets, spreads the window starts and groups those whose reads
 * overlap, so that one ffmpeg run serves each group. The commands decode both files, cut the same
 * stretch from each and compare them; the result is read back from ffmpeg's stderr text. An SSIM
 * reading is mapped onto a 0 to 100 scale, so both metrics leave here on the same range. Groups
 * may run on several threads, each writing its own slot, and are added up in window order
 * afterwards.
 */
#include "media/vmaf/vmaf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "base/process.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::vmaf {
namespace {

constexpr int kDefaultWindows = 3;
constexpr double kDefaultLengthS = 4;
// Bounds one ffmpeg run, not a whole Score call: a retry gets a fresh limit of its own.
constexpr auto kRunLimit = std::chrono::seconds(300);

// Every time in a command goes through here, so seeks and trims are rounded alike, to the
// millisecond.
std::string Sec(double s) { return fmt::format("{:.3f}", s); }

void Append(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

// One run without a retry. Under kSSIM the value returned is already the estimate, not the raw
// SSIM.
base::Result<double> RunVMAF(const base::Context& ctx, const std::string& ffmpeg,
                             const std::vector<std::string>& args, Metric metric) {
  auto [limited, cancel] = base::WithTimeout(ctx, kRunLimit);
  ffexec::Collected out;
  auto st = ffexec::RunCollect(limited, ffmpeg, args, {"GCONV_PATH=/nonexistent"}, &out);
  cancel();
  if (!st) {
    // Told apart from other failures by its cause, which ScoreWindow tests with base::Is: a second
    // run could not help here.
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

// Whether the filter list names the filter (a line " ... name  ..." of `ffmpeg -filters`).
bool Lists(std::string_view filters, std::string_view name) {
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

// Where a window's reading of a file begins (lead_s before the window), and where the reading of
// both files ends.
double ReadFrom(double start_s, double lead_s) { return std::max(0.0, start_s - lead_s); }
double ReadUntil(const Window& w, double start_s) { return start_s + w.length_s + w.past_s; }
// Where a window's readings begin, the earlier of the two.
double ReadsFrom(const Window& w, double start_s) {
  return ReadFrom(start_s, std::max(w.dist_lead_s, w.ref_lead_s));
}

// How long past a window both readings go on (Window::past_s): a second, and the time by which
// the video of either file begins after its container.
constexpr double kPastS = 1;

// An input's decoder threads, when they are set.
void AppendThreads(std::vector<std::string>& args, int threads) {
  if (threads > 0) Append(args, {"-threads", std::to_string(threads)});
}

// Whether a file's seeks land on the keyframe at or before the point asked for: its container
// indexes its pictures.
bool SeeksExactly(const probe::MediaInfo& info) {
  return info.container == "matroska" || info.container == "mov";
}

}  // namespace

// Builds the command for one window, with the judged file as input 0 and the reference as input 1.
// The seek counts from the container's start, but -copyts keeps the file's own timestamps, so the
// trims have to add each file's offset to start_s.
std::vector<std::string> Window::Args() const {
  const double until = ReadUntil(*this, start_s);
  std::string s = Sec(ReadFrom(start_s, ref_lead_s));
  // Both readings end at the same point whatever their leads. With start 2, length 4 and past 1
  // the end is 7: a lead of 5 gives -ss 0 -t 7, a lead of 0 gives -ss 2 -t 5.
  std::string t = Sec(until - ReadFrom(start_s, ref_lead_s));
  std::string ds = Sec(ReadFrom(start_s, dist_lead_s));
  std::string dt = Sec(until - ReadFrom(start_s, dist_lead_s));
  // Only the judged picture is scaled, as the comparing filters need both inputs to be the same
  // size. With no size known it is left as decoded.
  std::string scale = width > 0 && height > 0
                          ? fmt::format("scale={}:{}:flags=bicubic,", width, height)
                          : std::string();
  const bool ssim = metric == Metric::kSSIM;
  // setpts restarts both cuts at zero; without it the two files' differing offsets would keep the
  // frames from pairing up. The judged picture goes in first and the reference second, the order
  // libvmaf expects.
  std::string graph = fmt::format(
      "[0:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,{}format={}[dist];"
      "[1:v:0]trim=start={}:duration={},setpts=PTS-STARTPTS,format={}[ref];"
      "[dist][ref]{}",
      Sec(dist_off_s + start_s), Sec(length_s), scale, ssim ? "yuv420p" : "yuv420p10le",
      Sec(ref_off_s + start_s), Sec(length_s), ssim ? "yuv420p" : "yuv420p10le",
      ssim ? "ssim" : "libvmaf=n_threads=4");
  // ffmpeg applies -ss, -t and -threads to the input that follows them, so each group has to stand
  // before its own file's InputArgs.
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-copyts", "-ss", ds, "-t", dt};
  AppendThreads(args, decode_threads);
  Append(args, ffexec::InputArgs(dist_path));
  Append(args, {"-copyts", "-ss", s, "-t", t});
  AppendThreads(args, decode_threads);
  Append(args, ffexec::InputArgs(ref_path));
  Append(args, {"-an", "-sn", "-lavfi", graph, "-f", "null", "-"});
  return args;
}

// Groups window indices so that windows whose reads overlap share one decode. With length 4, past
// 1 and no leads, starts 0, 3 and 10 give {0, 1} and {2}: the first read reaches 5, the second
// extends that to 8, and 10 lies beyond it. A read that begins exactly where the last one ends
// opens a new group.
std::vector<std::vector<size_t>> Batches(const std::vector<double>& starts, const Window& tmpl) {
  std::vector<std::vector<size_t>> out;
  double until = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (out.empty() || ReadsFrom(tmpl, starts[i]) >= until) {
      out.push_back({i});
    } else {
      out.back().push_back(i);
    }
    until = std::max(until, ReadUntil(tmpl, starts[i]));
  }
  return out;
}

// Reads each file once for all the windows given. starts must not be empty, and its first entry
// must be the earliest, since both reads begin from it.
std::vector<std::string> BatchArgs(const Window& tmpl, const std::vector<double>& starts) {
  if (starts.size() == 1) {
    Window w = tmpl;
    w.start_s = starts[0];
    return w.Args();
  }
  const double from = ReadFrom(starts.front(), tmpl.ref_lead_s);
  double until = 0;
  for (double s : starts) until = std::max(until, ReadUntil(tmpl, s));
  std::string scale = tmpl.width > 0 && tmpl.height > 0
                          ? fmt::format("scale={}:{}:flags=bicubic,", tmpl.width, tmpl.height)
                          : std::string();
  const bool ssim = tmpl.metric == Metric::kSSIM;
  const char* format = ssim ? "yuv420p" : "yuv420p10le";
  const size_t n = starts.size();
  // A stream label can be consumed only once in a filter graph, so each input is split into one
  // copy per window: for two windows, "[0:v:0]split=2[d0][d1]".
  std::string graph = fmt::format("[0:v:0]split={}", n);
  for (size_t i = 0; i < n; ++i) graph += fmt::format("[d{}]", i);
  graph += fmt::format(";[1:v:0]split={}", n);
  for (size_t i = 0; i < n; ++i) graph += fmt::format("[r{}]", i);
  // The chains must be appended in window order, because ParseBatch matches scores to windows by
  // the filters' rising numbers. Two SSIM windows without scaling have their ssim filters at
  // places 8 and 15.
  for (size_t i = 0; i < n; ++i) {
    graph += fmt::format(
        ";[d{0}]trim=start={1}:duration={2},setpts=PTS-STARTPTS,{3}format={4}[dist{0}];"
        "[r{0}]trim=start={5}:duration={2},setpts=PTS-STARTPTS,format={4}[ref{0}];"
        "[dist{0}][ref{0}]{6}[out{0}]",
        i, Sec(tmpl.dist_off_s + starts[i]), Sec(tmpl.length_s), scale, format,
        Sec(tmpl.ref_off_s + starts[i]), ssim ? "ssim" : "libvmaf=n_threads=4");
  }
  std::string s = Sec(from), t = Sec(until - from);
  const double dist_from = ReadFrom(starts.front(), tmpl.dist_lead_s);
  std::vector<std::string> args = {
      "-hide_banner", "-nostats", "-copyts", "-ss", Sec(dist_from), "-t", Sec(until - dist_from)};
  AppendThreads(args, tmpl.decode_threads);
  Append(args, ffexec::InputArgs(tmpl.dist_path));
  Append(args, {"-copyts", "-ss", s, "-t", t});
  AppendThreads(args, tmpl.decode_threads);
  Append(args, ffexec::InputArgs(tmpl.ref_path));
  Append(args, {"-an", "-sn", "-filter_complex", graph});
  // Each comparison ends in its own labelled output, and each of those needs a -map and a null
  // muxer to be run.
  for (size_t i = 0; i < n; ++i) {
    Append(args, {"-map", fmt::format("[out{}]", i), "-f", "null", "-"});
  }
  return args;
}

// Returns one score per window, in the order the windows had in the graph, or an error if the
// count differs from n.
base::Result<std::vector<double>> ParseBatch(std::string_view output, Metric metric, size_t n) {
  if (n == 1) {
    // One window: its summary, as the single comparison of Window::Args reports it.
    base::Result<double> v = metric == Metric::kSSIM ? ParseSSIM(output) : ParseScore(output);
    if (!v) return v.error();
    return std::vector<double>{metric == Metric::kSSIM ? EstimateFromSSIM(*v) : *v};
  }
  // "[Parsed_ssim_12 @ 0x…] SSIM Y:…" or "[Parsed_libvmaf_12 @ 0x…] VMAF score: …": the number
  // is the filter's place in the graph, which follows the order of the windows.
  const std::string tag = metric == Metric::kSSIM ? "[Parsed_ssim_" : "[Parsed_libvmaf_";
  std::vector<std::pair<long, double>> found;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    // Also ends the loop after a last line that has no newline, since at then lies past the end.
    at = end + 1;
    size_t t = line.find(tag);
    if (t == std::string_view::npos) continue;
    std::string_view rest = line.substr(t + tag.size());
    long place = 0;
    // Stops at the first character that is not a digit, so "12 @ 0x" gives 12.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), place);
    if (ec != std::errc() || p == rest.data()) continue;
    // Parsed from this line alone, so a score cannot be taken from another filter's line. Tagged
    // lines without a score are skipped.
    base::Result<double> v = metric == Metric::kSSIM ? ParseSSIM(line) : ParseScore(line);
    if (!v) continue;
    found.emplace_back(place, metric == Metric::kSSIM ? EstimateFromSSIM(*v) : *v);
  }
  // With one score missing or extra there is no telling which window it belongs to, so the whole
  // batch fails.
  if (found.size() != n) {
    return base::Errorf("{} window score(s) in ffmpeg output, expected {}", found.size(), n);
  }
  // Sorted by place as a number, whatever order the lines were printed in: 8 comes before 15,
  // which a text sort would reverse.
  std::sort(found.begin(), found.end());
  std::vector<double> out;
  for (const auto& [place, v] : found) out.push_back(v);
  return out;
}

// Gives each window an ffmpeg run of its own, at_once of them at a time, and returns the scores in
// the order of starts. A group is joined before the next begins: five windows at two a time run as
// 0-1, 2-3, 4. One failed window fails the call, though only after all have run.
base::Result<std::vector<double>> ScoreApart(const base::Context& ctx, const std::string& ffmpeg,
                                             const Window& tmpl, const std::vector<double>& starts,
                                             int at_once) {
  const size_t n = starts.size();
  const size_t group = static_cast<size_t>(std::max(1, at_once));
  // Sized before any thread starts, so each thread writes its own element and no lock is needed.
  std::vector<base::Result<std::vector<double>>> got(n, base::Error("not run"));
  for (size_t from = 0; from < n; from += group) {
    std::vector<std::thread> runs;
    for (size_t i = from; i < std::min(n, from + group); ++i) {
      // i is captured by value because the loop moves on while the thread runs. The rest is
      // captured by reference, which holds because the threads are joined before this function
      // returns.
      runs.emplace_back([&, i] { got[i] = ScoreBatch(ctx, ffmpeg, tmpl, {starts[i]}); });
    }
    for (std::thread& t : runs) t.join();
  }
  std::vector<double> out;
  out.reserve(n);
  for (auto& g : got) {
    if (!g) return g.error();
    if (g->size() != 1) return base::Errorf("{} score(s) for one window", g->size());
    out.push_back(g->front());
  }
  return out;
}

// Tries up to twice, and output that cannot be parsed counts as a failure just as a failed run
// does. A missing libvmaf filter or a finished ctx ends it early; otherwise the second attempt's
// error is the one returned.
base::Result<std::vector<double>> ScoreBatch(const base::Context& ctx, const std::string& ffmpeg,
                                             const Window& tmpl,
                                             const std::vector<double>& starts) {
  std::vector<std::string> args = BatchArgs(tmpl, starts);
  base::Result<std::vector<double>> got = base::Error("not run");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [limited, cancel] = base::WithTimeout(ctx, kRunLimit);
    ffexec::Collected out;
    auto st = ffexec::RunCollect(limited, ffmpeg, args, {"GCONV_PATH=/nonexistent"}, &out);
    cancel();
    if (!st) {
      if (out.stderr_text.find("No such filter: 'libvmaf'") != std::string::npos) {
        return base::Error(ErrNoLibVMAF.ToError().Message(), ErrNoLibVMAF.ToError());
      }
      got = st.error();
    } else {
      got = ParseBatch(out.stderr_text, tmpl.metric, starts.size());
    }
    if (got || ctx.Done()) return got;
  }
  return got;
}

// Spreads n starts evenly over the part of the file where a window of length h still fits. For 100
// s, three windows of 4 s start at 16, 48 and 80. Starts are rounded down to a hundredth and come
// out ascending, which BatchArgs relies on.
std::vector<double> WindowStarts(double duration_s, int n, double h) {
  // Covers an unknown duration of zero as well: a single window from the beginning, whatever n is.
  if (duration_s <= 2 * h) return {0};
  std::vector<double> starts;
  for (int i = 0; i < n; ++i) {
    double centre = (i + 0.5) / n * (duration_s - h);
    starts.push_back(std::floor(centre * 100) / 100);
  }
  return starts;
}

// The reference must probe, as its size and duration shape the windows; if the judged file does
// not, scoring goes on with the Window's own offsets and leads. Some windows may fail and the call
// still succeeds, with the count and first error in the result.
base::Result<Scores> Score(const base::Context& ctx, const std::string& ffmpeg,
                           const std::string& ffprobe, const std::string& dist,
                           const std::string& ref, int windows, double length_s,
                           const ProbeFunc& probe_fn, const WindowFunc& window_fn, Metric metric,
                           const BatchFunc& batch_fn, const std::function<int()>& at_once) {
  if (windows < 1) windows = kDefaultWindows;
  if (length_s <= 0) length_s = kDefaultLengthS;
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
  double judged_start = 0;  // the judged file's container's, when probed
  if (auto judged = probe(ctx, ffprobe, dist); judged) {
    judged_start = judged->start_s;
    if (const probe::Stream* v = probe::FirstVideo(&*judged)) {
      tmpl.dist_off_s = v->start_s;
      // Places the reference cut as far from its container's start as the judged video lies from
      // its own. If the judged container starts at 1.4 and its video at 1.48, a reference
      // container starting at 0 is cut from 0.08.
      tmpl.ref_off_s = source->start_s + (v->start_s - judged->start_s);
    }
    if (SeeksExactly(*judged)) tmpl.dist_lead_s = 0;
  }
  if (SeeksExactly(*source)) tmpl.ref_lead_s = 0;
  // Seeks count from the container's start but trims from the video offset, so the reads must run
  // on by the larger gap or the cut would come up short. Gaps of 0.08 give 1.08; the 0.0 keeps a
  // negative gap from shortening the margin.
  tmpl.past_s =
      kPastS + std::max({0.0, tmpl.dist_off_s - judged_start, tmpl.ref_off_s - source->start_s});

  std::vector<double> starts = WindowStarts(source->duration_s, windows, length_s);
  double sum = 0, min = std::numeric_limits<double>::infinity();
  int scored = 0;
  std::optional<base::Error> first;
  // Keeps only the first failure in window order. For a batch, the time named is that of its first
  // window.
  auto failed = [&](double start, const base::Error& e) {
    if (!first) {
      first = base::Error(fmt::format("window at {:.1f}s: {}", start, e.Message()), e);
    }
  };
  auto add = [&](double v) {
    ++scored;
    sum += v;
    min = std::min(min, v);
  };
  // A window_fn is used only when there is no batch_fn; in every other case the windows go through
  // batches.
  if (window_fn && !batch_fn) {
    for (double start : starts) {
      Window w = tmpl;
      w.start_s = start;
      auto got = score(ctx, ffmpeg, w);
      if (!got) {
        failed(start, got.error());
        continue;
      }
      add(*got);
    }
  } else {
    const std::vector<std::vector<size_t>> batches = Batches(starts, tmpl);
    std::vector<std::vector<double>> at(batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      for (size_t i : batches[b]) at[b].push_back(starts[i]);
    }
    // One slot per batch, filled only by the thread that took that batch and read after the join.
    std::vector<base::Result<std::vector<double>>> got(batches.size(), base::Error("not run"));
    auto run = [&](size_t b) {
      // batch_fn has to bear being called from several threads at once when at_once returns more
      // than 1.
      got[b] = batch_fn ? batch_fn(ctx, ffmpeg, tmpl, at[b]) : ScoreBatch(ctx, ffmpeg, tmpl, at[b]);
    };
    const size_t width =
        std::min(batches.size(), static_cast<size_t>(std::max(1, at_once ? at_once() : 1)));
    if (width <= 1) {
      for (size_t b = 0; b < batches.size(); ++b) run(b);
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> threads;
      threads.reserve(width);
      for (size_t t = 0; t < width; ++t) {
        threads.emplace_back([&] {
          // The atomic counter hands out each batch once, and a thread that finishes early takes
          // the next, so a slow batch does not hold up the others.
          for (size_t b = next++; b < batches.size(); b = next++) run(b);
        });
      }
      for (std::thread& t : threads) t.join();
    }
    // Taken in the windows' order, as one after another.
    for (size_t b = 0; b < batches.size(); ++b) {
      // Must come before the check below: a wrong count becomes a failure of the whole batch,
      // which keeps the number of failed windows right.
      if (got[b] && got[b]->size() != at[b].size()) {
        got[b] = base::Errorf("{} score(s) for {} windows", got[b]->size(), at[b].size());
      }
      if (!got[b]) {
        failed(at[b].front(), got[b].error());
        continue;
      }
      for (double v : *got[b]) add(v);
    }
  }
  // first is set here: there is at least one start, and each window either adds a score or reports
  // a failure.
  if (scored == 0) return *first;
  // The mean covers scored windows only. If a batch of two fails out of three windows, windows is
  // 1 and failed is 2.
  Scores out{.mean = sum / scored,
             .min = min,
             .windows = scored,
             .failed = static_cast<int>(starts.size()) - scored,
             .metric = metric};
  if (out.failed > 0) out.err = first;
  return out;
}

// Runs the same command a second time after a failure, unless the context is done or ffmpeg lacks
// libvmaf, which a repeat would not change.
base::Result<double> ScoreWindow(const base::Context& ctx, const std::string& ffmpeg,
                                 const Window& w) {
  std::vector<std::string> args = w.Args();
  auto got = RunVMAF(ctx, ffmpeg, args, w.metric);
  if (got || ctx.Done() || base::Is(got.error(), ErrNoLibVMAF)) return got;
  return RunVMAF(ctx, ffmpeg, args, w.metric);
}

std::string_view MethodName(Metric m) {
  return m == Metric::kSSIM ? "estimated from SSIM" : "VMAF";
}

// Takes the overall figure from the last summary line: "SSIM Y:0.98 … All:0.975 (16.0)" gives
// 0.975. Anything outside 0 to 1 is an error, so EstimateFromSSIM gets a usable value.
base::Result<double> ParseSSIM(std::string_view output) {
  // The summary line comes last; the per-frame lines only go to a stats file.
  constexpr std::string_view kLine = "SSIM Y:";
  constexpr std::string_view kAll = "All:";
  size_t line = output.rfind(kLine);
  if (line == std::string_view::npos) return base::Error("no SSIM summary in ffmpeg output");
  std::string_view rest = output.substr(line);
  // Cut at the line's end, so that an "All:" further down is not taken for this summary's.
  rest = rest.substr(0, rest.find('\n'));
  size_t at = rest.find(kAll);
  if (at == std::string_view::npos) return base::Error("no SSIM summary in ffmpeg output");
  std::string num(rest.substr(at + kAll.size()));
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || !std::isfinite(v) || v < 0 || v > 1) {
    return base::Error("no SSIM summary in ffmpeg output");
  }
  return v;
}

// Interpolates linearly between the points of kCurve and clamps outside them. 0.96 lies halfway
// between 0.95 and 0.97, so it gives 72 + 0.5 * 11 = 77.5. The points must stay in ascending
// order, as the scan stops at the first one not below ssim.
double EstimateFromSSIM(double ssim) {
  constexpr std::array<std::pair<double, double>, 8> kCurve = {{{0.70, 0},
                                                                {0.80, 20},
                                                                {0.90, 50},
                                                                {0.95, 72},
                                                                {0.97, 83},
                                                                {0.98, 90},
                                                                {0.99, 95},
                                                                {1.00, 100}}};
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

// Returns an empty list when there is no ffmpeg or it fails, so MetricOf then gives no metric and
// HasLibVMAF gives false.
std::string FilterList(const base::Context& ctx, const std::string& ffmpeg) {
  if (ffmpeg.empty()) return "";
  auto out = base::Run(ctx, base::Command{.program = ffmpeg, .args = {"-hide_banner", "-filters"}});
  if (!out || !out->status.Success()) return "";
  return out->out;
}

std::optional<Metric> MetricOf(const base::Context& ctx, const std::string& ffmpeg) {
  return MetricIn(FilterList(ctx, ffmpeg));
}

// libvmaf wins when both filters are listed; SSIM is the fallback.
std::optional<Metric> MetricIn(std::string_view filters) {
  if (Lists(filters, "libvmaf")) return Metric::kVMAF;
  if (Lists(filters, "ssim")) return Metric::kSSIM;
  return std::nullopt;
}

// Returns the first marker that a number follows, and passes over markers followed by anything
// else, such as "VMAF score: nan". Signs and exponents are not read.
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
    // The dot counts only with a digit after it, so "VMAF score: 95." reads as 95.
    if (i + 1 < rest.size() && rest[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(rest[i + 1]))) {
      ++i;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    }
    // Copied into a string first, because strtod needs a terminated buffer and a string_view does
    // not promise one.
    return std::strtod(std::string(rest.substr(begin, i - begin)).c_str(), nullptr);
  }
  return base::Error("no VMAF score in ffmpeg output");
}

bool HasLibVMAF(const base::Context& ctx, const std::string& ffmpeg) {
  return FilterList(ctx, ffmpeg).find("libvmaf") != std::string::npos;
}

}  // namespace salverin::media::vmaf
