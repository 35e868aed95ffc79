/*
 * Runs Pool against real child processes and compares what they answer with what ffprobe prints
 * for the same short films. The test binary serves as its own child: TestOptions points the pool
 * at this executable and sets a variable that makes it enter ChildMain before any test starts. The
 * fixture encodes the films once and shares them through static members, while each test builds
 * its own pools. Named pipes without a writer play the file that never answers, which lets the
 * tests hold a child busy, kill it, or run it past a deadline. Without ffmpeg and ffprobe the
 * tests are skipped.
 */
#include "media/probechild/probechild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "media/probe/probe.h"
#include "media/testfilms/kept.h"

namespace salverin::media::probechild {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// This test program is its own probe child when started with the variable set.
const bool kIsChild = [] {
  // This runs during static initialisation, before main, so a child never reaches GoogleTest and
  // its standard output carries only answers. _Exit ends the process without running static
  // destructors or exit handlers.
  const char* v = std::getenv("PROBECHILD_TEST_CHILD");
  if (v != nullptr && std::string(v) == "1") std::_Exit(ChildMain(0, 1));
  return false;
}();

const base::Context kBg = base::Context::Background();

// The default deadline is long enough for ordinary files; tests that wait for a timeout or must
// not hit one pass their own.
Options TestOptions(std::chrono::milliseconds deadline = 30s) {
  char buf[4096];
  // readlink does not end the text with a null byte, so the length it returns sets the size of the
  // program path. A failed call gives -1 and leaves the path empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  Options o;
  o.program.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Must match the name and value kIsChild looks for; otherwise the started program would run the
  // whole test suite instead of serving requests.
  o.env_add = {"PROBECHILD_TEST_CHILD=1"};
  o.deadline = deadline;
  // IdleChildrenStopButOne needs room for two: one child held on a pipe and one that answers
  // meanwhile.
  o.max_children = 2;
  return o;
}

// Both programs must start and exit with code 0 for "-version"; one missing program is enough to
// skip the suite.
bool HaveFFmpeg() {
  for (const char* p : {"ffmpeg", "ffprobe"}) {
    auto out = base::Run(kBg, {.program = p, .args = {"-version"}});
    if (!out || out->status.code != 0) return false;
  }
  return true;
}

// The name is also the output file's name, and ffmpeg picks the container from its extension.
struct Sample {
  std::string name;
  std::vector<std::string> args;  // ffmpeg's arguments before the output file
};

// Short files that cover what the probe model reads: several codecs and containers, several audio
// tracks with languages and titles, subtitles, chapters, dispositions, rotation and HDR colour.
std::vector<Sample> Corpus(const std::string& dir) {
  const std::string meta = dir + "/chapters.txt";
  // With a time base of 1/1000 the marks are milliseconds: the chapters run from 0 to 1 s and from
  // 1 to 2 s, which fills the two-second film. The temporary stream is closed at the end of the
  // statement, so the text is on disk before ffmpeg reads it.
  std::ofstream(meta) << ";FFMETADATA1\ntitle=Sample\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\n"
                         "END=1000\ntitle=Opening\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\n"
                         "END=2000\ntitle=Middle part\n";
  const std::string srt = dir + "/subs.srt";
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
  // Input order matters for the "-map" numbers below: the picture is input 0, the tone 1, the
  // subtitles 2 and the chapter file 3.
  const std::vector<std::string> video = {"-f", "lavfi", "-i",
                                          "testsrc2=size=160x90:rate=25:duration=2"};
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
  // Takes the first list by value, so appending to it leaves the shared lists such as both
  // unchanged.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::string> both = with(video, tone);
  // Order counts: the tests use the first two entries as files_[0] and files_[1], their known
  // readable files. In the first entry "1:a" is mapped twice, which turns the single tone into two
  // audio tracks with different codecs, languages and dispositions.
  return {
      {"h264-aac-ac3-subs-chapters.mkv",
       with(with(both, {"-i", srt, "-i", meta}), {"-map",
                                                  "0:v",
                                                  "-map",
                                                  "1:a",
                                                  "-map",
                                                  "1:a",
                                                  "-map",
                                                  "2:s",
                                                  "-map_metadata",
                                                  "3",
                                                  "-map_chapters",
                                                  "3",
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "ultrafast",
                                                  "-c:a:0",
                                                  "aac",
                                                  "-c:a:1",
                                                  "ac3",
                                                  "-c:s",
                                                  "srt",
                                                  "-metadata:s:a:0",
                                                  "language=eng",
                                                  "-metadata:s:a:1",
                                                  "language=deu",
                                                  "-metadata:s:a:1",
                                                  "title=Commentary",
                                                  "-disposition:a:1",
                                                  "comment",
                                                  "-metadata:s:s:0",
                                                  "language=fra",
                                                  "-disposition:s:0",
                                                  "forced+hearing_impaired"})},
      {"hevc10-hdr-opus.mkv",
       with(both, {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                   "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,"
                   "16000)WP(15635,16450)L(10000000,1):max-cll=1000,400",
                   "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                   "smpte2084", "-colorspace", "bt2020nc", "-c:a", "libopus"})},
      {"mpeg2-ac3.ts", with(both, {"-c:v", "mpeg2video", "-c:a", "ac3"})},
      {"h264-rotated.mp4", with(both, {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                       "-metadata:s:v:0", "rotate=90"})},
  };
}

class ProbeChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ and files_ empty; SetUp then skips each test, and
    // TearDownTestSuite has nothing to remove.
    if (!HaveFFmpeg()) return;
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "probechild-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const Sample& s : Corpus(dir_)) {
      std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
      args.insert(args.end(), s.args.begin(), s.args.end());
      args.push_back("-y");
      auto made = salverin::media::testfilms::RunKept(kBg, args, dir_ + "/" + s.name);
      ASSERT_TRUE(made) << s.name << ": " << (made ? "" : made.error().Message());
      // A film is listed only after it was made, so files_ holds no path of a failed encode.
      files_.push_back(dir_ + "/" + s.name);
    }
  }
  static void TearDownTestSuite() {
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!HaveFFmpeg()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  }

  // Asks for chapters every time, so its text is comparable with Pool::Probe called with chapters
  // set to true. It uses EXPECT because the fatal ASSERT macros cannot be used in a function that
  // returns a value; if ffprobe did not start, the caller gets an empty text.
  static std::string FFprobe(const std::string& arg) {
    auto out = base::Run(kBg, {.program = "ffprobe",
                               .args = {"-v", "error", "-print_format", "json", "-show_streams",
                                        "-show_format", "-show_chapters", arg}});
    EXPECT_TRUE(out && out->status.code == 0) << arg;
    return out ? out->out : "";
  }

  static std::string dir_;
  static std::vector<std::string> files_;
};

std::string ProbeChildTest::dir_;
std::vector<std::string> ProbeChildTest::files_;

// The members of ffprobe's output that the probe model and the chapter readers read.
const std::vector<std::string> kStreamKeys = {
    "index",          "codec_type",  "codec_name",     "codec_tag_string", "profile",
    "level",          "width",       "height",         "channels",         "channel_layout",
    "bit_rate",       "sample_rate", "start_time",     "pix_fmt",          "color_primaries",
    "color_transfer", "color_space", "avg_frame_rate", "r_frame_rate",     "bits_per_raw_sample",
    "tags",           "disposition", "side_data_list"};
const std::vector<std::string> kFormatKeys = {"format_name", "duration", "start_time", "size",
                                              "bit_rate"};
const std::vector<std::string> kChapterKeys = {"id", "start_time", "end_time", "tags"};

// Compares presence as well as value: a member that only one side has fails, and one that both
// lack passes. The values are read only after contains, because operator[] on a const json object
// must not be given a missing key. EXPECT keeps going, so one run reports every differing member.
void ExpectSameMembers(const json& want, const json& got, const std::vector<std::string>& keys,
                       const std::string& where) {
  for (const std::string& k : keys) {
    SCOPED_TRACE(where + "." + k);
    EXPECT_EQ(want.contains(k), got.contains(k));
    if (want.contains(k) && got.contains(k)) EXPECT_EQ(want[k], got[k]);
  }
}

TEST_F(ProbeChildTest, TheChildWritesWhatFFprobeWrites) {
  Pool pool(TestOptions());
  for (const std::string& file : files_) {
    SCOPED_TRACE(file);
    // Both readers get the same argument, so any difference in the output comes from the reading
    // and not from the name.
    const std::string arg = probe::InputPath(file);
    const std::string want_text = FFprobe(arg);
    auto got_text = pool.Probe(kBg, arg, true);
    ASSERT_TRUE(got_text) << got_text.error().Message();
    const json want = json::parse(want_text);
    const json got = json::parse(*got_text);
    ExpectSameMembers(want["format"], got["format"], kFormatKeys, "format");
    // Fatal on purpose: the loop below uses the index on both arrays.
    ASSERT_EQ(want["streams"].size(), got["streams"].size());
    for (size_t i = 0; i < want["streams"].size(); ++i) {
      ExpectSameMembers(want["streams"][i], got["streams"][i], kStreamKeys,
                        "streams[" + std::to_string(i) + "]");
    }
    // value() supplies an empty array when the member is absent, so a text without "chapters"
    // counts as zero chapters and the loop never indexes the missing member.
    ASSERT_EQ(want.value("chapters", json::array()).size(),
              got.value("chapters", json::array()).size());
    for (size_t i = 0; i < want.value("chapters", json::array()).size(); ++i) {
      ExpectSameMembers(want["chapters"][i], got["chapters"][i], kChapterKeys,
                        "chapters[" + std::to_string(i) + "]");
    }
    // And the model made of each is the same.
    auto a = probe::Parse(want_text);
    auto b = probe::Parse(*got_text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

// Files the libraries cannot read get an error in ffprobe's words; the child stays and the next
// file is read.
TEST_F(ProbeChildTest, UnreadableFilesFailAndTheChildGoesOn) {
  const std::string garbage = dir_ + "/garbage.mkv";
  std::ofstream(garbage) << std::string(4096, '\x5a');
  const std::string truncated = dir_ + "/truncated.mkv";
  {
    // Keeps just the first 300 bytes, a file that begins like a real one and then stops.
    auto whole = base::fs::ReadFile(files_[0]);
    ASSERT_TRUE(whole);
    std::ofstream(truncated) << whole->substr(0, 300);
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {garbage, "Invalid data found when processing input"},
      {dir_ + "/missing.mkv", "No such file or directory"},
      {truncated, ""},
  };
  Pool pool(TestOptions());
  // This probe starts the child. Its process id is kept and compared at the end, which shows that
  // one process lived through all the bad files.
  ASSERT_TRUE(pool.Probe(kBg, probe::InputPath(files_[0]), false));
  const auto first = pool.Children();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string arg = probe::InputPath(c.path);
    auto out = base::Run(kBg, {.program = "ffprobe",
                               .args = {"-v", "error", "-print_format", "json", "-show_streams",
                                        "-show_format", arg}});
    ASSERT_TRUE(out);
    auto got = pool.Probe(kBg, arg, false);
    // ffprobe's own exit code chooses the branch, so the test does not fix in advance whether the
    // installed libraries accept the truncated file.
    if (out->status.code != 0) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      // The expected words are looked for in ffprobe's error output too, so the table cannot drift
      // away from what ffprobe says.
      EXPECT_NE(out->err_tail.find(c.error), std::string::npos) << out->err_tail;
    } else {
      // What ffprobe still reads, the child reads alike.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*probe::Parse(out->out), *probe::Parse(*got));
    }
    // A good file after each bad one shows that the failure left nothing behind in the child that
    // spoils the next request.
    auto again = pool.Probe(kBg, probe::InputPath(files_[0]), false);
    EXPECT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(pool.Children(), first);
}

// A file that never answers (a pipe nobody writes) costs its deadline and the child; a child
// killed in the middle of a probe fails that probe alone. The next probe starts a new child.
TEST_F(ProbeChildTest, AStuckOrKilledChildIsReplaced) {
  const std::string fifo = dir_ + "/stuck.mkv";
  // Opening a pipe for reading blocks until someone opens it for writing, and here nobody does, so
  // the child hangs on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Pool pool(TestOptions(500ms));
  ASSERT_TRUE(pool.Probe(kBg, probe::InputPath(files_[0]), false));
  const auto first = pool.Children();
  ASSERT_EQ(first.size(), 1u);

  auto stuck = pool.Probe(kBg, probe::InputPath(fifo), false);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().Message().find("took longer than"), std::string::npos)
      << stuck.error().Message();
  EXPECT_TRUE(pool.Children().empty());
  // Signal 0 only asks whether the process exists. A dead child that had not been waited for would
  // still count as existing, so -1 shows it was reaped too.
  EXPECT_EQ(::kill(first[0], 0), -1);  // stopped and reaped

  // The 60 s deadline is far beyond the test's own waiting, so here the kill ends the probe and
  // not the timeout.
  Pool slow(TestOptions(60s));
  ASSERT_TRUE(slow.Probe(kBg, probe::InputPath(files_[0]), false));
  const pid_t victim = slow.Children().at(0);
  auto pending = std::async(std::launch::async,
                            [&] { return slow.Probe(kBg, probe::InputPath(fifo), false); });
  // Gives the request time to reach the child and block on the pipe, so that the signal arrives in
  // the middle of a probe.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  auto killed = pending.get();
  ASSERT_FALSE(killed);
  EXPECT_NE(killed.error().Message().find("probe child ended"), std::string::npos)
      << killed.error().Message();

  // Both pools have lost their child by now, one to the deadline and one to the signal, and each
  // must answer with a process that is neither of the old ones.
  for (Pool* p : {&pool, &slow}) {
    auto next = p->Probe(kBg, probe::InputPath(files_[1]), false);
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_EQ(p->Children().size(), 1u);
    EXPECT_NE(p->Children()[0], first[0]);
    EXPECT_NE(p->Children()[0], victim);
  }
}

// Children started for probes at the same time are stopped once idle, all but one, which the next
// probe uses.
TEST_F(ProbeChildTest, IdleChildrenStopButOne) {
  const std::string fifo = dir_ + "/held.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The long deadline keeps the held probe from failing by itself, while the short idle_stop lets
  // the stopping be seen within the test.
  Options o = TestOptions(60s);
  o.idle_stop = 300ms;
  Pool pool(o);
  // The first child waits on the pipe until it has a writer, so the next probe starts another.
  auto held = std::async(std::launch::async,
                         [&] { return pool.Probe(kBg, probe::InputPath(fifo), false); });
  // Waits up to 5 s (500 steps of 10 ms) for the held probe to start its child. Probing earlier
  // could let the second probe take the first child.
  for (int i = 0; i < 500 && pool.Children().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pool.Probe(kBg, probe::InputPath(files_[0]), false));
  const auto both = pool.Children();
  ASSERT_EQ(both.size(), 2u);
  // Opening the pipe for writing waits for a reader, so it returns once the held child has the
  // pipe open. Closing it again gives that child an end of file, and the held probe finishes; its
  // result does not matter here.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  (void)held.get();

  // Polls for up to 5 s, well above the 300 ms idle time, so a slow machine does not fail the
  // test.
  for (int i = 0; i < 500 && pool.Children().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  const auto left = pool.Children();
  ASSERT_EQ(left.size(), 1u);
  for (pid_t p : both) {
    if (p != left[0]) EXPECT_EQ(::kill(p, 0), -1) << "the stopped child is reaped";
  }
  // Twice idle_stop, so a pool that also stopped its last child would have done it by now, and the
  // comparison of process ids below would fail.
  std::this_thread::sleep_for(600ms);  // the last one stays, however long it waits
  auto next = pool.Probe(kBg, probe::InputPath(files_[1]), false);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(pool.Children(), left);
}

// While no child can be started the probes run ffprobe, and read the same.
TEST_F(ProbeChildTest, WithoutAChildFFprobeRuns) {
  Options missing = TestOptions();
  missing.program = dir_ + "/no-such-program";
  auto pool = std::make_shared<Pool>(missing);
  bool unstarted = false;
  // The flag separates "no child could be started" from a file the child could not read; only the
  // first is a reason to run ffprobe instead.
  EXPECT_FALSE(pool->Probe(kBg, probe::InputPath(files_[0]), false, &unstarted));
  EXPECT_TRUE(unstarted);

  // Taken before a JSON source is set, so it is plain ffprobe's answer and the reference for both
  // comparisons below.
  auto by_ffprobe = probe::Probe(kBg, "ffprobe", files_[0]);
  ASSERT_TRUE(by_ffprobe) << by_ffprobe.error().Message();
  probe::SetJSONSource(SourceOf(pool));
  auto fell_back = probe::Probe(kBg, "ffprobe", files_[0]);
  probe::SetJSONSource(SourceOf(std::make_shared<Pool>(TestOptions())));
  // The program name does not exist, so success here means the child answered and ffprobe was not
  // run.
  auto by_child = probe::ProbeWithChapters(kBg, "no-ffprobe-needed", files_[0]);
  // The source is shared by the whole process. It is cleared before the assertions, since a failed
  // ASSERT returns at once and would leave it set for the following tests.
  probe::SetJSONSource(nullptr);
  ASSERT_TRUE(fell_back) << fell_back.error().Message();
  ASSERT_TRUE(by_child) << by_child.error().Message();
  EXPECT_EQ(*fell_back, *by_ffprobe);
  EXPECT_EQ(by_child->info, *by_ffprobe);
}

// The full probe reads the HDR10 metadata of a PQ stream whose container leaves it out (x265's
// SEI in the Matroska sample) from its first frame in the child, as ffprobe's frames give it,
// without starting ffprobe.
TEST_F(ProbeChildTest, TheFullProbeReadsFirstFramesWithoutFFprobe) {
  for (const std::string& file : files_) {
    SCOPED_TRACE(file);
    // With no source set, the first probe really runs ffprobe and gives the reference.
    probe::SetJSONSource(nullptr);
    auto by_ffprobe = probe::ProbeWithChapters(kBg, "ffprobe", file);
    probe::SetJSONSource(SourceOf(std::make_shared<Pool>(TestOptions())));
    auto by_child = probe::ProbeWithChapters(kBg, "no-ffprobe-needed", file);
    probe::SetJSONSource(nullptr);
    ASSERT_TRUE(by_ffprobe) << by_ffprobe.error().Message();
    ASSERT_TRUE(by_child) << by_child.error().Message();
    EXPECT_EQ(by_child->info, by_ffprobe->info);
    const probe::Stream* video = probe::FirstVideo(&by_child->info);
    ASSERT_NE(video, nullptr);
    // Only the HEVC sample is encoded with this transfer. The expected 1000 and 400 are the two
    // numbers of "max-cll=1000,400" in its encoder arguments.
    if (video->color_transfer == "smpte2084") {
      ASSERT_TRUE(video->hdr10.has_value());
      EXPECT_EQ(video->hdr10->max_cll, 1000);
      EXPECT_EQ(video->hdr10->max_fall, 400);
    }
  }
}

// A cancelled probe ends at once, with the cancellation.
TEST_F(ProbeChildTest, CancellingStopsTheProbe) {
  const std::string fifo = dir_ + "/cancelled.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Pool pool(TestOptions(60s));
  // The context ends after 300 ms and the pool's deadline after 60 s, so it is the context that
  // stops this probe.
  auto [ctx, cancel] = base::WithTimeout(kBg, 300ms);
  auto got = pool.Probe(ctx, probe::InputPath(fifo), false);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded) ||
              got.error().Message().find("took longer") != std::string::npos)
      << got.error().Message();
  // The pool stays usable after a cancelled probe.
  EXPECT_TRUE(pool.Probe(kBg, probe::InputPath(files_[0]), false));
}

}  // namespace
}  // namespace salverin::media::probechild
