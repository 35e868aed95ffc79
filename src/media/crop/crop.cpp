/*
 * Finds the black bars of a video by running ffmpeg's cropdetect on six short windows.
 * DetectWithin picks the start times, runs the windows joined in one ffmpeg or one at a time, and
 * has each window's log settled into one Verdict from its per-frame rectangles. Combine then
 * merges the windows that agree with at least one other. Rectangles are compared and merged as
 * Insets, the bar widths on the four sides, and Classify judges them at every stage: per frame,
 * per window and at the end.
 */
#include "media/crop/crop.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace salverin::media::crop {

namespace {

constexpr double kFractions[] = {0.1, 0.26, 0.42, 0.58, 0.74, 0.9};
constexpr double kFixedStarts[] = {30, 90, 180, 300, 600, 900};
constexpr double kWindowLength = 2;
constexpr base::Duration kBudget = std::chrono::seconds(180);
// Windows closer than this are read as one stretch: a seek to the later one would decode again,
// from the keyframe before it, pictures the earlier one has just decoded (half the keyframe
// interval of a long group of pictures, on average), and start one more decoder.
constexpr double kJoinGapS = 5;
// reset=1 makes cropdetect start afresh on every picture, so each log line speaks for its own
// frame and Settle can count lines as votes.
constexpr std::string_view kDetect = "fps=4,cropdetect=limit=0.1:round=2:reset=1";
// cropdetect's answers settle on multiples of 2, and borders within this many pixels agree.
constexpr int kNear = 8;

struct Insets {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
};

Insets InsetsOf(const Rect& r, int w, int h) {
  return {r.y, h - r.y - r.height, r.x, w - r.x - r.width};
}

// Allows a difference of a third of the wider bar plus 8 pixels. Bars of 100 and 180 differ by 80,
// over the limit of 180 / 3 + 8 = 68, so such a rectangle is not taken for a letterbox.
bool Symmetric(const Rect& r, int w, int h) {
  Insets in = InsetsOf(r, w, h);
  return std::abs(in.top - in.bottom) <= std::max(in.top, in.bottom) / 3 + kNear &&
         std::abs(in.left - in.right) <= std::max(in.left, in.right) / 3 + kNear;
}

bool Near(const Rect& a, const Rect& b, int w, int h) {
  Insets x = InsetsOf(a, w, h);
  Insets y = InsetsOf(b, w, h);
  return std::abs(x.top - y.top) <= kNear && std::abs(x.bottom - y.bottom) <= kNear &&
         std::abs(x.left - y.left) <= kNear && std::abs(x.right - y.right) <= kNear;
}

// The 90th percentile by nearest rank; values is never empty.
int Percentile(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // For 8 values the index is floor(0.9 * 7 + 0.5) = 6, so the single largest is dropped as an
  // outlier; with 6 values or fewer the largest itself is taken.
  auto i = static_cast<size_t>(std::floor(0.9 * static_cast<double>(n - 1) + 0.5));
  return values[std::min(i, n - 1)];
}

int UpToEven(int v) { return v % 2 != 0 ? v + 1 : v; }
int DownToEven(int v) { return v - (v % 2 != 0 ? (v > 0 ? 1 : -1) : 0); }

// The rectangle left by these insets, top and left rounded up and the size rounded down to even.
Rect FromInsets(const Insets& in, int w, int h) {
  // Rounding cuts into the picture rather than leave a line of bar. Insets of 139 above and below
  // in 1080 lines give top 140 and a height of 1080 - 140 - 139 = 801, cut to 800.
  int left = UpToEven(in.left);
  int top = UpToEven(in.top);
  return {DownToEven(w - left - in.right), DownToEven(h - top - in.bottom), left, top};
}

Rect Covering(const std::vector<Rect>& crops, int w, int h) {
  std::vector<int> top, bottom, left, right;
  for (const auto& c : crops) {
    Insets in = InsetsOf(c, w, h);
    top.push_back(in.top);
    bottom.push_back(in.bottom);
    left.push_back(in.left);
    right.push_back(in.right);
  }
  return FromInsets({Percentile(top), Percentile(bottom), Percentile(left), Percentile(right)}, w,
                    h);
}

std::optional<int> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too big for an int sets ec, and trailing characters leave end short of the text; both
  // are refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Rect::String() const { return fmt::format("{}:{}:{}:{}", width, height, x, y); }
std::string Rect::Filter() const { return "crop=" + String(); }

void to_json(nlohmann::ordered_json& j, const Rect& r) {
  j = nlohmann::ordered_json{{"w", r.width}, {"h", r.height}, {"x", r.x}, {"y", r.y}};
}
void to_json(nlohmann::json& j, const Rect& r) {
  j = nlohmann::json{{"w", r.width}, {"h", r.height}, {"x", r.x}, {"y", r.y}};
}
void from_json(const nlohmann::json& j, Rect& r) {
  // A missing key reads as 0, so a rectangle without a size is one that Classify refuses. A value
  // of the wrong type throws.
  r.width = j.value("w", 0);
  r.height = j.value("h", 0);
  r.x = j.value("x", 0);
  r.y = j.value("y", 0);
}

std::optional<Rect> Parse(std::string_view text) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    size_t colon = text.find(':');
    // Fields 0 to 2 need a colon after them and field 3 must have none, so this one test refuses
    // both a missing and a fifth field.
    if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
    std::string_view part = text.substr(0, colon);
    // Digits only: no sign, no space.
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto n = Number(part);
    if (!n) return std::nullopt;
    v[i] = *n;
    if (i < 3) text.remove_prefix(colon + 1);
  }
  if (v[0] == 0 || v[1] == 0) return std::nullopt;
  return Rect{v[0], v[1], v[2], v[3]};
}

Verdict Classify(const Rect& r, int w, int h) {
  // In a 1920x1080 frame the kept area must be at least 486 high and 1152 wide; anything smaller
  // is taken for a dark scene or a misreading, not for bars.
  bool plausible = w > 0 && h > 0 && r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 &&
                   r.x + r.width <= w && r.y + r.height <= h && r.height >= 0.45 * h &&
                   r.width >= 0.6 * w;
  if (!plausible) return {std::nullopt, false};
  if (h - r.height > 1 || w - r.width > 1) return {r, true};
  return {std::nullopt, true};
}

base::Status RunToEnd(ffexec::Cmd& cmd) {
  if (auto st = cmd.Start(); !st) return st;
  auto status = cmd.Wait();
  if (!status) return status.error();
  return base::CheckExit(*status, cmd.Process()->StderrTail());
}

std::pair<base::Context, base::CancelFunc> WithLimit(const base::Context& ctx,
                                                     base::Duration limit) {
  return base::WithTimeout(ctx, limit);
}

std::vector<std::string> WindowArgs(std::string_view path, double start_s, double length_s) {
  // -ss and -t stand before the input, so ffmpeg seeks there and stops reading early instead of
  // decoding from the beginning. The info level is needed because cropdetect logs its lines at
  // that level.
  std::vector<std::string> args = {"-nostdin",  "-hide_banner",
                                   "-loglevel", "info",
                                   "-ss",       fmt::format("{:.3f}", start_s),
                                   "-t",        fmt::format("{:.3f}", length_s)};
  auto input = ffexec::InputArgs(path);
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:v:0", "-vf", std::string(kDetect), "-f", "null", "-"});
  return args;
}

Verdict Settle(std::string_view output, int w, int h) {
  static const RE2 kPattern(R"(crop=(\d+):(\d+):(\d+):(\d+))");
  re2::StringPiece in(output.data(), output.size());
  // Captured as text, since a number too large for an int would make RE2 report no match and end
  // the loop; this way just that line is skipped.
  std::string sw, sh, sx, sy;
  int full = 0;
  std::vector<Rect> kept;
  while (RE2::FindAndConsume(&in, kPattern, &sw, &sh, &sx, &sy)) {
    auto pw = Number(sw), ph = Number(sh), px = Number(sx), py = Number(sy);
    if (!pw || !ph || !px || !py) continue;
    Rect r{*pw, *ph, *px, *py};
    Verdict v = Classify(r, w, h);
    if (!v.ok) continue;
    if (!v.rect) {
      ++full;
    } else if (Symmetric(r, w, h)) {
      kept.push_back(r);
    }
  }
  if (full == 0 && kept.empty()) return {std::nullopt, false};
  // Crops need a quarter of the votes: 2 of 8 are enough, 1 of 8 is not. This also returns when
  // there are full frames but no crops, so Covering is not called with an empty list.
  if (0.25 * static_cast<double>(full + static_cast<int>(kept.size())) >
      static_cast<double>(kept.size())) {
    return {std::nullopt, true};
  }
  // Classified again because each side is a percentile of its own: the merged rectangle can be
  // smaller than every frame's and fall below the plausible size.
  return Classify(Covering(kept, w, h), w, h);
}

Verdict Window(const base::Context& ctx, const std::string& ffmpeg, const std::string& path, int w,
               int h, const RunFunc& run, double start_s, double length_s) {
  auto cmd = ffexec::Command(ctx, ffmpeg, WindowArgs(path, start_s, length_s));
  cmd->Spec().capture_stdout = false;
  // The filter's lines are on the error output; a window of 2 s at 4 frames a second is short.
  cmd->Spec().stderr_tail_bytes = 1 << 20;
  if (auto st = run(*cmd); !st) return {std::nullopt, false};
  // run comes from the caller and may report success without having started a process; then there
  // is no log to settle.
  if (cmd->Process() == nullptr) return {std::nullopt, false};
  return Settle(cmd->Process()->StderrTail(), w, h);
}

std::vector<double> WindowStarts(double d) {
  std::vector<double> starts;
  if (d <= 0) return {std::begin(kFixedStarts), std::end(kFixedStarts)};
  for (double f : kFractions) {
    double s = f * d;
    // Pulls a window back to end with the video: for 10 s, the start 0.9 * 10 = 9 would end at 11,
    // so it becomes 8. Below 2 s every window starts at 0.
    if (s + kWindowLength > d) s = std::max(d - kWindowLength, 0.0);
    starts.push_back(s);
  }
  return starts;
}

std::optional<Rect> Combine(const std::vector<Sample>& samples, int w, int h) {
  std::vector<Rect> crops;
  for (const auto& s : samples) {
    // Windows that saw the full frame are left out here and cast no vote against the crops.
    if (s.ok && s.rect) crops.push_back(*s.rect);
  }
  bool any = false;
  Insets worst;
  for (size_t i = 0; i < crops.size(); ++i) {
    bool has_neighbour = false;
    for (size_t j = 0; j < crops.size() && !has_neighbour; ++j) {
      // Positions are compared, not values, so two equal crops count as neighbours. A crop that no
      // other window supports is dropped.
      has_neighbour = i != j && Near(crops[i], crops[j], w, h);
    }
    if (!has_neighbour) continue;
    Insets in = InsetsOf(crops[i], w, h);
    worst = any ? Insets{std::max(worst.top, in.top), std::max(worst.bottom, in.bottom),
                         std::max(worst.left, in.left), std::max(worst.right, in.right)}
                : in;
    any = true;
  }
  if (!any) return std::nullopt;
  return Classify(FromInsets(worst, w, h), w, h).rect;
}

bool Joined(const std::vector<double>& starts, double length_s) {
  if (starts.size() < 2) return false;
  for (size_t i = 1; i < starts.size(); ++i) {
    // Overlapping windows have a negative gap and pass. WindowStarts spaces the windows by 0.16 of
    // the duration, so videos up to about 43 s are joined: 0.16 * 43 - 2 = 4.88.
    if (starts[i] < starts[i - 1] || starts[i] - (starts[i - 1] + length_s) > kJoinGapS) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> JoinedArgs(std::string_view path, const std::vector<double>& starts,
                                    double length_s) {
  const double from = starts.front();
  std::vector<std::string> args = {
      "-nostdin",  "-hide_banner",
      "-loglevel", "info",
      "-ss",       fmt::format("{:.3f}", from),
      "-t",        fmt::format("{:.3f}", starts.back() + length_s - from)};
  auto input = ffexec::InputArgs(path);
  args.insert(args.end(), input.begin(), input.end());
  // The filters are numbered in the order written: split is 0, then each window's trim, fps and
  // cropdetect, so window i's cropdetect is filter 3 + 3i.
  std::string graph = fmt::format("[0:v:0]split={}", starts.size());
  for (size_t i = 0; i < starts.size(); ++i) graph += fmt::format("[s{}]", i);
  for (size_t i = 0; i < starts.size(); ++i) {
    // After an input seek ffmpeg counts time from the seek point, so trim starts are relative to
    // the first window. Starts 1 and 4 with length 2 give -ss 1, -t 5 and trims at 0 and 3. split
    // hands each window its own copy, so overlapping windows both get the shared pictures.
    graph += fmt::format(";[s{0}]trim=start={1:.3f}:duration={2:.3f},{3}[w{0}]", i,
                         starts[i] - from, length_s, kDetect);
  }
  args.insert(args.end(), {"-filter_complex", graph});
  for (size_t i = 0; i < starts.size(); ++i) {
    args.insert(args.end(), {"-map", fmt::format("[w{}]", i), "-f", "null", "-"});
  }
  return args;
}

std::vector<std::string> WindowLines(std::string_view output, size_t window) {
  // The " @ " closes the number: window 0 looks for 3 and must not take the lines of 33, which
  // belong to window 10.
  const std::string tag = fmt::format("[Parsed_cropdetect_{} @ ", 3 + 3 * window);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (line.find(tag) != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::vector<Verdict>> JoinedWindows(
    const base::Context& ctx, const std::string& ffmpeg, const std::string& path, int w, int h,
    const RunFunc& run, const std::vector<double>& starts, double length_s) {
  auto cmd = ffexec::Command(ctx, ffmpeg, JoinedArgs(path, starts, length_s));
  cmd->Spec().capture_stdout = false;
  cmd->Spec().stderr_tail_bytes = 1 << 20;
  if (auto st = run(*cmd); !st) return std::nullopt;
  if (cmd->Process() == nullptr) return std::nullopt;
  const std::string log = cmd->Process()->StderrTail();
  std::vector<Verdict> verdicts;
  for (size_t i = 0; i < starts.size(); ++i) {
    std::string lines;
    // A window without lines settles to (none, false) and keeps its place in the list; it does not
    // fail the run.
    for (const std::string& line : WindowLines(log, i)) lines += line + "\n";
    verdicts.push_back(Settle(lines, w, h));
  }
  return verdicts;
}

base::Result<std::optional<Rect>> DetectWithin(const base::Context& ctx, const std::string& ffmpeg,
                                               const std::string& path, int w, int h,
                                               const RunFunc& run, double duration_s,
                                               const DeadlineFunc& deadline) {
  if (w < 1 || h < 1) return base::Error("crop: unknown frame size");
  // One limit covers all the runs together. From here on every return has to call release first.
  auto [budget, release] = deadline(ctx, kBudget);
  std::vector<Sample> samples;
  const std::vector<double> starts = WindowStarts(duration_s);
  // Windows close together (a short video) are read in one run, each picture decoded once; a run
  // that fails is made again window by window.
  if (Joined(starts, kWindowLength)) {
    if (auto err = budget.Err()) {
      release();
      return *err;
    }
    if (auto verdicts = JoinedWindows(budget, ffmpeg, path, w, h, run, starts, kWindowLength)) {
      for (const Verdict& v : *verdicts) samples.push_back({v.rect, v.ok});
    }
  }
  // Samples are empty when the windows were not joined or the joined run failed; otherwise the
  // loop starts at its end and runs nothing. If the joined run used up the limit, the check below
  // returns that error before another ffmpeg starts.
  for (size_t i = samples.empty() ? 0 : starts.size(); i < starts.size(); ++i) {
    if (auto err = budget.Err()) {
      release();
      return *err;
    }
    Verdict v = Window(budget, ffmpeg, path, w, h, run, starts[i], kWindowLength);
    samples.push_back({v.rect, v.ok});
  }
  release();
  int usable = static_cast<int>(
      std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.ok; }));
  // A window counts as usable with or without bars, and three are enough. A limit reached during
  // the last window is therefore one failed sample, not an error.
  if (usable <= 2) return ErrTooFewFrames.ToError();
  return Combine(samples, w, h);
}

}  // namespace salverin::media::crop
