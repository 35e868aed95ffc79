// Probing without starting ffprobe: a long-lived child process reads a file's container and stream
// headers with the FFmpeg libraries and answers the same JSON text ffprobe writes with
// "-show_streams -show_format" (and "-show_chapters"), so the parsers of ffprobe's output read it
// unchanged. The child is started on the first probe and started again after it crashed or ran
// past a file's deadline: a hostile file costs one probe, never the worker that asked.
//
// The child speaks over its standard input and output: a request is one line, "<c> <file
// argument>\n" with c "1" when the chapters are wanted, and an answer is "<status> <length>\n"
// and length bytes: status 0 with the JSON text, 1 with the error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/probe/probe.h"

namespace salverin::media::probechild {

// The JSON text ffprobe writes for the file argument ("file:" and a path), read in this process;
// an error in ffprobe's words ("<arg>: <reason>") when the file cannot be read.
base::Result<std::string> Describe(const std::string& arg, bool chapters);

// Serves requests from in_fd and answers on out_fd until in_fd ends; the exit code.
int ChildMain(int in_fd, int out_fd);

// How the children are started, and how long one file may take.
struct Options {
  std::string program;               // the executable that runs ChildMain
  std::vector<std::string> args;     // its arguments
  std::vector<std::string> env_add;  // added to its environment
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  int max_children = 4;  // probes at once; more callers wait for a free child
  // A child idle this long is stopped, and its memory given back, while another child is left:
  // the last one stays for the next probe.
  std::chrono::milliseconds idle_stop{std::chrono::seconds(30)};
};

// The children of one process: each serves one probe at a time.
class Pool {
 public:
  explicit Pool(Options opts);
  ~Pool();  // stops the children
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The JSON text for the file argument. Fails with the child's error for a file it cannot
  // read, with "probe child ended ..." when the child died on it and with "probe of ... took
  // longer than ..." past the deadline; the child is then stopped and the next probe starts a
  // new one. Cancelling ctx stops the child too.
  // `unstarted`, when given, tells whether the probe failed because no child could be started.
  base::Result<std::string> Probe(const base::Context& ctx, const std::string& arg, bool chapters,
                                  bool* unstarted = nullptr);

  // The process ids of the children running now (for tests).
  std::vector<pid_t> Children();

  class Child;

 private:
  std::unique_ptr<Child> Take();
  void Give(std::unique_ptr<Child> c);
  // Stops the children idle for opts_.idle_stop while another is left; runs on reaper_ while
  // more than one child is there.
  void Reap();

  struct Idle {
    std::unique_ptr<Child> child;
    std::chrono::steady_clock::time_point since;
  };

  Options opts_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;   // guarded by mu_; the one given back last at the back
  std::vector<Child*> all_;  // guarded by mu_
  int count_ = 0;            // guarded by mu_
  std::condition_variable reap_;
  bool reaping_ = false;  // guarded by mu_: reaper_ runs Reap
  bool closing_ = false;  // guarded by mu_
  std::thread reaper_;
};

// The options of this process's own children: its own executable (as /proc/self/exe names it,
// which still runs after the file was replaced) with the argument "probe-child".
base::Result<Options> OwnOptions();

// The probe source that reads through the pool, and answers none (so that ffprobe runs) while
// no child can be started.
probe::JSONSource SourceOf(std::shared_ptr<Pool> pool);

// Makes probe::Probe and probe::ProbeWithChapters read through a pool of this process's own
// children from now on; while no child can be started, they run ffprobe.
base::Status InstallOwn();

}  // namespace salverin::media::probechild
