#include "kavrin/services/playback/relay.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// How long an ensured session keeps its worker, and how long it counts as recent load.
constexpr base::Duration kEnsuredLife = std::chrono::hours(1);
constexpr base::Duration kRecent = std::chrono::minutes(20);
constexpr base::Duration kRescanEvery = std::chrono::minutes(10);

// Calls to a worker that must end once a time passes. One thread watches every armed call of
// the process, looking a few times a second: arming is a store, so a relayed body can afford it
// on every read. (A timer of its own per read cost a wake-up of the timer thread and a queue entry
// that lingered for the whole waiting limit, hundreds of thousands of them while a film played.)
class CallWatch {
 public:
  // One watched call: when armed and its time passes, it is cancelled, once per arming.
  struct Call {
    explicit Call(base::CancelFunc c) : cancel(std::move(c)) {}
    std::atomic<int64_t> due{0};  // nanoseconds of the steady clock; 0 while not armed
    base::CancelFunc cancel;
  };

  // Made on first use and never destroyed, as calls may end while the program does; its thread
  // is joined when the program ends, after which armed calls are no longer cancelled.
  static CallWatch& Get() {
    static CallWatch* w = new CallWatch();
    static Joiner joiner{w};
    return *w;
  }

  std::shared_ptr<Call> Add(base::CancelFunc cancel) {
    auto c = std::make_shared<Call>(std::move(cancel));
    std::lock_guard l(mu_);
    calls_.push_back(c);
    if (calls_.size() == 1) cv_.notify_one();
    return c;
  }
  // Once this returns, the call is no longer watched and its cancel is not running.
  void Remove(const std::shared_ptr<Call>& c) {
    std::unique_lock l(mu_);
    done_cv_.wait(l, [&] { return firing_ != c.get(); });
    auto it = std::find(calls_.begin(), calls_.end(), c);
    if (it == calls_.end()) return;
    *it = std::move(calls_.back());
    calls_.pop_back();
  }

  static void Arm(Call& c, base::Time at) {
    c.due.store(std::max<int64_t>(1, at.time_since_epoch().count()));
  }
  // Whether the call ended in time: false when its time passed first (it was cancelled, or is
  // being cancelled now and will be once this returns).
  bool Disarm(Call& c) {
    if (c.due.exchange(0) != 0) return true;
    std::unique_lock l(mu_);
    done_cv_.wait(l, [&] { return firing_ != &c; });
    return false;
  }

 private:
  static constexpr base::Duration kLook = std::chrono::milliseconds(25);

  struct Joiner {
    CallWatch* w;
    ~Joiner() { w->Stop(); }
  };

  CallWatch() : pid_(::getpid()), thread_([this] { Run(); }) {}

  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // A child made by fork has no copy of the thread.
    if (thread_.joinable() && ::getpid() == pid_) thread_.join();
  }

  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (stopped_) return;
      if (calls_.empty()) {
        cv_.wait(l);
        continue;
      }
      cv_.wait_for(l, kLook);
      if (stopped_) return;
      int64_t now = base::Clock::now().time_since_epoch().count();
      for (size_t i = 0; i < calls_.size(); ++i) {
        std::shared_ptr<Call> c = calls_[i];
        int64_t due = c->due.load();
        if (due == 0 || due > now || !c->due.compare_exchange_strong(due, 0)) continue;
        firing_ = c.get();
        l.unlock();
        c->cancel();
        l.lock();
        firing_ = nullptr;
        done_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::shared_ptr<Call>> calls_;
  const Call* firing_ = nullptr;
  bool stopped_ = false;
  const pid_t pid_;
  // Last: it starts once the rest is made.
  std::thread thread_;
};

// The body of a relayed reply: each read may wait on the worker only for what is left of the
// call's waiting time; when it runs out, the call is cancelled and the read fails.
class PacedBody : public http::Reader {
 public:
  PacedBody(std::unique_ptr<http::Reader> body, base::CancelFunc cancel,
            std::shared_ptr<CallWatch::Call> call, RelayLimits limits)
      : body_(std::move(body)),
        cancel_(std::move(cancel)),
        call_(std::move(call)),
        limits_(limits) {}
  ~PacedBody() override {
    CallWatch::Get().Remove(call_);
    body_.reset();
    cancel_();
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    auto allowed = std::chrono::duration_cast<base::Duration>(
        limits_.stall + std::chrono::duration<double>(static_cast<double>(received_) /
                                                      std::max(limits_.min_rate, 1.0)));
    if (stalled_ || waited_ >= allowed) return Stalled();
    auto start = base::Clock::now();
    CallWatch::Arm(*call_, start + (allowed - waited_));
    if (limits_.waiting) limits_.waiting->Enter();
    auto n = body_->Read(buf);
    if (limits_.waiting) limits_.waiting->Leave();
    stalled_ = !CallWatch::Get().Disarm(*call_);
    waited_ += base::Clock::now() - start;
    if (stalled_) return Stalled();
    if (n) received_ += *n;
    return n;
  }

 private:
  base::Error Stalled() const {
    return base::WithDetail(ErrWorkerStalled,
                            fmt::format("{} bytes in {:.1f} s of waiting", received_,
                                        std::chrono::duration<double>(waited_).count()));
  }

  std::unique_ptr<http::Reader> body_;
  base::CancelFunc cancel_;
  std::shared_ptr<CallWatch::Call> call_;
  RelayLimits limits_;
  bool stalled_ = false;
  int64_t received_ = 0;
  base::Duration waited_{};
};

// Exact media types and type prefixes a relayed reply may carry.
constexpr std::array<std::string_view, 2> kRelayTypePrefixes = {"video/", "audio/"};
constexpr std::array<std::string_view, 10> kRelayTypes = {
    "application/vnd.apple.mpegurl",
    "application/x-mpegurl",
    "application/mp4",
    "application/octet-stream",
    "application/x-subrip",
    "text/vtt",
    "text/x-ssa",
    "text/plain",
    "application/json",
    "image/jpeg",
};

bool TokenChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<http::Response> ForwardWithin(const base::Context& ctx, http::Client& client,
                                           http::Request& out, const RelayLimits& limits) {
  auto [call, cancel] = base::WithCancel(ctx);
  CallWatch& watch = CallWatch::Get();
  auto watched = watch.Add(cancel);
  CallWatch::Arm(*watched, base::Clock::now() + limits.answer);
  auto resp = client.Do(call, out);
  if (!watch.Disarm(*watched)) {
    watch.Remove(watched);
    if (resp) resp->body.reset();
    cancel();
    return base::WithDetail(ErrWorkerStalled,
                            fmt::format("no answer within {:.0f} s",
                                        std::chrono::duration<double>(limits.answer).count()));
  }
  if (!resp || !resp->body) {
    watch.Remove(watched);
    if (!resp) {
      cancel();
      return resp.error();
    }
    return resp;
  }
  resp->body =
      std::make_unique<PacedBody>(std::move(resp->body), cancel, std::move(watched), limits);
  return resp;
}

std::string RelayContentType(std::string_view upstream) {
  constexpr std::string_view kFallback = "application/octet-stream";
  std::string_view type = upstream.substr(0, upstream.find(';'));
  type = base::text::TrimSpace(type);
  std::string lower = base::text::ToLower(type);
  size_t slash = lower.find('/');
  if (slash == std::string::npos || !TokenChars(lower.substr(0, slash)) ||
      !TokenChars(lower.substr(slash + 1))) {
    return std::string(kFallback);
  }
  bool allowed = std::find(kRelayTypes.begin(), kRelayTypes.end(), lower) != kRelayTypes.end();
  for (std::string_view p : kRelayTypePrefixes) allowed = allowed || lower.starts_with(p);
  if (!allowed) return std::string(kFallback);
  // The parameters pass as the worker wrote them, so long as they cannot start another value.
  std::string_view params = upstream.substr(std::min(upstream.size(), upstream.find(';')));
  for (char c : params) {
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return lower;
  }
  return lower + std::string(params);
}

bool Worker::Has(std::string_view cap) const {
  return std::find(capabilities.begin(), capabilities.end(), cap) != capabilities.end();
}

Service::Service(Options opts)
    : opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : base::Now),
      life_(base::Context::Background()) {
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

Service::~Service() {
  stop_();
  WaitWarmups();
  WaitPrioritizing();
  sweeper_.Wait();
}

void Service::SetRescan(std::function<void(std::string_view, std::string_view)> fn) {
  std::lock_guard lock(mu_);
  rescan_ = std::move(fn);
}

int StatusOf(const base::Error& err) {
  if (base::Is(err, store::ErrNotFound)) return 404;
  if (base::Is(err, ErrNotProbed)) return 409;
  if (base::Is(err, hls::ErrUnknownQuality)) return 404;
  if (base::Is(err, ErrNoWorker)) return 503;
  if (base::Is(err, ErrWorkerBusy)) return 503;
  if (base::Is(err, ErrBadFresh)) return 400;
  return 502;
}

void WriteError(http::ResponseWriter& w, const base::Error& err) {
  http::WriteError(w, err.Message(), StatusOf(err));
}

void WriteWorkerBusy(http::ResponseWriter& w) {
  w.Headers().Set("Retry-After", "5");
  WriteError(w, ErrWorkerBusy);
}

void WriteForwardError(http::ResponseWriter& w, http::Request& r, const base::Error& err) {
  if (r.Ctx().Done()) {
    w.WriteHeader(499);
    return;
  }
  WriteError(w, err);
}

int64_t Relay(http::ResponseWriter& w, http::Response& resp) {
  static constexpr std::array<std::string_view, 6> kHeaders = {
      "Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag", "Cache-Control"};
  // The reply is served from the server's own origin: only media types pass, and the browser
  // must not guess another.
  w.Headers().Set("Content-Type", RelayContentType(resp.header.Get("Content-Type")));
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  for (std::string_view h : kHeaders) {
    std::string v = resp.header.Get(h);
    if (!v.empty()) w.Headers().Set(h, v);
  }
  w.WriteHeader(resp.status);
  int64_t n = 0;
  if (!resp.body) return n;
  std::string buf(64 << 10, '\0');
  while (true) {
    auto got = resp.body->Read(buf);
    if (!got) {
      if (!base::Is(got.error(), http::ErrEOF)) {
        base::log::Debug("relay interrupted", {{"err", got.error().Message()}});
      }
      break;
    }
    if (*got == 0) break;
    if (auto st = w.Write(std::string_view(buf.data(), *got)); !st) {
      base::log::Debug("relay interrupted", {{"err", st.error().Message()}});
      break;
    }
    n += static_cast<int64_t>(*got);
  }
  resp.body.reset();
  return n;
}

bool MissingFileError(const base::Error& err) {
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("no such file") != std::string::npos;
}

bool CanEncode(const Worker& w, const hls::SessionSpec& spec) {
  if (spec.spatial && !w.Has("spatial")) return false;
  if (!spec.video || spec.video->encode.copy) return true;
  const hls::Encode& e = spec.video->encode;
  if (e.codec == "av1") return w.Has(hls::kCapAV1);
  if (e.codec == "hevc" && e.ten_bit) return w.Has(hls::kCapHEVC10);
  return true;
}

base::Result<Worker> Service::WorkerFor(const hls::SessionSpec& spec) {
  std::vector<Worker> candidates;
  for (Worker& w : opts_.workers->All()) {
    if (CanEncode(w, spec)) candidates.push_back(std::move(w));
  }
  if (candidates.empty()) return ErrNoWorker;

  std::lock_guard lock(mu_);
  base::Time t = Now();
  std::erase_if(ensured_, [&](const auto& e) { return t - e.second.at > kEnsuredLife; });
  std::string sticky;
  if (auto it = ensured_.find(spec.id); it != ensured_.end()) sticky = it->second.worker;
  std::map<std::string, int, std::less<>> recent;
  for (const auto& [id, p] : ensured_) {
    if (t - p.at <= kRecent) recent[p.worker]++;
  }
  const Worker* best = nullptr;
  double best_score = 0;
  for (const Worker& w : candidates) {
    if (!sticky.empty() && w.name == sticky) return w;
    double pressure = opts_.live ? opts_.live->PressureOf(w.name) : 0.5;
    double latency = 0.5;
    if (auto it = latency_.find(w.name); it != latency_.end()) latency = it->second;
    double score = (1 + 2 * pressure) * latency * (1 + 0.5 * recent[w.name]);
    if (opts_.live && opts_.live->Saturated(w.name)) score *= 50;
    if (!best || score < best_score) {
      best = &w;
      best_score = score;
    }
  }
  return *best;
}

void Service::Observe(std::string_view worker, base::Duration d) {
  std::lock_guard lock(mu_);
  double x = Seconds(d);
  if (auto it = latency_.find(worker); it != latency_.end()) {
    it->second = 0.8 * it->second + 0.2 * x;
    return;
  }
  latency_.emplace(std::string(worker), x);
}

std::optional<double> Service::Latency(std::string_view worker) {
  std::lock_guard lock(mu_);
  if (auto it = latency_.find(worker); it != latency_.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<WaitingRelays> Service::WaitingOn(std::string_view worker) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(worker);
  if (it == waiting_.end()) {
    int cap = opts_.max_waiting_relays > 0 ? opts_.max_waiting_relays : kMaxWaitingRelays;
    it = waiting_.emplace(std::string(worker), std::make_shared<WaitingRelays>(cap)).first;
  }
  return it->second;
}

base::Result<http::Response> Service::Forward(http::Request& r, const Worker& w,
                                              std::string_view path,
                                              std::shared_ptr<WaitingRelays> waiting) {
  auto url = http::ParseURL(w.base_url + std::string(path));
  if (!url) return url.error();
  http::Request out;
  out.method = "GET";
  out.url = *url;
  for (std::string_view h : {"Range", "If-Range", "If-Modified-Since", "If-None-Match"}) {
    std::string v = r.header.Get(h);
    if (!v.empty()) out.header.Set(h, v);
  }
  RelayLimits limits;
  limits.waiting = std::move(waiting);
  return ForwardWithin(r.Ctx(), *w.client, out, limits);
}

RelayPlan Service::PlanRelay(http::Request& r, const Worker& w, std::string_view path,
                             std::shared_ptr<WaitingRelays> waiting,
                             std::unique_ptr<WaitingPlace> place) {
  RelayPlan plan;
  auto url = http::ParseURL(w.base_url + std::string(path));
  if (url) {
    plan.host = url->host;
    plan.target = url->RequestURI();
  }
  plan.open = w.open;
  if (!plan.open) {
    std::string host = plan.host;
    plan.open = [host]() -> base::Result<base::net::ConnPtr> {
      if (host.empty()) return base::Error("the worker has no address");
      return base::net::Dial(base::Context::Background(), host, std::chrono::seconds(10));
    };
  }
  for (std::string_view h : {"Range", "If-Range", "If-Modified-Since", "If-None-Match"}) {
    std::string v = r.header.Get(h);
    if (!v.empty()) plan.header.Set(h, v);
  }
  // The relay writes its request itself: it carries the request's trace on to the worker.
  if (!r.traceparent.empty()) plan.header.Set("traceparent", r.traceparent);
  plan.limits.waiting = std::move(waiting);
  plan.place = std::move(place);
  return plan;
}

void Service::FileMissing(const store::MediaFile& f) {
  if (f.library_id.empty()) return;
  size_t slash = f.path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : f.path.substr(0, slash);
  std::string key = f.library_id + "|" + folder;
  std::function<void(std::string_view, std::string_view)> fn;
  {
    std::lock_guard lock(mu_);
    if (!rescan_) return;
    base::Time t = Now();
    auto it = rescanned_.find(key);
    if (it != rescanned_.end() && t - it->second < kRescanEvery) return;
    rescanned_[key] = t;
    fn = rescan_;
  }
  base::log::Warn("file missing on the worker, rescanning its folder",
                  {{"file", f.id}, {"path", f.path}, {"library", f.library_id}});
  fn(f.library_id, f.path);
}

}  // namespace kavrin::playback
