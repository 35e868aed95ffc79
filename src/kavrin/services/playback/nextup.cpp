// Which episode comes next: after the one playing, and when a profile opens a series.
#include <nlohmann/json.hpp>

#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace {

// A progress position from which an unfinished episode counts as started.
constexpr double kResumeFrom = 5.0;

// The probed files of each episode, in the order of the file list.
std::map<std::string, std::vector<const store::MediaFile*>> Playable(
    const std::vector<store::MediaFile>& files) {
  // The pointers lead into files, which must outlive the map and not be changed meanwhile. An
  // episode gets an entry only together with its first file, so no list in the map is empty.
  std::map<std::string, std::vector<const store::MediaFile*>> out;
  for (const auto& f : files) {
    // Files without a description or an episode cannot be played as a next episode.
    if (!f.probe || !f.episode_id || f.episode_id->empty()) continue;
    out[*f.episode_id].push_back(&f);
  }
  return out;
}

// The empty string stands for a file without an edition, and matches an option whose id is empty.
std::string EditionOf(const store::MediaFile& f) { return f.edition.value_or(""); }

// The episode's file for the wanted edition, else the most common edition's, else the first.
NextEpisode Choose(const store::Episode& e, const std::vector<const store::MediaFile*>& candidates,
                   std::string_view wanted, const std::vector<store::EditionOption>& options) {
  const store::MediaFile* pick = nullptr;
  for (const auto* f : candidates) {
    if (EditionOf(*f) == wanted) {
      pick = f;
      break;
    }
  }
  // The first option is taken as the most common edition, so the order of options matters.
  if (pick == nullptr && !options.empty()) {
    for (const auto* f : candidates) {
      if (EditionOf(*f) == options.front().id) {
        pick = f;
        break;
      }
    }
  }
  // Needs at least one candidate, which lists from Playable guarantee.
  if (pick == nullptr) pick = candidates.front();
  NextEpisode n{.episode = e, .file_id = pick->id};
  // With a single edition or none there is nothing to tell apart, so both fields keep their
  // defaults. With two, wanting "Director's Cut" and finding only a file without an edition gives
  // "Standard" and fallback.
  if (options.size() > 1) {
    std::string ed = EditionOf(*pick);
    n.edition = ed.empty() ? "Standard" : ed;
    n.fallback = ed != wanted;
  }
  return n;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NextEpisode& v) {
  // Has to come first: it replaces the whole object, and the keys below are added to it.
  j = v.episode;
  j["file_id"] = v.file_id;
  j["show_source"] = v.show_source;
  if (!v.edition.empty()) j["edition"] = v.edition;
  if (v.fallback) j["fallback"] = true;
  if (v.resume_s != 0) j["resume_s"] = v.resume_s;
}

std::optional<NextEpisode> ResolveNext(const std::vector<store::Episode>& episodes,
                                       const std::vector<store::MediaFile>& files,
                                       const std::vector<store::EditionOption>& options,
                                       const store::MediaFile& current) {
  if (!current.episode_id || current.episode_id->empty()) return std::nullopt;
  // If the current episode is not in the list, i ends at its size, the loop below never runs and
  // nothing comes next.
  size_t i = 0;
  while (i < episodes.size() && episodes[i].id != *current.episode_id) ++i;
  auto playable = Playable(files);
  for (size_t j = i + 1; j < episodes.size(); ++j) {
    auto it = playable.find(episodes[j].id);
    // Stops at a gap instead of jumping over it, so an episode is never skipped unseen.
    // ResolveNextUp differs here and does pass over it.
    if (it == playable.end()) return std::nullopt;
    NextEpisode n = Choose(episodes[j], it->second, EditionOf(current), options);
    // A further episode of the file that plays has been seen with it: the next comes after.
    if (n.file_id == current.id) continue;
    return n;
  }
  return std::nullopt;
}

std::optional<NextEpisode> ResolveNextUp(
    const std::vector<store::Episode>& episodes, const std::vector<store::MediaFile>& files,
    const std::map<std::string, store::WatchProgress>& progress, std::string_view wanted,
    const std::vector<store::EditionOption>& options) {
  auto playable = Playable(files);
  auto has_file = [&](const store::Episode& e) { return playable.contains(e.id); };
  auto progress_of = [&](const store::Episode& e) -> const store::WatchProgress* {
    auto it = progress.find(e.id);
    return it == progress.end() ? nullptr : &it->second;
  };

  // The first started episode wins and stays, while last_completed moves on to the last finished
  // one in play order. A started episode without a playable file is not chosen.
  std::optional<size_t> chosen;
  std::optional<size_t> last_completed;
  for (size_t i = 0; i < episodes.size(); ++i) {
    const store::WatchProgress* p = progress_of(episodes[i]);
    if (p == nullptr) continue;
    if (p->completed) {
      last_completed = i;
    } else if (p->position_s >= kResumeFrom && !chosen && has_file(episodes[i])) {
      chosen = i;
    }
  }
  if (!chosen && !episodes.empty()) {
    // Starts after the last finished episode and goes round the list once. With four episodes and
    // the last one finished, start is 4 and 4 % 4 leads back to the first.
    size_t start = last_completed ? *last_completed + 1 : 0;
    for (size_t k = 0; k < episodes.size(); ++k) {
      size_t i = (start + k) % episodes.size();
      const store::WatchProgress* p = progress_of(episodes[i]);
      // An episode left before 5 s counts as not finished, so it can be found here.
      if ((p == nullptr || !p->completed) && has_file(episodes[i])) {
        chosen = i;
        break;
      }
    }
  }
  // Reached when every playable episode is finished: the series begins again with the first
  // playable one.
  if (!chosen) {
    for (size_t i = 0; i < episodes.size(); ++i) {
      if (has_file(episodes[i])) {
        chosen = i;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;

  const store::Episode& e = episodes[*chosen];
  // Each way of setting chosen has checked has_file, so the lookup finds an entry and does not add
  // an empty list.
  NextEpisode n = Choose(e, playable[e.id], wanted, options);
  // A finished episode, or one left before 5 s, is offered from its beginning.
  if (const store::WatchProgress* p = progress_of(e);
      p != nullptr && !p->completed && p->position_s >= kResumeFrom) {
    n.resume_s = p->position_s;
  }
  return n;
}

}  // namespace kavrin::playback
