// The background-jobs page in one document: each kind's switch, pause, window and counts, each
// resource queue's runner, running jobs and queue head, the latest finished jobs and the planner's
// notes; and the catalogue items that listed jobs concern.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/jobs/markers.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::jobs {

namespace {

using nlohmann::ordered_json;

// The jobs the page shows at the head of each queue, and the finished jobs it lists.
constexpr int64_t kNextJobs = 10;
constexpr int64_t kRecentJobs = 20;

// Overview() builds its resource queues in this order, so it is also their order in the JSON. A
// job whose resource is not listed here appears in no queue, though it still counts under its
// kind.
constexpr std::array<std::string_view, 3> kResources{"gpu", "cpu", "io"};

// Starting from array() makes an empty list come out as [] instead of null.
ordered_json JobsJSON(const std::vector<store::Job>& jobs) {
  ordered_json list = ordered_json::array();
  for (const store::Job& j : jobs) list.push_back(j);
  return list;
}

}  // namespace

void to_json(ordered_json& j, const KindView& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["label"] = v.label;
  j["resource"] = v.resource;
  j["enabled"] = v.enabled;
  j["paused"] = v.paused;
  if (!v.note.empty()) j["note"] = v.note;
  j["queued"] = v.queued;
  j["running"] = v.running;
  j["done"] = v.done;
  j["failed"] = v.failed;
  j["canceled"] = v.canceled;
  j["skipped"] = v.skipped;
}

void to_json(ordered_json& j, const ResourceView& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["label"] = v.label;
  j["runner"] = v.runner;
  // Overview() sets slots for "io" alone and to at least 1, so the "gpu" and "cpu" queues have no
  // such key.
  if (v.slots != 0) j["slots"] = v.slots;
  j["queued"] = v.queued;
  j["running"] = JobsJSON(v.running);
  j["next"] = JobsJSON(v.next);
}

void to_json(ordered_json& j, const Overview& v) {
  j = ordered_json::object();
  j["kinds"] = ordered_json::array();
  for (const KindView& k : v.kinds) j["kinds"].push_back(k);
  j["resources"] = ordered_json::array();
  for (const ResourceView& r : v.resources) j["resources"].push_back(r);
  j["recent"] = JobsJSON(v.recent);
  // Set before the loop so that the key is present, as {}, when there are no notes.
  j["notes"] = ordered_json::object();
  for (const auto& [kind, text] : v.notes) j["notes"][kind] = text;
  j["planned_at"] = base::FormatRFC3339(v.planned_at);
  if (!v.salverin_url.empty()) j["salverin_url"] = v.salverin_url;
}

// The job's kind decides how its target is read. A kind not handled here gives an empty string,
// which AttachItems() takes as "no file" before it tries JobSeason().
std::string JobFile(const store::Job& job) {
  const std::string_view k = job.kind;
  if (k == "preview" || k == "clip" || k == "episode-clip" || k == "thumbnails" ||
      k == "chapters") {
    return job.target;
  }
  // A credits target names either a season or a file. JobSeason() makes the same test the other
  // way round, so no credits job counts as both.
  if (k == "credits") return SeasonTarget(job.target) ? "" : job.target;
  if (k == "subtitles") {
    // A subtitles target holds more than the file, which is the first part of the parsed value.
    // One that does not parse gives an empty string, and the job is then listed without an item.
    auto parsed = subtitles::ParseTarget(job.target);
    return parsed ? parsed->first : "";
  }
  return "";
}

std::string JobSeason(const store::Job& job) {
  if (job.kind == "intros") {
    return SeasonOf(job.target);
  }
  if (job.kind == "credits" && SeasonTarget(job.target)) {
    return SeasonOf(job.target);
  }
  return "";
}

// Works in two passes: it gathers the ids of all lists, looks them up together, then writes the
// items into the callers' jobs through the pointers. A failed lookup returns before any job is
// changed.
base::Status Service::AttachItems(const base::Context& ctx,
                                  const std::vector<std::vector<store::Job>*>& lists) {
  // Sets keep repeated ids out of the lookup: a preview, a clip and a thumbnails job with the same
  // target ask for one file.
  std::set<std::string> file_set, season_set;
  for (const auto* list : lists) {
    for (const store::Job& job : *list) {
      if (std::string f = JobFile(job); !f.empty()) {
        file_set.insert(std::move(f));
      } else if (std::string s = JobSeason(job); !s.empty()) {
        season_set.insert(std::move(s));
      }
    }
  }
  if (file_set.empty() && season_set.empty()) return base::Ok();
  // The store looks up only ids of the form of a UUID and leaves the others out.
  store::Titles titles(db_);
  auto files = titles.FileItems(ctx, {file_set.begin(), file_set.end()});
  if (!files) return std::unexpected(files.error());
  auto seasons = titles.SeasonItems(ctx, {season_set.begin(), season_set.end()});
  if (!seasons) return std::unexpected(seasons.error());
  for (auto* list : lists) {
    for (store::Job& job : *list) {
      // The store gives ids in lower case; a target may name them in either.
      if (std::string f = JobFile(job); !f.empty()) {
        if (auto it = files->find(base::text::ToLowerASCII(f)); it != files->end()) {
          job.item = it->second;
          continue;
        }
      }
      if (std::string s = JobSeason(job); !s.empty()) {
        // A job whose id has no match keeps its item as it was; that is not an error.
        if (auto it = seasons->find(base::text::ToLowerASCII(s)); it != seasons->end()) {
          job.item = it->second;
        }
      }
    }
  }
  return base::Ok();
}

base::Result<jobs::Overview> Service::Overview(const base::Context& ctx) {
  store::Jobs jobs(db_);
  // Read once and used for both the kinds and the resources, so their queued totals come from the
  // same reading.
  auto counts = jobs.JobCounts(ctx);
  if (!counts) return std::unexpected(counts.error());
  auto paused_list = jobs.PausedJobKinds(ctx);
  if (!paused_list) return std::unexpected(paused_list.error());
  const std::set<std::string> paused(paused_list->begin(), paused_list->end());
  // One copy of the settings and one time serve the whole page, so every kind's window is judged
  // at the same moment.
  const settings::Settings s = settings_->Current();
  const base::Time now = Now();

  jobs::Overview out;
  for (const Kind& kind : Kinds()) {
    KindView v{.name = std::string(kind.name),
               .label = std::string(kind.label),
               .resource = std::string(kind.resource),
               .paused = paused.contains(std::string(kind.name))};
    // This kind takes its switch and note from the guide service instead of the settings. Without
    // that service, enabled keeps its default of false.
    if (kind.name == "epg") {
      if (!guide_) {
        v.note = "Live TV guide data is not set up";
      } else {
        std::tie(v.enabled, v.note) = guide_->State();
      }
    } else {
      // The switch comes before the window: a kind that is off shows the reason for that and its
      // window is not checked. A kind outside its window stays enabled and only gets the waiting
      // note.
      auto [on, sentence] = MasterSwitch(s, kind);
      v.enabled = on;
      if (!on) {
        v.note = sentence;
      } else if (const settings::Window w = s.schedule.Window(kind.word);
                 !w.Open(now, s.schedule.Location())) {
        v.note = "Waiting: " + w.Describe();
      }
    }
    for (const store::JobCount& c : *counts) {
      if (c.kind != kind.name) continue;
      // Counts are added, not assigned, so queued rows of 3 and 4 for one kind would show as 7.
      if (c.status == "queued") v.queued += c.count;
      if (c.status == "running") v.running += c.count;
      if (c.status == "done") v.done += c.count;
      if (c.status == "failed") v.failed += c.count;
      if (c.status == "canceled") v.canceled += c.count;
      if (c.status == "skipped") v.skipped += c.count;
    }
    out.kinds.push_back(std::move(v));
  }

  auto running = jobs.RunningJobs(ctx);
  if (!running) return std::unexpected(running.error());
  for (std::string_view resource : kResources) {
    ResourceView r{.name = std::string(resource),
                   .label = std::string(ResourceLabel(resource)),
                   .runner = resource == "io" ? std::string(kAPIWorker) : "salverin"};
    // A setting of 0 or less is shown as 1, and 4 as 4.
    if (resource == "io") r.slots = std::max<int64_t>(1, s.subtitles.concurrency);
    for (const store::Job& j : *running) {
      if (j.resource == resource) r.running.push_back(j);
    }
    for (const store::JobCount& c : *counts) {
      if (c.resource == resource && c.status == "queued") r.queued += c.count;
    }
    // Only the head of the queue is fetched, while r.queued counts all of it: with 25 jobs
    // waiting, the page says 25 and lists 10.
    auto next = jobs.ListJobs(ctx, {"queued"}, resource, kNextJobs, 0);
    if (!next) return std::unexpected(next.error());
    r.next = std::move(*next);
    out.resources.push_back(std::move(r));
  }

  auto recent = jobs.ListJobs(ctx, {"done", "failed", "canceled", "skipped"}, "", kRecentJobs, 0);
  if (!recent) return std::unexpected(recent.error());
  out.recent = std::move(*recent);

  // These pointers reach into out, so they are taken only once out.resources is complete; a later
  // push_back could move its elements and leave them dangling. The loop needs references, or the
  // items would land in copies.
  std::vector<std::vector<store::Job>*> lists{&out.recent};
  for (ResourceView& r : out.resources) {
    lists.push_back(&r.running);
    lists.push_back(&r.next);
  }
  if (auto st = AttachItems(ctx, lists); !st) return std::unexpected(st.error());

  {
    // The notes and the planning time are copied under one lock so that they belong together. The
    // store calls are finished by now, so the lock is not held while they run.
    std::lock_guard l(mu_);
    out.notes = notes_;
    out.planned_at = last_planned_;
  }
  out.salverin_url = salverin_web_;
  return out;
}

}  // namespace kavrin::jobs
