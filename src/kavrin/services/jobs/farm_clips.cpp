// Clip work on the farm: preview, hover and episode clips of farm-linked libraries are made by the
// farm's clip workflows. The planner sends the files that still need clips, new files first; an
// explicit request sends its files at once, forced. Files are marked requested only once the farm
// accepted the run and only when it took them, so a refused run or a skipped file is left to the
// next pass.
#include <set>

#include "base/log.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

namespace {

// Files the planner sends per kind and pass.
constexpr int64_t kClipCandidates = 100;
// Priorities: new files, older files, explicit requests.
constexpr int64_t kNewClips = 0;
constexpr int64_t kOlderClips = -10;
constexpr int64_t kRequestedClips = 10;
// Files added within this span are new.
constexpr auto kNewClipSpan = std::chrono::hours(48);

bool FarmServed(const store::MediaFile& f) {
  return f.salverin_file_id && !f.salverin_file_id->empty();
}

}  // namespace

std::string_view Service::ClipWorkflow(std::string_view kind) {
  if (kind == "preview") return "kavrin-previews";
  if (kind == "clip") return "kavrin-hover-clips";
  if (kind == "episode-clip") return "kavrin-episode-clips";
  return "";
}

base::Status Service::SubmitLinkedClips(const base::Context& ctx,
                                        const std::vector<store::Library>& libraries,
                                        const settings::Settings& s, const Kind& kind) {
  std::string_view workflow = ClipWorkflow(kind.name);
  if (workflow.empty() || !workflows_) return base::Ok();
  bool any = false;
  std::vector<std::string> unlinked;
  for (const store::Library& lib : libraries) {
    if (lib.Linked()) {
      any = true;
    } else {
      unlinked.push_back(lib.id);
    }
  }
  if (!any) return base::Ok();
  std::vector<std::string> excluded = Excluded(libraries, s, kind);
  excluded.insert(excluded.end(), unlinked.begin(), unlinked.end());
  auto found = Candidates(ctx, excluded, kClipCandidates, kind);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return base::Ok();
  std::vector<std::string> ids;
  for (const store::JobCandidate& c : *found) ids.push_back(c.target);
  store::Titles titles(db_);
  auto files = titles.FilesByID(ctx, ids);
  if (!files) return std::unexpected(files.error());
  const base::Time cutoff = Now() - kNewClipSpan;
  std::vector<store::MediaFile> fresh, older;
  for (const store::MediaFile& f : *files) {
    if (!FarmServed(f)) continue;
    (f.created_at > cutoff ? fresh : older).push_back(f);
  }
  if (auto st = RequestClips(ctx, kind.name, workflow, kNewClips, false, fresh); !st) return st;
  return RequestClips(ctx, kind.name, workflow, kOlderClips, false, older);
}

base::Status Service::RequestClips(const base::Context& ctx, std::string_view kind,
                                   std::string_view workflow, int64_t priority, bool force,
                                   const std::vector<store::MediaFile>& files) {
  if (files.empty() || !workflows_) return base::Ok();
  std::vector<std::string> farm_ids, ids;
  for (const store::MediaFile& f : files) {
    if (!FarmServed(f)) continue;
    farm_ids.push_back(*f.salverin_file_id);
    ids.push_back(f.id);
  }
  if (farm_ids.empty()) return base::Ok();
  auto out = workflows_->RunWorkflow(ctx, workflow, farm_ids, priority, force);
  if (!out && base::Is(out.error(), farmclient::ErrWorkflowOff)) {
    base::log::Info(
        "workflow is switched off in salverin",
        {{"workflow", std::string(workflow)}, {"files", static_cast<int64_t>(farm_ids.size())}});
    return base::Ok();
  }
  if (!out) return std::unexpected(out.error());
  // Only what the farm makes or has made is marked requested. A file it skipped for another
  // reason (not probed yet, held, outside the workflow) stays unmarked, so a later pass sends it
  // again instead of waiting out the requested span.
  std::set<std::string, std::less<>> passed;
  for (const farmclient::RunSkip& skip : out->skipped) {
    if (skip.reason != "running" && skip.reason != "current") passed.insert(skip.file_id);
  }
  if (!passed.empty()) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!passed.contains(farm_ids[i])) kept.push_back(ids[i]);
    }
    ids = std::move(kept);
  }
  base::Status marked = base::Ok();
  if (ids.empty()) {
    // Nothing to mark.
  } else if (kind == "preview") {
    marked = store::Derived(db_).MarkPreviewsRequested(ctx, ids);
  } else if (kind == "clip" || kind == "episode-clip") {
    marked = store::MediaRecords(db_).MarkClipsRequested(ctx, ids, kind == "episode-clip");
  }
  if (!marked) return marked;
  base::log::Info("asked salverin for clips",
                  {{"workflow", std::string(workflow)},
                   {"priority", priority},
                   {"force", force},
                   {"queued", static_cast<int64_t>(out->queued.size())},
                   {"raised", static_cast<int64_t>(out->raised.size())},
                   {"skipped", static_cast<int64_t>(out->skipped.size())}});
  return base::Ok();
}

std::pair<std::vector<std::string>, base::Status> Service::RequestLinkedClips(
    const base::Context& ctx, std::string_view kind, std::string_view workflow,
    const std::vector<std::string>& targets) {
  auto split = SplitLinked(ctx, targets);
  if (!split) return {{}, std::unexpected(split.error())};
  if (split->linked.empty()) return {split->rest, base::Ok()};
  std::vector<std::string> ids;
  for (const auto& [id, farm_id] : split->linked) ids.push_back(id);
  store::Titles titles(db_);
  auto files = titles.FilesByID(ctx, ids);
  if (!files) return {{}, std::unexpected(files.error())};
  return {split->rest, RequestClips(ctx, kind, workflow, kRequestedClips, true, *files)};
}

}  // namespace kavrin::jobs
