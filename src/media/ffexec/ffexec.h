// The one place where ffmpeg and ffprobe are started.
//
// Command starts a program in a process group of its own, killed with its Context, so that
// cancelling or pausing it reaches everything it started. Run performs one whole ffmpeg encode:
// it fills in the input, writes the output under a temporary name that is renamed into place only
// on success, turns ffmpeg's "-progress" output into Progress records, lets hooks pause and
// resume the process group, and reports failures with the last 4096 bytes of ffmpeg's error
// output. The pieces of Run (ParseProgress, StderrTail, Outputs) serve callers that run ffmpeg
// themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"

namespace salverin::media::ffexec {

// The process has already finished (or was never started): there is nothing left to signal.
inline const base::Sentinel ErrProcessDone{"os: process already finished"};

// One progress report of ffmpeg.
struct Progress {
  int64_t frame = 0;        // frames written so far
  double fps = 0;           // current encoding rate
  int64_t total_size = 0;   // bytes of output written so far
  int64_t out_time_ms = 0;  // position reached in the output, in microseconds
  double speed = 0;         // encoding speed as a multiple of real time
  double pct = 0;           // percent done; filled by callers, left out of JSON when 0

  double OutTimeS() const { return static_cast<double>(out_time_ms) / 1e6; }
  bool operator==(const Progress&) const = default;
};

void to_json(nlohmann::json& j, const Progress& p);
void from_json(const nlohmann::json& j, Progress& p);

// Receives each progress report; an error stops the run.
using ProgressFunc = std::function<base::Status(const Progress&)>;

// A failed ffmpeg run: the cause and the tail of its error output. Carried as the payload of the
// base::Error that Run returns (base::As<ffexec::Error>), whose cause is Err.
struct Error {
  base::Error err;
  std::string stderr_text;

  // "ffmpeg: <cause>\nstderr: <tail>", or "ffmpeg: <cause>" when the tail is empty.
  std::string Message() const;
  base::Error ToError() const;
};

// Whether err is an ffmpeg or ffprobe run ended by SIGKILL from outside the caller (the system's
// out-of-memory killer, a service manager, a person): a context of the caller's that ended it
// does not count. Such an end says nothing about the file the program read.
bool KilledFromOutside(const base::Error& err);

// Keeps only the last bytes written to it. Safe to use from several threads.
class StderrTail {
 public:
  explicit StderrTail(size_t max) : max_(max) {}
  // Appends and drops the oldest bytes beyond max; always takes all bytes.
  size_t Write(std::string_view p);
  std::string String() const;
  // Ok for ok; otherwise an Error with the cause and this tail.
  base::Status Wrap(const base::Status& st) const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string data_;
};

inline constexpr size_t kStderrTailBytes = 4096;
std::unique_ptr<StderrTail> NewStderrTail();

// Outputs written under temporary names in their final folders and renamed into place.
class Outputs {
 public:
  const std::vector<std::string>& Final() const { return final_; }
  const std::vector<std::string>& Temp() const { return temp_; }
  // Renames each temporary path to its final path, in order; at the first failure removes every
  // temporary path and returns "rename output: ...".
  base::Status Commit() const;
  // Removes every temporary path, ignoring errors.
  void Discard() const;

 private:
  friend base::Result<Outputs> NewOutputs(const std::vector<std::string>& paths);
  std::vector<std::string> final_;
  std::vector<std::string> temp_;
};

// Creates the folder of each path (0755) and chooses its temporary name
// (".../film.mkv" -> ".../film.tmp.<8 hex digits>.mkv").
base::Result<Outputs> NewOutputs(const std::vector<std::string>& paths);

// The input-size limit that command builders put among ffmpeg's input options.
std::vector<std::string> MaxPixelsArgs();

// How a file name reaches ffmpeg or ffprobe: "file:" and the absolute, cleaned path, so that a
// name is never read as an option or a protocol.
std::string InputPath(std::string_view path);

// The input arguments of a local file: "-protocol_whitelist" "file,pipe" "-i" and InputPath of
// the path, so that neither the name nor the file's contents (a playlist, a reference file) can
// make ffmpeg read anything but local files. A path already written "file:/..." names that file.
std::vector<std::string> InputArgs(std::string_view path);

// The CPU niceness given to every ffmpeg and ffprobe started under a context that carries one
// (see WithNiceness); a process started under a context without one keeps the caller's.
struct Niceness {
  int value = 0;
};

// A child of ctx under which the processes Cmd starts run at the given niceness, raised from
// the caller's (a lower or equal value leaves them as they are), before they read their input,
// so that the threads they start take it too.
base::Context WithNiceness(const base::Context& ctx, int value);

// An ffmpeg or ffprobe process. Made unstarted by Command; the settings of the underlying
// base::Command (standard output capture, error tail size) may be changed before Start.
class Cmd {
 public:
  Cmd(const base::Context& ctx, std::string bin, std::vector<std::string> args);
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  base::Command& Spec() { return spec_; }
  const std::vector<std::string>& Args() const { return spec_.args; }

  // Starts the process in its own group; the group is killed when the context ends.
  base::Status Start();
  // Waits for the process and reaps it.
  base::Result<base::ExitStatus> Wait();

  // Null before Start.
  base::Process* Process() const { return proc_.get(); }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

 private:
  base::Context ctx_;
  base::Command spec_;
  std::unique_ptr<base::Process> proc_;
};

std::unique_ptr<Cmd> Command(const base::Context& ctx, std::string bin,
                             std::vector<std::string> args);

// What RunCollect keeps of a run besides its status.
struct Collected {
  std::string stdout_text;  // only when asked for
  std::string stderr_text;  // the last 1 MiB
};

// Runs ffmpeg with args to its end with its error output (up to 1 MiB) kept in memory, and its
// standard output too when keep_stdout is set (discarded otherwise). A failed run gives an
// ffexec::Error with the run's error and that error output; the context kills the process group.
// env_add is added to the process's environment.
base::Status RunCollect(const base::Context& ctx, const std::string& bin,
                        std::vector<std::string> args, std::vector<std::string> env_add = {},
                        Collected* out = nullptr, bool keep_stdout = false);

// Sends sig to the command's whole process group. A command never started, or whose group is
// gone (reaped), gives ErrProcessDone; other failures are returned as they are.
base::Status Signal(Cmd& cmd, int sig);

// Stops a watcher or hook; only the first call acts, and it returns once the task has ended.
using StopFunc = std::function<void()>;
// Receives the started command and returns its stop function.
using SupervisorHook = std::function<StopFunc(Cmd&)>;

// The options of one Run.
struct RunOptions {
  std::function<bool()> busy;              // true while the process should be paused
  std::function<void(bool)> on_change;     // told true when paused, false when resumed
  std::vector<SupervisorHook> supervisor;  // started in order, stopped in reverse
};
using Option = std::function<void(RunOptions&)>;

Option Supervise(SupervisorHook hook);
Option YieldWhile(std::function<bool()> busy, std::function<void(bool)> on_change);

// Where Run writes its records; an empty Logger discards them.
using Logger = std::function<void(base::log::Level, std::string_view msg, base::log::Attrs)>;
// The process-wide structured log.
Logger DefaultLogger();

// One whole ffmpeg encode. args must hold an empty element right after an "-i" (the input goes
// there as InputPath, preceded by "-protocol_whitelist" "file,pipe" unless the list already
// limits that input's protocols) and send the progress report to standard output ("-progress"
// "pipe:1" "-nostats"); the output path is appended. Failures: "create output dir: ...", "start
// ffmpeg: ...", "transcode stopped: <callback error>", an ffexec::Error for a failed or killed
// ffmpeg, and "rename output: ...".
base::Status Run(const base::Context& ctx, std::string_view bin, std::string_view input,
                 std::string_view output, const ProgressFunc& progress,
                 const std::vector<std::string>& args, const Logger& logger = {},
                 const std::vector<Option>& options = {});

// Yields the next line of a stream (without its line feed), nothing at its end, or an error
// (which ends the reading like the end of the stream).
using LineSource = std::function<base::Result<std::optional<std::string>>()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Reads ffmpeg's "-progress" key=value lines and calls fn at most once a second, plus on the
// final block. Without fn the stream is read to its end. Returns fn's first error.
base::Status ParseProgress(const LineSource& next, const ProgressFunc& fn, SteadyNow now = {});
// The same over a started process's standard output.
base::Status ParseProgress(base::Process& proc, const ProgressFunc& fn);

// Starts the pause watcher: every second it asks busy and sends SIGSTOP or SIGCONT to the
// group when the answer changes. Its stop function resumes a paused group.
StopFunc Yield(Cmd& cmd, std::function<bool()> busy, std::function<void(bool)> on_change);

}  // namespace salverin::media::ffexec
