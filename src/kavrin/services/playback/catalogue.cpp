// What a catalogue without titles, markers or editions answers.
#include "kavrin/data/store/errors.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

// Gives the fallback answers of a catalogue that holds no library data. A file's title is the base
// name of its path. Movie, episode and show lookups fail with ErrNotFound, while up-next, marker,
// item and analysis queries succeed with an empty optional, and lists come back empty, so a caller
// can tell "nothing recorded" from a failed lookup. AsEpisode accepts an empty episode id or the
// id the file already carries, and leaves the file as it is; for a file with episode_id "e1", both
// "" and "e1" pass and "e2" gets ErrNotFound. SetUserEdition reports success and stores nothing,
// so a later TitleEditions still returns an empty list. The methods share no state and can be
// called in any order, and their context argument is ignored.
store::PlayableTitle Catalogue::TitleFor(const base::Context&, const store::MediaFile& f) {
  return store::PlayableTitle{.title = BaseName(f.path)};
}

base::Status Catalogue::AsEpisode(const base::Context&, store::MediaFile* f,
                                  std::string_view episode_id) {
  if (episode_id.empty() || f->episode_id == episode_id) return base::Ok();
  return std::unexpected(base::Error(store::ErrNotFound));
}

base::Result<std::optional<store::ItemRef>> Catalogue::ItemOf(const base::Context&,
                                                              const store::MediaFile&) {
  return std::optional<store::ItemRef>();
}

base::Result<store::Movie> Catalogue::GetMovie(const base::Context&, std::string_view) {
  return store::ErrNotFound;
}

base::Result<store::Episode> Catalogue::GetEpisode(const base::Context&, std::string_view) {
  return store::ErrNotFound;
}

base::Result<store::Show> Catalogue::GetShow(const base::Context&, std::string_view) {
  return store::ErrNotFound;
}

base::Result<std::optional<store::UpNextPreference>> Catalogue::UpNext(const base::Context&,
                                                                       std::string_view) {
  return std::optional<store::UpNextPreference>();
}

base::Result<std::optional<Catalogue::Marker>> Catalogue::MarkerOf(const base::Context&,
                                                                   std::string_view,
                                                                   std::string_view) {
  return std::optional<Marker>();
}

base::Result<std::optional<store::AnalysisRow>> Catalogue::Analysis(const base::Context&,
                                                                    std::string_view) {
  return std::optional<store::AnalysisRow>();
}

base::Result<store::TitleEditionList> Catalogue::TitleEditions(const base::Context&,
                                                               const store::MediaFile&) {
  return store::TitleEditionList{};
}

base::Status Catalogue::SetUserEdition(const base::Context&, std::string_view, std::string_view,
                                       std::string_view, std::string_view) {
  return base::Ok();
}

base::Result<std::vector<store::Episode>> Catalogue::ShowEpisodes(const base::Context&,
                                                                  std::string_view) {
  return std::vector<store::Episode>();
}

base::Result<std::vector<store::MediaFile>> Catalogue::ShowFiles(const base::Context&,
                                                                 std::string_view) {
  return std::vector<store::MediaFile>();
}

}  // namespace kavrin::playback
