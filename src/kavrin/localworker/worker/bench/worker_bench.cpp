// The worker's file route through the tunnel on loopback (reading a 1 GiB file, with and without
// the direct-play meter marking playback) and the scan rate over a tree of 50,000 empty files.
// --quick: a 128 MiB file and 1,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/localworker/worker/server.h"
#include "quick.h"

namespace worker_bench {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

// The shifts need 64-bit operands of one type for Pick: 1 << 30 is 1,073,741,824 bytes, 128 << 20
// is 134,217,728.
const int64_t kFileBytes = ::bench::Pick(int64_t{1} << 30, int64_t{128} << 20);
const int kScanFiles = ::bench::Pick(50000, 1000);

// A worker over a temporary media root, connected to a hub on loopback.
class Bench {
 public:
  // Builds the media tree first, then the worker, the hub and its listener, and last the tunnel
  // between them. Each step uses what the one before made.
  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "worker-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    root_ = dir_ / "media";
    fs::create_directories(root_ / "tree");
    fs::create_directories(dir_ / "dri");
    // The file is given its length without any data being written, so it is sparse and its bytes
    // read as zeros.
    int fd = ::open((root_ / "big.mkv").c_str(), O_CREAT | O_WRONLY, 0644);
    (void)::ftruncate(fd, kFileBytes);
    ::close(fd);
    // 500 files to a folder: number 1234 goes to tree/2, and the full run has 100 folders. The
    // folder is made when its first file comes up.
    for (int i = 0; i < kScanFiles; ++i) {
      fs::path d = root_ / "tree" / std::to_string(i / 500);
      if (i % 500 == 0) fs::create_directories(d);
      // The temporary stream creates the empty file and closes it at the end of the statement.
      std::ofstream(d / (std::to_string(i) + ".mkv"));
    }

    kavrin::config::Worker cfg;
    cfg.name = "bench";
    cfg.media_root = root_.string();
    cfg.work_dir = (dir_ / "work").string();
    cfg.ffmpeg_bin = "ffmpeg";
    cfg.ffprobe_bin = "ffprobe";
    cfg.video_encoder = "libx264";
    auto s = kavrin::worker::New(
        base::Context::Background(), cfg,
        {.hardware = {(dir_ / "dri").string(), (dir_ / "dri").string()}, .media_root_open = true});
    server_ = std::move(*s);

    hub_ = std::make_shared<kavrin::tunnel::Hub>(kavrin::tunnel::HubOptions{.token = "T"});
    http_ = std::make_unique<http::Server>(
        [hub = hub_](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
    // Port 0 lets the system choose a free port, so the URL has to be built from the listener's
    // own address.
    listener_ = std::move(*base::net::Listen("127.0.0.1:0"));
    std::string url = "http://" + listener_->Addr();
    http_thread_ = std::thread([this] { (void)http_->Serve(*listener_); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread outlives the constructor, so it takes its own copies of the context and the URL.
    serve_thread_ = std::thread([this, ctx = ctx, url] {
      kavrin::tunnel::Serve(ctx, url, "T", server_->Handler(), {.name = "bench"});
    });
    // Read uses worker_ without a check, so the constructor does not end until the worker has
    // joined the hub, for which it allows 15 s.
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), 15s);
    worker_ = *hub_->Wait(wctx);
    wcancel();
  }

  // Each thread is told to stop before it is joined, the tunnel's first and the HTTP server's
  // after it. The folder goes last, when nothing serves from it.
  ~Bench() {
    cancel_();
    serve_thread_.join();
    hub_->Close();
    http_->Close();
    http_thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Reads the whole reply and returns its size.
  int64_t Read(const std::string& target) {
    auto resp = worker_->Client()->Get(base::Context::Background(),
                                       std::string(kavrin::tunnel::kWorkerURL) + target);
    if (!resp) return 0;
    int64_t total = 0;
    // One 1 MiB buffer is reused, so the size of the file does not show in the memory used.
    std::vector<char> buf(1 << 20);
    while (true) {
      auto n = resp->body->Read(buf);
      // The end of the body arrives as a failed read, like a real failure; either way the total is
      // what came through.
      if (!n) break;
      total += static_cast<int64_t>(*n);
    }
    return total;
  }

 private:
  fs::path dir_, root_;
  std::unique_ptr<kavrin::worker::Server> server_;
  std::shared_ptr<kavrin::tunnel::Hub> hub_;
  std::unique_ptr<http::Server> http_;
  base::net::ListenerPtr listener_;
  std::thread http_thread_, serve_thread_;
  base::CancelFunc cancel_;
  std::shared_ptr<const kavrin::tunnel::Worker> worker_;
};

// One worker, tunnel and file tree serve all the benchmarks here, made by the first that asks.
Bench& Shared() {
  static Bench* b = new Bench();
  return *b;
}

void BM_File(benchmark::State& state) {
  std::string target = state.range(0) ? "/file?path=big.mkv&play=1" : "/file?path=big.mkv";
  Bench& b = Shared();  // set up outside the timed loop
  int64_t bytes = 0;
  for (auto _ : state) bytes += b.Read(target);
  state.SetBytesProcessed(bytes);
}
// Wall time is measured because the sending happens on other threads, whose CPU time would be
// missed. The argument switches the play mark off and on.
BENCHMARK(BM_File)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("play")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(3))
    ->UseRealTime();

void BM_Scan(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(b.Read("/scan?path=tree"));
  // The rate is based on the number of files created, not on lines counted in the reply.
  state.SetItemsProcessed(state.iterations() * kScanFiles);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(3))->UseRealTime();

}  // namespace worker_bench

BENCHMARK_MAIN();
