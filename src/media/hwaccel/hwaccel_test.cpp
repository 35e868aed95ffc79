#include "media/hwaccel/hwaccel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"
#include "media/hwaccel/probes.h"

namespace salverin::media::hwaccel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("hwaccel-test") {}
};

// Creates missing parent folders first, so callers can write deep paths such as
// drm/renderD128/device/vendor in one call. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file. Linux
  // refuses to execute a file that is still open for writing, so scripts written here must be
  // closed before they are run.
  std::ofstream(path) << data;
  fs::permissions(path, mode);
}

// Points the system's temporary folder at a private one for the test's lifetime, so that the
// scratch folders of detection can be counted without other tests in the way.
class PrivateTmp {
 public:
  // dir_ is built before this body runs, so the private folder exists before the variable points
  // to it. The old value is copied into a string because setenv may invalidate the pointer from
  // getenv. The change is process-wide, so tests create this object before they start detection.
  PrivateTmp() {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  ~PrivateTmp() {
    // An empty optional means the variable was not set at all, which differs from being set to an
    // empty string, so it is unset again. This body runs before dir_ is removed, so TMPDIR does
    // not name a deleted folder.
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  int ScratchFolders() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      // Adds 0 or 1 for each direct entry, file or folder, by its name prefix. Folders of other
      // test helpers begin with "hwaccel-test" at most and so do not count.
      n += e.path().filename().string().starts_with("hwaccel-decode-probe-");
    }
    return n;
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// Collects log records as text lines.
struct LogLines {
  // Guards lines, because a detection with several tests running may log from more than one
  // thread.
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger keeps a pointer to this object, so the object must live as long as the logger is
  // used. Tests that ignore the log pass LogLines{}.AsLogger() inside the Detect call: the
  // temporary lives to the end of that full expression, and so through the whole detection.
  Logger AsLogger() {
    return [this](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
      std::lock_guard lock(mu);
      // Each record gets the same default time, so the lines of two runs can be compared as text.
      lines.push_back(
          base::log::FormatRecord(base::log::Format::kText, base::Time{}, level, msg, attrs));
    };
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

// An ffmpeg stand-in: logs its arguments (one run a line) and answers by the first rule whose
// "&"-separated parts all occur in its argument text: "exit code|parts|output". No rule: exit 1.
struct FakeFFmpeg {
  // Must stay the first member, since the initializers of bin and log use it.
  TempDir dir;
  std::string bin = dir / "bin/ffmpeg";
  std::string log = dir / "argv.log";

  // Each rule line must end with a newline, because the script's read loop drops an unfinished
  // last line. Fields split only at "|" and parts only at "&", so spaces inside a part count.
  // Backslashes survive the read and printf '%b' expands them: a rule output of "a\\n" in C++
  // source prints "a" and a line break. Parts may occur in any order: "renderD128&-c:v h264_vaapi"
  // matches whichever of the two comes first in the arguments.
  explicit FakeFFmpeg(const std::string& rules) {
    WriteFile(dir / "rules", rules);
    WriteFile(bin,
              "#!/bin/bash\n"
              "args=\"$*\"\n"
              "printf '%s\\n' \"$args\" >> '" +
                  log +
                  "'\n"
                  "while IFS='|' read -r code pats out; do\n"
                  "  [ -z \"$code\" ] && continue\n"
                  "  ok=1\n"
                  "  IFS='&' read -ra parts <<< \"$pats\"\n"
                  "  for p in \"${parts[@]}\"; do [[ \"$args\" == *\"$p\"* ]] || { ok=0; break; "
                  "}; done\n"
                  "  if [ $ok = 1 ]; then printf '%b' \"$out\"; exit \"$code\"; fi\n"
                  "done < '" +
                  dir / "rules" +
                  "'\n"
                  "exit 1\n",
              fs::perms(0755));
  }
  void AddVAInfo(const std::string& output) {
    WriteFile(dir / "bin/vainfo", "#!/bin/bash\ncat <<'EOF'\n" + output + "EOF\n", fs::perms(0755));
  }
  std::string Argv() { return base::fs::ReadFile(log).value_or(""); }
};

// A device tree: dri/{card0,renderD129,renderD128,renderDx} and sysfs data for renderD128 only.
struct FakeTree {
  TempDir dir;
  std::string dri = dir / "dri";
  std::string drm = dir / "drm";
  // The NVIDIA driver's device nodes.
  std::string nvidia = dir / "nvidia";
  FakeTree() {
    for (auto n : {"card0", "renderD129", "renderD128", "renderDx"}) WriteFile(dri + "/" + n, "");
    WriteFile(nvidia + "/nvidiactl", "");
    WriteFile(drm + "/renderD128/device/vendor", "0x8086\n");
    WriteFile(drm + "/renderD128/device/device", "0x9a49\n");
    // The link's target does not exist; its last part, i915, is what shows up in the label "Intel
    // GPU 0x9a49 (i915)". The device folder must already exist, so the link comes after the two
    // files above.
    fs::create_directory_symlink("../../../bus/pci/drivers/i915",
                                 drm + "/renderD128/device/driver");
  }
};

// Lets the encoders that make decode samples succeed. The space at the end of each pattern makes
// it match a whole encoder name that is followed by another argument, and not just the start of a
// longer name.
const char kSampleRules[] =
    "0|-c:v libx264 \n0|-c:v libx265 \n0|-c:v libsvtav1 \n0|-c:v mpeg2video \n"
    "0|-c:v libvpx-vp9 \n";

// renderD128 encodes H.264 and HEVC (and Main 10, and QVBR), decodes H.264 and HEVC; every other
// node fails.
const char kVAAPIRules[] =
    "0|-hwaccels|Hardware acceleration methods:\\nvdpau\\nvaapi\\n\\n\n"
    "0|renderD128&-c:v h264_vaapi\n"
    "0|renderD128&-c:v hevc_vaapi\n"
    "0|renderD128&-hwaccel vaapi&/h264.mkv\n"
    "0|renderD128&-hwaccel vaapi&/hevc.mkv\n";

// Only the VLD entry points stand for decoding. VP8 therefore becomes a decoder, while VC-1,
// listed here with an encoding entry point, must not.
const char kVAInfo[] =
    "libva info: VA-API version 1.17.0\n"
    "vainfo: Driver version: Intel iHD driver for Intel(R) Gen Graphics - 23.1.1 ()\n"
    "vainfo: Supported profile and entrypoints\n"
    "      VAProfileH264Main               :\tVAEntrypointVLD\n"
    "      VAProfileVP8Version0_3          :\tVAEntrypointVLD\n"
    "      VAProfileVC1Advanced            :\tVAEntrypointEncSlice\n";

// Joins three sources in one expected result: the h264 and hevc decoders come from the rules, vp8
// only from vainfo, and the node labels from the drm folder. qsv and nvenc match no rule, so each
// of their tests exits with 1 and vaapi remains alone.
TEST(DetectTest, FakeDevicesMatchGolden) {
  PrivateTmp tmp;
  FakeTree tree;
  FakeFFmpeg ff(std::string(kVAAPIRules) + kSampleRules);
  ff.AddVAInfo(kVAInfo);
  LogLines log;
  auto r = Detect(base::Context::Background(), {.ffmpeg = ff.bin,
                                                .dri_dir = tree.dri,
                                                .drm_dir = tree.drm,
                                                .nvidia_dir = tree.nvidia,
                                                .log = log.AsLogger()});
  ASSERT_TRUE(r) << r.error().Message();

  auto golden = base::fs::ReadFile(HWACCEL_TESTDATA "/fake_render_nodes.json");
  ASSERT_TRUE(golden);
  std::string want = *golden;
  // The golden file holds $DRI where the device folder goes, since that path differs on each run.
  // 4 is the length of "$DRI". The loop ends once no placeholder is left, as long as the folder's
  // own path does not contain one.
  for (size_t at; (at = want.find("$DRI")) != std::string::npos;) want.replace(at, 4, tree.dri);
  // Both sides are compared as parsed JSON, so key order and spacing in the golden file do not
  // matter.
  EXPECT_EQ(nlohmann::json(r->render_nodes), nlohmann::json::parse(want));

  EXPECT_EQ(r->devices.vaapi, tree.dri + "/renderD128");
  ASSERT_EQ(r->accelerators.size(), 1u);
  EXPECT_EQ(nlohmann::json(r->accelerators.at("vaapi")),
            nlohmann::json::parse(R"({"encoders":["h264","hevc"],"decoders":["h264","hevc","vp8"],
                                      "hevc10":true,"qvbr":true})"));
  // qsv and nvenc are tested though ffmpeg does not list them; videotoolbox is not.
  std::string argv = ff.Argv();
  EXPECT_THAT(argv, HasSubstr("-c:v h264_qsv"));
  EXPECT_THAT(argv, HasSubstr("-hwaccel cuda"));
  EXPECT_THAT(argv, Not(HasSubstr("videotoolbox")));
  // The node that failed H.264 got no further tests.
  EXPECT_THAT(argv, Not(HasSubstr("renderD129 -f lavfi -i color=c=black:s=256x256")));
  EXPECT_THAT(log.All(), HasSubstr("msg=\"vaapi device detected\""));
  EXPECT_EQ(tmp.ScratchFolders(), 0);
}

TEST(DetectTest, PreferredDevice) {
  struct Case {
    std::string name;
    std::string preferred;  // relative to the device folder, or absolute when it starts with /
    std::string want_vaapi;
    std::string want_last_node;
    bool want_warning;
  };
  // A preferred node inside the device folder is binding: renderD129 fails, so no node is chosen
  // although renderD128 works. A path outside the folder is dropped with a warning and the choice
  // goes on as if none had been given. renderD130 is not in the tree, so it is added after the
  // three listed nodes and is the last one reported.
  const std::vector<Case> cases = {
      {"failing preferred node chooses none", "renderD129", "", "renderDx", false},
      {"working preferred node", "renderD128", "renderD128", "renderDx", false},
      {"unlisted node probed last", "renderD130", "", "renderD130", false},
      {"outside the device folder is ignored", "/etc/passwd", "renderD128", "renderDx", true},
      {"escaping the device folder is ignored", "../renderD128", "renderD128", "renderDx", true},
  };
  FakeTree tree;
  FakeFFmpeg ff(std::string(kVAAPIRules) + kSampleRules);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    // For "../renderD128" this gives a path that starts with the device folder's text but resolves
    // to its parent, so a plain prefix comparison could not reject it.
    std::string preferred =
        c.preferred.starts_with('/') ? c.preferred : tree.dri + "/" + c.preferred;
    auto r = Detect(base::Context::Background(), {.ffmpeg = ff.bin,
                                                  .vaapi_device = preferred,
                                                  .dri_dir = tree.dri,
                                                  .drm_dir = tree.drm,
                                                  .log = log.AsLogger()});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->devices.vaapi, c.want_vaapi.empty() ? "" : tree.dri + "/" + c.want_vaapi);
    EXPECT_EQ(r->accelerators.contains("vaapi"), !c.want_vaapi.empty());
    // Stops here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(r->render_nodes.empty());
    EXPECT_EQ(r->render_nodes.back().path, tree.dri + "/" + c.want_last_node);
    EXPECT_EQ(log.All().find("ignoring hardware device") != std::string::npos, c.want_warning);
  }
}

// The nodes are marked without running a test on them, which the absence of "vaapi" in the
// recorded arguments shows. NVENC is still found, with one encoder and one decoder, as the rules
// allow just those.
TEST(DetectTest, FFmpegWithoutVAAPIMarksNodes) {
  FakeTree tree;
  FakeFFmpeg ff(std::string("0|-hwaccels|Hardware acceleration methods:\\ncuda\\n\n") +
                "0|h264_nvenc\n0|-hwaccel cuda&/h264.mkv\n" + kSampleRules);
  auto r = Detect(base::Context::Background(), {.ffmpeg = ff.bin,
                                                .dri_dir = tree.dri,
                                                .drm_dir = tree.drm,
                                                .nvidia_dir = tree.nvidia,
                                                .log = LogLines{}.AsLogger()});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->render_nodes.size(), 3u);
  for (const auto& n : r->render_nodes) {
    EXPECT_FALSE(n.usable);
    EXPECT_EQ(n.error, "this ffmpeg has no VAAPI support");
  }
  EXPECT_THAT(ff.Argv(), Not(HasSubstr("vaapi")));
  ASSERT_EQ(r->accelerators.size(), 1u);
  EXPECT_EQ(r->accelerators.at("nvenc"),
            (Capabilities{.encoders = {"h264"}, .decoders = {"h264"}}));
}

// QSV and NVENC are tested, though ffmpeg does not list them, only where they have a device, and
// the decode samples are made only for a decoder test.
TEST(DetectTest, AcceleratorsWithoutADeviceAreNotTested) {
  struct Case {
    std::string name;
    bool render_nodes, nvidia, qsv_device;
    bool want_qsv, want_nvenc, want_samples;
  };
  // The qsv_device case names a node that does not exist in the folder: giving the device is
  // enough for QSV to be tried. Samples are expected exactly where at least one accelerator is
  // tried.
  const std::vector<Case> cases = {
      {"no device at all", false, false, false, false, false, false},
      {"render nodes only", true, false, false, true, false, true},
      {"an NVIDIA driver only", false, true, false, false, true, true},
      {"a QSV device given without a node listed", false, false, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateTmp tmp;
    TempDir dir;
    const std::string dri = dir / "dri";
    const std::string nvidia = dir / "nvidia";
    // Both folders exist even when empty, so "no device" here means a folder without nodes rather
    // than a missing folder.
    fs::create_directories(dri);
    fs::create_directories(nvidia);
    if (c.render_nodes) WriteFile(dri + "/renderD128", "");
    if (c.nvidia) WriteFile(nvidia + "/nvidiactl", "");
    // ffmpeg lists no method: only the tests that need none may run.
    FakeFFmpeg ff(std::string("0|-hwaccels|Hardware acceleration methods:\\n\\n\n") + kSampleRules);
    // Set by the callback that receives the samples. Together with "testsrc" in the arguments it
    // checks sample making from two sides: the commands that were run and the result handed over.
    bool samples = false;
    auto r = Detect(base::Context::Background(),
                    {.ffmpeg = ff.bin,
                     .dri_dir = dri,
                     .drm_dir = dir / "drm",
                     .qsv_device = c.qsv_device ? dri + "/renderD130" : "",
                     .nvidia_dir = nvidia,
                     .log = LogLines{}.AsLogger(),
                     .on_samples = [&](const internal::Samples&) { samples = true; }});
    ASSERT_TRUE(r) << r.error().Message();
    const std::string argv = ff.Argv();
    EXPECT_EQ(argv.find("_qsv") != std::string::npos, c.want_qsv) << argv;
    EXPECT_EQ(argv.find("_nvenc") != std::string::npos, c.want_nvenc) << argv;
    EXPECT_EQ(argv.find("testsrc") != std::string::npos, c.want_samples) << argv;
    EXPECT_EQ(samples, c.want_samples);
    // No rule accepts a QSV or NVENC command, so every such test fails. The cases differ in what
    // is tried, not in what is found.
    EXPECT_TRUE(r->accelerators.empty());
    EXPECT_EQ(tmp.ScratchFolders(), 0);
  }
}

// Without a runnable ffmpeg, detection returns an error instead of an empty result. The expected
// text stops before the reason, which comes from the failed start.
TEST(DetectTest, NoFFmpeg) {
  PrivateTmp tmp;
  auto r = Detect(base::Context::Background(),
                  {.ffmpeg = "/nonexistent/ffmpeg", .log = LogLines{}.AsLogger()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("list hwaccels: ffmpeg -hwaccels: "));
  EXPECT_EQ(tmp.ScratchFolders(), 0);
}

// A detection cancelled while its decode samples are being made still removes its folder.
TEST(DetectTest, CancelledDetectionLeavesNoScratch) {
  PrivateTmp tmp;
  TempDir dir;
  std::string bin = dir / "ffmpeg";
  // Listing methods answers at once and every other call hangs for 30 seconds. exec replaces the
  // shell with sleep, so ending the started process ends the sleep itself.
  WriteFile(bin,
            "#!/bin/bash\n"
            "case \"$*\" in *-hwaccels*) echo 'Hardware acceleration methods:'; exit 0;; esac\n"
            "exec sleep 30\n",
            fs::perms(0755));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  // With this node NVENC has something to test, so decode samples are made. Without any device the
  // scratch folder would not be needed and the test would prove little.
  WriteFile(dir / "nvidia/nvidiactl", "");
  (void)Detect(ctx, {.ffmpeg = bin,
                     .dri_dir = dir / "none",
                     .nvidia_dir = dir / "nvidia",
                     .log = LogLines{}.AsLogger()});
  // Must come before the end of the test, since destroying a thread that has not been joined ends
  // the program.
  later.join();
  EXPECT_EQ(tmp.ScratchFolders(), 0);
}

// An ffmpeg stand-in beside ff's (and its vainfo) that records each call as "start end args" in
// calls.log, taking a tenth of a second for each so that calls running at once overlap.
std::string TimedFFmpeg(FakeFFmpeg& ff) {
  std::string bin = ff.dir / "bin/ffmpeg-timed";
  WriteFile(bin,
            "#!/bin/bash\n"
            "start=$EPOCHREALTIME\n"
            "sleep 0.1\n"
            "'" +
                ff.bin +
                "' \"$@\"\n"
                "rc=$?\n"
                "printf '%s %s %s\\n' \"$start\" \"$EPOCHREALTIME\" \"$*\" >> '" +
                ff.dir / "calls.log" +
                "'\n"
                "exit $rc\n",
            fs::perms(0755));
  return bin;
}

struct Call {
  double start = 0;
  double end = 0;
};

// Reads the two leading numbers of each line and ignores the arguments after them. A missing file
// gives an empty list. Call it after detection has returned, since a call is recorded only when it
// ends.
std::vector<Call> Calls(FakeFFmpeg& ff) {
  std::vector<Call> calls;
  std::ifstream in(ff.dir / "calls.log");
  for (std::string line; std::getline(in, line);) {
    Call c;
    std::istringstream(line) >> c.start >> c.end;
    calls.push_back(c);
  }
  return calls;
}

// The most calls that ran at one moment.
int MostAtOnce(const std::vector<Call>& calls) {
  int most = 0;
  for (const auto& c : calls) {
    int running = 0;
    for (const auto& o : calls) running += o.start <= c.start && c.start < o.end;
    most = std::max(most, running);
  }
  return most;
}

// The log lines with the scratch folder's random name taken out, sorted.
std::vector<std::string> SortedLines(LogLines& log) {
  constexpr std::string_view kScratch = "hwaccel-decode-probe-";
  std::vector<std::string> out;
  for (std::string l : log.lines) {
    // Replaces everything from the prefix up to the next slash:
    // "/tmp/hwaccel-decode-probe-12-a1B2c3/h264.mkv" becomes "/tmp/SCRATCH/h264.mkv". If no slash
    // follows, the rest of the line goes too. A line may hold several such paths, hence the loop.
    for (size_t at = l.find(kScratch); at != std::string::npos; at = l.find(kScratch, at + 1)) {
      l.replace(at, l.find('/', at) - at, "SCRATCH");
    }
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Side by side, detection finds what it finds one test at a time, with the same log lines, and
// never runs more tests at once than it may.
TEST(DetectTest, SideBySideMatchesOneAtATime) {
  PrivateTmp tmp;
  FakeTree tree;
  // NVENC gets an encoder for one codec and a decoder for another, so mixing up results between
  // tests that run together would show in the comparison.
  FakeFFmpeg ff(std::string(kVAAPIRules) + "0|h264_nvenc\n0|-hwaccel cuda&/hevc.mkv\n" +
                kSampleRules);
  ff.AddVAInfo(kVAInfo);
  std::string timed = TimedFFmpeg(ff);
  struct Run {
    nlohmann::json result;
    std::vector<std::string> lines;
    std::vector<Call> calls;
  };
  auto detect = [&](int parallel) {
    // Removes the record of the previous run, so the counts below belong to this run alone.
    fs::remove(ff.dir / "calls.log");
    LogLines log;
    auto r = Detect(base::Context::Background(), {.ffmpeg = timed,
                                                  .dri_dir = tree.dri,
                                                  .drm_dir = tree.drm,
                                                  .nvidia_dir = tree.nvidia,
                                                  .parallel = parallel,
                                                  .log = log.AsLogger()});
    // An ASSERT cannot be used in a lambda that returns a value, as it returns nothing on failure.
    // The next line therefore handles a failed detection itself, with a null result.
    EXPECT_TRUE(r) << r.error().Message();
    return Run{r ? nlohmann::json(*r) : nlohmann::json(), SortedLines(log), Calls(ff)};
  };
  Run one = detect(1);
  Run three = detect(3);
  EXPECT_EQ(MostAtOnce(one.calls), 1);
  EXPECT_EQ(three.result, one.result);
  EXPECT_EQ(three.lines, one.lines);
  // The same number of calls shows that running side by side neither skips nor repeats a test.
  EXPECT_EQ(three.calls.size(), one.calls.size());
  // Shows that tests really overlapped; without it, a detection that ignored the setting would
  // pass. The next line checks the upper limit.
  EXPECT_GE(MostAtOnce(three.calls), 2);
  EXPECT_LE(MostAtOnce(three.calls), 3);
  EXPECT_EQ(one.result["accelerators"]["nvenc"],
            nlohmann::json::parse(R"({"encoders":["h264"],"decoders":["hevc"]})"));
  EXPECT_EQ(one.result["devices"]["vaapi"], tree.dri + "/renderD128");
  EXPECT_EQ(tmp.ScratchFolders(), 0);
}

// Cancelling a detection ends the tests that run and starts none of those waiting for a turn.
TEST(DetectTest, CancelStopsRunningAndWaitingTests) {
  PrivateTmp tmp;
  TempDir dir;
  std::string bin = dir / "ffmpeg";
  std::string started = dir / "started";
  // The script writes its process id and then becomes sleep through exec, which keeps the id. Each
  // line in the file thus names the process that hangs, and the number of lines is the number of
  // tests started.
  WriteFile(bin,
            "#!/bin/bash\n"
            "case \"$*\" in *-hwaccels*) echo 'Hardware acceleration methods:'; exit 0;; esac\n"
            "echo $$ >> '" +
                started +
                "'\n"
                "exec sleep 30\n",
            fs::perms(0755));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread later([&, c = cancel] {
    // Waits until two tests are running, which fills both turns, and gives up after 500 times 20
    // ms, or 10 seconds, so that the test cannot hang for good.
    for (int i = 0; i < 500; ++i) {
      auto text = base::fs::ReadFile(started);
      if (text && std::count(text->begin(), text->end(), '\n') >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c();
  });
  // An NVIDIA node, so that there is something to test.
  WriteFile(dir / "nvidia/nvidiactl", "");
  auto r = Detect(ctx, {.ffmpeg = bin,
                        .dri_dir = dir / "none",
                        .nvidia_dir = dir / "nvidia",
                        .parallel = 2,
                        .log = LogLines{}.AsLogger()});
  later.join();
  // Here cancelling is not an error: detection returns normally, with no accelerator found.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->accelerators.empty());
  std::istringstream pids(base::fs::ReadFile(started).value_or(""));
  int n = 0;
  // Signal 0 sends nothing and only asks whether the process exists. A process that was ended but
  // not yet waited for still exists in this sense, so the check demands both.
  for (std::string pid; std::getline(pids, pid); ++n) {
    // Run reaps what it started: a test that was ended is gone.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "test " << pid << " outlived the cancel";
  }
  EXPECT_EQ(n, 2) << "a test waiting for its turn started after the cancel";
  EXPECT_EQ(tmp.ScratchFolders(), 0);
}

// Folders of a detection whose process was killed outright go at the next detection; those of a
// running process, and what is not such a folder, stay.
TEST(DetectTest, LeftoverScratchOfGoneProcessesIsRemoved) {
  PrivateTmp tmp;
  // Obtains the id of a process that has certainly ended. The child leaves through _exit, so it
  // runs none of the exit handlers or test clean-up it inherited.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child keeps its id and would still look alive.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // Follows TMPDIR, so this is the private folder, and the leftovers are placed where detection
  // puts its own scratch folders.
  const std::string root = fs::temp_directory_path().string() + "/";
  struct Case {
    std::string name;
    bool dir;
    std::chrono::hours age;
    bool stays;
  };
  // A process id in the name decides by itself: the ended child's folder goes even when new, and
  // those of this process and of process 1 stay. Without an id the age decides: two hours old
  // goes, new stays. A plain file stays even with a matching name and an ended id, and so does a
  // folder with another prefix.
  const std::vector<Case> cases = {
      {"hwaccel-decode-probe-" + std::to_string(gone) + "-a1B2c3", true, std::chrono::hours(0),
       false},
      {"hwaccel-decode-probe-" + std::to_string(getpid()) + "-a1B2c3", true, std::chrono::hours(0),
       true},
      {"hwaccel-decode-probe-1-a1B2c3", true, std::chrono::hours(0), true},
      {"hwaccel-decode-probe-Old123", true, std::chrono::hours(2), false},
      {"hwaccel-decode-probe-New123", true, std::chrono::hours(0), true},
      {"hwaccel-decode-probe-" + std::to_string(gone) + "-file", false, std::chrono::hours(0),
       true},
      {"other-" + std::to_string(gone) + "-a1B2c3", true, std::chrono::hours(0), true},
  };
  for (const auto& c : cases) {
    std::string path = root + c.name;
    if (c.dir) {
      fs::create_directory(path);
      // Gives the folder some content, so removal has to be recursive to succeed.
      WriteFile(path + "/h264.mkv", "x");
    } else {
      WriteFile(path, "x");
    }
    // Done last, because writing a file into a folder updates the folder's own modification time
    // and would undo the age.
    fs::last_write_time(path, fs::file_time_type::clock::now() - c.age);
  }
  FakeFFmpeg ff(std::string("0|-hwaccels|Hardware acceleration methods:\\n\n") + kSampleRules);
  ASSERT_TRUE(Detect(base::Context::Background(),
                     {.ffmpeg = ff.bin, .dri_dir = ff.dir / "none", .log = LogLines{}.AsLogger()}));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(root + c.name), c.stays) << c.name;
  }
}

TEST(DetectTest, DebianFFmpeg) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is needed";
  PrivateTmp tmp;
  TempDir no_nodes;
  // An NVIDIA node that is no device: the NVENC tests fail, after the samples were made for them.
  FakeTree tree;
  internal::Samples seen;
  bool files_there = true;
  LogLines log;
  auto r = Detect(base::Context::Background(), {.ffmpeg = *ffmpeg,
                                                .dri_dir = no_nodes.Path(),
                                                .nvidia_dir = tree.nvidia,
                                                .log = log.AsLogger(),
                                                .on_samples = [&](const internal::Samples& s) {
                                                  // The files must be looked at inside the callback,
                                                  // as the scratch folder is gone once Detect has
                                                  // returned. Only the names are kept for the checks
                                                  // afterwards.
                                                  seen = s;
                                                  for (const auto& [_, p] : s) {
                                                    files_there =
                                                        files_there && fs::file_size(p) > 0;
                                                  }
                                                }});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->accelerators.contains("vaapi"));
  EXPECT_EQ(tmp.ScratchFolders(), 0);
  std::vector<std::string> codecs;
  for (const auto& [c, _] : seen) codecs.push_back(c);
  EXPECT_THAT(codecs, ElementsAre("av1", "h264", "hevc", "mpeg2video", "vp9"));
  EXPECT_TRUE(files_there);
  // The AV1 sample came from the first encoder of its list.
  EXPECT_THAT(log.All(), Not(HasSubstr("encoder=libsvtav1")));
  // The installed ffmpeg is expected to lack the tonemapx filter.
  EXPECT_FALSE(ToneMapSIMD(base::Context::Background(), *ffmpeg));
}

// Labels use as much as the drm folder offers: vendor, device and driver give the full form, a
// known vendor alone "NVIDIA GPU", an unknown vendor its number, and no data the node's name. The
// vendor number is recognised in upper-case hex too. Numbered nodes come in rising order with
// renderDx last, and card0 is left out.
TEST(RenderNodesTest, OrderAndLabels) {
  FakeTree tree;
  WriteFile(tree.dri + "/renderD12", "");
  WriteFile(tree.drm + "/renderD129/device/vendor", "0x10DE\n");
  WriteFile(tree.drm + "/renderDx/device/vendor", "0x1234\n");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : RenderNodes(tree.dri, tree.drm)) {
    got.emplace_back(fs::path(d.path).filename().string(), d.label);
  }
  EXPECT_THAT(
      got, ElementsAre(std::pair<std::string, std::string>{"renderD12", "GPU renderD12"},
                       std::pair<std::string, std::string>{"renderD128", "Intel GPU 0x9a49 (i915)"},
                       std::pair<std::string, std::string>{"renderD129", "NVIDIA GPU"},
                       std::pair<std::string, std::string>{"renderDx", "vendor 0x1234 GPU"}));
  // A missing device folder counts as having no nodes and is not an error.
  EXPECT_THAT(RenderNodes(tree.dir / "missing", tree.drm), IsEmpty());
}

TEST(ProbesTest, BoundedRunKillsTheProcessGroup) {
  TempDir dir;
  std::string pid_file = dir / "child.pid";
  // The script starts a sleep in the background, notes its id and waits. Killing only the script
  // would leave that sleep running, so the run has to end the whole process group.
  WriteFile(dir / "hang", "#!/bin/bash\nsleep 30 &\necho $! > '" + pid_file + "'\nwait\n",
            fs::perms(0755));
  // Long enough for the script to start its grandchild on a busy machine.
  auto r = internal::Run(base::Context::Background(), dir / "hang", {}, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("deadline"));
  auto pid = base::fs::ReadFile(pid_file);
  ASSERT_TRUE(pid);
  // Killed means gone or a zombie waiting for init to reap it.
  auto gone_or_zombie = [&] {
    auto stat = base::fs::ReadFile("/proc/" + std::to_string(std::stoi(*pid)) + "/stat");
    if (!stat) return true;
    // The stat line looks like "123 (sleep) Z 1 ...". The name in parentheses may itself contain
    // spaces or parentheses, so the last ")" is sought, and the state letter stands two characters
    // after it.
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
  };
  bool gone = false;
  // Polls for up to 100 times 20 ms, or 2 seconds, because a killed process does not vanish at the
  // moment of the signal.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = gone_or_zombie();
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived its bounded run";
}

TEST(ProbesTest, ToneMapSIMD) {
  struct Case {
    std::string rules;
    bool want;
  };
  // The filter must match by its whole name, so tonemapxl does not count, and output from a run
  // that exits with 1 is not believed even when it lists the filter.
  const std::vector<Case> cases = {
      {"0|-filters| ... tonemapx          V->V       SIMD tone mapping\\n\n", true},
      {"0|-filters| ... tonemapxl         V->V       longer name\\n\n", false},
      {"1|-filters| ... tonemapx          V->V       failed run\\n\n", false},
  };
  for (const auto& c : cases) {
    FakeFFmpeg ff(c.rules);
    EXPECT_EQ(ToneMapSIMD(base::Context::Background(), ff.bin), c.want) << c.rules;
  }
  EXPECT_FALSE(ToneMapSIMD(base::Context::Background(), "/nonexistent/ffmpeg"));
}

TEST(ProbesTest, SampleEncodersFallBack) {
  // Without libsvtav1 the AV1 sample comes from libaom-av1; a codec without any encoder has no
  // sample and is never decoder-tested.
  TempDir dir;
  FakeFFmpeg ff("0|-c:v libx264 \n0|-c:v libaom-av1 \n0|-hwaccel cuda\n");
  LogLines log;
  auto samples =
      internal::MakeDecodeSamples(base::Context::Background(), ff.bin, dir.Path(), log.AsLogger());
  EXPECT_EQ(samples, (internal::Samples{{"av1", dir / "av1.mkv"}, {"h264", dir / "h264.mkv"}}));
  EXPECT_THAT(log.All(), HasSubstr("encoder=libsvtav1"));
  // The result follows the order of testing, h264 before av1, and not the order of the sample map.
  // The "-hwaccel cuda" rule accepts any codec, so just the missing samples limit the list.
  EXPECT_THAT(internal::ProbeDecoders(base::Context::Background(), ff.bin, "nvenc", samples,
                                      log.AsLogger(), ""),
              ElementsAre("h264", "av1"));
  // Making a sample also mentions hevc.mkv, as its output. Only a decoder test has the file as
  // input, followed by -vf, so the longer text tells the two apart.
  EXPECT_THAT(ff.Argv(), Not(HasSubstr("hevc.mkv -vf")));
}

TEST(ProbesTest, CommandLines) {
  struct Case {
    std::vector<std::string> got;
    std::string want;
  };
  // An empty device falls back to /dev/dri/renderD128 for vaapi and adds no device option for qsv;
  // an empty pixel format means nv12. On qsv, vc1 names its decoder explicitly while vp8 leaves
  // the choice to ffmpeg.
  const std::vector<Case> cases = {
      {internal::ProbeArgsFormat("vaapi", "h264_vaapi", "", ""),
       "-y -hide_banner -loglevel error -t 1 -vaapi_device /dev/dri/renderD128 -f lavfi -i "
       "color=c=black:s=32x32:r=1 -an -vf format=nv12,hwupload -c:v h264_vaapi -f null -"},
      {internal::ProbeArgsFormat("qsv", "av1_qsv", "p010", ""),
       "-y -hide_banner -loglevel error -t 1 -f lavfi -i color=c=black:s=32x32:r=1 -an -vf "
       "format=p010 -c:v av1_qsv -f null -"},
      {internal::DecoderProbeArgs("qsv", "vc1", "s.mkv", ""),
       "-y -hide_banner -loglevel error -hwaccel qsv -hwaccel_output_format qsv -c:v vc1_qsv -i "
       "s.mkv -vf hwdownload,format=nv12 -f null -"},
      {internal::DecoderProbeArgs("qsv", "vp8", "s.mkv", ""),
       "-y -hide_banner -loglevel error -hwaccel qsv -hwaccel_output_format qsv -i s.mkv -vf "
       "hwdownload,format=nv12 -f null -"},
      {internal::DecoderProbeArgs("vaapi", "h264", "s.mkv", ""),
       "-y -hide_banner -loglevel error -hwaccel vaapi -hwaccel_device /dev/dri/renderD128 "
       "-hwaccel_output_format vaapi -i s.mkv -vf hwdownload,format=nv12 -f null -"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& a : c.got) got += (got.empty() ? "" : " ") + a;
    EXPECT_EQ(got, c.want);
  }
}

TEST(SelectEncoderTest, Table) {
  struct Case {
    std::string codec, accel, want, warning;
  };
  // An empty accelerator and "sw" both mean software, without a warning. An accelerator that
  // cannot encode the codec, or an unknown name such as cuda, falls back to the software encoder.
  // An unknown codec becomes copy, and codec names are case-sensitive, so "H264" is unknown.
  const std::vector<Case> cases = {
      {"h264", "", "libx264", ""},
      {"hevc", "", "libx265", ""},
      {"hevc", "sw", "libx265", ""},
      {"av1", "", "libsvtav1", ""},
      {"h264", "vaapi", "h264_vaapi", ""},
      {"hevc", "qsv", "hevc_qsv", ""},
      {"av1", "nvenc", "av1_nvenc", ""},
      {"h264", "videotoolbox", "h264_videotoolbox", ""},
      {"copy", "qsv", "copy", ""},
      {"av1", "videotoolbox", "libsvtav1",
       "level=WARN msg=\"hw encoder not supported for codec, falling back to sw\" codec=av1 "
       "hw=videotoolbox sw_encoder=libsvtav1"},
      {"h264", "cuda", "libx264",
       "level=WARN msg=\"hw encoder not supported for codec, falling back to sw\" codec=h264 "
       "hw=cuda sw_encoder=libx264"},
      {"vp9", "vaapi", "copy", "level=WARN msg=\"unknown codec, falling back to copy\" codec=vp9"},
      {"H264", "qsv", "copy", "level=WARN msg=\"unknown codec, falling back to copy\" codec=H264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " on " + c.accel);
    LogLines log;
    EXPECT_EQ(SelectEncoder(c.codec, c.accel, log.AsLogger()), c.want);
    if (c.warning.empty()) {
      // A normal choice must log nothing at all, not merely no warning.
      EXPECT_THAT(log.lines, IsEmpty());
    } else {
      EXPECT_THAT(log.All(), HasSubstr(c.warning));
    }
  }
}

// The nodes keep their order and are passed through unchanged, even the unusable one. videotoolbox
// has no node, so it is appended as an entry whose path is its own name, with its capabilities
// copied in. nvenc, which only encodes HEVC here, and qsv add no entry.
TEST(SessionDevicesTest, PseudoDevicesFollowNodes) {
  std::vector<Device> nodes = {{.path = "/dev/dri/renderD128", .usable = true},
                               {.path = "/dev/dri/renderD129"}};
  std::map<std::string, Capabilities> caps = {
      {"videotoolbox", {.encoders = {"h264", "hevc"}, .decoders = {"hevc"}, .hevc10 = true}},
      {"nvenc", {.encoders = {"hevc"}}},
      {"qsv", {.encoders = {"h264"}}},
  };
  auto got = SessionDevices(nodes, caps);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], nodes[0]);
  EXPECT_EQ(got[1], nodes[1]);
  EXPECT_EQ(got[2], (Device{.path = "videotoolbox",
                            .accel = "videotoolbox",
                            .usable = true,
                            .encoders = {"h264", "hevc"},
                            .decoders = {"hevc"},
                            .hevc10 = true}));
}

// A device always writes its flags but drops empty texts and lists, whereas Capabilities drops
// false flags as well. Reading must therefore treat a missing key as the default, which the round
// trip of a partly filled device checks. The keys come out in alphabetical order, as
// nlohmann::json sorts them.
TEST(JSONTest, OmittedKeys) {
  EXPECT_EQ(nlohmann::json(Device{.path = "/dev/dri/renderD128"}).dump(),
            R"({"av1":false,"hevc10":false,"path":"/dev/dri/renderD128","qvbr":false,)"
            R"("tonemap_opencl":false,"usable":false})");
  EXPECT_EQ(nlohmann::json(Capabilities{.encoders = {"h264"}}).dump(), R"({"encoders":["h264"]})");
  Device d{.path = "nvenc", .accel = "nvenc", .usable = true, .encoders = {"h264"}, .qvbr = true};
  EXPECT_EQ(nlohmann::json(d).get<Device>(), d);
  // With no node chosen, the path falls back to the usual first render node instead of being
  // empty.
  EXPECT_EQ(Devices{}.VAAPIPath(), "/dev/dri/renderD128");
}

}  // namespace
}  // namespace salverin::media::hwaccel
