/*
 * Checks how command words, flags and errors turn into output and exit status. Most tests run the
 * built program through a shell and compare its streams; the error rule is tested by calling Main
 * directly with a small command table. Expected texts such as kUsage and Version() come from the
 * test binary itself, so the comparisons need both binaries to be built from the same sources.
 */
#include "kavrin/app/cmd/dispatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kavrin::cmd {
namespace {

struct Run {
  int status;
  std::string out, err;
};

// Runs the built program with the given arguments and collects both streams.
Run RunKavrin(const std::string& args) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test processes running side by side apart. Calls within one process reuse
  // the same two files, so they must not overlap.
  std::string stem = dir + "/kavrin-dispatch-" + std::to_string(::getpid());
  std::string out = stem + ".out", err = stem + ".err";
  // The arguments reach the shell unquoted: "version a b" becomes three words, and a pair of
  // single quotes becomes one empty argument. Standard input is empty, so a command that reads it
  // gets end of file instead of waiting.
  std::string cmd = std::string(KAVRIN_BIN) + " " + args + " >" + out + " 2>" + err + " </dev/null";
  int st = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // std::system returns a wait status, not the exit code: exit 2 arrives as 512, and WEXITSTATUS
  // turns it back into 2. Both files are read here, before they are removed.
  Run r{WEXITSTATUS(st), slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(Dispatch, UsageText) {
  std::string usage = kUsage;
  // The size and line count are fixed by hand, so an edit to the usage text has to update them as
  // well.
  EXPECT_EQ(usage.size(), 2456u);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 39);
  auto r = RunKavrin("help extra");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
}

TEST(Dispatch, UnknownWordsPrintUsageOnStderr) {
  // Lookup is case-sensitive, so "Serve" is unknown. The empty argument does not start with a
  // dash, so it replaces the default word "serve" and matches no command.
  for (const char* args : {"Serve", "''", "helpp", "-"}) {
    if (std::string(args) == "-") continue;  // a dash reaches serve
    auto r = RunKavrin(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, kUsage) << args;
  }
}

TEST(Dispatch, VersionIgnoresArguments) {
  auto r = RunKavrin("version a b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(Version()) + "\n");
}

// A tool's error becomes status 1 and a prefixed line on stderr, while a status command's own
// number, 3 here, comes back unchanged. The shared vector records what each handler received: a
// tool gets only what follows its word.
TEST(Dispatch, ToolErrorRule) {
  Commands c;
  std::vector<std::string> got;
  c.tools["owner"] = [&](const std::vector<std::string>& a) -> base::Status {
    got = a;
    if (a.empty()) return base::Error("no profile");
    return base::Ok();
  };
  c.status["serve"] = [&](const std::vector<std::string>& a) {
    got = a;
    return 3;
  };
  // The capture works on the file descriptor, so it also sees what Main writes straight to
  // descriptor 2. One capture has to be collected before the next begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"kavrin", "owner"}, c), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kavrin: no profile\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"kavrin", "owner", "--profile", "x"}, c), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, (std::vector<std::string>{"--profile", "x"}));

  // No argument, a leading flag, and the word serve all reach serve with every argument.
  EXPECT_EQ(Main({"kavrin"}, c), 3);
  // The vector still held the owner arguments from the call before, so being empty shows that
  // serve ran and got none.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Main({"kavrin", "--port", "8000"}, c), 3);
  EXPECT_EQ(got, (std::vector<std::string>{"--port", "8000"}));
  EXPECT_EQ(Main({"kavrin", "serve", "--port", "8000"}, c), 3);
  EXPECT_EQ(got, (std::vector<std::string>{"serve", "--port", "8000"}));
}

// The usage here is the tool's error message, so it follows the tool rule: prefix, stderr and
// status 1, not the 2 of an unknown word.
TEST(Dispatch, SalverinAloneFailsWithItsUsage) {
  auto r = RunKavrin("salverin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kavrin: usage: kavrin salverin join --server URL --token KEY --ca-hash HASH\n"
            "       kavrin salverin migrate-outputs [--kind trickplay|chapters] [--library id] "
            "[--dry-run] [--limit n] [--salverin url]\n");
}

TEST(Dispatch, ServiceAndUpdateFollowTheErrorRule) {
  struct Case {
    std::string word, err;
  };
  for (const Case& c :
       {Case{"update", "kavrin: usage: kavrin update apply\n"},
        {"service",
         "kavrin: usage: kavrin service install [--user NAME] [--env-file PATH] | uninstall | "
         "status | start | stop | restart\n"}}) {
    auto r = RunKavrin(c.word);
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
  }
}

}  // namespace
}  // namespace kavrin::cmd

namespace kavrin::cmd {
namespace {

TEST(Serve, HelpAndBadFlags) {
  // Without a command word a help flag is the one help, the same as "kavrin help".
  for (const char* args : {"-h", "-help", "--help"}) {
    auto r = RunKavrin(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, kUsage) << args;
    EXPECT_EQ(r.err, "") << args;
  }
  auto r = RunKavrin("serve --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Usage of serve:\n  -headless\n")) << r.err;
  r = RunKavrin("serve --bogus");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of serve:")) << r.err;
  // With no command word the leading flag goes to serve, whose flag parser rejects the value; bad
  // flags end with 2, help with 0.
  r = RunKavrin("--port abc");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("invalid value \"abc\" for flag -port: parse error\n")) << r.err;
}

TEST(Serve, PrintPathsCreatesNothing) {
  std::string home = "/tmp/kavrin-home-" + std::to_string(::getpid());
  auto r = RunKavrin("serve --print-paths");  // reads the real environment; just must succeed
  EXPECT_EQ(r.status, 0) << r.err;
  // The variables that would place files elsewhere are removed and HOME points to a directory that
  // does not exist, so the printed paths have to be defaults under it. RunKavrin cannot be used,
  // since it puts the program first in the command and leaves no room for env.
  std::string cmd =
      "env -u DATA_DIR -u DATABASE_URL -u IMAGE_CACHE_DIR -u PREVIEW_CACHE_DIR "
      "-u SUBTITLE_CACHE_DIR -u WORK_DIR -u LOG_DIR HOME=" +
      home + " " + KAVRIN_BIN + " --print-paths";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the program to end, so the look at the home directory below comes after
  // everything it did.
  EXPECT_EQ(::pclose(p), 0);
  std::string data = home + "/.local/share/kavrin";
  EXPECT_NE(out.find("Database  "), std::string::npos) << out;
  EXPECT_NE(out.find(data + "/kavrin.db"), std::string::npos) << out;
  EXPECT_NE(out.find("IMAGE_CACHE_DIR (default)"), std::string::npos) << out;
  // access returns 0 when the path exists, so a nonzero result is the wanted one.
  EXPECT_NE(::access(home.c_str(), F_OK), 0) << "print-paths must create nothing";
}

}  // namespace
}  // namespace kavrin::cmd
