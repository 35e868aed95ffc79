// For tests: an in-memory catalogue, a fixed set of workers, a tracker that records what it is
// told, and a stand-in media worker served over loopback HTTP.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback::testing {

// The catalogue methods for files take mu, because playback code may call them from several
// threads. FileProgress reads progress without it, so a test sets that field before starting the
// code under test.
class FakeCatalogue : public Catalogue {
 public:
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, store::MediaFile, std::less<>> files;
  std::optional<Progress> progress;
  int keyframe_writes = 0;

  base::Result<store::MediaFile> GetFile(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = files.find(id);
    if (it == files.end()) return store::ErrNotFound;
    return it->second;
  }
  base::Status SetKeyframes(const base::Context&, std::string_view id,
                            const std::vector<double>& times, std::string_view source) override {
    std::lock_guard lock(mu);
    // Counted before the lookup, so a write for an unknown id counts too even though it returns
    // ErrNotFound.
    keyframe_writes++;
    auto it = files.find(id);
    if (it == files.end()) return store::ErrNotFound;
    it->second.keyframes = times;
    it->second.keyframes_source = std::string(source);
    return base::Ok();
  }
  base::Result<std::optional<Progress>> FileProgress(const base::Context&, std::string_view,
                                                     const store::MediaFile&) override {
    return progress;
  }
};

class FakeWorkers : public Workers {
 public:
  std::vector<Worker> workers;
  std::vector<double> keyframes;
  std::vector<std::string> caps;  // the planner's capability set of every worker
  // Atomic because readings for different files may overlap; a test compares it with the number of
  // requests to see how many shared one reading.
  std::atomic<int> keyframe_reads{0};
  std::function<void()> on_keyframes;  // runs inside each reading when set

  std::vector<Worker> All() override { return workers; }
  base::Result<Worker> Pick() override {
    if (workers.empty()) return ErrNoWorker;
    return workers.front();
  }
  // Ignores the worker and the settings: every worker gets the same set.
  hls::Capabilities CapabilitiesOf(const Worker&, const settings::Settings&) override {
    return hls::Capabilities(caps.begin(), caps.end());
  }
  base::Result<std::pair<std::vector<double>, std::string>> Keyframes(const base::Context&,
                                                                      const Worker&,
                                                                      std::string_view) override {
    keyframe_reads++;
    // Runs after the count has gone up and before the result is built, so a hook that blocks holds
    // the reading open while other requests arrive.
    if (on_keyframes) on_keyframes();
    return std::pair{keyframes, std::string("ffprobe")};
  }
};

// The three maps are answers a test sets up beforehand; the three vectors collect calls in the
// order they took mu. Take mu to read them while the code under test is still running.
class FakeTracker : public Tracker {
 public:
  std::mutex mu;
  std::map<std::string, double, std::less<>> pressure;
  std::map<std::string, bool, std::less<>> saturated;
  std::map<std::string, int64_t, std::less<>> gpu;
  std::vector<PlayStart> started;
  std::vector<std::pair<std::string, Transfer>> transfers;
  std::vector<std::string> warming;

  double PressureOf(std::string_view w) override {
    std::lock_guard lock(mu);
    auto it = pressure.find(w);
    // A worker without an entry reports the middling 0.5, so a test need only name the workers
    // whose pressure matters.
    return it == pressure.end() ? 0.5 : it->second;
  }
  bool Saturated(std::string_view w) override {
    std::lock_guard lock(mu);
    auto it = saturated.find(w);
    return it != saturated.end() && it->second;
  }
  std::optional<int64_t> GPUTranscodes(std::string_view w) override {
    std::lock_guard lock(mu);
    auto it = gpu.find(w);
    // No entry means no known count, which differs from a stored 0.
    if (it == gpu.end()) return std::nullopt;
    return it->second;
  }
  void Start(const PlayStart& p) override {
    std::lock_guard lock(mu);
    started.push_back(p);
  }
  void Warming(std::string_view s, std::string_view) override {
    std::lock_guard lock(mu);
    warming.emplace_back(s);
  }
  void AddTransfer(std::string_view s, const Transfer& t) override {
    std::lock_guard lock(mu);
    transfers.emplace_back(std::string(s), t);
  }
};

// A loopback HTTP server running handler until it is destroyed.
class StandIn {
 public:
  explicit StandIn(base::http::Handler h) : server_(std::move(h)) {
    // Port 0 lets the system choose a free port, so several servers can run side by side. If
    // listening fails, the URL stays empty and no thread starts.
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Started last, since the thread uses listener_ through this and must find it already set.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~StandIn() {
    // Close comes before join, because the thread runs until Serve returns. The thread is not
    // joinable when listening failed.
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds this object's address, so the object must stay where it was built.
  // Deleting the copies also leaves it without a move.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::string& Url() const { return url_; }
  Worker AsWorker(std::string name, std::vector<std::string> caps = {}) const {
    return Worker{.name = std::move(name),
                  .capabilities = std::move(caps),
                  .client = std::make_shared<base::http::Client>(),
                  .base_url = url_};
  }

 private:
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
};

}  // namespace kavrin::playback::testing
