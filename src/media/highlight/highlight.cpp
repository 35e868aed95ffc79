/*
 * Turns sampled frames and sound into a short list of clip moments. Candidates lays out windows,
 * Analyze reduces one window's frames and samples to Metrics, Score rates the windows against each
 * other, and Choose picks some and places a clip in each. The caller carries the data between
 * steps: metrics must be in every Window before Score, and Score must run before Choose. No state
 * is kept between calls.
 */
#include "media/highlight/highlight.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

namespace salverin::media::highlight {

namespace {

double Round3(double v) { return std::round(v * 1000) / 1000; }

struct FrameMeasure {
  double luma = 0;
  double contrast = 0;
  double colour = 0;
  double edges = 0;
};

// Population variance from running sums. For a flat frame, rounding can leave the difference
// slightly below zero, and the square root taken by the caller would then be NaN, hence the floor
// at 0.
double Variance(double sum, double sum_sq, double n) {
  double mean = sum / n;
  return std::max(0.0, sum_sq / n - mean * mean);
}

// Takes the averages in one pass and leaves the brightness of each pixel in plane, which the edge
// pass below reads and Analyze compares with the previous frame. The frame must hold kFrameBytes
// bytes; Analyze checks that before calling.
FrameMeasure Measure(const std::string& frame, std::vector<float>& plane) {
  constexpr int w = kFrameWidth, h = kFrameHeight;
  constexpr double n = double{w} * h;
  plane.resize(static_cast<size_t>(w) * h);
  // Plain char may be signed, which would turn channel values above 127 negative.
  const auto* px = reinterpret_cast<const uint8_t*>(frame.data());
  double sl = 0, sl2 = 0, srg = 0, srg2 = 0, syb = 0, syb2 = 0;
  for (size_t i = 0; i < plane.size(); ++i) {
    const double r = px[3 * i], g = px[3 * i + 1], b = px[3 * i + 2];
    const double l = 0.299 * r + 0.587 * g + 0.114 * b;
    // Two opponent colour axes, both 0 for any grey. Pure red gives rg = 255 and yb = 127.5.
    const double rg = r - g, yb = (r + g) / 2 - b;
    plane[i] = static_cast<float>(l);
    sl += l;
    sl2 += l * l;
    srg += rg;
    srg2 += rg * rg;
    syb += yb;
    syb2 += yb * yb;
  }
  FrameMeasure m;
  m.luma = sl / n;
  m.contrast = std::sqrt(Variance(sl, sl2, n));
  const double mrg = srg / n, myb = syb / n;
  m.colour = std::sqrt(Variance(srg, srg2, n) + Variance(syb, syb2, n)) +
             0.3 * std::sqrt(mrg * mrg + myb * myb);
  double edges = 0;
  // Each pixel is compared with its right and lower neighbours, so the last row and column have no
  // turn of their own and the mean is over (w - 1) x (h - 1) pixels.
  for (int y = 0; y < h - 1; ++y) {
    for (int x = 0; x < w - 1; ++x) {
      const double p = plane[static_cast<size_t>(y * w + x)];
      edges += std::abs(plane[static_cast<size_t>(y * w + x + 1)] - p) +
               std::abs(plane[static_cast<size_t>((y + 1) * w + x)] - p);
    }
  }
  m.edges = edges / ((w - 1.0) * (h - 1.0));
  return m;
}

// Sorts a copy, because Analyze still needs the differences in frame order. An empty list gives 0.
double Median(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> v;
  v.reserve(values.size());
  v.insert(v.end(), values.begin(), values.end());
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Where the clip starts inside its window: centred in the best span when it fits there.
double ClipStart(const Window& w, double seconds) {
  const double span =
      static_cast<double>(w.metrics.best_span.end - w.metrics.best_span.start) / kFramesPerSecond;
  double t = w.start + static_cast<double>(w.metrics.best_span.start) / kFramesPerSecond;
  // Centring needs at least half a second to spare, a quarter on each side. At exactly that length
  // both branches add 0.25, so the start does not jump between them. A 10 s span starting 1 s into
  // a window at 100 puts a 4 s clip at 101 + 3 = 104.
  if (span >= seconds + 0.5) {
    t += (span - seconds) / 2;
  } else if (span > 0.25) {
    t += 0.25;
  }
  // The clip must end inside the window. The outer max wins when the clip is longer than the
  // window, so the start never falls before the window's own.
  t = std::max(w.start, std::min(t, w.start + w.length - seconds));
  return Round3(t);
}

}  // namespace

void to_json(nlohmann::json& j, const Pick& p) {
  j = nlohmann::json{{"start_s", p.start_s}, {"duration_s", p.duration_s}, {"score", p.score}};
}

void from_json(const nlohmann::json& j, Pick& p) {
  p = Pick{};
  // A missing key reads as 0, while a value that is not a number throws.
  p.start_s = j.value("start_s", 0.0);
  p.duration_s = j.value("duration_s", 0.0);
  p.score = j.value("score", 0.0);
}

std::vector<Window> Candidates(int count, double duration_s, double seconds, double reach) {
  std::vector<Window> out;
  if (count <= 0) return out;
  double lo = 0.05, hi = 0.90;
  if (duration_s >= 1200) {
    lo = 0.08;
    hi = 0.80;
  }
  // A reach at or below the low end is ignored, which also covers the default of 0.
  if (reach > lo) hi = std::min(hi, reach);
  const double length = seconds + 2;
  const double first = lo * duration_s, last = hi * duration_s - length;
  // The first window starts at lo and the last ends at hi. For 3600 s, two windows and 8 s clips,
  // the starts are 288 and 2880 - 10 = 2870. The max avoids dividing by zero for a single window,
  // which sits at the low end.
  const double step = (last - first) / std::max(count - 1, 1);
  for (int i = 0; i < count; ++i)
    out.push_back({.start = Round3(first + i * step), .length = length});
  return out;
}

Metrics Analyze(const std::vector<std::string>& frames, const std::vector<int16_t>& samples) {
  Metrics m;
  std::vector<FrameMeasure> measures;
  std::vector<double> diffs;
  std::vector<float> prev, plane;
  for (const auto& f : frames) {
    // Skipped frames leave prev alone and get no index, so the next difference spans the gap and
    // best_span counts kept frames only.
    if (f.size() != kFrameBytes) continue;
    measures.push_back(Measure(f, plane));
    if (!prev.empty()) {
      double sum = 0;
      for (size_t i = 0; i < plane.size(); ++i) sum += std::abs(plane[i] - prev[i]);
      diffs.push_back(sum / static_cast<double>(plane.size()));
    }
    // Hands this frame's brightness to the next round and reuses the old buffer, which Measure
    // overwrites in full.
    std::swap(prev, plane);
  }
  // Without a usable frame the sound is not measured either, and frames stays 0, which Score takes
  // as nothing to rate.
  if (measures.empty()) return m;

  const auto n = static_cast<double>(measures.size());
  int dark = 0;
  for (const auto& f : measures) {
    m.luma += f.luma;
    m.contrast += f.contrast;
    m.colour += f.colour;
    m.edges += f.edges;
    if (f.luma < 16) ++dark;
  }
  m.luma /= n;
  m.contrast /= n;
  m.colour /= n;
  m.edges /= n;
  m.dark_fraction = dark / n;
  m.frames = static_cast<int>(measures.size());

  // diffs[k - 1] is the difference between frames k - 1 and k.
  const double threshold = std::max(30.0, 3 * Median(diffs));
  std::vector<int> bounds;
  double motion = 0;
  int calm = 0;
  for (size_t k = 1; k <= diffs.size(); ++k) {
    if (diffs[k - 1] > threshold) {
      bounds.push_back(static_cast<int>(k));
    } else {
      motion += diffs[k - 1];
      ++calm;
    }
  }
  m.cuts = static_cast<int>(bounds.size());
  m.motion = calm > 0 ? motion / calm : 0;
  // The end of the frames closes the last run. Cuts at 3 and 5 in nine frames give the runs 0-3,
  // 3-5 and 5-9.
  bounds.push_back(m.frames);
  int from = 0;
  for (int b : bounds) {
    if (b - from > m.best_span.end - m.best_span.start) m.best_span = {from, b};
    from = b;
  }

  if (!samples.empty()) {
    m.has_audio = true;
    double sq = 0;
    for (int16_t s : samples) {
      const double v = s / 32768.0;
      sq += v * v;
    }
    const double rms = std::sqrt(sq / static_cast<double>(samples.size()));
    m.audio_db = rms <= 0 ? -60 : std::max(-60.0, 20 * std::log10(rms));
  }
  return m;
}

void Score(std::vector<Window>& windows, double seconds) {
  if (windows.empty()) return;
  const size_t n = windows.size();
  // Share of the other windows with a strictly smaller value, from 0 to 1. Ties count for nobody,
  // and a lone window gets the middle value instead of a division by zero.
  auto rank = [&](size_t i, double Metrics::*field) {
    if (n == 1) return 0.5;
    int smaller = 0;
    for (size_t k = 0; k < n; ++k) {
      if (k != i && windows[k].metrics.*field < windows[i].metrics.*field) ++smaller;
    }
    return smaller / static_cast<double>(n - 1);
  };
  std::vector<double> scores(n);
  for (size_t i = 0; i < n; ++i) {
    const Metrics& m = windows[i].metrics;
    if (m.frames == 0) continue;
    const double audio = m.has_audio ? rank(i, &Metrics::audio_db) : 0.5;
    // Full marks at a brightness of 115, falling evenly to 0 at 0 and at 230.
    const double bright = std::max(0.0, 1 - std::abs(m.luma - 115) / 115);
    double s = 0.30 * rank(i, &Metrics::motion) + 0.15 * rank(i, &Metrics::contrast) +
               0.15 * rank(i, &Metrics::colour) + 0.15 * rank(i, &Metrics::edges) + 0.10 * audio +
               0.15 * bright;
    // The weights above add up to 1, and the penalties from here on multiply, so a window with
    // several faults keeps the product of their factors.
    if (m.luma < 28) {
      s *= 0.25;
    } else if (m.dark_fraction > 0.3) {
      s *= 0.4;
    }
    if (m.cuts > 2) s *= 0.35;
    if (seconds > static_cast<double>(m.best_span.end - m.best_span.start) / kFramesPerSecond) {
      s *= 0.6;
    }
    // Ranks only compare windows, so among still windows one could still rank high; this test is
    // absolute.
    if (m.motion < 1) s *= 0.5;
    scores[i] = s;
  }
  for (size_t i = 0; i < n; ++i) windows[i].score = scores[i];
}

// Neighbours are told by index, so the windows must come in time order.
std::vector<Pick> Choose(const std::vector<Window>& windows, int count, double seconds) {
  std::vector<Pick> out;
  if (windows.empty() || count < 1) return out;
  const int n = static_cast<int>(windows.size());
  count = std::min(count, n);
  double best = 0;
  for (const auto& w : windows) best = std::max(best, w.score);

  std::vector<bool> chosen(static_cast<size_t>(n));
  int taken = 0;
  auto eligible = [&](int i) {
    // When every score is 0 both thresholds below are 0 as well, and only this test keeps such
    // windows out.
    if (chosen[static_cast<size_t>(i)] || windows[static_cast<size_t>(i)].score <= 0) return false;
    for (int k = std::max(0, i - 1); k <= std::min(n - 1, i + 1); ++k) {
      if (chosen[static_cast<size_t>(k)]) return false;
    }
    return true;
  };
  auto choose = [&](int i) {
    chosen[static_cast<size_t>(i)] = true;
    ++taken;
  };

  // Spread: the best eligible window of each share of the file, when it is good enough.
  for (int j = 0; j < count; ++j) {
    int top = -1;
    for (int i = n * j / count; i < n * (j + 1) / count; ++i) {
      // The strict comparison keeps the earlier of equal windows. A choice in one share can also
      // bar the first window of the next.
      if (eligible(i) && (top < 0 || windows[static_cast<size_t>(i)].score >
                                         windows[static_cast<size_t>(top)].score)) {
        top = i;
      }
    }
    if (top >= 0 && windows[static_cast<size_t>(top)].score >= 0.45 * best) choose(top);
  }
  // Fill: the best of the rest, down to a quarter of the best score.
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Stable, so equal scores are tried in file order.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return windows[static_cast<size_t>(a)].score > windows[static_cast<size_t>(b)].score;
  });
  for (int i : order) {
    if (taken >= count) break;
    if (eligible(i) && windows[static_cast<size_t>(i)].score >= 0.25 * best) choose(i);
  }

  for (int i = 0; i < n; ++i) {
    if (!chosen[static_cast<size_t>(i)]) continue;
    const Window& w = windows[static_cast<size_t>(i)];
    out.push_back(
        {.start_s = ClipStart(w, seconds), .duration_s = seconds, .score = Round3(w.score)});
  }
  return out;
}

std::pair<int, int> Canvas(int height) {
  if (height < 1) height = 540;
  // Rounds half the width and doubles it to stay even: height 481 gives 427.56, then 428, then
  // 856.
  const int width = 2 * static_cast<int>(std::round(height * 16.0 / 9.0 / 2.0));
  return {width, height};
}

}  // namespace salverin::media::highlight
