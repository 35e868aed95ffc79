// How soon a live channel plays through one real `kavrin serve` and its local media worker,
// against plain ffmpeg reading the same stand-in tuner stream into the same three-rung ladder.
// A stand-in HDHomeRun tuner on loopback streams generated small H.264/AC-3 channels in real
// time; the figures are wall-clock milliseconds.
//
//   BM_ServeFirstSegment   GET of a fresh channel's master playlist through the server until the
//                          last byte of the first segment of its first variant (the worker
//                          answers the master once every rung lists three segments)
//   BM_FFmpegFirstSegment  one ffmpeg reading the tuner into the ladder until rung 0's playlist
//                          lists a segment
//   BM_FFmpegReady         the same until every rung lists three segments (what the worker
//                          waits for before it answers)
//
// The server, its worker, the tuner and every ffmpeg are stopped when the run ends.
// Usage: livetv_first_segment_bench [--quick] [--benchmark_...]; KEEP=1 keeps the temporary
// folder. --quick runs each case once (the server's twice).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/testing.h"
#include "base/process.h"
#include "children.h"
#include "media/hdhomerun/testing.h"
#include "media/stream/live.h"
#include "quick.h"

namespace {

namespace fs = std::filesystem;
namespace http = base::http;
namespace fake = salverin::media::hdhomerun::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const base::Context kBg = base::Context::Background();
constexpr int kChannels = 12;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Reply {
  int status = 0;
  std::string body;
};

template <typename F>
bool Eventually(F ok, base::Duration limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The number of ".ts" segments a playlist lists; 0 when it cannot be read.
int Listed(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return 0;
  int n = 0;
  for (size_t at = text->find(".ts"); at != std::string::npos; at = text->find(".ts", at + 1)) ++n;
  return n;
}

class World {
 public:
  ~World() { Down(); }

  bool Up() {
    std::string tmpl = (fs::temp_directory_path() / "kavrin-livebench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp");
    root_ = tmpl;
    if (getenv("KEEP") == nullptr) bench::RemoveOnStop(root_);
    fs::create_directories(root_ + "/media/films");
    fake::DeviceOptions o{.tuners = kChannels + 2, .seconds = 900};
    for (int i = 1; i <= kChannels; ++i) {
      o.channels.push_back({.number = "5." + std::to_string(i), .name = "C" + std::to_string(i)});
    }
    auto d = fake::Device::Start(o);
    if (!d) return Fail(d.error().Message());
    dev_ = std::move(*d);

    // A port below the range the system hands out for other sockets, as the end-to-end tests
    // take: a port of that range, free a moment ago, may be another program's by the time the
    // server binds it.
    port_ = base::net::testing::FreeLoopbackPort();
    std::vector<std::string> env = {"DATA_DIR=" + root_ + "/data",    "HOME=" + root_,
                                    "SALVERIN_LINK_ADDR=127.0.0.1:0", "PATH=/usr/bin:/bin",
                                    "KAVRIN_DISCOVERY=off",           "KAVRIN_REQUIRE_DEVICES=0",
                                    "KAVRIN_UPDATE_CHECK=0"};
    auto p =
        base::Process::Start(kBg, {.program = KAVRIN_BIN,
                                   .args = {"serve", "--headless", "--port", std::to_string(port_)},
                                   .env = env});
    if (!p) return Fail(p.error().Message());
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      while (auto line = proc_->ReadLine()) {
        if (!*line) break;
        std::lock_guard lock(mu_);
        out_ += **line + "\n";
      }
    });
    if (!Eventually([&] { return Call("GET", "/healthz").status == 200; }, 20s)) {
      return Fail("start");
    }
    auto token = base::fs::ReadFile(root_ + "/data/setup-token");
    if (!token) return Fail("setup token");
    std::string share = root_.substr(1) + "/media/films";
    if (Call("POST", "/kavrin/v1/setup/finish",
             R"({"name":"Bench","owner":{"name":"Ada","password":"correct horse"},)"
             R"("libraries":[{"name":"Films","kind":"movies","path":")" +
                 share + R"("}]})",
             token->substr(0, token->size() - 1))
            .status != 200) {
      return Fail("setup");
    }
    if (!Eventually([&] { return Call("GET", "/healthz").status == 204; }, 30s)) {
      return Fail("restart");
    }
    if (Call("PUT", "/kavrin/v1/settings",
             R"({"live_tv":{"tuners":[")" + dev_->BaseURL() + R"("]}})")
            .status != 200) {
      return Fail("settings");
    }
    if (!Eventually(
            [&] {
              auto l = Call("GET", "/kavrin/v1/tv/lineup");
              return l.body.find("\"5.1\"") != std::string::npos;
            },
            30s)) {
      return Fail("lineup");
    }
    return true;
  }

  void Down() {
    if (proc_) {
      (void)proc_->Signal(SIGTERM);
      if (!Eventually([&] { return ::kill(proc_->Pid(), 0) != 0; }, 10s)) {
        for (pid_t child : base::ChildrenOf(proc_->Pid())) ::kill(-child, SIGKILL);
        proc_->Kill();
      }
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    dev_.reset();
    std::error_code ec;
    if (!root_.empty() && getenv("KEEP") == nullptr) fs::remove_all(root_, ec);
    root_.clear();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& setup_token = "") {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL("http://127.0.0.1:" + std::to_string(port_) + path);
    if (!setup_token.empty()) req.header.Set("X-Kavrin-Setup-Token", setup_token);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    auto resp = client_.Do(kBg, req);
    if (!resp) return {};
    return {resp->status, resp->ReadBody().value_or("")};
  }

  fake::Device& Dev() { return *dev_; }
  const std::string& Root() const { return root_; }
  int next_channel = 0;

 private:
  bool Fail(const std::string& what) {
    std::fprintf(stderr, "live TV bench: %s\n", what.c_str());
    std::lock_guard lock(mu_);
    if (!out_.empty()) std::fprintf(stderr, "%s\n", out_.c_str());
    return false;
  }

  std::string root_;
  int port_ = 0;
  std::unique_ptr<fake::Device> dev_;
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  http::Client client_{{.timeout = 120s}};
};

World* world = nullptr;

// The first line of a playlist that is not a tag.
std::string FirstEntry(const std::string& playlist) {
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') return line;
  }
  return "";
}

void BM_ServeFirstSegment(benchmark::State& state) {
  for (auto _ : state) {
    if (world->next_channel >= kChannels) return state.SkipWithError("out of fresh channels");
    std::string base = "/kavrin/v1/tv/channels/5." + std::to_string(++world->next_channel) + "/";
    auto start = Clock::now();
    auto master = world->Call("GET", base + "index.m3u8");
    if (master.status != 200) return state.SkipWithError("no master playlist");
    auto variant = world->Call("GET", base + FirstEntry(master.body));
    std::string seg = FirstEntry(variant.body);
    if (variant.status != 200 || seg.empty()) return state.SkipWithError("no variant playlist");
    auto first = world->Call("GET", base + seg);
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (first.status != 200 || first.body.empty()) return state.SkipWithError("no segment");
  }
}

// Plain ffmpeg on the same ladder as the worker, reading the tuner itself; done(dir) says when
// the run has got far enough.
template <typename Done>
void PlainFFmpeg(benchmark::State& state, const std::string& name, Done done) {
  int run = 0;
  std::vector<salverin::media::stream::Rung> rungs = {
      {720, "4M", "5M", "8M"}, {480, "1800k", "2200k", "3600k"}, {360, "900k", "1100k", "1800k"}};
  for (auto _ : state) {
    fs::path out = fs::path(world->Root()) / (name + "-" + std::to_string(++run));
    fs::create_directories(out);
    auto args = salverin::media::stream::LiveArgs(rungs, 2, 10, "index.m3u8", out.string(), {});
    for (auto& a : args) {
      if (a == "pipe:0") a = world->Dev().StreamURL("5.1");
    }
    auto start = Clock::now();
    auto [ctx, cancel] = base::WithCancel(kBg);
    auto p =
        base::Process::Start(ctx, {.program = "ffmpeg", .args = args, .capture_stdout = false});
    if (!p) return state.SkipWithError(p.error().what());
    bool seen = Eventually([&] { return done(out); }, 60s);
    state.SetIterationTime(Seconds(Clock::now() - start));
    cancel();
    (void)(*p)->Wait();
    if (!seen) return state.SkipWithError("not within 60 s");
  }
}

void BM_FFmpegFirstSegment(benchmark::State& state) {
  PlainFFmpeg(state, "first", [](const fs::path& out) { return Listed(out / "v0.m3u8") >= 1; });
}

void BM_FFmpegReady(benchmark::State& state) {
  PlainFFmpeg(state, "ready", [](const fs::path& out) {
    for (int i = 0; i < 3; ++i) {
      if (Listed(out / ("v" + std::to_string(i) + ".m3u8")) < 3) return false;
    }
    return true;
  });
}

}  // namespace

BENCHMARK(BM_ServeFirstSegment)
    ->UseManualTime()
    ->Iterations(bench::Rounds(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegFirstSegment)
    ->UseManualTime()
    ->Iterations(bench::Rounds(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegReady)
    ->UseManualTime()
    ->Iterations(bench::Rounds(3))
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::EndChildrenWithBenchmark();
  bench::Start(&argc, argv, "about 2 minutes (a live channel's 2 s segments, in real time)",
               "about 20 seconds (each case once)");
  std::string format = bench::Format(argc, argv);
  const bool listing = bench::Listing(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (listing) return bench::RunCounted(format) > 0 ? 1 : 0;
  World w;
  if (!w.Up()) return 1;
  world = &w;
  int failed = bench::RunCounted(format);
  benchmark::Shutdown();
  bench::AwaitStop();
  world = nullptr;
  w.Down();
  return failed > 0 ? 1 : 0;
}
