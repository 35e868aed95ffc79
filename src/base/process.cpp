#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace base {

namespace {

// strerror in the lower-case form the system's messages use ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Signal names as Go's runtime prints them.
std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return fmt::format("signal {}", sig);
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& add : cmd.env_add) {
    std::string_view name = EnvName(add);
    std::erase_if(env, [&](const std::string& e) { return EnvName(e) == name; });
    env.push_back(add);
  }
  return env;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& e : env) {
    if (EnvName(e) == name && e.size() > name.size()) value = e.substr(name.size() + 1);
  }
  return value;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks name up in the folders of path_list. Empty and relative entries are skipped, so a
// program is never picked up from the current folder by accident.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  if (name.empty()) return Error("exec: no command");
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutable(p)) return p;
    struct stat st;
    int err = ::stat(p.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return Errorf("exec: {}: {}", Quote(name), ErrnoText(err));
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", code);
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = ::getenv("PATH");
  return LookPathIn(name, path != nullptr ? path : "");
}

Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Errorf("read own arguments: {}", std::strerror(errno));
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  return args;
}

struct Process::Impl {
  pid_t pid = -1;
  int stdout_fd = -1;
  // Held by whoever reads standard output (ReadLine, ReadAll, Read), so Wait never closes the
  // pipe or drops the buffer under a reader on another thread.
  std::mutex read_mu;
  std::string buf;  // bytes read from stdout and not handed out yet
  size_t buf_pos = 0;
  bool stdout_eof = false;
  bool skipping_line = false;  // the rest of an over-long line is being dropped

  std::thread stderr_thread;
  std::thread stdin_thread;
  CancelRegistration cancel;

  mutable std::mutex mu;  // guards reaped, status and tail
  bool reaped = false;
  bool waiting = false;
  std::optional<ExitStatus> status;
  std::string tail;
  size_t tail_limit = 0;

  // Signals the whole group while the leader has not been reaped: until then the group id
  // cannot be taken by another process.
  int SignalGroup(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return ESRCH;
    if (::kill(-pid, sig) != 0) return errno;
    return 0;
  }

  void DrainStderr(int fd) {
    std::array<char, 64 * 1024> chunk;
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu);
      if (tail_limit == 0) continue;
      size_t take = std::min(static_cast<size_t>(n), tail_limit);
      tail.append(chunk.data() + n - take, take);
      if (tail.size() > tail_limit) tail.erase(0, tail.size() - tail_limit);
    }
    ::close(fd);
  }

  static void FeedStdin(int fd, std::string data) {
    // A child that exits without reading its input must not take this process down with
    // SIGPIPE: block it on this thread and swallow the pending one afterwards.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t off = 0;
    bool broken = false;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        broken = errno == EPIPE;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (broken) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
  }

  // Fills buf with more of stdout; false at the end of the stream.
  Result<bool> Fill() {
    if (stdout_fd < 0 || stdout_eof) return false;
    if (buf_pos > 0 && buf_pos == buf.size()) {
      buf.clear();
      buf_pos = 0;
    }
    if (buf_pos > 0 && buf_pos >= buf.size() / 2) {
      buf.erase(0, buf_pos);
      buf_pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + 64 * 1024);
    for (;;) {
      ssize_t n = ::read(stdout_fd, buf.data() + old, 64 * 1024);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        buf.resize(old);
        return Errorf("read standard output: {}", ErrnoText(err));
      }
      buf.resize(old + static_cast<size_t>(n));
      if (n == 0) stdout_eof = true;
      return n > 0;
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

Process::~Process() {
  if (!impl_) return;
  bool done;
  {
    std::lock_guard lock(impl_->mu);
    done = impl_->reaped;
  }
  if (!done) {
    Kill();
    (void)Wait();
  }
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  if (auto err = ctx.Err()) return *err;
  std::vector<std::string> env = BuildEnv(cmd);
  // The child's own PATH when the command gives one, else ours.
  std::string path_list;
  if (auto child_path = EnvValue(env, "PATH"); child_path && !child_path->empty()) {
    path_list = *child_path;
  } else if (const char* p = ::getenv("PATH")) {
    path_list = p;
  }
  auto program = LookPathIn(cmd.program, path_list);
  if (!program) return program.error();
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Errorf("start {}: folder {}: {}", Quote(cmd.program), Quote(cmd.dir),
                    ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Errorf("start {}: {} is not a folder", Quote(cmd.program), Quote(cmd.dir));
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->tail_limit = cmd.stderr_tail_bytes;

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (cmd.stdout_fd >= 0) cmd.capture_stdout = false;
  if ((cmd.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (cmd.stderr_fd < 0 && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (cmd.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int err = errno;
    close_all();
    return Errorf("start {}: pipe: {}", Quote(cmd.program), ErrnoText(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (cmd.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, cmd.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (cmd.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else if (cmd.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, cmd.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, cmd.stderr_fd >= 0 ? cmd.stderr_fd : err_pipe[1], 2);
  // The extra descriptors are moved above their targets first, so that placing one cannot
  // overwrite another that is still to be placed.
  const int first_free = 3 + static_cast<int>(cmd.extra_fds.size());
  std::vector<int> extra_copies;
  for (size_t i = 0; i < cmd.extra_fds.size(); i++) {
    int fd = cmd.extra_fds[i];
    if (fd < first_free) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
      if (fd >= 0) extra_copies.push_back(fd);
    }
    posix_spawn_file_actions_adddup2(&actions, fd, 3 + static_cast<int>(i));
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // Our own descriptors are close-on-exec; this also covers any a library opened without it.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(cmd.program.data());
  for (std::string& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : extra_copies) ::close(fd);
  if (rc != 0) {
    close_all();
    return Errorf("start {}: {}", Quote(cmd.program), ErrnoText(rc));
  }

  // The child has its copies; keep only our ends.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  impl->pid = pid;
  impl->stdout_fd = out_pipe[0];
  Impl* raw = impl.get();
  int err_fd = err_pipe[0];
  if (err_fd >= 0) impl->stderr_thread = std::thread([raw, err_fd] { raw->DrainStderr(err_fd); });
  if (cmd.stdin_data) {
    int in_fd = in_pipe[1];
    impl->stdin_thread = std::thread([in_fd, data = std::move(*cmd.stdin_data)]() mutable {
      Impl::FeedStdin(in_fd, std::move(data));
    });
  }
  impl->cancel = ctx.OnCancel([raw] { raw->SignalGroup(SIGKILL); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Result<std::optional<std::string>> Process::ReadLine() {
  Impl& m = *impl_;
  std::lock_guard reading(m.read_mu);
  for (;;) {
    std::string_view pending(m.buf.data() + m.buf_pos, m.buf.size() - m.buf_pos);
    size_t nl = pending.find('\n');
    if (m.skipping_line) {
      if (nl != std::string_view::npos) {
        m.buf_pos += nl + 1;
        m.skipping_line = false;
        continue;
      }
      m.buf_pos = m.buf.size();
    } else if (nl != std::string_view::npos) {
      if (nl > kMaxLineBytes) {
        m.buf_pos += nl + 1;
        return ErrLineTooLong.ToError();
      }
      std::string line(pending.substr(0, nl));
      m.buf_pos += nl + 1;
      return line;
    } else if (pending.size() > kMaxLineBytes) {
      m.buf_pos = m.buf.size();
      m.skipping_line = true;
      return ErrLineTooLong.ToError();
    }
    auto more = m.Fill();
    if (!more) return more.error();
    if (!*more) {
      if (m.skipping_line || m.buf_pos == m.buf.size()) {
        m.skipping_line = false;
        return std::optional<std::string>();
      }
      std::string line = m.buf.substr(m.buf_pos);
      m.buf_pos = m.buf.size();
      return line;
    }
  }
}

Result<std::string> Process::ReadAll() {
  Impl& m = *impl_;
  std::lock_guard reading(m.read_mu);
  for (;;) {
    auto more = m.Fill();
    if (!more) return more.error();
    if (!*more) break;
  }
  std::string out = m.buf.substr(m.buf_pos);
  m.buf.clear();
  m.buf_pos = 0;
  m.skipping_line = false;
  return out;
}

Result<size_t> Process::Read(char* buf, size_t n) {
  Impl& m = *impl_;
  if (n == 0) return 0;
  std::lock_guard reading(m.read_mu);
  if (m.buf_pos == m.buf.size()) {
    auto more = m.Fill();
    if (!more) return more.error();
    if (!*more) return 0;
  }
  size_t take = std::min(n, m.buf.size() - m.buf_pos);
  std::memcpy(buf, m.buf.data() + m.buf_pos, take);
  m.buf_pos += take;
  return take;
}

Result<ExitStatus> Process::Wait() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.status) return *m.status;
  }
  // Output nobody reads is dropped, so a child blocked on a full pipe can finish. A reader busy
  // on another thread drains the pipe itself and sees its end when the child is gone.
  if (std::unique_lock reading(m.read_mu, std::try_to_lock); reading.owns_lock()) {
    CloseFd(m.stdout_fd);
    m.buf.clear();
    m.buf_pos = 0;
  }

  // Wait without reaping, so the group id stays ours while the rest of the group is cleared.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, m.pid, &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // Somebody else reaped the child (SIGCHLD ignored, say): nothing is left to wait for.
    int err = errno;
    {
      std::lock_guard lock(m.mu);
      m.reaped = true;
    }
    m.cancel.Release();
    if (m.stderr_thread.joinable()) m.stderr_thread.join();
    if (m.stdin_thread.joinable()) m.stdin_thread.join();
    std::lock_guard lock(m.mu);
    m.status = ExitStatus{};
    return Errorf("wait for process {}: {}", m.pid, ErrnoText(err));
  }
  ExitStatus st;
  int wstatus = 0;
  {
    std::lock_guard lock(m.mu);
    // Whatever the leader left behind in its group goes with it; this also closes the pipes
    // that such processes may still hold.
    ::kill(-m.pid, SIGKILL);
    while (::waitpid(m.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    m.reaped = true;
  }
  if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.signal = WTERMSIG(wstatus);
  }
  m.cancel.Release();
  if (m.stderr_thread.joinable()) m.stderr_thread.join();
  if (m.stdin_thread.joinable()) m.stdin_thread.join();
  std::lock_guard lock(m.mu);
  m.status = st;
  return st;
}

std::string Process::StderrTail() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tail;
}

void Process::Kill() { impl_->SignalGroup(SIGKILL); }

Status Process::Signal(int sig) {
  if (int err = impl_->SignalGroup(sig); err != 0) {
    if (err == ESRCH)
      return Error(fmt::format("signal process {}: {}", pid_, ErrProcessFinished.Text()),
                   ErrProcessFinished);
    return Errorf("signal process {}: {}", pid_, ErrnoText(err));
  }
  return Ok();
}

Result<Output> Run(const Context& ctx, Command cmd) {
  bool capture = cmd.capture_stdout;
  auto proc = Process::Start(ctx, std::move(cmd));
  if (!proc) return proc.error();
  Output out;
  if (capture) {
    auto all = (*proc)->ReadAll();
    if (!all) {
      (*proc)->Kill();
      (void)(*proc)->Wait();
      return all.error();
    }
    out.out = std::move(*all);
  }
  auto st = (*proc)->Wait();
  if (!st) return st.error();
  out.status = *st;
  out.err_tail = (*proc)->StderrTail();
  return out;
}

Status CheckExit(const ExitStatus& status, std::string_view stderr_tail) {
  if (status.Success()) return Ok();
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = stderr_tail.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return Error(status.String());
  size_t e = stderr_tail.find_last_not_of(kSpace);
  return Errorf("{}: {}", status.String(), stderr_tail.substr(b, e - b + 1));
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces, so read after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace base
