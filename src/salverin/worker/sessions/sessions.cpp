/*
 * Brings the worker's session links in step with the endpoints of each Apply and finds which
 * tuners answer. The first Apply with endpoints builds the engine and starts the janitor, the
 * playback publisher and the prober; later calls adjust limits and tuners, stop links that changed
 * or vanished, then dial the new ones. Report joins the engine's report with the prober's last
 * result and the links open now. One mutex guards the engine and the link map, another the
 * prober's lists.
 */
#include "salverin/worker/sessions/sessions.h"

#include <algorithm>
#include <future>

#include "media/playback/playback.h"

namespace salverin::worker::sessions {

namespace session = media::session;

namespace {

// How long Apply waits for a stopped link's dialer; a dialer that outlasts it finishes on its
// own, so a heartbeat is never held longer.
constexpr base::Duration kStopWait = std::chrono::seconds(5);

}  // namespace

// ---- Tuner prober ----

TunerProber::TunerProber() : client_(std::make_shared<base::http::Client>()) {}

void TunerProber::Set(const std::vector<std::string>& addresses) {
  {
    std::lock_guard lock(mu_);
    if (want_ == addresses) return;
    // reached_ stays as it was until a probe of the new list ends, so Reachable answers from the
    // old list until then.
    want_ = addresses;
  }
  changed_.TrySend(true);  // a pending post is enough
}

std::vector<std::string> TunerProber::Reachable() const {
  std::lock_guard lock(mu_);
  return reached_;
}

void TunerProber::Run(const base::Context& ctx) {
  Probe(ctx);
  while (!ctx.Done()) {
    auto [wait, cancel] = base::WithTimeout(ctx, kProbeEvery);
    // Wakes on a posted change or when kProbeEvery has passed; the result is ignored because a
    // probe follows either way unless ctx has ended.
    changed_.Recv(wait);
    cancel();
    if (ctx.Done()) return;
    Probe(ctx);
  }
}

void TunerProber::Probe(const base::Context& ctx) {
  std::vector<std::string> want;
  {
    std::lock_guard lock(mu_);
    want = want_;
  }
  std::vector<std::future<bool>> answers;
  answers.reserve(want.size());
  for (const auto& a : want) {
    // One thread per address, so slow tuners use up their timeouts side by side. The captured this
    // and ctx stay valid because Probe collects each answer before it returns.
    answers.push_back(std::async(std::launch::async, [this, &ctx, a] { return Answers(ctx, a); }));
  }
  std::vector<std::string> reached;
  for (size_t i = 0; i < want.size(); ++i) {
    if (answers[i].get()) reached.push_back(want[i]);
  }
  std::lock_guard lock(mu_);
  // If want_ went from {a, b} to {a, c} during the probe, the answer for {a, b} is dropped and the
  // change posted by Set brings the next probe.
  if (want_ == want) reached_ = std::move(reached);
}

bool TunerProber::Answers(const base::Context& ctx, const std::string& address) {
  auto [tctx, cancel] = base::WithTimeout(ctx, kTunerTimeout);
  auto resp = client_->Get(tctx, address + "/discover.json");
  cancel();
  return resp && resp->status == 200;
}

// ---- Links ----

Links::Links(base::Context ctx, Options opts) : ctx_(std::move(ctx)), opts_(std::move(opts)) {}

Links::~Links() { Wait(); }

void Links::Apply(const std::vector<session::Endpoint>& endpoints,
                  const std::vector<std::string>& tuners, int hardware, int software) {
  // Done even while there is no engine, so that the prober has the current addresses when it
  // starts.
  tuners_.Set(tuners);
  std::lock_guard lock(mu_);
  if (ctx_.Done()) return;
  if (!engine_) {
    if (endpoints.empty()) return;  // the engine is made only once a client wants sessions
    auto made =
        opts_.make_engine
            ? opts_.make_engine()
            : base::Result<std::shared_ptr<Engine>>(base::Error("no session engine is configured"));
    if (!made || !*made) {
      opts_.log.Warn("sessions unavailable",
                     {{"dir", opts_.dir},
                      {"error", made ? std::string("no engine") : made.error().Message()}});
      return;
    }
    engine_ = *made;
    opts_.log.Info("serving sessions", {{"dir", opts_.dir}});
    std::shared_ptr<Engine> engine = engine_;
    tasks_.Go([engine, ctx = ctx_] { engine->Janitor(ctx); });
    tasks_.Go([this, engine] { PublishPlayback(engine); });
    tasks_.Go([this] { tuners_.Run(ctx_); });
  }
  engine_->SetLimits(hardware, software);
  engine_->SetTuners(tuners);

  // A client without an address counts as not wanted: {"kavrin", ""} stops a running link to
  // kavrin.
  std::map<std::string, std::string> wanted;
  for (const auto& e : endpoints) {
    if (e.client.empty() || e.url.empty()) continue;
    wanted[e.client] = e.url;
  }
  for (auto it = links_.begin(); it != links_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second == it->second.url) {
      ++it;
      continue;
    }
    it->second.stop();
    if (it->second.done.wait_for(kStopWait) != std::future_status::ready) {
      opts_.log.Warn("session link is still closing", {{"client", it->first}});
    }
    opts_.log.Info("session link stopped", {{"client", it->first}});
    // The link's task holds its own reference to the dialer, so one that outlasted the wait can
    // still finish after its entry is gone.
    it = links_.erase(it);
  }
  for (const auto& [client, url] : wanted) {
    // What is left in links_ already has the wanted address; a client whose address changed was
    // erased above and is dialed again here.
    if (links_.contains(client)) continue;
    // Links go out only with the worker's credential and a check that the hub is this client.
    std::shared_ptr<const base::net::TLSConfig> tls;
    if (opts_.tls_for) {
      auto t = opts_.tls_for(client);
      if (t) tls = *t;
      if (!t) {
        opts_.log.Warn("session link needs the worker's credential",
                       {{"client", client}, {"error", t.error().Message()}});
        continue;
      }
    }
    // Reached without an error too: when tls_for is not set or gives a null configuration.
    if (!tls) {
      opts_.log.Warn("session link needs the worker's credential", {{"client", client}});
      continue;
    }
    media::sessionlink::DialerOptions d = opts_.dialer;
    d.url = url;
    d.name = opts_.worker_id;
    d.tls = tls;
    d.handler = engine_->Handler(client);
    auto dialer = std::make_shared<media::sessionlink::Dialer>(std::move(d));
    auto [lctx, stop] = base::WithCancel(ctx_);
    auto done = std::make_shared<std::promise<void>>();
    links_[client] = ClientLink{url, dialer, stop, done->get_future().share()};
    tasks_.Go([dialer, lctx = lctx, done] {
      dialer->Run(lctx);
      done->set_value();
    });
    opts_.log.Info("session link started", {{"client", client}, {"url", url}});
  }
}

std::optional<session::Report> Links::Report() {
  std::lock_guard lock(mu_);
  if (!engine_) return std::nullopt;
  session::Report r = engine_->Report();
  r.tuners = tuners_.Reachable();
  r.linked.clear();
  for (const auto& [client, link] : links_) {
    if (link.dialer->Open() > 0) r.linked.push_back(client);
  }
  return r;  // the map keeps the names sorted
}

void Links::Wait() { tasks_.Wait(); }

void Links::PublishPlayback(std::shared_ptr<Engine> engine) {
  if (opts_.signal.empty()) return;
  bool failed = false;
  while (ctx_.Sleep(opts_.publish_every)) {
    const int64_t viewers = engine->Viewers();
    // With no viewers the marker is left alone, neither rewritten with 0 nor removed.
    if (viewers == 0) continue;
    auto st = media::playback::Publish(opts_.signal, viewers);
    if (!st && !failed) {
      opts_.log.Warn("publish playback signal",
                     {{"path", opts_.signal}, {"error", st.error().Message()}});
    }
    // Logs only the first failure in a row: fail, fail, success, fail gives two warnings.
    failed = !st;
  }
}

}  // namespace salverin::worker::sessions
