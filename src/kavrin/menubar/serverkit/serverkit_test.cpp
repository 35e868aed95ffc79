/*
 * Checks the menu-bar model against real files in a temporary home folder and against literal JSON
 * and launchctl text. The fixture tests cover paths, the saved port and the move of the earlier
 * data folder; the others work on values in memory, apart from one look at the real user's home.
 * Most are tables whose rows sit on both sides of a limit, so a changed rule shows up as one named
 * row. No server or launchd is needed.
 */
#include "kavrin/menubar/serverkit/serverkit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kavrin::serverkit {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty home folder and removes it afterwards, so files written by one test
// can't reach the next.
class HomeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavrin-serverkit-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal. home_ copies the finished path before tmpl goes away.
    home_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The overload with an error code doesn't throw, so a failed clean-up doesn't turn into a test
    // failure.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test reads it. Opening it also empties an earlier version.
    std::ofstream(path) << text;
  }
  std::string home_;
};

TEST_F(HomeFolder, SavedPort) {
  EXPECT_EQ(SavedPort(home_), 34200);  // no data folder at all
  struct Case {
    std::string file;
    int want;
  };
  // 1 and 65535 are the outermost ports accepted, with 0 and 65536 just beyond them. The rows 80.5
  // and 1e30 are JSON numbers that fail as whole numbers, "8080" in quotes fails by type, and
  // [8080] fails because the top level is no object. Other keys beside "port" are ignored.
  const Case cases[] = {
      {"{}", 34200},
      {R"({"port": 8080})", 8080},
      {R"({"data_dir": "/srv", "port": 8080, "update_channel": "beta"})", 8080},
      {R"({"port": 65535})", 65535},
      {R"({"port": 1})", 1},
      {R"({"port": 0})", 34200},
      {R"({"port": -1})", 34200},
      {R"({"port": 65536})", 34200},
      {R"({"port": "8080"})", 34200},
      {R"({"port": 80.5})", 34200},
      {R"({"port": null})", 34200},
      {R"({"port": 1e30})", 34200},
      {R"([8080])", 34200},
      {"not json", 34200},
      {"", 34200},
  };
  const std::string file = DataDirectory(home_) + "/server.json";
  for (const auto& c : cases) {
    Write(file, c.file);
    // Read afresh every time: nothing is cached between calls.
    EXPECT_EQ(SavedPort(home_), c.want) << c.file;
  }
  // The file has to go first, since create_directories can't make a folder where a regular file
  // stands.
  fs::remove(file);
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(SavedPort(home_), 34200);
}

// The paths are built from text alone, so /Users/ada need not exist. A trailing slash on the home
// folder doesn't double the separator.
TEST_F(HomeFolder, Paths) {
  EXPECT_EQ(DataDirectory("/Users/ada"), "/Users/ada/Library/Application Support/Kavrin");
  EXPECT_EQ(DataDirectory("/Users/ada/"), "/Users/ada/Library/Application Support/Kavrin");
  EXPECT_EQ(PreviousDataDirectory("/Users/ada"), "/Users/ada/Library/Application Support/Morlane");
  EXPECT_EQ(LogFile("/Users/ada"), "/Users/ada/Library/Application Support/Kavrin/logs/kavrin.log");
}

// The three steps build on each other and must keep their order: the folder moved in the second
// step is the current one that blocks the move in the third.
TEST_F(HomeFolder, MigratePreviousData) {
  const std::string now = DataDirectory(home_), before = PreviousDataDirectory(home_);
  // Neither folder: nothing to do.
  auto none = MigratePreviousData(home_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Only the earlier folder: moved into place, with what it holds.
  Write(before + "/kavrin.db", "catalogue");
  auto moved = MigratePreviousData(home_);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(*moved);
  EXPECT_TRUE(fs::exists(now + "/kavrin.db"));
  // The earlier folder itself is gone, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(before));
  // Both folders: the current one stays, the earlier one is left alone.
  Write(before + "/old.db", "old");
  // Write has created the earlier folder anew, while the data folder still stands from the move
  // above.
  auto both = MigratePreviousData(home_);
  ASSERT_TRUE(both);
  EXPECT_FALSE(*both);
  EXPECT_TRUE(fs::exists(before + "/old.db"));
  // Nothing was merged: the file written last exists only under the earlier folder.
  EXPECT_FALSE(fs::exists(now + "/old.db"));
}

TEST(HomeTest, WithoutAnEntryTheEnvironmentsHome) {
  base::MapEnv env({{"HOME", "/Users/ada"}});
  EXPECT_EQ(HomeOf(nullptr, env), "/Users/ada");
  // An entry whose folder is an empty text counts like no entry. The const_cast is needed because
  // pw_dir is a plain char pointer; HomeOf only reads through it.
  passwd empty{};
  empty.pw_dir = const_cast<char*>("");
  EXPECT_EQ(HomeOf(&empty, env), "/Users/ada");
  passwd entry{};
  entry.pw_dir = const_cast<char*>("/home/ada");
  EXPECT_EQ(HomeOf(&entry, env), "/home/ada");
  // With neither an entry nor a HOME, the root folder is the last resort.
  EXPECT_EQ(HomeOf(nullptr, base::MapEnv()), "/");
  // Asks the real system, so the test can expect no more than some path.
  EXPECT_FALSE(Home().empty());
}

// A complete reply, shared by the decoding and the address tests. "uptime" is a key the decoder
// doesn't know and must ignore.
constexpr const char* kStatus =
    R"({"name":"Den","version":"1.4.0","watching":2,"workers":1,)"
    R"("urls":["http://192.168.1.20:34200/"],"update_available":true,"uptime":5})";

TEST(StatusTest, Decodes) {
  auto s = DecodeStatus(kStatus);
  ASSERT_TRUE(s) << s.error().Message();
  // The initialiser is positional and follows the order of the fields in ServerStatus: name,
  // version, watching, workers, urls, update_available.
  EXPECT_EQ(*s, (ServerStatus{"Den", "1.4.0", 2, 1, {"http://192.168.1.20:34200/"}, true}));
  // Without "update_available", or with null, there is none, which is not false.
  auto without = DecodeStatus(R"({"name":"","version":"v","watching":0,"workers":0,"urls":[]})");
  // An empty name and an empty list of addresses are valid values; only missing or mistyped ones
  // are refused.
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(without->update_available, std::nullopt);
  ServerStatus with_false = *without;
  with_false.update_available = false;
  EXPECT_NE(*without, with_false);
  auto null = DecodeStatus(
      R"({"name":"","version":"v","watching":0,"workers":0,"urls":[],"update_available":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->update_available, std::nullopt);
}

// The rows that are objects spoil a good reply in one place, so a row that gets through points to
// the check that no longer works. The last two rows fail before any key is read: a list at the top
// level, and text that isn't JSON.
TEST(StatusTest, Refused) {
  const char* cases[] = {
      R"({"name":"Den","version":"1","watching":2,"urls":[]})",  // no workers
      R"({"name":"Den","version":"1","watching":2,"workers":null,"urls":[]})",
      R"({"name":"Den","version":"1","watching":"2","workers":1,"urls":[]})",
      R"({"name":"Den","version":"1","watching":2.5,"workers":1,"urls":[]})",
      R"({"name":"Den","version":"1","watching":2,"workers":1})",  // no urls
      R"({"name":"Den","version":"1","watching":2,"workers":1,"urls":[1]})",
      R"({"name":"Den","version":"1","watching":2,"workers":1,"urls":"http://x/"})",
      R"({"name":3,"version":"1","watching":2,"workers":1,"urls":[]})",
      R"({"version":"1","watching":2,"workers":1,"urls":[]})",
      R"({"name":"Den","watching":2,"workers":1,"urls":[]})",
      R"({"name":"Den","version":"1","watching":2,"workers":1,"urls":[],"update_available":"yes"})",
      R"(["Den"])",
      "<html>",
  };
  for (const char* c : cases) EXPECT_FALSE(DecodeStatus(c)) << c;
}

// Fixes the version and leaves the addresses empty, because the status lines tested with it show
// neither.
ServerStatus Status(std::string name, int64_t watching, int64_t workers) {
  return {std::move(name), "1", watching, workers, {}, std::nullopt};
}

TEST(StateTest, Lines) {
  struct Case {
    ServerState state;
    std::string title;
    std::optional<std::string> detail;
  };
  // An empty name leaves no separator at the start of the line. Only exactly 1 gives "worker"; 0
  // and 3 give "workers".
  const Case cases[] = {
      {ServerState::Running(Status("Den", 2, 1)), "Kavrin is running",
       "Den \u00b7 2 watching \u00b7 1 worker"},
      {ServerState::Running(Status("", 0, 3)), "Kavrin is running", "0 watching \u00b7 3 workers"},
      {ServerState::Running(Status("Den", 1, 0)), "Kavrin is running",
       "Den \u00b7 1 watching \u00b7 0 workers"},
      {ServerState::Starting(), "Kavrin is starting\u2026", std::nullopt},
      {ServerState::Paused(), "Kavrin is paused", std::nullopt},
      {ServerState::Stopped(), "Kavrin isn't running", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.Title(), c.title);
    EXPECT_EQ(c.state.Detail(), c.detail) << c.title;
    EXPECT_EQ(c.state.IsRunning(), c.state.Which() == ServerState::Kind::kRunning);
  }
}

// Equality takes in the status as well as the kind, so two running servers with 1 and 2 watching
// differ.
TEST(StateTest, Equality) {
  EXPECT_EQ(ServerState::Running(Status("Den", 1, 1)), ServerState::Running(Status("Den", 1, 1)));
  EXPECT_NE(ServerState::Running(Status("Den", 1, 1)), ServerState::Running(Status("Den", 2, 1)));
  EXPECT_EQ(ServerState::Paused(), ServerState::Paused());
  EXPECT_NE(ServerState::Paused(), ServerState::Stopped());
  // Even a status with an empty name and zero counts doesn't make a running server equal to a
  // starting one.
  EXPECT_NE(ServerState::Starting(), ServerState::Running(Status("", 0, 0)));
}

TEST(LaunchctlTest, StateLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Blanks around the line and the value are dropped, and the first match wins, so "waiting" comes
  // out before "running". The row with nothing after "state = " gives none, because trimming the
  // line also takes the blank that the prefix ends with. "state=running" lacks the blanks, and
  // "program state" doesn't start with the prefix.
  const Case cases[] = {
      {"gui/501/net.orchidvale.kavrin.server = {\n\tactive count = 1\n\tstate = running\n}\n",
       "running"},
      {"\tstate = running", "running"},
      {"  state =   not running  \n", "not running"},
      {"\tstate = \n", std::nullopt},
      {"state = waiting\nstate = running\n", "waiting"},
      {"\n\n\tstate = running\n", "running"},
      {"program state = running", std::nullopt},
      {"state=running", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchctlState(c.text), c.want) << c.text;
}

TEST(AddressTest, FirstAddressOrLocal) {
  auto s = DecodeStatus(kStatus);
  ASSERT_TRUE(s);
  // The address from the status comes back unchanged, and the 8080 passed beside it plays no part.
  EXPECT_EQ(Address(*s, 8080), "http://192.168.1.20:34200/");
  // A status without addresses is treated like no status: the port now decides.
  s->urls.clear();
  EXPECT_EQ(Address(*s, 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(Address(std::nullopt, 34200), "http://127.0.0.1:34200");
}

}  // namespace
}  // namespace kavrin::serverkit
