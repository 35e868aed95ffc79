// Idle keep-alive connections: the server runs in a child process, this program opens N
// connections that each make one request and then stay open, and reports what the server holds
// (threads, resident memory, CPU while everything is idle) and how long a new client waits for
// its answer. Run: build/src/base/http/http_idle_bench [N...] (default 1000 5000).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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
  Child() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      http::Server s(
          [](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, "ok"); });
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

// One request on c; true when a 200 came back.
bool Request(net::Conn& c) {
  if (!c.Write("GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n")) return false;
  c.SetReadDeadline(Clock::now() + 10s);
  std::string got;
  char buf[1024];
  while (!got.ends_with("\r\n\r\nok")) {
    auto n = c.Read(buf);
    if (!n) return false;
    got.append(buf, *n);
  }
  return got.starts_with("HTTP/1.1 200");
}

void Run(int n) {
  Child child;
  if (child.Addr().empty()) {
    std::printf("server did not start\n");
    return;
  }
  auto ctx = base::Context::Background();
  std::vector<net::ConnPtr> idle;
  idle.reserve(n);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto c = net::Dial(ctx, child.Addr(), 5s);
    if (!c || !Request(**c)) {
      failed++;
      continue;
    }
    idle.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(1s);
  long threads = StatusField(child.Pid(), "Threads");
  long rss_kb = StatusField(child.Pid(), "VmRSS");
  long ticks0 = CPUTicks(child.Pid());
  std::this_thread::sleep_for(5s);
  double cpu = static_cast<double>(CPUTicks(child.Pid()) - ticks0) /
               static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5.0 * 100.0;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    auto c = net::Dial(ctx, child.Addr(), 5s);
    bool ok = c && Request(**c);
    std::chrono::duration<double, std::milli> d = Clock::now() - start;
    if (ok) ms.push_back(d.count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "%5d idle connections (%d failed): %ld threads, %.1f MiB resident, %.1f%% of a core while "
      "idle; new client answered in %.2f ms median, %.2f ms worst of %zu\n",
      n, failed, threads, static_cast<double>(rss_kb) / 1024.0, cpu,
      ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 5000};
  for (int n : counts) Run(n);
}
