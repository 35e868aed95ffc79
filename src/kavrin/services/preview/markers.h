// Intro and credits markers: the spans the farm detects are checked and stored per file, never
// over a span a person set; playback reads one file's markers and the API the library's intro
// detection state.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/marker_tasks.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::preview {

// Detected spans that fail the checks; nothing of the call is stored.
inline const base::Sentinel ErrInvalidIntroResults{"invalid intro results"};

// One detected span as the background jobs pass it.
struct IntroResult {
  std::string kind;  // "intro" or "credits"; empty means intro; left out when empty
  std::string file_id;
  double start_s = 0;
  double end_s = 0;
  double confidence = 0;
};
void to_json(nlohmann::json& j, const IntroResult& r);
void from_json(const nlohmann::json& j, IntroResult& r);

// The intro detection state of the library.
struct IntroStatus {
  bool enabled = false;
  int64_t seasons = 0;
  int64_t ready = 0;
  int64_t failed = 0;
  int64_t building = 0;
  int64_t episodes = 0;
};
void to_json(nlohmann::json& j, const IntroStatus& s);

// Whether a span can be stored: a finite, non-negative start and a finite end after it.
bool ValidSpan(double start_s, double end_s);

class Markers {
 public:
  // The repositories' database and the settings (may be null: detection counts as off) must
  // outlive the markers.
  Markers(store::Derived derived, store::FarmTasks tasks, settings::Service* settings);

  // The file's intro or credits span; nothing when it has none or the lookup fails (logged).
  std::optional<store::Intro> Intro(const base::Context& ctx, std::string_view file_id);
  std::optional<store::Intro> Credits(const base::Context& ctx, std::string_view file_id);
  base::Result<preview::IntroStatus> IntroStatus(const base::Context& ctx);
  // Stores a season's detected spans (mode "intros" or "credits"), all or nothing; in mode
  // "intros" the season's intro run becomes ready. The number of the season's episode files.
  base::Result<int64_t> StoreSeason(const base::Context& ctx, std::string_view season_id,
                                    std::string_view mode, const std::vector<IntroResult>& results);
  // Stores the film file's detected credits, or without a result clears them; a manual span
  // stays either way.
  base::Status StoreMovieCredits(const base::Context& ctx, std::string_view file_id,
                                 const std::optional<IntroResult>& result);

 private:
  store::Derived derived_;
  store::FarmTasks tasks_;
  settings::Service* const settings_;
};

}  // namespace kavrin::preview
