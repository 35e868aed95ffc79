/*
 * Runs the startup defaults against real folders, with a MapEnv in place of the process
 * environment so that HOME and DATA_DIR point into a scratch folder. The tests that touch the disk
 * in a loop make a new ScratchDir for each row, so files left by one row can't satisfy the next.
 * Descriptors 1 and 2 belong to the whole test process, so the successful redirects happen in a
 * forked child, which the parent judges by its exit status and the log's contents. The failing
 * redirect runs in the test process itself, because there the descriptors must stay as they are.
 */
#include "kavrin/app/startup/standalone.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing.h"

namespace kavrin::startup {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A fresh folder for one test, removed with everything in it when the test ends.
class ScratchDir : public base::testing::TempFolder {
 public:
  ScratchDir() : base::testing::TempFolder("kavrin-startup") {}
};

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// stopping the test.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  // The temporary stream closes at the end of this statement, so the data is in the file before
  // the next line runs. The parent folder must already exist.
  std::ofstream(path, std::ios::binary) << data;
}

// Returns 0 when nothing is there, which no test expects. The mask keeps the set-id and sticky
// bits, so comparing with 0700 rules those out too.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StandaloneTest, UserDataDir) {
  EXPECT_EQ(UserDataDir("darwin", "/Users/ann"), "/Users/ann/Library/Application Support/Kavrin");
  EXPECT_EQ(UserDataDir("linux", "/home/ann"), "/home/ann/.local/share/kavrin");
  // Any system name other than "darwin" gets the .local/share layout, and the trailing slash of
  // the home folder leaves no double slash behind.
  EXPECT_EQ(UserDataDir("freebsd", "/home/ann/"), "/home/ann/.local/share/kavrin");
}

TEST(StandaloneTest, PreviousDataDir) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/ann/Library/Application Support/Kavrin",
       "/Users/ann/Library/Application Support/Morlane"},
      {"/home/ann/.local/share/kavrin", "/home/ann/.local/share/morlane"},
      // Only the last element changes.
      {"/srv/kavrin/Kavrin-kavrin", "/srv/kavrin/Morlane-morlane"},
      {"/srv/kavrin/data", "/srv/kavrin/data"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PreviousDataDir(in), want) << in;
}

TEST(StandaloneTest, DataDirAdoptsTheEarlierFolder) {
  struct Case {
    const char* name;
    bool has_default;
    bool has_earlier;
    bool data_dir_set;
    bool want_default;  // the default folder exists afterwards
    bool want_earlier;  // the earlier folder exists afterwards
  };
  const Case cases[] = {
      {"earlier folder is moved into place", false, true, false, true, false},
      {"both stay when both exist", true, true, false, true, true},
      {"nothing to adopt, nothing made", false, false, false, false, false},
      {"DATA_DIR set: never renamed", false, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir home;
    std::string def = home / ".local/share/kavrin";
    std::string earlier = home / ".local/share/morlane";
    fs::create_directories(home / ".local/share");
    if (c.has_default) fs::create_directory(def);
    if (c.has_earlier) {
      fs::create_directory(earlier);
      // This content tells a moved folder from a newly made one when it is read back under the
      // default path.
      WriteFile(earlier + "/worker-token", "old\n");
    }
    base::MapEnv env({{"HOME", home.Path()}});
    // This folder is never created: DataDir takes DATA_DIR as it stands and returns before it
    // looks at either of the other two.
    if (c.data_dir_set) env.Set("DATA_DIR", home / "elsewhere");
    DataDirResult got = DataDir(env);
    ASSERT_TRUE(got.status) << got.status.error().Message();
    EXPECT_EQ(got.path, c.data_dir_set ? home / "elsewhere" : def);
    EXPECT_EQ(fs::exists(def), c.want_default);
    EXPECT_EQ(fs::exists(earlier), c.want_earlier);
    // Holds for the first row only, where the default folder can have come from nothing but the
    // rename.
    if (c.want_default && !c.has_default) {
      EXPECT_EQ(Slurp(def + "/worker-token"), "old\n");
    }
  }
}

TEST(StandaloneTest, DanglingLinkCountsAsPresent) {
  ScratchDir home;
  fs::create_directories(home / ".local/share/morlane");
  // The link's target does not exist, yet the link itself occupies the default path, and
  // PathPresent looks at the link.
  fs::create_directory_symlink(home / "gone", home / ".local/share/kavrin");
  base::MapEnv env({{"HOME", home.Path()}});
  DataDirResult got = DataDir(env);
  ASSERT_TRUE(got.status);
  // fs::exists follows links and would call the default path absent, so the proof that nothing was
  // renamed is the earlier folder.
  EXPECT_TRUE(fs::exists(home / ".local/share/morlane"));
}

TEST(StandaloneTest, DataDirAdoptionErrorKeepsThePath) {
  // A home "folder" that is a file: looking for the default folder fails, and not because it
  // is missing.
  ScratchDir root;
  WriteFile(root / "home", "not a folder");
  base::MapEnv env({{"HOME", root / "home"}});
  DataDirResult got = DataDir(env);
  EXPECT_EQ(got.path, root / "home/.local/share/kavrin");
  ASSERT_FALSE(got.status);
  // lstat below a file gives ENOTDIR. The lower-case "n" also checks the rewording in PathError.
  EXPECT_THAT(got.status.error().Message(), HasSubstr("not a directory"));
  EXPECT_FALSE(StandaloneDefaults(env));
  // StandaloneDefaults gives up before it exports the path, although DataDir did return one.
  EXPECT_EQ(env.Get("DATA_DIR"), "");
}

TEST(StandaloneTest, WorkerToken) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content before, nothing for no file
    std::optional<std::string> want;  // the token, nothing for a fresh one
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"blank file is replaced", " \n\t\n", std::nullopt},
      {"empty file is replaced", "", std::nullopt},
      {"token with a line feed", "abc123\n", "abc123"},
      {"surrounding space", "  tok \r\n", "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string file = dir / "worker-token";
    if (c.file) WriteFile(file, *c.file);
    auto token = WorkerToken(dir.Path());
    ASSERT_TRUE(token) << token.error().Message();
    if (c.want) {
      EXPECT_EQ(*token, *c.want);
      EXPECT_EQ(Slurp(file), *c.file);  // left as it was
      continue;
    }
    EXPECT_THAT(*token, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(Slurp(file), *token + "\n");
    EXPECT_EQ(Mode(file), 0600u);
    // A second call has to read the stored file; making another random token would give a
    // different value.
    auto again = WorkerToken(dir.Path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *token);
  }
}

TEST(StandaloneTest, WorkerTokenUnreadable) {
  ScratchDir dir;
  // A folder under the token's name can't be read as a file, whatever rights the test runs with,
  // and the error is not "does not exist", so WorkerToken must return it.
  fs::create_directory(dir / "worker-token");
  auto token = WorkerToken(dir.Path());
  ASSERT_FALSE(token);
  EXPECT_THAT(token.error().Message(), HasSubstr("worker-token"));
}

TEST(StandaloneTest, StandaloneDefaults) {
  ScratchDir root;
  // The parents a and b are missing as well, so the whole chain has to be created.
  std::string data = root / "a/b/data";
  // Three states of a cache variable: the image one is empty and the subtitle one absent, which
  // both get a default, while the preview one is given and stays.
  base::MapEnv env({{"DATA_DIR", data}, {"IMAGE_CACHE_DIR", ""}, {"PREVIEW_CACHE_DIR", "/pv"}});
  auto st = StandaloneDefaults(env);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(env.Get("DATA_DIR"), data);
  EXPECT_EQ(env.Get("IMAGE_CACHE_DIR"), data + "/cache/images");
  EXPECT_EQ(env.Get("SUBTITLE_CACHE_DIR"), data + "/cache/subtitles");
  EXPECT_EQ(env.Get("PREVIEW_CACHE_DIR"), "/pv");
  EXPECT_THAT(env.Get("WORKER_TOKEN"), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(Slurp(data + "/worker-token"), env.Get("WORKER_TOKEN") + "\n");
  EXPECT_EQ(Mode(data + "/worker-token"), 0600u);
  // The cache folders are named, not made.
  EXPECT_FALSE(fs::exists(data + "/cache"));
}

TEST(StandaloneTest, StandaloneDefaultsKeepsAGivenToken) {
  ScratchDir root;
  base::MapEnv env({{"DATA_DIR", root / "data"}, {"WORKER_TOKEN", "given"}});
  ASSERT_TRUE(StandaloneDefaults(env));
  EXPECT_EQ(env.Get("WORKER_TOKEN"), "given");
  EXPECT_FALSE(fs::exists(root / "data/worker-token"));
}

TEST(StandaloneTest, StandaloneDefaultsWithoutDataDir) {
  ScratchDir home;
  base::MapEnv env({{"HOME", home.Path()}, {"DATA_DIR", ""}});
  ASSERT_TRUE(StandaloneDefaults(env));
  EXPECT_EQ(env.Get("DATA_DIR"), home / ".local/share/kavrin");
  EXPECT_EQ(Mode(home / ".local/share/kavrin"), 0700u);
}

TEST(StandaloneTest, StandaloneDefaultsFailsWhenTheFolderCannotBeMade) {
  ScratchDir root;
  WriteFile(root / "file", "x");
  // DATA_DIR is set, so DataDir succeeds and the failure comes from creating a folder beneath a
  // file.
  base::MapEnv env({{"DATA_DIR", root / "file/data"}});
  EXPECT_FALSE(StandaloneDefaults(env));
}

TEST(StandaloneTest, StandaloneHealthAddr) {
  ScratchDir home;
  // Records the folder handed to the resolver; still empty means the resolver was not called.
  std::string seen;
  ServerPortResolver port_8080 = [&](const std::string& dir) -> base::Result<int> {
    seen = dir;
    return 8080;
  };
  ServerPortResolver broken = [](const std::string&) -> base::Result<int> {
    return base::Error("bad server.json");
  };
  {
    base::MapEnv env({{"ADDR", "127.0.0.1:9000"}, {"HOME", home.Path()}});
    EXPECT_EQ(StandaloneHealthAddr(env, port_8080), "127.0.0.1:9000");
    EXPECT_EQ(seen, "");  // nothing read
  }
  base::MapEnv env({{"ADDR", ""}, {"HOME", home.Path()}});
  EXPECT_EQ(StandaloneHealthAddr(env), ":34200");
  EXPECT_EQ(StandaloneHealthAddr(env, broken), ":34200");
  EXPECT_EQ(StandaloneHealthAddr(env, port_8080), ":8080");
  EXPECT_EQ(seen, home / ".local/share/kavrin");
}

// Runs RedirectOutput in a child process (it rewires descriptors 1 and 2) that then writes to
// both streams and starts a program that does the same. Returns the child's exit status.
int RedirectInChild(const std::string& path, const std::string& data_dir) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    base::MapEnv env({{"DATA_DIR", data_dir}});
    // Each exit code names the step that failed: 10 the redirect, 11 a direct write, 12 the
    // started program. _exit skips the exit handlers and stdio buffers copied from the test
    // process, which would otherwise run or print twice.
    if (!RedirectOutput(path, env)) ::_exit(10);
    const char out[] = "parent-out\n";
    const char err[] = "parent-err\n";
    if (::write(1, out, sizeof out - 1) < 0 || ::write(2, err, sizeof err - 1) < 0) ::_exit(11);
    // The shell gets descriptors 1 and 2 by inheritance, so its lines reach the log only if both
    // stay open across exec.
    int rc = std::system("echo child-out; echo child-err >&2");
    ::_exit(rc == 0 ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, so it can't pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandaloneTest, RedirectOutput) {
  struct Case {
    const char* name;
    const char* path;               // as given; relative ones land in DATA_DIR
    std::optional<int64_t> before;  // size of an existing log file
    bool rotated;
  };
  const Case cases[] = {
      {"new file in a new folder", "logs/kavrin.log", std::nullopt, false},
      {"one byte over the limit is rotated", "logs/kavrin.log", kLogRotateBytes + 1, true},
      {"exactly the limit is kept", "logs/kavrin.log", kLogRotateBytes, false},
      {"absolute path", "", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    std::string data = root / "data";
    // An empty path marks the absolute case, because the scratch folder's name is known only
    // inside the loop.
    std::string given = *c.path ? c.path : root / "abs/server.log";
    std::string file = *c.path ? data + "/" + c.path : given;
    std::string old;
    if (c.before) {
      fs::create_directories(fs::path(file).parent_path());
      // Rotation must replace this file, and a row without rotation must leave it alone.
      WriteFile(file + ".1", "older rotation");
      old = std::string(static_cast<size_t>(*c.before), 'o');
      WriteFile(file, old);
    }
    ASSERT_EQ(RedirectInChild(given, data), 0);
    std::string log = Slurp(file);
    for (const char* want : {"parent-out\n", "parent-err\n", "child-out\n", "child-err\n"}) {
      EXPECT_THAT(log, HasSubstr(want));
    }
    // In the other rows the test made the folder itself, so its mode says nothing about
    // RedirectOutput.
    if (!c.before) {
      EXPECT_EQ(Mode(fs::path(file).parent_path()), 0700u);
    }
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(file + ".1"), static_cast<uintmax_t>(*c.before));
      // The four short lines come to 42 bytes, against more than 10 MiB if the old content were
      // still there.
      EXPECT_LT(log.size(), 1000u);  // a fresh file
      EXPECT_EQ(Mode(file), 0600u);
    } else if (c.before) {
      EXPECT_EQ(log.substr(0, old.size()), old);  // appended
      EXPECT_EQ(Slurp(file + ".1"), "older rotation");
    } else {
      EXPECT_EQ(Mode(file), 0600u);
    }
  }
}

TEST(StandaloneTest, RedirectOutputFailureLeavesStreamsAlone) {
  ScratchDir root;
  WriteFile(root / "file", "x");
  // DATA_DIR is a file, so creating the log's folder fails before anything is opened or
  // redirected.
  base::MapEnv env({{"DATA_DIR", root / "file"}});
  struct stat before, after;
  ASSERT_EQ(::fstat(1, &before), 0);
  EXPECT_FALSE(RedirectOutput("logs/kavrin.log", env));
  ASSERT_EQ(::fstat(1, &after), 0);
  // The same inode shows that descriptor 1 still refers to the file it had before.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
}  // namespace kavrin::startup
