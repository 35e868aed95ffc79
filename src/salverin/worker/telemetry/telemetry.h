// What the farm worker measures of its host: the memory headroom that the claim loop's memory
// gate reads, and the processor, memory, disk and network figures of each worker heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace salverin::worker::telemetry {

// The bytes of memory this process may still use: the limit of its memory group minus the
// group's use (less the reclaimable page cache) when the group has a limit, else the kernel's
// estimate of available memory; none when neither can be read. root is the file-system root the
// group and proc files are read beneath ("/" in production).
std::optional<uint64_t> MemoryHeadroom(const std::string& root = "/");

struct Resources {
  double cpu_pct = 0;      // the host's processor use since the previous sample
  int64_t mem_used = 0;    // memory in use on the host
  int64_t mem_total = 0;   // the host's memory
  int64_t disk_free = 0;   // free bytes of the file system holding the work folder
  int64_t disk_total = 0;  // its size
};

// Samples the host; a value whose source fails stays 0. Not safe for concurrent use.
class HostSampler {
 public:
  // dir: the work folder whose file system is measured (empty: TMPDIR, else "/tmp").
  Resources Sample(const std::string& dir);

 private:
  bool have_cpu_ = false;
  uint64_t busy_ = 0;
  uint64_t total_ = 0;
};

struct Rates {
  uint64_t rx_bps = 0;
  uint64_t tx_bps = 0;
};

// The received and sent rates over every interface but the loopback one.
class NetSampler {
 public:
  // The counters' text in /proc/net/dev's layout; none: that file.
  Rates Sample(base::Time now);
  Rates SampleText(const std::string& text, base::Time now);

 private:
  bool have_ = false;
  uint64_t rx_ = 0;
  uint64_t tx_ = 0;
  base::Time at_;
};

}  // namespace salverin::worker::telemetry
