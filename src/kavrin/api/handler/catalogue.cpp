// The catalogue module's route table, and the film and series lists: every title with a live
// file, as the requesting profile sees it, in the page's sort with its filters, and the filter
// values the page offers.
#include "kavrin/api/handler/catalogue.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/sorting.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr std::array<std::string_view, 6> kBrowseSorts = {"title", "year",    "released",
                                                          "added", "updated", "rating"};

bool IsBrowseSort(std::string_view s) {
  return std::find(kBrowseSorts.begin(), kBrowseSorts.end(), s) != kBrowseSorts.end();
}

std::vector<std::string> NonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

const store::ClipFile* Find(const std::map<std::string, store::ClipFile>& m,
                            const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// The list reply, written straight to text: a JSON tree of every entry would cost more than
// the queries. The keys come in byte order, as in every other reply.
void WriteList(ResponseWriter& w, std::vector<store::MovieSummary>& items,
               const std::map<std::string, store::ClipFile>& clips, const store::LibrarySort& sort,
               const store::Browse& browse, const store::BrowseFacets& facets) {
  std::string body = "{\"browse\":" + base::JsonCompact(nlohmann::json(browse)) +
                     ",\"facets\":" + base::JsonCompact(nlohmann::json(facets)) + ",\"items\":[";
  body.reserve(body.size() + items.size() * 200);
  for (size_t i = 0; i < items.size(); ++i) {
    auto& m = items[i];
    std::tie(m.clip_url, m.clip_hevc_url) = ClipURLs(Find(clips, m.id));
    if (i > 0) body += ',';
    store::AppendJSON(body, m);
  }
  body += "],\"sort\":" + base::JsonCompact(nlohmann::json(sort)) +
          ",\"total\":" + std::to_string(items.size()) + "}\n";
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::pair<std::string, std::string> ClipURLs(const store::ClipFile* clip) {
  if (clip == nullptr || clip->file_id.empty()) return {};
  std::string base = std::string(kPrefix) + "/clips/" + clip->file_id;
  return {base + ".mp4", clip->hevc ? base + ".hevc.mp4" : std::string()};
}

std::pair<std::string, std::string> SpotlightClipURLs(const store::ClipFile* clip) {
  if (clip == nullptr || clip->file_id.empty() || !clip->spotlight) return ClipURLs(clip);
  std::string base = std::string(kPrefix) + "/clips/" + clip->file_id;
  return {base + ".spot.mp4", clip->spotlight_hevc ? base + ".spot.hevc.mp4" : std::string()};
}

std::string_view PageOfSource(std::string_view source) {
  if (source == "folder") return "videos";
  if (source == "youtube") return "youtube";
  return "shows";
}

ModuleFactory CatalogueRoutes(CatalogueDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<CatalogueModule>(gate, deps);
  };
}

CatalogueModule::CatalogueModule(Gate& gate, CatalogueDeps deps)
    : gate_(gate), deps_(std::move(deps)) {}

void CatalogueModule::Mount(Routes& routes) {
  using M = CatalogueModule;
  using G = Gate;
  routes.Add<M>(
      this,
      {
          // Lists and the profile's watch state.
          {"GET", "/movies", {&G::WithProfile}, &M::HandleMovies},
          {"GET", "/shows", {&G::WithProfile}, &M::HandleShows},
          {"PUT", "/files/{id}/progress", {&G::WithProfile, &G::RequireJSON}, &M::HandleProgress},
          {"PUT",
           "/movies/{id}/watched",
           {&G::WithProfile, &G::RequireJSON},
           &M::HandleMovieWatched},
          {"PUT",
           "/episodes/{id}/watched",
           {&G::WithProfile, &G::RequireJSON},
           &M::HandleEpisodeWatched},
          {"PUT", "/shows/{id}/watched", {&G::WithProfile, &G::RequireJSON}, &M::HandleShowWatched},
          {"DELETE", "/movies/{id}/progress", {&G::WithProfile}, &M::HandleClearMovieProgress},
          {"DELETE", "/episodes/{id}/progress", {&G::WithProfile}, &M::HandleClearEpisodeProgress},
          {"DELETE", "/shows/{id}/progress", {&G::WithProfile}, &M::HandleClearShowProgress},
          // Editions.
          {"PUT",
           "/movies/{id}/edition",
           {&G::WithProfile, &G::RequireJSON},
           &M::HandleSetMovieEdition},
          {"PUT",
           "/shows/{id}/edition",
           {&G::WithProfile, &G::RequireJSON},
           &M::HandleSetShowEdition},
          {"PUT", "/files/{id}/edition", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleSetEdition},
          // The folder view of a videos library.
          {"GET", "/libraries/{id}/videos", {&G::WithProfile}, &M::HandleLibraryVideos},
          // Title pages.
          {"GET", "/movies/{id}", {&G::WithProfile}, &M::HandleMovieDetails},
          {"GET", "/shows/{id}", {&G::WithProfile}, &M::HandleShowDetails},
      });
}

base::Result<store::LibrarySort> CatalogueModule::KindSort(const base::Context& ctx,
                                                           std::string_view kind) {
  auto libs = deps_.repos.libraries.ListLibraries(ctx);
  if (!libs) return std::unexpected(libs.error());
  return sorting::ForKind(*libs, kind);
}

base::Result<store::Browse> CatalogueModule::BrowseFor(Request& r, std::string_view page,
                                                       const std::string& sort,
                                                       const std::string& order) {
  store::Browse b;
  b.sort = IsBrowseSort(sort) ? sort : "title";
  b.order = order == "desc" ? "desc" : "asc";

  base::http::Values q = r.url.Query();
  if (q.Get("saved") != "0") {
    auto saved = deps_.repos.browsing.SavedBrowse(r.Ctx(), gate_.UserID(r), page);
    if (!saved) {
      if (!base::Is(saved.error(), store::ErrNotFound)) return std::unexpected(saved.error());
    } else if (*saved) {
      b = std::move(**saved);
    }
  }

  if (auto v = q.Get("sort"); !v.empty()) b.sort = v;
  if (auto v = q.Get("order"); !v.empty()) b.order = v;
  if (q.Has("genre")) b.genres = NonEmpty(q.All("genre"));
  if (q.Has("rating")) b.ratings = NonEmpty(q.All("rating"));
  if (q.Has("watched")) b.watched = q.Get("watched");
  if (q.Has("decade")) {
    b.decade.reset();
    if (auto v = q.Get("decade"); !v.empty()) {
      auto d = ParseInt(v);
      if (!d) return std::unexpected(base::WithDetail(ErrBadRequest, "decade must be a year"));
      b.decade = *d;
    }
  }
  if (auto st = store::Validate(b); !st) {
    return std::unexpected(base::WithDetail(ErrBadRequest, st.error().Message()));
  }
  return b;
}

store::ClipIndex CatalogueModule::ClipIndex(const base::Context& ctx) {
  auto idx = deps_.clips ? deps_.clips(ctx) : deps_.repos.media_records.Clips(ctx);
  if (!idx) {
    // A list never fails for want of hover clips.
    base::log::Warn("load clip index", {{"err", idx.error().Message()}});
    return {};
  }
  return std::move(*idx);
}

void CatalogueModule::HandleMovies(ResponseWriter& w, Request& r) {
  auto sort = KindSort(r.Ctx(), "movies");
  if (!sort) return WriteError(w, sort.error());
  auto browse = BrowseFor(r, "movies", sort->items, sort->items_order);
  if (!browse) return WriteError(w, browse.error());
  auto items = deps_.repos.browsing.ListMovies(r.Ctx(), gate_.UserID(r), *browse);
  if (!items) return WriteError(w, items.error());
  // An unfiltered grid holds every title the facets are read from.
  auto facets = store::Filtered(*browse) ? deps_.repos.browsing.MovieFacets(r.Ctx())
                                         : store::FacetsOf(*items);
  if (!facets) return WriteError(w, facets.error());
  store::ClipIndex clips = ClipIndex(r.Ctx());
  WriteList(w, *items, clips.movies, *sort, *browse, *facets);
}

void CatalogueModule::HandleShows(ResponseWriter& w, Request& r) {
  std::string source = r.url.Query().Get("source");
  if (source.empty()) source = "tmdb";
  std::string page(PageOfSource(source));
  auto sort = KindSort(r.Ctx(), page);
  if (!sort) return WriteError(w, sort.error());
  auto browse = BrowseFor(r, page, sort->items, sort->items_order);
  if (!browse) return WriteError(w, browse.error());
  auto items = deps_.repos.browsing.ListShows(r.Ctx(), gate_.UserID(r), source, *browse);
  if (!items) return WriteError(w, items.error());
  // An unfiltered grid holds every title the facets are read from.
  auto facets = store::Filtered(*browse) ? deps_.repos.browsing.ShowFacets(r.Ctx(), source)
                                         : store::FacetsOf(*items);
  if (!facets) return WriteError(w, facets.error());
  store::ClipIndex clips = ClipIndex(r.Ctx());
  WriteList(w, *items, clips.shows, *sort, *browse, *facets);
}

}  // namespace kavrin::handler
