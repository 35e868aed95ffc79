// The episodes after the one playing, and the task that readies their trick-play and chapter
// sheets before the viewer gets there.
#include "base/log.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace {

// How many episodes after the playing one get their sheets readied.
constexpr int kAhead = 3;

// Both ids must be present and not empty; Service::Upcoming dereferences show_id on the strength
// of this check.
bool IsEpisode(const store::MediaFile& f) {
  return f.kind == "episode" && f.show_id && !f.show_id->empty() && f.episode_id &&
         !f.episode_id->empty();
}

}  // namespace

std::vector<std::string> Upcoming(const std::vector<store::Episode>& episodes,
                                  const std::vector<store::MediaFile>& files, int count,
                                  const store::MediaFile& file) {
  std::vector<std::string> out;
  const store::MediaFile* current = &file;
  for (int i = 0; i < count; ++i) {
    // Each step starts from the file found in the step before, so the edition playing can
    // influence the whole walk.
    auto next = ResolveNext(episodes, files, {}, *current);
    if (!next) break;
    out.push_back(next->file_id);
    const store::MediaFile* found = nullptr;
    for (const auto& f : files) {
      if (f.id == next->file_id) {
        found = &f;
        break;
      }
    }
    // The id has already been added, but without its file there is nothing to step on from.
    if (found == nullptr) break;
    current = found;
  }
  return out;
}

std::vector<std::string> Service::Upcoming(const base::Context& ctx, int count,
                                           const store::MediaFile& f) {
  if (!IsEpisode(f)) return {};
  auto episodes = opts_.catalogue->ShowEpisodes(ctx, *f.show_id);
  // A catalogue failure gives an empty list, so Prioritize still handles the playing file.
  if (!episodes) return {};
  auto files = opts_.catalogue->ShowFiles(ctx, *f.show_id);
  if (!files) return {};
  // Qualified because the member of the same name hides the free function.
  return playback::Upcoming(*episodes, *files, count, f);
}

void Service::Prioritize(const store::MediaFile& f) {
  if (opts_.jobs == nullptr && !opts_.warm_sheets) return;
  // The task may outlive the caller, so it copies the file and takes its context from life_, not
  // from a request.
  prioritizing_.Go([this, file = f] {
    auto [ctx, cancel] = base::WithTimeout(life_, kPrioritizeLimit);
    // The playing file goes first, then up to three more: a film gives a list of one.
    std::vector<std::string> ids = {file.id};
    for (auto& id : Upcoming(ctx, kAhead, file)) ids.push_back(std::move(id));
    if (opts_.warm_sheets) opts_.warm_sheets(ids);
    if (opts_.jobs != nullptr) {
      if (auto st = opts_.jobs->Prioritize(ctx, ids); !st) {
        base::log::Warn("prioritize thumbnails", {{"file", file.id}, {"err", st.error()}});
      }
    }
    cancel();
  });
}

void Service::WaitPrioritizing() { prioritizing_.Wait(); }

}  // namespace kavrin::playback
