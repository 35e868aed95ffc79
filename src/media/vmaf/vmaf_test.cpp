/*
 * Tests the scorer on two levels. The first needs no ffmpeg: Score is driven through injected
 * probe, window and batch functions that record what they are given and answer with fixed numbers,
 * while the argument builders, the output parsers, the placing of windows and their grouping into
 * runs are held against literal values. The RealScore tests make small clips with ffmpeg's test
 * source in a temporary directory, score them and compare different ways of reading the same
 * windows. They skip themselves where the programs are not installed. Many of the expected numbers
 * follow from one layout: a source of 100 s with three windows of 4 s, which start at 16, 48 and
 * 80.
 */
#include "media/vmaf/vmaf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/process.h"

namespace salverin::media::vmaf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The container's start and the video stream's own start are separate values, so a test can set
// them apart. With no video given the description has no streams at all, which stands for a file
// without a picture.
probe::MediaInfo Media(double duration, double start, std::optional<probe::Stream> video) {
  probe::MediaInfo m;
  m.duration_s = duration;
  m.start_s = start;
  if (video) m.streams.push_back(*video);
  return m;
}

probe::Stream Video(int w, int h, double start) {
  probe::Stream s;
  s.kind = "video";
  s.width = w;
  s.height = h;
  s.start_s = start;
  return s;
}

// A probe that answers the source and the judged file from fixed descriptions.
ProbeFunc Probes(probe::MediaInfo ref, std::optional<probe::MediaInfo> dist) {
  // The copies captured by value let the returned function outlive the arguments of Probes. Only
  // the exact path "ref.mkv" gets the reference's description; any other path gets the judged
  // file's, or the error "unreadable" when there is none.
  return [=](const base::Context&, const std::string&,
             const std::string& path) -> base::Result<probe::MediaInfo> {
    if (path == "ref.mkv") return ref;
    if (dist) return *dist;
    return base::Error("unreadable");
  };
}

// Checks what Score works out before it hands over a window: the default count and length, the
// starts, the offsets and the frame size, and then how the scores are summed up.
TEST(Score, WindowsAndOffsets) {
  std::vector<Window> seen;
  WindowFunc record = [&](const base::Context&, const std::string&,
                          const Window& w) -> base::Result<double> {
    seen.push_back(w);
    // The size is read after the push, so the three windows score 91, 92 and 93: mean 92 and
    // lowest 91. Scores that differ keep a mixed-up mean and minimum from passing.
    return 90.0 + static_cast<double>(seen.size());
  };
  // The two zeros ask for the defaults: 3 windows of 4 s. With 100 s that leaves 96 s to spread
  // the starts over, each in the middle of its third: 16, 48 and 80.
  auto got = Score(
      base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 0, 0,
      Probes(Media(100, 0, Video(1920, 1080, 0.083)), Media(99.9, 1.4, Video(1280, 720, 1.4))),
      record);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].start_s, 16);
  EXPECT_EQ(seen[1].start_s, 48);
  EXPECT_EQ(seen[2].start_s, 80);
  EXPECT_EQ(seen[0].length_s, 4);
  EXPECT_EQ(seen[0].dist_off_s, 1.4);
  // The judged video starts where its container starts, 1.4 for both, so it matches the reference
  // from position 0, although the reference's own video stream begins at 0.083.
  EXPECT_EQ(seen[0].ref_off_s, 0);
  // The frame size comes from the reference (1920), not from the judged file (1280), since the
  // judged video is the one that gets scaled.
  EXPECT_EQ(seen[0].width, 1920);
  EXPECT_EQ(seen[0].dist_path, "dist.mkv");
  EXPECT_EQ(got->windows, 3);
  EXPECT_EQ(got->failed, 0);
  EXPECT_DOUBLE_EQ(got->mean, 92);
  EXPECT_DOUBLE_EQ(got->min, 91);
  EXPECT_FALSE(got->err);

  // A reference without video: no scale, and the judged file's probe failing changes nothing.
  seen.clear();
  got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 2, 4,
              Probes(Media(8, 0, std::nullopt), std::nullopt), record);
  ASSERT_TRUE(got);
  ASSERT_EQ(seen.size(), 1u);  // 8 s with 4-second windows: one window at 0
  EXPECT_EQ(seen[0].start_s, 0);
  EXPECT_EQ(seen[0].width, 0);
  EXPECT_EQ(seen[0].ref_off_s, 0);
}

// A failed window is left out of the mean and the minimum and counted beside them; only when every
// window fails does Score itself fail.
TEST(Score, FailedWindows) {
  auto probes = Probes(Media(100, 0, Video(640, 360, 0)), std::nullopt);
  int calls = 0;
  WindowFunc middle_fails = [&](const base::Context&, const std::string&,
                                const Window& w) -> base::Result<double> {
    ++calls;
    // The window that fails is the middle one, so a window is scored after the failure too: (90 +
    // 80) / 2 = 85, lowest 80, one failed. The failure kept in the result is prefixed with the
    // window's start to one decimal.
    if (w.start_s == 48) return base::Error("ffmpeg: exit status 1");
    return w.start_s == 16 ? 90.0 : 80.0;
  };
  auto got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 3, 4,
                   probes, middle_fails);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->windows, 2);
  EXPECT_EQ(got->failed, 1);
  EXPECT_DOUBLE_EQ(got->mean, 85);
  EXPECT_DOUBLE_EQ(got->min, 80);
  ASSERT_TRUE(got->err);
  EXPECT_EQ(got->err->Message(), "window at 48.0s: ffmpeg: exit status 1");

  WindowFunc all_fail = [](const base::Context&, const std::string&,
                           const Window& w) -> base::Result<double> {
    return base::Errorf("boom {}", w.start_s);
  };
  got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 3, 4, probes,
              all_fail);
  ASSERT_FALSE(got);
  // With no score at all the error is that of the first window in order, the one at 16 s, and not
  // the last one met.
  EXPECT_EQ(got.error().Message(), "window at 16.0s: boom 16");

  // "other.mkv" is not the path Probes knows as the reference, and there is no second description,
  // so the source's probe fails. That ends Score before any window is tried, which is why "boom"
  // does not appear in the message.
  got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "other.mkv", 3, 4,
              Probes(Media(100, 0, std::nullopt), std::nullopt), all_fail);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "probe source: unreadable");
}

// Batches scored side by side give what they give one after another: the windows' scores, the
// failed windows counted and the first failure in the windows' order, whichever run ends first.
TEST(Score, BatchesSideBySide) {
  auto probes = Probes(Media(100, 0, Video(640, 360, 0)), Media(100, 0, Video(640, 360, 0)));
  for (int at_once : {1, 2, 3, 8}) {
    SCOPED_TRACE(at_once);
    std::mutex mu;
    std::condition_variable all_in;
    int running = 0, most = 0, asked = 0;
    // Three windows far apart make three batches, so no more than three can run together even when
    // eight are allowed.
    const int width = std::min(at_once, 3);
    BatchFunc slow_first =
        [&](const base::Context&, const std::string&, const Window&,
            const std::vector<double>& starts) -> base::Result<std::vector<double>> {
      {
        // Each run waits (a while at most) for as many as may go side by side to have begun.
        std::unique_lock<std::mutex> lock(mu);
        // The peak is kept apart from the running count because it never falls. A run that waits
        // on it cannot miss the moment when enough were in, even if some have already left.
        most = std::max(most, ++running);
        all_in.notify_all();
        // The limit of 5 s turns runs that do not go side by side into a failed check of the peak
        // below, instead of a test that hangs. With one at a time the width is 1 and the first run
        // passes at once.
        all_in.wait_for(lock, std::chrono::seconds(5), [&] { return most >= width; });
      }
      // The first window's run ends last when the runs go side by side.
      if (at_once > 1 && starts.front() == 16) {
        // The sleep happens outside the lock, so the other runs can finish meanwhile. The failure
        // at 80 s then tends to come in before the one at 16 s, yet the one at 16 s must be
        // reported.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        --running;
      }
      if (starts.front() == 16) return base::Error("ffmpeg: exit status 1");
      if (starts.front() == 80) return base::Error("ffmpeg: exit status 2");
      return std::vector<double>(starts.size(), 70.0);
    };
    auto got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 3, 4,
                     probes, {}, Metric::kSSIM, slow_first, [&] {
                       ++asked;
                       return at_once;
                     });
    ASSERT_TRUE(got) << got.error().Message();
    // The number of runs allowed side by side is asked for once for the whole call, not once a
    // batch.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(most, width);
    EXPECT_EQ(got->windows, 1);
    EXPECT_EQ(got->failed, 2);
    EXPECT_DOUBLE_EQ(got->mean, 70);
    ASSERT_TRUE(got->err);
    EXPECT_EQ(got->err->Message(), "window at 16.0s: ffmpeg: exit status 1");
  }
}

// Pins the whole command line for one window, then the reading's start and length as the leads,
// the tail and the decoder threads change.
TEST(Window, Arguments) {
  Window w{.dist_path = "/t/../t/out.mkv",
           .ref_path = "/m/src.mkv",
           .dist_off_s = 1.4,
           .ref_off_s = 0.083,
           .start_s = 3,
           .length_s = 4,
           .width = 1920,
           .height = 1080};
  // The reading would begin at 3 - 5 s, so it is held at 0, and it lasts up to 3 + 4 + 5 = 12 s.
  // The time stamps are kept (-copyts), so each trim works on its file's own time line: 3 + 1.4 =
  // 4.400 for the judged file and 3 + 0.083 = 3.083 for the reference. The path loses its "/../"
  // on the way.
  EXPECT_THAT(
      w.Args(),
      ElementsAre("-hide_banner", "-nostats", "-copyts", "-ss", "0.000", "-t", "12.000",
                  "-protocol_whitelist", "file,pipe", "-i", "file:/t/out.mkv", "-copyts", "-ss",
                  "0.000", "-t", "12.000", "-protocol_whitelist", "file,pipe", "-i",
                  "file:/m/src.mkv", "-an", "-sn", "-lavfi",
                  "[0:v:0]trim=start=4.400:duration=4.000,setpts=PTS-STARTPTS,scale=1920:1080:"
                  "flags=bicubic,format=yuv420p10le[dist];[1:v:0]trim=start=3.083:duration=4.000,"
                  "setpts=PTS-STARTPTS,format=yuv420p10le[ref];[dist][ref]libvmaf=n_threads=4",
                  "-f", "null", "-"));
  w.start_s = 20;
  w.width = 0;
  auto args = w.Args();
  // At 20 s the lead fits in full: the reading begins at 20 - 5 = 15.
  EXPECT_EQ(args[4], "15.000");
  EXPECT_EQ(args[22].find("scale="), std::string::npos);
  // A judged file read from the window's start reads to where it did before; the reference keeps
  // its lead.
  w.dist_lead_s = 0;
  args = w.Args();
  // The end of the reading stays at 20 + 4 + 5 = 29, so starting it at 20 instead of 15 shortens
  // it from 14 s to 9 s. Indexes 3 to 6 hold the first input's position and length, 12 to 15 the
  // second's.
  EXPECT_THAT(std::vector<std::string>(args.begin() + 3, args.begin() + 7),
              ElementsAre("-ss", "20.000", "-t", "9.000"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 12, args.begin() + 16),
              ElementsAre("-ss", "15.000", "-t", "14.000"));
  // A reference that seeks exactly, read to a second past the window: both from the window's
  // start to there.
  w.ref_lead_s = 0;
  w.past_s = 1;
  args = w.Args();
  // Now the reading covers the window and one second more: 4 + 1 = 5 s for both files.
  EXPECT_THAT(std::vector<std::string>(args.begin() + 3, args.begin() + 7),
              ElementsAre("-ss", "20.000", "-t", "5.000"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 12, args.begin() + 16),
              ElementsAre("-ss", "20.000", "-t", "5.000"));
  w.ref_lead_s = 5;
  w.past_s = 5;
  // Decoder threads, when set, come before each input.
  w.decode_threads = 2;
  args = w.Args();
  EXPECT_THAT(std::vector<std::string>(args.begin() + 7, args.begin() + 9),
              ElementsAre("-threads", "2"));
  // The pair set before the first input pushes all that follows back by two places, so the second
  // pair stands at 18.
  EXPECT_THAT(std::vector<std::string>(args.begin() + 18, args.begin() + 20),
              ElementsAre("-threads", "2"));
  EXPECT_EQ(std::count(args.begin(), args.end(), "-threads"), 2);
}

// Only a judged file whose container indexes its pictures is read from the window's start.
TEST(Score, JudgedFileLeadByItsContainer) {
  // The lead is chosen by the container that the probe reports and not by the file's name: the
  // path is "dist.mkv" in every case, even for mpegts. When the judged file cannot be probed, the
  // cautious 5 s stay, whatever its container would have been.
  struct Case {
    std::string container;
    bool probed;
    double lead;
  } cases[] = {
      {"matroska", true, 0}, {"mov", true, 0}, {"mpegts", true, 5},
      {"avi", true, 5},      {"", true, 5},    {"matroska", false, 5},
  };
  for (const Case& c : cases) {
    probe::MediaInfo judged = Media(100, 0, Video(1920, 1080, 0.04));
    judged.container = c.container;
    std::vector<double> leads, ref_leads;
    BatchFunc record = [&](const base::Context&, const std::string&, const Window& tmpl,
                           const std::vector<double>& starts) -> base::Result<std::vector<double>> {
      leads.push_back(tmpl.dist_lead_s);
      ref_leads.push_back(tmpl.ref_lead_s);
      return std::vector<double>(starts.size(), 90.0);
    };
    auto got = Score(base::Context::Background(), "ffmpeg", "ffprobe", "dist.mkv", "ref.mkv", 3, 4,
                     Probes(Media(100, 0, Video(1920, 1080, 0)),
                            c.probed ? std::optional(judged) : std::nullopt),
                     {}, Metric::kSSIM, record);
    ASSERT_TRUE(got) << c.container;
    EXPECT_THAT(leads, ::testing::Each(c.lead)) << c.container << " probed " << c.probed;
    // Each window came in a batch of its own, so the template was recorded three times.
    EXPECT_EQ(leads.size(), 3u);
    // The reference's container (unnamed here) does not say it seeks exactly.
    EXPECT_THAT(ref_leads, ::testing::Each(5.0)) << c.container;
  }
}

// A result with keyframes far apart, read from each window's start, scores what it scores when
// read from 5 s before: the windows cut the same pictures. Decoded with few threads, the same.
TEST(RealScore, JudgedFileReadFromTheWindowScoresTheSame) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  // The process number in the name keeps test runs that go on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("vmaf-lead-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  std::string dist = (dir / "dist.mkv").string();
  // The picture moves every frame, so a window off by one picture scores clearly lower.
  for (const auto& [out, codec] :
       {std::pair{
            src, std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:d=40",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "48"}},
        std::pair{dist, std::vector<std::string>{"-i", src, "-c:v", "libx265", "-preset",
                                                 "ultrafast", "-crf", "30", "-x265-params",
                                                 "keyint=240:min-keyint=240:log-level=error"}}}) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : "");
  }
  std::vector<double> leads;
  std::vector<std::vector<double>> scored;
  BatchFunc both = [&](const base::Context& ctx, const std::string& bin, const Window& tmpl,
                       const std::vector<double>& starts) {
    leads.push_back(tmpl.dist_lead_s);
    leads.push_back(tmpl.ref_lead_s);
    // Read as generously as ever: from 5 s before each window to 10 s past it.
    Window before = tmpl;
    before.dist_lead_s = 5;
    before.ref_lead_s = 5;
    before.past_s = 10;
    // Few decoder threads, as beside busy encodes, change nothing either.
    Window few = tmpl;
    few.decode_threads = 2;
    auto a = ScoreBatch(ctx, bin, tmpl, starts);
    auto b = ScoreBatch(ctx, bin, before, starts);
    auto c = ScoreBatch(ctx, bin, few, starts);
    // The scores are stored in pairs that are compared later, two neighbours at a time. The
    // template's own scores go in twice, once to be held against the generous reading and once
    // against the one with few threads.
    if (a && b && c) {
      scored.push_back(*a);
      scored.push_back(*b);
      scored.push_back(*a);
      scored.push_back(*c);
    }
    return a;
  };
  // Only the batch function is given: with the probe left empty the real files are probed, and a
  // window function would have turned the batches off.
  auto got = Score(base::Context::Background(), *ffmpeg, *ffprobe, dist, src, 3, 4, {}, {},
                   Metric::kSSIM, both);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->windows, 3);
  // Both files are Matroska, so both leads are 0 in each batch.
  EXPECT_THAT(leads, ::testing::Each(0.0));
  // A result whose video begins 1.5 s after its container (its sound begins first): its readings
  // go on long enough for the windows, placed on the video, to be whole.
  std::string late = (dir / "late.mkv").string();
  // The offset applies to the input named after it, so the sound starts at 0 and the video at 1.5
  // s. The video is copied and not encoded again, so its pictures stay those of the first result.
  auto made =
      base::Run(base::Context::Background(),
                {.program = *ffmpeg,
                 .args = {"-v",         "error", "-y",   "-f",   "lavfi", "-i",  "sine=d=40",
                          "-itsoffset", "1.5",   "-i",   dist,   "-map",  "0:a", "-map",
                          "1:v",        "-c:v",  "copy", "-c:a", "flac",  late}});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : "");
  std::vector<double> pasts;
  BatchFunc skewed = [&](const base::Context& ctx, const std::string& bin, const Window& tmpl,
                         const std::vector<double>& starts) {
    pasts.push_back(tmpl.past_s);
    // Going through the first function adds the late file's windows to the same list of pairs. Its
    // generous reading goes on for 10 s past the window, so a window cut short by too small a tail
    // would show as a different score.
    return both(ctx, bin, tmpl, starts);
  };
  auto late_got = Score(base::Context::Background(), *ffmpeg, *ffprobe, late, src, 3, 4, {}, {},
                        Metric::kSSIM, skewed);
  // The files go before the assertions, since an ASSERT that fails returns from the test at once
  // and would leave them behind.
  fs::remove_all(dir);
  ASSERT_TRUE(late_got) << late_got.error().Message();
  ASSERT_FALSE(pasts.empty());
  // The tail is the video's delay of 1.5 s and one second more.
  EXPECT_NEAR(pasts.front(), 2.5, 0.1);
  ASSERT_EQ(scored.size() % 2, 0u);
  // Without this check an empty list would let the loop below pass with nothing compared.
  ASSERT_FALSE(scored.empty());
  // Scores count as the same when they agree to two decimals.
  auto round = [](double v) { return std::round(v * 100) / 100; };
  for (size_t i = 0; i < scored.size(); i += 2) {
    ASSERT_EQ(scored[i].size(), scored[i + 1].size());
    for (size_t w = 0; w < scored[i].size(); ++w) {
      EXPECT_EQ(round(scored[i][w]), round(scored[i + 1][w]))
          << "batch " << i / 2 << " window " << w;
    }
  }
}

// The space after the colon may be missing, an equals sign in place of the colon is not taken, and
// a score that is not a number is passed over for a later one that is.
TEST(ParseScore, Table) {
  struct Case {
    std::string output;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"[libvmaf @ 0x1] VMAF score: 93.456789\n", 93.456789},
      {"VMAF score:97\n", 97},
      {"VMAF score = 93\n", std::nullopt},
      {"VMAF score: n/a\nVMAF score: 88.5", 88.5},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseScore(c.output);
    if (c.want) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_DOUBLE_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().Message(), "no VMAF score in ffmpeg output");
    }
  }
}

// The value taken is the one after "All:", not that of a single plane, and it is the bare SSIM,
// not yet mapped to the 0-100 scale. A summary without "All:" or with a value above 1 counts as
// none, while the "inf" that follows a perfect match does no harm.
TEST(ParseSSIM, Table) {
  struct Case {
    std::string output;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"[Parsed_ssim_2 @ 0x55] SSIM Y:0.954759 (13.444717) U:0.968131 (14.966357) V:0.979164 "
       "(16.811771) All:0.961055 (14.095529)\n",
       0.961055},
      // Only the last summary counts.
      {"SSIM Y:0.5 All:0.5 (3.0)\nSSIM Y:0.99 All:0.991 (20.4)\n", 0.991},
      {"SSIM Y:1.000000 (inf) U:1.000000 (inf) V:1.000000 (inf) All:1.000000 (inf)", 1},
      {"SSIM Y:0.9 (10.0)\n", std::nullopt},
      {"SSIM Y:0.9 All:1.7 (x)\n", std::nullopt},
      {"VMAF score: 93\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseSSIM(c.output);
    if (c.want) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_DOUBLE_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().Message(), "no SSIM summary in ffmpeg output");
    }
  }
}

TEST(EstimateFromSSIM, Curve) {
  struct Case {
    double ssim, score;
  };
  // Values between two points lie on the line that joins them: 0.96 is halfway from 0.95 (72) to
  // 0.97 (83), so 77.5. Below 0.70 the score stays 0 and above 1 it stays 100; NaN, which compares
  // false with everything, must come out as 0.
  const Case cases[] = {
      {-1, 0},       {0, 0},       {0.7, 0},   {0.75, 10},        {0.8, 20},     {0.9, 50},
      {0.95, 72},    {0.96, 77.5}, {0.97, 83}, {0.98, 90},        {0.985, 92.5}, {0.99, 95},
      {0.995, 97.5}, {1, 100},     {1.2, 100}, {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(EstimateFromSSIM(c.ssim), c.score, 1e-9) << c.ssim;
  // Better pictures never score lower.
  for (double s = 0.6; s < 1.0; s += 0.001) {
    EXPECT_LE(EstimateFromSSIM(s), EstimateFromSSIM(s + 0.001)) << s;
  }
  EXPECT_EQ(MethodName(Metric::kSSIM), "estimated from SSIM");
  EXPECT_EQ(MethodName(Metric::kVMAF), "VMAF");
}

TEST(Window, SSIMArguments) {
  Window w{.dist_path = "/t/out.mkv",
           .ref_path = "/m/src.mkv",
           .start_s = 3,
           .length_s = 4,
           .width = 320,
           .height = 240,
           .metric = Metric::kSSIM};
  auto args = w.Args();
  ASSERT_EQ(args.size(), 27u);
  // With no decoder threads set, the filter graph is argument 23. Unlike the libvmaf graph it
  // compares 8-bit pictures and gives its filter no options. Both offsets are 0 here, so both
  // trims start at 3.000.
  EXPECT_EQ(
      args[23],
      "[0:v:0]trim=start=3.000:duration=4.000,setpts=PTS-STARTPTS,scale=320:240:flags=bicubic,"
      "format=yuv420p[dist];[1:v:0]trim=start=3.000:duration=4.000,setpts=PTS-STARTPTS,"
      "format=yuv420p[ref];[dist][ref]ssim");
}

TEST(Starts, Windows) {
  EXPECT_EQ(WindowStarts(8, 3, 4), (std::vector<double>{0}));
  EXPECT_EQ(WindowStarts(100, 3, 4), (std::vector<double>{16, 48, 80}));
  EXPECT_EQ(WindowStarts(10, 2, 4), (std::vector<double>{1.5, 4.5}));
  // The starts are cut to hundredths, not rounded: (61.7 - 4) / 8 = 7.2125 is the first, and three
  // times that, 21.6375, becomes 21.63.
  EXPECT_EQ(WindowStarts(61.7, 4, 4), (std::vector<double>{7.21, 21.63, 36.06, 50.48}));
}

// With the real ffmpeg: a score when it has libvmaf, and a clear refusal (never a number) when
// it has not, as Debian's has not.
TEST(RealScore, ScoreOrUnavailable) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  // An ffmpeg that cannot be run counts as one without the filter.
  EXPECT_FALSE(HasLibVMAF(base::Context::Background(), ""));
  fs::path dir = fs::temp_directory_path() / ("vmaf-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  auto made = base::Run(
      base::Context::Background(),
      {.program = *ffmpeg,
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:d=3",
                "-c:v", "libx264", "-preset", "ultrafast", src}});
  ASSERT_TRUE(made && made->status.Success());
  // One window of 1 s in a clip of 3 s starts at (3 - 1) / 2 = 1, the start named in the message
  // expected below.
  auto got = Score(base::Context::Background(), *ffmpeg, *ffprobe, src, src, 1, 1);
  bool has = HasLibVMAF(base::Context::Background(), *ffmpeg);
  fs::remove_all(dir);
  if (!has) {
    ASSERT_FALSE(got) << "a score without libvmaf: " << got->mean;
    // The error must still be recognised as ErrNoLibVMAF after Score has put the window's start in
    // front of it, so that callers can tell it from other failures.
    EXPECT_TRUE(base::Is(got.error(), ErrNoLibVMAF)) << got.error().Message();
    EXPECT_THAT(got.error().Message(),
                StartsWith("window at 1.0s: vmaf: ffmpeg has no libvmaf filter"));
    GTEST_SKIP() << "this ffmpeg has no libvmaf: scoring reports it unavailable";
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GT(got->mean, 90);
}

// Where this ffmpeg has no libvmaf, the SSIM estimate scores: a file against itself near the top,
// a badly compressed copy clearly lower.
TEST(RealScore, EstimateFromSSIM) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  auto metric = MetricOf(base::Context::Background(), *ffmpeg);
  ASSERT_TRUE(metric) << "this ffmpeg has neither libvmaf nor ssim";
  EXPECT_FALSE(MetricOf(base::Context::Background(), ""));
  fs::path dir = fs::temp_directory_path() / ("vmaf-ssim-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  std::string bad = (dir / "bad.mkv").string();
  for (const auto& [out, crf] : {std::pair{src, "18"}, std::pair{bad, "51"}}) {
    auto made = base::Run(
        base::Context::Background(),
        {.program = *ffmpeg,
         .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:d=3",
                  "-c:v", "libx264", "-preset", "ultrafast", "-crf", crf, out}});
    ASSERT_TRUE(made && made->status.Success());
  }
  // The metric is passed outright, so the estimate is what gets tested even where this ffmpeg has
  // libvmaf.
  auto same =
      Score(base::Context::Background(), *ffmpeg, *ffprobe, src, src, 1, 2, {}, {}, Metric::kSSIM);
  auto worse =
      Score(base::Context::Background(), *ffmpeg, *ffprobe, bad, src, 1, 2, {}, {}, Metric::kSSIM);
  fs::remove_all(dir);
  ASSERT_TRUE(same) << same.error().Message();
  ASSERT_TRUE(worse) << worse.error().Message();
  EXPECT_EQ(same->metric, Metric::kSSIM);
  EXPECT_GT(same->mean, 99);
  EXPECT_LT(worse->mean, same->mean - 10);
  EXPECT_GE(worse->mean, 0);
}

// The windows of a short film scored side by side, one run each, score what the shared run scores,
// window by window (to the scorer's rounding), however many run at once.
TEST(RealScore, WindowsApartScoreAsTheSharedRun) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  fs::path dir = fs::temp_directory_path() / ("vmaf-apart-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  std::string dist = (dir / "dist.mkv").string();
  for (const auto& [out, codec] :
       {std::pair{
            src, std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:d=20",
                                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "48"}},
        std::pair{dist,
                  std::vector<std::string>{"-i", src, "-c:v", "libx265", "-preset", "ultrafast",
                                           "-crf", "32", "-x265-params", "log-level=error"}}}) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err_tail : "");
  }
  Window tmpl{.dist_path = dist,
              .ref_path = src,
              .length_s = 4,
              .width = 320,
              .height = 180,
              .metric = Metric::kSSIM};
  const std::vector<double> starts = WindowStarts(20, 3, 4);
  // The comparison needs a shared run to compare with. With the default lead and tail of 5 s the
  // stretches around windows at about 2.7, 8 and 13.3 s overlap, so all three belong to one batch.
  ASSERT_EQ(Batches(starts, tmpl).size(), 1u) << "the windows share one run";
  auto shared = ScoreBatch(base::Context::Background(), *ffmpeg, tmpl, starts);
  ASSERT_TRUE(shared) << shared.error().Message();
  ASSERT_EQ(shared->size(), 3u);
  auto round = [](double v) { return std::round(v * 100) / 100; };
  for (int at_once : {3, 2, 1}) {
    SCOPED_TRACE(at_once);
    auto apart = ScoreApart(base::Context::Background(), *ffmpeg, tmpl, starts, at_once);
    ASSERT_TRUE(apart) << apart.error().Message();
    ASSERT_EQ(apart->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(round((*apart)[i]), round((*shared)[i])) << i;
  }
  // A window that cannot be read fails the whole.
  Window missing = tmpl;
  missing.dist_path = (dir / "gone.mkv").string();
  // Every start fails here, since the judged file does not exist; there is no partial list of
  // scores.
  EXPECT_FALSE(ScoreApart(base::Context::Background(), *ffmpeg, missing, starts, 3));
  fs::remove_all(dir);
}

// A window's stretch runs from its start less the lead, but not below 0, to its end plus the tail.
// By default a window at 16 s is read from 11 to 25 and one at 48 s from 43 to 57, so they stay
// apart. Read exactly, windows at 1 and 5.5 s do not touch, but their stretches, 1 to 6 and 5.5 to
// 10.5, do, so they share a run.
TEST(Batches, WindowsWhoseReadingsOverlapShareARun) {
  struct Case {
    std::string name;
    std::vector<double> starts;
    bool exact;  // both files seek exactly and are read to a second past each window
    std::vector<std::vector<size_t>> want;
  } cases[] = {
      {"a long film: every window on its own", {16, 48, 80}, false, {{0}, {1}, {2}}},
      {"a short film: one run", {2.67, 8, 13.33}, false, {{0, 1, 2}}},
      {"the last window apart", {1, 5, 40}, false, {{0, 1}, {2}}},
      {"one window", {0}, false, {{0}}},
      {"a short film read exactly: each window on its own",
       {4.33, 13, 21.67},
       true,
       {{0}, {1}, {2}}},
      {"windows that overlap read exactly: one run", {1, 3, 5}, true, {{0, 1, 2}}},
      {"windows a moment apart read exactly: one run", {1, 5.5, 20}, true, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    Window tmpl{.length_s = 4};
    if (c.exact) {
      tmpl.dist_lead_s = tmpl.ref_lead_s = 0;
      tmpl.past_s = 1;
    }
    EXPECT_EQ(Batches(c.starts, tmpl), c.want) << c.name;
  }
}

TEST(ParseBatch, ScoresInTheOrderOfTheGraph) {
  // The summaries come in the opposite order of the graph, and the places are 6 and 13 because as
  // text "13" would sort before "6": only a comparison as numbers puts 0.99 first. The progress
  // line between them must be ignored.
  const std::string out =
      "[Parsed_ssim_13 @ 0x1] SSIM Y:0.95 U:0.9 V:0.9 All:0.950000 (13.0)\n"
      "frame=  10\n"
      "[Parsed_ssim_6 @ 0x2] SSIM Y:0.99 U:0.9 V:0.9 All:0.990000 (20.0)\n";
  auto got = ParseBatch(out, Metric::kSSIM, 2);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(EstimateFromSSIM(0.99), EstimateFromSSIM(0.95)));
  auto vmaf = ParseBatch("[Parsed_libvmaf_9 @ 0x1] VMAF score: 93.5\n", Metric::kVMAF, 1);
  ASSERT_TRUE(vmaf);
  EXPECT_THAT(*vmaf, ElementsAre(93.5));
  // Fewer summaries than windows is an error and not a shorter list, since a missing score would
  // leave the others matched to the wrong windows.
  auto short_of = ParseBatch(out, Metric::kSSIM, 3);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().Message(), "2 window score(s) in ffmpeg output, expected 3");
}

// A short film's windows, whose stretches overlap, are scored in one ffmpeg run that reads each
// file once, with the scores each window has on its own.
TEST(RealScore, OverlappingWindowsReadTheFilesOnce) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  auto metric = MetricOf(base::Context::Background(), *ffmpeg);
  ASSERT_TRUE(metric) << "this ffmpeg has neither libvmaf nor ssim";
  fs::path dir = fs::temp_directory_path() / ("vmaf-batch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  std::string bad = (dir / "bad.mkv").string();
  // The picture gets worse with time, so that the windows' scores differ.
  for (const auto& [out, crf] : {std::pair{src, "18"}, std::pair{bad, "40"}}) {
    auto made = base::Run(base::Context::Background(),
                          {.program = *ffmpeg,
                           .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=320x240:rate=10:d=12,noise=alls=40:allf=t",
                                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", crf, out}});
    ASSERT_TRUE(made && made->status.Success());
  }
  // ffmpeg behind a counter of its runs.
  const std::string counted = (dir / "ffmpeg").string(), runs = (dir / "runs").string();
  {
    std::ofstream f(counted);
    // Each run adds one empty line to the file and then becomes the real ffmpeg with the same
    // arguments, so the number of line ends is the number of runs.
    f << "#!/bin/sh\necho >> '" << runs << "'\nexec '" << *ffmpeg << "' \"$@\"\n";
  }
  fs::permissions(counted, fs::perms::owner_all);
  auto together =
      Score(base::Context::Background(), counted, *ffprobe, bad, src, 3, 4, {}, {}, *metric);
  std::vector<double> alone;
  // Giving a window function makes Score take the windows one by one. These runs use ffmpeg
  // directly, so they do not add to the count.
  WindowFunc each = [&](const base::Context& ctx, const std::string& bin,
                        const Window& w) -> base::Result<double> {
    auto v = ScoreWindow(ctx, bin, w);
    if (v) alone.push_back(*v);
    return v;
  };
  auto apart =
      Score(base::Context::Background(), *ffmpeg, *ffprobe, bad, src, 3, 4, {}, each, *metric);
  std::ifstream in(runs);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  ASSERT_TRUE(together) << together.error().Message();
  ASSERT_TRUE(apart) << apart.error().Message();
  // One run covers the three windows. The metric was asked of the real ffmpeg beforehand, so that
  // is not counted, and a second try after a failure would show here as a 2.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << "ffmpeg runs";
  EXPECT_EQ(together->windows, 3);
  EXPECT_EQ(together->failed, 0);
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_NEAR(together->mean, apart->mean, 1e-6);
  EXPECT_NEAR(together->min, apart->min, 1e-6);
}

}  // namespace
}  // namespace salverin::media::vmaf
