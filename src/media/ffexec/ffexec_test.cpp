/*
 * Tests the ffexec helpers from the smallest piece up to whole encodes. The parser tests feed
 * canned progress lines through a fake input whose clock moves with the line being read, so they
 * need neither a process nor waiting. Other tests work on a scratch folder or run small system
 * programs that exit, get killed or print their niceness. The last group builds on the file
 * fixture, encodes a clip generated once for the suite and is skipped where ffmpeg is not found.
 * Its hooks hand the process id to the test, which then observes the process from outside.
 */
#include "media/ffexec/ffexec.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/testing.h"

namespace salverin::media::ffexec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- progress parsing ----

struct FakeInput {
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> at;  // the clock when each line is read
  size_t next = 0;
  std::chrono::steady_clock::time_point now{};
  // The returned function holds a pointer to this object, as does the one from Clock, so the
  // FakeInput must stay in place and alive while a parser uses them.
  LineSource Source() {
    return [this]() -> base::Result<std::optional<std::string>> {
      if (next >= lines.size()) return std::optional<std::string>();
      // Time moves only when a line is read, so a parser asking the clock afterwards sees the time
      // planned for that line. lines and at must have equal length.
      now = std::chrono::steady_clock::time_point(at[next]);
      return std::optional<std::string>(lines[next++]);
    };
  }
  SteadyNow Clock() {
    return [this] { return now; };
  }
};

// One block per entry: {time in ms, block lines}.
FakeInput Blocks(std::vector<std::pair<int, std::vector<std::string>>> blocks) {
  FakeInput in;
  for (auto& [ms, lines] : blocks) {
    for (auto& l : lines) {
      in.lines.push_back(l);
      in.at.push_back(std::chrono::milliseconds(ms));
    }
  }
  return in;
}

// Blocks arrive every 500 ms from 0 to 2500 ms with frames 0 to 50. A second must have passed
// since the last report, so 0, 1000 and 2000 ms give frames 0, 20 and 40. The end block at 2600 ms
// comes 600 ms after the last report but is let through, giving 70.
TEST(ParseProgress, OneCallPerSecondPlusEnd) {
  std::vector<std::pair<int, std::vector<std::string>>> blocks;
  for (int i = 0; i < 6; ++i) {
    blocks.push_back({i * 500, {"frame=" + std::to_string(i * 10), "progress=continue"}});
  }
  blocks.push_back({2600, {"frame=70", "progress=end"}});
  FakeInput in = Blocks(blocks);
  std::vector<int64_t> frames;
  auto st = ParseProgress(
      in.Source(),
      [&](const Progress& p) {
        frames.push_back(p.frame);
        return base::Ok();
      },
      in.Clock());
  ASSERT_TRUE(st);
  EXPECT_EQ(frames, (std::vector<int64_t>{0, 20, 40, 70}));
}

// The first total_size is one above INT64_MAX and the second one below INT64_MIN; both are clamped
// to the nearest limit. N/A reads as 0, which in the second block also replaces the earlier speed
// of 1.5. An unknown key and a line without an equals sign change nothing. The second block comes
// after 100 ms and is reported because it is the end.
TEST(ParseProgress, Values) {
  FakeInput in = Blocks(
      {{0,
        {"frame=12", "fps=N/A", "speed=1.5x", "total_size=9223372036854775808",
         "out_time_ms=2500000", "bitrate=1kbits/s", "noequals", "progress=continue"}},
       {100, {"fps=29.97", "speed=N/A", "total_size=-9223372036854775809", "progress=end"}}});
  std::vector<Progress> got;
  ASSERT_TRUE(ParseProgress(
      in.Source(),
      [&](const Progress& p) {
        got.push_back(p);
        return base::Ok();
      },
      in.Clock()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Progress{12, 0, INT64_MAX, 2500000, 1.5, 0}));
  EXPECT_DOUBLE_EQ(got[0].OutTimeS(), 2.5);
  // Values persist from block to block; only present keys change.
  EXPECT_EQ(got[1], (Progress{12, 29.97, INT64_MIN, 2500000, 0, 0}));
}

TEST(ParseProgress, CallbackErrorStopsReading) {
  FakeInput in = Blocks({{0, {"progress=continue"}}, {5000, {"progress=end"}}});
  int calls = 0;
  auto st = ParseProgress(
      in.Source(),
      [&](const Progress&) -> base::Status {
        ++calls;
        return base::Error("enough");
      },
      in.Clock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(calls, 1);
  // One line consumed shows that the parser returned the error at once and did not drain the
  // stream.
  EXPECT_EQ(in.next, 1u);
}

TEST(ProgressJSON, KeysAndPct) {
  nlohmann::json j = Progress{1, 2.5, 3, 4, 1.25, 0};
  // nlohmann::json keeps object keys sorted, so the text has a fixed order that differs from that
  // of the fields.
  EXPECT_EQ(j.dump(), R"({"fps":2.5,"frame":1,"out_time_ms":4,"speed":1.25,"total_size":3})");
  j = Progress{0, 0, 0, 0, 0, 50};
  EXPECT_EQ(j["pct"], 50.0);
  EXPECT_EQ(j.get<Progress>(), (Progress{0, 0, 0, 0, 0, 50}));
}

// ---- error tail and outputs ----

TEST(StderrTail, KeepsLastBytes) {
  StderrTail t(4096);
  std::string big(5000, 'a');
  // The marker sits at index 904, the first of the last 4096 bytes. A tail cut one byte wrong
  // would either lose the X or gain an "a" in front of it.
  big.replace(big.size() - 4096, 1, "X");
  t.Write(big.substr(0, 3000));
  EXPECT_EQ(t.Write(big.substr(3000)), 2000u);
  EXPECT_EQ(t.String(), big.substr(big.size() - 4096));
  StderrTail none(0);
  none.Write("abc");
  EXPECT_EQ(none.String(), "");

  EXPECT_TRUE(t.Wrap(base::Ok()));
  StderrTail small(16);
  small.Write("bad input\n");
  auto err = small.Wrap(base::Status(base::Error("exit status 1")));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "ffmpeg: exit status 1\nstderr: bad input\n");
  EXPECT_EQ((Error{base::Error("exit status 1"), ""}.Message()), "ffmpeg: exit status 1");
  const Error* detail = base::As<Error>(err.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->stderr_text, "bad input\n");
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name are both in the path, so tests running at the same time
    // in several processes do not share a folder.
    dir_ =
        fs::temp_directory_path() / ("ffexec-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      out.push_back(fs::relative(e.path(), dir_).string());
    }
    // Directory iteration has no set order; sorting lets the tests compare whole lists, with a
    // folder ahead of what it holds.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// The random part goes before the last extension, so the temporary name still ends in the one
// ffmpeg picks the container by. For film.tar.gz that is .gz alone. The dot in the folder x.d is
// not taken for an extension: plain has none, so its temporary name ends with the digits.
TEST_F(FilesTest, TemporaryNames) {
  struct Case {
    std::string final_path, pattern;
  } cases[] = {
      {"a/b/c.mp4", R"(a/b/c\.tmp\.[0-9a-f]{8}\.mp4)"},
      {"x.d/plain", R"(x\.d/plain\.tmp\.[0-9a-f]{8})"},
      {"film.tar.gz", R"(film\.tar\.tmp\.[0-9a-f]{8}\.gz)"},
  };
  for (const Case& c : cases) {
    auto outs = NewOutputs({(dir_ / c.final_path).string()});
    ASSERT_TRUE(outs);
    std::string rel = fs::relative(outs->Temp()[0], dir_).string();
    EXPECT_TRUE(RE2::FullMatch(rel, c.pattern)) << rel;
  }
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
}

TEST_F(FilesTest, CommitAndDiscard) {
  auto outs = NewOutputs({(dir_ / "one.mkv").string(), (dir_ / "two.srt").string()});
  ASSERT_TRUE(outs);
  std::ofstream(outs->Temp()[0]) << "1";
  // The second temporary file is missing: the first is renamed, then the failure cleans up.
  auto st = outs->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rename output: ")) << st.error().Message();
  // Commit does not undo renames already made: one.mkv stays under its final name.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"one.mkv"}));

  auto again = NewOutputs({(dir_ / "three.mkv").string()});
  std::ofstream(again->Temp()[0]) << "3";
  again->Discard();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"one.mkv"}));

  // A folder that cannot be made.
  std::ofstream(dir_ / "file") << "x";
  auto bad = NewOutputs({(dir_ / "file" / "sub" / "out.mp4").string()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("create output dir: "));
}

TEST(InputPath, AbsoluteAndClean) {
  EXPECT_EQ(InputPath("/media/../media/./a:b.mkv"), "file:/media/a:b.mkv");
  EXPECT_EQ(InputPath("-i"), "file:" + fs::current_path().string() + "/-i");
  EXPECT_EQ(MaxPixelsArgs(), (std::vector<std::string>{"-max_pixels", "35389440"}));
}

TEST(InputArgs, LocalFilesOnly) {
  using Args = std::vector<std::string>;
  std::string cwd = fs::current_path().string();
  // A path counts as already prefixed when a slash follows "file:". file:film.mkv is taken as a
  // plain name in the current folder, and so is the http address, whose double slash shrinks to
  // one when the path is cleaned.
  const std::pair<std::string, std::string> cases[] = {
      {"/m/../m/film.mkv", "file:/m/film.mkv"},
      {"file:/m/./film.mkv", "file:/m/film.mkv"},
      {"http://host/x.m3u8", "file:" + cwd + "/http:/host/x.m3u8"},
      {"file:film.mkv", "file:" + cwd + "/file:film.mkv"},
      {"-i", "file:" + cwd + "/-i"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(InputArgs(path), (Args{"-protocol_whitelist", "file,pipe", "-i", want})) << path;
  }
}

TEST(Signal, NotStartedOrReaped) {
  auto cmd = Command(base::Context::Background(), "true", {});
  EXPECT_TRUE(base::Is(Signal(*cmd, SIGCONT).error(), ErrProcessDone));
  ASSERT_TRUE(cmd->Start());
  ASSERT_TRUE(cmd->Wait());
  auto st = Signal(*cmd, SIGKILL);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrProcessDone)) << st.error().Message();
}

// A context's niceness reaches the process and what it starts, and only ever raises it.
// A program killed from outside is told apart from one that failed, one stopped by another
// signal and one its caller's context ended.
TEST(KilledFromOutside, OnlyAnOutsideKill) {
  struct Case {
    std::string name;
    std::string script;
    base::Duration cancel_after;  // zero: never
    bool want;
  };
  // SIGKILL ends the shell in the first and the last case, once from its own script and once
  // through the context, so the signal alone cannot decide the answer.
  const Case cases[] = {
      {"killed", "kill -KILL $$", {}, true},
      {"failed", "exit 1", {}, false},
      {"terminated", "kill -TERM $$", {}, false},
      {"the context ended it", "sleep 30", 200ms, false},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper;
    if (c.cancel_after > base::Duration::zero()) {
      stopper = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancel_after);
        cancel();
      });
    }
    auto st = RunCollect(ctx, "/bin/sh", {"-c", c.script});
    // Joined before the first ASSERT can leave the function: destroying a joinable thread would
    // end the whole test program.
    if (stopper.joinable()) stopper.join();
    // The run's error is complete by now. Cancelling before it is judged shows that the verdict
    // rests on what the run recorded, not on the context's later state: the first case must still
    // give true.
    cancel();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(KilledFromOutside(st.error()), c.want) << c.name << ": " << st.error().Message();
    // Wrapped by a step, it still reads the same.
    EXPECT_EQ(KilledFromOutside(base::Wrap(st.error(), "transcode")), c.want) << c.name;
  }
  EXPECT_FALSE(KilledFromOutside(base::Error("ffmpeg: signal: killed")));
}

TEST(Niceness, CarriedByTheContext) {
  // getpriority can return -1 as a real niceness, so errno, cleared first, is what tells a
  // failure.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  struct Case {
    std::string name;
    std::optional<int> nice;  // the context's; none: a context without one
    int want;
  };
  const Case cases[] = {
      {"none", std::nullopt, ours},
      {"raised", std::min(19, ours + 7), std::min(19, ours + 7)},
      {"not lowered", ours - 1, ours},
  };
  for (const Case& c : cases) {
    base::Context ctx = base::Context::Background();
    if (c.nice) ctx = WithNiceness(ctx, *c.nice);
    auto [child, cancel] = base::WithCancel(ctx);
    // The process reads its own niceness once it has been started, then its child's.
    Collected got;
    // Field 19 of a process's stat file under /proc is its niceness. The sleep leaves time for the
    // value to be set after the start. The inner script stands in single quotes, so its $$ is
    // expanded by the inner shell to that shell's own id.
    auto st = RunCollect(child, "/bin/sh",
                         {"-c",
                          "sleep 0.3; cut -d' ' -f19 /proc/$$/stat; "
                          "sh -c 'cut -d\" \" -f19 /proc/$$/stat'"},
                         {}, &got, true);
    cancel();
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    std::istringstream lines(got.stdout_text);
    int own = -100, started = -100;
    lines >> own >> started;
    EXPECT_EQ(own, c.want) << c.name << ": " << got.stdout_text;
    EXPECT_EQ(started, c.want) << c.name << ": " << got.stdout_text;
  }
}

TEST(Run, ArgumentsAndInputPlacement) {
  std::string logged;
  Logger logger = [&](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    if (msg != "ffmpeg command") return;
    EXPECT_EQ(level, base::log::Level::kDebug);
    for (const auto& a : attrs) {
      if (a.key == "args") logged = std::get<std::string>(a.value.Get());
    }
  };
  // The empty element after the first -i gets the input. The leading one follows no -i and the
  // last belongs to a second input, so both stay empty; hence the leading space and the two spaces
  // after the second -i in the logged line.
  std::vector<std::string> args = {"", "-i", "", "-x", "-i", ""};
  auto dir = fs::temp_directory_path() / ("ffexec-args-" + std::to_string(::getpid()));
  // false ignores its arguments, prints nothing and exits with 1, so no ffmpeg is needed and the
  // message has no stderr part.
  auto st = ffexec::Run(base::Context::Background(), "false", "/in/../in/film.mkv",
                        (dir / "out.mkv").string(), nullptr, args, logger);
  ASSERT_FALSE(st);
  EXPECT_EQ(args, (std::vector<std::string>{"", "-i", "", "-x", "-i", ""}));
  EXPECT_TRUE(RE2::FullMatch(
      logged,
      R"( -protocol_whitelist file,pipe -i file:/in/film\.mkv -x -i  .*/out\.tmp\.[0-9a-f]{8}\.mkv)"))
      << logged;
  EXPECT_EQ(st.error().Message(), "ffmpeg: exit status 1");
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// ---- real ffmpeg ----

class RunTest : public FilesTest {
 protected:
  // Without ffmpeg, source stays null, which is what SetUp goes by to skip a test. The clip has 5
  // seconds at 25 frames a second, and OutputAppearsOnlyOnSuccess relies on the resulting 125
  // frames.
  static void SetUpTestSuite() {
    if (!base::LookPath("ffmpeg")) return;
    source = new std::string(
        (fs::temp_directory_path() / ("ffexec-src-" + std::to_string(::getpid()) + ".mkv"))
            .string());
    auto r =
        base::Run(base::Context::Background(),
                  {.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=duration=5:size=160x120:rate=25", "-c:v", "ffv1", *source}});
    ASSERT_TRUE(r && r->status.Success());
  }
  static void TearDownTestSuite() {
    if (source) fs::remove(*source);
    delete source;
    source = nullptr;
  }
  void SetUp() override {
    if (!source) GTEST_SKIP() << "ffmpeg is needed";
    FilesTest::SetUp();
  }
  // An x264 encode of the source; realtime when slow is set.
  static std::vector<std::string> Args(bool slow = false) {
    std::vector<std::string> a = {"-v", "error", "-y"};
    // -re is an input option, so it must come before -i. It makes ffmpeg read at the clip's own
    // rate, which stretches the encode to about 5 seconds and leaves time to pause or end it.
    if (slow) a.push_back("-re");
    for (const char* s :
         {"-i", "", "-c:v", "libx264", "-preset", "ultrafast", "-progress", "pipe:1", "-nostats"}) {
      a.emplace_back(s);
    }
    return a;
  }
  static inline std::string* source = nullptr;
};

TEST_F(RunTest, OutputAppearsOnlyOnSuccess) {
  std::string out = (dir_ / "a" / "b" / "c.mp4").string();
  std::vector<std::vector<std::string>> seen;
  std::vector<Progress> reports;
  auto st = ffexec::Run(
      base::Context::Background(), "ffmpeg", *source, out,
      [&](const Progress& p) {
        reports.push_back(p);
        seen.push_back(Tree());
        return base::Ok();
      },
      Args());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a", "a/b", "a/b/c.mp4"}));
  ASSERT_FALSE(seen.empty());
  for (const auto& tree : seen) {
    // The two folders and one temporary file. The snapshots are taken inside the callback, so
    // before the rename, even for the final report.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_TRUE(RE2::FullMatch(tree[2], R"(a/b/c\.tmp\.[0-9a-f]{8}\.mp4)"));
  }
  EXPECT_EQ(reports.back().frame, 125);
  EXPECT_NEAR(reports.back().OutTimeS(), 5, 0.1);
}

TEST_F(RunTest, FailureCarriesBoundedTail) {
  std::string out = (dir_ / "out.mp4").string();
  auto args = Args();
  // A filter graph error that names a long option value, so the error output is long.
  args.insert(args.end(), {"-vf", "scale=" + std::string(6000, 'w')});
  auto st = ffexec::Run(base::Context::Background(), "ffmpeg", *source, out, nullptr, args);
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  size_t at = msg.find("\nstderr: ");
  ASSERT_NE(at, std::string::npos) << msg;
  // 9 is the length of the separator searched for, line feed included, so the tail alone is
  // measured.
  EXPECT_LE(msg.size() - at - 9, 4096u);
  const Error* detail = base::As<Error>(st.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->err.Message(), "exit status 1");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RunTest, FailingCallbackKillsGroupAndCleansUp) {
  std::string out = (dir_ / "out.mp4").string();
  pid_t pid = -1;
  SupervisorHook spy = [&](Cmd& cmd) -> StopFunc {
    pid = cmd.Pid();
    return [] {};
  };
  auto st = ffexec::Run(base::Context::Background(), "ffmpeg", *source, out,
                        [](const Progress&) -> base::Status { return base::Error("viewer left"); },
                        Args(true), {}, {Supervise(spy)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transcode stopped: viewer left");
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and tests whether the group, named by the negated id, has a member.
  // The check above matters: with pid still -1 this would ask about process 1.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(fs::is_empty(dir_));
}

using base::testing::ProcState;

// Polls every 10 ms. The call after the deadline catches a condition that came true during the
// last sleep, and means pred is asked at least once, even with a limit of 0.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(RunTest, YieldPausesAndResumes) {
  std::string out = (dir_ / "out.mkv").string();
  std::atomic<bool> busy{true};
  std::atomic<pid_t> pid{-1};
  std::vector<bool> changes;
  std::mutex mu;
  std::thread observer([&] {
    // T is the state of a process stopped by a signal. The watcher asks once a second, so 2500 ms
    // leaves room for two turns.
    ASSERT_TRUE(Eventually([&] { return pid > 0 && ProcState(pid) == 'T'; }, 2500ms));
    busy = false;
    EXPECT_TRUE(Eventually([&] { return ProcState(pid) != 'T'; }, 2500ms));
  });
  SupervisorHook spy = [&](Cmd& cmd) -> StopFunc {
    pid = cmd.Pid();
    return [] {};
  };
  auto st =
      ffexec::Run(base::Context::Background(), "ffmpeg", *source, out, nullptr, Args(true), {},
                  {YieldWhile([&] { return busy.load(); },
                              [&](bool paused) {
                                std::lock_guard lock(mu);
                                changes.push_back(paused);
                              }),
                   Supervise(spy)});
  observer.join();
  ASSERT_TRUE(st) << st.error().Message();
  // Two entries in spite of repeated questions, since on_change hears of changes and not of
  // answers. The lock is not needed here because the watcher has ended by the time Run returns.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(RunTest, CancelWhilePausedKillsGroup) {
  std::string out = (dir_ / "out.mkv").string();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<pid_t> pid{-1};
  std::thread observer([&, cancel = cancel] {
    // Cancelling waits until the process is really stopped. A stopped process does not act on a
    // signal such as SIGTERM until it is resumed, but SIGKILL ends it as it is.
    EXPECT_TRUE(Eventually([&] { return pid > 0 && ProcState(pid) == 'T'; }, 2500ms));
    cancel();
  });
  SupervisorHook spy = [&](Cmd& cmd) -> StopFunc {
    pid = cmd.Pid();
    return [] {};
  };
  auto st = ffexec::Run(ctx, "ffmpeg", *source, out, nullptr, Args(true), {},
                        {YieldWhile([] { return true; }, nullptr), Supervise(spy)});
  observer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("ffmpeg: signal: killed")) << st.error().Message();
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace salverin::media::ffexec
