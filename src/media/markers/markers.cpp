/*
 * Finds stretches that episodes have in common by their audio fingerprints, and closing credits by
 * the look of sampled frames. Detect runs Match on neighbouring episodes in parallel and takes the
 * median of the spans each episode got; InFileTime then moves such markers from window time to
 * file time. For credits, Stats reduces an image to a few shares and averages, and
 * DetectVisualCredits groups frames with fitting values into runs and picks one. No state outlives
 * a call; within Detect the workers share a counter and write to separate result slots.
 */
#include "media/markers/markers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "base/cpus.h"
#include "base/tasks.h"

namespace salverin::media::markers {

namespace {

// Items that agree differ in at most this many bits.
constexpr int kAgreeBits = 8;
// A run continues while the next agreeing item is at most this many items after the last.
constexpr int64_t kMaxGap = 12;
// Episodes are compared with this many following positions.
constexpr size_t kNeighbours = 4;

double Round3(double v) { return std::round(v * 1000) / 1000; }

// Cuts off the fraction. At roughly 8 items a second, 20 s is about 160 items.
int64_t Items(double s) { return static_cast<int64_t>(s * kItemsPerSecond); }

// The spans are in the time of each episode's own fingerprint: earlier for the lower position of
// the pair, later for the higher. They mean nothing unless matched is set.
struct PairResult {
  Span earlier;
  Span later;
  bool matched = false;
};

// The upper median: the element at count / 2 of the sorted list.
double UpperMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Slides b along a: at offset o, item j of a is compared with item j + o of b, and the longest run
// of agreeing items over the offsets tried wins. Both returned spans therefore have the same
// length.
MatchResult Match(const Fingerprint& a, const Fingerprint& b, double min_s, double max_s) {
  const int64_t min_items = Items(min_s);
  const int64_t max_items = Items(max_s);
  const auto na = static_cast<int64_t>(a.size());
  const auto nb = static_cast<int64_t>(b.size());
  int64_t best_len = 0, best_a = 0, best_o = 0;
  for (int64_t o = min_items - nb; o <= na - min_items; ++o) {
    bool open = false;
    int64_t first = 0, last = 0;
    auto close = [&] {
      if (!open) return;
      int64_t len = last - first + 1;
      // The length includes the gaps bridged inside the run. A strict comparison keeps the first
      // of equally long runs.
      if (len > best_len) {
        best_len = len;
        best_a = first;
        best_o = o;
      }
    };
    // Starting at -o keeps j + o from going negative: with o = -5 the first comparison is a[5]
    // with b[0].
    for (int64_t j = std::max<int64_t>(-o, 0); j < na && j + o < nb; ++j) {
      const uint32_t x = a[static_cast<size_t>(j)] ^ b[static_cast<size_t>(j + o)];
      if (std::popcount(x) > kAgreeBits) continue;
      // With the last agreement at item 100, one at 112 still extends the run, while one at 113
      // closes it and opens another.
      if (open && j - last <= kMaxGap) {
        last = j;
        continue;
      }
      close();
      open = true;
      first = last = j;
    }
    // A run that lasts to the end of the overlap has no later item to close it.
    close();
  }
  // The test for zero matters when min_s comes to no items at all: finding nothing would otherwise
  // count as a match.
  if (best_len == 0 || best_len < min_items) return {};
  // A run longer than max_s keeps its start and loses its tail.
  const double len = static_cast<double>(std::min(best_len, max_items)) / kItemsPerSecond;
  const double a_start = static_cast<double>(best_a) / kItemsPerSecond;
  const double b_start = static_cast<double>(best_a + best_o) / kItemsPerSecond;
  return {.matched = true,
          .a_start_s = a_start,
          .a_end_s = a_start + len,
          .b_start_s = b_start,
          .b_end_s = b_start + len};
}

std::vector<Marker> Detect(const std::vector<std::optional<Fingerprint>>& fingerprints,
                           const YieldFunc& yield, double min_s, double max_s) {
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    if (!fingerprints[i]) continue;
    // Neighbours are counted by position, so a missing fingerprint uses up one of the four places.
    // Ten full episodes give 6 x 4 + 3 + 2 + 1 = 30 pairs.
    for (size_t k = i + 1; k <= i + kNeighbours && k < fingerprints.size(); ++k) {
      if (fingerprints[k]) pairs.emplace_back(i, k);
    }
  }
  // Sized before the workers start, so each can write to its own slot without a lock.
  std::vector<PairResult> results(pairs.size());
  if (!pairs.empty()) {
    size_t workers = base::UsableCPUs();
    workers = std::min(workers, pairs.size());
    std::atomic<size_t> next{0};
    base::Tasks tasks;
    for (size_t w = 0; w < workers; ++w) {
      tasks.Go([&] {
        // Each fetch_add hands out a different pair, so a worker that finishes early simply takes
        // the next one. yield may be empty; if set, it is called from several threads, so it must
        // allow that.
        for (size_t p = next.fetch_add(1); p < pairs.size(); p = next.fetch_add(1)) {
          if (yield) (void)yield();
          auto m =
              Match(*fingerprints[pairs[p].first], *fingerprints[pairs[p].second], min_s, max_s);
          results[p] = {.earlier = {m.a_start_s, m.a_end_s},
                        .later = {m.b_start_s, m.b_end_s},
                        .matched = m.matched};
        }
      });
    }
    tasks.Wait();
  }

  std::vector<int> comparisons(fingerprints.size());
  std::vector<std::vector<Span>> spans(fingerprints.size());
  for (size_t p = 0; p < pairs.size(); ++p) {
    auto [i, k] = pairs[p];
    // Counted for unmatched pairs too, since this is what the confidence is divided by.
    ++comparisons[i];
    ++comparisons[k];
    if (!results[p].matched) continue;
    spans[i].push_back(results[p].earlier);
    spans[k].push_back(results[p].later);
  }
  std::vector<Marker> out;
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    if (spans[i].empty()) continue;
    std::vector<double> starts, ends;
    for (const auto& s : spans[i]) {
      starts.push_back(s.start_s);
      ends.push_back(s.end_s);
    }
    // The medians shrug off a stray match: spans 30-70, 31-71 and 200-240 give 31-71. Start and
    // end may come from different pairs, which is why the length is tested again.
    double start = UpperMedian(starts), end = UpperMedian(ends);
    if (end - start < min_s) continue;
    out.push_back({.index = static_cast<int>(i),
                   .start_s = Round3(start),
                   .end_s = Round3(end),
                   .confidence = Round3(static_cast<double>(spans[i].size()) / comparisons[i])});
  }
  return out;
}

std::vector<Marker> InFileTime(const std::vector<Marker>& markers,
                               const std::vector<Window>& windows, double slack_s) {
  std::vector<Marker> out;
  for (const auto& m : markers) {
    if (m.index < 0 || static_cast<size_t>(m.index) >= windows.size()) continue;
    const Window& w = windows[static_cast<size_t>(m.index)];
    Marker f = m;
    f.start_s = Round3(m.start_s + w.from_s);
    double end = m.end_s + w.from_s;
    // With a slack of 10 s, an end at 1495 s in a file of 1500 s becomes 1500. An end past the
    // duration is pulled back the same way, but only when the slack is positive.
    if (slack_s > 0 && w.duration_s - end < slack_s) end = w.duration_s;
    f.end_s = Round3(end);
    out.push_back(f);
  }
  return out;
}

// Samples every second pixel of every second row, about a quarter of the image. Luma uses the Rec.
// 709 weights, and chroma is the spread between the largest and smallest channel, 0 for grey.
FrameStats Stats(const sheet::Image& image) {
  if (!image.Valid()) return {};
  int64_t n = 0, dark = 0, bright = 0, edges = 0;
  double sum = 0, chroma = 0, dark_chroma = 0;
  auto luma = [&](int x, int y) {
    const uint8_t* p = image.At(x, y);
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  };
  for (int y = 0; y < image.height; y += 2) {
    for (int x = 0; x < image.width; x += 2) {
      const uint8_t* p = image.At(x, y);
      double l = luma(x, y);
      int c = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
      ++n;
      sum += l;
      chroma += c;
      if (l < 40) {
        ++dark;
        dark_chroma += c;
      }
      if (l > 170) ++bright;
      // Compares with the direct neighbour, not the next sample, so that thin strokes of text
      // still count.
      if (x + 1 < image.width && std::abs(luma(x + 1, y) - l) > 25) ++edges;
    }
  }
  const auto count = static_cast<double>(n);
  return {.dark = static_cast<double>(dark) / count,
          .bright = static_cast<double>(bright) / count,
          .mean = sum / count,
          .chroma = chroma / count,
          .dark_chroma = dark > 0 ? dark_chroma / static_cast<double>(dark) : 0,
          .edges = static_cast<double>(edges) / count};
}

namespace {

constexpr double kDark = 0.72;
constexpr double kMaxBright = 0.22;

// The demand for edges rejects a plain black frame, and the low chroma of the dark pixels rejects
// a dark but tinted scene.
bool IsCredit(const FrameStats& s) {
  return s.dark >= kDark && s.bright <= kMaxBright && s.dark_chroma < 3 && s.edges >= 0.002;
}

// The looser test that counts for the confidence only.
bool IsLooseCredit(const FrameStats& s) {
  // Allows a tinted background but asks for three times the edges, so a frame can pass the strict
  // test and fail this one.
  return s.dark >= kDark && s.bright <= kMaxBright && s.chroma < 28 && s.edges >= 0.006;
}

// Frame indexes: first and last pass IsCredit, and reach, never before last, is how far the
// picture stays dark afterwards.
struct CreditRun {
  size_t first = 0;
  size_t last = 0;
  size_t reach = 0;
};

// Two misses in a row are bridged and the third closes the run, which still ends at its last
// passing frame. Frames before from are left out.
std::vector<CreditRun> CreditRuns(const std::vector<double>& times,
                                  const std::vector<FrameStats>& stats, double from) {
  std::vector<CreditRun> runs;
  bool open = false;
  int misses = 0;
  CreditRun cur;
  for (size_t i = 0; i < stats.size(); ++i) {
    if (times[i] < from) continue;
    if (IsCredit(stats[i])) {
      if (!open) {
        open = true;
        cur.first = i;
      }
      cur.last = i;
      misses = 0;
    } else if (open && ++misses == 3) {
      runs.push_back(cur);
      open = false;
    }
  }
  if (open) runs.push_back(cur);
  // Extends over dark frames that fail the credit test, such as black ones. One brighter frame is
  // skipped, two in a row end it: if 11 and 13 are dark but 12, 14 and 15 are not, reach is 13.
  for (auto& r : runs) {
    r.reach = r.last;
    int miss = 0;
    for (size_t j = r.last + 1; j < stats.size(); ++j) {
      if (stats[j].dark >= kDark) {
        r.reach = j;
        miss = 0;
      } else if (++miss == 2) {
        break;
      }
    }
  }
  return runs;
}

}  // namespace

std::optional<Marker> DetectVisualCredits(const std::vector<double>& times,
                                          const std::vector<FrameStats>& stats, double duration_s,
                                          double min_length_s) {
  if (stats.empty() || times.size() != stats.size() || duration_s <= 0) return std::nullopt;
  const double step =
      stats.size() == 1 ? duration_s / static_cast<double>(stats.size()) : times[1] - times[0];
  // A frame stands for one step of time centred on it. With a step of 10 s and a duration of 1200
  // s, a last frame at 1180 ends at 1185; the 15 s left are under two steps, so the end becomes
  // 1200.
  auto span = [&](size_t f, size_t r) {
    Span s{.start_s = std::max(0.0, times[f] - step / 2),
           .end_s = std::min(duration_s, times[r] + step / 2)};
    if (2 * step > duration_s - s.end_s) s.end_s = duration_s;
    return s;
  };
  auto runs = CreditRuns(times, stats, 0.7 * duration_s);
  std::optional<size_t> win;
  for (size_t i = 0; i < runs.size(); ++i) {
    Span s = span(runs[i].first, runs[i].reach);
    if (s.end_s < duration_s - 600 || s.end_s - s.start_s < min_length_s) continue;
    // Compares the passing stretch without the dark tail; on a tie the later run wins.
    if (!win || runs[i].last - runs[i].first >= runs[*win].last - runs[*win].first) win = i;
  }
  if (!win) return std::nullopt;
  size_t first = runs[*win].first;
  // Joins earlier runs, even ones too short to win alone, while the gap is at most 150 s and dark
  // throughout. first moves back each time, so the next gap is measured from the joined run.
  for (size_t p = *win; p > 0; --p) {
    const CreditRun& prev = runs[p - 1];
    size_t gap = first - prev.last - 1;
    if (static_cast<double>(gap) * step > 150) break;
    bool dark = true;
    for (size_t j = prev.last + 1; j < first; ++j) dark = dark && stats[j].dark >= kDark;
    if (!dark) break;
    first = prev.first;
  }
  const size_t reach = runs[*win].reach;
  size_t passing = 0;
  // Bridged gaps and the dark tail count as well, so they lower the confidence: 18 passing frames
  // of 20 give 0.9.
  for (size_t j = first; j <= reach; ++j) {
    if (IsCredit(stats[j]) || IsLooseCredit(stats[j])) ++passing;
  }
  Span s = span(first, reach);
  return Marker{
      .index = 0,
      .start_s = Round3(s.start_s),
      .end_s = Round3(s.end_s),
      .confidence = Round3(static_cast<double>(passing) / static_cast<double>(reach - first + 1))};
}

}  // namespace salverin::media::markers
