/*
 * Checks fingerprint matching, the season-wide detection built on it, the shift to file times and
 * the search for credits in frame measures. The fingerprint tests copy a common stretch into
 * seeded random items, so expected times are item counts divided by 8.06. The visual tests feed
 * small pixel buffers to Stats and hand-made measures to the credits search. A fixture at the end
 * has ffmpeg synthesise and fingerprint three episodes, and skips itself when ffmpeg or its
 * chromaprint muxer is missing.
 */
#include "media/markers/markers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/context.h"
#include "base/process.h"
#include "media/frames/frames.h"

namespace salverin::media::markers {
namespace {

// The standard fixes mt19937's output for a seed, so equal arguments give equal items on each
// platform. Unrelated items differ in about 16 of 32 bits and rarely come within the 8 that still
// agree, so random prints form no long run.
Fingerprint Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Fingerprint f(n);
  for (auto& v : f) v = static_cast<uint32_t>(rng());
  return f;
}

// An episode: its own items with the shared stretch put in at offset.
Fingerprint Episode(size_t n, uint32_t seed, const Fingerprint& shared, size_t offset) {
  Fingerprint f = Random(n, seed);
  // std::copy does not grow f, so offset + shared.size() must not exceed n.
  std::copy(shared.begin(), shared.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
  return f;
}

TEST(Match, IdenticalPrintsAreCutToTheLongestAllowed) {
  auto a = Random(322, 1);
  auto m = Match(a, a, 20, 30);
  ASSERT_TRUE(m.matched);
  // 30 s times 8.06 is 241.8, cut down to 241 whole items.
  EXPECT_EQ(m, (MatchResult{true, 0, 241 / 8.06, 0, 241 / 8.06}));
}

TEST(Match, AgreementAndRuns) {
  // Items of b that differ from a's in the given number of bits, over a stretch of items.
  struct Flip {
    size_t from, to;
    uint32_t mask;
  };
  struct Case {
    const char* name;
    std::vector<Flip> flips;
    double min_s, max_s;
    bool matched;
    int items;  // the matched length
  };
  // Gaps are measured between agreeing items. Flipping 100 to 110 leaves 99 and 111, 12 apart, in
  // one run. Flipping 111 too makes the distance 13 and splits the print into 0 to 99 and 112 to
  // 321; the longer run, 210 items, is reported. In the last case the runs have 150 and 160 items,
  // both below the 161 that 20 s asks for.
  const Case cases[] = {
      {"8 differing bits agree", {{0, 322, 0xFF000000u}}, 20, 30, true, 241},
      {"9 differing bits do not", {{0, 322, 0x1FF00000u}}, 20, 30, false, 0},
      {"12 items after the last agreeing one keeps the run",
       {{100, 111, 0xFFFFu}},
       10,
       100,
       true,
       322},
      {"13 items after splits it", {{100, 112, 0xFFFFu}}, 10, 100, true, 210},
      {"split into runs both shorter than the minimum", {{150, 162, 0xFFFFu}}, 20, 100, false, 0},
  };
  for (const auto& c : cases) {
    auto a = Random(322, 2);
    auto b = a;
    for (const auto& f : c.flips) {
      for (size_t j = f.from; j < f.to; ++j) b[j] ^= f.mask;
    }
    auto m = Match(a, b, c.min_s, c.max_s);
    EXPECT_EQ(m.matched, c.matched) << c.name;
    if (!c.matched) {
      EXPECT_EQ(m, MatchResult{}) << c.name;
      continue;
    }
    EXPECT_NEAR(m.a_end_s - m.a_start_s, c.items / 8.06, 1e-9) << c.name;
  }
}

TEST(Match, FindsTheStretchAtItsOffsetInEach) {
  auto intro = Random(250, 3);
  // The stretch lies 260 items later in b than in a, so only a comparison at that shift finds it.
  // Its 250 items last 31 s, between the two limits, so nothing is cut.
  auto a = Episode(600, 4, intro, 40);
  auto b = Episode(600, 5, intro, 300);
  auto m = Match(a, b, 20, 60);
  ASSERT_TRUE(m.matched);
  EXPECT_NEAR(m.a_start_s, 40 / 8.06, 1e-9);
  EXPECT_NEAR(m.b_start_s, 300 / 8.06, 1e-9);
  EXPECT_NEAR(m.a_end_s, 290 / 8.06, 1e-9);
  // Nothing shared at all.
  EXPECT_FALSE(Match(Random(400, 6), Random(400, 7), 20, 60).matched);
  EXPECT_FALSE(Match({}, a, 20, 60).matched);
}

TEST(Detect, Season) {
  auto intro = Random(250, 10);
  struct Case {
    const char* name;
    std::vector<std::optional<Fingerprint>> prints;
    std::vector<Marker> want;
  };
  auto ep = [&](uint32_t seed, size_t at) { return Episode(600, seed, intro, at); };
  const double len = 250 / 8.06;
  // The markers are compared exactly and Detect gives whole milliseconds, so the expected times
  // are rounded alike: 10 / 8.06 = 1.2407 becomes 1.241.
  auto r3 = [](double v) { return std::round(v * 1000) / 1000; };
  // Confidence is the share of an episode's comparisons that matched: among five episodes, the
  // three with the intro each match two of four, hence 0.5. Positions 0 and 5 are one step beyond
  // the four neighbours compared. An absent print counts as no comparison, so the confidence
  // around a gap stays 1.
  const Case cases[] = {
      {"no episodes", {}, {}},
      {"one episode", {ep(1, 10)}, {}},
      {"too far apart to compare",
       {ep(1, 10), std::nullopt, std::nullopt, std::nullopt, std::nullopt, ep(2, 20)},
       {}},
      {"two episodes",
       {ep(1, 10), ep(2, 100)},
       {{0, r3(10 / 8.06), r3(10 / 8.06 + len), 1}, {1, r3(100 / 8.06), r3(100 / 8.06 + len), 1}}},
      {"matched in two of four comparisons",
       {ep(1, 0), ep(2, 0), ep(3, 0), Random(600, 4), Random(600, 5)},
       // Episode 0 meets 1, 2 (matched) and 3, 4; episode 2 meets 0, 1 (matched) and 3, 4.
       {{0, 0, r3(len), 0.5}, {1, 0, r3(len), 0.5}, {2, 0, r3(len), 0.5}}},
      {"a gap keeps positions",
       {ep(1, 10), std::nullopt, ep(2, 100)},
       {{0, r3(10 / 8.06), r3(10 / 8.06 + len), 1}, {2, r3(100 / 8.06), r3(100 / 8.06 + len), 1}}},
  };
  for (const auto& c : cases) {
    // The empty yield function also checks that Detect runs without one.
    EXPECT_EQ(Detect(c.prints, nullptr, 20, 60), c.want) << c.name;
  }
}

TEST(Detect, StretchJustShortOfTheMinimumGivesNoMarker) {
  // 20 s is 161 items, and 161 items are 19.975 s: the pair matches, but the consensus of each
  // episode is shorter than the minimum.
  auto shared = Random(161, 20);
  const std::vector<std::optional<Fingerprint>> prints = {Episode(400, 1, shared, 100),
                                                          Episode(400, 2, shared, 200)};
  EXPECT_TRUE(Match(*prints[0], *prints[1], 20, 60).matched);
  EXPECT_THAT(Detect(prints, nullptr, 20, 60), ::testing::IsEmpty());
  // A minimum below 19.975 s lets both markers through, so the length alone held them back.
  EXPECT_THAT(Detect(prints, nullptr, 19.9, 60), ::testing::SizeIs(2));
}

TEST(Detect, SameResultEveryRun) {
  auto intro = Random(300, 30);
  std::vector<std::optional<Fingerprint>> season;
  for (uint32_t i = 0; i < 10; ++i) season.push_back(Episode(500, 100 + i, intro, 10 * i));
  season[4].reset();
  // Comparisons run concurrently and each calls yield, so the counter must be atomic.
  std::atomic<int> yields{0};
  auto yield = [&]() -> base::Status {
    yields.fetch_add(1);
    return base::Ok();
  };
  auto first = Detect(season, yield, 20, 60);
  ASSERT_EQ(first.size(), 9u);
  const int pairs = yields.load();
  EXPECT_EQ(pairs, 22);  // 30 pairs of positions, less the eight with the absent episode 4
  for (int run = 0; run < 100; ++run) {
    // Exact equality over many runs would reveal a consensus that depends on the order in which
    // threads finish.
    ASSERT_EQ(Detect(season, yield, 20, 60), first) << "run " << run;
  }
  EXPECT_EQ(yields.load(), pairs * 101);
}

TEST(InFileTime, ShiftsAndSlack) {
  const std::vector<Marker> m = {{0, 10, 40, 0.8}, {1, 50, 85, 1}};
  const std::vector<Window> w = {{.from_s = 0, .duration_s = 1000},
                                 {.from_s = 1910.5, .duration_s = 2000}};
  // Shifted by 1910.5 s, the second marker ends 4.5 s before the end of its file: a slack of 0
  // leaves it at 1995.5, a slack of 10 extends it to 2000. The first ends 960 s early and keeps
  // its end.
  EXPECT_EQ(InFileTime(m, w, 0), (std::vector<Marker>{{0, 10, 40, 0.8}, {1, 1960.5, 1995.5, 1}}));
  EXPECT_EQ(InFileTime(m, w, 10), (std::vector<Marker>{{0, 10, 40, 0.8}, {1, 1960.5, 2000, 1}}));
  // A marker past the end of its file also runs to the end; one without a window is left out.
  EXPECT_EQ(InFileTime({{0, 990, 1004, 1}, {2, 1, 2, 1}}, w, 10),
            (std::vector<Marker>{{0, 990, 1000, 1}}));
}

sheet::Image RGB(int w, int h, std::vector<uint8_t> px) {
  // The image shares ownership of the pixels, so they outlive this call. px must hold w * h * 3
  // bytes, as rows have no padding.
  auto p = std::make_shared<std::vector<uint8_t>>(std::move(px));
  return {.width = w, .height = h, .channels = 3, .stride = w * 3, .pixels = p};
}

TEST(Stats, Table) {
  struct Case {
    const char* name;
    sheet::Image image;
    FrameStats want;
  };
  // In the first case x = 0 and x = 2 are sampled, with chroma 30 and 0: chroma averages 15 over
  // both, while dark_chroma is 30, taken over the dark pixel alone. Pixels 1 and 3 are not sampled
  // but still serve as right-hand neighbours. In the 2 by 2 image only the black corner is
  // sampled, and its white neighbour makes the edge.
  const Case cases[] = {
      // Sampled: (0,0) dark red-ish next to white, (2,0) white next to black.
      {"edges both ways",
       RGB(4, 1, {30, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}),
       {.dark = 0.5,
        .bright = 0.5,
        .mean = (0.2126 * 30 + 255) / 2,
        .chroma = 15,
        .dark_chroma = 30,
        .edges = 1}},
      {"one pixel wide has no edges",
       RGB(1, 3, {0, 0, 0, 255, 255, 255, 0, 0, 0}),
       {.dark = 1, .mean = 0}},
      {"every second row and column",
       RGB(2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}),
       {.dark = 1, .edges = 1}},
      {"no pixels", sheet::Image{}, {}},
  };
  for (const auto& c : cases) {
    auto got = Stats(c.image);
    EXPECT_NEAR(got.dark, c.want.dark, 1e-9) << c.name;
    EXPECT_NEAR(got.bright, c.want.bright, 1e-9) << c.name;
    EXPECT_NEAR(got.mean, c.want.mean, 1e-9) << c.name;
    EXPECT_NEAR(got.chroma, c.want.chroma, 1e-9) << c.name;
    EXPECT_NEAR(got.dark_chroma, c.want.dark_chroma, 1e-9) << c.name;
    EXPECT_NEAR(got.edges, c.want.edges, 1e-9) << c.name;
  }
}

TEST(Stats, ReadsAViewOfASheet) {
  const uint8_t white[3] = {255, 255, 255};
  auto sheet = sheet::Image::Filled(8, 2, 3, white);
  auto view = sheet.View(4, 0, 4, 2);
  ASSERT_TRUE(view);
  auto s = Stats(*view);
  EXPECT_EQ(s.bright, 1);
  EXPECT_EQ(s.edges, 0);  // the pixel right of the view is not looked at
}

// kCredit passes the strict test for a credit frame; kLoose, with more chroma, passes only the
// loose one. kDarkBlank has no bright pixels and is no credit, but is dark enough to bridge or
// extend a run.
const FrameStats kCredit{.dark = 0.9, .bright = 0.03, .mean = 12, .chroma = 1, .edges = 0.01};
const FrameStats kLoose{
    .dark = 0.9, .bright = 0.03, .mean = 12, .chroma = 10, .dark_chroma = 5, .edges = 0.01};
const FrameStats kDarkBlank{.dark = 0.95, .mean = 5};
const FrameStats kScene{
    .dark = 0.1, .bright = 0.3, .mean = 120, .chroma = 40, .dark_chroma = 9, .edges = 0.1};

// A 3600 s file with a frame every 10 s (at 5, 15, ... 3595): scenes except where set.
struct Film {
  std::vector<double> times;
  std::vector<FrameStats> stats;
  Film() {
    // A frame stands for the 10 s around it, so a run of frames from 3485 to 3595 covers 3480 to
    // 3600.
    for (int i = 0; i < 360; ++i) {
      times.push_back(5 + 10.0 * i);
      stats.push_back(kScene);
    }
  }
  // Both ends are included. The reference returned allows chaining on a temporary, which lives
  // until the Case has copied it.
  Film& Set(double from_t, double to_t, const FrameStats& s) {
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] >= from_t && times[i] <= to_t) stats[i] = s;
    }
    return *this;
  }
};

TEST(DetectVisualCredits, Table) {
  struct Case {
    const char* name;
    Film film;
    double min_length_s;
    std::optional<Marker> want;
  };
  // In the reach case ten credit frames and six dark ones give 10 / 16 = 0.625. In the joined case
  // 5 credit, 4 dark and 41 credit frames form one run: 46 / 50 = 0.92. The last 30% start at
  // 2520, so the run from 2605 meets that rule and fails because it ends at 2800, 800 s before the
  // end.
  const Case cases[] = {
      {"two minutes of credits to the end", Film().Set(3485, 3600, kCredit), 30,
       Marker{0, 3480, 3600, 1}},
      {"shorter than the minimum", Film().Set(3485, 3600, kCredit), 180, std::nullopt},
      {"ends more than 600 s before the end", Film().Set(2605, 2795, kCredit), 30, std::nullopt},
      {"before the last 30%", Film().Set(2005, 2505, kCredit), 30, std::nullopt},
      {"reach runs over dark frames", Film().Set(3305, 3395, kCredit).Set(3405, 3455, kDarkBlank),
       30, Marker{0, 3300, 3460, 0.625}},
      {"the longer run wins; a dark gap joins the one before",
       Film().Set(3005, 3045, kCredit).Set(3055, 3085, kDarkBlank).Set(3095, 3495, kCredit), 30,
       Marker{0, 3000, 3500, 0.92}},
      {"a bright gap does not join", Film().Set(3005, 3045, kCredit).Set(3095, 3495, kCredit), 30,
       Marker{0, 3090, 3500, 1}},
      {"on equal length the later run wins",
       Film().Set(2705, 2745, kCredit).Set(3105, 3145, kCredit), 30, Marker{0, 3100, 3150, 1}},
      {"the loose test counts for the confidence only",
       Film().Set(3485, 3555, kCredit).Set(3565, 3565, kLoose).Set(3575, 3600, kCredit), 30,
       Marker{0, 3480, 3600, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectVisualCredits(c.film.times, c.film.stats, 3600, c.min_length_s), c.want)
        << c.name;
  }
  // A minimum of 0 keeps the length rule out of these: no frames, one time for 360 measures, and a
  // duration of 0 each give none by themselves.
  Film f;
  EXPECT_EQ(DetectVisualCredits({}, {}, 3600, 0), std::nullopt);
  EXPECT_EQ(DetectVisualCredits({1}, f.stats, 3600, 0), std::nullopt);
  EXPECT_EQ(DetectVisualCredits(f.times, f.stats, 0, 0), std::nullopt);
  // A single frame's step is the whole duration.
  EXPECT_EQ(DetectVisualCredits({50}, {kCredit}, 60, 10), (Marker{0, 20, 60, 1}));
}

// ---- real ffmpeg ----

class RealEpisodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = base::LookPath("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
    ffmpeg_ = *ffmpeg;
    if (!frames::HasChromaprint(base::Context::Background(), ffmpeg_)) {
      GTEST_SKIP() << "ffmpeg has no chromaprint muxer";
    }
    // The process ID and test name keep parallel runs from sharing, and deleting, one directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("markers-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::Output Run(std::vector<std::string> args) const {
    auto out =
        base::Run(base::Context::Background(), {.program = ffmpeg_, .args = std::move(args)});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : base::Output{};
  }

  // An 80 s episode: its own music, the 30 s theme at intro_s, then other music of its own.
  std::string MakeEpisode(int n, double intro_s) {
    std::string path = (dir_ / ("ep" + std::to_string(n) + ".mka")).string();
    // t starts at 0 in each source, so the theme is the same wherever it is placed. Its changing
    // notes tie it to one alignment; a steady tone would agree with itself at many.
    const std::string theme =
        "aevalsrc='0.4*sin(2*PI*(220+110*mod(floor(t*3)*7,9))*t)+0.2*sin(2*PI*(660+55*mod(floor("
        "t*2)*5,7))*t)':s=22050:d=30";
    // Each episode's own music around it: another tune per episode and per side.
    auto filler = [&](int k, double d) {
      return fmt::format(
          "aevalsrc='0.5*sin(2*PI*({}+{}*mod(floor(t*{})*{},13))*t)':s=22050:d={:.3f}",
          180 + 47 * k, 23 + 5 * k, 4 + k % 3, 3 + 2 * k, d);
    };
    // The parts last intro_s, 30 and 50 - intro_s seconds, so intro_s must lie between 0 and 50.
    // FLAC is lossless, so coding adds no difference between the copies of the theme.
    auto made = Run({"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     filler(2 * n, intro_s),
                     "-f",
                     "lavfi",
                     "-i",
                     theme,
                     "-f",
                     "lavfi",
                     "-i",
                     filler(2 * n + 1, 50 - intro_s),
                     "-filter_complex",
                     "[0:a][1:a][2:a]concat=n=3:v=0:a=1",
                     "-c:a",
                     "flac",
                     path});
    EXPECT_TRUE(made.status.Success()) << made.err_tail;
    return path;
  }

  Fingerprint Print(const std::string& path) {
    auto out = Run(frames::FingerprintArgs(path, "0:0", 11025, 0, 80));
    EXPECT_TRUE(out.status.Success()) << out.err_tail;
    // An item takes 4 bytes; a partial one at the end is dropped.
    Fingerprint f(out.out.size() / 4);
    std::memcpy(f.data(), out.out.data(), f.size() * 4);  // raw items, little-endian
    return f;
  }

  std::string ffmpeg_;
  std::filesystem::path dir_;
};

TEST_F(RealEpisodes, IntroFoundAtItsOffsetInEachEpisode) {
  const std::vector<double> offsets = {10, 25, 4};
  std::vector<std::optional<Fingerprint>> prints;
  for (size_t i = 0; i < offsets.size(); ++i) {
    prints.push_back(Print(MakeEpisode(static_cast<int>(i), offsets[i])));
  }
  auto got = Detect(prints, nullptr, 15, 60);
  ASSERT_EQ(got.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(got[i].index, static_cast<int>(i));
    // Between episodes the theme is found at its offsets within half a second.
    for (size_t k = 0; k < i; ++k) {
      EXPECT_NEAR(got[i].start_s - got[k].start_s, offsets[i] - offsets[k], 0.5) << i << k;
    }
    // A fingerprint item describes the two seconds after its time, so items up to about a second
    // before the theme already mostly hear it: the found start may lie that much early.
    EXPECT_GE(got[i].start_s, offsets[i] - 1.5) << i;
    EXPECT_LE(got[i].start_s, offsets[i] + 0.5) << i;
    EXPECT_NEAR(got[i].end_s - got[i].start_s, 30, 3) << i;
    // Each of the three episodes meets both others, so 1 means that every pair matched.
    EXPECT_EQ(got[i].confidence, 1) << i;
  }
}

}  // namespace
}  // namespace salverin::media::markers
