// Whether the worker's media roots and output roots are usable right now, and why not.
//
// Check of Checker probes the media roots in a task of its own and never keeps its caller longer
// than its time-out; a probe that hangs is explained by dialling the file servers behind the
// roots' mounts, or by its age. ReportMounts describes the mount behind each media root, and
// CheckOutputRoots creates, tests and marks the output roots; both run every file-system call
// under the share watchdog, so a dead share costs a report a few seconds, not a hang.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "salverin/worker/mediacheck/mediacheck.h"

namespace salverin::worker::mediacheck {

// A media root found unusable.
struct Missing {
  std::string root;
  std::string reason;
  bool operator==(const Missing&) const = default;
};
void to_json(nlohmann::json& j, const Missing& m);

// The answer of Check.
struct Status {
  std::string reason;  // why the media is unavailable; empty when available or unknown
  std::vector<Missing> missing;
  std::string outcome;  // "ok", "partial", "error", "timeout"; empty when nothing was checked
  base::Duration wait_time{};
  base::Duration probe_time{};

  // The reason that applies to path: the status's reason, else that of the first missing root
  // at or above path; empty when none applies.
  std::string Covering(std::string_view path) const;
};

// One mounted file system.
struct Mount {
  std::string point;
  std::string fs_type;
  std::string source;
  std::map<std::string, std::string> options;

  // The file server behind an SMB or NFS mount as "host:port" ("[v6]:port"); empty otherwise.
  std::string Server() const;
};

// The mounts of the mount table in /proc/self/mountinfo's layout: octal escapes in the point and
// the source are decoded, and the per-mount and per-file-system options are merged by name
// (a flag option maps to ""). Lines that do not parse are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);
// The mounts of this process.
base::Result<std::vector<Mount>> ReadMounts();

// The mount holding path: the longest cleaned mount point at or above it (the later of equally
// long ones).
std::optional<Mount> MountFor(std::string_view path, const std::vector<Mount>& mounts);

// The reason a root cannot be used, or empty when it can.
std::string CheckRoot(const std::string& root);
std::vector<Missing> CheckRoots(const std::vector<std::string>& roots);

// A TCP connection to addr, closed at once.
base::Status DialTCP(const base::Context& ctx, const std::string& addr);

class Checker {
 public:
  base::Duration timeout{};      // zero or less: 3 s
  base::Duration stuck_limit{};  // zero or less: 180 s
  Activity* activity = nullptr;
  std::function<base::Result<std::vector<Mount>>()> mounts;                    // empty: ReadMounts
  std::function<base::Status(const base::Context&, const std::string&)> dial;  // empty: DialTCP
  std::function<std::vector<Missing>(const std::vector<std::string>&)> probe_roots;  // CheckRoots

  // Probes the roots, waiting at most the time-out; a probe that outlasts it stays pending and
  // later checks join it. No roots, or ctx ending first, give an empty status.
  Status Check(const base::Context& ctx, const std::vector<std::string>& roots);

 private:
  struct Probe;
  struct DialResult {
    std::string addr;
    std::optional<base::Error> err;
  };
  using Dials = std::shared_ptr<base::Chan<std::vector<DialResult>>>;

  Dials DialServers(const base::Context& ctx, const std::vector<std::string>& roots);
  std::string StuckReason(const base::Context& ctx, const std::vector<std::string>& roots,
                          base::Duration age, const Dials& dials);

  std::mutex mu_;
  std::shared_ptr<Probe> pending_;  // guarded by mu_
  // The probes and dials; a probe that hangs on a dead share keeps the checker's end waiting
  // until its call returns.
  base::Tasks tasks_;
};

// What the heartbeat says of the mount behind one media root.
struct MountReport {
  std::string root;
  std::string mount_point;
  std::string fs_type;
  bool system_disk = false;
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};
void to_json(nlohmann::json& j, const MountReport& r);

// An output root that cannot be used.
struct OutputRootReport {
  std::string root;
  std::string reason;
  bool operator==(const OutputRootReport&) const = default;
};
void to_json(nlohmann::json& j, const OutputRootReport& r);

// The mount, device and space of each media root; a root whose statfs does not answer within
// 5 s is left out. mounts empty: ReadMounts.
std::vector<MountReport> ReportMounts(
    Calls& calls, const std::vector<std::string>& roots,
    const std::function<base::Result<std::vector<Mount>>()>& mounts = {});

// The output roots that cannot be used: created when missing and their share is mounted,
// checked for writing, and given the store markers.
std::vector<OutputRootReport> CheckOutputRoots(Calls& calls, const std::vector<std::string>& roots);

// The reason a media root cannot take a recording, or empty when it can. A recording's folder is
// written, not read, so a root that is only empty (a new library) takes one when a file can be
// made in it; every other reason of CheckRoot stands. The check runs under calls.
std::string CheckRecordRoot(Calls& calls, const std::string& root);

}  // namespace salverin::worker::mediacheck
