// Every test program's main. It runs the program's tests as GoogleTest's own main does, and
// when one test has run for long (KAVRIN_TEST_STACKS_AFTER seconds, 240 by default: under the
// five minutes after which CTest stops a test), it prints, once for that test, what the test
// process and every process under it were doing: their command lines and states, and each one's
// threads' stacks (through gdb, where it is installed). A test that hangs then says where, before
// it is stopped; a test that is only slow goes on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultStacksAfterS = 240;
// At most this many processes under the test get their stacks printed.
constexpr size_t kMostProcesses = 12;

// The processes below root, parents before their children, read from /proc.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      long parent = 0;
      if (rest >> state >> parent) all.emplace_back(static_cast<pid_t>(pid), parent);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> found = {root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// A process's command line and state, on one line.
std::string Describe(pid_t pid) {
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  for (char& c : args) {
    if (c == '\0') c = ' ';
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, state;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) state = line.substr(6);
  }
  return std::to_string(pid) + " [" + state + " ] " + args;
}

// Runs a program with its output on this process's, waiting for it to end.
void RunHere(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "  (%s could not be started)\n", argv[0]);
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void PrintStacks(const std::string& test, int after_s) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n==== %s has run for more than %d s; what its processes are doing:\n",
               test.c_str(), after_s);
  const pid_t self = ::getpid();
  std::vector<pid_t> procs = {self};
  for (pid_t p : Descendants(self)) procs.push_back(p);
  for (pid_t p : procs) std::fprintf(stderr, "  %s\n", Describe(p).c_str());
  std::fflush(stderr);
  for (size_t i = 0; i < procs.size() && i < kMostProcesses; ++i) {
    std::fprintf(stderr, "==== the stacks of %s\n", Describe(procs[i]).c_str());
    std::fflush(stderr);
    // gdb writes the stacks on its standard output, which the test's output holds too.
    RunHere({"timeout", "60", "gdb", "-nx", "-batch", "-p", std::to_string(procs[i]), "-ex",
             "thread apply all bt"});
    std::fflush(stdout);
  }
  std::fprintf(stderr, "==== end of the stacks of %s\n", test.c_str());
  std::fflush(stderr);
}

// Watches the test that runs; prints its stacks once when it runs past the bound.
class LongTestStacks : public testing::EmptyTestEventListener {
 public:
  explicit LongTestStacks(int after_s) : after_s_(after_s) {}

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard lock(mu_);
    test_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = Clock::now();
    printed_ = false;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    test_.clear();
  }

  void Watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (test_.empty() || printed_ || Clock::now() - started_ < std::chrono::seconds(after_s_)) {
        continue;
      }
      printed_ = true;
      const std::string test = test_;
      lock.unlock();
      PrintStacks(test, after_s_);
      lock.lock();
    }
  }

 private:
  const int after_s_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string test_;
  Clock::time_point started_;
  bool printed_ = false;
};

int StacksAfterS() {
  const char* v = std::getenv("KAVRIN_TEST_STACKS_AFTER");
  if (v == nullptr || *v == '\0') return kDefaultStacksAfterS;
  char* end = nullptr;
  const long s = std::strtol(v, &end, 10);
  return end != v && *end == '\0' && s > 0 ? static_cast<int>(s) : kDefaultStacksAfterS;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The stacks are read by a gdb this process starts, which a kernel that lets only a parent
  // read a process's memory would otherwise refuse.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  auto* watch = new LongTestStacks(StacksAfterS());
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watch);
  int result = 0;
  {
    std::jthread watcher([watch](std::stop_token stop) { watch->Watch(stop); });
    result = RUN_ALL_TESTS();
  }
  delete listeners.Release(watch);
  return result;
}
