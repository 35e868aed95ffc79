// The catalogue module's route table, and the film and series lists: every title with a live
// file, as the requesting profile sees it, in the page's sort with its filters, and the filter
// values the page offers.
#include "kavrin/api/handler/catalogue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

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

// Whether the title passes the browse's filters; the profile's watched mark is given.
bool Passes(const store::GridTitle& t, bool watched, const store::Browse& b) {
  const store::MovieSummary& m = t.entry;
  if (!b.genres.empty()) {
    bool any = std::any_of(m.genres.begin(), m.genres.end(), [&](const std::string& g) {
      return std::find(b.genres.begin(), b.genres.end(), g) != b.genres.end();
    });
    if (!any) return false;
  }
  if (b.decade && (!m.year || *m.year < *b.decade || *m.year >= *b.decade + 10)) return false;
  if (b.watched == "watched" && !watched) return false;
  if (b.watched == "unwatched" && watched) return false;
  if (!b.ratings.empty() && (!t.certification || std::find(b.ratings.begin(), b.ratings.end(),
                                                           *t.certification) == b.ratings.end())) {
    return false;
  }
  return true;
}

// A profile's state of one title.
struct TitleState {
  bool watched = false;
  double progress = 0;
};

// The entries of a list reply: from offset, at most limit of them (all when absent).
struct ListWindow {
  size_t offset = 0;
  std::optional<size_t> limit;
};

// A list reply of the whole list goes out in pieces of about this size as it is written.
constexpr size_t kListPiece = 256 * 1024;

// The entries a list reply writes: the places of the titles that pass the browse's filters and
// fall in the window, in order, and how many titles pass the filters in all, the window's or not.
struct Selection {
  std::vector<const ListPage::Place*> places;
  size_t total = 0;
};
// watched gives the profile's watched mark of the title at a place; only a watched filter asks
// for it.
template <typename WatchedFn>
Selection Select(const ListPage& page, const ListPage::Order& order, const store::Browse& browse,
                 const ListWindow& window, WatchedFn watched) {
  Selection out;
  const size_t end =
      window.limit ? window.offset + std::min(*window.limit, order.size()) : SIZE_MAX;
  if (window.limit) out.places.reserve(std::min(*window.limit, order.size()));
  const bool by_watched = !browse.watched.empty();
  for (const ListPage::Place& p : order) {
    const KeptTitle& t = *page.Titles()[p.title];
    if (!Passes(t, by_watched && watched(p), browse)) continue;
    const size_t at = out.total++;
    if (at >= window.offset && at < end) out.places.push_back(&p);
  }
  return out;
}

// The ids of the selected titles.
std::vector<std::string> IdsOf(const ListPage& page, const Selection& selected) {
  std::vector<std::string> ids;
  ids.reserve(selected.places.size());
  for (const ListPage::Place* p : selected.places) ids.push_back(page.Titles()[p->title]->entry.id);
  return ids;
}

// Whether a list reply reads the profile's state of every title rather than of the titles it
// writes: a whole list writes them all, and a watched filter picks them by it (a series' by its
// episodes, whose counts are read per series anyway).
bool ReadsEveryState(const store::Browse& browse, const ListWindow& window) {
  return !window.limit || !browse.watched.empty();
}

// The list reply, written straight to text: a JSON tree of every entry would cost more than
// the queries. The keys come in byte order, as in every other reply. state gives the profile's
// state of a title, watchlisted whether it is on the profile's list. A reply of the whole list
// is sent as written, without a length.
template <typename StateFn, typename ListedFn>
void WriteList(ResponseWriter& w, const ListPage& page, const Selection& selected,
               const store::BrowseFacets& facets,
               const std::map<std::string, store::ClipFile>& clips, const store::LibrarySort& sort,
               const store::Browse& browse, const ListWindow& window, StateFn state,
               ListedFn watchlisted) {
  std::string body = "{\"browse\":" + base::JsonCompact(nlohmann::json(browse)) +
                     ",\"facets\":" + base::JsonCompact(nlohmann::json(facets)) + ",\"items\":[";
  const bool whole = !window.limit;
  body.reserve(body.size() + std::min(selected.places.size(), kListPiece / 200) * 220);
  w.Headers().Set("Content-Type", "application/json");
  size_t written = 0;
  for (const ListPage::Place* p : selected.places) {
    const KeptTitle& t = *page.Titles()[p->title];
    TitleState s = state(t);
    auto [clip, clip_hevc] = ClipURLs(Find(clips, t.entry.id));
    if (written++ > 0) body += ',';
    AppendEntry(body, t,
                store::EntryState{.watched = s.watched,
                                  .progress = s.progress,
                                  .watchlisted = watchlisted(t.entry.id),
                                  .group = &p->group,
                                  .clip_url = clip,
                                  .clip_hevc_url = clip_hevc});
    if (whole && body.size() >= kListPiece) {
      if (w.StatusCode() == 0) w.WriteHeader(200);
      // A client that left takes no more.
      if (!w.Write(body)) return;
      body.clear();
    }
  }
  body += "],\"sort\":" + base::JsonCompact(nlohmann::json(sort)) +
          ",\"total\":" + std::to_string(selected.total) + "}\n";
  if (w.StatusCode() == 0) {
    w.Headers().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
  }
  (void)w.Write(body);
}

// A window of a list read straight from the database, as kept titles: the page of them, every
// one of them selected in the order read, and the facets of the whole list.
struct Direct {
  std::unique_ptr<ListPage> page;
  std::vector<ListPage::Place> places;
  Selection selected;
  store::BrowseFacets facets;
};

Direct DirectOf(store::GridWindow window, const store::Browse& browse) {
  Direct d;
  d.facets = std::move(window.facets);
  d.page = std::make_unique<ListPage>(0, std::move(window.titles), browse.sort, browse.order);
  const auto& titles = d.page->Titles();
  d.places.reserve(titles.size());
  for (size_t i = 0; i < titles.size(); ++i) {
    d.places.push_back(ListPage::Place{i, titles[i]->entry.group, titles[i]->key});
  }
  for (const ListPage::Place& p : d.places) d.selected.places.push_back(&p);
  d.selected.total = static_cast<size_t>(window.total);
  return d;
}

// Whether a list request is answered from the database directly rather than from the kept
// list: a window without a watched filter, while no list is kept (the first requests after a
// start, while the list is read ahead). The whole list is read behind it.
bool ReadsDirectly(const store::Browse& browse, const ListWindow& window, bool kept) {
  return !kept && window.limit && browse.watched.empty();
}

// The window of a list request from its "offset" and "limit" parameters.
base::Result<ListWindow> WindowOf(const Request& r) {
  base::http::Values q = r.url.Query();
  auto count = [&](std::string_view name) -> base::Result<std::optional<size_t>> {
    if (!q.Has(name)) return std::optional<size_t>();
    auto v = ParseInt(q.Get(name));
    if (!v || *v < 0) {
      return std::unexpected(
          base::WithDetail(ErrBadRequest, std::string(name) + " must be a whole number"));
    }
    return std::optional<size_t>(static_cast<size_t>(*v));
  };
  auto offset = count("offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = count("limit");
  if (!limit) return std::unexpected(limit.error());
  return ListWindow{.offset = offset->value_or(0), .limit = *limit};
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
    : gate_(gate), deps_(std::move(deps)) {
  std::tie(life_, stop_) = base::WithCancel(base::Context::Background());
}

CatalogueModule::~CatalogueModule() {
  stop_();
  tasks_.Wait();
}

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

base::Result<CatalogueModule::Grid> CatalogueModule::ListGrid(const base::Context& ctx,
                                                              const std::string& key,
                                                              ListCache::Source source,
                                                              const store::Browse& browse,
                                                              const ListPage::OrderLoader& order,
                                                              const ListPage::Placer& place) {
  store::Browsing& browsing = deps_.repos.browsing;
  source.generation = [&] { return browsing.CatalogueGeneration(ctx); };
  source.changes = [&](int64_t since) {
    return browsing.ChangesSince(ctx, since, ListCache::kMaxChanged);
  };
  auto page = lists_.Page(key, browse.sort, browse.order, source);
  if (!page) return std::unexpected(page.error());
  auto settled = [&] {
    auto now = browsing.CatalogueGeneration(ctx);
    return now && *now == (*page)->Generation();
  };
  auto ordered = (*page)->OrderBy(browse.sort, browse.order, order, place, settled);
  if (!ordered) return std::unexpected(ordered.error());
  return Grid{std::move(*page), std::move(*ordered)};
}

base::Result<CatalogueModule::Grid> CatalogueModule::MovieGrid(const base::Context& ctx,
                                                               const store::Browse& browse) {
  store::Browsing& browsing = deps_.repos.browsing;
  ListCache::Source movies;
  movies.load = [&](std::string_view s, std::string_view o) {
    return browsing.MovieGrid(ctx, s, o);
  };
  movies.titles = [&](const std::vector<std::string>& ids) {
    return browsing.MovieGridTitles(ctx, ids);
  };
  return ListGrid(
      ctx, "movies", std::move(movies), browse,
      [&](std::string_view s, std::string_view o) { return browsing.MovieGridOrder(ctx, s, o); },
      [&](std::string_view s, std::string_view o, const std::vector<std::string>& ids) {
        return browsing.MovieGridOrderAmong(ctx, s, o, ids);
      });
}

base::Result<CatalogueModule::Grid> CatalogueModule::ShowGrid(const base::Context& ctx,
                                                              const std::string& source,
                                                              const store::Browse& browse) {
  store::Browsing& browsing = deps_.repos.browsing;
  ListCache::Source series;
  series.series = true;
  series.load = [&](std::string_view s, std::string_view o) {
    return browsing.ShowGrid(ctx, source, s, o);
  };
  series.titles = [&](const std::vector<std::string>& ids) {
    return browsing.ShowGridTitles(ctx, source, ids);
  };
  return ListGrid(
      ctx, "shows/" + source, std::move(series), browse,
      [&](std::string_view s, std::string_view o) {
        return browsing.ShowGridOrder(ctx, source, s, o);
      },
      [&](std::string_view s, std::string_view o, const std::vector<std::string>& ids) {
        return browsing.ShowGridOrderAmong(ctx, source, s, o, ids);
      });
}

void CatalogueModule::ReadBehind(const std::string& source, const store::Browse& browse) {
  {
    std::lock_guard l(behind_mu_);
    if (!behind_.insert(source).second) return;
  }
  tasks_.Go([this, source, browse] {
    auto grid = source.empty() ? MovieGrid(life_, browse) : ShowGrid(life_, source, browse);
    if (!grid && !life_.Done()) {
      base::log::Warn("read a list behind a request", {{"err", grid.error().Message()}});
    }
    std::lock_guard l(behind_mu_);
    behind_.erase(source);
  });
}

void CatalogueModule::Warm(const base::Context& ctx) {
  // The film and series pages in the order their libraries give them, as a profile without a
  // browse of its own first sees them.
  for (const std::string source : {"", "tmdb"}) {
    if (ctx.Done()) return;
    auto sort = KindSort(ctx, source.empty() ? "movies" : PageOfSource(source));
    if (!sort) {
      base::log::Warn("read the lists ahead", {{"err", sort.error().Message()}});
      return;
    }
    store::Browse browse;
    browse.sort = IsBrowseSort(sort->items) ? sort->items : "title";
    browse.order = sort->items_order == "desc" ? "desc" : "asc";
    auto grid = source.empty() ? MovieGrid(ctx, browse) : ShowGrid(ctx, source, browse);
    if (!grid && !ctx.Done()) {
      base::log::Warn("read the lists ahead", {{"err", grid.error().Message()}});
    }
  }
}

void CatalogueModule::HandleMovies(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  auto sort = KindSort(ctx, "movies");
  if (!sort) return WriteError(w, sort.error());
  auto browse = BrowseFor(r, "movies", sort->items, sort->items_order);
  if (!browse) return WriteError(w, browse.error());
  store::Browsing& browsing = deps_.repos.browsing;
  auto window = WindowOf(r);
  if (!window) return WriteError(w, window.error());
  std::optional<Direct> direct;
  Grid grid;
  if (ReadsDirectly(*browse, *window, lists_.Has("movies"))) {
    auto read = browsing.MovieGridWindow(ctx, *browse, static_cast<int64_t>(window->offset),
                                         static_cast<int64_t>(*window->limit));
    if (!read) return WriteError(w, read.error());
    direct = DirectOf(std::move(*read), *browse);
  } else {
    auto kept = MovieGrid(ctx, *browse);
    if (!kept) return WriteError(w, kept.error());
    grid = std::move(*kept);
  }
  std::string user(gate_.UserID(r));
  const ListPage& page = direct ? *direct->page : *grid.page;
  // A whole list reads the profile's state of every film; a window reads it of its own films,
  // and a watched filter picks them by the profile's finished films.
  const bool whole = !window->limit;
  std::vector<bool> watched;
  if (!whole && !browse->watched.empty()) {
    auto finished = browsing.FinishedFilms(ctx, user);
    if (!finished) return WriteError(w, finished.error());
    watched = page.Marks(*finished);
  }
  Selection selected;
  std::vector<std::string> ids;
  if (direct) {
    selected = direct->selected;
    ids = IdsOf(page, selected);
  } else if (!whole) {
    selected = Select(page, *grid.order, *browse, *window,
                      [&](const ListPage::Place& p) { return watched[p.title]; });
    ids = IdsOf(page, selected);
  }
  auto films = whole ? browsing.FilmStates(ctx, user) : browsing.FilmStates(ctx, user, ids);
  if (!films) return WriteError(w, films.error());
  auto listed = whole ? browsing.Watchlisted(ctx, user, "movie")
                      : browsing.Watchlisted(ctx, user, "movie", ids);
  if (!listed) return WriteError(w, listed.error());
  auto state = [&](const store::GridTitle& t) {
    auto it = films->find(t.entry.id);
    if (it == films->end()) return TitleState{};
    return TitleState{it->second.completed, it->second.progress};
  };
  if (whole) {
    selected = Select(page, *grid.order, *browse, *window, [&](const ListPage::Place& p) {
      return state(*page.Titles()[p.title]).watched;
    });
  }
  store::ClipIndex clips = ClipIndex(ctx);
  WriteList(w, page, selected, direct ? direct->facets : page.Facets(), clips.movies, *sort,
            *browse, *window, state, [&](const std::string& id) { return listed->contains(id); });
  if (direct) ReadBehind("", *browse);
}

void CatalogueModule::HandleShows(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  std::string source = r.url.Query().Get("source");
  if (source.empty()) source = "tmdb";
  std::string page(PageOfSource(source));
  auto sort = KindSort(ctx, page);
  if (!sort) return WriteError(w, sort.error());
  auto browse = BrowseFor(r, page, sort->items, sort->items_order);
  if (!browse) return WriteError(w, browse.error());
  store::Browsing& browsing = deps_.repos.browsing;
  auto window = WindowOf(r);
  if (!window) return WriteError(w, window.error());
  std::optional<Direct> direct;
  Grid grid;
  if (ReadsDirectly(*browse, *window, lists_.Has("shows/" + source))) {
    auto read = browsing.ShowGridWindow(ctx, source, *browse, static_cast<int64_t>(window->offset),
                                        static_cast<int64_t>(*window->limit));
    if (!read) return WriteError(w, read.error());
    direct = DirectOf(std::move(*read), *browse);
  } else {
    auto kept = ShowGrid(ctx, source, *browse);
    if (!kept) return WriteError(w, kept.error());
    grid = std::move(*kept);
  }
  std::string user(gate_.UserID(r));
  const ListPage& list = direct ? *direct->page : *grid.page;
  // A window without a watched filter reads the profile's state of its own series only.
  const bool every = ReadsEveryState(*browse, *window);
  Selection selected;
  std::vector<std::string> ids;
  if (direct) {
    selected = direct->selected;
    ids = IdsOf(list, selected);
  } else if (!every) {
    selected =
        Select(list, *grid.order, *browse, *window, [](const ListPage::Place&) { return false; });
    ids = IdsOf(list, selected);
  }
  auto done =
      every ? browsing.CompletedEpisodes(ctx, user) : browsing.CompletedEpisodes(ctx, user, ids);
  if (!done) return WriteError(w, done.error());
  auto listed = every ? browsing.Watchlisted(ctx, user, "show")
                      : browsing.Watchlisted(ctx, user, "show", ids);
  if (!listed) return WriteError(w, listed.error());
  auto state = [&](const store::GridTitle& t) {
    auto it = done->find(t.entry.id);
    int64_t n = it == done->end() ? 0 : it->second;
    TitleState s;
    s.watched = t.episodes > 0 && n == t.episodes;
    if (t.episodes > 0 && n < t.episodes) s.progress = static_cast<double>(n) / t.episodes;
    return s;
  };
  if (every) {
    selected = Select(list, *grid.order, *browse, *window, [&](const ListPage::Place& p) {
      return state(*list.Titles()[p.title]).watched;
    });
  }
  store::ClipIndex clips = ClipIndex(ctx);
  WriteList(w, list, selected, direct ? direct->facets : list.Facets(), clips.shows, *sort, *browse,
            *window, state, [&](const std::string& id) { return listed->contains(id); });
  if (direct) ReadBehind(source, *browse);
}

}  // namespace kavrin::handler
