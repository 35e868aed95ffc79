// How busy the worker is and who is watching: the pressure score behind the status reply, the
// load ratio, the figures of each running ffmpeg, and the direct-play read meter. Figures come
// from Linux's /proc and cgroup files; where those are missing they read as 0. No meter fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "kavrin/localworker/worker/hardware.h"
#include "media/ffexec/ffexec.h"

namespace kavrin::worker {

// One reading of the computer's CPU counters, in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t iowait = 0;
  uint64_t total = 0;
  bool operator==(const CPUTimes&) const = default;
};

// The first line of /proc/stat ("cpu user nice system idle iowait ..."); nothing when it is not
// a "cpu" line of at least six fields.
std::optional<CPUTimes> ParseCPU(std::string_view stat);
std::optional<CPUTimes> ReadCPU();

// The encode-slot load the worker can carry: TRANSCODE_CAPACITY when it is a number above 0,
// else 2 with a GPU encoder and 0.5 without.
double DefaultCapacity(const Encoder& start, const base::Env& env = base::ProcessEnv());

struct Pressure {
  double cpu = 0;
  double io_wait = 0;
  double load_ratio = 0;
  double slots = 0;
  double capacity = 0;
  double free = 0;
  double score = 0;
  bool operator==(const Pressure&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Pressure& p);

using CPUReader = std::function<std::optional<CPUTimes>()>;

class PressureMeter {
 public:
  // Takes the first reading now; the first sample is measured against it.
  explicit PressureMeter(double capacity, CPUReader read = {});
  // CPU and I/O shares since the previous sample, combined with the slot load and load ratio.
  Pressure Sample(double slots, double load_ratio);

 private:
  const double capacity_;
  const CPUReader read_;
  std::mutex mu_;
  CPUTimes last_;
};

// The figure of a pressure stall file's "some avg10=" field, as a share (12.50 gives 0.125).
std::optional<double> ParseStall(std::string_view text);

// Where the CPU stall figure and the load average are read; tests point them elsewhere.
struct LoadFiles {
  std::vector<std::string> stall = {"/sys/fs/cgroup/cpu.pressure", "/proc/pressure/cpu"};
  std::string loadavg = "/proc/loadavg";
};

std::optional<double> CPUStall(const LoadFiles& files = {});
// The one-minute load average; 0 when unavailable.
double LoadAverage(const LoadFiles& files = {});
// 1.5 x min(1, 2 x stall) when a stall figure is available, else the load average per processor.
double LoadRatio(int cpus, double load_average, const LoadFiles& files = {});

// The cumulative bytes a process read from storage ("read_bytes" of /proc/<pid>/io).
std::optional<int64_t> ProcReadBytes(pid_t pid, const std::string& proc = "/proc");

// The figures of one running ffmpeg.
class ProgressStats {
 public:
  struct Snapshot {
    double speed = 0;
    double fps = 0;
    double out_time_s = 0;
    double disk_read_mbps = 0;
  };

  void Update(const salverin::media::ffexec::Progress& p);
  // Samples the process's storage reads every second until ctx ends.
  void SampleDisk(const base::Context& ctx, pid_t pid);
  // One disk sample: the rate since the previous one (the first only sets the baseline).
  void AddDiskSample(int64_t bytes, std::chrono::steady_clock::time_point at);
  Snapshot Get() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;
  int64_t last_read_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_read_at_;
};

// Times every read of files served for direct play and remembers who played recently.
class DirectMeter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Status {
    std::string path;
    double read_mbps = 0;  // over a fixed 10 s window
    double read_latency_ms = 0;
    int64_t reads = 0;
  };

  void Record(const std::string& path, int64_t bytes, std::chrono::nanoseconds took, bool play,
              Clock::time_point now = Clock::now());
  // Marks the path as played now, without a read.
  void Played(const std::string& path, Clock::time_point now = Clock::now());
  std::vector<Status> Statuses(Clock::time_point now = Clock::now());
  // How many paths were played after since; forgets the others.
  int Watching(Clock::time_point since);

 private:
  struct ReadSample {
    Clock::time_point at;
    int64_t bytes = 0;
    std::chrono::nanoseconds took{0};
  };
  std::mutex mu_;
  // Oldest first; a deque, as every read drops the samples that left the window from its front.
  std::map<std::string, std::deque<ReadSample>> samples_;
  std::map<std::string, Clock::time_point> played_;
};

void to_json(nlohmann::ordered_json& j, const DirectMeter::Status& s);

}  // namespace kavrin::worker
