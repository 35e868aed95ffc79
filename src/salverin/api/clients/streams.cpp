// The client step streams: one shared poll task per client with subscribers, the snapshot each
// subscriber starts with, progress pushes and client changes.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/clients/clients.h"

namespace salverin::api::clients {

namespace {

using OJson = nlohmann::ordered_json;

constexpr base::Duration kLookBack = std::chrono::seconds(2);
// Must stay longer than kLookBack. With the cursor at second 100 a poll reads from 98 and drops
// finished steps older than 96; were they dropped sooner, a row read again would look new and be
// sent twice.
constexpr base::Duration kForgetAfter = std::chrono::seconds(4);
constexpr base::Duration kFreshWindow = std::chrono::minutes(10);

bool Finished(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

// The progress a worker reported; none when there is none or it is not a JSON object.
std::optional<StepProgress> ReadProgress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StepProgress p;
  // A key that is missing or has the wrong type is passed over and leaves its field unset; the
  // rest of the report still counts.
  auto text_of = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto number = [&](const char* key, std::optional<double>& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number()) out = it->get<double>();
  };
  text_of("stage", p.stage);
  number("done", p.done);
  number("total", p.total);
  number("pct", p.pct);
  number("fps", p.fps);
  number("speed", p.speed);
  text_of("detail", p.detail);
  if (auto it = j.find("paused"); it != j.end() && it->is_boolean()) p.paused = it->get<bool>();
  return p;
}

OJson ProgressJSON(const StepProgress& p) {
  OJson j = OJson::object();
  if (!p.stage.empty()) j["stage"] = p.stage;
  // Whole numbers are written without a fraction, as workers write counts.
  auto put = [&](const char* key, const std::optional<double>& v) {
    if (!v) return;
    // The bound lies below 2^53, so a whole double in range converts to int64_t exactly. 12.0 is
    // written as 12, and 12.5 stays 12.5.
    if (std::floor(*v) == *v && std::fabs(*v) < 1e15) {
      j[key] = static_cast<int64_t>(*v);
    } else {
      j[key] = *v;
    }
  };
  put("done", p.done);
  put("total", p.total);
  put("pct", p.pct);
  put("fps", p.fps);
  put("speed", p.speed);
  if (!p.detail.empty()) j["detail"] = p.detail;
  if (p.paused) j["paused"] = *p.paused;
  return j;
}

// A step is held when its worker reports a pause, whatever the client says, or when the client is
// paused and the step is still pending. A pause_mode of "none" exempts it from the second rule
// only.
bool Held(const ClientStep& s, const std::optional<store::Client>& c) {
  if (s.progress && s.progress->paused.value_or(false)) return true;
  return c && c->paused && s.state == "pending" && s.pause_mode != "none";
}

// What makes a change visible: state, progress, worker, error, held.
std::string KeyOf(const ClientStep& s) {
  // The separators keep fields apart, so text moving from one to its neighbour changes the key.
  // Title, slot, priority and the time stamps are left out: a change in only those updates the
  // known step without an event.
  std::string k = s.state;
  k += '\x1f';
  if (s.progress) k += ProgressJSON(*s.progress).dump();
  k += '\x1f';
  if (s.worker) k += s.worker->id + '\x1e' + s.worker->hostname;
  k += '\x1f';
  k += s.error;
  k += s.held ? "\x1fheld" : "\x1f";
  return k;
}

ClientStep StepOf(const store::ClientStepRow& r, const std::optional<store::Client>& c) {
  ClientStep s;
  s.id = r.id;
  s.external_id = r.external_id;
  s.step_type = r.step_type;
  s.title = r.title;
  s.state = r.state;
  s.error = r.error;
  s.group = r.group;
  s.progress = ReadProgress(r.progress_json);
  if (!r.worker_id.empty()) s.worker = StepWorker{r.worker_id, r.worker_hostname};
  s.slot = r.slot;
  s.priority = r.priority;
  s.created_at = r.created_at;
  s.started_at = r.started_at;
  s.updated_at = r.updated_at;
  s.pause_mode = r.pause_mode;
  // Held reads progress, state and pause_mode, so it has to run after they are set.
  s.held = Held(s, c);
  return s;
}

store::Cursor Later(const store::Cursor& a, const store::Cursor& b) { return b.After(a) ? b : a; }

}  // namespace

void to_json(OJson& j, const ClientStep& s) {
  j = OJson::object();
  j["id"] = s.id;
  j["external_id"] = s.external_id;
  j["step_type"] = s.step_type;
  j["title"] = s.title;
  j["state"] = s.state;
  j["error"] = s.error;
  j["group"] = s.group;
  j["progress"] = s.progress ? ProgressJSON(*s.progress) : OJson(nullptr);
  j["held"] = s.held;
  j["worker"] =
      s.worker ? OJson{{"id", s.worker->id}, {"hostname", s.worker->hostname}} : OJson(nullptr);
  j["slot"] = s.slot;
  j["priority"] = s.priority;
  j["created_at"] = base::FormatRFC3339(s.created_at);
  j["started_at"] = s.started_at ? OJson(base::FormatRFC3339(*s.started_at)) : OJson(nullptr);
  j["updated_at"] = base::FormatRFC3339(s.updated_at);
}

void to_json(OJson& j, const ClientEvent& e) {
  j = OJson::object();
  j["type"] = e.type;
  if (e.type == kStepUpdated) {
    j["step"] = e.step;
    j["cursor"] = e.cursor;
    return;
  }
  j["client"] = e.client;
  if (e.type == kClientSnapshot) {
    OJson steps = OJson::array();
    for (const auto& s : e.steps) steps.push_back(s);
    j["steps"] = std::move(steps);
    j["cursor"] = e.cursor;
  }
}

// One client's stream, shared by its subscribers.
struct ClientSubscription::Stream {
  // The last known view of a step, the key a new view is compared with, and the position of the
  // last row read for it. A progress push changes the first two but not the cursor.
  struct Known {
    ClientStep step;
    std::string key;
    store::Cursor cursor;
  };

  explicit Stream(std::string n) : name(std::move(n)) {}

  const std::string name;
  int refs = 0;  // guarded by the service's lock

  // The service's lock and this one are never held together: code that needs both lets the first
  // go before taking the other. A poll holds this lock through its store reads, so nesting them
  // could stall the streams of other clients.
  std::mutex mu;  // guards everything below
  bool started = false;
  base::CancelFunc cancel;
  std::jthread poller;
  std::optional<store::Client> client;
  std::string client_json;
  std::vector<ClientSubscriptionPtr> subs;
  std::map<std::string, Known, std::less<>> steps;
  store::Cursor cursor;

  // Callers hold mu and pass a pointer that is not itself an element of subs, since the erase
  // would shift the element under the reference. Closing twice does nothing. The subscriber's
  // count in refs stays until Unsubscribe.
  void CloseLocked(const ClientSubscriptionPtr& sub) {
    if (sub->closed_) return;
    sub->closed_ = true;
    std::erase(subs, sub);
    sub->buffer_.Close();
  }

  void PublishLocked(const ClientEventPtr& e) {
    // Closing a subscriber changes subs, so those whose buffer refused the event are gathered
    // first and closed after the loop. Waiting for them instead would hold mu and stop everyone on
    // this stream.
    std::vector<ClientSubscriptionPtr> behind;
    for (const auto& sub : subs) {
      if (!sub->buffer_.TrySend(e)) behind.push_back(sub);
    }
    for (const auto& sub : behind) {
      base::log::Info("client stream: subscriber fell behind; closing it", {{"client", name}});
      CloseLocked(sub);
    }
  }

  // Records the step and its key, then publishes. The entry's cursor is left alone: ApplyRowLocked
  // sets it after the call, and the other callers have read no new row.
  void SendLocked(const ClientStep& step, const std::string& cursor_text) {
    Known& k = steps[step.id];
    k.step = step;
    k.key = KeyOf(step);
    auto e = std::make_shared<ClientEvent>();
    e->type = kStepUpdated;
    e->step = step;
    e->cursor = cursor_text;
    PublishLocked(e);
  }

  void ApplyClientLocked(const store::Client& c) {
    std::string text = OJson(c).dump();
    // The serialised text stands for the whole client, so a poll that finds what ClientChanged
    // already applied sends nothing.
    if (client && text == client_json) return;
    std::optional<store::Client> before = client;
    client = c;
    client_json = std::move(text);
    if (!before) return;
    auto e = std::make_shared<ClientEvent>();
    e->type = kClientUpdated;
    e->client = c;
    PublishLocked(e);
    // Of the client's fields Held uses only paused. When it flips, a pending step may become held
    // or free without a new row, so the known steps are checked here; those whose held flag stays
    // the same send nothing.
    if (before->paused == c.paused) return;
    for (auto& [id, k] : steps) {  // in step-id order
      bool held = Held(k.step, client);
      if (held == k.step.held) continue;
      ClientStep copy = k.step;
      copy.held = held;
      SendLocked(copy, k.cursor.String());
    }
  }

  void ApplyRowLocked(const store::ClientStepRow& r) {
    store::Cursor rc = r.CursorOf();
    if (rc.After(cursor)) cursor = rc;
    ClientStep step = StepOf(r, client);
    std::string key = KeyOf(step);
    if (auto it = steps.find(r.id); it != steps.end() && it->second.key == key) {
      it->second.step = std::move(step);
      it->second.cursor = rc;
      return;
    }
    SendLocked(step, rc.String());
    steps[r.id].cursor = rc;
  }
};

ClientStreams::ClientStreams(std::shared_ptr<store::ClientStepStore> steps,
                             std::shared_ptr<store::ClientStore> clients, StreamOptions opts)
    : steps_(std::move(steps)), clients_(std::move(clients)), opts_(std::move(opts)) {}

ClientStreams::~ClientStreams() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, s] : streams_) all.push_back(s);
    streams_.clear();
  }
  for (auto& s : all) {
    // The thread is moved out so that it is joined at the end of this pass, after the lock is
    // released and cancel has run. Joining under the lock would deadlock with a poll waiting for
    // it.
    std::jthread t;
    base::CancelFunc cancel;
    {
      std::lock_guard lock(s->mu);
      t = std::move(s->poller);
      cancel = s->cancel;
      for (auto subs = s->subs; const auto& sub : subs) s->CloseLocked(sub);
    }
    cancel();
  }
}

std::shared_ptr<ClientStreams::Stream> ClientStreams::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(name);
  return it == streams_.end() ? nullptr : it->second;
}

size_t ClientStreams::Running() const {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, s] : streams_) all.push_back(s);
  }
  size_t n = 0;
  for (const auto& s : all) {
    std::lock_guard lock(s->mu);
    if (s->started) ++n;
  }
  return n;
}

base::Result<ClientStreams::Opened> ClientStreams::Subscribe(const base::Context& ctx,
                                                             std::string_view client,
                                                             std::string_view since) {
  auto cursor = store::ParseCursor(since);
  if (!cursor) return std::unexpected(cursor.error());
  if (auto c = clients_->Get(ctx, client); !c) return std::unexpected(c.error());
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    auto& slot = streams_[std::string(client)];
    if (!slot) slot = std::make_shared<Stream>(std::string(client));
    s = slot;
    // Counted under mu_, so a Release on another thread cannot drop the stream between finding it
    // and joining it.
    ++s->refs;
  }
  ClientSubscriptionPtr sub(new ClientSubscription(s));
  Opened out;
  out.sub = sub;
  if (auto st = Snapshot(ctx, *s, *cursor, sub, out.snapshot); !st) {
    {
      std::lock_guard lock(s->mu);
      // Snapshot adds the subscriber to subs only after its last step that can fail, so here it is
      // closed directly, and Release gives back the reference.
      sub->closed_ = true;
      sub->buffer_.Close();
    }
    Release(s);
    return std::unexpected(st.error());
  }
  return out;
}

base::Status ClientStreams::Snapshot(const base::Context& ctx, Stream& s,
                                     const store::Cursor& since, const ClientSubscriptionPtr& sub,
                                     ClientEvent& out) {
  // The lock is held from the first read until the subscriber has joined, so no event can be
  // published in between: what it receives later comes after this snapshot.
  std::lock_guard lock(s.mu);
  auto c = clients_->Get(ctx, s.name);
  if (!c) return std::unexpected(c.error());
  s.ApplyClientLocked(*c);

  const store::Cursor look_back =
      since.IsZero() ? store::Cursor{opts_.now() - kFreshWindow, ""} : since;
  auto active = steps_->ListActive(ctx, s.name);
  if (!active) return std::unexpected(active.error());
  std::vector<store::ClientStepRow> rows = std::move(*active);
  if (since.IsZero()) {
    // A fresh reader: the steps that finished recently, at most a page of them.
    auto finished = steps_->ListFinishedSince(
        ctx, s.name, store::Cursor{look_back.at - kLookBack, ""}, kFeedPage);
    if (!finished) return std::unexpected(finished.error());
    rows.insert(rows.end(), finished->begin(), finished->end());
  } else {
    // A reader resuming: every change after its cursor, page by page.
    store::Cursor after = since;
    for (;;) {
      auto page = steps_->ListChangedSince(ctx, s.name, after, kFeedPage);
      if (!page) return std::unexpected(page.error());
      for (auto& r : *page) {
        after = r.CursorOf();
        rows.push_back(std::move(r));
      }
      if (static_cast<int64_t>(page->size()) < kFeedPage) break;
    }
  }
  // One row per step: the later view of a step read twice (the first on a tie).
  std::map<std::string, store::ClientStepRow, std::less<>> merged;
  for (auto& r : rows) {
    auto it = merged.find(r.id);
    if (it == merged.end()) {
      merged.emplace(r.id, std::move(r));
    } else if (r.CursorOf().After(it->second.CursorOf())) {
      it->second = std::move(r);
    }
  }
  std::vector<store::ClientStepRow> ordered;
  ordered.reserve(merged.size());
  for (auto& [id, r] : merged) ordered.push_back(std::move(r));
  std::ranges::sort(ordered,
                    [](const auto& a, const auto& b) { return b.CursorOf().After(a.CursorOf()); });

  store::Cursor snap = since;
  out = ClientEvent{};
  out.type = kClientSnapshot;
  out.client = *s.client;
  for (const auto& r : ordered) {
    snap = Later(snap, r.CursorOf());
    out.steps.push_back(StepOf(r, s.client));
  }
  out.cursor = snap.String();
  // Only the first subscriber's snapshot fills the known steps, which stops the first poll from
  // sending them again. A later snapshot may be ahead of what earlier subscribers were sent;
  // recording it would hide those changes from them.
  if (!s.started) {
    for (size_t i = 0; i < ordered.size(); ++i) {
      Stream::Known& k = s.steps[ordered[i].id];
      k.step = out.steps[i];
      k.key = KeyOf(k.step);
      k.cursor = ordered[i].CursorOf();
    }
  }
  s.subs.push_back(sub);
  if (!s.started) {
    s.started = true;
    // For a fresh reader look_back is the floor, so with no steps, or only old ones, polling
    // begins ten minutes back and not at the start of the history.
    s.cursor = Later(snap, look_back);
    // The poller serves every subscriber, so it must not end with the context of the request that
    // started it.
    auto [poll_ctx, cancel] = base::WithCancel(base::Context::Background());
    s.cancel = cancel;
    // The raw pointer stays valid because Release and the destructor keep the stream alive until
    // they have joined the poller.
    Stream* self = &s;
    s.poller = std::jthread([this, self, poll_ctx = poll_ctx] {
      while (poll_ctx.Sleep(opts_.interval)) Poll(poll_ctx, *self);
    });
  }
  return base::Ok();
}

void ClientStreams::Poll(const base::Context& ctx, Stream& s) {
  std::lock_guard lock(s.mu);
  auto c = clients_->Get(ctx, s.name);
  if (!c) {
    if (base::Is(c.error(), store::ErrClientNotFound)) {
      // The closed subscribers still count in refs, so the stream and its poller last until each
      // has been unsubscribed. The loop walks a copy because CloseLocked erases from s.subs.
      for (auto subs = s.subs; const auto& sub : subs) s.CloseLocked(sub);
      return;
    }
    if (!ctx.Done()) {
      base::log::Warn("client stream: get client",
                      {{"client", s.name}, {"error", c.error().Message()}});
    }
    return;
  }
  s.ApplyClientLocked(*c);
  // Rows committed a little after their stamp are read again; their unchanged key sends nothing.
  store::Cursor after{s.cursor.at - kLookBack, ""};
  for (;;) {
    auto page = steps_->ListChangedSince(ctx, s.name, after, kFeedPage);
    if (!page) {
      if (!ctx.Done()) {
        base::log::Warn("client stream: list changed steps",
                        {{"client", s.name}, {"error", page.error().Message()}});
      }
      return;
    }
    for (const auto& r : *page) {
      s.ApplyRowLocked(r);
      after = r.CursorOf();
    }
    if (static_cast<int64_t>(page->size()) < kFeedPage) break;
  }
  // Measured from the stream's cursor, not the clock, so finished steps of a quiet client stay
  // until newer rows arrive. Unfinished steps are kept at any age, because Progress and a pause
  // change still look them up.
  const base::Time horizon = s.cursor.at - kForgetAfter;
  std::erase_if(s.steps, [&](const auto& e) {
    return Finished(e.second.step.state) && e.second.cursor.at < horizon;
  });
}

// Call it once for each subscription that Subscribe returned, also when the stream has closed it
// itself: closing again does nothing, but the reference is only given back here.
void ClientStreams::Unsubscribe(const ClientSubscriptionPtr& sub) {
  if (!sub) return;
  std::shared_ptr<Stream> s = sub->stream_;
  {
    std::lock_guard lock(s->mu);
    s->CloseLocked(sub);
  }
  Release(s);
}

void ClientStreams::Release(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lock(mu_);
    // The last one out removes the stream from the map while mu_ is held, so a later Subscribe
    // makes a new one instead of joining one whose poller is stopping.
    if (--s->refs > 0) return;
    if (auto it = streams_.find(s->name); it != streams_.end() && it->second == s) {
      streams_.erase(it);
    }
  }
  std::jthread poller;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    poller = std::move(s->poller);
    cancel = s->cancel;
  }
  // The poller's lambda takes no stop token, so jthread's own stop request would not end it; the
  // context has to be cancelled before the join.
  cancel();
  // The poller is joined here, outside every lock, when it leaves its current poll.
}

// The caller gives no client, so the streams are searched until one knows the step. A task that no
// stream knows yet sends nothing here and is left to the poll.
void ClientStreams::Progress(std::string_view task_id, std::string_view progress_json) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, s] : streams_) all.push_back(s);
  }
  for (const auto& s : all) {
    std::lock_guard lock(s->mu);
    auto it = s->steps.find(task_id);
    if (it == s->steps.end()) continue;
    const ClientStep& known = it->second.step;
    // Only an assigned or running step takes a report; a late one must not turn a finished step
    // back to running.
    if (known.state != "assigned" && known.state != "running") return;
    ClientStep copy = known;
    copy.state = "running";
    copy.progress = ReadProgress(progress_json);
    copy.held = Held(copy, s->client);
    // A push has no store row behind it, so its cursor is empty. The key recorded by SendLocked
    // lets the next poll skip a row that says the same.
    if (KeyOf(copy) != it->second.key) s->SendLocked(copy, "");
    return;
  }
}

void ClientStreams::ClientChanged(const store::Client& c) {
  auto s = Find(c.name);
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->ApplyClientLocked(c);
}

void ClientStreams::ClientDeleted(std::string_view name) {
  auto s = Find(name);
  if (!s) return;
  std::lock_guard lock(s->mu);
  for (auto subs = s->subs; const auto& sub : subs) s->CloseLocked(sub);
}

namespace {

// Passes each call through to in_; the only addition is in UpdateProgress. Completions and
// releases are not pushed, so subscribers learn of them from the poll.
class ReportingTasks : public workers::TaskProtocol {
 public:
  ReportingTasks(std::shared_ptr<workers::TaskProtocol> in, std::shared_ptr<ClientStreams> s)
      : in_(std::move(in)), streams_(std::move(s)) {}
  base::Result<workers::Claimed> Claim(const base::Context& ctx, int64_t capacity,
                                       std::string_view worker_id, std::string_view hostname,
                                       const std::optional<store::FreeSlots>& free) override {
    return in_->Claim(ctx, capacity, worker_id, hostname, free);
  }
  base::Result<std::vector<std::string>> OutputRoots(const base::Context& ctx,
                                                     std::string_view worker_id) override {
    return in_->OutputRoots(ctx, worker_id);
  }
  base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                         std::string_view worker_id) override {
    return in_->Heartbeat(ctx, id, worker_id);
  }
  base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                              std::string_view worker_id, std::string_view progress) override {
    auto st = in_->UpdateProgress(ctx, id, worker_id, progress);
    // A report that in_ refused is not shown to subscribers.
    if (st) streams_->Progress(id, progress);
    return st;
  }
  base::Status Complete(const base::Context& ctx, std::string_view worker_id, std::string_view id,
                        const queue::Outcome& outcome) override {
    return in_->Complete(ctx, worker_id, id, outcome);
  }
  std::vector<base::Status> CompleteMany(
      const base::Context& ctx, std::string_view worker_id,
      const std::vector<std::pair<std::string, queue::Outcome>>& completions) override {
    return in_->CompleteMany(ctx, worker_id, completions);
  }
  base::Status Release(const base::Context& ctx, std::string_view id, std::string_view worker_id,
                       bool software_only) override {
    return in_->Release(ctx, id, worker_id, software_only);
  }
  base::Status TakeBack(const base::Context& ctx, std::string_view worker_id) override {
    return in_->TakeBack(ctx, worker_id);
  }
  base::Result<std::optional<store::Task>> Get(const base::Context& ctx,
                                               std::string_view id) override {
    return in_->Get(ctx, id);
  }
  base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                          std::vector<store::LogLine>& lines) override {
    return in_->AppendLogs(ctx, id, lines);
  }
  void PublishLog(std::string_view id, const std::vector<store::LogLine>& lines) override {
    in_->PublishLog(id, lines);
  }

 private:
  std::shared_ptr<workers::TaskProtocol> in_;
  std::shared_ptr<ClientStreams> streams_;
};

}  // namespace

// Both pointers must be set, as the wrapper uses them without a check.
std::shared_ptr<workers::TaskProtocol> ReportingProgress(
    std::shared_ptr<workers::TaskProtocol> tasks, std::shared_ptr<ClientStreams> streams) {
  return std::make_shared<ReportingTasks>(std::move(tasks), std::move(streams));
}

}  // namespace salverin::api::clients
