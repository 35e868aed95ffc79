// The child processes a benchmark starts (ffmpeg runs of an in-process worker, a server and the
// ffmpeg runs of its worker, say) end with the benchmark: when it returns from main, and when it
// is stopped by SIGINT, SIGTERM or SIGHUP. Every process below the benchmark is killed with its
// whole process group, as the product starts ffmpeg in a group of its own (a paused run's group
// is stopped, which SIGKILL still ends).
//
// Call EndChildrenWithBenchmark() first in main, before any thread starts (a Google Benchmark
// program without a main of its own ends with KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN() in place
// of BENCHMARK_MAIN(), which does so): the signals are then blocked in every thread and taken by
// one thread of their own. A folder given to RemoveOnStop (the benchmark's media, made in a
// temporary folder) is removed when a signal stops it; on a normal end the benchmark removes its
// own.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quick.h"

namespace bench {

// Kills every process below this one (its children, theirs, and so on: the ffmpeg runs of a
// server the benchmark started are its grandchildren) and the group each leads, then reaps the
// children. The whole tree is read before anything is killed, so a process whose parent goes
// first is still found.
inline void KillChildren() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  struct Proc {
    pid_t pid, ppid, pgrp;
  };
  std::vector<Proc> procs;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string path = "/proc/" + std::string(e->d_name) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // After the command's closing parenthesis: the state, the parent and the group.
    std::string line(buf);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    procs.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)});
  }
  ::closedir(proc);
  std::vector<pid_t> below = {self};
  for (size_t i = 0; i < below.size(); ++i) {
    for (const Proc& p : procs) {
      if (p.ppid == below[i]) below.push_back(p.pid);
    }
  }
  for (const Proc& p : procs) {
    if (p.pid == self || std::find(below.begin(), below.end(), p.pid) == below.end()) continue;
    if (p.pgrp > 0 && p.pgrp != own_group) ::kill(-p.pgrp, SIGKILL);
    ::kill(p.pid, SIGKILL);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct StopFolders {
  std::mutex mu;
  std::vector<std::string> paths;
};

inline StopFolders& Folders() {
  static auto* f = new StopFolders();
  return *f;
}

inline void RemoveOnStop(const std::string& folder) {
  std::lock_guard lock(Folders().mu);
  Folders().paths.push_back(folder);
}

// The thread that takes the stopping signals, and whether the program is ending on its own.
inline std::thread*& StopThread() {
  static std::thread* t = nullptr;
  return t;
}

inline std::atomic<bool>& Ending() {
  static std::atomic<bool> ending{false};
  return ending;
}

// Whether a stopping signal was taken: its thread is ending the children and then the program.
inline std::atomic<bool>& Stopping() {
  static std::atomic<bool> stopping{false};
  return stopping;
}

// A main that tears down what its benchmarks used (a server whose threads drive the children)
// calls this first: during a stop the benchmarks fail as their children are killed, and the
// teardown would race the signal's thread, which ends the program itself.
inline void AwaitStop() {
  if (!Stopping()) return;
  for (;;) ::pause();
}

inline sigset_t& Stops() {
  static sigset_t stops = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
  }();
  return stops;
}

inline void EndChildrenWithBenchmark() {
  ::pthread_sigmask(SIG_BLOCK, &Stops(), nullptr);
  StopThread() = new std::thread([] {
    int sig = 0;
    if (::sigwait(&Stops(), &sig) != 0 || Ending()) return;
    Stopping() = true;
    std::fprintf(stderr, "stopped by signal %d: ending the benchmark's child processes\n", sig);
    // Twice: the benchmark's own threads run on meanwhile, and may start another child or write
    // into the folder while the first round goes.
    for (int round = 0; round < 2; ++round) {
      KillChildren();
      std::lock_guard lock(Folders().mu);
      for (const std::string& folder : Folders().paths) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    }
    std::_Exit(128 + sig);
  });
  // On the way out of main: the signal thread is woken and joined, then the children go.
  std::atexit([] {
    Ending() = true;
    ::pthread_kill(StopThread()->native_handle(), SIGHUP);
    StopThread()->join();
    KillChildren();
  });
}

}  // namespace bench

// In place of BENCHMARK_MAIN() in a benchmark that starts processes (ffmpeg, a server): Google
// Benchmark's main, which refuses (status 1) an argument it does not know, with the children ended
// as above. In a program of several sources (bench/quick.h) the program's main ends them.
// KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(full, quick) is KAVRIN_BENCHMARK_MAIN(full, quick) of
// bench/quick.h with the children ended likewise.
#ifdef KAVRIN_BENCHMARK_GROUP
#define KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(full, quick) \
  KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()                        \
  KAVRIN_BENCHMARK_MAIN(full, quick)
#define KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()                                               \
  [[maybe_unused]] static const bool KAVRIN_BENCH_JOIN(kavrin_bench_children_, __COUNTER__) = \
      ::bench::AddMember(__FILE__, "", "") &&                                                 \
      ::bench::AddSetup(&::bench::EndChildrenWithBenchmark);
#else
#define KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(full, quick) \
  int main(int argc, char** argv) {                              \
    ::bench::EndChildrenWithBenchmark();                         \
    return ::bench::RunBenchmarks(argc, argv, full, quick);      \
  }
#define KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN() \
  int main(int argc, char** argv) {             \
    ::bench::EndChildrenWithBenchmark();        \
    return ::bench::RunAll(argc, argv);         \
  }
#endif
