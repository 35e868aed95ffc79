/*
 * Drives recordings from scheduled to recording and on to completed or failed. Run repeats Step,
 * which reads the due recordings from the store, decides which of them get a tuner, and hands each
 * one to Start, Follow or the Salverin calls. Progress is kept in the store rather than in memory,
 * so a step begins from what the store and the workers report. What does pass between steps is
 * planned_, guarded by mu_, and the retry_soon_ flag, which shortens the next wait. Completing a
 * recording starts a library scan and then the clearing of old recordings of its rule.
 */
#include "kavrin/services/recording/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/recording/layout.h"

namespace kavrin::recording {

namespace http = base::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kPlanEvery = 5min;
constexpr base::Duration kExchangeLimit = 20s;
// How long past its end a recording that no worker reports is still tried before it is closed.
constexpr base::Duration kGoneAfter = 10min;
constexpr int64_t kMaxReply = 1 << 20;

// A waiting recording counts as active too, so Pick sees it as load on its worker.
bool ActiveState(std::string_view s) {
  return s == wire::kRecordRecording || s == wire::kRecordWaiting;
}

std::optional<std::string> NonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

base::Duration Minutes(int64_t m) { return std::chrono::minutes(m); }

std::string Quoted(const store::Recording& r) { return "\u201c" + r.title + "\u201d"; }

}  // namespace

// Each side is settled on its own: with settings of 2 and 5 minutes and a rule that sets only an
// early start of 10, the result is 10 and 5. A rule that is not in the map leaves the settings in
// force.
Padding PaddingOf(const store::Recording& r,
                  const std::map<std::string, store::RecordingRule>& rules,
                  const settings::DVR& dvr) {
  Padding p{.early = dvr.start_early_minutes, .late = dvr.end_late_minutes};
  if (r.rule_id) {
    if (auto it = rules.find(*r.rule_id); it != rules.end()) {
      if (it->second.start_early_minutes) p.early = *it->second.start_early_minutes;
      if (it->second.end_late_minutes) p.late = *it->second.end_late_minutes;
    }
  }
  return p;
}

// Maps the id of each recording that gets no tuner to the reason. Recordings are ranked and then
// placed one by one, so a later one never displaces an earlier one. A tuner count of zero or less
// gives no conflicts at all.
std::map<std::string, std::string> Conflicts(
    const std::vector<store::Recording>& recordings,
    const std::map<std::string, store::RecordingRule>& rules, const settings::DVR& dvr,
    int64_t tuners) {
  std::map<std::string, std::string> out;
  if (tuners <= 0) return out;
  struct Entry {
    // Points into the caller's list, which must stay unchanged while the entries are in use.
    const store::Recording* r;
    base::Time from, to;
    int64_t priority;
    bool running;
  };
  std::vector<Entry> entries;
  for (const auto& r : recordings) {
    // Recordings in other states hold no tuner.
    if (r.status != store::kRecordingScheduled && r.status != store::kRecordingRecording) continue;
    Padding p = PaddingOf(r, rules, dvr);
    int64_t priority = 0;
    if (r.rule_id) {
      if (auto it = rules.find(*r.rule_id); it != rules.end()) priority = it->second.priority;
    }
    entries.push_back({&r, r.start - Minutes(p.early), r.end + Minutes(p.late), priority,
                       r.status == store::kRecordingRecording});
  }
  // Running recordings rank first because they already hold a tuner; then come higher priority and
  // earlier start. The id settles ties, so the same input gives the same outcome on each call.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.running != b.running) return a.running;
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.r->start != b.r->start) return a.r->start < b.r->start;
    return a.r->id < b.r->id;
  });
  // Points into entries, which must not grow or be sorted again from here on.
  std::vector<const Entry*> taken;
  for (const Entry& e : entries) {
    // The most tuners the taken recordings hold at once within e's window: the count is highest
    // at one of their starts (or at e's own start).
    std::vector<const Entry*> overlap;
    for (const Entry* t : taken) {
      // Windows are half open: one that ends at 20:00 does not overlap one that starts at 20:00.
      if (t->from < e.to && e.from < t->to) overlap.push_back(t);
    }
    int64_t most = 0;
    std::vector<base::Time> points = {e.from};
    // With e from 20:00 to 21:00, A from 19:30 to 20:30 and B from 20:30 to 21:30, the counts at
    // 20:00 and 20:30 are both 1. A and B overlap e but not each other, so two tuners are enough
    // for all three.
    for (const Entry* t : overlap) points.push_back(std::max(t->from, e.from));
    for (base::Time at : points) {
      int64_t n = 0;
      for (const Entry* t : overlap) n += t->from <= at && at < t->to ? 1 : 0;
      most = std::max(most, n);
    }
    // A running recording is taken even when the count is already full. For the rest, a full count
    // means most is at least 1, so overlap is not empty below.
    if (e.running || most < tuners) {
      taken.push_back(&e);
      continue;
    }
    // The reason names the first recording in rank order that holds a tuner then.
    const Entry* first = overlap.front();
    // Priority is tested before running, so a running recording of higher priority is reported by
    // its priority.
    std::string_view why = first->priority > e.priority ? "has a higher priority"
                           : first->running             ? "is already recording"
                                                        : "was scheduled first";
    out[e.r->id] = fmt::format("no tuner is free: {} {}", Quoted(*first->r), why);
  }
  return out;
}

// The other members read opts_ and not opts, which has been moved from by then. Without a clock in
// the options the real one is used.
Recorder::Recorder(Options opts)
    : opts_(std::move(opts)),
      now_(opts_.now ? opts_.now : base::NowFunc(base::Now)),
      store_(opts_.db),
      libraries_(opts_.db) {
  // Without a watch folder watches_ stays null, and code that uses it has to test for that.
  if (!opts_.watch_dir.empty()) {
    watches_ = std::make_unique<worker::RecordingWatches>(
        worker::WatchOptions{.ffmpeg = opts_.ffmpeg, .dir = opts_.watch_dir});
  }
}

// Failures inside a step are logged there and do not end the loop; only the end of ctx does.
void Recorder::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    Step(ctx);
    if (watches_) watches_->Reap();
    // The next step comes with the tick, or sooner when a recording is due to start before it.
    base::Duration wait = opts_.tick;
    base::Time now = Now();
    // The longest early start of the settings and the rules, as NextStart does not tell which rule
    // its recording has. Waking too early does no harm, since Step checks each recording's own
    // padding.
    int64_t lead = opts_.settings->Current().live_tv.dvr.start_early_minutes;
    if (auto rules = store_.ListRecordingRules(ctx); rules) {
      for (const auto& r : *rules) {
        if (r.start_early_minutes) lead = std::max(lead, *r.start_early_minutes);
      }
    }
    if (auto next = store_.NextStart(ctx, now); next && *next) {
      // For a start at 20:00 with a lead of 5 minutes, at 19:54:30 the wait is 30 seconds unless
      // the tick is shorter. Once the lead has begun, the difference is zero or negative, and the
      // floor of one second keeps the loop from spinning.
      base::Duration until = **next - Minutes(std::max<int64_t>(lead, 0)) - now;
      if (until < wait) wait = std::max<base::Duration>(until, 1s);
    }
    // A recording that could not be placed on a worker is tried again soon: every second of
    // the airing that passes is lost from it.
    if (retry_soon_.exchange(false)) wait = std::min(wait, opts_.retry);
    // Ends at the timeout, on a Kick or with ctx. The result does not matter, as each of them
    // leads back to the loop's test.
    auto [woken, cancel] = base::WithTimeout(ctx, wait);
    (void)wake_.Recv(woken);
    cancel();
  }
}

// Clears planned_ before the wake-up is sent, so that the step it causes plans again instead of
// waiting out kPlanEvery.
void Recorder::Kick() {
  {
    std::lock_guard lock(mu_);
    planned_.reset();
  }
  (void)wake_.TrySend(true);
}

// Connected workers that offer "dvr", in name order so that callers go through them the same way
// each time. The list is empty without a hub.
std::vector<Recorder::WorkerPtr> Recorder::Recorders() const {
  std::vector<WorkerPtr> out;
  if (!opts_.hub) return out;
  for (auto& w : opts_.hub->All()) {
    if (w->Live() && w->Has("dvr")) out.push_back(w);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

// One exchange with a worker, limited to kExchangeLimit. A transport error, a status other than
// 200 and an answer that is not JSON all come back as errors; the JSON test is left out when out
// is null.
base::Status Recorder::Call(const base::Context& parent, const tunnel::Worker& w,
                            std::string_view method, std::string_view route, const json* body,
                            json* out) {
  auto [ctx, cancel] = base::WithTimeout(parent, kExchangeLimit);
  // Cancels on every way out, but not before the body has been read, which still needs the
  // context.
  struct Cancel {
    base::CancelFunc& c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  auto url = http::ParseURL(std::string(tunnel::kWorkerURL) + std::string(route));
  if (!url) return std::unexpected(url.error());
  http::Request req;
  req.method = std::string(method);
  req.url = *url;
  if (body) {
    req.header.Set("Content-Type", "application/json");
    std::string text = body->dump();
    // The size is taken before the text is moved into the reader.
    req.content_length = static_cast<int64_t>(text.size());
    req.body = std::make_unique<http::StringReader>(std::move(text));
  }
  auto resp = w.Client()->Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(base::Error(workers::ReplyErrorText(*resp)));
  auto text = resp->ReadBody(kMaxReply);
  if (!text) return std::unexpected(text.error());
  if (out) {
    *out = json::parse(*text, nullptr, false);
    // With exceptions turned off, parse reports bad JSON as a discarded value.
    if (out->is_discarded())
      return std::unexpected(base::Errorf("worker {}: the answer is not JSON", w.name));
  }
  return base::Ok();
}

// Asks the workers one after another. One that fails to answer is missing from the result, so Pick
// cannot choose it and Follow finds none of its recordings.
Recorder::Statuses Recorder::WorkerStatuses(const base::Context& ctx) {
  Statuses out;
  for (const auto& w : Recorders()) {
    json reply;
    auto st = Call(ctx, *w, "GET", "/tv/recordings", nullptr, &reply);
    if (!st) {
      base::log::Warn("worker recordings unavailable", {{"worker", w->name}, {"err", st.error()}});
      continue;
    }
    WorkerState state{.worker = w};
    // An answer without the list still leaves the worker in the result, with no items, so it can
    // take new recordings.
    if (auto it = reply.find("recordings"); it != reply.end() && it->is_array()) {
      for (const auto& item : *it) {
        wire::RecordStatus s = wire::DecodeRecordStatus(item);
        state.items[s.id] = s;
      }
    }
    out[w->name] = std::move(state);
  }
  return out;
}

// Stays with the recording's own worker when that one answered, else takes the one with the fewest
// active recordings: of loads 2 and 1 it picks the second. Null means no worker answered. The
// pointer leads into workers.
Recorder::WorkerState* Recorder::Pick(Statuses& workers, const store::Recording& r) {
  if (r.worker) {
    if (auto it = workers.find(*r.worker); it != workers.end()) return &it->second;
  }
  WorkerState* best = nullptr;
  int64_t best_load = 0;
  for (auto& [name, state] : workers) {
    int64_t load = 0;
    for (const auto& [id, s] : state.items) load += ActiveState(s.state) ? 1 : 0;
    // A strict comparison, so the first of equally loaded workers is kept.
    if (!best || load < best_load) {
      best = &state;
      best_load = load;
    }
  }
  return best;
}

// Runs the same ranking as Step on a list the caller chooses. Without a tuner counter nothing is
// reported as a conflict.
base::Result<std::map<std::string, std::string>> Recorder::ConflictsOf(
    const base::Context& ctx, const std::vector<store::Recording>& recordings) {
  if (!opts_.tuner_count) return std::map<std::string, std::string>{};
  auto list = store_.ListRecordingRules(ctx);
  if (!list) return std::unexpected(list.error());
  std::map<std::string, store::RecordingRule> rules;
  for (auto& rule : *list) rules[rule.id] = rule;
  return Conflicts(recordings, rules, opts_.settings->Current().live_tv.dvr,
                   opts_.tuner_count(ctx));
}

base::Result<store::Library> Recorder::Library(const base::Context& ctx) {
  std::string preferred = opts_.settings->Current().live_tv.dvr.library_id;
  // A preferred library that cannot be read or is not of the shows kind is passed over without an
  // error, and the search below decides.
  if (!preferred.empty()) {
    auto lib = libraries_.GetLibrary(ctx, preferred);
    if (lib && lib->kind == "shows") return *lib;
  }
  auto all = libraries_.ListLibraries(ctx);
  if (!all) return std::unexpected(all.error());
  for (const auto& lib : *all) {
    if (lib.kind == "shows" && lib.enabled) return lib;
  }
  return std::unexpected(ErrNoShowsLibrary.ToError());
}

// Gives the library id and the file path together, since Start stores both with the recording.
base::Result<std::pair<std::string, std::string>> Recorder::Destination(const base::Context& ctx,
                                                                        const store::Recording& r) {
  auto lib = Library(ctx);
  if (!lib) return std::unexpected(lib.error());
  auto episode = store_.ShowFolder(ctx, lib->id, MatchKey(r.title));
  if (!episode) return std::unexpected(episode.error());
  const date::time_zone* zone = opts_.settings->Current().schedule.Location();
  return std::make_pair(lib->id, RecordingPath(lib->path, *episode, zone, r));
}

// One pass: plan from the rules when it is time, collect what is due, give out tuners, then act on
// each recording. A failed plan is only logged, but without the rules or the due list the pass
// ends, because padding and priority depend on them.
void Recorder::Step(const base::Context& ctx) {
  base::Time now = Now();
  bool plan = false;
  {
    std::lock_guard lock(mu_);
    // The time is set before planning runs, so a failed plan also waits for the next interval or a
    // Kick. The lock covers only this test and not the store call.
    if (!planned_ || now - *planned_ > kPlanEvery) {
      planned_ = now;
      plan = true;
    }
  }
  if (plan) {
    auto n = store_.PlanRuleRecordings(ctx, now);
    if (!n) {
      base::log::Warn("planning recordings failed", {{"err", n.error()}});
    } else if (*n > 0) {
      base::log::Info("scheduled series recordings", {{"count", *n}});
    }
  }
  settings::Settings s = opts_.settings->Current();
  // Refers into s, the copy that holds one set of values for the whole step.
  const settings::DVR& dvr = s.live_tv.dvr;
  auto rule_list = store_.ListRecordingRules(ctx);
  if (!rule_list) {
    base::log::Warn("listing due recordings failed", {{"err", rule_list.error()}});
    return;
  }
  std::map<std::string, store::RecordingRule> rules;
  int64_t lead = dvr.start_early_minutes;
  for (auto& rule : *rule_list) {
    if (rule.start_early_minutes) lead = std::max(lead, *rule.start_early_minutes);
    rules[rule.id] = rule;
  }
  // Fetched with the longest lead of all, so the list can hold recordings that are not due yet.
  auto listed = store_.DueRecordings(ctx, now, Minutes(std::max<int64_t>(lead, 0)));
  if (!listed) {
    base::log::Warn("listing due recordings failed", {{"err", listed.error()}});
    return;
  }
  // Each recording is due by its own padding.
  std::vector<store::Recording> due;
  for (auto& r : *listed) {
    // With a longest lead of 10 minutes and an own padding of 2, a 20:00 start is listed at 19:52
    // but held back until 19:58. Recordings already running always pass.
    if (r.status == store::kRecordingScheduled &&
        r.start - Minutes(PaddingOf(r, rules, dvr).early) > now) {
      continue;
    }
    due.push_back(std::move(r));
  }
  if (due.empty()) return;

  // Which due recordings get a tuner now.
  std::map<std::string, std::string> left_out;
  // Tuners matter only when something is about to start.
  bool starts = std::any_of(due.begin(), due.end(), [](const store::Recording& r) {
    return r.status == store::kRecordingScheduled;
  });
  if (starts && opts_.tuner_count) {
    // The due list also holds the running recordings, so the tuners they use are counted.
    left_out = Conflicts(due, rules, dvr, opts_.tuner_count(ctx));
  }

  // With a farm the workers are not asked, and Start and Follow are not reached.
  std::shared_ptr<const Farm> farm = SalverinRecorder();
  Statuses workers = farm ? Statuses{} : WorkerStatuses(ctx);
  for (const auto& r : due) {
    base::Time until = r.end + Minutes(PaddingOf(r, rules, dvr).late);
    if (farm && r.status == store::kRecordingRecording) {
      RecordOnSalverin(ctx, *farm, until, r);
      continue;
    }
    // Comes before the live TV test below, so a running recording is followed to its end even
    // after live TV is turned off.
    if (r.status == store::kRecordingRecording) {
      Follow(ctx, until, workers, r);
      continue;
    }
    // The whole window passed without a start. The last noted reason is kept, as it tells more
    // than the general one.
    if (now > until) {
      Mark(ctx, r, store::kRecordingFailed, std::nullopt, 0,
           r.error && !r.error->empty() ? *r.error : std::string(kMissed));
      continue;
    }
    if (!s.live_tv.enabled) continue;
    if (auto it = left_out.find(r.id); it != left_out.end()) {
      // The recording stays scheduled and is weighed again in the next step.
      Note(ctx, r, it->second);
      continue;
    }
    if (farm) {
      RecordOnSalverin(ctx, *farm, until, r);
      continue;
    }
    Start(ctx, until, workers, r);
  }
}

// Serves first starts and restarts alike. A failure leaves the status as it is and notes the
// reason, so a later step can try again.
void Recorder::Start(const base::Context& ctx, base::Time until, Statuses& workers,
                     const store::Recording& r) {
  std::string library_id, path;
  // A restart keeps the stored path: working it out again could give another folder once the
  // library has changed.
  if (r.library_id && r.path) {
    library_id = *r.library_id;
    path = *r.path;
  } else {
    auto dest = Destination(ctx, r);
    if (!dest) return Note(ctx, r, dest.error().Message());
    std::tie(library_id, path) = *dest;
  }
  WorkerState* w = Pick(workers, r);
  if (!w) {
    // A missing worker or a failed request can pass quickly, so these ask for a short wait; a
    // failed destination above does not.
    RetrySoon(until);
    return Note(ctx, r, ErrNoRecorder.ToError().Message());
  }
  wire::RecordRequest req{.id = r.id,
                          .channel = r.channel,
                          .tuners = opts_.tuners ? opts_.tuners(ctx) : std::vector<std::string>{},
                          .path = path,
                          .until = until};
  json body = req;
  json reply;
  if (auto st = Call(ctx, *w->worker, "POST", "/tv/recordings", &body, &reply); !st) {
    RetrySoon(until);
    return Note(ctx, r, st.error().Message());
  }
  wire::RecordStatus status = wire::DecodeRecordStatus(reply);
  // Entered at once, so that Pick counts this recording when the same step places the next one.
  w->items[r.id] = status;
  auto st = store_.MarkRecording(ctx, r.id,
                                 {.status = std::string(store::kRecordingRecording),
                                  .worker = w->worker->name,
                                  .library_id = library_id,
                                  .path = path,
                                  .bytes = status.bytes,
                                  .error = NonEmpty(status.error)});
  if (!st) {
    base::log::Warn("marking recording failed", {{"id", r.id}, {"err", st.error()}});
    return;
  }
  base::log::Info("recording started", {{"id", r.id},
                                        {"title", r.title},
                                        {"channel", r.channel},
                                        {"worker", w->worker->name},
                                        {"path", path}});
}

// Compares a running recording with what its worker reports, then completes, restarts, fails or
// updates it.
void Recorder::Follow(const base::Context& ctx, base::Time until, Statuses& workers,
                      const store::Recording& r) {
  base::Time now = Now();
  const wire::RecordStatus* found = nullptr;
  if (r.worker) {
    if (auto it = workers.find(*r.worker); it != workers.end()) {
      if (auto item = it->second.items.find(r.id); item != it->second.items.end()) {
        found = &item->second;
      }
    }
  }
  // Either the worker did not answer or it no longer knows the recording. With an end of 21:05 it
  // is started again through 21:15; after that, bytes stored earlier make it completed with a
  // reason, and none make it failed.
  if (!found) {
    if (now - until > kGoneAfter) {
      if (r.bytes <= 0) {
        Mark(ctx, r, store::kRecordingFailed, std::nullopt, 0, kWorkerWentAway);
      } else {
        Complete(ctx, r, r.bytes, kWorkerWentAwayEarly);
      }
      return;
    }
    return Start(ctx, until, workers, r);
  }
  // A copy, because Start replaces the entry that found points to.
  const wire::RecordStatus s = *found;
  // A finished recording may say what it missed (a gap in the airing).
  if (s.state == wire::kRecordDone) return Complete(ctx, r, s.bytes, s.error);
  if (s.state == wire::kRecordFailed) {
    // While airtime is left, a new start can still save the rest. Afterwards a partial file counts
    // as completed and carries the error.
    if (now < until) return Start(ctx, until, workers, r);
    if (s.bytes > 0) return Complete(ctx, r, s.bytes, s.error);
    Mark(ctx, r, store::kRecordingFailed, std::nullopt, s.bytes,
         s.error.empty() ? std::string(kNothingRecorded) : s.error);
    return;
  }
  std::optional<std::string> error;
  // An error is passed on only while the worker waits; in the recording state none is.
  if (s.state == wire::kRecordWaiting) error = NonEmpty(s.error);
  (void)store_.MarkRecording(
      ctx, r.id,
      {.status = std::string(store::kRecordingRecording), .bytes = s.bytes, .error = error});
}

// The store is updated first; if that fails, neither the scan nor the clearing of old recordings
// runs.
void Recorder::Complete(const base::Context& ctx, const store::Recording& r, int64_t bytes,
                        std::string_view error) {
  auto st = store_.MarkRecording(ctx, r.id,
                                 {.status = std::string(store::kRecordingCompleted),
                                  .bytes = bytes,
                                  .error = NonEmpty(error)});
  if (!st) {
    base::log::Warn("marking recording failed", {{"id", r.id}, {"err", st.error()}});
    return;
  }
  base::log::Info("recording completed", {{"id", r.id}, {"title", r.title}, {"bytes", bytes}});
  if (r.library_id && opts_.scan) opts_.scan(*r.library_id, r.path.value_or(""));
  KeepNewest(ctx, r);
}

// Moves a rule's recordings beyond its keep count to the trash. It does nothing for a recording
// without a rule or when no discard function is set.
void Recorder::KeepNewest(const base::Context& ctx, const store::Recording& r) {
  if (!r.rule_id || !opts_.discard) return;
  auto rules = store_.ListRecordingRules(ctx);
  if (!rules) return;
  int64_t keep = 0;
  for (const auto& rule : *rules) {
    if (rule.id == *r.rule_id) keep = rule.keep;
  }
  // Zero means no limit. A rule that no longer exists also leaves keep at zero, so nothing is
  // removed on its account.
  if (keep <= 0) return;
  auto old = store_.BeyondKeep(ctx, *r.rule_id, keep);
  if (!old || old->empty()) return;
  std::vector<std::string> paths;
  for (const auto& o : *old) {
    if (o.path) paths.push_back(*o.path);
  }
  // One lookup for all paths; the result is keyed by path.
  auto items = store::Titles(opts_.db).PathItems(ctx, paths);
  if (!items) return;
  for (const auto& o : *old) {
    // A recording whose file is not in the catalogue (yet) stays until it is.
    auto it = o.path ? items->find(*o.path) : items->end();
    if (it == items->end()) continue;
    // A recording whose files did not all reach the trash stays listed, with the reason.
    if (auto st = opts_.discard(ctx, it->second.kind, it->second.id); !st) {
      base::log::Error("an old recording could not be moved to the trash",
                       {{"id", o.id}, {"title", o.title}, {"err", st.error()}});
      continue;
    }
    // The entry goes last: removed first, it would leave a file behind with nothing listed for it
    // if the move failed.
    if (auto st = store_.DeleteRecording(ctx, o.id); !st) {
      base::log::Error("an old recording moved to the trash stays listed",
                       {{"id", o.id}, {"title", o.title}, {"err", st.error()}});
      continue;
    }
    base::log::Info("old recording moved to the trash", {{"id", o.id}, {"title", o.title}});
  }
}

// Stores the error even when it is empty, unlike the callers that go through NonEmpty. A failure
// is logged whether or not the store took the change.
void Recorder::Mark(const base::Context& ctx, const store::Recording& r, std::string_view status,
                    std::optional<std::string> worker, int64_t bytes, std::string_view error) {
  auto st = store_.MarkRecording(ctx, r.id,
                                 {.status = std::string(status),
                                  .worker = std::move(worker),
                                  .bytes = bytes,
                                  .error = std::string(error)});
  if (!st) base::log::Warn("marking recording failed", {{"id", r.id}, {"err", st.error()}});
  if (status == store::kRecordingFailed) {
    base::log::Warn("recording failed", {{"id", r.id}, {"title", r.title}, {"err", error}});
  }
}

// Past the end there is nothing left to save, so the normal tick is enough. Run clears the flag
// when it reads it.
void Recorder::RetrySoon(base::Time until) {
  if (Now() < until) retry_soon_ = true;
}

// Passes the current status back unchanged. A reason equal to the stored one is skipped, so
// repeated tries neither write to the store nor fill the log.
void Recorder::Note(const base::Context& ctx, const store::Recording& r, std::string_view error) {
  if (r.error && *r.error == error) return;
  auto st = store_.MarkRecording(ctx, r.id, {.status = r.status, .error = std::string(error)});
  if (!st) base::log::Warn("marking recording failed", {{"id", r.id}, {"err", st.error()}});
  base::log::Warn("recording could not start", {{"id", r.id}, {"title", r.title}, {"err", error}});
}

// Passes a worker's answer for one named item of a recording through to the browser. The fail
// helper sets the status, so it can be used only before the answer's own header goes out.
void Recorder::Watch(http::ResponseWriter& w, http::Request& r, const store::Recording& rec,
                     std::string_view name) {
  auto fail = [&](int status, std::string_view message) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json{{"error", {{"message", message}}}}.dump());
  };
  if (!rec.worker) return fail(409, "this recording has not started yet");
  WorkerPtr worker;
  for (const auto& candidate : Recorders()) {
    if (candidate->name == *rec.worker) worker = candidate;
  }
  if (!worker) {
    // With a farm the recording's worker need not be among the connected ones, so the watches kept
    // here serve it.
    if (SalverinRecorder() && watches_) return WatchOwn(w, r, rec, name);
    return fail(503, "the worker that recorded this is not connected");
  }
  auto url = http::ParseURL(std::string(tunnel::kWorkerURL) + "/tv/recordings/" +
                            http::PathEscape(rec.id) + "/watch/" + http::PathEscape(name));
  if (!url) return fail(400, url.error().Message());
  http::Request req;
  req.url = *url;
  // Bound to the browser's request and not to kExchangeLimit, since sending a long recording can
  // take far more than 20 seconds.
  auto resp = worker->Client()->Do(r.Ctx(), req);
  if (!resp) return fail(502, resp.error().Message());
  // A worker's refusal reaches the browser in the media API's error shape.
  if (resp->status >= 400) return fail(resp->status, workers::ReplyErrorText(*resp));
  // Only these headers are passed on; others from the worker stay behind.
  for (const char* h : {"Content-Type", "Content-Length", "Cache-Control"}) {
    auto v = resp->header.Get(h);
    if (!v.empty()) w.Headers().Set(h, v);
  }
  w.WriteHeader(resp->status);
  // Copied in pieces of 64 KiB, so memory use does not grow with the size of the recording.
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    // The status has already been sent, so a failed read or write can only end the answer.
    if (!n) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

// Ends a recording on the worker that holds it. One that never got a worker has nothing to stop,
// and one whose worker is not connected is left unchanged; both return Ok.
base::Status Recorder::Stop(const base::Context& ctx, const store::Recording& r) {
  if (!r.worker) return base::Ok();
  if (auto farm = SalverinRecorder()) return StopOnSalverin(ctx, *farm, r);
  for (const auto& w : Recorders()) {
    if (w->name != *r.worker) continue;
    json reply;
    auto st = Call(ctx, *w, "DELETE", "/tv/recordings/" + http::PathEscape(r.id), nullptr, &reply);
    if (!st) return st;
    wire::RecordStatus s = wire::DecodeRecordStatus(reply);
    // What was recorded so far is kept as a completed recording and scanned into the library. With
    // no bytes the stored status is left alone.
    if (s.bytes > 0 && r.library_id && opts_.scan) {
      (void)store_.MarkRecording(ctx, r.id,
                                 {.status = std::string(store::kRecordingCompleted),
                                  .bytes = s.bytes,
                                  .error = std::string(kStoppedEarly)});
      opts_.scan(*r.library_id, r.path.value_or(""));
    }
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace kavrin::recording
