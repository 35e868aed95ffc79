/*
 * Tests the mount-table parser, the root checks, the Checker and the reports against temporary
 * folders, made-up mount lists and a probe held back by a gate. The folder tests build their tree
 * under a RootsDir and compare reason strings in full or by their start, so the wording of a
 * reason is pinned here too. The tests of a hanging probe replace the Checker's hooks, so they
 * need no network or share. They run several checks in turn on one Checker, because the probe left
 * pending by one check is what the next one meets.
 */
#include "salverin/worker/mediacheck/roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace salverin::worker::mediacheck {
namespace {

namespace fs = std::filesystem;

// A private temporary folder that lives as long as the object. Sub only joins strings, so a test
// must create what it names, or leave it out to get a missing path.
class RootsDir {
 public:
  RootsDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that outlives the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "roots-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~RootsDir() {
    std::error_code ec;
    // Only the top folder gets its permissions back. A read-only subfolder such as "ro" is empty,
    // and removing it takes write permission on its parent alone. The error_code overloads keep a
    // file-system failure from throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The stream is a temporary, so the file is closed before the call returns. The parent folder must
// exist, as a failed open throws nothing.
void WriteFile(const std::string& path) { std::ofstream(path) << "x"; }

// Kernel lines as /proc/self/mountinfo writes them: an escaped space in a point and an SMB share
// name, per-file-system options with the server's address and the protocol version.
constexpr std::string_view kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "40 22 0:45 / /mnt/My\\040Media rw,relatime shared:30 - cifs //nas/My\\040Media "
    "rw,vers=3.1.1,cache=strict,username=guest,addr=192.168.1.20,file_mode=0755\n"
    "41 22 0:46 / /mnt/films rw,relatime shared:31 master:2 - nfs fileserver:/volume1/films "
    "rw,vers=3,rsize=131072,addr=10.0.0.5,mountvers=3\n"
    "42 22 0:47 / /mnt/shows rw - nfs4 [fd00::5]:/export rw,vers=4.1,clientaddr=fd00::9\n"
    "broken line\n";

// Five lines give four mounts, as the last has no separator. The lines carry one, two or no
// optional fields ("shared:31 master:2"), so the type has to be found from the " - " and not by
// counting columns.
TEST(ParseMountInfoTest, ReadsKernelLines) {
  auto mounts = ParseMountInfo(kMountInfo);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[1].point, "/mnt/My Media");
  EXPECT_EQ(mounts[1].source, "//nas/My Media");
  EXPECT_EQ(mounts[1].options.at("addr"), "192.168.1.20");
  // relatime stands before the separator and addr after it, yet both end up in the same map.
  EXPECT_EQ(mounts[1].options.at("relatime"), "");
  EXPECT_EQ(mounts[2].options.at("vers"), "3");
  EXPECT_EQ(mounts[3].source, "[fd00::5]:/export");

  EXPECT_EQ(mounts[0].Server(), "");
  // The addr option wins over the name in the source, so //nas becomes 192.168.1.20.
  EXPECT_EQ(mounts[1].Server(), "192.168.1.20:445");
  EXPECT_EQ(mounts[2].Server(), "10.0.0.5:111");
  // clientaddr is this machine's side and must not be taken for the server; the host comes from
  // the source, with its brackets kept.
  EXPECT_EQ(mounts[3].Server(), "[fd00::5]:2049");
}

// For SMB, a user name or port inside the source is dropped: //fileserver:1445/Media still gives
// 445, while the option port=1445 gives 1445. A port option that is not a plain positive number,
// such as -3 or 12x, falls back to 445.
TEST(MountServerTest, Table) {
  struct Case {
    std::string fs_type;
    std::string source;
    std::map<std::string, std::string> options;
    std::string want;
  };
  // For NFS, a version below 4, named by vers or nfsvers, gives port 111; version 4.1 or no
  // version gives 2049. A source without a host gives an empty string, as does a local file system
  // even if it has an addr.
  const Case cases[] = {
      {"cifs", "//guest@fileserver/Media", {}, "fileserver:445"},
      {"smbfs", "\\\\guest@fileserver\\Media", {}, "fileserver:445"},
      {"smb3", "//fileserver:1445/Media", {}, "fileserver:445"},
      {"cifs", "//fileserver/Media", {{"port", "1445"}}, "fileserver:1445"},
      {"cifs", "//fileserver/Media", {{"port", "-3"}}, "fileserver:445"},
      {"cifs", "//fileserver/Media", {{"port", "12x"}}, "fileserver:445"},
      {"cifs", "//[fd00::5]/Media", {}, "[fd00::5]:445"},
      {"nfs", "fileserver:/volume1/media", {{"vers", "3"}}, "fileserver:111"},
      {"nfs", "fileserver:/volume1/media", {{"nfsvers", "3.0"}}, "fileserver:111"},
      {"nfs", "fileserver:/volume1/media", {{"vers", "2"}}, "fileserver:111"},
      {"nfs", "fileserver:/volume1/media", {{"vers", "4.1"}}, "fileserver:2049"},
      {"nfs", "fileserver:/volume1/media", {}, "fileserver:2049"},
      {"nfs", "fileserver:/m", {{"addr", "10.0.0.5"}, {"vers", "3"}}, "10.0.0.5:111"},
      {"nfs4", "[fd00::5]:/export", {}, "[fd00::5]:2049"},
      {"nfs4", ":/export", {}, ""},
      {"ext4", "/dev/sda1", {{"addr", "10.0.0.5"}}, ""},
  };
  for (const auto& c : cases) {
    Mount m{.point = "/mnt", .fs_type = c.fs_type, .source = c.source, .options = c.options};
    EXPECT_EQ(m.Server(), c.want) << c.fs_type << " " << c.source;
  }
}

// Paths match by whole components after cleaning: /Volumes/MediaX is not beneath /Volumes/Media,
// and /mnt/../etc becomes /etc, so both fall to "/". The mount comes back as it was listed,
// trailing slash included.
TEST(MountForTest, LongestPointWins) {
  std::vector<Mount> mounts = {{.point = "/"}, {.point = "/Volumes/Media/"}, {.point = "/mnt"}};
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/Volumes/Media/Films", "/Volumes/Media/"},
      {"/Volumes/Media", "/Volumes/Media/"},
      {"/Volumes/MediaX", "/"},
      {"/mnt/../etc", "/"},
  };
  for (const auto& c : cases) {
    auto m = MountFor(c.path, mounts);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(m->point, c.want) << c.path;
  }
  // With no "/" in the list a path may have no mount, so a caller must be ready for an empty
  // optional.
  EXPECT_FALSE(MountFor("/x", {{.point = "/y"}}));
}

// An empty folder counts as unusable because that is also how the mount point of an unmounted
// share looks.
TEST(CheckRootTest, Reasons) {
  RootsDir t;
  fs::create_directories(t.Sub("full"));
  WriteFile(t.Sub("full/a.mkv"));
  fs::create_directories(t.Sub("empty"));
  WriteFile(t.Sub("file"));
  EXPECT_EQ(CheckRoot(t.Sub("full")), "");
  EXPECT_EQ(CheckRoot(t.Sub("empty")), t.Sub("empty") + " is empty");
  EXPECT_EQ(CheckRoot(t.Sub("file")), t.Sub("file") + " is not a folder");
  EXPECT_EQ(CheckRoot(t.Sub("gone")), t.Sub("gone") + " is missing");
}

TEST(CheckRecordRootTest, AnEmptyFolderTakesARecordingButStaysEmptyForReading) {
  RootsDir t;
  Calls calls(std::chrono::seconds(120));
  fs::create_directories(t.Sub("full"));
  WriteFile(t.Sub("full/a.ts"));
  fs::create_directories(t.Sub("new"));
  WriteFile(t.Sub("file"));
  struct Case {
    std::string root;
    std::string want;
  };
  std::vector<Case> cases = {
      {t.Sub("full"), ""},
      {t.Sub("new"), ""},
      {t.Sub("gone"), t.Sub("gone") + " is missing"},
      {t.Sub("file"), t.Sub("file") + " is not a folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRecordRoot(calls, c.root), c.want) << c.root;
  // The write check leaves nothing behind: the folder is still empty, and work that reads
  // beneath it is still kept away.
  EXPECT_TRUE(fs::is_empty(t.Sub("new")));
  Checker checker;
  // This Checker keeps its default hooks, so the real root check runs. Its only root is unusable,
  // which makes the outcome "error" and not "partial".
  auto status = checker.Check(base::Context::Background(), {t.Sub("new")});
  EXPECT_EQ(status.outcome, "error");
  EXPECT_EQ(status.Covering(t.Sub("new/Show/a.mkv")), t.Sub("new") + " is empty");

  // The superuser can write whatever the mode says, so the refusal can only be seen as another
  // user.
  if (::geteuid() != 0) {
    fs::create_directories(t.Sub("ro"));
    // The folder can still be listed and entered, and it is empty, so it is the write check that
    // decides.
    fs::permissions(t.Sub("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(
        CheckRecordRoot(calls, t.Sub("ro")).starts_with(t.Sub("ro") + " is not writable: "));
  }
}

// The outcome follows the number of unusable roots: none gives "ok", one of two gives "partial",
// two of two give "error".
TEST(CheckerTest, OutcomesAndCovering) {
  RootsDir t;
  fs::create_directories(t.Sub("a"));
  WriteFile(t.Sub("a/x.mkv"));
  fs::create_directories(t.Sub("b"));
  WriteFile(t.Sub("b/y.mkv"));
  Checker c;
  auto ctx = base::Context::Background();

  EXPECT_EQ(c.Check(ctx, {}).outcome, "");

  auto ok = c.Check(ctx, {t.Sub("a"), t.Sub("b")});
  EXPECT_EQ(ok.outcome, "ok");
  EXPECT_TRUE(ok.missing.empty());

  auto partial = c.Check(ctx, {t.Sub("a"), t.Sub("gone")});
  EXPECT_EQ(partial.outcome, "partial");
  // While one root still works the status has no reason of its own; Covering then looks for a
  // missing root above the path.
  EXPECT_EQ(partial.reason, "");
  ASSERT_EQ(partial.missing.size(), 1u);
  EXPECT_EQ(partial.Covering(t.Sub("gone/Films/x.mkv")), t.Sub("gone") + " is missing");
  // gonex only shares its first letters with the missing root gone, so it must not inherit the
  // reason.
  EXPECT_EQ(partial.Covering(t.Sub("gonex/x.mkv")), "");
  EXPECT_EQ(partial.Covering(t.Sub("a/x.mkv")), "");

  auto all = c.Check(ctx, {t.Sub("gone"), t.Sub("also-gone")});
  EXPECT_EQ(all.outcome, "error");
  EXPECT_EQ(all.reason, t.Sub("gone") + " is missing");
  // Once the status itself has a reason, it applies even to a path outside the roots.
  EXPECT_EQ(all.Covering("/anything"), all.reason);
}

// A probe that hangs until released.
struct ProbeGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Atomic because the probe counts in a task of the checker while the test reads the number
  // without the lock.
  std::atomic<int> probes{0};
  // The gate stays open, so a probe started later passes straight through. It must be opened
  // before the Checker ends, since the Checker's end waits for its probes.
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Counts before it blocks, so a hanging probe is already in the number. The roots must not be
  // empty, as the first one is reported missing.
  std::vector<Missing> Probe(const std::vector<std::string>& roots) {
    ++probes;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    return {{roots[0], roots[0] + " is missing"}};
  }
};

// Follows one pending probe through four checks: the first starts it and times out, the second
// joins it and dials, the third collects its result, and the fourth starts probe number two.
TEST(CheckerTest, HangingProbeTimesOutAndIsJoinedThenExplained) {
  auto gate = std::make_shared<ProbeGate>();
  Checker c;
  c.timeout = std::chrono::milliseconds(200);
  c.probe_roots = [gate](const std::vector<std::string>& r) { return gate->Probe(r); };
  c.mounts = [] {
    return base::Result<std::vector<Mount>>(
        std::vector<Mount>{{.point = "/media", .fs_type = "cifs", .source = "//fileserver/M"}});
  };
  c.dial = [](const base::Context&, const std::string& addr) -> base::Status {
    return base::Errorf("dial tcp {}: connection refused", addr);
  };
  auto ctx = base::Context::Background();
  std::vector<std::string> roots = {"/media/films"};

  auto first = c.Check(ctx, roots);
  EXPECT_EQ(first.outcome, "timeout");
  EXPECT_EQ(first.reason, "");  // the first check does not dial

  auto second = c.Check(ctx, roots);
  EXPECT_EQ(second.outcome, "timeout");
  EXPECT_EQ(second.reason,
            "media server fileserver:445 is unreachable: dial tcp fileserver:445: connection "
            "refused");
  EXPECT_EQ(gate->probes.load(), 1);  // the second check joined the pending probe

  gate->Open();
  // Leaves the released probe ample time to finish; with 200 ms a busy machine could time out once
  // more.
  c.timeout = std::chrono::seconds(20);
  auto third = c.Check(ctx, roots);
  EXPECT_EQ(third.outcome, "error");  // the old probe's result is collected
  EXPECT_EQ(gate->probes.load(), 1);
  c.Check(ctx, roots);
  EXPECT_EQ(gate->probes.load(), 2);  // and the next check starts afresh
}

// With no mounts there is no server to dial, so only the age of the probe can explain the hang.
TEST(CheckerTest, StuckReasonByAgeAndRecentUse) {
  auto gate = std::make_shared<ProbeGate>();
  Activity activity;
  Checker c;
  c.timeout = std::chrono::milliseconds(100);
  // The 100 ms wait outlasts this limit, so the very first check already has a reason. The age is
  // printed in whole seconds, hence "0s".
  c.stuck_limit = std::chrono::milliseconds(1);
  c.probe_roots = [gate](const std::vector<std::string>& r) { return gate->Probe(r); };
  c.mounts = [] { return base::Result<std::vector<Mount>>(std::vector<Mount>{}); };
  auto ctx = base::Context::Background();

  auto s = c.Check(ctx, {"/media"});
  EXPECT_EQ(s.outcome, "timeout");
  EXPECT_EQ(s.reason, "media share has not answered for 0s");

  c.activity = &activity;
  // A recent use of a file beneath the root shows that the share answers, so the same pending
  // probe, though past the limit, no longer yields a reason.
  activity.Used("/media/films/x.mkv");
  EXPECT_EQ(c.Check(ctx, {"/media"}).reason, "");
  gate->Open();
}

TEST(ReportMountsTest, DescribesEachRoot) {
  RootsDir t;
  Calls calls(std::chrono::seconds(120));
  // The mount points and types are made up, but the space is that of the real file system, so the
  // test can only ask for more than zero.
  auto mounts = [&] {
    return base::Result<std::vector<Mount>>(std::vector<Mount>{
        {.point = "/", .fs_type = "ext4"}, {.point = t.Path(), .fs_type = "tmpfs"}});
  };
  auto reports = ReportMounts(calls, {t.Path(), "/"}, mounts);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].mount_point, t.Path());
  EXPECT_EQ(reports[0].fs_type, "tmpfs");
  EXPECT_GT(reports[0].total_bytes, 0);
  EXPECT_EQ(reports[1].mount_point, "/");
  EXPECT_TRUE(reports[1].system_disk);
  EXPECT_TRUE(ReportMounts(calls, {}, mounts).empty());
}

TEST(CheckOutputRootsTest, Reasons) {
  RootsDir t;
  Calls calls(std::chrono::seconds(120));
  // A mounted share: the parent holds entries, so the store root is made and marked.
  fs::create_directories(t.Sub("share"));
  WriteFile(t.Sub("share/film.mkv"));
  // An unmounted share: the parent is an empty mount point.
  fs::create_directories(t.Sub("unmounted"));

  // Only roots that fail are reported, so the one on the mounted share must not appear.
  auto reports = CheckOutputRoots(calls, {t.Sub("share/.outputs"), t.Sub("unmounted/.outputs")});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].root, t.Sub("unmounted/.outputs"));
  EXPECT_TRUE(reports[0].reason.starts_with(t.Sub("unmounted/.outputs") +
                                            " is missing and its share isn't mounted ("))
      << reports[0].reason;
  // A folder made here would lie on the local disk and be hidden once the share is mounted over
  // it.
  EXPECT_FALSE(fs::exists(t.Sub("unmounted/.outputs")));
  for (const char* m : {".plexignore", ".ignore", ".nomedia"}) {
    EXPECT_TRUE(fs::exists(t.Sub("share/.outputs/") + m)) << m;
  }
  // No write-check file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.Sub("share/.outputs"))) ++entries;
  // Exactly the three markers, so a leftover test file would make it four.
  EXPECT_EQ(entries, 3);

  if (::geteuid() != 0) {
    fs::create_directories(t.Sub("ro"));
    fs::permissions(t.Sub("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    auto ro = CheckOutputRoots(calls, {t.Sub("ro")});
    ASSERT_EQ(ro.size(), 1u);
    EXPECT_TRUE(ro[0].reason.starts_with(t.Sub("ro") + " is not writable: ")) << ro[0].reason;
  }
}

}  // namespace
}  // namespace salverin::worker::mediacheck
