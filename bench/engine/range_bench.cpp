// Byte-range throughput of a file session: a 1 GiB file read in 16 MiB ranges through the
// worker's session API over a session link on loopback, against the same handler on a direct
// loopback port and against a plain static file server on one. The ratio of the first two is
// what the link costs; the third shows what serving straight from the file descriptor saves.
// The direct ports are read twice: with the HTTP client, and with a bare reader that takes the
// client's own cost out of the figure.
// Run: build/bench/media_benchmarks --benchmark_filter='^(BM_FileRanges|BM_StaticFile)'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/http.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/engine/engine.h"
#include "media/sessionlink/sessionlink.h"

namespace engine_range_bench {

namespace fs = std::filesystem;
namespace http = base::http;
namespace engine = salverin::media::engine;
namespace session = salverin::media::session;
namespace link = salverin::media::sessionlink;
using namespace std::chrono_literals;

// 64 MiB with --quick, a smoke run.
const int64_t kSize = ::bench::Pick(int64_t{1} << 30, int64_t{64} << 20);
constexpr int64_t kRange = int64_t{16} << 20;

// The media folder with the 1 GiB file (real bytes, so that the page cache holds them), and a
// worker engine holding a file session "K" of client "srv" on it.
struct Worker {
  fs::path dir;
  std::string media;
  std::string film;
  std::unique_ptr<engine::Manager> m;

  Worker() {
    std::string tmpl = (fs::temp_directory_path() / "range-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    media = (dir / "media").string();
    fs::create_directories(media);
    film = media + "/film.mkv";
    {
      std::ofstream out(film, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131);
      for (int64_t n = 0; n < kSize; n += static_cast<int64_t>(block.size())) out << block;
    }
    engine::Config c;
    c.dir = (dir / "sessions").string();
    c.worker_id = "w1";
    c.verify = [](const session::Grant&) -> base::Status { return base::Ok(); };
    c.media_roots = [this] { return std::vector<std::string>{media}; };
    m = std::move(*engine::Manager::New(std::move(c)));
    session::Prepare p;
    p.open.kind = "file";
    p.open.key = "K";
    p.open.file = session::File{film};
    p.grant.key = "K";
    p.grant.worker = "w1";
    p.grant.client = "srv";
    p.grant.expires = base::Now() + 24h;
    session::BindOpen(p.grant, p.open);
    if (auto st = m->Prepare("srv", p); !st) std::abort();
  }
  ~Worker() {
    m->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Worker& TheWorker() {
  static Worker w;
  return w;
}

// A plain HTTP port on loopback serving a handler.
class Port {
 public:
  explicit Port(http::Handler h) : server_(std::move(h)) {
    listener_ = std::move(*base::net::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Port() {
    server_.Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Addr(); }

 private:
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
};

// Sends one request and reads its body; the body's size, or -1.
using Send = std::function<int64_t(http::Request& r)>;

int64_t Drain(base::Result<http::Response> r) {
  if (!r || r->status != 206) return -1;
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = r->body->Read(buf);
    if (!n) return base::Is(n.error(), base::net::ErrEOF) ? total : -1;
    total += static_cast<int64_t>(*n);
  }
}

void ReadAll(benchmark::State& state, const std::string& url, const Send& send) {
  for (auto _ : state) {
    for (int64_t off = 0; off < kSize; off += kRange) {
      http::Request r;
      r.url = *http::ParseURL(url);
      r.header.Set("Range",
                   "bytes=" + std::to_string(off) + "-" + std::to_string(off + kRange - 1));
      if (send(r) != kRange) {
        state.SkipWithError("range request failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// A bare HTTP/1.1 reader on one kept-alive connection with large reads, so that the direct
// figures measure the serving side rather than a client's body reader.
class RawReader {
 public:
  explicit RawReader(const std::string& url) {
    auto u = *http::ParseURL(url);
    host_ = u.host;
    conn_ = std::move(*base::net::Dial(base::Context::Background(), host_));
  }
  int64_t operator()(http::Request& r) {
    std::string req = "GET " + r.url.RequestURI() + " HTTP/1.1\r\nHost: " + host_ +
                      "\r\nRange: " + r.header.Get("Range") + "\r\n\r\n";
    if (!conn_->Write(req)) return -1;
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      auto n = conn_->Read(buf_);
      if (!n) return -1;
      head.append(buf_.data(), *n);
    }
    if (!head.starts_with("HTTP/1.1 206")) return -1;
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return -1;
    int64_t want = std::stoll(head.substr(at + 16));
    int64_t got = static_cast<int64_t>(head.size() - end - 4);
    while (got < want) {
      auto n = conn_->Read(buf_);
      if (!n) return -1;
      got += static_cast<int64_t>(*n);
    }
    return got == want ? got : -1;
  }

 private:
  std::string host_;
  base::net::ConnPtr conn_;
  std::string buf_ = std::string(4 << 20, '\0');
};

void BM_FileRangesOverLink(benchmark::State& state) {
  Worker& w = TheWorker();
  kavrin::sessionhub::Hub hub(
      [](const http::Request&) -> base::Result<std::string> { return "w1"; });
  Port port(hub.Handler());
  link::DialerOptions o;
  o.url = port.URL() + "/link";
  o.name = "w1";
  o.links = 1;
  o.handler = w.m->Handler("srv");
  link::Dialer dialer(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread dialing([&dialer, ctx] { dialer.Run(ctx); });
  (void)hub.Wait(base::Context::Background(), "w1");
  ReadAll(state, "http://w1/sessions/v1/K/file?r=bench", [&hub](http::Request& r) {
    return Drain(hub.Client("w1").Do(base::Context::Background(), r));
  });
  cancel();
  dialing.join();
}

void BM_FileRangesDirect(benchmark::State& state) {
  Worker& w = TheWorker();
  Port port(w.m->Handler("srv"));
  http::Client c;
  ReadAll(state, port.URL() + "/sessions/v1/K/file?r=bench",
          [&c](http::Request& r) { return Drain(c.Do(base::Context::Background(), r)); });
}

void BM_StaticFileDirect(benchmark::State& state) {
  Worker& w = TheWorker();
  std::string film = w.film;
  Port port([film](http::ResponseWriter& rw, http::Request& r) { http::ServeFile(rw, r, film); });
  http::Client c;
  ReadAll(state, port.URL() + "/film.mkv",
          [&c](http::Request& r) { return Drain(c.Do(base::Context::Background(), r)); });
}

void BM_FileRangesDirectRawClient(benchmark::State& state) {
  Worker& w = TheWorker();
  Port port(w.m->Handler("srv"));
  std::string url = port.URL() + "/sessions/v1/K/file?r=bench";
  RawReader raw(url);
  ReadAll(state, url, [&raw](http::Request& r) { return raw(r); });
}

void BM_StaticFileDirectRawClient(benchmark::State& state) {
  Worker& w = TheWorker();
  std::string film = w.film;
  Port port([film](http::ResponseWriter& rw, http::Request& r) { http::ServeFile(rw, r, film); });
  std::string url = port.URL() + "/film.mkv";
  RawReader raw(url);
  ReadAll(state, url, [&raw](http::Request& r) { return raw(r); });
}

BENCHMARK(BM_FileRangesOverLink)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::bench::MinTime(3));
BENCHMARK(BM_FileRangesDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::bench::MinTime(3));
BENCHMARK(BM_StaticFileDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::bench::MinTime(3));
BENCHMARK(BM_FileRangesDirectRawClient)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::bench::MinTime(3));
BENCHMARK(BM_StaticFileDirectRawClient)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(::bench::MinTime(3));

}  // namespace engine_range_bench

BENCHMARK_MAIN();
