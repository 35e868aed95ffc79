#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// The processes of a group that are still alive: a zombie whose parent is not this process has
// been killed already and only waits for the system's init to reap it.
int LiveMembers(pid_t pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(entry.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// True once the group has no live process (polling for up to a second); with strict, once the
// group id is gone from the process table altogether.
bool GroupGone(pid_t pgid, bool strict) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (strict ? (::kill(-pgid, 0) != 0 && errno == ESRCH) : LiveMembers(pgid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessTest, CancelKillsTheWholeGroup) {
  struct Case {
    const char* name;
    Command cmd;
    // The leader is reaped by Wait; an orphaned grandchild by the system's init, which some
    // containers lack, so there only a killed zombie may remain.
    bool strict;
  };
  Command sleep60;
  sleep60.program = "sleep";
  sleep60.args = {"60"};
  const Case cases[] = {
      {"plain", sleep60, true},
      {"with a grandchild", Sh("sleep 60 & sleep 60; wait"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto p = Process::Start(ctx, c.cmd);
    ASSERT_TRUE(p) << p.error().Message();
    pid_t pgid = (*p)->Pgid();
    EXPECT_EQ(::getpgid((*p)->Pid()), pgid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread canceller([&] { cancel(); });
    auto st = (*p)->Wait();
    canceller.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(st->String(), "signal: killed");
    EXPECT_TRUE(GroupGone(pgid, c.strict));
  }
}

// Two children joined by a pipe the caller made: the writer's output is the reader's input, and
// the reader sees the end once the writer exits and the caller closed its copies.
TEST(ProcessTest, ChildrenJoinedByAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto writer =
      Process::Start(Context::Background(),
                     {.program = "sh", .args = {"-c", "echo one; echo two"}, .stdout_fd = fds[1]});
  ASSERT_TRUE(writer) << writer.error().Message();
  auto reader =
      Process::Start(Context::Background(), {.program = "wc", .args = {"-l"}, .stdin_fd = fds[0]});
  ASSERT_TRUE(reader) << reader.error().Message();
  ::close(fds[0]);
  ::close(fds[1]);
  auto out = (*reader)->ReadAll();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(0, out->find_first_of(" \n")), "2");
  EXPECT_TRUE((*writer)->Wait()->Success());
  EXPECT_TRUE((*reader)->Wait()->Success());
}

TEST(ProcessTest, StderrToADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto p = Process::Start(
      Context::Background(),
      {.program = "sh", .args = {"-c", "echo out; echo err >&2"}, .stderr_fd = fds[1]});
  ASSERT_TRUE(p) << p.error().Message();
  ::close(fds[1]);
  std::string err;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(fds[0]);
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(*(*p)->ReadAll(), "out\n");
  EXPECT_TRUE((*p)->Wait()->Success());
  EXPECT_EQ((*p)->StderrTail(), "");
}

TEST(ProcessTest, StartOnEndedContextFails) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto p = Process::Start(ctx, Sh("true"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrCanceled));
}

TEST(ProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    Command c;
    c.program = "sleep";
    c.args = {"60"};
    auto p = Process::Start(Context::Background(), c);
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
  }
  // Reaped, not a zombie: the id is gone at once.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, ChildrenOfListsLiveChildren) {
  Command c;
  c.program = "sleep";
  c.args = {"60"};
  pid_t pid;
  {
    auto p = Process::Start(Context::Background(), c);
    ASSERT_TRUE(p);
    pid = (*p)->Pid();
    auto kids = ChildrenOf(::getpid());
    EXPECT_NE(std::find(kids.begin(), kids.end(), pid), kids.end());
    // A process that has none (the sleep) gets an empty list.
    EXPECT_TRUE(ChildrenOf(pid).empty());
  }
  auto kids = ChildrenOf(::getpid());
  EXPECT_EQ(std::find(kids.begin(), kids.end(), pid), kids.end());
}

TEST(ProcessTest, StderrFloodKeepsOnlyTheTail) {
  // 1 MiB of "x" and a marker at the end, with nobody reading until the child has finished.
  Command c = Sh("head -c 1048576 /dev/zero | tr '\\000' x >&2; printf END >&2; echo done");
  c.stderr_tail_bytes = 1000;
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->status.Success());
  EXPECT_EQ(out->out, "done\n");
  ASSERT_EQ(out->err_tail.size(), 1000u);
  EXPECT_EQ(out->err_tail, std::string(997, 'x') + "END");

  c.stderr_tail_bytes = 0;
  out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err_tail, "");
}

TEST(ProcessTest, ReadLine) {
  auto p = Process::Start(Context::Background(), Sh("printf 'a\\nb\\r\\n\\nlast'"));
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  for (;;) {
    auto line = (*p)->ReadLine();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("a", "b\r", "", "last"));
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(ProcessTest, ReadLineLimit) {
  // A line of exactly the limit passes; one byte more is an error, after which reading goes on
  // with the next line. The last over-long line has no line feed at all.
  std::string script =
      "head -c 65536 /dev/zero | tr '\\000' a; echo; "
      "head -c 65537 /dev/zero | tr '\\000' b; echo; echo ok; "
      "head -c 300000 /dev/zero | tr '\\000' c";
  auto p = Process::Start(Context::Background(), Sh(script));
  ASSERT_TRUE(p);
  auto l1 = (*p)->ReadLine();
  ASSERT_TRUE(l1 && *l1);
  EXPECT_EQ(**l1, std::string(65536, 'a'));
  auto l2 = (*p)->ReadLine();
  ASSERT_FALSE(l2);
  EXPECT_TRUE(Is(l2.error(), ErrLineTooLong));
  auto l3 = (*p)->ReadLine();
  ASSERT_TRUE(l3 && *l3);
  EXPECT_EQ(**l3, "ok");
  auto l4 = (*p)->ReadLine();
  ASSERT_FALSE(l4);
  EXPECT_TRUE(Is(l4.error(), ErrLineTooLong));
  auto end = (*p)->ReadLine();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE((*p)->Wait());
}

TEST(ProcessTest, ReadInBlocksAfterALine) {
  auto p = Process::Start(Context::Background(), Sh("printf 'head\\nbody'"));
  ASSERT_TRUE(p);
  auto head = (*p)->ReadLine();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, "head");
  std::string rest;
  char buf[3];
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "body");
  EXPECT_TRUE((*p)->Wait());
}

TEST(ProcessTest, Environment) {
  ASSERT_EQ(::setenv("KAVRIN_PROCESS_TEST", "parent", 1), 0);
  Command inherit;
  inherit.program = "env";
  inherit.env_add = {"KAVRIN_PROCESS_TEST=first", "EXTRA=1", "KAVRIN_PROCESS_TEST=second"};
  auto out = base::Run(Context::Background(), inherit);
  ASSERT_TRUE(out);
  EXPECT_THAT(out->out, HasSubstr("\nKAVRIN_PROCESS_TEST=second\n"));
  EXPECT_THAT(out->out, Not(HasSubstr("KAVRIN_PROCESS_TEST=parent")));
  EXPECT_THAT(out->out, Not(HasSubstr("KAVRIN_PROCESS_TEST=first")));
  EXPECT_THAT(out->out, HasSubstr("EXTRA=1\n"));
  EXPECT_THAT(out->out, HasSubstr("PATH="));  // the rest of the parent's environment

  Command replace;
  replace.program = "env";  // found through our PATH: the new environment names none
  replace.env = std::vector<std::string>{"A=1", "B=2"};
  replace.env_add = {"A=3"};
  out = base::Run(Context::Background(), replace);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "B=2\nA=3\n");
  ::unsetenv("KAVRIN_PROCESS_TEST");
}

TEST(ProcessTest, ExitStatus) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
    const char* check;  // CheckExit's message, "" for success
  };
  const Case cases[] = {
      {"true", 0, 0, "exit status 0", ""},
      {"echo '  boom ' >&2; exit 1", 1, 0, "exit status 1", "exit status 1: boom"},
      {"exit 3", 3, 0, "exit status 3", "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated", "signal: terminated"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = base::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    EXPECT_EQ(out->status.String(), c.text);
    auto st = CheckExit(*out);
    if (*c.check == '\0') {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.check);
    }
  }
}

TEST(ProcessTest, StartFailures) {
  struct Case {
    Command cmd;
    std::string message;
  };
  Command missing;
  missing.program = "kavrin-no-such-program";
  Command missing_path;
  missing_path.program = "/nonexistent/program";
  // A file without any execute bit (even root may not run it).
  std::string plain = (std::filesystem::temp_directory_path() /
                       ("kavrin-process-test-" + std::to_string(::getpid())))
                          .string();
  { std::ofstream(plain) << "data\n"; }
  ::chmod(plain.c_str(), 0644);
  Command no_exec;
  no_exec.program = plain;
  Command bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-folder";
  Command no_path;
  no_path.program = "sh";
  no_path.env = std::vector<std::string>{"PATH=/nonexistent-folder:relative/bin"};
  const Case cases[] = {
      {missing, "exec: \"kavrin-no-such-program\": executable file not found in $PATH"},
      {missing_path, "exec: \"/nonexistent/program\": no such file or directory"},
      {no_exec, "exec: \"" + plain + "\": permission denied"},
      {bad_dir, "start \"sh\": folder \"/nonexistent-folder\": no such file or directory"},
      {no_path, "exec: \"sh\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    auto out = base::Run(Context::Background(), c.cmd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
  }
  std::filesystem::remove(plain);
}

TEST(ProcessTest, FolderAndInput) {
  Command pwd;
  pwd.program = "pwd";
  pwd.dir = "/";
  auto out = base::Run(Context::Background(), pwd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/\n");

  Command cat;
  cat.program = "cat";
  cat.stdin_data = std::string(300000, 'z');
  out = base::Run(Context::Background(), cat);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, *cat.stdin_data);

  // A child that ignores a large input must neither hang nor take the test down with SIGPIPE.
  Command ignore = Sh("exit 0");
  ignore.stdin_data = std::string(4 << 20, 'y');
  out = base::Run(Context::Background(), ignore);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.Success());

  // Without input the child reads an empty stream, not the test's own standard input.
  out = base::Run(Context::Background(), Sh("wc -c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "0\n");
}

TEST(ProcessTest, NoDescriptorLeaks) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = ::fcntl(fd, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  auto out = base::Run(Context::Background(), Sh("[ -e /proc/self/fd/" + std::to_string(high) +
                                                 " ] && echo leaked; true"));
  ::close(high);
  ::close(fd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "");
}

TEST(ProcessTest, WaitWithoutReadingDoesNotHang) {
  Command c = Sh("head -c 10000000 /dev/zero");
  auto p = Process::Start(Context::Background(), c);
  ASSERT_TRUE(p);
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  auto again = (*p)->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), st->String());
}

// A reader thread keeps reading lines while another thread kills and waits for the child: the
// wait must not pull the pipe or the buffer out from under the reader.
TEST(ProcessTest, WaitWhileAnotherThreadReadsLines) {
  for (int round = 0; round < 20; ++round) {
    auto p = Process::Start(Context::Background(), Sh("while :; do echo line; done"));
    ASSERT_TRUE(p) << p.error().Message();
    int lines = 0;
    std::thread reader([&] {
      while (auto line = (*p)->ReadLine()) {
        if (!*line) break;
        ++lines;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    (void)(*p)->Signal(SIGKILL);
    EXPECT_TRUE((*p)->Wait());
    reader.join();
  }
}

TEST(ProcessTest, PauseAndResume) {
  auto p = Process::Start(Context::Background(), Sh("echo one; sleep 60"));
  ASSERT_TRUE(p);
  auto one = (*p)->ReadLine();
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE((*p)->Signal(SIGSTOP));
  EXPECT_TRUE((*p)->Signal(SIGCONT));
  (*p)->Kill();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  auto late = (*p)->Signal(SIGCONT);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Message(), HasSubstr("already finished"));
  EXPECT_TRUE(Is(late.error(), ErrProcessFinished));
}

TEST(ProcessTest, StdoutNotCaptured) {
  Command c = Sh("echo hidden; echo shown >&2");
  c.capture_stdout = false;
  auto out = base::Run(Context::Background(), c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(out->err_tail, "shown\n");
}

}  // namespace
}  // namespace base
