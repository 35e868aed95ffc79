/*
 * Tests how LoadArgs ranks flags, environment variables, the saved database address and built-in
 * defaults, which input it refuses, and what Usage shows. The environment is a MapEnv built in
 * each test, so the variables of the real process play no part. Tests that write database.json do
 * so in a TempFolder of their own; the others name a fixed path or leave the default, and LoadArgs
 * at most looks for a saved address there.
 */
#include "salverin/api/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/path.h"
#include "base/testing.h"

namespace salverin::api::config {
namespace {

// A fresh folder for one test, removed when the test ends.
class TempFolder : public base::testing::TempFolder {
 public:
  TempFolder() : base::testing::TempFolder("salverin-config") {}
};

// Covers the built-in values first, then the same settings with an environment and two flags on
// top.
TEST(LoadArgsTest, DefaultsFlagsAndEnvironment) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  base::MapEnv none;
  // The data folder is given even for the defaults, so that no database.json from the current
  // folder can change the expected address.
  auto c = LoadArgs({"-data-dir", dir}, none);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->addr, ":8080");
  EXPECT_EQ(c->database_url, "sqlite:" + dir + "/salverin.db");
  EXPECT_FALSE(c->database_fixed);
  EXPECT_EQ(c->media_root, "/media");
  EXPECT_EQ(c->auto_scan_poll_interval, std::chrono::minutes(1));
  EXPECT_EQ(c->vmaf_sample_runs, 3);
  EXPECT_EQ(c->min_disk_free, 21474836480);
  EXPECT_FALSE(c->require_client_credentials);
  EXPECT_FALSE(c->insecure_plain_http);
  EXPECT_EQ(c->metrics_addr, "");
  EXPECT_TRUE(c->tuner_hosts.empty());
  EXPECT_EQ(c->recordings_folder, "");

  // The environment gives the defaults; an unparsable number or switch keeps the built-in one;
  // a flag wins over the variable.
  base::MapEnv env{{"ADDR", ":9"},
                   {"DATA_DIR", dir},
                   {"DATABASE_URL", "postgres://db/x"},
                   {"MIN_DISK_FREE", "1e9"},
                   {"VMAF_SAMPLE_RUNS", "+5"},
                   {"REQUIRE_CLIENT_CREDENTIALS", "yes"},
                   {"AUTO_SCAN_POLL_INTERVAL", "30s"},
                   {"TUNER_HOSTS", " Tuner.Example.com,, 203.0.113.7 "},
                   {"RECORDINGS_FOLDER", " /media/tv "}};
  // Also covers the "=" form and a bare switch; the first call used a flag with its value as a
  // separate word.
  c = LoadArgs({"-addr=127.0.0.1:0", "-require-client-credentials"}, env);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->addr, "127.0.0.1:0");
  EXPECT_EQ(c->database_url, "postgres://db/x");
  EXPECT_TRUE(c->database_fixed);
  // "1e9" is not a whole number to the parser, so the built-in 20 GiB stays.
  EXPECT_EQ(c->min_disk_free, 21474836480);
  EXPECT_EQ(c->vmaf_sample_runs, 5);
  // The flag alone brings this about: "yes" is not a known spelling and falls back to false.
  EXPECT_TRUE(c->require_client_credentials);
  EXPECT_EQ(c->auto_scan_poll_interval, std::chrono::seconds(30));
  // The hosts come back trimmed and in lower case, and the empty entry between the two commas is
  // dropped.
  EXPECT_EQ(c->tuner_hosts, (std::vector<std::string>{"tuner.example.com", "203.0.113.7"}));
  EXPECT_EQ(c->recordings_folder, "/media/tv");
}

// Client credentials cannot be turned off: a setting that tries is noticed so that it can be
// reported as ignored.
TEST(LoadArgsTest, TurningClientCredentialsOffIsIgnored) {
  // An empty `env` stands for a variable that is not set, and `ignored` is the expected
  // client_credentials_off_ignored.
  struct Case {
    std::string name;
    std::string env;
    std::vector<std::string> args;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing said", "", {}, false},
           {"the variable", "false", {}, true},
           {"the flag", "", {"-require-client-credentials=false"}, true},
           {"the flag wins", "false", {"-require-client-credentials"}, false},
           {"turned on", "true", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    // The folder need not exist: without a flag or variable for the database, LoadArgs looks for
    // database.json there and takes a missing file as no record.
    base::MapEnv env{{"DATA_DIR", "/d"}};
    if (!c.env.empty()) env.Set("REQUIRE_CLIENT_CREDENTIALS", c.env);
    auto cfg = LoadArgs(c.args, env);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->client_credentials_off_ignored, c.ignored);
  }
}

// The arguments the media server starts its built-in coordinator with. DATABASE_URL is set as
// well, to show that -db-url wins and the coordinator does not land in the server's own database.
TEST(LoadArgsTest, BuiltInArguments) {
  base::MapEnv env{{"DATABASE_URL", "postgres://server/own"}};
  auto c = LoadArgs(
      {"-addr", "127.0.0.1:4123", "-data-dir", "/d/salverin", "-db-url",
       "sqlite:/d/salverin/salverin.db", "-media-root", "/", "-min-disk-free", "2147483648"},
      env);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->addr, "127.0.0.1:4123");
  EXPECT_EQ(c->database_url, "sqlite:/d/salverin/salverin.db");
  // An address from the flag counts as fixed even though it equals the default for this data
  // folder.
  EXPECT_TRUE(c->database_fixed);
  EXPECT_EQ(c->media_root, "/");
  EXPECT_EQ(c->min_disk_free, 2147483648);
}

// Bad values from flags and from variables are refused alike. The negative run count is the one
// case that gets through parsing and is stopped by the check at the end of LoadArgs.
TEST(LoadArgsTest, Refusals) {
  base::MapEnv none;
  struct Case {
    std::vector<std::string> args;
    base::MapEnv env;
    // Only a part of the message, so a case can leave out the text around it, such as the closing
    // "parse error".
    std::string want;
  } cases[] = {
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"-min-disk-free", "lots"}, {}, "invalid value \"lots\" for flag -min-disk-free"},
      {{"-vmaf-sample-runs=-1"}, {}, "VMAF_SAMPLE_RUNS must be zero or positive"},
      {{"-auto-scan-poll-interval", "0s"},
       {},
       "AUTO_SCAN_POLL_INTERVAL must be a positive duration such as 30s or 5m, got \"0s\""},
      {{}, {{"AUTO_SCAN_POLL_INTERVAL", "soon"}}, "got \"soon\""},
      {{},
       {{"TUNER_HOSTS", "tuner.example.com, tuner two"}},
       "TUNER_HOSTS: tuner address \"tuner two\" is not a host or http URL"},
      {{"-addr"}, {}, "flag needs an argument: -addr"},
  };
  for (const Case& tc : cases) {
    auto c = LoadArgs(tc.args, tc.env);
    // Prints the expected message, which tells the cases apart when one is wrongly accepted.
    ASSERT_FALSE(c) << tc.want;
    EXPECT_NE(c.error().Message().find(tc.want), std::string::npos) << c.error().Message();
  }
  auto help = LoadArgs({"-h"}, none);
  ASSERT_FALSE(help);
  // Help arrives as an error the caller must recognise with base::Is, because LoadArgs prints
  // nothing itself.
  EXPECT_TRUE(base::Is(help.error(), ErrHelp));
  EXPECT_NE(Usage(none).find("-min-disk-free value"), std::string::npos);
}

// Follows one folder through three states: no record, a good record, and a damaged one.
TEST(SavedDatabaseTest, RoundTripAndBadFile) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  auto none = SavedDatabaseURL(dir);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(SaveDatabaseURL(dir, "postgres://h/db?search_path=salverin"));
  struct stat st {};
  ASSERT_EQ(::stat(base::path::Join({dir, kDatabaseFile}).c_str(), &st), 0);
  // Masks off the file type so that only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  base::MapEnv env;
  auto c = LoadArgs({"-data-dir", dir}, env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->database_url, "postgres://h/db?search_path=salverin");
  // A saved address is used but does not count as fixed; only the flag or the variable makes it
  // so.
  EXPECT_FALSE(c->database_fixed);

  // Cut-off JSON must give an error naming the file and the folder, not the empty text that means
  // no record.
  ASSERT_TRUE(base::fs::WriteAtomic(base::path::Join({dir, kDatabaseFile}), "{nope"));
  auto bad = SavedDatabaseURL(dir);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("database.json in " + dir + " is not valid"),
            std::string::npos)
      << bad.error().Message();
}

// ADDR is set too, to show that an ordinary variable's value is still printed while the password's
// is replaced by the variable's name.
TEST(UsageTest, NamesTheDatabaseVariableInsteadOfItsValue) {
  base::MapEnv env{{"DATABASE_URL", "postgres://farm:s3cret@db/x"}, {"ADDR", ":9"}};
  std::string usage = Usage(env);
  EXPECT_EQ(usage.find("s3cret"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default from DATABASE_URL)"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default \":9\")"), std::string::npos) << usage;
}

// Pins the exact bytes of the record: compact JSON with the one key.
TEST(SavedDatabaseTest, FileHoldsOnlyTheURL) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  ASSERT_TRUE(SaveDatabaseURL(dir, "postgres://h/db"));
  auto text = base::fs::ReadFile(base::path::Join({dir, kDatabaseFile}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"url":"postgres://h/db"})");
  // Checks that the write leaves no temporary file beside the record.
  EXPECT_FALSE(base::fs::Exists(base::path::Join({dir, std::string(kDatabaseFile) + ".tmp"})));
}

}  // namespace
}  // namespace salverin::api::config
