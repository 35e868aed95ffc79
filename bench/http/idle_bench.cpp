// Idle keep-alive connections: the server runs in a child process, this program opens N
// connections that each make one request and then stay open, and reports what the server holds
// (threads, resident memory, CPU while everything is idle) and how long a new client waits for
// its answer. The connections come from many loopback addresses of several networks
// (127.0.k.1, 200 each), as the server caps those per address and per network; with --proxy
// they all come from 127.0.0.1, which the server is told is a reverse proxy in front of it.
// Run: build/src/base/http/http_idle_bench [--quick] [--proxy] [N...] (default 1000 5000; --quick
// 100, a smoke run); any other argument is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"

namespace {

using namespace std::chrono_literals;
using base::Clock;
namespace http = base::http;
namespace net = base::net;

// The server in a child process; killed and reaped with the guard.
class Child {
 public:
  explicit Child(bool proxy) {
    int p[2];
    if (::pipe(p) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the benchmark, however the benchmark ends (a SIGTERM that kills it at once).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::close(p[0]);
      http::ServerOptions opts;
      if (proxy) opts.proxy_addrs = {"127.0.0.1"};
      http::Server s([](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); },
                     opts);
      auto l = net::Listen("127.0.0.1:0");
      if (!l) ::_exit(1);
      std::string addr = (*l)->Addr();
      (void)!::write(p[1], addr.data(), addr.size());
      ::close(p[1]);
      (void)s.Serve(**l);
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[64] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf - 1);
    ::close(p[0]);
    if (n > 0) addr_.assign(buf, static_cast<size_t>(n));
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  pid_t Pid() const { return pid_; }
  const std::string& Addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as its leading number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// User and system CPU time of the process, in clock ticks.
long CPUTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A blocking connection to the server from the loopback address `from`; closed when it goes.
class FromConn {
 public:
  FromConn(const std::string& from, const std::string& addr) {
    auto colon = addr.rfind(':');
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FromConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FromConn(const FromConn&) = delete;
  FromConn& operator=(const FromConn&) = delete;

  // One request; true when a 200 came back.
  bool Request() {
    std::string_view req = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
    if (fd_ < 0 ||
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    std::string got;
    char buf[1024];
    while (!got.ends_with("\r\n\r\nok")) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_ = -1;
};

// The address the i-th idle connection comes from.
std::string From(int i, bool proxy) {
  if (proxy) return "127.0.0.1";
  return "127.0." + std::to_string(1 + i / 200) + ".1";
}

// False when the server did not start or no connection was made: nothing was measured.
bool Run(int n, bool proxy, bool quick) {
  Child child(proxy);
  if (child.Addr().empty()) {
    std::printf("server did not start\n");
    return false;
  }
  std::vector<std::unique_ptr<FromConn>> idle;
  idle.reserve(n);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<FromConn>(From(i, proxy), child.Addr());
    if (!c->Request()) {
      failed++;
      continue;
    }
    idle.push_back(std::move(c));
  }
  // The settle and the window over which the child's processor time is read: a second and five
  // (a fifth of a second each with --quick, a smoke run).
  const auto settle = quick ? 200ms : 1s, window = quick ? 200ms : 5s;
  std::this_thread::sleep_for(settle);
  long threads = StatusField(child.Pid(), "Threads");
  long rss_kb = StatusField(child.Pid(), "VmRSS");
  long ticks0 = CPUTicks(child.Pid());
  std::this_thread::sleep_for(window);
  double cpu = static_cast<double>(CPUTicks(child.Pid()) - ticks0) /
               static_cast<double>(::sysconf(_SC_CLK_TCK)) /
               std::chrono::duration<double>(window).count() * 100.0;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    // A client of a network of its own (or, with --proxy, one more through the proxy).
    FromConn c(proxy ? "127.0.0.1" : "127.1.0.1", child.Addr());
    bool ok = c.Request();
    std::chrono::duration<double, std::milli> d = Clock::now() - start;
    if (ok) ms.push_back(d.count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "%5d idle connections%s (%d failed): %ld threads, %.1f MiB resident, %.1f%% of a core "
      "while idle; new client answered in %.2f ms median, %.2f ms worst of %zu\n",
      n, proxy ? " through a proxy" : "", failed, threads, static_cast<double>(rss_kb) / 1024.0,
      cpu, ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(), ms.size());
  return !idle.empty() && !ms.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  bool proxy = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--proxy") {
      proxy = true;
      continue;
    }
    if (arg == "--quick") {
      quick = true;
      continue;
    }
    // A count is a whole positive number and nothing else: any other argument (a flag of another
    // harness, a typo) is refused rather than read as zero connections.
    int n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n <= 0) {
      std::fprintf(stderr,
                   "http_idle_bench: unknown argument \"%s\"\nusage: http_idle_bench [--quick] "
                   "[--proxy] [connections ...]\n",
                   argv[i]);
      return 2;
    }
    counts.push_back(n);
  }
  // The notice of the other benchmark programs (bench/quick.h, which this program, without Google
  // Benchmark, does not include).
  if (quick) {
    std::fprintf(stderr,
                 "http_idle_bench --quick: a smoke run, about a second (100 connections) on "
                 "three busy cores; the whole run takes about 30 seconds\n");
  } else {
    std::fprintf(stderr,
                 "http_idle_bench: takes about 30 seconds on three busy cores; --quick: about a "
                 "second (100 connections)\n");
  }
  if (counts.empty()) counts = quick ? std::vector<int>{100} : std::vector<int>{1000, 5000};
  // Both ends of every connection are in this process and its child.
  (void)base::net::RaiseOpenFileLimit();
  bool measured = true;
  for (int n : counts) measured = Run(n, proxy, quick) && measured;
  return measured ? 0 : 1;
}
