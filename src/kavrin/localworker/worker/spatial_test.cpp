/*
 * Runs SpatialRun and CheckRenderer with real ffmpeg processes on a film that SetUp generates anew
 * for each test. A full run goes in a fixed order: New, then Start, whose measured start time
 * feeds SpatialPackageArgs, then StartPackage, then Wait for the verdict on the whole chain. The
 * failure tests keep the same film and put a small shell script in the renderer's place, so that
 * the renderer's behaviour is what differs. Errors are matched by part of their text.
 */
#include "kavrin/localworker/worker/spatial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "kavrin/localworker/worker/media_testing.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
namespace stream = salverin::media::stream;
using ::testing::HasSubstr;

// A 4-second film: H.264 video with a keyframe every second and 5.1 FLAC audio standing in for
// the object-audio track.
class SpatialPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media_testing::HaveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path in turn, which works because TearDown empties it.
    dir_ = fs::temp_directory_path() / ("spatial-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    film_ = (dir_ / "film.mkv").string();
    // RunFFmpeg gives back the error text, so an empty string means success. At 24 frames a
    // second, "-g 24" yields keyframes at 0, 1, 2 and 3 s, and Input lists those same boundaries,
    // so the two must change together.
    ASSERT_EQ(media_testing::RunFFmpeg({"-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc2=size=160x90:rate=24:duration=4",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=frequency=440:sample_rate=48000:duration=4",
                                        "-filter_complex",
                                        "[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
                                        "-map",
                                        "0:v",
                                        "-map",
                                        "[a]",
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-g",
                                        "24",
                                        "-c:a",
                                        "flac",
                                        film_}),
              "");
  }
  void TearDown() override {
    // With an error_code a failed removal does not throw. After a skip dir_ is still empty, and
    // nothing is removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Describes the film exactly as SetUp builds it: the "-map" order there makes the video stream 0
  // and the audio stream 1.
  stream::SpatialInput Input() const {
    stream::SpatialInput in;
    in.path = film_;
    in.container = "matroska";
    in.boundaries = {0, 1, 2, 3};
    in.segment_seconds = 1;
    in.video = stream::Video{.index = 0, .codec = "h264"};
    in.audio_index = 1;
    return in;
  }

  // A stand-in renderer: a shell script with the given body.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path dir_;
  std::string film_;
};

// Returns one line per stream, or the error's message in place of it, so a failed probe shows up
// as a text mismatch in the caller's comparison.
std::string Probe(const std::string& path) {
  base::Command c{.program = "ffprobe",
                  .args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name,channels",
                           "-of", "csv=p=0"}};
  c.args.push_back(path);
  auto p = base::Process::Start(base::Context::Background(), std::move(c));
  if (!p) return p.error().Message();
  // The output is read to its end before Wait, so ffprobe cannot block on a full pipe.
  auto out = (*p)->ReadAll();
  (void)(*p)->Wait();
  return out ? *out : out.error().Message();
}

TEST_F(SpatialPipeline, RendersAndPackagesFromTheStartSegment) {
  // 0 covers a run from the beginning, 2 a run that has to seek into the film.
  for (int start : {0, 2}) {
    SCOPED_TRACE(start);
    std::string folder = (dir_ / ("run" + std::to_string(start))).string();
    fs::create_directories(folder);
    auto run = SpatialRun::New("ffmpeg", KAVRIN_SPATIAL_BIN, start, Input());
    ASSERT_TRUE(run) << run.error().Message();
    auto t = (*run)->Start();
    ASSERT_TRUE(t) << t.error().Message();
    // The renderer's first sample lies at (about) the segment the demux sought to.
    EXPECT_NEAR(*t, start, 0.25);
    // The packager is given the measured start *t, which may differ slightly from the nominal
    // segment time.
    auto pack = (*run)->StartPackage(stream::SpatialPackageArgs(start, folder, *t, Input()));
    ASSERT_TRUE(pack) << pack.error().Message();
    (void)(*pack)->ReadAll();
    // Wait returns an optional error, so a true value is a failure.
    auto err = (*run)->Wait();
    ASSERT_FALSE(err) << err->Message() << "\n" << (*run)->ErrorTail();

    // With start 2, seg2.m4s must exist and seg1.m4s must not: numbering follows the film, and
    // nothing before the start is written.
    std::string seg = folder + "/seg" + std::to_string(start) + ".m4s";
    ASSERT_TRUE(fs::exists(seg));
    EXPECT_FALSE(fs::exists(folder + "/seg" + std::to_string(start - 1) + ".m4s"));
    // Video copied, the 7.1 bed and the four heights as FLAC.
    std::ifstream init(folder + "/init.mp4", std::ios::binary), part(seg, std::ios::binary);
    // A media segment does not carry the codec setup, which is in init.mp4, so ffprobe can read
    // the segment only with the init file in front of it.
    std::string joined = folder + "/joined.mp4";
    std::ofstream(joined, std::ios::binary) << init.rdbuf() << part.rdbuf();
    EXPECT_EQ(Probe(joined), "h264,video\nflac,audio,8\nflac,audio,4\n");
  }
}

TEST_F(SpatialPipeline, Failures) {
  struct Case {
    std::string name;
    std::string renderer;  // script body; empty: a program that does not exist
    std::string want;
  };
  // The "cat" lines take in all the input first, so that the script's own exit is the failure
  // seen. An "error=" line on stderr becomes the reported reason; without one, the exit status is.
  const std::vector<Case> cases = {
      {"renderer reports an error", "cat >/dev/null\necho 'error=bad objects' >&2\nexit 1",
       "kavrin-spatial: bad objects"},
      {"renderer exits without a reason", "cat >/dev/null\nexit 3",
       "kavrin-spatial: exit status 3"},
      {"renderer never gives a start time", "sleep 30", "kavrin-spatial: no start time"},
      {"renderer is missing", "", "start kavrin-spatial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position names its script (r0, r1, r2). The subtraction is valid only because c
    // is a reference into cases; a copy would have an unrelated address.
    std::string bin = c.renderer.empty()
                          ? (dir_ / "absent").string()
                          : Script("r" + std::to_string(&c - cases.data()), c.renderer);
    // The limit of 1.5 s is far below the script's "sleep 30", so that case ends by the time
    // limit. An error may come from New or from Start, and its text is checked either way.
    auto run = SpatialRun::New("ffmpeg", bin, 0, Input(), std::chrono::milliseconds(1500));
    if (!run) {
      EXPECT_THAT(run.error().Message(), HasSubstr(c.want));
      continue;
    }
    auto t = (*run)->Start();
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Message(), HasSubstr(c.want));
    (*run)->Stop();
  }
}

TEST_F(SpatialPipeline, AFailingPackagerEndsTheRun) {
  auto run = SpatialRun::New("ffmpeg", KAVRIN_SPATIAL_BIN, 0, Input());
  ASSERT_TRUE(run) << run.error().Message();
  auto t = (*run)->Start();
  ASSERT_TRUE(t) << t.error().Message();
  // An output folder that does not exist: the packager fails, and the demux and the renderer
  // are killed rather than left writing into full relays.
  auto pack = (*run)->StartPackage(
      stream::SpatialPackageArgs(0, (dir_ / "missing" / "x").string(), *t, Input()));
  ASSERT_TRUE(pack) << pack.error().Message();
  // StartPackage succeeds because the process itself does start; the bad folder only shows in its
  // exit status, which Wait reports.
  auto err = (*run)->Wait();
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), HasSubstr("the package: exit status"));
}

TEST_F(SpatialPipeline, StoppingRecordsNoError) {
  auto run = SpatialRun::New("ffmpeg", Script("slow", "sleep 30"), 0, Input());
  ASSERT_TRUE(run) << run.error().Message();
  (*run)->Stop();
  // The script would sleep for 30 s, so it is Stop that ends it, and Wait must not report that as
  // a failure.
  EXPECT_FALSE((*run)->Wait());
}

TEST_F(SpatialPipeline, OnlyAWorkingRendererPassesTheCheck) {
  struct Case {
    std::string name;
    std::string renderer;  // script body; empty: the real renderer
    bool ok;
  };
  // Besides a clean exit, a renderer needs a start time and output in whole frames: zeros without
  // "start=", three stray bytes, and a start time with no samples are each refused.
  const std::vector<Case> cases = {
      {"the renderer built beside kavrin", "", true},
      {"a renderer that always fails", "echo 'error=no licence' >&2\nexit 1", false},
      {"a renderer without a start time", "cat >/dev/null\nhead -c 4800 /dev/zero", false},
      {"a renderer that writes part of a frame", "cat >/dev/null\necho start=0 >&2\nprintf abc",
       false},
      {"a renderer that writes nothing", "cat >/dev/null\necho start=0 >&2", false},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string bin =
        c.renderer.empty() ? KAVRIN_SPATIAL_BIN : Script("check" + std::to_string(i), c.renderer);
    auto st = CheckRenderer("ffmpeg", bin);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Message());
  }
}

}  // namespace
}  // namespace kavrin::worker
