#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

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

// Finished jobs older than this are purged, once an hour.
constexpr auto kPurgeAge = hours(24);
constexpr auto kPurgeEvery = hours(1);

// The `done` count of a job's progress document; 0 without one.
int64_t DoneOf(const std::optional<std::string>& progress) {
  if (!progress || progress->empty()) return 0;
  auto j = nlohmann::json::parse(*progress, nullptr, false);
  if (!j.is_object()) return 0;
  auto it = j.find("done");
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

const std::array<Kind, 9>& Kinds() { return kKinds; }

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

std::pair<bool, std::string> Service::MasterSwitch(const settings::Settings& s, const Kind& kind) {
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

void Service::Reload(const base::Context& ctx) {
  store::Jobs jobs(db_);
  auto running = jobs.RunningJobs(ctx);
  if (!running) {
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

double Service::Reserved(std::string_view worker) {
  std::lock_guard l(mu_);
  double sum = 0;
  for (const auto& [id, r] : running_) {
    if (r.worker == worker) sum += r.request;
  }
  return sum;
}

void Service::Kick() {
  {
    std::lock_guard l(wake_mu_);
    kicked_ = true;
  }
  wake_cv_.notify_all();
  std::lock_guard l(mu_);
  blocked_at_ = base::Time{};
}

Service::Wake Service::WaitWake(const base::Context& ctx, base::Time until) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock l(wake_mu_);
  while (true) {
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
  for (int i = 0; i < kRunners; ++i) runners.Go([this, ctx, i] { RunLocal(ctx, i); });
  std::optional<base::Time> purged;
  base::Time next_tick = Now() + tick_;
  while (!ctx.Done()) {
    Plan(ctx);
    CheckStalls(ctx);
    Dispatch(ctx);
    base::Time now = Now();
    if (!purged || now - *purged > kPurgeEvery) {
      store::Jobs jobs(db_);
      if (auto st = jobs.PurgeFinishedJobs(ctx, kPurgeAge); !st && !ctx.Done()) {
        base::log::Warn("purge finished jobs", {{"err", st.error()}});
      }
      purged = now;
    }
    Wake w = WaitWake(ctx, next_tick);
    if (w == Wake::kDone) return;
    if (w == Wake::kTick) next_tick = Now() + tick_;
  }
}

void Service::Note(std::string_view kind, std::string_view text) {
  std::lock_guard l(mu_);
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

}  // namespace kavrin::jobs
