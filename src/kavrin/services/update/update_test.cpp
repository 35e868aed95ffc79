/*
 * Tests the update service from its version rules up to the swap of an installed build, mostly
 * with real files, real child processes and a loopback release server. The checker tests publish
 * an index and a signed release, call Check, wait for the background staging, then read Status or
 * call Install, which ends in a FakeInstaller that only records the hand-over. The applier tests
 * leave the checker out: they write a signed release folder and a "ready" request, call Apply, and
 * look at the message, the installed program and the number of restarts. Order matters throughout:
 * releases are published before Check, staging has ended before its outcome is read, and the
 * request is written before Apply.
 */
#include "kavrin/services/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/chan.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"
#include "kavrin/services/update/testing.h"
#include "kavrin/services/update/version.h"

namespace kavrin::update {

using updates::ErrInvalid;
using updates::ErrNotReady;
using updates::Install;
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;
namespace fsys = std::filesystem;

// No test cancels this context, so a call that has to return by itself, such as Run for a
// development build, would hang the test if it didn't.
const base::Context kBg = base::Context::Background();

// A stand-in server program: answers "version" with the version it is built for.
std::string Program(const std::string& version) {
  // Any other argument ends with status 3, so only the "version" call succeeds. The text depends
  // on the version alone, which lets tests compare a file on disk with Program("1.5.0") byte for
  // byte and get the same digest each time.
  return "#!/bin/sh\n[ \"$1\" = version ] && { echo " + version + "; exit 0; }\nexit 3\n";
}

// Covers the three rules the other tests lean on: which strings are versions, how two versions are
// ordered, and which channel takes which version.
TEST(Versions, ValidateCompareAndChannel) {
  struct Valid {
    const char* v;
    bool ok;
  };
  // One leading "v" is allowed, two are not, and the three numbers are required. Leading zeros are
  // refused both in a number ("01.4.0") and in a numeric pre-release part ("1.4.0-01"). "../1.5.0"
  // has to fail because a version also names a folder inside the update folder.
  for (Valid c : {Valid{"1.4.0", true},
                  {"v1.4.0", true},
                  {"1.4.0-beta.2", true},
                  {"1.4.0+build.7", true},
                  {"1.4", false},
                  {"1", false},
                  {"01.4.0", false},
                  {"1.4.0-01", false},
                  {"dev", false},
                  {"", false},
                  {"vv1.4.0", false},
                  {"../1.5.0", false}}) {
    EXPECT_EQ(ValidVersion(c.v), c.ok) << c.v;
  }
  struct Cmp {
    const char *a, *b;
    int want;
  };
  // Parts are compared as numbers, so 1.10.0 is above 1.9.0 and beta.10 above beta.2. A
  // pre-release is below its release, a numeric part below a word, and a longer pre-release above
  // its own prefix. Build data after "+" doesn't count. Text that is no version sorts below a real
  // one, and two such texts are equal, which keeps "dev" or "junk" from ever looking newer.
  for (Cmp c : {Cmp{"1.4.1", "1.4.0", 1},
                {"1.10.0", "1.9.0", 1},
                {"1.4.0", "v1.4.0", 0},
                {"1.4.0-beta.2", "1.4.0", -1},
                {"1.4.0-beta.10", "1.4.0-beta.2", 1},
                {"1.4.0-beta", "1.4.0-alpha", 1},
                {"1.4.0-1", "1.4.0-alpha", -1},
                {"1.4.0-beta.2", "1.4.0-beta", 1},
                {"1.4.0+a", "1.4.0+b", 0},
                {"dev", "0.0.1", -1},
                {"dev", "junk", 0}}) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  }
  // The default channel follows the pre-release word of the running version; a plain release and a
  // text that is no version both fall back to stable.
  EXPECT_EQ(DefaultChannel("1.3.0"), "stable");
  EXPECT_EQ(DefaultChannel("1.3.0-beta.1"), "beta");
  EXPECT_EQ(DefaultChannel("1.3.0-nightly.5"), "nightly");
  EXPECT_EQ(DefaultChannel("dev"), "stable");
  // The beta channel also takes plain releases but no nightlies, so someone on beta still moves on
  // to the final 1.3.0.
  EXPECT_TRUE(InChannel("beta", "1.3.0"));
  EXPECT_TRUE(InChannel("beta", "1.3.0-beta.2"));
  EXPECT_FALSE(InChannel("beta", "1.3.0-nightly.5"));
  EXPECT_FALSE(InChannel("stable", "1.3.0-beta.2"));
  EXPECT_TRUE(InChannel("nightly", "1.3.0-nightly.5"));
}

TEST(ParseIndex, RefusesMembersOfTheWrongType) {
  // The unknown member "extra" must not fail the parse, so that an index may gain members without
  // breaking programs already installed.
  auto ok = ParseIndex(R"({"releases":[{"version":"1.5.0","manifest":"https://x/release.json",
      "notes":{"fixes":[{"ticket":"K-1","title":"t"}]},"extra":1}]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->at(0).notes->fixes.at(0).ticket, "K-1");
  // The wrong type sits at a different depth in these texts: the whole body, the top value, the
  // list, an entry, the version, the fixes and one fix. A single bad entry fails the whole index
  // instead of being skipped.
  for (const char* bad :
       {"not json", "[]", R"({"releases":{}})", R"({"releases":[1]})",
        R"({"releases":[{"version":1}]})", R"({"releases":[{"notes":{"fixes":{}}}]})",
        R"({"releases":[{"notes":{"fixes":["x"]}}]})"}) {
    EXPECT_FALSE(ParseIndex(bad)) << bad;
  }
}

TEST(DetectInstall, FollowsTheVariablesThenDocker) {
  struct Case {
    std::string install, service;
    bool docker;
    std::string want;
  };
  // In the first row both variables are set and KAVRIN_INSTALL wins over KAVRIN_SERVICE. "launchd"
  // and "systemd" both become the one kind "service", while "app" stays as it is. With nothing set
  // and no Docker file the kind is "manual".
  for (const Case& c : {Case{"docker", "systemd", false, "docker"},
                        {"", "app", false, "app"},
                        {"", "launchd", false, "service"},
                        {"", "systemd", false, "service"},
                        {"Docker", "", true, "docker"},
                        {"", "", false, "manual"}}) {
    // Both lookups are passed in, so the rows don't depend on the environment or the files of the
    // machine running the tests. A variable other than the two named reads as empty, and a path
    // other than /.dockerenv as absent.
    auto got = DetectInstall(
        [&](const std::string& k) {
          return k == "KAVRIN_INSTALL" ? c.install : k == "KAVRIN_SERVICE" ? c.service : "";
        },
        [&](const std::string& p) { return c.docker && p == "/.dockerenv"; });
    EXPECT_EQ(got.method, c.want) << c.install << "/" << c.service;
  }
}

// Takes the hand-over without installing anything. It writes no result.json, so after a successful
// Install the checker goes on seeing an install under way until an outcome is recorded or its time
// limit passes.
class FakeInstaller final : public Installer {
 public:
  std::pair<bool, std::string> Ready() override { return {ready, reason}; }
  base::Status Install(const base::Context&, const std::string& version,
                       const std::string& folder) override {
    // Recorded before the failure is decided, so a hand-over that fails is counted in calls too.
    calls.push_back(version + " " + folder);
    return fail.empty() ? base::Ok() : base::Status(std::unexpected(base::Error(fail)));
  }
  bool ready = true;
  std::string reason, fail;
  std::vector<std::string> calls;
};

// The checkers are locals of the test bodies and are destroyed before these members. The server
// and the temporary folder therefore outlive a download thread that a Stager still has to end.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = salverin::media::release::ParsePublicKey(rs_.PublicKeyText());
    ASSERT_TRUE(k);
    // The server makes its signing key per run, so the public half has to be read from it. Without
    // a key in the options the checker would use ReleaseKey, and no signature made here would
    // match that.
    key_ = *k;
  }
  Options Opts(const std::string& current = "1.4.0") {
    // The kind "manual" is one that stages. Plain http to loopback is allowed because the test
    // server has no TLS, and the backoff is cut from 10 s to 10 ms so that cases with failing
    // downloads end quickly.
    return Options{.current = current,
                   .url = rs_.IndexURL(),
                   .install = {.method = "manual"},
                   .dir = tmp_ / "update",
                   .key = key_,
                   .installer = installer_,
                   .allow_loopback_http = true,
                   .backoff = 10ms};
  }
  // Checks, waits for the staging to end and gives the status.
  updates::Status CheckAndStage(Checker& c) {
    // The status Check returns is dropped on purpose: staging runs in a thread of its own and may
    // still be downloading at that point. Only a Status read after Wait shows how it ended.
    c.Check(kBg);
    c.Staging().Wait();
    return c.Status();
  }

  ReleaseServer rs_;
  base::testing::TempFolder tmp_{"updates"};
  PublicKey key_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
};

TEST_F(CheckerTest, ListsNewerReleasesOfTheChannelNewestFirst) {
  // Out of order on purpose, with an older release, a duplicate and a text that is no version. For
  // stable, running 1.4.0, this leaves 1.5.0 and 1.4.1: 1.3.0 is too old, the second 1.4.1 is a
  // repeat, "junk" is no version and the two pre-releases belong to other channels.
  rs_.Index({"1.3.0", "1.4.1", "1.5.0-beta.2", "1.5.0-nightly.5", "1.4.1", "junk", "1.5.0"});
  struct Case {
    std::string channel;
    std::vector<std::string> want;
  };
  // In the nightly row 1.5.0-nightly.5 stands above 1.5.0-beta.2 because pre-release words are
  // compared as text and "nightly" comes after "beta". The final 1.5.0 is above both.
  for (const Case& c : {Case{"stable", {"1.5.0", "1.4.1"}},
                        {"beta", {"1.5.0", "1.5.0-beta.2", "1.4.1"}},
                        {"nightly", {"1.5.0", "1.5.0-nightly.5", "1.5.0-beta.2", "1.4.1"}}}) {
    Options o = Opts();
    o.dir.clear();  // no staging here
    Checker ch(o);
    ASSERT_TRUE(ch.SetPrefs(c.channel, false));
    auto s = ch.Check(kBg);
    std::vector<std::string> got;
    for (const auto& r : s.releases) got.push_back(r.version);
    EXPECT_EQ(got, c.want) << c.channel << " " << s.error;
    EXPECT_EQ(s.latest, "1.5.0");
    EXPECT_TRUE(s.available);
    EXPECT_TRUE(s.checked_at.has_value());
  }
  // Thirteen characters are "Kavrin/" (7), "1.4.0" (5) and the space. What follows names the
  // system and processor and differs between machines.
  EXPECT_EQ(rs_.LastAgent().substr(0, 13), "Kavrin/1.4.0 ");
}

TEST_F(CheckerTest, NightlyIndexBesideTheMain) {
  rs_.Index({"1.4.1"});
  rs_.Index({"1.5.0-nightly.1"}, "nightly.json");
  Options o = Opts();
  o.dir.clear();
  Checker ch(o);
  ASSERT_TRUE(ch.SetPrefs("nightly", false));
  // 1.4.1 comes from the main index and 1.5.0-nightly.1 from nightly.json beside it; both are
  // newer than 1.4.0, so the merged list has two entries.
  EXPECT_EQ(ch.Check(kBg).releases.size(), 2u);
  // A missing nightly index leaves the main one.
  rs_.Put("/kavrin/nightly.json", {404, ""});
  EXPECT_EQ(ch.Check(kBg).releases.size(), 1u);
  // Only a 404 counts as having no nightly index. Another failure status is reported as an error,
  // just as it would be for the main index.
  rs_.Put("/kavrin/nightly.json", {500, ""});
  EXPECT_EQ(ch.Check(kBg).error, "the release index answered 500 Internal Server Error");
}

TEST_F(CheckerTest, FailedReadsKeepTheListAndSayWhy) {
  rs_.Index({"1.4.1"});
  Options o = Opts();
  o.dir.clear();
  Checker ch(o);
  // Status does no network access, so before the first Check there is nothing to show even though
  // the index is already being served.
  EXPECT_TRUE(ch.Status().latest.empty());
  ASSERT_EQ(ch.Check(kBg).releases.size(), 1u);
  struct Case {
    ReleaseServer::Answer a;
    std::string err;
  };
  for (const Case& c : {Case{{503, ""}, "the release index answered 503 Service Unavailable"},
                        {{200, "{"}, "the release index isn't valid: not JSON"}}) {
    rs_.Put("/kavrin/releases.json", c.a);
    auto s = ch.Check(kBg);
    EXPECT_EQ(s.error, c.err);
    // The one entry is still the 1.4.1 of the first successful Check: a failed read sets the error
    // but doesn't empty the list.
    EXPECT_EQ(s.releases.size(), 1u);
  }
  Options https = Opts();
  // The same http address that worked above is refused once the loopback exception is off, and the
  // message names the address.
  https.allow_loopback_http = false;
  Checker strict(https);
  EXPECT_EQ(strict.Check(kBg).error,
            "couldn't reach the release index: " + rs_.IndexURL() + " isn't an https address");
}

TEST_F(CheckerTest, OffOrDevelopmentBuildsDoNotCheck) {
  rs_.Index({"1.4.1"});
  // Captured by reference, so the same checker can be switched off after it has already found a
  // release.
  bool on = true;
  Options o = Opts();
  o.enabled = [&] { return on; };
  Checker ch(o);
  ASSERT_TRUE(ch.Check(kBg).available);
  on = false;
  auto s = ch.Status();
  // Turning updates off hides what was found before as well. The release list is empty although
  // the earlier Check had made one available.
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.releases.empty());
  Checker dev(Opts("dev"));
  EXPECT_TRUE(dev.Check(kBg).releases.empty());
  dev.Run(kBg);  // returns at once
  EXPECT_EQ(rs_.Requests().size(), 1u);
}

TEST_F(CheckerTest, PreferencesRefuseUnknownAndFixedValues) {
  // A store holding a channel that doesn't exist and saying the channel is fixed by a variable.
  // Its Save accepts whatever it is given, so the refusals below have to come from the checker
  // itself.
  class Fixed final : public PrefStore {
   public:
    base::Result<updates::Prefs> Load() override {
      return updates::Prefs{.channel = "weekly", .channel_fixed = "KAVRIN_UPDATE_CHANNEL"};
    }
    base::Status Save(std::string_view, bool) override { return base::Ok(); }
  };
  // The beta version matters: when the stored channel is unusable the checker falls back to the
  // default for the running version, which is "beta" here and not "stable".
  Options o = Opts("1.4.0-beta.1");
  o.prefs = std::make_shared<Fixed>();
  Checker ch(o);
  EXPECT_EQ(ch.Prefs().channel, "beta");  // the stored "weekly" is no channel
  // Channel names are matched exactly, so the capital letter makes this an unknown channel.
  auto up = ch.SetPrefs("Beta", false);
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrInvalid));
  EXPECT_EQ(up.error().Message(), "invalid: unknown update channel \"Beta\"");
  // Saving the channel already in force is accepted even though it is fixed, so the
  // automatic-install choice can still be changed. Only a different channel is refused.
  EXPECT_TRUE(ch.SetPrefs("beta", false));
  auto other = ch.SetPrefs("stable", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "invalid: the update channel is set by KAVRIN_UPDATE_CHANNEL");
}

// Follows one release through its whole life: staged by a first checker, found on disk and handed
// over by a second, then blocked for a third while an applier works in the same folder.
TEST_F(CheckerTest, StagesTheNewestReleaseAndInstallsItOnce) {
  rs_.Index({"1.5.0"});
  rs_.Release("1.5.0", ProgramAsset(), Program("1.5.0"));
  Checker ch(Opts());
  auto s = CheckAndStage(ch);
  ASSERT_TRUE(s.download) << s.error;
  EXPECT_EQ(s.download->state, "ready") << s.download->error;
  EXPECT_TRUE(s.can_install);
  // The address comes from the manifest's, with the asset's name in place of the last part:
  // ".../1.5.0/release.json" becomes ".../1.5.0/" and the asset.
  EXPECT_EQ(s.install.download, rs_.Base() + "/kavrin/1.5.0/" + ProgramAsset());
  std::string folder = tmp_ / "update/1.5.0";
  for (const char* f : {"SHA256SUMS", "SHA256SUMS.minisig", "staged.json"}) {
    EXPECT_TRUE(base::fs::Exists(folder + "/" + f)) << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + ProgramAsset()).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. The program has to be executable, since it is
  // run with "version" before it is accepted and is later put in place as the server.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A restarted server sees the staged release without downloading it again.
  size_t before = rs_.Requests().size();
  Checker again(Opts());
  // There is no Wait before the status is read, so "ready" must come from the files on disk and
  // not from a download that has just finished.
  auto s2 = again.Check(kBg);
  ASSERT_TRUE(s2.download);
  EXPECT_EQ(s2.download->state, "ready");
  EXPECT_EQ(rs_.Requests().size(), before + 1);  // the index alone

  ASSERT_TRUE(again.Install(kBg));
  EXPECT_EQ(installer_->calls, std::vector<std::string>{"1.5.0 " + folder});
  // Nothing records an outcome here, so the hand-over of a moment ago still counts as an install
  // under way and the second Install is refused.
  EXPECT_TRUE(again.Status().installing);
  auto twice = again.Install(kBg);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrNotReady));
  EXPECT_EQ(twice.error().Message(),
            "no update is ready to install: an update is already installing");

  // After a restart, while an applier of another process installs from the folder, another
  // install waits for it; once it has ended, one may start.
  Checker restarted(Opts());
  // This checker has no memory of the hand-over made by "again", so it would install. From here on
  // only an applier at work in the update folder can make it refuse.
  ASSERT_TRUE(restarted.Check(kBg).can_install);
  ASSERT_TRUE(RequestInstall(tmp_ / "update", "1.5.0", "1.4.0"));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_ / "installed", Program("1.4.0"), 0755));
  // Room for one value lets either side send before the other has reached its Recv, so the order
  // in which the two threads run doesn't matter.
  base::Chan<bool> holding(1), release(1);
  std::thread applier([&] {
    Applier a{.dir = tmp_ / "update",
              .current = "1.4.0",
              .target = tmp_ / "installed",
              .key = key_,
              .restart = [&, held = false]() mutable -> base::Status {
                // The first restart (after the swap) holds; the rollback's goes through.
                if (!held) {
                  // The flag lives in the lambda kept by the std::function, so it survives from
                  // the first restart to the second. Waiting inside the first one holds Apply open
                  // right after the swap, which is the moment the main thread wants to look at.
                  held = true;
                  holding.TrySend(true);
                  (void)release.Recv(kBg);
                }
                // The error makes Apply put the old build back and call restart again. Both
                // restarts fail, so the message has two parts, and the check below looks only for
                // the first.
                return base::Error("stopped by the test");
              }};
    auto r = a.Apply(kBg);
    if (!r ||
        r->message.find("the server didn't restart: stopped by the test") == std::string::npos) {
      ADD_FAILURE() << (r ? r->message : "no request");
      // When Apply ends without reaching restart, nothing else would wake the main thread from its
      // Recv. Sending false turns that hang into a failed assertion.
      holding.TrySend(false);
    }
  });
  // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
  // joinable ends the program. This guard is declared after the thread and the channels, so it
  // runs before they are destroyed: it lets the applier go on and joins it.
  struct Join {
    std::thread& t;
    base::Chan<bool>& release;
    ~Join() {
      // On the normal path the applier has already been released and joined by now. TrySend
      // doesn't wait for a receiver, so the extra value does no harm.
      release.TrySend(true);
      if (t.joinable()) t.join();
    }
  } join{applier, release};
  // Receiving true means the swap is done and Apply is held in its first restart. False would mean
  // it ended early.
  ASSERT_EQ(holding.Recv(kBg), true);
  EXPECT_TRUE(restarted.Status().installing);
  auto during = restarted.Install(kBg);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(),
            "no update is ready to install: an update is already installing");
  release.TrySend(true);
  applier.join();
  // The applier has rolled back and ended, so its hold on the folder is gone. A failed install
  // must not keep the checker in the installing state.
  EXPECT_FALSE(restarted.Status().installing);
}

// A staged release damaged on disk after its check, before or after a restart, is never handed
// to the installer: it is discarded and downloaded again, and the next install goes ahead.
TEST_F(CheckerTest, AStagedReleaseDamagedLaterIsFetchedAgain) {
  rs_.Index({"1.5.0"});
  rs_.Release("1.5.0", ProgramAsset(), Program("1.5.0"));
  const std::string asset = tmp_ / ("update/1.5.0/" + ProgramAsset());
  struct Case {
    const char* name;
    std::string file;
    bool restart;  // a new checker, as after a restart of the server
  };
  // The rows damage either the asset, which then misses its signed digest, or the checksum list,
  // which then misses its signature. In the last row a new checker meets the damage first.
  for (const Case& c : {Case{"asset changed", ProgramAsset(), false},
                        Case{"checksum file changed", "SHA256SUMS", false},
                        Case{"asset changed before a restart", ProgramAsset(), true}}) {
    Checker ch(Opts());
    ASSERT_TRUE(CheckAndStage(ch).can_install) << c.name;
    std::string path = tmp_ / ("update/1.5.0/" + c.file);
    // One more byte is enough. The stager's own record staged.json stays untouched, so only
    // checking the files again can reveal the change.
    ASSERT_TRUE(base::fs::WriteAtomic(path, *base::fs::ReadFile(path) + "x", 0755)) << c.name;
    // The installer is shared by the rounds, so hand-overs from an earlier one have to go before
    // calls are counted.
    installer_->calls.clear();
    if (c.restart) {
      Checker again(Opts());
      // The new checker notices the damage while checking and downloads the release again, so by
      // the time Install is called the files are good and it isn't refused.
      auto s = CheckAndStage(again);
      ASSERT_TRUE(s.download) << c.name;
      EXPECT_EQ(s.download->state, "ready") << c.name;
      EXPECT_EQ(*base::fs::ReadFile(asset), Program("1.5.0")) << c.name;
      EXPECT_TRUE(again.Install(kBg)) << c.name;
      EXPECT_EQ(installer_->calls.size(), 1u) << c.name;
      continue;
    }
    // This checker already regards the release as ready. Install verifies the files once more,
    // refuses, discards them and starts a new download, so the same call succeeds after the Wait
    // below.
    auto st = ch.Install(kBg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrNotReady)) << c.name;
    EXPECT_NE(st.error().Message().find("downloading it again"), std::string::npos)
        << c.name << ": " << st.error().Message();
    EXPECT_TRUE(installer_->calls.empty()) << c.name;
    ch.Staging().Wait();
    EXPECT_EQ(*base::fs::ReadFile(asset), Program("1.5.0")) << c.name;
    EXPECT_TRUE(ch.Install(kBg)) << c.name;
    EXPECT_EQ(installer_->calls.size(), 1u) << c.name;
  }
}

TEST_F(CheckerTest, AFailedHandOverMayBeTriedAgainAtOnce) {
  rs_.Index({"1.5.0"});
  rs_.Release("1.5.0", ProgramAsset(), Program("1.5.0"));
  Checker ch(Opts());
  ASSERT_TRUE(CheckAndStage(ch).can_install);
  installer_->fail = "no helper";
  EXPECT_FALSE(ch.Install(kBg));
  installer_->fail.clear();
  // A hand-over that failed must not be remembered as an install under way, or this call would be
  // refused for the next five minutes.
  EXPECT_TRUE(ch.Install(kBg));
  installer_->ready = false;
  installer_->reason = "Run `kavrin service install` once.";
  auto s = ch.Status();
  EXPECT_FALSE(s.can_install);
  // The installer's own words reach the status unchanged, so the user reads what to do.
  EXPECT_EQ(s.install_blocked, installer_->reason);
}

// Publishes one flawed release per case and expects staging to fail with an exact message, to
// leave nothing that could pass as staged, and to keep Install refusing. An empty error means that
// some message is enough.
TEST_F(CheckerTest, RefusesBadReleasesWithTheirMessage) {
  std::string asset = ProgramAsset();
  std::string good = Program("1.5.0");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong signature",
       [&] {
         rs_.Release("1.5.0", asset, good);
         // The list is well formed and names the right asset, but the signature served beside it
         // was made for the earlier list, so only the signature check can fail.
         rs_.Put("/kavrin/1.5.0/SHA256SUMS", {200, base::Sha256Hex("x") + "  " + asset + "\n"});
       },
       "release 1.5.0: the signature doesn't match: the file was changed or not signed by Kavrin"},
      {"wrong trusted comment", [&] { rs_.Release("1.5.0", asset, good, "1.4.9"); },
       "release 1.5.0: the checksums are signed for \"kavrin 1.4.9\", not \"kavrin 1.5.0\""},
      {"digest mismatch",
       [&] {
         rs_.Release("1.5.0", asset, good);
         // A trailing shell comment changes the digest but not what the program does, so running
         // it would not show the change.
         rs_.Put("/kavrin/1.5.0/" + asset, {200, good + "# changed\n"});
       },
       asset + " doesn't match its signed checksum"},
      {"truncated download",
       [&] {
         rs_.Release("1.5.0", asset, good);
         // The third member is "cut": the server announces the whole length, sends half and
         // closes. The wording of the transport error isn't fixed here, hence the empty message
         // below.
         rs_.Put("/kavrin/1.5.0/" + asset, {200, good, true});
       },
       ""},
      {"no asset for this kind", [&] { rs_.Release("1.5.0", "Kavrin-Server.dmg", "dmg"); },
       "release 1.5.0 has no " + asset},
      {"reports another version", [&] { rs_.Release("1.5.0", asset, Program("1.4.0")); },
       "the downloaded " + asset + " says it is \"1.4.0\""},
      {"doesn't run", [&] { rs_.Release("1.5.0", asset, "#!/bin/sh\necho broken >&2\nexit 1\n"); },
       "the downloaded " + asset + " doesn't run: broken"},
      {"missing signature",
       [&] {
         rs_.Release("1.5.0", asset, good);
         rs_.Put("/kavrin/1.5.0/SHA256SUMS.minisig", {404, ""});
       },
       rs_.Base() + "/kavrin/1.5.0/SHA256SUMS.minisig answered 404 Not Found"},
  };
  // The server and the update folder are shared by the cases. Each arrange starts with Release,
  // which puts back the checksum list, the signature and the asset it names, so what an earlier
  // case replaced doesn't leak into the next.
  for (const Case& c : cases) {
    rs_.Index({"1.5.0"});
    c.arrange();
    Checker ch(Opts());
    auto s = CheckAndStage(ch);
    ASSERT_TRUE(s.download) << c.name;
    EXPECT_EQ(s.download->state, "failed") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.download->error, c.error) << c.name;
    } else {
      EXPECT_FALSE(s.download->error.empty()) << c.name;
    }
    EXPECT_FALSE(s.can_install) << c.name;
    std::string folder = tmp_ / "update/1.5.0";
    // staged.json marks a finished staging, so it must not exist after a failure: a restarted
    // server could take the folder for a good one. The ".part" file of a broken download has to go
    // as well.
    EXPECT_FALSE(base::fs::Exists(folder + "/staged.json")) << c.name;
    EXPECT_FALSE(base::fs::Exists(folder + "/" + asset + ".part")) << c.name;
    auto refused = ch.Install(kBg);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), "no update is ready to install") << c.name;
  }
  // A manifest address not ending in release.json downloads nothing.
  rs_.Put("/kavrin/releases.json", {200, R"({"releases":[{"version":"1.5.0","manifest":")" +
                                             rs_.Base() + R"(/kavrin/1.5.0/"}]})"});
  Checker ch(Opts());
  // This manifest address ends in "/", so no asset address can be formed from it. Staging fails
  // with its own message and the status offers no download link either.
  auto s = CheckAndStage(ch);
  ASSERT_TRUE(s.download);
  EXPECT_EQ(s.download->error, "release 1.5.0 has no manifest");
  EXPECT_EQ(s.install.download, "");
}

TEST_F(CheckerTest, DockerNeverStages) {
  rs_.Index({"1.5.0"});
  rs_.Release("1.5.0", ProgramAsset(), Program("1.5.0"));
  Options o = Opts();
  // The release is served complete and correctly signed, so the lack of a download can only come
  // from the install kind. The release is still reported as available.
  o.install.method = "docker";
  o.installer = nullptr;
  Checker ch(o);
  auto s = CheckAndStage(ch);
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.download.has_value());
  EXPECT_FALSE(s.can_install);
  EXPECT_TRUE(s.install_blocked.empty());
  EXPECT_TRUE(s.install.download.empty());
}

TEST_F(CheckerTest, AutoInstallWaitsForTwoIdleMinutesAndSkipsAFailedRelease) {
  rs_.Index({"1.5.0"});
  rs_.Release("1.5.0", ProgramAsset(), Program("1.5.0"));
  // The checker reads the time through a reference to this variable, so the test moves through
  // minutes without waiting for them.
  base::Time now = base::Now();
  bool busy = false;
  Options o = Opts();
  o.now = [&] { return now; };
  o.busy = [&](const base::Context&) { return busy; };
  Checker ch(o);
  ASSERT_TRUE(ch.SetPrefs("stable", true));
  ASSERT_TRUE(CheckAndStage(ch).can_install);
  ch.AutoInstallTick(kBg);
  now += 90s;
  busy = true;
  ch.AutoInstallTick(kBg);  // a viewer: the idle time starts again
  busy = false;
  ch.AutoInstallTick(kBg);
  // The busy tick at 90 s cleared the idle time and the next tick began it anew. Here 90 s have
  // passed since then, which is under two minutes; the next step of 40 s makes it 130 s and the
  // install starts.
  now += 90s;
  ch.AutoInstallTick(kBg);
  EXPECT_TRUE(installer_->calls.empty());
  now += 40s;
  ch.AutoInstallTick(kBg);
  EXPECT_EQ(installer_->calls.size(), 1u);

  // The same release failed once: not tried again by itself.
  ASSERT_TRUE(base::fs::WriteAtomic(
      tmp_ / "update/result.json",
      R"({"version":"1.5.0","from":"1.4.0","ok":false,"message":"x","at":"2026-12-20T01:00:00Z"})"));
  now += 10min;
  Checker later(o);
  later.Check(kBg);
  later.AutoInstallTick(kBg);
  now += 3min;
  later.AutoInstallTick(kBg);
  EXPECT_EQ(installer_->calls.size(), 1u);
  // The outcome is read from result.json in the update folder, so a checker that never handed
  // anything over shows it too.
  ASSERT_TRUE(later.Status().last_result);
  EXPECT_FALSE(later.Status().last_result->ok);
}

// ---- the applier ----

class ApplierTest : public ::testing::Test {
 protected:
  // Lays out an installed 1.4.0 and a signing key of its own; no server or checker takes part. The
  // update folder isn't made here, so each test decides what it holds.
  void SetUp() override {
    auto s = salverin::media::release::releasetest::TestSigner::Make();
    ASSERT_TRUE(s) << s.error().Message();
    signer_ = std::move(*s);
    key_ = *salverin::media::release::ParsePublicKey(signer_->PublicText());
    fsys::create_directories(tmp_ / "bin");
    ASSERT_TRUE(base::fs::WriteAtomic(Target(), Program("1.4.0"), 0755));
  }
  std::string Target() { return tmp_ / "bin/kavrin"; }
  std::string Dir() { return tmp_ / "update"; }
  // Stages a release as the stager leaves it, signed for the comment's version.
  void Stage(const std::string& version, const std::string& data, std::string comment = "") {
    // No staged.json is written, yet the successful tests install from this folder. The applier
    // relies on the signed checksums and not on the stager's record.
    std::string folder = Dir() + "/" + version;
    fsys::create_directories(folder);
    std::string sums = base::Sha256Hex(data) + "  " + ProgramAsset() + "\n";
    // The version in the signed comment can differ from the folder's. That gives a valid signature
    // belonging to another release, which the applier has to refuse.
    auto sig = signer_->Sign(sums, "kavrin " + (comment.empty() ? version : comment));
    ASSERT_TRUE(sig);
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS", sums));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS.minisig", *sig));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/" + ProgramAsset(), data, 0755));
  }
  Applier Make() {
    // No running function is set, so Apply skips the health wait unless a test adds one. The times
    // replace the defaults of 90 s and 15 s, and the 2 s appears again in the expected messages.
    return Applier{.dir = Dir(),
                   .current = "1.4.0",
                   .target = Target(),
                   .key = key_,
                   .restart =
                       [this] {
                         restarts_++;
                         return base::Ok();
                       },
                   .wait = 2s,
                   .settle = 300ms};
  }
  std::string Installed() {
    // Runs the file itself, so the answer tells which build is really in place. A failure gives
    // its message instead, which then shows up in the failed comparison.
    auto v = RunVersion(kBg, Target());
    return v ? *v : v.error().Message();
  }

  base::testing::TempFolder tmp_{"applier"};
  std::unique_ptr<salverin::media::release::releasetest::TestSigner> signer_;
  PublicKey key_;
  int restarts_ = 0;
};

TEST_F(ApplierTest, NoRequestDoesNothing) {
  // The folder exists but holds no "ready" file. That is the normal idle state, so nothing is
  // returned and no outcome is recorded.
  fsys::create_directories(Dir());
  EXPECT_FALSE(Make().Apply(kBg).has_value());
  EXPECT_FALSE(base::fs::Exists(Dir() + "/result.json"));
}

TEST_F(ApplierTest, RefusesBadRequestsAndBadFiles) {
  struct Case {
    std::string name;
    std::string request;  // the "ready" file
    std::function<void()> arrange;
    std::string message;
  };
  // The rows go from an unreadable request, through bad versions, to staged files that fail a
  // check. "../1.5.0" has to be refused as a version and not as an absent file, so that it never
  // becomes a path. The first two messages carry the JSON library's own text and may change with
  // that library.
  std::vector<Case> cases = {
      {"not JSON", "{", [] {},
       "the update request couldn't be read: parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {"a version that is no text", R"({"version":150})", [] {},
       "the update request couldn't be read: type must be string, but is number"},
      {"not an object", R"(["1.5.0"])", [] {},
       "the update request couldn't be read: an install request is an object, not array"},
      {"no version", R"({"from":"1.4.0"})", [] {}, "\"\" isn't a Kavrin version"},
      {"a folder in the version", R"({"version":"../1.5.0"})", [] {},
       "\"../1.5.0\" isn't a Kavrin version"},
      {"not newer", R"({"version":"1.4.0"})", [] {}, "1.4.0 isn't newer than the installed 1.4.0"},
      {"not staged", R"({"version":"1.5.0"})", [] {},
       "the download is incomplete: file does not exist: " + Dir() + "/1.5.0/SHA256SUMS"},
      {"wrong comment", R"({"version":"1.5.0"})",
       [&] { Stage("1.5.0", Program("1.5.0"), "1.5.1"); },
       "the checksums are signed for \"kavrin 1.5.1\", not \"kavrin 1.5.0\""},
      {"altered after staging", R"({"version":"1.5.0"})",
       [&] {
         Stage("1.5.0", Program("1.5.0"));
         // The list was signed for the original program, so the folder still has a valid signature
         // and only the asset's digest gives the change away.
         ASSERT_TRUE(
             base::fs::WriteAtomic(Dir() + "/1.5.0/" + ProgramAsset(), Program("6.6.6"), 0755));
       },
       ProgramAsset() + " doesn't match its signed checksum"},
      {"reports another version", R"({"version":"1.5.0"})",
       [&] { Stage("1.5.0", Program("1.4.9")); },
       "the downloaded 1.5.0 doesn't run (<nil>, says \"1.4.9\")"},
  };
  for (const Case& c : cases) {
    // Starts from an empty folder, so files staged by an earlier row can't make a later request
    // succeed.
    fsys::remove_all(Dir());
    fsys::create_directories(Dir());
    c.arrange();
    ASSERT_TRUE(base::fs::WriteAtomic(Dir() + "/ready", c.request));
    auto r = Make().Apply(kBg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    // The request is taken even when it is refused; otherwise the same bad request would be tried
    // at every run.
    EXPECT_FALSE(base::fs::Exists(Dir() + "/ready")) << c.name;
    EXPECT_EQ(Installed(), "1.4.0") << c.name;
    // No restart at all means that each refusal came before the swap, while the running server was
    // still untouched.
    EXPECT_EQ(restarts_, 0) << c.name;
  }
  EXPECT_TRUE(LastResult(Dir()).has_value());
  // A result that names no version is no last result.
  ASSERT_TRUE(base::fs::WriteAtomic(Dir() + "/ready", "not json"));
  // Apply still returns a result for the unreadable request, but that result names no version, so
  // LastResult treats it as none.
  ASSERT_TRUE(Make().Apply(kBg));
  EXPECT_FALSE(LastResult(Dir()).has_value());
}

TEST_F(ApplierTest, SwapsRestartsAndRecords) {
  Stage("1.5.0", Program("1.5.0"));
  ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
  Applier a = Make();
  std::atomic<bool> up{false};
  a.restart = [&] {
    up = true;
    return base::Ok();
  };
  // Asks the file at the target, so the health wait can only see 1.5.0 if the swap really put the
  // new build there.
  a.running = [&](const base::Context& ctx) -> base::Result<std::string> {
    return RunVersion(ctx, Target());
  };
  auto r = a.Apply(kBg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->message;
  EXPECT_EQ(r->message, "Updated from 1.4.0 to 1.5.0.");
  EXPECT_EQ(Installed(), "1.5.0");
  // The replaced build stays beside the new one under ".previous".
  EXPECT_EQ(*RunVersion(kBg, Target() + ".previous"), "1.4.0");
  auto last = LastResult(Dir());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->version, "1.5.0");
  EXPECT_EQ(last->from, "1.4.0");
  EXPECT_TRUE(last->ok);
  // The swap's temporary files begin with this prefix in the program's own folder, and none may
  // stay behind after a success.
  for (const auto& e : fsys::directory_iterator(tmp_ / "bin")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kavrin-update-")) << e.path();
  }
}

TEST_F(ApplierTest, PutsTheOldBuildBackWhenTheNewOneDoesNotComeUp) {
  struct Case {
    std::string name;
    // Gets the number of the call, counted from 0, so that a case can answer differently over
    // time.
    std::function<base::Result<std::string>(int call)> answer;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"never answers",
       [](int) -> base::Result<std::string> {
         return std::unexpected(base::Error("connection refused"));
       },
       "it didn't come up within 2s (it never answered: connection refused)"},
      {"old version", [](int) -> base::Result<std::string> { return std::string("1.4.0"); },
       "it didn't come up within 2s (it still reports 1.4.0)"},
      {"stops right after starting",
       [](int call) -> base::Result<std::string> {
         // The first answer ends the wait for the new version, and the later ones fall into the
         // settle time of 300 ms. Coming up once is not enough; the server has to stay up.
         if (call == 0) return std::string("1.5.0");
         return std::unexpected(base::Error("connection refused"));
       },
       "it stopped right after starting"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::fs::WriteAtomic(Target(), Program("1.4.0"), 0755));
    Stage("1.5.0", Program("1.5.0"));
    ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
    Applier a = Make();
    int calls = 0;
    restarts_ = 0;
    a.running = [&](const base::Context&) { return c.answer(calls++); };
    auto r = a.Apply(kBg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    EXPECT_EQ(r->message, "1.5.0: " + c.problem + ". Kavrin went back to 1.4.0.") << c.name;
    EXPECT_EQ(Installed(), "1.4.0") << c.name;
    // One restart brings up the new build and a second brings the old one back after the swap is
    // undone.
    EXPECT_EQ(restarts_, 2) << c.name;
  }
  // A restart that fails after the way back is said too.
  Stage("1.5.0", Program("1.5.0"));
  ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
  Applier a = Make();
  // Without a running function there is no health wait, so here the failed restart alone sets off
  // the way back. The message has to report both failures, since the old build is in place but may
  // not be running.
  a.restart = [] { return base::Status(std::unexpected(base::Error("unit not found"))); };
  auto r = a.Apply(kBg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message,
            "1.5.0: the server didn't restart: unit not found. 1.4.0 is back but didn't restart: "
            "unit not found");
  EXPECT_EQ(Installed(), "1.4.0");
}

// The menu-bar application's swap, with stand-ins of the macOS tools first on PATH: hdiutil
// mounts a disk image (here a tar file) on the folder it is given, ditto copies a bundle,
// codesign verifies a bundle (one with Contents/CodeResources) and describes its signature on
// standard error, naming the team of Contents/team.
class AppSwapTest : public ApplierTest {
 protected:
  void SetUp() override {
    ApplierTest::SetUp();
    std::string tools = tmp_ / "tools", calls = tmp_ / "calls";
    fsys::create_directories(tools);
    fsys::create_directories(tmp_ / "tmp");
    // Each script first adds its name and arguments to the "calls" file and then does its work, so
    // a test can check which tools ran, in what order and with what options.
    auto tool = [&](const std::string& name, const std::string& body) {
      ASSERT_TRUE(base::fs::WriteAtomic(
          tools + "/" + name, "#!/bin/sh\necho \"" + name + " $*\" >>'" + calls + "'\n" + body,
          0755));
    };
    // The script takes its arguments by position: in "attach -nobrowse -readonly -noautoopen
    // -mountpoint <folder> <image>" the folder is $6 and the image $7, and in "detach -force
    // <folder>" the folder is $3. A change to the applier's option order has to be made here too.
    tool("hdiutil",
         "case \"$1\" in\n"
         "attach) tar -xf \"$7\" -C \"$6\" 2>/dev/null || {\n"
         "  echo 'hdiutil: attach failed - image not recognized' >&2; exit 1; } ;;\n"
         "detach) rm -rf \"$3\"/* ;;\n"
         "esac\n");
    // When the target folder already exists, cp -R puts the bundle inside it instead of making it
    // the copy, so the applier must copy to a name that is free.
    tool("ditto", "cp -R \"$1\" \"$2\"\n");
    // The bundle is $4 after "--verify --deep --strict" and $3 after "-dv --verbose=2". Without a
    // team file it prints "not set", which the applier is expected to read as an empty team.
    tool("codesign",
         "case \"$1\" in\n"
         "--verify) [ -f \"$4/Contents/CodeResources\" ] || {\n"
         "  echo \"$4: code object is not signed at all\" >&2; exit 1; } ;;\n"
         "-dv) echo \"Executable=$3/Contents/MacOS/kavrin\" >&2\n"
         "  echo \"TeamIdentifier=$(cat \"$3/Contents/team\" 2>/dev/null || echo 'not set')\" >&2 "
         ";;\n"
         "esac\n");
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned. The
    // old value also stays at the end of the new PATH, since the scripts need the system's tar, cp
    // and rm.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const char* tmpdir = std::getenv("TMPDIR");
    // Keeps "not set" apart from "empty", so that TearDown can remove the variable again instead
    // of leaving an empty one.
    old_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("PATH", (tools + ":" + old_path_).c_str(), 1);
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    Bundle(App(), "1.4.0", "ABCDE12345", true);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run afterwards.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::string App() { return tmp_ / "Applications/Kavrin Server.app"; }
  // A bundle whose program reports version; team empty: signed by no team.
  void Bundle(const std::string& at, const std::string& version, const std::string& team,
              bool sealed) {
    // Whatever was there goes first, so a team or seal file from an earlier bundle can't make one
    // pass that should have neither.
    fsys::remove_all(at);
    fsys::create_directories(at + "/Contents/MacOS");
    ASSERT_TRUE(base::fs::WriteAtomic(at + "/Contents/MacOS/kavrin", Program(version), 0755));
    if (!team.empty()) {
      ASSERT_TRUE(base::fs::WriteAtomic(at + "/Contents/team", team));
    }
    if (sealed) {
      ASSERT_TRUE(base::fs::WriteAtomic(at + "/Contents/CodeResources", "sealed"));
    }
  }
  // Stages the disk image: a tar of the image's folder, or data itself.
  void StageImage(const std::string& version, const std::string& data) {
    std::string folder = Dir() + "/" + version;
    fsys::create_directories(folder);
    // The digest covers whatever data is given. Bytes that are no disk image therefore pass the
    // signature and checksum checks and fail only when the image is opened.
    std::string sums = base::Sha256Hex(data) + "  Kavrin-Server.dmg\n";
    auto sig = signer_->Sign(sums, "kavrin " + version);
    ASSERT_TRUE(sig);
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS", sums));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/SHA256SUMS.minisig", *sig));
    ASSERT_TRUE(base::fs::WriteAtomic(folder + "/Kavrin-Server.dmg", data));
  }
  std::string Image(const std::string& name, const std::string& version, const std::string& team,
                    bool sealed = true) {
    std::string root = tmp_ / "image";
    fsys::remove_all(root);
    Bundle(root + "/" + name, version, team, sealed);
    std::string tar = tmp_ / "image.tar";
    // With -C the archive's entries start at the bundle's name, so unpacking in the mount folder
    // puts the bundle directly there, as a mounted image would.
    auto run = base::Run(kBg, {.program = "tar", .args = {"-cf", tar, "-C", root, name}});
    EXPECT_TRUE(run && run->status.Success());
    return base::fs::ReadFile(tar).value_or("");
  }
  Applier MakeApp() {
    Applier a = Make();
    // Setting app is what turns the install into a swap of the whole bundle; target still names
    // the plain program of the base fixture.
    a.app = App();
    return a;
  }
  std::string Reports(const std::string& bundle) {
    auto v = RunVersion(kBg, bundle + "/Contents/MacOS/kavrin");
    return v ? *v : v.error().Message();
  }
  std::string Calls() {
    auto c = base::fs::ReadFile(tmp_ / "calls");
    // Reading empties the log, so the next call gives only what ran since. In the loop over bad
    // images this keeps the cases apart.
    fsys::remove(tmp_ / "calls");
    return c.value_or("");
  }
  // What is left beside the bundle and in the temporary folder.
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(tmp_ / "Applications"))
      out.push_back(e.path().filename());
    for (const auto& e : fsys::directory_iterator(tmp_ / "tmp")) out.push_back(e.path());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    // Entries of the temporary folder carry their whole path, which shows where a leftover lies.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string old_path_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(AppSwapTest, SwapsTheBundleFromTheDiskImage) {
  StageImage("1.5.0", Image("Kavrin Server.app", "1.5.0", "ABCDE12345"));
  ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
  Applier a = MakeApp();
  a.running = [&](const base::Context& ctx) -> base::Result<std::string> {
    return RunVersion(ctx, App() + "/Contents/MacOS/kavrin");
  };
  auto r = a.Apply(kBg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Updated from 1.4.0 to 1.5.0.");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(Reports(App()), "1.5.0");
  EXPECT_EQ(Reports(tmp_ / "Applications/.Kavrin Server.app.previous"), "1.4.0");
  // Only the new bundle and the hidden previous one remain. The copy used for the update and the
  // mount folder in the temporary folder have to be gone.
  EXPECT_EQ(Left(), (std::vector<std::string>{".Kavrin Server.app.previous", "Kavrin Server.app"}));
  std::string calls = Calls();
  std::string update = tmp_ / "Applications/.Kavrin Server.app.update";
  // The new bundle is verified as a copy beside the installed one, before it takes its place. The
  // installed app is described as well, because its team is what the new one is compared with.
  EXPECT_NE(calls.find("codesign --verify --deep --strict " + update + "\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("codesign -dv --verbose=2 " + App() + "\n"), std::string::npos) << calls;
  EXPECT_TRUE(calls.starts_with("hdiutil attach -nobrowse -readonly -noautoopen -mountpoint "))
      << calls;
  EXPECT_NE(calls.find("hdiutil detach -force "), std::string::npos) << calls;
}

TEST_F(AppSwapTest, RefusesAnImageItCannotTrustAndLeavesTheInstalledApp) {
  struct Case {
    std::string name;
    std::function<std::string()> image;
    std::function<void()> arrange;
    std::string message;
    bool mounted;  // hdiutil attached it, so it must detach it too
  };
  const std::string update = tmp_ / "Applications/.Kavrin Server.app.update";
  std::vector<Case> cases = {
      {"not a disk image", [] { return std::string("plain bytes"); }, [] {},
       "couldn't open the disk image: hdiutil: exit status 1: hdiutil: attach failed - image not "
       "recognized",
       false},
      {"no bundle of that name", [&] { return Image("Other.app", "1.5.0", "ABCDE12345"); }, [] {},
       "the disk image has no Kavrin Server.app", true},
      {"unsigned", [&] { return Image("Kavrin Server.app", "1.5.0", "ABCDE12345", false); }, [] {},
       "the new app's signature doesn't hold: codesign: exit status 1: " + update +
           ": code object is not signed at all",
       true},
      {"another team", [&] { return Image("Kavrin Server.app", "1.5.0", "ZZZZZ99999"); }, [] {},
       "the new app is signed by team \"ZZZZZ99999\", not \"ABCDE12345\" like the installed one",
       true},
      {"no team", [&] { return Image("Kavrin Server.app", "1.5.0", ""); }, [] {},
       "the new app is signed by team \"\", not \"ABCDE12345\" like the installed one", true},
      {"installed app without a team",
       [&] { return Image("Kavrin Server.app", "1.5.0", "ABCDE12345"); },
       [&] { Bundle(App(), "1.4.0", "", true); },
       "couldn't read the installed app's signature: it isn't signed by a team", true},
      {"reports another version", [&] { return Image("Kavrin Server.app", "1.4.9", "ABCDE12345"); },
       [] {}, "the downloaded 1.5.0 doesn't run (<nil>, says \"1.4.9\")", true},
  };
  for (const Case& c : cases) {
    // Puts back a good installed app before arrange runs, so the one case that needs an app
    // without a team can replace it.
    Bundle(App(), "1.4.0", "ABCDE12345", true);
    c.arrange();
    fsys::remove_all(Dir());
    StageImage("1.5.0", c.image());
    ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
    auto r = MakeApp().Apply(kBg);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->ok) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    EXPECT_EQ(Reports(App()), "1.4.0") << c.name;
    EXPECT_EQ(restarts_, 0) << c.name;
    EXPECT_EQ(Left(), std::vector<std::string>{"Kavrin Server.app"}) << c.name;
    // Compares two truths: a detach was logged exactly when the case says the image was mounted. A
    // refusal after mounting must still unmount, and an image that never opened must not be
    // detached.
    EXPECT_EQ(Calls().find("hdiutil detach -force ") != std::string::npos, c.mounted) << c.name;
  }
}

TEST_F(AppSwapTest, PutsTheOldBundleBackWhenTheNewOneDoesNotComeUp) {
  StageImage("1.5.0", Image("Kavrin Server.app", "1.5.0", "ABCDE12345"));
  ASSERT_TRUE(RequestInstall(Dir(), "1.5.0", "1.4.0"));
  Applier a = MakeApp();
  a.running = [](const base::Context&) -> base::Result<std::string> {
    // Still the old version at every call, so the whole 2 s wait runs out before the bundle is put
    // back.
    return std::string("1.4.0");
  };
  auto r = a.Apply(kBg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message,
            "1.5.0: it didn't come up within 2s (it still reports 1.4.0). Kavrin went back to "
            "1.4.0.");
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(Reports(App()), "1.4.0");
  // Going back moves the previous bundle into place again, so unlike after a success no
  // ".previous" copy is left.
  EXPECT_EQ(Left(), std::vector<std::string>{"Kavrin Server.app"});
}

}  // namespace
}  // namespace kavrin::update
