/*
 * Checks each step of the clip choice by itself against values worked out by hand. Frame and Grey
 * paint synthetic pictures for Analyze, while Measured and Scored fill in windows directly, so the
 * Score and Choose tests do not depend on measuring. Most tests loop over a table whose case name
 * is printed when an expectation fails.
 */
#include "media/highlight/highlight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

namespace salverin::media::highlight {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A frame whose pixel (x, y) has the colour fn(x, y).
std::string Frame(const std::function<std::array<uint8_t, 3>(int, int)>& fn) {
  std::string f(kFrameBytes, '\0');
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      auto c = fn(x, y);
      // Rows follow each other from the top, with three bytes for each pixel, the layout Measure
      // reads.
      size_t i = 3 * (static_cast<size_t>(y) * kFrameWidth + static_cast<size_t>(x));
      f[i] = static_cast<char>(c[0]);
      f[i + 1] = static_cast<char>(c[1]);
      f[i + 2] = static_cast<char>(c[2]);
    }
  }
  return f;
}

// The brightness weights add up to 1, so a grey of v measures as v, and two greys differ by the
// difference of their levels. That lets the tests below state motion and cuts as plain numbers.
std::string Grey(uint8_t v) {
  return Frame([v](int, int) { return std::array<uint8_t, 3>{v, v, v}; });
}

TEST(Candidates, Table) {
  struct Case {
    const char* name;
    int count;
    double duration, seconds, reach;
    std::vector<double> starts;
  };
  // With 4 s clips a window is 6 s long, so in 600 s the starts run from 30 to 540 - 6 = 534. A
  // reach of 0.5 moves the last to 300 - 6 = 294. In the 10 s file the last start is 9 - 10 = -1,
  // before the first at 0.5, so the step is -0.75.
  const Case cases[] = {
      {"none", 0, 600, 4, 0, {}},
      {"one window at the low end", 1, 600, 4, 0, {30}},
      {"short file: 5% to 90%", 3, 600, 4, 0, {30, 282, 534}},
      {"long file: 8% to 80%", 2, 3600, 8, 0, {288, 2870}},
      {"reach cuts the end", 2, 600, 4, 0.5, {30, 294}},
      {"reach below the start is ignored", 2, 600, 4, 0.04, {30, 534}},
      {"too short a file runs backwards", 3, 10, 8, 0, {0.5, -0.25, -1}},
  };
  for (const auto& c : cases) {
    auto w = Candidates(c.count, c.duration, c.seconds, c.reach);
    std::vector<double> starts;
    for (const auto& x : w) {
      starts.push_back(x.start);
      EXPECT_EQ(x.length, c.seconds + 2) << c.name;
      EXPECT_EQ(x.score, 0) << c.name;
    }
    // Pointwise also fails when the lengths differ, so the starts check the number of windows too.
    EXPECT_THAT(starts, ::testing::Pointwise(::testing::DoubleNear(1e-9), c.starts)) << c.name;
  }
}

TEST(Analyze, FrameMeasures) {
  // Left half black, right half white: brightness 127.5, contrast 127.5, one vertical edge of 255
  // on every row but the last.
  auto halves = Frame([](int x, int) {
    uint8_t v = x < kFrameWidth / 2 ? 0 : 255;
    return std::array<uint8_t, 3>{v, v, v};
  });
  auto m = Analyze({halves}, {});
  EXPECT_NEAR(m.luma, 127.5, 1e-3);
  EXPECT_NEAR(m.contrast, 127.5, 1e-3);
  EXPECT_NEAR(m.colour, 0, 1e-9);
  // The jump of 255 lies between columns 79 and 80, once in each of the 89 rows counted, so the
  // mean is 255 / 159, about 1.6.
  EXPECT_NEAR(m.edges, 255.0 * (kFrameHeight - 1) / ((kFrameWidth - 1.0) * (kFrameHeight - 1)),
              1e-6);
  EXPECT_EQ(m.frames, 1);
  // A single frame has no differences and so no cuts; the closing bound alone makes the run.
  EXPECT_EQ(m.best_span, (Span{0, 1}));
  EXPECT_FALSE(m.has_audio);
  // Pure red: rg = 255, yb = 127.5, no spread: 0.3 x |(255, 127.5)|.
  auto red = Analyze({Frame([](int, int) { return std::array<uint8_t, 3>{255, 0, 0}; })}, {});
  EXPECT_NEAR(red.colour, 0.3 * std::hypot(255, 127.5), 1e-6);
  EXPECT_NEAR(red.luma, 0.299 * 255, 1e-4);
}

TEST(Analyze, CutsMotionAndBestSpan) {
  // Slow fades (differences of 2) with two jumps of 100: cuts at frames 3 and 5.
  std::vector<std::string> frames = {Grey(10), Grey(12), Grey(14), Grey(114), Grey(116),
                                     Grey(18), Grey(20), Grey(22), Grey(24)};
  auto m = Analyze(frames, {});
  // The differences are 2, 2, 100, 2, 98, 2, 2, 2. Their median is 2, so the floor of 30 is the
  // threshold and two of them pass it.
  EXPECT_EQ(m.cuts, 2);
  EXPECT_NEAR(m.motion, 2, 1e-4);
  // The runs are 0-3, 3-5 and 5-9, and the last is the longest.
  EXPECT_EQ(m.best_span, (Span{5, 9}));
  // Only the greys 10, 12 and 14 are below 16.
  EXPECT_NEAR(m.dark_fraction, 3.0 / 9, 1e-9);
  // Equal runs: the earlier stays.
  m = Analyze({Grey(10), Grey(12), Grey(200), Grey(202)}, {});
  EXPECT_EQ(m.best_span, (Span{0, 2}));
  // The cut threshold is at least 30: steady differences of 20 are motion, not cuts.
  m = Analyze({Grey(0), Grey(20), Grey(40), Grey(60)}, {});
  // The median of 20 raises the threshold to 60 here, so nothing splits the four frames.
  EXPECT_EQ(m.cuts, 0);
  EXPECT_NEAR(m.motion, 20, 1e-4);
  EXPECT_EQ(m.best_span, (Span{0, 4}));
}

TEST(Analyze, Audio) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<int16_t> samples;
    bool has_audio;
    double db;
  };
  // Half scale comes to about -6 dB. A sample of 1 is about -90 dB, which the floor lifts to -60.
  // In the last two cases no frame is usable, so Analyze returns before it looks at the samples.
  const Case cases[] = {
      {"silence", {Grey(100)}, std::vector<int16_t>(100, 0), true, -60},
      {"no samples", {Grey(100)}, {}, false, 0},
      {"full scale", {Grey(100)}, {-32768, -32768}, true, 0},
      {"half scale", {Grey(100)}, {16384, -16384}, true, 20 * std::log10(0.5)},
      {"very quiet is floored", {Grey(100)}, {1, -1}, true, -60},
      {"no frames means nothing", {}, {16384}, false, 0},
      {"frames of another size are left out", {"short"}, {16384}, false, 0},
  };
  for (const auto& c : cases) {
    auto m = Analyze(c.frames, c.samples);
    EXPECT_EQ(m.has_audio, c.has_audio) << c.name;
    EXPECT_NEAR(m.audio_db, c.db, 1e-9) << c.name;
  }
}

// Contrast, colour and edges are equal in all windows built here, so those ranks tie and only the
// arguments make a difference. There is no sound unless a test sets it, and the default span of 60
// frames is 10 s, long enough for the 8 s clips.
Window Measured(double luma, double motion, double dark_fraction = 0, int cuts = 0,
                Span best = {0, 60}) {
  Window w{.start = 0, .length = 10};
  w.metrics = {.luma = luma,
               .contrast = 10,
               .colour = 10,
               .edges = 10,
               .motion = motion,
               .cuts = cuts,
               .dark_fraction = dark_fraction,
               .frames = 60,
               .best_span = best};
  return w;
}

TEST(Score, SingleWindowAndPenalties) {
  struct Case {
    const char* name;
    Window w;
    double seconds;
    double want;
  };
  // The ranked weights and audio add up to 0.85, and half of that is 0.425. Brightness adds up to
  // 0.15 more.
  const double base = 0.425;  // every rank 0.5, audio 0.5
  // Apart from the first, each case with frames sets off one penalty. 47 frames last 7.83 s, just
  // short of the 8 s clip, and 3 cuts is the first count above the limit of 2.
  const Case cases[] = {
      {"well lit", Measured(115, 5), 8, base + 0.15},
      {"black frames keep a quarter", Measured(20, 5), 8, (base + 0.15 * (1 - 95.0 / 115)) * 0.25},
      {"mostly dark frames keep 0.4", Measured(115, 5, 0.5), 8, (base + 0.15) * 0.4},
      {"many cuts", Measured(115, 5, 0, 3), 8, (base + 0.15) * 0.35},
      {"best span shorter than the clip", Measured(115, 5, 0, 0, {0, 47}), 8, (base + 0.15) * 0.6},
      {"still picture", Measured(115, 0.5), 8, (base + 0.15) * 0.5},
      {"no frames", Window{}, 8, 0},
  };
  for (const auto& c : cases) {
    std::vector<Window> ws = {c.w};
    Score(ws, c.seconds);
    EXPECT_NEAR(ws[0].score, c.want, 1e-9) << c.name;
  }
}

TEST(Score, RanksAgainstTheOthers) {
  std::vector<Window> ws = {Measured(115, 1), Measured(115, 3), Measured(115, 2)};
  ws[1].metrics.has_audio = true;
  ws[1].metrics.audio_db = -10;
  Score(ws, 8);
  // Motion ranks 0, 1 and 0.5; the other ranks tie at 0; window 1 has the loudest sound but is
  // the only one with any, so its audio rank is 0 and the others count 0.5.
  EXPECT_NEAR(ws[0].score, 0.05 + 0.15, 1e-9);
  EXPECT_NEAR(ws[1].score, 0.30 + 0.15, 1e-9);
  // One of the two other windows moves less, so the motion rank is 1/2 and brings 0.30 x 0.5 =
  // 0.15.
  EXPECT_NEAR(ws[2].score, 0.15 + 0.05 + 0.15, 1e-9);
  std::vector<Window> none;
  // An empty list must simply return; there is nothing to compare.
  Score(none, 8);
}

// Windows 100 s apart, each one uncut run of 10 s. An 8 s clip is centred in it with 1 s on each
// side, so a pick from window i starts at 100 x i + 1.
std::vector<Window> Scored(const std::vector<double>& scores) {
  std::vector<Window> ws;
  for (size_t i = 0; i < scores.size(); ++i) {
    Window w{.start = 100.0 * static_cast<double>(i), .length = 10, .score = scores[i]};
    w.metrics.frames = 60;
    w.metrics.best_span = {0, 60};
    ws.push_back(w);
  }
  return ws;
}

std::vector<double> Starts(const std::vector<Pick>& picks) {
  std::vector<double> s;
  for (const auto& p : picks) s.push_back(p.start_s);
  return s;
}

TEST(Choose, Table) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    int count;
    std::vector<double> starts;
  };
  // In the weak share case the shares are windows 0-2 and 3-5. The first gives window 0; the best
  // of the second, 0.1, misses 0.45 x 0.9 = 0.405. The fill pass then takes window 2 with 0.8,
  // which is not next to window 0. With three equal windows the count drops to 3, and the middle
  // one is barred by its neighbour.
  const Case cases[] = {
      {"no windows", {}, 3, {}},
      {"count below 1", {0.5, 0.5}, 0, {}},
      {"all zero", {0, 0, 0, 0}, 3, {}},
      {"neighbours both best: only one", {0.9, 0.9, 0.1, 0.1}, 2, {1}},
      {"three equal with count 5", {0.5, 0.5, 0.5}, 5, {1, 201}},
      {"one per share", {0.9, 0.1, 0.1, 0.1, 0.1, 0.8}, 2, {1, 501}},
      {"weak share filled from the best", {0.9, 0.1, 0.8, 0.1, 0.1, 0.1}, 2, {1, 201}},
      {"below a quarter of the best is never chosen", {0.9, 0.1, 0.2, 0.1, 0.2}, 3, {1}},
      {"zero scores never chosen", {0.5, 0, 0, 0, 0}, 3, {1}},
  };
  for (const auto& c : cases) {
    auto picks = Choose(Scored(c.scores), c.count, 8);
    EXPECT_THAT(Starts(picks), ::testing::ElementsAreArray(c.starts)) << c.name;
    for (size_t i = 1; i < picks.size(); ++i) {
      // Neighbouring picks would be 100 s apart and the next nearest 200 s, so 150 separates the
      // two.
      EXPECT_GE(picks[i].start_s - picks[i - 1].start_s, 150) << c.name << ": neighbours";
    }
  }
}

TEST(Choose, ClipPlacement) {
  struct Case {
    const char* name;
    Span span;
    double length;
    double seconds;
    double want;
  };
  // Frames 12 to 30 last 3 s and begin 2 s in, so the clip starts at 102.25. Frames 60 to 70 would
  // put it at 110.25, but a 4 s clip must start by 108 to end inside the 12 s window.
  const Case cases[] = {
      {"centred in a long span", {6, 66}, 12, 4, 100 + 1 + 3},
      {"span too short: a quarter second in", {12, 30}, 12, 4, 102.25},
      {"kept inside the window", {60, 70}, 12, 4, 108},
      {"no span", {0, 0}, 12, 4, 100},
  };
  for (const auto& c : cases) {
    Window w{.start = 100, .length = c.length, .score = 0.6666};
    w.metrics.frames = 72;
    w.metrics.best_span = c.span;
    auto picks = Choose({w}, 1, c.seconds);
    ASSERT_EQ(picks.size(), 1u) << c.name;
    EXPECT_EQ(picks[0], (Pick{c.want, c.seconds, 0.667})) << c.name;
  }
}

TEST(Pick, JSON) {
  // The library's default object keeps its keys sorted, so the order differs from that in to_json,
  // and a whole double is written with .0.
  EXPECT_EQ(nlohmann::json(Pick{12.5, 4, 0.75}).dump(),
            R"({"duration_s":4.0,"score":0.75,"start_s":12.5})");
}

TEST(Canvas, Table) {
  EXPECT_EQ(Canvas(0), std::make_pair(960, 540));
  EXPECT_EQ(Canvas(-5), std::make_pair(960, 540));
  EXPECT_EQ(Canvas(540), std::make_pair(960, 540));
  EXPECT_EQ(Canvas(720), std::make_pair(1280, 720));
  // An odd height is kept as it is; only the width is made even.
  EXPECT_EQ(Canvas(481), std::make_pair(856, 481));
  EXPECT_EQ(Canvas(1), std::make_pair(2, 1));
}

}  // namespace
}  // namespace salverin::media::highlight
