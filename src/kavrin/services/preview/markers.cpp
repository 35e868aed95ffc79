/*
 * Checks detected intro and credits spans, hands them to the store and reads them back for one
 * file or as library-wide counts. A season's results are sorted into intro and credits lists in
 * memory and written in a single call, so one bad result refuses the whole batch before anything
 * is stored. The season's intro run is finished only after that write has succeeded. Lookups of a
 * single file turn a store error into a logged "nothing", while the storing calls and the status
 * pass errors to the caller.
 */
#include "kavrin/services/preview/markers.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/data/settings/service.h"

namespace kavrin::preview {

void to_json(nlohmann::json& j, const IntroResult& r) {
  j = nlohmann::json::object();
  if (!r.kind.empty()) j["kind"] = r.kind;
  j["file_id"] = r.file_id;
  j["start_s"] = r.start_s;
  j["end_s"] = r.end_s;
  j["confidence"] = r.confidence;
}

// Missing keys fall back to empty or zero. A result without "end_s" therefore parses, but its span
// 0 to 0 is refused later by ValidSpan.
void from_json(const nlohmann::json& j, IntroResult& r) {
  r.kind = j.value("kind", "");
  r.file_id = j.value("file_id", "");
  r.start_s = j.value("start_s", 0.0);
  r.end_s = j.value("end_s", 0.0);
  r.confidence = j.value("confidence", 0.0);
}

void to_json(nlohmann::json& j, const IntroStatus& s) {
  j = {{"enabled", s.enabled}, {"seasons", s.seasons},   {"ready", s.ready},
       {"failed", s.failed},   {"building", s.building}, {"episodes", s.episodes}};
}

// The finite checks also stop an infinite end, which would pass end_s > start_s. A start of 0 is
// allowed; an empty span such as 5 to 5 is not.
bool ValidSpan(double start_s, double end_s) {
  return std::isfinite(start_s) && std::isfinite(end_s) && start_s >= 0 && end_s > start_s;
}

Markers::Markers(store::Derived derived, store::FarmTasks tasks, settings::Service* settings)
    : derived_(derived), tasks_(tasks), settings_(settings) {}

std::optional<store::Intro> Markers::Intro(const base::Context& ctx, std::string_view file_id) {
  auto m = derived_.GetIntro(ctx, file_id);
  if (!m) {
    base::log::Warn("look up intro", {{"file", file_id}, {"err", m.error()}});
    return std::nullopt;
  }
  return *m;
}

std::optional<store::Intro> Markers::Credits(const base::Context& ctx, std::string_view file_id) {
  auto m = derived_.GetMarker(ctx, "credits", file_id);
  if (!m) {
    base::log::Warn("look up credits", {{"file", file_id}, {"err", m.error()}});
    return std::nullopt;
  }
  return *m;
}

base::Result<IntroStatus> Markers::IntroStatus(const base::Context& ctx) {
  auto c = derived_.IntroCounts(ctx);
  if (!c) return std::unexpected(c.error());
  // The preview:: prefix is needed because inside this class the plain name IntroStatus means the
  // method.
  return preview::IntroStatus{.enabled = settings_ != nullptr && settings_->Current().intros.detect,
                              .seasons = c->seasons,
                              .ready = c->ready,
                              .failed = c->failed,
                              .building = c->building,
                              .episodes = c->episodes};
}

base::Result<int64_t> Markers::StoreSeason(const base::Context& ctx, std::string_view season_id,
                                           std::string_view mode,
                                           const std::vector<IntroResult>& results) {
  // Loaded before anything is written, so a failed lookup leaves the markers untouched. Only the
  // number of files is used below.
  auto files = derived_.SeasonEpisodeFiles(ctx, season_id);
  if (!files) return std::unexpected(files.error());
  std::vector<store::Intro> intros, credits;
  for (const IntroResult& r : results) {
    if (r.file_id.empty() || !ValidSpan(r.start_s, r.end_s)) {
      return std::unexpected(ErrInvalidIntroResults.ToError());
    }
    store::Intro m{
        .file_id = r.file_id, .start_s = r.start_s, .end_s = r.end_s, .confidence = r.confidence};
    // An empty kind passes as an intro here but is refused in mode "credits". An unknown mode is
    // refused at the first result.
    if (mode == "intros" && (r.kind.empty() || r.kind == "intro")) {
      intros.push_back(std::move(m));
    } else if (mode == "credits" && r.kind == "credits") {
      credits.push_back(std::move(m));
    } else {
      return std::unexpected(ErrInvalidIntroResults.ToError());
    }
  }
  // Nothing was written up to here, so the early returns in the loop leave no partial season
  // behind.
  if (auto st = derived_.SetMarkers(ctx, "", intros, credits); !st) {
    return std::unexpected(st.error());
  }
  const auto count = static_cast<int64_t>(files->size());
  // Finished after the markers are stored, so a failed write does not leave the run marked ready.
  // An empty result list gets here too and still completes the run.
  if (mode == "intros") {
    if (auto st = tasks_.FinishIntroRun(ctx, season_id, count); !st) {
      return std::unexpected(st.error());
    }
  }
  base::log::Info("markers stored", {{"season", season_id},
                                     {"mode", mode},
                                     {"intros", static_cast<int64_t>(intros.size())},
                                     {"credits", static_cast<int64_t>(credits.size())}});
  return count;
}

base::Status Markers::StoreMovieCredits(const base::Context& ctx, std::string_view file_id,
                                        const std::optional<IntroResult>& result) {
  // No result means that detection found no credits, so an earlier detected span is cleared.
  if (!result) return derived_.ClearDetectedMarker(ctx, "credits", file_id);
  if (!ValidSpan(result->start_s, result->end_s)) {
    return std::unexpected(ErrInvalidIntroResults.ToError());
  }
  // The span goes under the file_id argument; the file and kind inside the result are not looked
  // at.
  return derived_.SetMarkers(ctx, "", {},
                             {store::Intro{.file_id = std::string(file_id),
                                           .start_s = result->start_s,
                                           .end_s = result->end_s,
                                           .confidence = result->confidence}});
}

}  // namespace kavrin::preview
