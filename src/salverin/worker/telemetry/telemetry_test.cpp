/*
 * Checks the memory, network and host figures. The memory tests write small group and proc files
 * beneath a temporary root and pass that root to MemoryHeadroom, so the expected bytes do not
 * depend on the machine. The network test feeds counter text and times to one NetSampler, whose
 * stored counters make the order of its calls matter. The host test reads the real machine and so
 * checks only bounds.
 */
#include "salverin/worker/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace salverin::worker::telemetry {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ULL << 30;

class FakeRoot {
 public:
  FakeRoot() {
    std::string tmpl = (fs::temp_directory_path() / "telemetry-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer; path_ copies the result
    // before tmpl goes out of scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~FakeRoot() { fs::remove_all(path_); }
  void Put(const std::string& rel, const std::string& text) const {
    // An ofstream does not create folders, so the parents must exist first.
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << text;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(MemoryHeadroomTest, GroupLimitLessUseLessReclaimableCache) {
  FakeRoot root;
  root.Put("proc/self/cgroup", "0::/system.slice/worker.service\n");
  std::string g = "sys/fs/cgroup/system.slice/worker.service/";
  root.Put(g + "memory.max", std::to_string(8 * kGiB) + "\n");
  root.Put(g + "memory.current", std::to_string(6 * kGiB + kGiB / 2) + "\n");
  // The shmem line follows the malformed one, so the expected figure is reached only if parsing
  // goes on past a bad line.
  root.Put(g + "memory.stat", "anon 1\nfile " + std::to_string(kGiB) + "\nbad line here\nshmem " +
                                  std::to_string(kGiB / 2) + "\n");
  root.Put("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
  // 8 - (6.5 - (1 - 0.5)) = 2 GiB: below the 3 GiB the gate wants.
  EXPECT_EQ(MemoryHeadroom(root.Path()), 2 * kGiB);

  // Without memory.stat nothing is subtracted.
  fs::remove(root.Path() + "/" + g + "memory.stat");
  EXPECT_EQ(MemoryHeadroom(root.Path()), kGiB + kGiB / 2);
}

TEST(MemoryHeadroomTest, NoGroupFigureFallsBackToAvailableMemory) {
  struct Case {
    std::string name;
    std::string cgroup;
    std::string max;
  };
  const Case cases[] = {
      {"unlimited group", "0::/w\n", "max\n"},
      {"no v2 line", "1:memory:/w\n", "100\n"},
      {"empty path", "0::\n", "100\n"},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    root.Put("proc/self/cgroup", c.cgroup);
    root.Put("sys/fs/cgroup/w/memory.max", c.max);
    root.Put("sys/fs/cgroup/w/memory.current", "10\n");
    root.Put("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable:  1024 kB\n");
    // 1024 kB is 1048576 bytes. In the "no v2 line" case, using the group's files by mistake would
    // give 100 - 10 = 90.
    EXPECT_EQ(MemoryHeadroom(root.Path()), 1024u * 1024) << c.name;
  }
  FakeRoot empty;
  EXPECT_EQ(MemoryHeadroom(empty.Path()), std::nullopt);
}

// Received bytes are the first field after the colon and sent bytes the ninth, hence the seven
// filler fields between them.
std::string NetDev(uint64_t eth_rx, uint64_t eth_tx, uint64_t lo) {
  return "Inter-|   Receive |  Transmit\n"
         " face |bytes packets errs drop fifo frame compressed multicast|bytes packets\n"
         "    lo: " +
         std::to_string(lo) + " 1 0 0 0 0 0 0 " + std::to_string(lo) +
         " 1 0 0 0 0 0 0\n"
         "  eth0: " +
         std::to_string(eth_rx) + " 1 0 0 0 0 0 0 " + std::to_string(eth_tx) + " 1 0 0 0 0 0 0\n";
}

TEST(NetSamplerTest, RatesOverTheInterval) {
  NetSampler s;
  base::Time t0 = base::Time{} + std::chrono::hours(1000);
  auto first = s.SampleText(NetDev(1000, 2000, 99999), t0);
  EXPECT_EQ(first.rx_bps, 0u);
  EXPECT_EQ(first.tx_bps, 0u);
  auto second = s.SampleText(NetDev(11000, 4500, 999999), t0 + std::chrono::seconds(4));
  // (11000 - 1000) / 4 s = 2500 and (4500 - 2000) / 4 s = 625; the loopback counter's much larger
  // rise must not show.
  EXPECT_EQ(second.rx_bps, 2500u);
  EXPECT_EQ(second.tx_bps, 625u);
  // Counters that went back (an interface reset) give 0 for that direction.
  auto reset = s.SampleText(NetDev(10, 5500, 0), t0 + std::chrono::seconds(6));
  EXPECT_EQ(reset.rx_bps, 0u);
  EXPECT_EQ(reset.tx_bps, 500u);
  // No time passed: both 0.
  auto same = s.SampleText(NetDev(100, 6000, 0), t0 + std::chrono::seconds(6));
  EXPECT_EQ(same.rx_bps, 0u);
  EXPECT_EQ(same.tx_bps, 0u);
  // Unreadable counters keep the previous state.
  EXPECT_EQ(s.SampleText("garbage", t0 + std::chrono::seconds(7)).rx_bps, 0u);
  // The baseline is still 100 bytes at 6 s, stored by the call with no time passed: (1100 - 100) /
  // 2 s = 500. Had the garbage moved the time to 7 s, this would be 1000.
  EXPECT_EQ(s.SampleText(NetDev(1100, 6000, 0), t0 + std::chrono::seconds(8)).rx_bps, 500u);
}

TEST(HostSamplerTest, ReadsThisHost) {
  HostSampler s;
  // The first call sets the processor baseline that the second measures from, and covers the empty
  // folder name.
  s.Sample("");
  auto r = s.Sample(fs::temp_directory_path().string());
  EXPECT_GT(r.mem_total, 0);
  EXPECT_GT(r.mem_used, 0);
  EXPECT_GT(r.disk_total, 0);
  EXPECT_GE(r.cpu_pct, 0);
}

}  // namespace
}  // namespace salverin::worker::telemetry
