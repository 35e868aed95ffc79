/*
 * Keeps the job queue filled: one planning pass drops queued work that settings or library rules
 * no longer allow, submits linked libraries' work to the farm, and refills the local queue with
 * candidates up to a cap. Plan runs every kind through PlanKind, which asks Candidates for new
 * targets. Some of those queries go through Carried, which keeps state between passes under
 * carry_mu_, and ForgetCarries voids that state whenever queued rows were dropped. BlockedPairs
 * and SplitLinked serve the runner and on-demand requests rather than the pass itself.
 */
#include <algorithm>
#include <set>

#include "base/log.h"
#include "kavrin/data/schedule/schedule.h"
#include "kavrin/data/store/candidates.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

namespace {

// The outcome versions the candidate queries compare against.
constexpr int64_t kSheetVersion = 4;
constexpr int64_t kCreditsVersion = 1;
// How long the blocked pairs are reused.
constexpr auto kBlockedFor = std::chrono::seconds(20);
// The most carries kept at once.
constexpr size_t kCarriesKept = 16;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void AddOnce(std::vector<std::string>& list, const std::string& v) {
  if (!Contains(list, v)) list.push_back(v);
}

}  // namespace

// Failing to read the libraries or the pauses ends the pass before anything is dropped or queued,
// and last_planned_ keeps its old value. Errors are not logged once the context has ended, as
// shutdown causes them.
void Service::Plan(const base::Context& ctx) {
  settings::Settings s = settings_->Current();
  store::Libraries libs_repo(db_);
  auto libraries = libs_repo.ListLibraries(ctx);
  if (!libraries) {
    if (!ctx.Done()) base::log::Warn("plan jobs: libraries", {{"err", libraries.error()}});
    return;
  }
  store::Jobs jobs(db_);
  auto paused = jobs.PausedJobKinds(ctx);
  if (!paused) {
    if (!ctx.Done()) base::log::Warn("plan jobs: pauses", {{"err", paused.error()}});
    return;
  }
  // Probes first: the farm's derived media of a library waits while its probes are queued.
  std::vector<store::Library> farm_view = *libraries;
  const std::set<std::string> held = AwaitingProbes(ctx);
  for (store::Library& lib : farm_view) {
    // Only the copy loses its farm id. PlanKind still gets the unaltered list for its exclusions,
    // so a library waiting for probes is held back from the farm without being mistaken for a
    // local one.
    if (held.contains(lib.id)) lib.salverin_id.reset();
  }
  for (const Kind& kind : Kinds()) {
    // An error in one kind is logged and the loop goes on, so a failing query cannot starve the
    // kinds after it.
    auto st = PlanKind(ctx, *libraries, farm_view, *paused, s, kind);
    if (!st && !ctx.Done()) {
      base::log::Warn("plan jobs", {{"kind", kind.name}, {"err", st.error()}});
    }
  }
  Reload(ctx);
  std::lock_guard l(mu_);
  last_planned_ = Now();
}

// A failed read returns an empty set, so no library is held back in that pass.
std::set<std::string> Service::AwaitingProbes(const base::Context& ctx) {
  store::Files files(db_);
  auto held = files.LibrariesAwaitingProbes(ctx);
  if (!held) {
    if (!ctx.Done()) base::log::Warn("libraries awaiting probes", {{"err", held.error()}});
    return {};
  }
  return {held->begin(), held->end()};
}

base::Status Service::PlanKind(const base::Context& ctx,
                               const std::vector<store::Library>& libraries,
                               const std::vector<store::Library>& farm_view,
                               const std::vector<std::string>& paused, const settings::Settings& s,
                               const Kind& kind) {
  // The guide belongs to no library, so the exclusion and farm steps below do not apply to it.
  if (kind.name == "epg") return PlanGuide(ctx, paused);
  store::Jobs jobs(db_);
  if (auto [on, why] = MasterSwitch(s, kind); !on) {
    auto n = jobs.DropQueuedKind(ctx, kind.name);
    if (!n) return n.error();
    if (*n > 0) {
      // Carried query state was built while these rows were queued. Their targets may be
      // candidates again once the kind is back on, so the next pass has to start afresh.
      ForgetCarries();
      base::log::Info("dropped queued jobs",
                      {{"kind", kind.name}, {"count", *n}, {"reason", "turned off"}});
    }
    return base::Ok();
  }
  // Linked libraries are the farm's for every kind; the farm makes the sheets and clips, and
  // only subtitle extraction of the other libraries stays on the built-in runner.
  std::vector<std::string> excluded = Excluded(libraries, s, kind);
  for (const store::Library& lib : libraries) {
    // For gpu and cpu kinds this adds every library, so the prune below covers them all. AddOnce
    // keeps the later size comparison meaningful: with three libraries, one of them already
    // excluded by schedule, the list ends at three entries and not four.
    if (lib.Linked() || kind.resource != "io") AddOnce(excluded, lib.id);
  }
  auto pruned = jobs.PruneQueuedJobs(ctx, kind.name, excluded);
  if (!pruned) return pruned.error();
  if (*pruned > 0) {
    ForgetCarries();
    base::log::Info("dropped queued jobs",
                    {{"kind", kind.name}, {"count", *pruned}, {"reason", "library rules"}});
  }
  // The pause is checked after pruning on purpose of order: a paused kind still loses jobs that
  // the library rules forbid, but gets no new farm submissions and no refill.
  if (Contains(paused, kind.name)) return base::Ok();
  // The three submissions only log their errors, so a farm that is down does not keep the local
  // queue from being refilled.
  if (auto st = SubmitLinkedClips(ctx, farm_view, s, kind); !st && !ctx.Done()) {
    base::log::Warn("submit clips to salverin", {{"kind", kind.name}, {"err", st.error()}});
  }
  if (auto st = SubmitLinkedSubtitles(ctx, farm_view, s, kind); !st && !ctx.Done()) {
    base::log::Warn("submit subtitles to salverin", {{"err", st.error()}});
  }
  if (auto st = SubmitLinkedMarkers(ctx, farm_view, s, kind); !st && !ctx.Done()) {
    base::log::Warn("submit markers to salverin", {{"kind", kind.name}, {"err", st.error()}});
  }
  // The local queues of the gpu and cpu kinds hold nothing any library may add to.
  if (kind.resource != "io" && excluded.size() >= libraries.size()) return base::Ok();
  auto queued = jobs.QueuedJobCount(ctx, kind.name);
  if (!queued) return queued.error();
  int64_t room = kQueueCap - *queued;
  // Refilling waits until enough room has built up, so the candidate queries do not run for a slot
  // or two. A queue already above the cap gives a negative room and stops here as well.
  if (room < kRefillRoom) return base::Ok();
  auto found = Candidates(ctx, excluded, room, kind);
  if (!found) return found.error();
  auto added = jobs.EnqueueJobs(ctx, kind.name, kind.resource, false, *found);
  if (!added) return added.error();
  return base::Ok();
}

// A missing guide service is a no-op, while a service that is present but not configured also
// clears its queued jobs. As in PlanKind, that cleanup happens even when the kind is paused.
base::Status Service::PlanGuide(const base::Context& ctx, const std::vector<std::string>& paused) {
  if (!guide_) return base::Ok();
  store::Jobs jobs(db_);
  if (!guide_->Configured()) {
    auto n = jobs.DropQueuedKind(ctx, "epg");
    if (!n) return n.error();
    return base::Ok();
  }
  if (Contains(paused, "epg")) return base::Ok();
  auto due = guide_->Due(ctx);
  if (!due) return due.error();
  if (due->empty()) return base::Ok();
  auto added = jobs.EnqueueJobs(ctx, "epg", "io", true, *due);
  if (!added) return added.error();
  return base::Ok();
}

std::vector<std::string> Service::Excluded(const std::vector<store::Library>& libraries,
                                           const settings::Settings& s, const Kind& kind) {
  std::vector<std::string> out;
  for (const store::Library& lib : libraries) {
    if (schedule::Excluded(kind.word, s, lib)) out.push_back(lib.id);
  }
  return out;
}

// Picks the query for the kind and returns at most about limit targets outside the excluded
// libraries. An absent subtitle or guide service yields an empty list, whereas an unknown kind is
// an error.
base::Result<std::vector<store::JobCandidate>> Service::Candidates(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
    const Kind& kind) {
  store::Candidates c(db_);
  const std::string_view k = kind.name;
  if (k == "preview") {
    return Carried("previews", excluded, [&](store::Carry* carry) {
      return c.PreviewCandidates(ctx, excluded, limit, carry);
    });
  }
  const auto clips = [&](int64_t n) {
    return Carried("clips", excluded,
                   [&](store::Carry* carry) { return c.ClipCandidates(ctx, excluded, n, carry); });
  };
  if (k == "clip") return clips(limit);
  if (k == "episode-clip") {
    // Episode clips wait until no hover clip is left to make.
    auto first = clips(1);
    if (!first) return first.error();
    if (!first->empty()) return std::vector<store::JobCandidate>{};
    return c.EpisodeClipCandidates(ctx, excluded, limit);
  }
  if (k == "thumbnails" || k == "chapters") {
    return c.FileJobCandidates(ctx, k, kSheetVersion, excluded, false, limit);
  }
  if (k == "intros") return c.IntroCandidates(ctx, excluded, limit);
  if (k == "credits") {
    auto films = Carried("credits", excluded, [&](store::Carry* carry) {
      return c.MovieCreditCandidates(ctx, kCreditsVersion, kSheetVersion, excluded, limit, carry);
    });
    if (!films) return films.error();
    // Films come first and seasons only get what is left: with a limit of 10 and 7 films found, at
    // most 3 seasons are asked for.
    if (static_cast<int64_t>(films->size()) >= limit) return films;
    auto seasons = c.SeasonCreditCandidates(ctx, kCreditsVersion, excluded,
                                            limit - static_cast<int64_t>(films->size()));
    if (!seasons) return seasons.error();
    films->insert(films->end(), seasons->begin(), seasons->end());
    return films;
  }
  if (k == "subtitles") {
    std::vector<store::JobCandidate> out;
    if (!subtitles_) return out;
    std::set<std::string> skip(excluded.begin(), excluded.end());
    if (auto st = subtitles_->Candidates(ctx, skip, limit, &out); !st) return st.error();
    // The service reads whole pages of files; the queue takes no more than it asked for.
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    Note("subtitles", subtitles_->Waiting());
    return out;
  }
  if (k == "epg") {
    if (!guide_) return std::vector<store::JobCandidate>{};
    return guide_->Due(ctx);
  }
  return base::Error("unknown job kind");
}

// Runs a candidate query with the state its previous pass left behind. The lock is released while
// the query runs, so a slow query does not hold up ForgetCarries or other queries.
base::Result<std::vector<store::JobCandidate>> Service::Carried(
    std::string_view query, const std::vector<std::string>& excluded,
    const std::function<base::Result<std::vector<store::JobCandidate>>(store::Carry*)>& run) {
  std::string key(query);
  // The key is the query name followed by the excluded ids in their given order, such as
  // "clips\nlib1\nlib2". A different exclusion list therefore never picks up a carry built for
  // another one.
  for (const std::string& id : excluded) key += "\n" + id;
  store::Carry carry;
  uint64_t generation = 0;
  {
    std::lock_guard l(carry_mu_);
    generation = carry_generation_;
    if (auto it = carries_.find(key); it != carries_.end()) {
      // The carry is taken out of the map, so two passes cannot work on the same one. A second
      // caller with the same key meanwhile starts with an empty carry.
      carry = std::move(it->second);
      carries_.erase(it);
    }
  }
  auto out = run(&carry);
  std::lock_guard l(carry_mu_);
  // What was forgotten meanwhile may have changed after the pass read.
  if (generation != carry_generation_) return out;
  // Schedules that change the excluded libraries leave carries nothing reads again.
  if (carries_.size() >= kCarriesKept) carries_.clear();
  carries_[key] = std::move(carry);
  return out;
}

void Service::ForgetCarries() {
  std::lock_guard l(carry_mu_);
  carries_.clear();
  // Clearing the map does not reach a carry that a running pass has taken out. The new generation
  // makes that pass discard its carry when it returns.
  ++carry_generation_;
}

// Lists the kind and library pairs whose schedule forbids work now, each as "<kind>:<library id>",
// for the claim filter. Kinds without a schedule word are never blocked. The lock is not held
// during the rebuild, so two callers may both compute the list and the later one is kept.
base::Result<std::vector<std::string>> Service::BlockedPairs(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (blocked_at_ != base::Time{} && Now() - blocked_at_ < kBlockedFor) return blocked_;
  }
  store::Libraries libs_repo(db_);
  auto libraries = libs_repo.ListLibraries(ctx);
  if (!libraries) return libraries.error();
  settings::Settings s = settings_->Current();
  base::Time now = Now();
  std::vector<std::string> pairs;
  for (const Kind& kind : Kinds()) {
    if (kind.word.empty()) continue;
    for (const store::Library& lib : *libraries) {
      if (!schedule::Decide(kind.word, now, s, lib).allowed) {
        pairs.push_back(std::string(kind.name) + ":" + lib.id);
      }
    }
  }
  std::lock_guard l(mu_);
  blocked_ = pairs;
  // The time taken before the decisions is stored, not the time they finished, so the 20 seconds
  // count from the moment the schedules were judged.
  blocked_at_ = now;
  return pairs;
}

// Splits file ids into those the farm can work on, mapped to their farm ids, and the rest. A file
// counts as linked only if its library is linked and it has a non-empty farm id of its own.
base::Result<Split> Service::SplitLinked(const base::Context& ctx,
                                         const std::vector<std::string>& ids) {
  Split out;
  if (ids.empty()) return out;
  store::Libraries libs_repo(db_);
  auto libraries = libs_repo.ListLibraries(ctx);
  if (!libraries) return libraries.error();
  std::set<std::string> linked;
  for (const store::Library& lib : *libraries) {
    if (lib.Linked()) linked.insert(lib.id);
  }
  store::Titles titles(db_);
  auto files = titles.FilesByID(ctx, ids);
  if (!files) return files.error();
  for (const store::MediaFile& f : *files) {
    if (linked.contains(f.library_id) && f.salverin_file_id && !f.salverin_file_id->empty()) {
      out.linked[f.id] = *f.salverin_file_id;
    }
  }
  // Going through the input keeps the caller's order in rest, and also puts ids there that matched
  // no file.
  for (const std::string& id : ids) {
    if (!out.linked.contains(id)) out.rest.push_back(id);
  }
  return out;
}

}  // namespace kavrin::jobs
