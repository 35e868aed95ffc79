#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>

#include "salverin/worker/agent/agent.h"

namespace salverin::worker::agent {

namespace {

// The second destination of crash reports; -1 for none. Read from signal handlers.
std::atomic<int> g_crash_fd{-1};

void WriteBoth(const char* s, size_t n) {
  [[maybe_unused]] auto a = ::write(2, s, n);
  int fd = g_crash_fd.load();
  if (fd >= 0) [[maybe_unused]]
    auto b = ::write(fd, s, n);
}

// The message and the stack of the failing thread, with only async-signal-safe calls. The
// heading is written at once, so that another thread's log line cannot come in the middle of it.
void Report(const char* what) {
  char heading[512];
  size_t n = 0;
  for (const char* part : {"fatal error: ", what, "\n\nstack:\n"}) {
    for (const char* c = part; *c != '\0' && n < sizeof heading; ++c) heading[n++] = *c;
  }
  WriteBoth(heading, n);
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, 2);
  int fd = g_crash_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, depth, fd);
}

void OnFatalSignal(int sig) {
  const char* name = sig == SIGSEGV   ? "signal SIGSEGV: segmentation violation"
                     : sig == SIGBUS  ? "signal SIGBUS: bus error"
                     : sig == SIGFPE  ? "signal SIGFPE: floating-point exception"
                     : sig == SIGILL  ? "signal SIGILL: illegal instruction"
                     : sig == SIGABRT ? "signal SIGABRT: abort"
                                      : "fatal signal";
  Report(name);
  // The handler was reset to the default on entry: raising again ends the process the way the
  // signal would have.
  ::raise(sig);
}

void OnTerminate() {
  std::string what = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what += ": ";
      what += ex.what();
    } catch (...) {
    }
  }
  Report(what.c_str());
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void InstallCrashHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use, which is not safe inside a signal handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
  });
}

base::Status CrashOutputTo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Wrap(base::Error(std::strerror(errno)), "open log file for crash reports");
  }
  // The registration keeps a handle of its own; the one opened here is closed.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (kept < 0) {
    return base::Errorf("send crash reports to {}: {}", path, std::strerror(err));
  }
  int old = g_crash_fd.exchange(kept);
  if (old >= 0) ::close(old);
  return base::Ok();
}

}  // namespace salverin::worker::agent
