// Subtitle extraction on the farm: for files of farm-linked libraries, text subtitle tracks are
// extracted by the server's "kavrin-subtitles" workflow and picture tracks are recognised in
// single tasks (farm_ocr.cpp). The workflow's results come back with the farm's file events and
// are adopted by indexing; this side only sends the work and marks the tracks "extracting", or
// "failed" with the farm's reason.
#include <fmt/format.h>

#include "base/log.h"
#include "kavrin/data/media/info.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::jobs {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// How long the linked-library map is trusted.
constexpr auto kLinkedFresh = seconds(60);
// Priorities of farm work: a track someone waits for, new files, the rest.
constexpr int64_t kWaitedFor = 20;
constexpr int64_t kNewFiles = 0;
constexpr int64_t kOlderFiles = -10;
// Files added within this span are new.
constexpr auto kNewSpan = hours(48);
// The farm's skip of a file its workflow does not match (yet).
constexpr std::string_view kNotMatched = "no_match";
// Candidate tracks the planner sends per pass.
constexpr int64_t kFarmCandidates = 200;

// The subtitle stream of the file with that index; null when there is none.
const media::Stream* SubtitleStream(const store::MediaFile& file, int64_t index) {
  if (!file.probe) return nullptr;
  for (const media::Stream& s : file.probe->streams) {
    if (s.kind == "subtitle" && s.index == index) return &s;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, std::string> Service::LinkedLibraryIDs(const base::Context& ctx) {
  std::lock_guard l(remote_mu_);
  if (linked_ && Now() - linked_at_ < kLinkedFresh) return *linked_;
  store::Libraries libs(db_);
  auto all = libs.ListLibraries(ctx);
  if (!all) {
    base::log::Warn("read libraries", {{"err", all.error()}});
    return linked_.value_or(std::map<std::string, std::string>{});
  }
  std::map<std::string, std::string> fresh;
  for (const store::Library& lib : *all) {
    if (lib.Linked()) fresh[lib.id] = *lib.salverin_id;
  }
  linked_ = fresh;
  linked_at_ = Now();
  return fresh;
}

bool Service::Linked(const base::Context& ctx, const store::MediaFile& file) {
  if (!file.salverin_file_id || file.salverin_file_id->empty() || !FarmSubtitles()) return false;
  return LinkedLibraryIDs(ctx).contains(file.library_id);
}

base::Status Service::RequestTrack(const base::Context& ctx, const store::MediaFile& file,
                                   int64_t index) {
  if (!FarmSubtitles()) return base::Error("salverin is not set up");
  const media::Stream* stream = SubtitleStream(file, index);
  if (!stream) {
    return linked_subs_->FailTrack(ctx, file.id, index,
                                   fmt::format("the file has no subtitle track {}", index));
  }
  if (media::ImageSubtitle(stream->codec)) return RequestOCR(ctx, file, index, kWaitedFor, true);
  return RequestSubtitleFlow(ctx, {file}, {{file.id, {index}}}, kWaitedFor);
}

base::Status Service::RequestSubtitleFlow(
    const base::Context& ctx, const std::vector<store::MediaFile>& files,
    const std::map<std::string, std::vector<int64_t>>& indexes, int64_t priority) {
  std::map<std::string, std::string> server_id;  // farm file id to server file id
  std::vector<std::string> list;
  for (const store::MediaFile& f : files) {
    if (!f.salverin_file_id || f.salverin_file_id->empty()) continue;
    server_id[*f.salverin_file_id] = f.id;
    list.push_back(*f.salverin_file_id);
  }
  static const std::vector<int64_t> kNone;
  auto indexes_of = [&](const std::string& farm_id) -> const std::vector<int64_t>& {
    auto it = indexes.find(server_id[farm_id]);
    return it == indexes.end() ? kNone : it->second;
  };
  bool force = false;
  while (!list.empty()) {
    auto out = workflows_->RunWorkflow(ctx, kSubtitlesWorkflow, list, priority, force);
    if (!out && base::Is(out.error(), farmclient::ErrWorkflowOff)) {
      for (const std::string& farm_id : list) {
        for (int64_t i : indexes_of(farm_id)) {
          if (auto st = linked_subs_->FailTrack(
                  ctx, server_id[farm_id], i, "the subtitle workflow is switched off in salverin");
              !st) {
            return st;
          }
        }
      }
      return base::Ok();
    }
    if (!out) return std::unexpected(out.error());
    std::map<std::string, std::string> skipped;
    for (const farmclient::RunSkip& s : out->skipped) skipped[s.file_id] = s.reason;
    std::vector<std::string> retry;
    for (const std::string& farm_id : list) {
      const std::string& id = server_id[farm_id];
      auto it = skipped.find(farm_id);
      if (it == skipped.end() || it->second == "running") {
        for (int64_t i : indexes_of(farm_id)) {
          if (auto st = linked_subs_->MarkRequested(ctx, id, i); !st) return st;
        }
      } else if (!force && (it->second == "current" || it->second == "failed")) {
        retry.push_back(farm_id);
      } else if (it->second == kNotMatched) {
        // Mostly a file the farm has not probed yet (it holds back files changed in the last
        // minutes): the tracks stay as they are, for a later pass and for the media worker.
        continue;
      } else {
        for (int64_t i : indexes_of(farm_id)) {
          if (auto st =
                  linked_subs_->FailTrack(ctx, id, i, "salverin skipped the file: " + it->second);
              !st) {
            return st;
          }
        }
      }
    }
    base::log::Info("asked salverin for subtitles",
                    {{"files", static_cast<int64_t>(list.size())},
                     {"priority", priority},
                     {"force", force},
                     {"queued", static_cast<int64_t>(out->queued.size())},
                     {"raised", static_cast<int64_t>(out->raised.size())},
                     {"skipped", static_cast<int64_t>(out->skipped.size())}});
    force = true;
    list = std::move(retry);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Service::RequestLinkedSubtitles(
    const base::Context& ctx, const std::vector<std::string>& targets) {
  if (!FarmSubtitles()) return targets;
  std::vector<std::string> kept;
  store::Files files(db_);
  for (const std::string& target : targets) {
    auto parsed = subtitles::ParseTarget(target);
    if (!parsed) return std::unexpected(parsed.error());
    auto file = files.GetFile(ctx, parsed->first);
    if (!file) return std::unexpected(file.error());
    if (!Linked(ctx, *file)) {
      kept.push_back(target);
      continue;
    }
    if (auto st = RequestTrack(ctx, *file, parsed->second); !st) return std::unexpected(st.error());
  }
  return kept;
}

base::Status Service::SubmitLinkedSubtitles(const base::Context& ctx,
                                            const std::vector<store::Library>& libraries,
                                            const settings::Settings& s, const Kind& kind) {
  if (kind.name != "subtitles" || !FarmSubtitles()) return base::Ok();
  bool any = false;
  std::set<std::string> excluded;
  for (const store::Library& lib : libraries) {
    if (lib.Linked()) {
      any = true;
    } else {
      excluded.insert(lib.id);
    }
  }
  if (!any) return base::Ok();
  for (std::string& id : Excluded(libraries, s, kind)) excluded.insert(std::move(id));
  std::vector<store::JobCandidate> found;
  if (auto st = linked_subs_->CandidatesIn(ctx, "salverin", excluded, kFarmCandidates, &found);
      !st) {
    return st;
  }
  if (found.empty()) return base::Ok();
  std::vector<std::string> ids;
  std::map<std::string, std::vector<int64_t>> wanted;
  for (const store::JobCandidate& c : found) {
    auto parsed = subtitles::ParseTarget(c.target);
    if (!parsed) continue;
    auto [it, fresh] = wanted.try_emplace(parsed->first);
    if (fresh) ids.push_back(parsed->first);
    it->second.push_back(parsed->second);
  }
  store::Titles titles(db_);
  auto loaded = titles.FilesByID(ctx, ids);
  if (!loaded) return std::unexpected(loaded.error());
  const base::Time cutoff = Now() - kNewSpan;
  std::vector<store::MediaFile> fresh_files, older_files;
  std::map<std::string, std::vector<int64_t>> text;
  for (const store::MediaFile& f : *loaded) {
    if (!f.salverin_file_id || f.salverin_file_id->empty()) continue;
    const int64_t priority = f.created_at > cutoff ? kNewFiles : kOlderFiles;
    bool picture_sent = false;
    for (int64_t i : wanted[f.id]) {
      const media::Stream* stream = SubtitleStream(f, i);
      if (!stream) continue;
      if (!media::ImageSubtitle(stream->codec)) {
        text[f.id].push_back(i);
        continue;
      }
      // One recognition task per file at a time: later picture tracks wait for a later pass.
      if (picture_sent || !ops_) continue;
      picture_sent = true;
      if (auto st = RequestOCR(ctx, f, i, priority, false); !st) return st;
    }
    if (!text.contains(f.id)) continue;
    (priority == kNewFiles ? fresh_files : older_files).push_back(f);
  }
  for (auto [group, priority] : {std::pair{&fresh_files, kNewFiles}, {&older_files, kOlderFiles}}) {
    if (group->empty()) continue;
    if (auto st = RequestSubtitleFlow(ctx, *group, text, priority); !st) return st;
  }
  return base::Ok();
}

}  // namespace kavrin::jobs
