// The self-updater against a loopback worker registry signed with a per-run key: a verified
// release is drained for, downloaded, checked, staged and applied; every refusal leaves no
// staged executable and reports the failure.
#include "salverin/worker/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "media/release/workerkey/testing.h"

namespace salverin::worker::selfupdate {
namespace {

using salverin::media::release::workerkey::testing::WorkerRegistry;
using namespace std::chrono_literals;

constexpr char kAsset[] = "salverin-worker_linux_amd64";
// A shell script is enough of an executable for SanityCheck. It prints 2.0.0, so it passes that
// check only for release 2.0.0; tests that offer it under another version expect the refusal to
// come earlier.
const std::string kBuild = "#!/bin/sh\necho 2.0.0\n";

// Waits up to 20 s for the condition.
template <typename F>
bool Within(F f) {
  // 400 tries 50 ms apart make the 20 seconds, and the call after the loop looks once more after
  // the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      reg_ = std::make_unique<WorkerRegistry>();
    } catch (const std::exception& e) {
      // A skip in SetUp bypasses the test body but TearDown still runs, so Stop has to cope with a
      // run that never started.
      GTEST_SKIP() << "no release signer: " << e.what();
    }
    dir_ = reg_->Signer().Dir() + "/staged";
    opts_.staged_dir = dir_;
    opts_.key = reg_->Key();
    opts_.insecure = true;
    // No delays means a single attempt, so a refused release reaches "failed" at once.
    opts_.retry_delays = {};
    opts_.drain_poll = 20ms;
  }
  void TearDown() override { Stop(); }

  std::string URL(const std::string& version, const std::string& name = kAsset) const {
    return reg_->Base() + "/" + version + "/" + name;
  }
  void Start() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    task_ = std::thread([this] { selfupdate::Run(ctx_, live_, opts_, log_); });
  }
  // Cancelling makes Run return from its wait, and the join must come before the fixture is
  // destroyed: the thread uses its members, and destroying a joinable std::thread ends the
  // program. It also covers tests that leave early through a failed ASSERT.
  void Stop() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }
  // As a heartbeat reply would: the target, posting a change.
  void Target(const std::string& version, const std::string& url, const std::string& sha) {
    live_.Apply(true, 2, false, version, url, sha);
  }
  runtime::UpdateState State() const { return live_.LocalUpdateState(); }
  // Looks for the final name only; a download in progress is called "worker.download" and doesn't
  // count.
  bool Staged() const { return std::filesystem::exists(dir_ + "/worker"); }

  std::unique_ptr<WorkerRegistry> reg_;
  std::string dir_;
  Options opts_;
  runtime::Config live_;
  logger::Logger log_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::thread task_;
};

TEST_F(SelfUpdateTest, DrainsThenStagesAndAppliesTheVerifiedBuild) {
  reg_->Release("2.0.0", {{kAsset, kBuild}, {"salverin-worker_darwin_arm64", "other"}});
  std::mutex mu;
  std::string applied_path, applied_version, applied_content;
  // Records what it was given and then returns an error, so the test process is not replaced and
  // the failure path after the apply step can be observed.
  opts_.apply = [&](const std::string& path, const std::string& version) -> base::Status {
    std::lock_guard l(mu);
    applied_path = path;
    applied_version = version;
    // The content must be read inside the callback, because HandleUpdate removes the staged file
    // as soon as the callback returns.
    applied_content = *base::fs::ReadFile(path);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    return base::Error("stays for the test");
  };
  // Set before the run starts, so the first look at the job count already finds a running step.
  live_.ActiveJobs() = 1;
  Start();
  Target("2.0.0", URL("2.0.0"), base::Sha256Hex(kBuild));
  ASSERT_TRUE(Within([&] { return State().state == "draining"; })) << State().state;
  EXPECT_TRUE(live_.Updating());
  // About five poll intervals of 20 ms, enough for the update to move on if the running step
  // didn't hold it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(State().state, "draining");  // a running step holds the update
  // Not even the checksum file may be fetched before the drain is over.
  EXPECT_TRUE(reg_->Requests().empty());
  live_.ActiveJobs() = 0;
  // The callback keeps the lock until it returns, so once the path is seen, the version and
  // content are set as well.
  ASSERT_TRUE(Within([&] {
    std::lock_guard l(mu);
    return !applied_path.empty();
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(applied_path, dir_ + "/worker");
  EXPECT_EQ(applied_version, "2.0.0");
  EXPECT_EQ(applied_content, kBuild);
  ASSERT_TRUE(Within([&] { return State().state == "failed"; }));
  EXPECT_EQ(State().error, "apply: stays for the test");
}

// A worker that keeps coming back as its old version is not sent round for ever: the release is
// installed again a few times, then refused with why, until the worker runs it.
TEST_F(SelfUpdateTest, TheSameReleaseIsInstalledAFewTimesAtMost) {
  reg_->Release("2.0.0", {{kAsset, kBuild}});
  opts_.own_version = "1.4.0";
  // Two delays allow three installs; their zero length keeps the test quick without changing the
  // count.
  opts_.reinstall_delays = {0ms, 0ms};
  std::atomic<int> applied{0};
  opts_.apply = [&](const std::string&, const std::string&) -> base::Status {
    ++applied;
    return base::Error("came back as 1.4.0");
  };
  // Each start of the worker: a run of its own that the farm's heartbeat names 2.0.0 to.
  auto start = [&](bool settles) {
    // A new Config for each start mimics a restarted process that has lost its memory. Only the
    // staged folder, through the shared options, carries the install count over.
    runtime::Config live;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { selfupdate::Run(ctx, live, opts_, log_); });
    live.Apply(true, 2, false, "2.0.0", URL("2.0.0"), base::Sha256Hex(kBuild));
    // The cancel below must wait for the outcome, or it could cut the update short. A start that
    // installs nothing never reaches "failed", so it passes false and skips the wait.
    if (settles) EXPECT_TRUE(Within([&] { return live.LocalUpdateState().state == "failed"; }));
    cancel();
    run.join();
    return live.LocalUpdateState();
  };
  // The first start finds no record, the second finds count 1 and the third count 2, and each
  // installs. They leave count 3, which the fourth start refuses because it exceeds the two
  // delays.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(start(true).error, "apply: came back as 1.4.0");
    EXPECT_EQ(applied, i);
  }
  EXPECT_EQ(start(true).error,
            "This worker installed 2.0.0 3 times and still runs 1.4.0, so it stopped installing "
            "it; name another release for it, or install 2.0.0 on this computer by hand.");
  EXPECT_EQ(applied, 3);
  // Running the release at last, the worker forgets the attempts and installs nothing.
  opts_.own_version = "2.0.0";
  // Run deletes the record before its first wait for a signal, so the file is gone after the join
  // even if the cancel comes before the target is handled.
  start(false);
  EXPECT_EQ(applied, 3);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/installs"));
}

TEST_F(SelfUpdateTest, WithoutAnApplyStepTheBuildStaysStaged) {
  reg_->Release("2.0.0", {{kAsset, kBuild}});
  Start();
  Target("2.0.0", URL("2.0.0"), base::Sha256Hex(kBuild));
  // The rename comes after the download, signature, digest and version checks, so seeing the file
  // means that all of them passed.
  ASSERT_TRUE(Within([&] { return Staged(); })) << State().error;
  // Nothing follows the staging here, so neither the state nor the flag is reset.
  EXPECT_EQ(State().state, "updating");
  EXPECT_TRUE(live_.Updating());
  EXPECT_EQ(*base::fs::ReadFile(dir_ + "/worker"), kBuild);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/worker.download"));
}

TEST_F(SelfUpdateTest, RefusedReleasesAreNeverStaged) {
  const std::string good = base::Sha256Hex(kBuild);
  // Here err is a part of the expected message, chosen to tell which check refused the release, so
  // a case can't pass by failing for another reason.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string version;
    std::string url;
    std::string sha;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"tampered release file",
       [&] {
         reg_->Release("3.0.1", {{kAsset, kBuild}});
         // Replaces the file after the list was signed, so everything up to the download passes
         // and only the final hash differs.
         reg_->Put("/3.0.1/" + std::string(kAsset), {200, "#!/bin/sh\necho evil\n"});
       },
       "3.0.1", URL("3.0.1"), good, "download/verify: checksum mismatch: got "},
      {"tampered checksum file and a digest to match",
       [&] {
         reg_->Release("3.0.2", {{kAsset, kBuild}});
         reg_->Put("/3.0.2/" + std::string(kAsset), {200, "evil"});
         // File, list and the coordinator's digest all agree with each other here; the signature,
         // made over the earlier list, is what no longer fits.
         reg_->Put("/3.0.2/SHA256SUMS", {200, base::Sha256Hex("evil") + "  " + kAsset + "\n"});
       },
       "3.0.2", URL("3.0.2"), base::Sha256Hex("evil"), "download/verify: verify SHA256SUMS"},
      {"wrong trusted comment",
       [&] {
         reg_->Release("3.0.3", {{kAsset, kBuild}}, "", "3.0.9");
       },
       "3.0.3", URL("3.0.3"), good, "download/verify: verify SHA256SUMS"},
      {"coordinator's digest differs from the signed one",
       [&] {
         reg_->Release("3.0.4", {{kAsset, kBuild}});
         // The served file matches the coordinator's digest, but the signed list still has the
         // digest of kBuild, so the target is refused before the file is requested.
         reg_->Put("/3.0.4/" + std::string(kAsset), {200, "evil"});
       },
       "3.0.4", URL("3.0.4"), base::Sha256Hex("evil"), "is not the signed digest"},
      {"digest that is not 64 hex digits",
       [&] {
         // The digest has the right length, 63 good characters plus "G", and fails only for that
         // last character.
         reg_->Release("3.0.5", {{kAsset, kBuild}});
       },
       "3.0.5", URL("3.0.5"), good.substr(0, 63) + "G", "not 64 lower-case hexadecimal digits"},
      {"digest in capitals",
       [&] {
         // "A" is a hexadecimal digit and the length is 64, so only the upper case is refused.
         reg_->Release("3.0.6", {{kAsset, kBuild}});
       },
       "3.0.6", URL("3.0.6"), std::string(64, 'A'), "not 64 lower-case hexadecimal digits"},
      {"address of another version's folder",
       [&] {
         // The address leads to the folder released by the first case, which exists and has a
         // signed list; the version in the path is what doesn't fit.
         reg_->Release("3.0.7", {{kAsset, kBuild}});
       },
       "3.0.7", URL("3.0.1"), good, "is not a salverin-worker release file of version 3.0.7"},
      {"address of another file",
       [&] {
         // The folder is right and the file exists, but its name lacks the release file prefix.
         reg_->Release("3.0.8", {{kAsset, kBuild}});
       },
       "3.0.8", URL("3.0.8", "SHA256SUMS"), good, "is not a salverin-worker release file"},
      {"plain http off loopback", [] {}, "3.0.9", "http://192.0.2.1/w/3.0.9/" + std::string(kAsset),
       good, "isn't an https address"},
      {"no signature",
       [&] {
         // Put serves just these two paths, so the request for the signature gets a 404.
         reg_->Put("/3.1.0/SHA256SUMS", {200, good + "  " + kAsset + "\n"});
         reg_->Put("/3.1.0/" + std::string(kAsset), {200, kBuild});
       },
       "3.1.0", URL("3.1.0"), good, "SHA256SUMS.minisig: unexpected status 404"},
      {"build that fails its version run",
       [&] {
         // Signed and with a matching digest, this build gets as far as being run, and its exit
         // status 3 stops it there.
         reg_->Release("3.1.1", {{kAsset, "#!/bin/sh\nexit 3\n"}});
       },
       "3.1.1", URL("3.1.1"), base::Sha256Hex("#!/bin/sh\nexit 3\n"), "sanity check: "},
      {"build that calls itself another version",
       [&] {
         reg_->Release("3.1.2", {{kAsset, "#!/bin/sh\necho dev\n"}});
       },
       "3.1.2", URL("3.1.2"), base::Sha256Hex("#!/bin/sh\necho dev\n"),
       "version: says \"dev\", not 3.1.2"},
  };
  // One run serves all the cases, which also shows that a refused target doesn't end the loop.
  Start();
  for (const auto& c : cases) {
    c.arrange();
    live_.Apply(true, 2, false, "", "", "");  // withdrawn: the next target counts as new
    Target(c.version, c.url, c.sha);
    ASSERT_TRUE(Within([&] { return State().state == "failed"; })) << c.name;
    EXPECT_NE(State().error.find(c.err), std::string::npos) << c.name << ": " << State().error;
    EXPECT_FALSE(Staged()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/worker.download")) << c.name;
    EXPECT_FALSE(live_.Updating()) << c.name;
  }
}

TEST_F(SelfUpdateTest, AStagedFolderOthersCanWriteToIsRefused) {
  reg_->Release("2.0.0", {{kAsset, kBuild}});
  ASSERT_TRUE(base::fs::MkdirAll(dir_, 0755));
  // A separate chmod is needed because the process's umask can take write bits away from a folder
  // as it is created. 0777 & 022 is 022, so PrivateFolder refuses it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  Start();
  Target("2.0.0", URL("2.0.0"), base::Sha256Hex(kBuild));
  ASSERT_TRUE(Within([&] { return State().state == "failed"; }));
  EXPECT_NE(State().error.find("only it can write to"), std::string::npos) << State().error;
  // The folder is checked ahead of the download, so the registry must not have been asked for
  // anything.
  EXPECT_TRUE(reg_->Requests().empty());
  EXPECT_FALSE(Staged());
}

TEST_F(SelfUpdateTest, RetriesAFailedDownload) {
  // Two delays allow three attempts.
  opts_.retry_delays = {10ms, 10ms};
  reg_->Release("4.0.0", {{kAsset, kBuild}});
  // The signed list is still served, so each attempt passes the signature and fails at the release
  // file.
  reg_->Put("/4.0.0/" + std::string(kAsset), {503, "busy"});
  Start();
  Target("4.0.0", URL("4.0.0"), base::Sha256Hex(kBuild));
  ASSERT_TRUE(Within([&] { return State().state == "failed"; }));
  EXPECT_NE(State().error.find("unexpected status 503"), std::string::npos) << State().error;
  int asked = 0;
  // Adds 1 for each request for the release file; those for the list and its signature end in
  // other names and add 0.
  for (const auto& p : reg_->Requests()) asked += p.ends_with(kAsset);
  EXPECT_EQ(asked, 3);
}

TEST(ReportUnavailableTest, AnswersEveryTargetWithTheReason) {
  runtime::Config live;
  logger::Logger log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&] { ReportUnavailable(ctx, live, "self-update disabled on this host", log); });
  // The address and digest are never looked at here; a version that isn't empty is enough to get
  // the answer.
  live.Apply(true, 2, false, "5.0.0", "https://r/w/5.0.0/x", std::string(64, 'a'));
  EXPECT_TRUE(Within([&] {
    return live.LocalUpdateState() ==
           runtime::UpdateState{"failed", "self-update disabled on this host"};
  }));
  // Ends the wait inside ReportUnavailable; without it the join would block for ever.
  cancel();
  t.join();
}

}  // namespace
}  // namespace salverin::worker::selfupdate
