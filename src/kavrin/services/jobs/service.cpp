/*
 * Runs the job planner and answers the requests that feed it. Run loops over planning, stall
 * checks and dispatch, then sleeps in WaitWake until a tick, a cancel, or a Kick or Nudge from
 * another thread. Requests first offer their targets to the farm; what is left goes to the local
 * database queue if the kind is disk work. Two mutexes split the shared state: wake_mu_ guards the
 * wake flags, while mu_ guards the running jobs, notes and planning times. The queue itself lives
 * in the database, and running_ is a copy that Reload rebuilds.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "kavrin/data/store/candidates.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::jobs {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The fourth string is the word MasterSwitch matches, so the three clip kinds share the previews
// switch, and guide sync, with an empty word, has none. The third decides in Request whether
// leftover targets may be queued locally: only "io" may. The fraction is the share a running job
// adds to its worker's reservation.
constexpr std::array<Kind, 9> kKinds{{
    {"preview", "Preview clips", "gpu", "previews", 0.6, minutes(10), hours(1)},
    {"clip", "Hover clips", "gpu", "previews", 0.4, minutes(10), hours(1)},
    {"episode-clip", "Episode clips", "gpu", "previews", 0.4, minutes(10), hours(1)},
    {"thumbnails", "Scrub thumbnails", "gpu", "thumbnails", 0.4, minutes(10), hours(2)},
    {"chapters", "Chapters and cards", "gpu", "chapters", 0.2, minutes(10), minutes(30)},
    {"intros", "Intro detection", "cpu", "intros", 0.15, minutes(15), hours(1)},
    {"credits", "Credits detection", "cpu", "credits", 0.1, minutes(15), hours(1)},
    {"subtitles", "Subtitle extraction", "io", "subtitles", 0.05, minutes(20), hours(1)},
    {"epg", "Guide data sync", "io", "", 0.05, minutes(10), minutes(30)},
}};

// Every workflow run asked for on request or for playback.
constexpr int64_t kRequestPriority = 10;

// Finished jobs older than this are purged, once an hour.
constexpr auto kPurgeAge = hours(24);
// Compared once a planning pass, so a purge comes with the first pass after the hour is over, not
// on the hour itself.
constexpr auto kPurgeEvery = hours(1);
// How many times its own length the planner rests after a pass before a nudge's pass.
constexpr int kRestPerPass = 3;

// The `done` count of a job's progress document; 0 without one.
int64_t DoneOf(const std::optional<std::string>& progress) {
  if (!progress || progress->empty()) return 0;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so counts as 0. A "done" of 3.0 or "3" is no integer and counts as 0 too.
  auto j = nlohmann::json::parse(*progress, nullptr, false);
  if (!j.is_object()) return 0;
  auto it = j.find("done");
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

const std::array<Kind, 9>& Kinds() { return kKinds; }

// An unknown name gives a default Kind and false. Callers that act on the kind must test the flag;
// Reload reads only the weight and so takes the default's for a job whose kind is not in the
// table.
std::pair<Kind, bool> KindOf(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (k.name == name) return {k, true};
  }
  return {Kind{}, false};
}

std::string_view ResourceLabel(std::string_view resource) {
  if (resource == "gpu") return "GPU queue";
  if (resource == "cpu") return "CPU queue";
  if (resource == "io") return "Disk queue";
  return "";
}

// The tick and clock are copied out of opts, which is then moved from. Members are initialised in
// the order the class declares them, not the order written here, so opts_ has to stay declared
// after tick_ and now_.
Service::Service(store::DB* db, settings::Service* settings, std::shared_ptr<Subtitles> subtitles,
                 Options opts)
    : db_(db),
      settings_(settings),
      subtitles_(std::move(subtitles)),
      tick_(opts.tick),
      now_(opts.now),
      opts_(std::move(opts)) {}

void Service::SetSalverin(std::shared_ptr<Salverin> s, std::string web, ShareFunc share) {
  salverin_ = std::move(s);
  salverin_web_ = std::move(web);
  share_ = std::move(share);
}

// Gives whether the settings allow the kind, with the reason if not. The reason is filled in even
// when the answer is true, so read the flag first.
std::pair<bool, std::string> Service::MasterSwitch(const settings::Settings& s, const Kind& kind) {
  // The narrower clip switches are tested only while previews are on. With previews off, an
  // episode clip falls through to the previews answer below, so the reason names the switch that
  // must be turned on first.
  if ((kind.name == "clip" || kind.name == "episode-clip") && s.previews.enabled &&
      !s.previews.hover_clips) {
    return {false, "hover clips are turned off in settings"};
  }
  if (kind.name == "episode-clip" && s.previews.enabled && !s.previews.episode_clips) {
    return {false, "episode clips are turned off in settings"};
  }
  const std::string_view w = kind.word;
  if (w == "previews") return {s.previews.enabled, "previews are turned off in settings"};
  if (w == "thumbnails") {
    return {s.analysis.thumbnails, "thumbnail generation is turned off in settings"};
  }
  if (w == "chapters") return {s.analysis.chapters, "chapter generation is turned off in settings"};
  if (w == "intros") return {s.intros.detect, "intro detection is turned off in settings"};
  if (w == "credits") return {s.analysis.credits, "credits detection is turned off in settings"};
  if (w == "subtitles") {
    return {s.subtitles.pre_extract, "subtitle pre-extraction is turned off in settings"};
  }
  return {true, ""};
}

// Builds the new map without holding mu_, so the query never blocks Reserved or Note, then swaps
// it in whole. If the query fails, the old map stays.
void Service::Reload(const base::Context& ctx) {
  store::Jobs jobs(db_);
  auto running = jobs.RunningJobs(ctx);
  if (!running) {
    // A cancelled context makes queries fail at shutdown, which is not worth a warning.
    if (!ctx.Done()) base::log::Warn("load running jobs", {{"err", running.error()}});
    return;
  }
  std::map<std::string, Running> fresh;
  for (const store::Job& j : *running) {
    fresh[j.id] = Running{.worker = j.worker.value_or(""),
                          .kind = j.kind,
                          .request = KindOf(j.kind).first.weight,
                          .done = DoneOf(j.progress)};
  }
  std::lock_guard l(mu_);
  running_ = std::move(fresh);
}

// Adds up the weights of one worker's running jobs: a preview (0.6) and a hover clip (0.4) reserve
// 1.0.
double Service::Reserved(std::string_view worker) {
  std::lock_guard l(mu_);
  double sum = 0;
  for (const auto& [id, r] : running_) {
    if (r.worker == worker) sum += r.request;
  }
  return sum;
}

// The strong wake: urgent_ cuts a Rest short and makes the next pass forget its carries. The flags
// are set under wake_mu_, so a waiter can't miss them between its test and its wait. That lock is
// released before mu_ is taken, so the two are not nested here.
void Service::Kick() {
  {
    std::lock_guard l(wake_mu_);
    kicked_ = true;
    urgent_ = true;
  }
  wake_cv_.notify_all();
  std::lock_guard l(mu_);
  blocked_at_ = base::Time{};
}

// The weak wake: without urgent_, a running Rest goes on to its end. Nudges that arrive during one
// pass collapse into a single flag, and so into one wake.
void Service::Nudge() {
  {
    std::lock_guard l(wake_mu_);
    kicked_ = true;
  }
  wake_cv_.notify_all();
  std::lock_guard l(mu_);
  blocked_at_ = base::Time{};
}

void Service::Rest(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
  // Takes wake_mu_ before notifying, so a cancel can't fall between the loop's test of ctx and its
  // wait. Being declared before the lock, this registration is destroyed after the lock is
  // released.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock l(wake_mu_);
  // Leaves urgent_ set: Run clears it at the top of the next pass, where it also decides about the
  // carries.
  while (!ctx.Done() && !urgent_ && std::chrono::steady_clock::now() < until) {
    wake_cv_.wait_until(l, until);
  }
}

Service::Wake Service::WaitWake(const base::Context& ctx, base::Time until) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock l(wake_mu_);
  while (true) {
    // Cancel is tested before a kick, and a kick before a due tick. A tick passed over this way is
    // not lost, since Run leaves next_tick alone after a kick.
    if (ctx.Done()) return Wake::kDone;
    if (kicked_) {
      kicked_ = false;
      return Wake::kKick;
    }
    if (Now() >= until) return Wake::kTick;
    // The clock may be a test's; wait on the system clock for at most the remaining span.
    wake_cv_.wait_for(l, std::min<base::Duration>(until - Now(), std::chrono::seconds(1)));
  }
}

void Service::RequeueLocal(const base::Context& ctx) {
  store::Jobs jobs(db_);
  // Touches only jobs held under kAPIWorker; those of other workers keep running. A failure is
  // logged and Run carries on.
  auto n = jobs.RequeueWorkerJobs(ctx, kAPIWorker, "the api restarted");
  if (!n) {
    if (!ctx.Done()) base::log::Warn("requeue local jobs", {{"err", n.error()}});
  } else if (*n > 0) {
    base::log::Info("requeued local jobs after restart", {{"count", *n}});
  }
}

void Service::Run(const base::Context& ctx) {
  Reload(ctx);
  // A job the built-in runner held when the server stopped goes back to the queue before any
  // runner claims again.
  RequeueLocal(ctx);
  // The built-in runner tasks; they end with ctx and are joined before Run returns.
  base::Tasks runners;
  // The index is captured by value because the task outlives the loop's iteration.
  for (int i = 0; i < kRunners; ++i) runners.Go([this, ctx, i] { RunLocal(ctx, i); });
  std::optional<base::Time> purged;
  base::Time next_tick = Now() + tick_;
  while (!ctx.Done()) {
    bool kicked = false;
    {
      std::lock_guard l(wake_mu_);
      // Taken before planning, so a Kick that lands during the pass stays set and ends the
      // following Rest at once.
      kicked = urgent_;
      urgent_ = false;
    }
    // A user's action plans from every film again.
    if (kicked) ForgetCarries();
    // The steady clock measures real time, even when Now() is a test's clock. Only Plan is timed.
    const auto began = std::chrono::steady_clock::now();
    Plan(ctx);
    const auto planned = std::chrono::steady_clock::now();
    CheckStalls(ctx);
    Dispatch(ctx);
    base::Time now = Now();
    // Empty at first, so the first pass after a start purges. The time is recorded even when the
    // purge fails, which puts the next try an hour off instead of on every pass.
    if (!purged || now - *purged > kPurgeEvery) {
      store::Jobs jobs(db_);
      if (auto st = jobs.PurgeFinishedJobs(ctx, kPurgeAge); !st && !ctx.Done()) {
        base::log::Warn("purge finished jobs", {{"err", st.error()}});
      }
      ForgetCarries();
      purged = now;
    }
    Wake w = WaitWake(ctx, next_tick);
    if (w == Wake::kDone) return;
    // Counted from now, so ticks missed during a long pass are not made up.
    if (w == Wake::kTick) next_tick = Now() + tick_;
    // The rest is measured from the end of planning: if Plan took 2 s, the next pass waits until 6
    // s after it. Time already spent on dispatch and waiting counts, so a nudge 10 s later gets
    // its pass at once.
    if (w == Wake::kKick) Rest(ctx, planned + kRestPerPass * (planned - began));
  }
}

void Service::Note(std::string_view kind, std::string_view text) {
  std::lock_guard l(mu_);
  // An empty text removes the note, so Notes lists only kinds that have something to say.
  if (text.empty()) {
    notes_.erase(std::string(kind));
  } else {
    notes_[std::string(kind)] = std::string(text);
  }
}

std::map<std::string, std::string> Service::Notes() {
  std::lock_guard l(mu_);
  return notes_;
}

base::Time Service::LastPlanned() {
  std::lock_guard l(mu_);
  return last_planned_;
}

// --- on-demand requests

namespace {

// The farm workflow that makes the sheets of a kind; empty for other kinds.
std::string SheetWorkflowOf(std::string_view kind) {
  if (kind == "thumbnails") return farmclient::SheetWorkflow("trickplay").first.name;
  if (kind == "chapters") return farmclient::SheetWorkflow("chapters").first.name;
  return "";
}

}  // namespace

// Ok does not mean the work was queued: an empty list, no client and a switched-off workflow all
// end in Ok. Only other farm errors reach the caller.
base::Status Service::RunWorkflow(const base::Context& ctx, std::string_view workflow,
                                  const std::vector<std::string>& farm_ids, bool force) {
  if (farm_ids.empty()) return base::Ok();
  const auto files = static_cast<int64_t>(farm_ids.size());
  if (!workflows_) {
    base::log::Warn("no salverin client to run a workflow",
                    {{"workflow", std::string(workflow)}, {"files", files}});
    return base::Ok();
  }
  auto out = workflows_->RunWorkflow(ctx, workflow, farm_ids, kRequestPriority, force);
  if (!out && base::Is(out.error(), farmclient::ErrWorkflowOff)) {
    base::log::Info("workflow is switched off in salverin",
                    {{"workflow", std::string(workflow)}, {"files", files}});
    return base::Ok();
  }
  if (!out) return std::unexpected(out.error());
  base::log::Info("asked salverin to run a workflow",
                  {{"workflow", std::string(workflow)},
                   {"force", force},
                   {"queued", static_cast<int64_t>(out->queued.size())},
                   {"raised", static_cast<int64_t>(out->raised.size())},
                   {"skipped", static_cast<int64_t>(out->skipped.size())}});
  return base::Ok();
}

base::Status Service::Request(const base::Context& ctx, std::string_view kind_name,
                              const std::vector<std::string>& targets) {
  auto [kind, known] = KindOf(kind_name);
  if (!known) return ErrUnknownKind;
  // Each branch below shrinks this list to the targets the farm did not take.
  std::vector<std::string> rest = targets;
  if (std::string workflow = SheetWorkflowOf(kind.name); !workflow.empty()) {
    auto split = SplitLinked(ctx, rest);
    if (!split) return std::unexpected(split.error());
    std::vector<std::string> farm_ids;
    // Walks the targets, not the map, so the farm gets the ids in the caller's order.
    for (const std::string& t : rest) {
      if (auto it = split->linked.find(t); it != split->linked.end()) {
        farm_ids.push_back(it->second);
      }
    }
    if (auto st = RunWorkflow(ctx, workflow, farm_ids, true); !st) return st;
    rest = std::move(split->rest);
  } else if (kind.name == "intros" || kind.name == "credits") {
    // Without this hook every target is left over, and the request ends in ErrNotLinked.
    if (linked_markers_) {
      auto left = linked_markers_(ctx, kind.name, rest);
      if (!left) return std::unexpected(left.error());
      rest = std::move(*left);
    }
  } else if (kind.name == "subtitles") {
    auto left = RequestLinkedSubtitles(ctx, rest);
    if (!left) return std::unexpected(left.error());
    rest = std::move(*left);
  } else if (std::string_view workflow = ClipWorkflow(kind.name); !workflow.empty()) {
    auto [left, st] = RequestLinkedClips(ctx, kind.name, workflow, rest);
    if (!st) return st;
    rest = std::move(left);
  }
  if (rest.empty()) return base::Ok();

  if (kind.resource == "io") {
    // The whole list is built before anything is queued, so one bad target fails the call with no
    // local job added.
    std::vector<store::JobCandidate> candidates;
    candidates.reserve(rest.size());
    store::Candidates files(db_);
    for (const std::string& target : rest) {
      if (kind.name == "subtitles") {
        auto parsed = subtitles::ParseTarget(target);
        if (!parsed) return std::unexpected(parsed.error());
        auto c = files.FileJobCandidate(ctx, parsed->first);
        if (!c) return std::unexpected(c.error());
        candidates.push_back(
            {.target = target,
             .library_id = c->library_id,
             .title = fmt::format("{} · subtitle track {}", c->title, parsed->second)});
      } else {
        candidates.push_back({.target = target, .library_id = std::nullopt, .title = "Guide data"});
      }
    }
    store::Jobs jobs(db_);
    auto n = jobs.EnqueueJobs(ctx, kind.name, kind.resource, true, candidates);
    if (!n) return std::unexpected(n.error());
    return base::Ok();
  }
  // Work of the other kinds runs only on the farm: the targets it did not take are dropped.
  if (rest.size() < targets.size()) return base::Ok();
  return ErrNotLinked;
}

// Asks without force and leaves out sheets that are ready, unlike Request, which forces a new run.
// Files not linked to the farm are passed over.
base::Status Service::Prioritize(const base::Context& ctx,
                                 const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return base::Ok();
  auto split = SplitLinked(ctx, file_ids);
  if (!split) return std::unexpected(split.error());
  store::Jobs jobs(db_);
  auto states = jobs.JobStates(ctx, file_ids);
  if (!states) return std::unexpected(states.error());
  for (std::string_view kind : {"thumbnails", "chapters"}) {
    std::vector<std::string> farm_ids;
    for (const std::string& id : file_ids) {
      auto linked = split->linked.find(id);
      if (linked == split->linked.end()) continue;
      // A file or kind with no recorded state counts as not ready and is asked for.
      if (auto s = states->find(id); s != states->end()) {
        if (auto k = s->second.find(std::string(kind));
            k != s->second.end() && k->second == "ready") {
          continue;
        }
      }
      farm_ids.push_back(linked->second);
    }
    if (auto st = RunWorkflow(ctx, SheetWorkflowOf(kind), farm_ids, false); !st) return st;
  }
  return base::Ok();
}

// --- queue actions

base::Status Service::Start(const base::Context& ctx, std::string_view id) {
  store::Jobs jobs(db_);
  auto job = jobs.GetJob(ctx, id);
  if (!job) {
    Kick();
    return std::unexpected(job.error());
  }
  // Only disk work runs in the local queue: work of the farm's kinds is asked of the farm again,
  // as a request for its target, instead of queueing a copy that nothing would claim.
  if (job->resource != "io" && job->status != "running") {
    auto st = Request(ctx, job->kind, {job->target});
    Kick();
    return st;
  }
  auto started = jobs.StartJob(ctx, id);
  Kick();
  if (!started) return std::unexpected(started.error());
  return base::Ok();
}

base::Status Service::Skip(const base::Context& ctx, std::string_view id) {
  store::Jobs jobs(db_);
  auto skipped = jobs.SkipJob(ctx, id);
  if (!skipped) return std::unexpected(skipped.error());
  if (!*skipped) return store::ErrJobNotFound;
  return base::Ok();
}

base::Status Service::Cancel(const base::Context& ctx, std::string_view id) {
  store::Jobs jobs(db_);
  auto canceled = jobs.CancelJob(ctx, id);
  // Only a cancel that matched no job returns early. After a database error the reservation is
  // still dropped, and the error is returned afterwards.
  if (canceled && !*canceled) return store::ErrJobNotFound;
  // A running local job sees the cancel at its next heartbeat; its reservation goes now.
  Forget(id);
  if (!canceled) return std::unexpected(canceled.error());
  return base::Ok();
}

base::Status Service::Move(const base::Context& ctx, std::string_view id, bool up) {
  store::Jobs jobs(db_);
  return jobs.MoveJob(ctx, id, up);
}

base::Result<int64_t> Service::StopKind(const base::Context& ctx, std::string_view kind) {
  if (!KindOf(kind).second) return ErrUnknownKind;
  store::Jobs jobs(db_);
  // If the pause can't be stored, nothing is cancelled.
  if (auto st = jobs.SetJobKindPaused(ctx, kind, true); !st) return std::unexpected(st.error());
  auto n = jobs.CancelKind(ctx, kind);
  // Runs even when the cancel failed, so the reservations follow what the database holds now.
  Reload(ctx);
  return n;
}

base::Status Service::SetPaused(const base::Context& ctx, std::string_view kind, bool paused) {
  if (!KindOf(kind).second) return ErrUnknownKind;
  store::Jobs jobs(db_);
  if (auto st = jobs.SetJobKindPaused(ctx, kind, paused); !st) return st;
  Kick();
  return base::Ok();
}

}  // namespace kavrin::jobs
