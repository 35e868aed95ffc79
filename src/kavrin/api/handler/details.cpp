// Title pages: everything a film's or a series' page shows for the requesting profile.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/api/handler/catalogue.h"
#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/api/handler/playback.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/sorting.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using Json = nlohmann::ordered_json;

namespace {

// The pointer leads into the map and is good only while that map lives, so callers keep the
// ClipIndex in a local variable. Null stands for a title without a clip.
const store::ClipFile* FindClip(const std::map<std::string, store::ClipFile>& m,
                                const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Trims both ends, so that "/media/tv/" and "media/tv" compare as equal.
std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The folder of a file relative to the library folder: "" at the top, the relative folder below
// it, nothing when the file lies elsewhere.
std::optional<std::string> FolderOf(std::string_view library, std::string_view path) {
  // With library "/tv/" and path "/tv/Show/S1/e1.mkv", dir becomes "tv/Show/S1" and root "tv",
  // which gives "Show/S1". A path without a slash has the empty folder.
  size_t slash = path.rfind('/');
  std::string_view dir = StripSlashes(slash == std::string_view::npos ? "" : path.substr(0, slash));
  std::string_view root = StripSlashes(library);
  if (dir == root) return std::string();
  // The slash test keeps a sibling out: "tv2/Show" starts with "tv", but its character at index 2
  // is '2'. The size test comes first so that this index is in range.
  if (dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/') {
    return std::string(dir.substr(root.size() + 1));
  }
  return std::nullopt;
}

// The trailer of a series: its first probed extra of the category "Trailers", else its online
// trailer key.
std::optional<Json> TrailerOf(const store::Show& show,
                              const std::vector<store::MediaFile>& extras) {
  // The first match in the order of the list wins. Extras without a probe are passed over, and a
  // local file goes before the online key.
  for (const auto& f : extras) {
    if (f.probe && f.extra_category && *f.extra_category == "Trailers") {
      return Json{{"file_id", f.id}};
    }
  }
  if (show.trailer_key && !show.trailer_key->empty()) {
    return Json{{"youtube_key", *show.trailer_key}};
  }
  return std::nullopt;
}

}  // namespace

// An empty name covers both a missing registry and an agent the registry doesn't know, so the page
// is still served.
std::string CatalogueModule::AgentName(std::string_view agent) const {
  if (!deps_.agents) return "";
  metadata::Agent* a = deps_.agents->Get(agent);
  return a == nullptr ? "" : a->Name();
}

// Passes on the ids alone, and does nothing without the hook or without files.
void CatalogueModule::WarmSheets(const std::vector<store::MediaFile>& files) {
  if (!deps_.warm_sheets || files.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const auto& f : files) ids.push_back(f.id);
  deps_.warm_sheets(ids);
}

// Collects everything first and writes the body once at the end. A failed lookup answers with its
// own error and ends the request, so no half-filled page is sent; the preview lookup is the
// exception.
void CatalogueModule::HandleMovieDetails(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  std::string id = r.PathValue("id");
  std::string user = gate_.UserID(r);
  auto movie = deps_.repos.titles.GetMovie(ctx, id);
  if (!movie) return WriteError(w, movie.error());
  auto files = deps_.repos.titles.MovieFiles(ctx, id);
  if (!files) return WriteError(w, files.error());
  auto extras = deps_.repos.titles.Extras(ctx, "movie_id", id);
  if (!extras) return WriteError(w, extras.error());
  // Not a real file: only the kind and the film's id are filled in, as the key under which
  // FileProgress looks up this user's progress.
  store::MediaFile of_movie;
  of_movie.kind = "movie";
  of_movie.movie_id = id;
  auto progress = deps_.repos.progress.FileProgress(ctx, user, of_movie);
  if (!progress) return WriteError(w, progress.error());
  std::string preview;
  // A failure here is only logged, and the page goes out with empty preview addresses.
  if (auto p = deps_.repos.derived.MoviePreviewFile(ctx, id); p) {
    preview = *p;
  } else {
    base::log::Warn("look up preview", {{"movie", id}, {"err", p.error().Message()}});
  }
  WarmSheets(*files);
  auto listed = deps_.repos.viewing.InWatchlist(ctx, user, "movie", id);
  if (!listed) return WriteError(w, listed.error());
  store::ClipIndex clips = ClipIndex(ctx);
  auto [clip_url, clip_hevc_url] = ClipURLs(FindClip(clips.movies, id));
  auto editions = deps_.repos.titles.MovieEditions(ctx, id);
  if (!editions) return WriteError(w, editions.error());
  // Needs the editions just read, so it has to follow them.
  auto selected = SelectedEdition(ctx, user, id, *editions);
  if (!selected) return WriteError(w, selected.error());

  Json file_views = Json::array();
  for (const auto& f : *files) file_views.push_back(Json(ToFileView(ctx, f)));
  Json extra_views = Json::array();
  for (const auto& f : *extras) extra_views.push_back(Json(ToFileView(ctx, f)));
  std::string preview_url, preview_hevc_url;
  // A preview is offered once it can be played: the catalogue's ready row alone may name a clip
  // that is not there.
  if (!preview.empty() && (!deps_.preview_has || deps_.preview_has(preview, ""))) {
    preview_url = std::string(kPrefix) + "/previews/" + preview + ".mp4";
    // The HEVC address is given only when the hook confirms that variant. Without a hook the plain
    // .mp4 address is offered on the strength of the catalogue row alone.
    if (deps_.preview_has && deps_.preview_has(preview, "hevc")) {
      preview_hevc_url = std::string(kPrefix) + "/previews/" + preview + ".hevc.mp4";
    }
  }

  Json body;
  body["movie"] = *movie;
  body["files"] = std::move(file_views);
  body["extras"] = std::move(extra_views);
  body["editions"] = *editions;
  body["edition_selected"] = *selected;
  // No stored progress is a normal case and comes out as null, with the key still present.
  body["progress"] = *progress ? Json(**progress) : Json(nullptr);
  body["preview_url"] = preview_url;
  body["preview_hevc_url"] = preview_hevc_url;
  body["clip_url"] = clip_url;
  body["clip_hevc_url"] = clip_hevc_url;
  body["in_watchlist"] = *listed;
  body["agent_name"] = AgentName(movie->agent);
  ReplyJSON(w, 200, body);
}

// Builds the page season by season, then adds what belongs to the whole series. As on the film
// page, a failed lookup ends the request with its error; a series without a library is the one
// miss that is tolerated.
void CatalogueModule::HandleShowDetails(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  std::string id = r.PathValue("id");
  std::string user = gate_.UserID(r);
  auto show = deps_.repos.titles.GetShow(ctx, id);
  if (!show) return WriteError(w, show.error());

  // The sort of the series' library, else the defaults of the page its source belongs to.
  store::LibrarySort sort;
  std::optional<store::Library> library;
  if (auto lib = deps_.repos.libraries.ShowLibrary(ctx, id); lib) {
    sort = sorting::Resolve(lib->kind, lib->sort);
    // Moved only after kind and sort have been read from it for the line above.
    library = std::move(*lib);
  } else if (base::Is(lib.error(), store::ErrNotFound)) {
    sort = sorting::Defaults(PageOfSource(show->source));
  } else {
    return WriteError(w, lib.error());
  }
  // Folder paths belong to series made from folders only.
  if (show->source != "folder") library.reset();

  auto seasons = deps_.repos.titles.ShowSeasons(ctx, id, sort.seasons);
  if (!seasons) return WriteError(w, seasons.error());
  auto progress = deps_.repos.progress.ShowProgress(ctx, user, id);
  if (!progress) return WriteError(w, progress.error());
  store::ClipIndex clips = ClipIndex(ctx);

  Json season_views = Json::array();
  std::vector<store::MediaFile> gathered;
  for (const auto& season : *seasons) {
    // The order of the episodes comes from the resolved sort, as the order of the seasons did
    // above.
    auto episodes = deps_.repos.titles.SeasonEpisodes(ctx, id, season.season_number, sort.episodes);
    if (!episodes) return WriteError(w, episodes.error());
    auto files = deps_.repos.titles.SeasonFiles(ctx, id, season.season_number);
    if (!files) return WriteError(w, files.error());
    std::map<std::string, Json> views;
    // The pointers lead into this season's files, so that list must stay unchanged until the
    // episode loop is done.
    std::map<std::string, const store::MediaFile*> largest;
    for (const auto& f : *files) {
      // A file tied to no episode is shown under none, yet it is still gathered below for
      // WarmSheets.
      if (!f.episode_id) continue;
      auto& list = views[*f.episode_id];
      if (list.is_null()) list = Json::array();
      list.push_back(Json(ToFileView(ctx, f)));
      // try_emplace keeps the first file listed for an episode and ignores later ones; the folder
      // shown is that file's.
      largest.try_emplace(*f.episode_id, &f);
    }
    Json episode_views = Json::array();
    for (const auto& e : *episodes) {
      Json ev = e;
      auto v = views.find(e.id);
      // An episode without files gets an empty array, so "files" is always there, whereas
      // progress, folder_path and the clip addresses are left out when there is nothing to give.
      ev["files"] = v == views.end() ? Json::array() : std::move(v->second);
      if (auto p = progress->find(e.id); p != progress->end()) ev["progress"] = p->second;
      if (auto f = largest.find(e.id); library && f != largest.end()) {
        // An empty folder is still written, as it means the top of the library. Only a file
        // outside the library leaves the key out.
        if (auto folder = FolderOf(library->path, f->second->path)) ev["folder_path"] = *folder;
      }
      auto [clip_url, clip_hevc_url] = ClipURLs(FindClip(clips.episodes, e.id));
      if (!clip_url.empty()) ev["clip_url"] = clip_url;
      if (!clip_hevc_url.empty()) ev["clip_hevc_url"] = clip_hevc_url;
      episode_views.push_back(std::move(ev));
    }
    Json sv = season;
    sv["episodes"] = std::move(episode_views);
    season_views.push_back(std::move(sv));
    // Copies the files, because this season's list ends with the loop pass while WarmSheets needs
    // them all afterwards.
    gathered.insert(gathered.end(), files->begin(), files->end());
  }
  WarmSheets(gathered);

  auto extras = deps_.repos.titles.Extras(ctx, "show_id", id);
  if (!extras) return WriteError(w, extras.error());
  auto listed = deps_.repos.viewing.InWatchlist(ctx, user, "show", id);
  if (!listed) return WriteError(w, listed.error());
  auto [clip_url, clip_hevc_url] = ClipURLs(FindClip(clips.shows, id));
  auto editions = deps_.repos.titles.ShowEditions(ctx, id);
  if (!editions) return WriteError(w, editions.error());
  auto selected = SelectedEdition(ctx, user, id, *editions);
  if (!selected) return WriteError(w, selected.error());

  // The next episode over the whole series, specials last.
  Json next = nullptr;
  // Without a playback part next_episode stays null. NextUp gets lists read for the whole series,
  // not the per-season ones above, together with the progress and the selected edition, so it must
  // come after both.
  if (deps_.playback) {
    auto all_episodes = deps_.repos.titles.ShowEpisodes(ctx, id);
    if (!all_episodes) return WriteError(w, all_episodes.error());
    auto all_files = deps_.repos.titles.ShowFiles(ctx, id);
    if (!all_files) return WriteError(w, all_files.error());
    next = deps_.playback->NextUp(*all_episodes, *all_files, *progress, *selected, *editions,
                                  show->source);
  }

  Json extra_views = Json::array();
  for (const auto& f : *extras) extra_views.push_back(Json(ToFileView(ctx, f)));

  Json body;
  body["show"] = *show;
  body["seasons"] = std::move(season_views);
  body["extras"] = std::move(extra_views);
  body["editions"] = *editions;
  body["edition_selected"] = *selected;
  body["sort"] = sort;
  body["clip_url"] = clip_url;
  body["clip_hevc_url"] = clip_hevc_url;
  body["in_watchlist"] = *listed;
  body["next_episode"] = std::move(next);
  // The key is absent when there is neither a local trailer nor an online one.
  if (auto trailer = TrailerOf(*show, *extras)) body["trailer"] = std::move(*trailer);
  // For other sources and agents the key is left out altogether, while the film page always
  // carries it.
  if (show->source == "tmdb" || show->agent == "local") {
    body["agent_name"] = AgentName(show->agent);
  }
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
