// Child processes.
//
// A child is started from an argument vector (never through a shell) in a process group of its
// own, so that it and everything it starts can be paused, resumed and killed together. Its
// standard output is a pipe read by the caller (line by line, in blocks or whole); its standard
// error is drained by a thread into a bounded tail, so a chatty child never blocks on it and only
// the last bytes are kept for error messages. When the Context given to Start ends, the whole
// group is killed. Wait reaps the child; a Process destroyed unwaited kills and reaps it, so no
// zombie is ever left behind. No descriptor of the parent other than 0-2 leaks into the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct Command {
  // The program: a path, or a bare name looked up in the folders of PATH (the child's PATH when
  // the command's environment sets one, else ours). Relative folders in PATH are skipped.
  std::string program;
  // The arguments after the program name (argv[1:]).
  std::vector<std::string> args;
  // "NAME=value" entries appended to the parent's environment; a later entry wins over an
  // earlier one and over the parent's.
  std::vector<std::string> env_add;
  // When set, replaces the parent's environment entirely (env_add is then applied on top).
  std::optional<std::vector<std::string>> env;
  // The working folder of the child; empty means the parent's.
  std::string dir;
  // Written to the child's standard input, which is then closed. Without it the child reads
  // from /dev/null.
  std::optional<std::string> stdin_data;
  // How many of the last bytes of standard error are kept.
  size_t stderr_tail_bytes = 64 * 1024;
  // When false, standard output goes to /dev/null and the read calls return end of stream.
  bool capture_stdout = true;
  // Descriptors the child gets as its standard input and output (the caller keeps its own
  // copies and closes them), for processes joined by a pipe. A standard output given this way
  // is not captured; stdin_data wins over stdin_fd.
  int stdin_fd = -1;
  int stdout_fd = -1;
  // When set, the child's standard error goes to this descriptor (the caller keeps and closes
  // its copy) and no tail is kept.
  int stderr_fd = -1;
  // Further descriptors the child gets as 3, 4, ... in order (the caller keeps and closes its
  // own copies), for a program reading a second input from "pipe:3".
  std::vector<int> extra_fds;
};

struct ExitStatus {
  int code = -1;   // the exit code, -1 when the child was ended by a signal
  int signal = 0;  // the signal that ended the child, 0 when it exited
  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed", like Go's os.ProcessState.
  std::string String() const;
};

// A line of standard output longer than this is an error of ReadLine.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

inline const Sentinel ErrLineTooLong{"line too long"};

// Signal on a process whose group has already been reaped: nothing is left to signal.
inline const Sentinel ErrProcessFinished{"process already finished"};

class Process {
 public:
  // Starts the command. Fails when the program cannot be found or executed, or the folder does
  // not exist; the message names the program.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, Command cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps the child if nobody waited for it.
  ~Process();

  pid_t Pid() const { return pid_; }
  // The child leads its own group, so this is also the process group id.
  pid_t Pgid() const { return pid_; }

  // The next line of standard output without its line feed (a trailing "\r" is kept), or
  // nothing at the end of the stream. A last line without a line feed is still returned. A
  // line longer than kMaxLineBytes fails with ErrLineTooLong (the rest of that line is skipped
  // by the next call).
  Result<std::optional<std::string>> ReadLine();
  // Everything left on standard output.
  Result<std::string> ReadAll();
  // Up to n bytes of standard output; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n);

  // Waits for the child to end, reaps it and returns how it ended. Read what you need first:
  // standard output not read yet is discarded (the pipe is closed, so a child still writing
  // gets SIGPIPE rather than blocking forever). Whatever is left of the child's process group
  // when it ends is killed, and the standard-error thread is joined. Calling it again returns
  // the same status.
  Result<ExitStatus> Wait();

  // The kept tail of standard error (complete once Wait returned).
  std::string StderrTail() const;

  // SIGKILL to the whole group (a no-op once reaped).
  void Kill();
  // Sends sig to the whole group, e.g. SIGSTOP and SIGCONT to pause and resume.
  Status Signal(int sig);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

struct Output {
  std::string out;       // all of standard output (empty when capture_stdout is false)
  std::string err_tail;  // the kept tail of standard error
  ExitStatus status;
};

// Starts the command, collects its output and waits for it. A program that cannot be started is
// an error; a child that ran and failed is reported in status (see CheckExit).
Result<Output> Run(const Context& ctx, Command cmd);

// Ok for a successful exit, else an Error "exit status 1: <stderr tail>" (just the status when
// the tail is empty; the tail trimmed of surrounding white space).
Status CheckExit(const ExitStatus& status, std::string_view stderr_tail);
inline Status CheckExit(const Output& out) { return CheckExit(out.status, out.err_tail); }

// The full path of a program name found in this process's PATH (a name with a "/" is returned
// as is when it is an executable file).
Result<std::string> LookPath(std::string_view name);

// This process's own arguments as it was started, its program name first (from
// /proc/self/cmdline).
Result<std::vector<std::string>> OwnArguments();

// The processes whose parent is pid, read from /proc (empty when there are none or /proc cannot be
// read).
std::vector<pid_t> ChildrenOf(pid_t pid);

}  // namespace base
