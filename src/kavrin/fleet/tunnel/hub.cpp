#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include "base/crypto.h"
#include "base/http/websocket.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::tunnel {
namespace {

namespace http = base::http;

// Streams kept for the next requests: a new stream costs a round trip and a connection on the
// worker, which many players asking for ranges at once would pay on every request. An idle
// stream holds no thread on either side (the worker watches it with a descriptor), only its
// buffers.
constexpr size_t kMaxIdleStreams = 256;

// A worker is asked for its health as it connects, and again while it is silent: one that has
// not begun an answer within kHealthAnswer is chosen only when no other worker is there.
constexpr base::Duration kHealthAnswer = std::chrono::seconds(5);
constexpr base::Duration kSilentRecheck = std::chrono::seconds(5);

}  // namespace

struct AnswerState {
  explicit AnswerState(base::Duration h) : hold(h) {}
  std::atomic<int> answers{Worker::kUnknown};
  std::atomic<int> misses{0};          // requests unanswered in a row
  std::atomic<int64_t> held_until{0};  // steady clock, nanoseconds
  const base::Duration hold;

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // A request went unanswered: silent, and held out of the health checks' reach.
  int Missed() {
    int n = std::min(misses.fetch_add(1) + 1, 7);
    base::Duration d =
        std::min<base::Duration>(hold * (int64_t{1} << (n - 1)), std::chrono::hours(1));
    held_until.store(Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return answers.exchange(Worker::kSilent);
  }
  // A request was answered.
  void Answered() {
    misses.store(0);
    held_until.store(0);
    answers.store(Worker::kAnswering);
  }
  bool Held() const { return Now() < held_until.load(); }
};

namespace {

// A stream of the hub's client: after a request went out, the answer must begin within the
// response-header timeout, so a worker that never answers cannot hold a caller for ever.
// How the worker answered lately (Worker::answers_): an answer that began marks it answering,
// an answer that never came within its deadline silent.
class AnswerDeadlineConn : public base::net::Conn {
 public:
  AnswerDeadlineConn(base::net::ConnPtr c, base::Duration answer_within,
                     std::shared_ptr<AnswerState> answers)
      : c_(std::move(c)), answer_within_(answer_within), answers_(std::move(answers)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = c_->Read(buf);
    if (n && *n > 0 && waiting_) {
      waiting_ = false;
      c_->SetReadDeadline(user_deadline_);
      if (answers_) answers_->Answered();
    } else if (!n && waiting_ && answers_ && base::Is(n.error(), base::net::ErrTimeout) &&
               base::Clock::now() >= limit_) {
      answers_->Missed();
    }
    return n;
  }
  base::Status Write(std::string_view data) override {
    waiting_ = true;
    limit_ = base::Clock::now() + answer_within_;
    c_->SetReadDeadline(user_deadline_ ? std::min(*user_deadline_, limit_) : limit_);
    return c_->Write(data);
  }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<base::Time> t) override {
    user_deadline_ = t;
    if (!waiting_) c_->SetReadDeadline(t);
  }
  void SetWriteDeadline(std::optional<base::Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  base::net::ConnPtr c_;
  const base::Duration answer_within_;
  std::shared_ptr<AnswerState> answers_;
  bool waiting_ = false;
  base::Time limit_{};
  std::optional<base::Time> user_deadline_;
};

// A client whose connections are new streams of the session; idle_streams of them are kept for
// reuse.
std::shared_ptr<http::Client> TunnelClient(const std::shared_ptr<mux::Session>& session,
                                           base::Duration answer_within, size_t idle_streams,
                                           std::shared_ptr<AnswerState> answers = nullptr) {
  std::weak_ptr<mux::Session> weak = session;
  http::ClientOptions o;
  o.dial = [weak, answer_within, answers](const base::Context&,
                                          std::string_view) -> base::Result<base::net::ConnPtr> {
    auto s = weak.lock();
    if (!s) return base::WithDetail(mux::ErrSessionShutdown, "worker gone");
    auto c = s->Open();
    if (!c) return c.error();
    return base::net::ConnPtr(new AnswerDeadlineConn(std::move(*c), answer_within, answers));
  };
  o.max_idle_per_host = idle_streams;
  o.dial_timeout.reset();
  return std::make_shared<http::Client>(std::move(o));
}

}  // namespace

mux::Config MuxConfig() { return mux::Config{}; }

bool Authorized(const http::Request& r, std::string_view token) {
  if (token.empty()) return false;
  std::string want = "Bearer " + std::string(token);
  return base::ConstantTimeEqual(base::Sha256(r.header.Get("Authorization")), base::Sha256(want));
}

std::vector<std::string> ParseCapabilities(std::string_view header) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = base::text::TrimSpace(header.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

bool Worker::Has(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

bool Worker::Live() const { return session_ && !session_->IsClosed(); }

bool Worker::Silent() const { return answers_ && answers_->answers.load() == kSilent; }

void Worker::Unanswered() const {
  if (answers_ && answers_->Missed() != kSilent) {
    base::log::Warn("worker does not answer; other workers are chosen before it",
                    {{"worker", name}});
  }
}

bool Worker::Reaches(std::string_view path) const {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::lock_guard l(roots_->mu);
  if (!roots_->set || !roots_->folders) return !identity_.starts_with("node:");
  for (const auto& root : *roots_->folders) {
    if (root.empty()) continue;
    if (base::path::Within(base::path::Clean("/" + root),
                           base::path::Clean("/" + std::string(path)))) {
      return true;
    }
  }
  return false;
}

bool Worker::ReachesAny() const {
  std::lock_guard l(roots_->mu);
  if (!roots_->set || !roots_->folders) return !identity_.starts_with("node:");
  return !roots_->folders->empty();
}

base::Result<base::net::ConnPtr> Worker::OpenStream() const {
  if (!session_) return base::WithDetail(mux::ErrSessionShutdown, "worker gone");
  std::shared_ptr<mux::Session> on = session_;
  {
    std::lock_guard l(lanes_->mu);
    std::erase_if(lanes_->by_number, [](const auto& e) { return e.second->IsClosed(); });
    // The tunnel and its lanes in turn: the tunnel's own turn is number 0.
    uint64_t turn = lanes_->next++ % (lanes_->by_number.size() + 1);
    if (turn > 0)
      on = std::next(lanes_->by_number.begin(), static_cast<ptrdiff_t>(turn - 1))->second;
  }
  return on->Open();
}

size_t Worker::Lanes() const {
  std::lock_guard l(lanes_->mu);
  return static_cast<size_t>(std::count_if(lanes_->by_number.begin(), lanes_->by_number.end(),
                                           [](const auto& e) { return !e.second->IsClosed(); }));
}

bool Worker::AddLane(int number, const std::shared_ptr<mux::Session>& s) const {
  std::shared_ptr<mux::Session> old;
  {
    std::lock_guard l(lanes_->mu);
    if (lanes_->closed || !Live()) return false;
    auto& at = lanes_->by_number[number];
    old = std::exchange(at, s);
  }
  if (old) old->Close();
  return true;
}

void Worker::RemoveLane(int number, const std::shared_ptr<mux::Session>& s) const {
  std::lock_guard l(lanes_->mu);
  auto it = lanes_->by_number.find(number);
  if (it != lanes_->by_number.end() && it->second == s) lanes_->by_number.erase(it);
}

void Worker::CloseLanes() const {
  std::map<int, std::shared_ptr<mux::Session>> all;
  {
    std::lock_guard l(lanes_->mu);
    lanes_->closed = true;
    all.swap(lanes_->by_number);
  }
  for (auto& [number, s] : all) s->Close();
}

base::Result<http::Response> Worker::Do(const base::Context& ctx, http::Request& req,
                                        base::Duration answer_within) const {
  if (!session_) return base::WithDetail(mux::ErrSessionShutdown, "worker gone");
  // A client of its own that keeps no stream: the one it opens serves this request alone, and
  // its answer keeps the client alive until the body is done.
  auto client = TunnelClient(session_, answer_within, 0);
  return client->Do(ctx, req);
}

wire::WorkerInfo Worker::Info() const { return {name, connected_at, capabilities, version}; }

Hub::Hub(HubOptions opts) : opts_(std::move(opts)) {}

Hub::~Hub() { Close(); }

std::optional<std::string> Hub::NodeID(const http::Request& r) const {
  if (!opts_.nodes || opts_.authority_der.empty() || !r.tls) return std::nullopt;
  const auto& chain = r.tls->verified_chain;
  // Verified by the TLS layer, and against this server's own authority.
  if (chain.size() < 2 || chain.back() != opts_.authority_der) return std::nullopt;
  auto info = base::net::ParseCertDER(chain.front());
  if (!info || info->serial_hex.empty()) return std::nullopt;
  // Looked up on every connection: a removed node is refused at once.
  auto node = opts_.nodes(r.Ctx(), info->serial_hex);
  if (!node) {
    base::log::Warn("worker node lookup failed", {{"err", node.error()}});
    return std::nullopt;
  }
  if (!*node || (*node)->cert_serial != info->serial_hex || (*node)->id.empty()) {
    return std::nullopt;
  }
  return (*node)->id;
}

void Hub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string name, identity;
  if (Authorized(r, opts_.token)) {
    name = r.header.Get("X-Worker-Name");
    if (name.empty()) name = r.remote_addr;
    identity = "token";
  } else if (auto node = NodeID(r)) {
    // A node is its certificate's node, whatever it says about itself.
    name = *node;
    identity = "node:" + *node;
  } else {
    http::WriteError(w, "unauthorized", 401);
    return;
  }
  Accept(w, r, name, identity);
}

void Hub::Accept(http::ResponseWriter& w, http::Request& r, const std::string& name,
                 const std::string& identity) {
  if (std::string lane = r.header.Get(kLaneHeader); !lane.empty()) {
    return AcceptLane(w, r, name, identity, lane);
  }
  if (Taken(name, identity)) {
    base::log::Warn("worker tunnel refused: the name is taken",
                    {{"worker", name}, {"identity", identity}});
    http::WriteError(w, "another worker is connected under this name", 409);
    return;
  }
  http::WebSocketOptions upgrade;
  // Straight on the connection only where nothing lies between (no TLS to keep), with lanes
  // beside it for a worker that knows them.
  if (!r.tls) {
    upgrade.protocols.emplace_back(kLanesProtocol);
    upgrade.protocols.emplace_back(kDirectProtocol);
  }
  auto ws = http::UpgradeWebSocket(w, r, upgrade);
  if (!ws) {
    base::log::Warn("worker websocket accept failed", {{"worker", name}, {"err", ws.error()}});
    return;
  }
  (*ws)->SetReadLimit(kMaxMessage);
  base::net::ConnPtr conn;
  std::string already_read;
  if (std::string p = (*ws)->Subprotocol(); p == kDirectProtocol || p == kLanesProtocol) {
    conn = (*ws)->Detach(&already_read);
  }
  if (!conn) conn = std::move(*ws);
  // The server only opens streams: whatever the worker opens is reset at once, never buffered.
  mux::Config cfg = MuxConfig();
  cfg.accept_backlog = 0;
  std::shared_ptr<mux::Session> session =
      mux::Session::New(std::move(conn), true, cfg, std::move(already_read));

  auto worker = std::make_shared<Worker>();
  worker->name = name;
  worker->connected_at = base::Now();
  worker->capabilities = ParseCapabilities(r.header.Get("X-Worker-Capabilities"));
  worker->version = r.header.Get("X-Worker-Version");
  worker->session_ = session;
  worker->answers_ = std::make_shared<AnswerState>(opts_.missed_hold);
  worker->client_ = TunnelClient(session, opts_.answer_timeout, kMaxIdleStreams, worker->answers_);
  worker->identity_ = identity;

  if (!Add(worker)) {
    base::log::Warn("worker tunnel refused: the name is taken",
                    {{"worker", name}, {"identity", identity}});
    worker->client_->CloseIdle();
    return;
  }
  base::log::Info("worker connected", {{"worker", name}});
  // Its health, asked at once and again while it stays silent.
  auto [checks, stop_checks] = base::WithCancel(base::Context::Background());
  std::function<void(const std::shared_ptr<const Worker>&)> on_connect;
  {
    std::shared_lock l(mu_);
    on_connect = on_connect_;
  }
  std::thread checker([worker, ctx = checks, on_connect] {
    if (on_connect) on_connect(worker);
    while (!ctx.Done() && worker->Live()) {
      // A worker held out after a missed request is not asked: answering its health check
      // alone does not bring it back before the hold ends.
      if (worker->answers_->answers.load() != Worker::kAnswering && !worker->answers_->Held()) {
        http::Request req;
        req.url = *http::ParseURL(std::string(kWorkerURL) + "/healthz");
        auto probe = TunnelClient(worker->session_, kHealthAnswer, 0, nullptr);
        auto resp = probe->Do(ctx, req);
        bool answered = resp.has_value();
        if (resp) (void)resp->ReadBody();
        // A request missed while the check was on its way holds the worker out all the same: the
        // check's answer does not end that hold.
        const bool back = answered && !worker->answers_->Held();
        int was = worker->answers_->answers.exchange(back ? Worker::kAnswering : Worker::kSilent);
        if (!answered && was != Worker::kSilent && !ctx.Done() && worker->Live()) {
          base::log::Warn("worker does not answer; other workers are chosen before it",
                          {{"worker", worker->name}});
        }
      }
      (void)ctx.Sleep(kSilentRecheck);
    }
  });
  session->Wait();
  worker->CloseLanes();
  stop_checks();
  checker.join();
  Remove(worker);
  base::log::Info("worker disconnected", {{"worker", name}});
  worker->client_->CloseIdle();
}

void Hub::AcceptLane(http::ResponseWriter& w, http::Request& r, const std::string& name,
                     const std::string& identity, std::string_view number) {
  int lane = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), lane);
  if (ec != std::errc() || end != number.data() + number.size() || lane < 1 || lane > kMaxLanes) {
    http::WriteError(w, "bad lane number", 400);
    return;
  }
  // A lane runs straight on its connection: it has nothing to add over TLS.
  if (r.tls) {
    http::WriteError(w, "lanes are taken on plain connections only", 400);
    return;
  }
  std::shared_ptr<const Worker> tunnel;
  {
    std::shared_lock l(mu_);
    auto it = workers_.find(name);
    if (it != workers_.end() && it->second->Live() && it->second->identity_ == identity) {
      tunnel = it->second;
    }
  }
  if (!tunnel) {
    http::WriteError(w, "no tunnel of this worker to add a lane to", 409);
    return;
  }
  http::WebSocketOptions upgrade;
  upgrade.protocols.emplace_back(kDirectProtocol);
  auto ws = http::UpgradeWebSocket(w, r, upgrade);
  if (!ws) {
    base::log::Warn("worker lane accept failed", {{"worker", name}, {"err", ws.error()}});
    return;
  }
  if ((*ws)->Subprotocol() != kDirectProtocol) {
    (void)(*ws)->Close();
    return;
  }
  std::string already_read;
  base::net::ConnPtr conn = (*ws)->Detach(&already_read);
  if (!conn) return;
  mux::Config cfg = MuxConfig();
  cfg.accept_backlog = 0;
  std::shared_ptr<mux::Session> session =
      mux::Session::New(std::move(conn), true, cfg, std::move(already_read));
  if (!tunnel->AddLane(lane, session)) {
    session->Close();
    return;
  }
  base::log::Debug("worker lane connected", {{"worker", name}, {"lane", lane}});
  session->Wait();
  tunnel->RemoveLane(lane, session);
}

bool Hub::Taken(const std::string& name, const std::string& identity) const {
  std::shared_lock l(mu_);
  auto it = workers_.find(name);
  return it != workers_.end() && it->second->Live() && it->second->identity_ != identity;
}

bool Hub::Add(const std::shared_ptr<Worker>& w) {
  std::unique_lock l(mu_);
  if (closed_) {
    w->session_->Close();
    return true;
  }
  if (auto it = workers_.find(w->name); it != workers_.end()) {
    if (it->second->Live() && it->second->identity_ != w->identity_) {
      // Another identity never takes over a live tunnel's name.
      w->session_->Close();
      return false;
    }
    // The same identity connecting again replaces it; the old tunnel's own Accept logs its end.
    it->second->session_->Close();
  }
  w->seq_ = ++next_seq_;
  workers_[w->name] = w;
  for (auto& ch : waiters_) ch->TrySend(true);
  waiters_.clear();
  return true;
}

void Hub::Remove(const std::shared_ptr<const Worker>& w) {
  std::unique_lock l(mu_);
  auto it = workers_.find(w->name);
  // A successor registered under the same name stays.
  if (it != workers_.end() && it->second == w) workers_.erase(it);
}

std::vector<std::shared_ptr<const Worker>> Hub::LiveLocked() const {
  std::vector<std::shared_ptr<const Worker>> out;
  for (const auto& [name, w] : workers_) {
    if (w->Live()) out.push_back(w);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->seq_ < b->seq_; });
  return out;
}

std::shared_ptr<const Worker> Hub::ChoiceLocked(bool silent_too) const {
  auto live = LiveLocked();
  // A joined node that may read no folder is never chosen: every caller sends paths. The server's
  // own worker is, even before the household has a library: it lists the media root's folders
  // for the first one.
  std::erase_if(
      live, [](const auto& w) { return !w->ReachesAny() && w->identity_.starts_with("node:"); });
  if (!silent_too) std::erase_if(live, [](const auto& w) { return w->Silent(); });
  // A worker that answers before one that does not; the server's own workers before joined
  // nodes; then the one connected longest.
  auto rank = [](const std::shared_ptr<const Worker>& w) {
    return std::pair{w->Silent(), w->identity_.starts_with("node:")};
  };
  std::stable_sort(live.begin(), live.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return live.empty() ? nullptr : live.front();
}

base::Result<std::shared_ptr<const Worker>> Hub::Pick() const {
  std::shared_lock l(mu_);
  auto w = ChoiceLocked(false);
  if (!w) return ErrNoWorker.ToError();
  return w;
}

std::vector<std::shared_ptr<const Worker>> Hub::For(std::string_view path) const {
  std::vector<std::shared_ptr<const Worker>> out;
  {
    std::shared_lock l(mu_);
    out = LiveLocked();
  }
  std::erase_if(out, [&](const auto& w) { return w->Silent() || !w->Reaches(path); });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return !a->identity_.starts_with("node:") && b->identity_.starts_with("node:");
  });
  return out;
}

base::Result<std::shared_ptr<const Worker>> Hub::PickFor(std::string_view path) const {
  auto all = For(path);
  if (all.empty()) return ErrNoWorker.ToError();
  return all.front();
}

void Hub::SetRoots(std::string_view name, const std::optional<std::vector<std::string>>& roots) {
  std::shared_ptr<const Worker> w;
  {
    std::shared_lock l(mu_);
    auto it = workers_.find(name);
    if (it == workers_.end()) return;
    w = it->second;
  }
  std::lock_guard l(w->roots_->mu);
  w->roots_->set = true;
  w->roots_->folders = roots;
}

void Hub::OnConnect(std::function<void(const std::shared_ptr<const Worker>&)> fn) {
  std::unique_lock l(mu_);
  on_connect_ = std::move(fn);
}

base::Result<std::shared_ptr<const Worker>> Hub::Wait(const base::Context& ctx) {
  for (;;) {
    auto ch = std::make_shared<base::Chan<bool>>(1);
    {
      // The re-check and the waiter's registration share one lock hold, so a worker that
      // registers in between still wakes us.
      std::unique_lock l(mu_);
      if (auto w = ChoiceLocked(true)) return w;
      waiters_.push_back(ch);
    }
    if (!ch->Recv(ctx)) {
      std::unique_lock l(mu_);
      std::erase(waiters_, ch);
      if (auto err = ctx.Err()) return *err;
    }
  }
}

std::vector<wire::WorkerInfo> Hub::Workers() {
  std::shared_lock l(mu_);
  std::vector<wire::WorkerInfo> out;
  out.reserve(workers_.size());
  for (const auto& [name, w] : workers_) out.push_back(w->Info());
  return out;
}

std::vector<std::shared_ptr<const Worker>> Hub::All() const {
  std::shared_lock l(mu_);
  return LiveLocked();
}

void Hub::Drop(std::string_view name) {
  std::unique_lock l(mu_);
  auto it = workers_.find(name);
  if (it == workers_.end()) return;
  it->second->session_->Close();
  workers_.erase(it);
}

void Hub::Close() {
  std::unique_lock l(mu_);
  closed_ = true;
  for (auto& [name, w] : workers_) w->session_->Close();
  workers_.clear();
}

}  // namespace kavrin::tunnel
