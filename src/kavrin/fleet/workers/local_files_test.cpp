#include "kavrin/fleet/workers/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace kavrin::workers {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& ok, base::Duration within = 10s) {
  auto until = base::Clock::now() + within;
  while (!ok()) {
    if (base::Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ReadAll(LocalFile& f) {
  std::string out(static_cast<size_t>(f.Size()), '\0');
  auto n = f.ReadAt(out, 0);
  if (!n) return "";
  out.resize(*n);
  return out;
}

// A server end and a worker end on one socket, in a folder whose path is too long for a socket
// address; the worker opens the files of its folder, refuses "missing" (404) and "bad" (400),
// and answers "slow" only after a while.
class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("kavrin-local-files-" + std::to_string(::getpid()) + "-" + std::string(100, 'd')))
               .string();
    std::filesystem::create_directories(dir_);
    Put("a.mkv", "the film's bytes");
    socket_ = LocalFilesSocket(dir_);
    ASSERT_GT(socket_.size(), size_t{108});
    auto files = LocalFiles::Listen(socket_, "the token");
    ASSERT_TRUE(files) << files.error().Message();
    files_ = std::move(*files);
    StartWorker("w1", "the token");
  }
  void TearDown() override {
    for (auto& stop : stops_) stop();
    workers_.clear();
    files_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  base::CancelFunc StartWorker(const std::string& name, const std::string& token) {
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    stops_.push_back(stop);
    LocalFilesOptions opts{
        .socket = socket_,
        .token = token,
        .name = name,
        .open = [this](std::string_view path, bool) -> base::Result<Handed> {
          ++opens_;
          if (path == "slow") std::this_thread::sleep_for(1500ms);
          if (path == "bad") return base::Error::WithPayload("path escapes", Refusal{400});
          int fd = ::open((dir_ + "/" + std::string(path)).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            return base::Error::WithPayload("open " + std::string(path) + ": no such file",
                                            Refusal{404});
          }
          struct stat st {};
          ::fstat(fd, &st);
          return Handed{.fd = fd,
                        .size = st.st_size,
                        .mod_time = base::Time{} + std::chrono::seconds(st.st_mtim.tv_sec),
                        .content_type = "video/x-matroska"};
        },
        .sent =
            [this](std::string_view path, int64_t bytes, base::Duration took, bool play) {
              std::lock_guard l(mu_);
              sent_.push_back(
                  std::string(path) + " " + std::to_string(bytes) + " " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  (play ? " play" : ""));
            },
        .retry = 50ms,
        .keep = 500ms,
        .scope =
            [this] {
              std::lock_guard l(mu_);
              return scope_;
            }};
    workers_.emplace_back([ctx = ctx, opts] { ServeLocalFiles(ctx, opts); });
    return stop;
  }

  std::string dir_, socket_;
  std::unique_ptr<LocalFiles> files_;
  std::atomic<int> opens_{0};
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::string scope_ = "folders";
  std::vector<base::CancelFunc> stops_;
  std::vector<std::jthread> workers_;
};

TEST_F(LocalFilesTest, HandsOverTheFileTheWorkerOpened) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  auto f = files_->Open("w1", "a.mkv", true);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Size(), 16);
  EXPECT_EQ((*f)->ContentType(), "video/x-matroska");
  EXPECT_GT((*f)->ModTime(), base::Time{});
  EXPECT_EQ(ReadAll(**f), "the film's bytes");
  // What the server sent of it reaches the worker's meter.
  files_->Sent("w1", "a.mkv", 16, 7ms, true);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return sent_.size() == 1 && sent_[0] == "a.mkv 16 7 play";
  }));
}

TEST_F(LocalFilesTest, RefusalsKeepTheWorkersStatusAndMessage) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"missing", 404, "open missing: no such file"},
      {"bad", 400, "path escapes"},
      // A name that is not UTF-8 reaches the worker as it is.
      {"caf\xE9.mkv", 404, "open caf\xE9.mkv: no such file"},
  };
  for (const auto& c : cases) {
    auto f = files_->Open("w1", c.path, true);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(RefusalStatus(f.error()), c.status) << c.path;
    EXPECT_EQ(f.error().Message(), c.message) << c.path;
  }
  // A refusal is the worker's answer: it stays connected.
  EXPECT_TRUE(files_->Has("w1"));
  EXPECT_TRUE(files_->Open("w1", "a.mkv", true));
}

// The descriptors this process holds.
int OpenFds() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(LocalFilesTest, AWorkerWithoutTheTokenIsNotTaken) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  const int fds = OpenFds();
  // It tries again every 50 ms: each refused connection is closed.
  StartWorker("w2", "another token");
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(files_->Has("w2"));
  EXPECT_LT(OpenFds() - fds, 3) << "refused connections stay open";
  auto f = files_->Open("w2", "a.mkv", true);
  ASSERT_FALSE(f);
  EXPECT_EQ(RefusalStatus(f.error()), 0) << "taken for a refusal: " << f.error().Message();
}

// An ask waits without a thread: its descriptor turns readable once the answer came.
TEST_F(LocalFilesTest, AnAskIsAwaitedOnItsDescriptor) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  auto ask = files_->Ask("w1", "a.mkv", true);
  ASSERT_TRUE(ask) << ask.error().Message();
  int fd = (*ask)->Fd();
  ASSERT_GE(fd, 0);
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  auto f = (*ask)->Take();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadAll(**f), "the film's bytes");
}

TEST_F(LocalFilesTest, AStalledWorkerIsNotAskedUntilItAnswersAgain) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  const int fds = OpenFds();
  // "slow" holds the worker's answer back for 1.5 s: given up after 200 ms, it still waits.
  auto late = files_->Open("w1", "slow", true, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(RefusalStatus(late.error()), 0);
  // The worker has answered nothing for a while although asked: it is not asked again (at
  // once, not after a wait), and stays connected.
  std::this_thread::sleep_for(100ms);
  auto start = base::Clock::now();
  auto stalled = files_->Ask("w1", "a.mkv", true);
  EXPECT_FALSE(stalled);
  EXPECT_LT(base::Clock::now() - start, 100ms);
  EXPECT_TRUE(files_->Has("w1"));
  // Once it answered the late ask (its descriptor dropped here), it is asked again.
  EXPECT_TRUE(Eventually([&] { return files_->Open("w1", "a.mkv", true).has_value(); }));
  EXPECT_TRUE(Eventually([&] { return OpenFds() - fds < 2; })) << "the late file was kept open";
  // A worker that stops is no longer asked, and what waited on it is answered as lost.
  auto waiting = files_->Ask("w1", "slow", true);
  ASSERT_TRUE(waiting);
  stops_.front()();
  EXPECT_TRUE((*waiting)->Wait(10s));
  EXPECT_TRUE(Eventually([&] { return !files_->Has("w1"); }));
  auto gone = files_->Open("w1", "a.mkv", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(RefusalStatus(gone.error()), 0);
}

// Many players at once: each ask gets its own answer, whether its asker waits on its thread
// (reading the connection itself, or woken by another asker that read it) or parked on its
// descriptor while others read.
TEST_F(LocalFilesTest, AsksFromManyThreadsAtOnceGetEachTheirOwnAnswer) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  constexpr int kThreads = 12, kAsks = 150;
  for (int t = 0; t < kThreads; ++t)
    Put("f" + std::to_string(t) + ".mkv", "film " + std::to_string(t));
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    ++wrong;
    std::lock_guard l(mu);
    if (faults.size() < 5) faults.push_back(what);
  };
  {
    std::vector<std::jthread> players;
    for (int t = 0; t < kThreads; ++t) {
      players.emplace_back([&, t] {
        const std::string name = "f" + std::to_string(t) + ".mkv";
        for (int i = 0; i < kAsks; ++i) {
          // Every third ask is of a file the worker refuses.
          bool missing = i % 3 == 2;
          const std::string path = missing ? "missing" : name;
          base::Result<std::shared_ptr<LocalFile>> got = base::Error("not asked");
          if (t % 2 == 0) {
            got = files_->Open("w1", path, true, 10s);
          } else {
            // Waits a moment on its thread, then parked.
            auto ask = files_->Ask("w1", path, true);
            if (!ask) {
              fault(path + ": " + ask.error().Message());
              continue;
            }
            if (!(*ask)->Wait(std::chrono::microseconds(i % 4 == 0 ? 0 : 20))) {
              pollfd p{.fd = (*ask)->Fd(), .events = POLLIN, .revents = 0};
              if (p.fd < 0 || ::poll(&p, 1, 10'000) != 1) {
                fault(path + ": no answer while parked");
                continue;
              }
            }
            got = (*ask)->Take();
          }
          if (missing) {
            if (got || RefusalStatus(got.error()) != 404) fault(path + ": not refused");
          } else if (!got) {
            fault(path + ": " + got.error().Message());
          } else if (ReadAll(**got) != "film " + std::to_string(t)) {
            fault(path + ": another file's answer");
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0) << ::testing::PrintToString(faults);
  EXPECT_TRUE(files_->Has("w1"));
}

// The worker hands the file it opened over again for the ranges that follow, asked each time,
// until it changes, what its checks depend on changes, or a while passed.
TEST_F(LocalFilesTest, TheWorkerHandsAFileOverAgainWhileItIsWhatItChecked) {
  ASSERT_TRUE(Eventually([&] { return files_->Has("w1"); }));
  const int fds = OpenFds();
  ASSERT_TRUE(files_->Open("w1", "a.mkv", true));
  auto again = files_->Open("w1", "a.mkv", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAll(**again), "the film's bytes");
  EXPECT_EQ(opens_.load(), 1) << "opened and checked again at once";
  again->reset();
  // The library folders changed: checked again.
  {
    std::lock_guard l(mu_);
    scope_ = "other folders";
  }
  ASSERT_TRUE(files_->Open("w1", "a.mkv", true));
  EXPECT_EQ(opens_.load(), 2);
  // Replaced under the same name: the worker opens the new one.
  Put("b.mkv", "other bytes");
  std::filesystem::rename(dir_ + "/b.mkv", dir_ + "/a.mkv");
  auto f = files_->Open("w1", "a.mkv", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(opens_.load(), 3);
  EXPECT_EQ(ReadAll(**f), "other bytes");
  f->reset();
  // Once the while passed, the worker holds the file open no more.
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= fds; })) << OpenFds() << " > " << fds;
  // Removed: the worker is asked, and refuses.
  std::filesystem::remove(dir_ + "/a.mkv");
  auto gone = files_->Open("w1", "a.mkv", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(RefusalStatus(gone.error()), 404);
}

}  // namespace
}  // namespace kavrin::workers
