// The titles like a film or series: library titles ranked by the recommendation engine, and the
// film database's suggestions that the library does not have, cached for a week.
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/store/cache.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Library titles and suggestions together fill at most this many places.
constexpr size_t kRelatedLimit = 20;
// How long cached suggestions are used, counted for each kind and TMDB id.
constexpr base::Duration kRelatedMaxAge = std::chrono::hours(24 * 7);

// Both lists are present even when empty, the same shape WriteRelated sends.
void ReplyEmptyRelated(ResponseWriter& w) {
  ReplyJSON(w, 200,
            nlohmann::ordered_json{{"items", nlohmann::ordered_json::array()},
                                   {"more", nlohmann::ordered_json::array()}});
}

// Keeps the order of the suggestions, which becomes the order of the target's similar ids.
std::vector<int64_t> IDsOf(const std::vector<metadata::Suggestion>& s) {
  std::vector<int64_t> ids;
  ids.reserve(s.size());
  for (const metadata::Suggestion& x : s) ids.push_back(x.tmdb_id);
  return ids;
}

}  // namespace

// Turns the whole film catalogue into entries with their stored features, picks out the film
// itself as the target, and leaves ranking and reply to WriteRelated.
void HomeModule::HandleMovieRelated(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  auto m = deps_.repos.titles.GetMovie(ctx, r.PathValue("id"));
  if (!m) return WriteError(w, m.error());
  // Without a TMDB id there is nothing to ask suggestions for, so the catalogue isn't read at all.
  if (m->tmdb_id < 1) return ReplyEmptyRelated(w);
  auto movies = deps_.repos.browsing.Catalog(ctx);
  if (!movies) return WriteError(w, movies.error());
  auto features = deps_.features.AllMovieFeatures(ctx);
  if (!features) return WriteError(w, features.error());
  std::vector<recommend::Entry> entries;
  entries.reserve(movies->size());
  std::optional<recommend::Entry> target;
  for (const store::CatalogEntry& c : *movies) {
    recommend::Entry e = recommend::MovieEntry(c);
    if (auto f = features->find(c.id); f != features->end()) e = e.WithFeatures(f->second);
    // The target is copied after the features are joined and before the entry is moved into the
    // list.
    if (e.id == m->id) target = e;
    entries.push_back(std::move(e));
  }
  if (!target) {
    target = recommend::Entry{.id = m->id, .kind = "movie", .tmdb_id = m->tmdb_id};
    // A film without a live file still has its stored recommendations.
    if (auto f = features->find(m->id); f != features->end()) {
      target->similar = target->WithFeatures(f->second).similar;
    }
  }
  // No value means that no suggestions could be had, and the similar ids from the stored features
  // stay. An empty list is an answer and replaces them.
  auto more = Suggestions(ctx, m->agent, "movie", m->tmdb_id);
  if (more) target->similar = IDsOf(*more);
  WriteRelated(w, r, entries, *target, more.value_or(std::vector<metadata::Suggestion>{}));
}

// Like the film route, but without stored features, and only for shows whose source is "tmdb".
void HomeModule::HandleShowRelated(ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.Ctx();
  auto s = deps_.repos.titles.GetShow(ctx, r.PathValue("id"));
  if (!s) return WriteError(w, s.error());
  if (s->source != "tmdb" || !s->tmdb_id || *s->tmdb_id <= 0) return ReplyEmptyRelated(w);
  auto shows = deps_.repos.browsing.ShowCatalog(ctx, "tmdb");
  if (!shows) return WriteError(w, shows.error());
  std::vector<recommend::Entry> entries;
  entries.reserve(shows->size());
  std::optional<recommend::Entry> target;
  for (const store::ShowCatalogEntry& c : *shows) {
    recommend::Entry e = recommend::ShowEntry(c);
    if (e.id == s->id) target = e;
    entries.push_back(std::move(e));
  }
  // A show missing from the catalogue still gets a bare target, so its suggestions can be used.
  if (!target) target = recommend::Entry{.id = s->id, .kind = "show", .tmdb_id = *s->tmdb_id};
  auto more = Suggestions(ctx, s->agent, "show", *s->tmdb_id);
  // Unlike the film route there is no fallback here: without suggestions the similar list is
  // emptied.
  target->similar = more ? IDsOf(*more) : std::vector<int64_t>{};
  WriteRelated(w, r, entries, *target, more.value_or(std::vector<metadata::Suggestion>{}));
}

// Fetches the suggestions through the title's own agent and the cache. No value covers a missing
// registry, an agent that can't suggest and a failed load alike; the callers carry on without
// suggestions.
std::optional<std::vector<metadata::Suggestion>> HomeModule::Suggestions(
    const base::Context& ctx, const std::string& agent_id, const std::string& kind,
    int64_t tmdb_id) {
  if (deps_.agents == nullptr) return std::nullopt;
  // Only agents that implement Related can suggest. The cast gives null for the others, and for a
  // null agent too.
  auto* agent = dynamic_cast<metadata::Related*>(deps_.agents->For(agent_id));
  if (agent == nullptr) return std::nullopt;
  // The kind is part of the key because a film and a show can have the same number:
  // "related/movie/42" and "related/show/42" are separate entries.
  auto list = store::Cached<std::vector<metadata::Suggestion>>(
      ctx, deps_.repos.files.Db(), "related/" + kind + "/" + std::to_string(tmdb_id),
      kRelatedMaxAge,
      [&](const base::Context& c) { return agent->Recommendations(c, kind, tmdb_id); });
  // A failed load is logged and not passed on, so the library titles can still be shown.
  if (!list) {
    base::log::Warn("load related titles",
                    {{"kind", kind}, {"tmdb_id", tmdb_id}, {"err", list.error()}});
    return std::nullopt;
  }
  return std::move(*list);
}

// Ranks the library titles against the target and fills the places left with suggestions. The
// cards travel in a Home of one row because MarkWatchState and AttachClips work on a Home.
void HomeModule::WriteRelated(ResponseWriter& w, Request& r,
                              const std::vector<recommend::Entry>& entries,
                              const recommend::Entry& target,
                              const std::vector<metadata::Suggestion>& suggestions) {
  const base::Context& ctx = r.Ctx();
  recommend::Home home;
  home.rows.push_back(
      recommend::Row{.id = "related",
                     .items = recommend::Related(entries, target.similar, kRelatedLimit, target)});
  if (auto st = MarkWatchState(ctx, gate_.UserID(r), home); !st) return WriteError(w, st.error());
  AttachClips(ctx, home);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  size_t n = 0;
  // Reading front() of an empty vector is undefined, so the row is checked for first.
  if (!home.rows.empty()) {
    for (const recommend::Card& c : home.rows.front().items) items.push_back(c);
    n = home.rows.front().items.size();
  }
  // With 12 library cards 8 places are left; with 20 none. The comparison keeps the unsigned
  // subtraction from wrapping round.
  auto more =
      NotInLibrary(ctx, target.kind, suggestions, n < kRelatedLimit ? kRelatedLimit - n : 0);
  if (!more) return WriteError(w, more.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["more"] = nlohmann::ordered_json::array();
  for (const metadata::Suggestion& s : *more) out["more"].push_back(s);
  ReplyJSON(w, 200, out);
}

// Returns the first n suggestions the library doesn't hold, in their given order. With n = 2,
// suggestions 5, 6, 7, 8 and 6 in the library, the result is 5 and 7.
base::Result<std::vector<metadata::Suggestion>> HomeModule::NotInLibrary(
    const base::Context& ctx, const std::string& kind,
    const std::vector<metadata::Suggestion>& suggestions, size_t n) {
  std::vector<metadata::Suggestion> out;
  // With no place left or nothing suggested, the database isn't asked.
  if (n == 0 || suggestions.empty()) return out;
  const std::vector<int64_t> ids = IDsOf(suggestions);
  const bool show = kind == "show";
  // The ids go into the film list or the show list, never both, since the same number can mean a
  // film in one and a show in the other.
  auto found = deps_.repos.lookups.LibraryByTMDB(ctx, show ? std::vector<int64_t>{} : ids,
                                                 show ? ids : std::vector<int64_t>{});
  if (!found) return std::unexpected(found.error());
  const auto& have = show ? found->shows : found->movies;
  for (const metadata::Suggestion& s : suggestions) {
    if (out.size() >= n) break;
    if (!have.contains(s.tmdb_id)) out.push_back(s);
  }
  return out;
}

}  // namespace kavrin::handler
