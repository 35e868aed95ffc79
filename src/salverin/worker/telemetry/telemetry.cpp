/*
 * Samples memory, processor, disk and network figures, mostly by parsing the text files Linux
 * keeps under /proc and the cgroup tree. MemoryHeadroom keeps nothing between calls. HostSampler
 * and NetSampler store their last counters and report the change since then, so the same object
 * must be sampled repeatedly and its first sample carries no rate. Neither locks that stored
 * reading here, so calls on one object must not overlap. A source that cannot be read leaves its
 * figures unset rather than raising an error.
 */
#include "salverin/worker/telemetry/telemetry.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace salverin::worker::telemetry {

namespace {

// Accepts digits alone, with space around them: "42\n" gives 42, while "max", "12kB", "-1" and a
// number too big for 64 bits give none.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  s = base::text::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The views point into text, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::optional<uint64_t> ReadValue(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::nullopt;
  return ParseUnsigned(*text);
}

// The page cache the kernel can drop: "file" less "shmem" of memory.stat; none without "file".
std::optional<uint64_t> Reclaimable(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::nullopt;
  std::optional<uint64_t> file;
  uint64_t shmem = 0;
  for (auto line : Lines(*text)) {
    auto f = base::text::Fields(line);
    if (f.size() != 2) continue;
    auto v = ParseUnsigned(f[1]);
    if (!v) continue;
    if (f[0] == "file") file = *v;
    if (f[0] == "shmem") shmem = *v;
  }
  if (!file) return std::nullopt;
  // The kernel counts shmem within file, yet cannot simply drop it, so it is taken off: 500 less
  // 200 leaves 300.
  return *file > shmem ? *file - shmem : 0;
}

// Finds the process's own cgroup v2 folder from the line starting "0::" and returns its limit less
// the memory it cannot give back. With a limit of 1000, usage of 700 and 300 reclaimable, 400
// counts as used and 600 is left.
std::optional<uint64_t> GroupHeadroom(const std::string& root) {
  auto cgroup = base::fs::ReadFile(base::path::Join({root, "proc/self/cgroup"}));
  if (!cgroup) return std::nullopt;
  std::string group;
  for (auto line : Lines(*cgroup)) {
    if (line.starts_with("0::")) {
      group = std::string(line.substr(3));
      break;
    }
  }
  if (group.empty()) return std::nullopt;
  std::string dir = base::path::Join({root, "sys/fs/cgroup", group});
  auto limit = ReadValue(base::path::Join({dir, "memory.max"}));
  auto usage = ReadValue(base::path::Join({dir, "memory.current"}));
  // A group without a limit has the word "max" in memory.max, which does not parse, so it ends
  // here and MemoryHeadroom turns to meminfo.
  if (!limit || !usage) return std::nullopt;
  uint64_t used = *usage;
  if (auto r = Reclaimable(base::path::Join({dir, "memory.stat"})); r) {
    used = used > *r ? used - *r : 0;
  }
  return *limit > used ? *limit - used : 0;
}

// MemTotal and MemAvailable of meminfo, in bytes.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> MemInfo(const std::string& root) {
  auto text = base::fs::ReadFile(base::path::Join({root, "proc/meminfo"}));
  if (!text) return {};
  std::optional<uint64_t> total, available;
  for (auto line : Lines(*text)) {
    auto f = base::text::Fields(line);
    // Some meminfo lines have no unit, so two fields are enough. The values used are in kB, hence
    // the factor of 1024.
    if (f.size() < 2) continue;
    auto v = ParseUnsigned(f[1]);
    if (!v) continue;
    if (f[0] == "MemTotal:") total = *v * 1024;
    if (f[0] == "MemAvailable:") available = *v * 1024;
  }
  return {total, available};
}

}  // namespace

// A headroom of 0 from the group is a real answer and is returned; only a missing one falls back
// to the host's available memory.
std::optional<uint64_t> MemoryHeadroom(const std::string& root) {
  if (auto g = GroupHeadroom(root); g) return g;
  return MemInfo(root).second;
}

Resources HostSampler::Sample(const std::string& dir) {
  Resources r;
  if (auto stat = base::fs::ReadFile("/proc/stat"); stat) {
    auto lines = Lines(*stat);
    // The space after "cpu" picks the line summed over all processors, not cpu0 and its like.
    if (!lines.empty() && lines[0].starts_with("cpu ")) {
      auto f = base::text::Fields(lines[0]);
      uint64_t total = 0, idle = 0;
      for (size_t i = 1; i < f.size(); ++i) {
        uint64_t v = ParseUnsigned(f[i]).value_or(0);
        // guest time is already counted in user time
        if (i <= 8) total += v;
        // Fields 4 and 5 are idle and iowait; both count as time not busy.
        if (i == 4 || i == 5) idle += v;
      }
      uint64_t busy = total - idle;
      // Needs an earlier reading and a total that has grown, which also rules out dividing by
      // zero. If total goes from 1000 to 1200 and busy from 400 to 450, the load is 50 of 200, or
      // 25 percent.
      if (have_cpu_ && total > total_) {
        uint64_t db = busy >= busy_ ? busy - busy_ : 0;
        r.cpu_pct = 100.0 * static_cast<double>(db) / static_cast<double>(total - total_);
      }
      have_cpu_ = true;
      busy_ = busy;
      total_ = total;
    }
  }
  auto [total, available] = MemInfo("/");
  if (total) {
    r.mem_total = static_cast<int64_t>(*total);
    if (available && *available <= *total) r.mem_used = static_cast<int64_t>(*total - *available);
  }
  std::string where = dir;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp && *tmp ? tmp : "/tmp";
  }
  struct statvfs vfs {};
  if (::statvfs(where.c_str(), &vfs) == 0) {
    // f_bavail leaves out the blocks reserved for root, so this is the space an ordinary process
    // can fill.
    r.disk_free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    r.disk_total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  }
  return r;
}

// An unreadable file leaves the stored counters and time alone, so the next rate spans the longer
// gap.
Rates NetSampler::Sample(base::Time now) {
  auto text = base::fs::ReadFile("/proc/net/dev");
  if (!text) return {};
  return SampleText(*text, now);
}

Rates NetSampler::SampleText(const std::string& text, base::Time now) {
  uint64_t rx = 0, tx = 0;
  bool any = false;
  for (auto line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = base::text::TrimSpace(line.substr(0, colon));
    auto f = base::text::Fields(line.substr(colon + 1));
    if (f.size() < 9) continue;
    // Set before loopback is skipped, so a host with only loopback still counts as read, with
    // totals of 0.
    any = true;
    if (name == "lo" || name == "lo0") continue;
    // After the colon, field 0 holds the bytes received and field 8 the bytes sent.
    rx += ParseUnsigned(f[0]).value_or(0);
    tx += ParseUnsigned(f[8]).value_or(0);
  }
  if (!any) return {};
  if (!have_) {
    have_ = true;
    rx_ = rx;
    tx_ = tx;
    at_ = now;
    return {};
  }
  double secs = std::chrono::duration<double>(now - at_).count();
  Rates out;
  // Bytes per second: 10000 growing to 30000 over 4 seconds gives 5000. A counter that fell, as
  // when an interface goes away, yields no rate this time, and the new value becomes the base for
  // the next.
  if (secs > 0) {
    if (rx >= rx_) out.rx_bps = static_cast<uint64_t>(static_cast<double>(rx - rx_) / secs);
    if (tx >= tx_) out.tx_bps = static_cast<uint64_t>(static_cast<double>(tx - tx_) / secs);
  }
  rx_ = rx;
  tx_ = tx;
  at_ = now;
  return out;
}

}  // namespace salverin::worker::telemetry
