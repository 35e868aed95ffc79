#include "kavrin/app/cli/salverin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/testing.h"
#include "media/credential/testing.h"

namespace kavrin::cli::salverintest {
namespace {

namespace credential = salverin::media::credential;
using credential::credtest::TestAuthority;
using farmclient::testing::Coordinator;
using farmclient::testing::FarmRoutes;

// A fresh folder, removed with everything in it at the end of the test.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = ::testing::TempDir() + "/salverin-cli-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place, so tmpl holds the real name afterwards. On
    // failure path_ stays empty, which the fixture's SetUp checks for.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // An empty path is skipped, and the error_code form keeps a failed removal from throwing out
    // of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return base::path::Join({path_, name}); }

 private:
  std::string path_;
};

struct Printed {
  std::string text;
  Output Out() {
    // The callback holds this, so the Printed must stay alive and in place for as long as the
    // Output is used. Text accumulates over several calls.
    return [this](std::string_view s) { text += s; };
  }
};

class SalverinJoinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make("Farm CA");
    // Made once for the whole suite. If it can't be made the pointer stays null, and SetUp skips
    // the tests instead of failing them.
    if (ca) Ca() = std::move(*ca);
  }
  static void TearDownTestSuite() { Ca().reset(); }
  void SetUp() override {
    if (!Ca()) GTEST_SKIP() << "no test authority (is openssl installed?)";
    ASSERT_FALSE(data_.Path().empty());
    farm_ = std::make_unique<FarmRoutes>(*Ca());
    coord_.SetAnswer(farm_->Answer());
  }
  // A function-local static gives the static suite hooks and the test members one shared pointer,
  // without a separate definition outside the class.
  static std::unique_ptr<TestAuthority>& Ca() {
    static std::unique_ptr<TestAuthority> ca;
    return ca;
  }
  std::vector<std::string> Flags(const std::string& token) const {
    // The address carries the API path and a closing slash on purpose, so a join works only if
    // SalverinJoin reduces it to the coordinator's root.
    return {"--server",  coord_.Root() + "/salverin/v1/", "--token", token,
            "--ca-hash", credential::Hash(Ca()->CAPEM())};
  }

  Scratch data_;
  base::MapEnv env_;
  Coordinator coord_;
  std::unique_ptr<FarmRoutes> farm_;
};

TEST_F(SalverinJoinTest, AClientKeyStoresTheCertificateInTheDataFolder) {
  env_.Set("DATA_DIR", data_.Path());
  farm_->AddKey("k1", "client", "kavrin");
  Printed p;
  auto st = SalverinJoin(base::Context::Background(), p.Out(), Flags("k1"), env_);
  ASSERT_TRUE(st) << st.error().Message();

  const std::string dir = data_.File("salverin-client");
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the folder is open to its owner
  // alone, and each file below is readable and writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* name : {"key.pem", "ca.pem", "cert.pem"}) {
    std::string path = base::path::Join({dir, name});
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  // Loading the folder again shows that the saved files form a usable credential, beyond merely
  // existing.
  auto cred = credential::Dir(dir).Load();
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ((*cred)->Identity().role, "client");
  EXPECT_EQ((*cred)->Identity().name, "kavrin");
  EXPECT_EQ((*cred)->CAPEM(), Ca()->CAPEM());

  std::time_t secs = base::Clock::to_time_t((*cred)->Identity().expires);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char date[64];
  // The day is added separately as a plain number because LongDate doesn't pad it, whereas
  // strftime's %d would turn 5 into "05".
  std::strftime(date, sizeof date, "%B %Y", &tm);
  EXPECT_EQ(p.text, "Joined Salverin as kavrin. The certificate is in " + dir +
                        " and lasts until " + std::to_string(tm.tm_mday) + " " + date +
                        "; restart Kavrin to use it.\n");
  // The server address lost its API prefix before the join.
  ASSERT_EQ(coord_.Requests().size(), 2u);
  EXPECT_EQ(coord_.Requests()[1].path, "/salverin/v1/join");
}

TEST_F(SalverinJoinTest, AKeyForAnotherMemberSavesNothing) {
  // Points at a folder that doesn't exist yet, so its absence after each case proves that nothing
  // was saved.
  env_.Set("SALVERIN_CREDENTIAL_DIR", data_.File("cred"));
  struct Case {
    std::string kind, name;
    std::string want;
  };
  // The worker key is refused during the join itself, so its message comes from there. The other
  // two join successfully and are stopped by the check of role and name: one has the wrong role,
  // the other the wrong name.
  const Case cases[] = {
      // The coordinator names a worker after the joining worker's id, which the server has not.
      {"worker", "", "join: the worker id is missing (HTTP 400)"},
      {"admin", "kavrin",
       "that join key is for the admin \"kavrin\", not the client \"kavrin\"; make one with "
       "`salverin admin join-key -client kavrin`"},
      {"client", "other",
       "that join key is for the client \"other\", not the client \"kavrin\"; make one with "
       "`salverin admin join-key -client kavrin`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case has a token of its own, such as "k-worker", since all of them share one farm.
    farm_->AddKey("k-" + c.kind, c.kind, c.name);
    Printed p;
    auto st = SalverinJoin(base::Context::Background(), p.Out(), Flags("k-" + c.kind), env_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(p.text, "");
    EXPECT_FALSE(base::fs::Exists(data_.File("cred")));
  }
}

TEST_F(SalverinJoinTest, RunAsRootTheFilesGoToTheDataFoldersOwner) {
  // Only root may give files to another user, so the test can't run otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 43210;
  // Differs from the user id, so mixing up user and group would make the test fail.
  constexpr gid_t kGroup = 43211;
  ASSERT_EQ(::chown(data_.Path().c_str(), kUser, kGroup), 0);
  env_.Set("DATA_DIR", data_.Path());
  farm_->AddKey("k1", "client", "kavrin");
  Printed p;
  auto st = SalverinJoin(base::Context::Background(), p.Out(), Flags("k1"), env_);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string dir = data_.File("salverin-client");
  // The folder is listed with its files because FixCredentialOwner changes it in a separate step.
  for (const std::string& path : {dir, dir + "/key.pem", dir + "/ca.pem", dir + "/cert.pem"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, kUser) << path;
    EXPECT_EQ(info.st_gid, kGroup) << path;
  }

  // In a data folder of root's own, nothing changes hands.
  Scratch rooted;
  // With root as the parent's owner, FixCredentialOwner returns before it changes anything, and
  // the key keeps root as its owner.
  ASSERT_EQ(::chown(rooted.Path().c_str(), 0, 0), 0);
  env_.Set("DATA_DIR", rooted.Path());
  farm_->AddKey("k2", "client", "kavrin");
  st = SalverinJoin(base::Context::Background(), p.Out(), Flags("k2"), env_);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat info {};
  ASSERT_EQ(::lstat(rooted.File("salverin-client/key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST(SalverinCommandTest, UsageAndFlagErrors) {
  const std::string usage = kSalverinUsage;
  // The text is spelled out in full so that a change to the usage has to be made here as well; the
  // cases below then build on it.
  EXPECT_EQ(usage,
            "usage: kavrin salverin join --server URL --token KEY --ca-hash HASH\n"
            "       kavrin salverin migrate-outputs [--kind trickplay|chapters] [--library id] "
            "[--dry-run] [--limit n] [--salverin url]");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Without a complete set of flags the answer is the usage alone, while a parse failure puts its
  // own message above it. These cases end before the environment is consulted, so running with the
  // process environment does no harm.
  const Case cases[] = {
      {{}, usage},
      {{"nope"}, usage},
      {{"join"}, usage},
      {{"join", "--server", "https://farm", "--token", "k"}, usage},
      {{"join", "-h"}, "flag: help requested\n" + usage},
      {{"join", "--bogus"}, "flag provided but not defined: -bogus\n" + usage},
      {{"join", "--server"}, "flag needs an argument: -server\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Printed p;
    auto st = Salverin(p.Out(), c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(p.text, "");
  }
}

TEST(MigrateOutputsTest, ChecksBeforeAnythingMoves) {
  Scratch data;
  Scratch media;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string server_json;  // empty: none
    std::string media_root;
    std::string want;
  };
  // The slashes are trimmed to nothing and refused, and the message names "builtin" because it
  // quotes the server's setting and not the flag. The last two cases fail at the media root and in
  // the flag parser.
  const Case cases[] = {
      {"built-in coordinator",
       {},
       "",
       media.Path(),
       "this server's Salverin is \"builtin\"; pass --salverin with the API's address"},
      {"farm switched off",
       {},
       R"({"salverin":"off"})",
       media.Path(),
       "this server's Salverin is \"off\"; pass --salverin with the API's address"},
      {"an address of slashes",
       {"--salverin", "///"},
       "",
       media.Path(),
       "this server's Salverin is \"builtin\"; pass --salverin with the API's address"},
      {"media root missing",
       {"--salverin", "http://127.0.0.1:9/salverin/v1"},
       "",
       data.File("nothing-here"),
       "MEDIA_ROOT " + data.File("nothing-here") + " is not a folder this computer can see"},
      {"bad limit",
       {"--limit", "many"},
       "",
       media.Path(),
       "invalid value \"many\" for flag -limit: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one data folder, so the settings left by the previous case must go first.
    // The error_code ignores a file that isn't there.
    std::filesystem::remove(data.File("server.json"), ec);
    if (!c.server_json.empty()) {
      ASSERT_TRUE(base::fs::WriteAtomic(data.File("server.json"), c.server_json, 0600));
    }
    // DATABASE_URL is absent, so a case that gets past the flags also goes through the standalone
    // defaults.
    base::MapEnv env{{"DATA_DIR", data.Path()}, {"MEDIA_ROOT", c.media_root}};
    bool ran = false;
    Printed p;
    auto st = MigrateOutputs(p.Out(), c.args, env,
                             [&](const base::Context&, const MigrateOptions&, const Output&) {
                               ran = true;
                               return base::Ok();
                             });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Together with the empty output this shows that the command stopped before both the heading
    // and the migration.
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.text, "");
  }
}

TEST(MigrateOutputsTest, TheMigrationGetsTheFlagsAndTheServersFolders) {
  Scratch data;
  Scratch media;
  base::MapEnv env{{"DATA_DIR", data.Path()}, {"MEDIA_ROOT", media.Path()}};
  // The trailing slash in the setting is there to be trimmed: got.api is expected without it.
  ASSERT_TRUE(base::fs::WriteAtomic(data.File("server.json"),
                                    R"({"salverin":"https://farm.lan:8443/salverin/v1/"})", 0600));
  MigrateOptions got;
  Printed p;
  auto st =
      MigrateOutputs(p.Out(), {"--kind", "chapters", "--dry-run", "--limit=5", "--library", "L1"},
                     env, [&](const base::Context&, const MigrateOptions& o, const Output& out) {
                       // Copied so the options can be examined after MigrateOutputs has returned
                       // and its own are gone.
                       got = o;
                       out("report\n");
                       return base::Error("adopt 5 files: HTTP 502");
                     });
  ASSERT_FALSE(st);
  // The migration's error must come back unchanged, with no usage text or prefix added.
  EXPECT_EQ(st.error().Message(), "adopt 5 files: HTTP 502");
  EXPECT_EQ(got.kind, "chapters");
  EXPECT_EQ(got.library, "L1");
  EXPECT_TRUE(got.dry_run);
  EXPECT_EQ(got.limit, 5);
  EXPECT_EQ(got.api, "https://farm.lan:8443/salverin/v1");
  EXPECT_EQ(got.media_root, media.Path());
  // No credential folder is configured, so the one inside the data folder is expected.
  EXPECT_EQ(got.credential_dir, data.File("salverin-client"));
  EXPECT_FALSE(got.preview_dir.empty());
  // The heading precedes the migration's report, and both remain in the output although the run
  // failed.
  EXPECT_EQ(p.text, "Moving chapters sheets from " + got.preview_dir +
                        " into the Salverin store of each library under " + media.Path() +
                        ", for Salverin at https://farm.lan:8443/salverin/v1.\nreport\n");
}

}  // namespace
}  // namespace kavrin::cli::salverintest
