// A profile's watchlist, the titles it removed from Continue Watching, its film ratings, and
// the watchlist page.
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/http/http.h"
#include "kavrin/api/handler/home_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/services/recommend/engine.h"

namespace kavrin::handler {

namespace {

// These are the singular names used in route paths, matched exactly. The watchlist page's kind
// parameter uses plural names and is checked separately in HandleWatchlist.
bool TitleKind(std::string_view kind) { return kind == "movie" || kind == "show"; }

// 1 << 10 is 1024 bytes, ample for a body that carries a single number.
constexpr int64_t kRatingBodyLimit = 1 << 10;

// All three rating routes answer through here, so a client reads {"value": n} whether it fetched,
// set or cleared a rating; clearing reports 0.
void ReplyRating(base::http::ResponseWriter& w, int value) {
  nlohmann::ordered_json body;
  body["value"] = value;
  ReplyJSON(w, 200, body);
}

}  // namespace

// Every route here except search lists WithProfile. The list and rating handlers take the owner of
// the data from gate_.UserID(r), so a new route for such data needs the same entry.
void HomeModule::MountLists(Routes& routes) {
  using M = HomeModule;
  using G = Gate;
  routes.Add<M>(
      this,
      {
          {"GET", "/search", {}, &M::HandleSearch},
          {"GET", "/watchlist", {&G::WithProfile}, &M::HandleWatchlist},
          {"PUT", "/watchlist/{kind}/{id}", {&G::WithProfile}, &M::HandleWatchlistAdd},
          {"DELETE", "/watchlist/{kind}/{id}", {&G::WithProfile}, &M::HandleWatchlistRemove},
          {"PUT", "/continue-watching/{kind}/{id}", {&G::WithProfile}, &M::HandleContinueHide},
          {"DELETE", "/continue-watching/{kind}/{id}", {&G::WithProfile}, &M::HandleContinueUnhide},
          {"GET", "/movies/{id}/rating", {&G::WithProfile}, &M::HandleGetRating},
          {"PUT", "/movies/{id}/rating", {&G::WithProfile}, &M::HandleSetRating},
          {"DELETE", "/movies/{id}/rating", {&G::WithProfile}, &M::HandleClearRating},
      });
}

// Adds or removes one title, as add says. The kind is checked before any store call, so an unknown
// one never reaches the store.
void HomeModule::HandleWatchlistSet(W& w, R& r, bool add) {
  const std::string kind(r.PathValue("kind"));
  const std::string id(r.PathValue("id"));
  if (!TitleKind(kind)) {
    return WriteError(w,
                      base::WithDetail(ErrBadRequest, "only movies and shows can be watchlisted"));
  }
  const Ctx& ctx = r.Ctx();
  const std::string user = gate_.UserID(r);
  store::Viewing& viewing = deps_.repos.viewing;
  if (add) {
    // Only adding asks whether the title exists. Removing skips the question, so an entry whose
    // title has since left the catalogue is not turned away here.
    auto exists = viewing.WatchlistItemExists(ctx, kind, id);
    // Two different failures: the lookup itself may fail and reports its own error, or it may
    // succeed with false, which becomes not found.
    if (!exists) return WriteError(w, exists.error());
    if (!*exists) return WriteError(w, store::ErrNotFound.ToError());
    if (auto st = viewing.AddToWatchlist(ctx, user, kind, id); !st)
      return WriteError(w, st.error());
  } else if (auto st = viewing.RemoveFromWatchlist(ctx, user, kind, id); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

// Follows HandleWatchlistSet, with add meaning hide. The existence check still goes through the
// viewing store, while the hidden mark is kept by profile_state.
void HomeModule::HandleContinueHidden(W& w, R& r, bool add) {
  const std::string kind(r.PathValue("kind"));
  const std::string id(r.PathValue("id"));
  if (!TitleKind(kind)) {
    return WriteError(
        w, base::WithDetail(ErrBadRequest,
                            "only movies and shows can be removed from Continue Watching"));
  }
  const Ctx& ctx = r.Ctx();
  const std::string user = gate_.UserID(r);
  if (add) {
    auto exists = deps_.repos.viewing.WatchlistItemExists(ctx, kind, id);
    if (!exists) return WriteError(w, exists.error());
    if (!*exists) return WriteError(w, store::ErrNotFound.ToError());
    // Hiding also hands over the current time; undoing it needs only the profile and the title.
    if (auto st = deps_.profile_state.HideFromContinue(ctx, user, kind, id, Now()); !st) {
      return WriteError(w, st.error());
    }
  } else if (auto st = deps_.profile_state.UnhideFromContinue(ctx, user, kind, id); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

// The kind is fixed to "movie" here and in the two handlers below, since the rating routes exist
// only under /movies/.
void HomeModule::HandleGetRating(W& w, R& r) {
  auto value = deps_.profile_state.RatingFor(r.Ctx(), gate_.UserID(r), "movie", r.PathValue("id"));
  if (!value) return WriteError(w, value.error());
  ReplyRating(w, *value);
}

void HomeModule::HandleSetRating(W& w, R& r) {
  nlohmann::json body;
  // 0 is not an accepted rating, so it doubles as the mark for an unusable body. Broken JSON, a
  // missing value, 1.5 and "2" all leave it at 0 and share the one 400 below.
  int value = 0;
  // The order of the tests matters: operator[] with a key throws on an array and inserts a null
  // for a missing key, so is_object and contains have to run first.
  if (base::http::ReadJSON(r, body, kRatingBodyLimit) && body.is_object() &&
      body.contains("value") && body["value"].is_number_integer()) {
    value = body["value"].get<int>();
  }
  if (value != 2 && value != 1 && value != -1) {
    return ReplyText(w, 400, "value must be 2, 1 or -1");
  }
  if (auto st = deps_.profile_state.SetRating(r.Ctx(), gate_.UserID(r), "movie", r.PathValue("id"),
                                              value);
      !st) {
    return WriteError(w, st.error());
  }
  ReplyRating(w, value);
}

void HomeModule::HandleClearRating(W& w, R& r) {
  if (auto st =
          deps_.profile_state.ClearRating(r.Ctx(), gate_.UserID(r), "movie", r.PathValue("id"));
      !st) {
    return WriteError(w, st.error());
  }
  // The store's success is enough to answer 0; the rating is not read back.
  ReplyRating(w, 0);
}

// Turns watchlist entries into cards by looking each one up in the catalogue of one library kind.
// The result follows the order of the list, not of the catalogue. An entry of another kind, or one
// no longer in the catalogue, has no match and is dropped: for "movies", a list of a film, a
// series and a deleted film yields one card.
base::Result<std::vector<recommend::Card>> HomeModule::Watchlisted(
    const Ctx& ctx, const std::vector<store::WatchlistEntry>& list, const std::string& kind) {
  std::unordered_map<std::string, recommend::Entry> titles;
  // kind is a library kind, so it is plural here, unlike the "movie" and "show" of the paths.
  if (kind == "movies") {
    auto catalog = deps_.repos.browsing.Catalog(ctx);
    if (!catalog) return std::unexpected(catalog.error());
    for (const store::CatalogEntry& m : *catalog) titles.emplace(m.id, recommend::MovieEntry(m));
  } else {
    // Any kind other than "movies" and "youtube" lands on the "tmdb" series catalogue.
    auto catalog = deps_.repos.browsing.ShowCatalog(ctx, kind == "youtube" ? "youtube" : "tmdb");
    if (!catalog) return std::unexpected(catalog.error());
    for (const store::ShowCatalogEntry& s : *catalog) titles.emplace(s.id, recommend::ShowEntry(s));
  }
  std::vector<recommend::Card> cards;
  for (const store::WatchlistEntry& e : list) {
    auto it = titles.find(e.item_id);
    if (it != titles.end()) cards.push_back(recommend::ToCard(it->second));
  }
  return cards;
}

// Answers in two shapes: with a kind, a flat {"items": [...]}; without one, a whole home page with
// a row per library kind. Both are built as a Home so that the watch state and clips are attached
// by the same two calls.
void HomeModule::HandleWatchlist(W& w, R& r) {
  const Ctx& ctx = r.Ctx();
  const std::string user = gate_.UserID(r);
  const std::string kind = r.url.Query().Get("kind");
  if (!kind.empty() && kind != "movies" && kind != "shows" && kind != "youtube") {
    return WriteError(w, base::WithDetail(ErrBadRequest, "unknown kind " + base::Quote(kind)));
  }
  // Read once and shared, so every row is cut from the same list.
  auto list = deps_.repos.viewing.Watchlist(ctx, user);
  if (!list) return WriteError(w, list.error());
  recommend::Home home;
  if (!kind.empty()) {
    auto cards = Watchlisted(ctx, *list, kind);
    if (!cards) return WriteError(w, cards.error());
    home.rows.push_back(
        recommend::Row{.id = "watchlist", .title = "Watchlist", .items = std::move(*cards)});
  } else {
    auto libs = deps_.repos.libraries.ListLibraries(ctx);
    if (!libs) return WriteError(w, libs.error());
    std::set<std::string> seen;
    for (const store::Library& l : *libs) {
      // The order of the tests matters: a disabled library is skipped before its kind enters seen,
      // so it does not use up the kind. With films disabled, films A and films B, the row belongs
      // to A, and B is skipped because insert reports the kind as already there.
      if (!l.enabled || l.kind == "videos" || !seen.insert(l.kind).second) continue;
      auto cards = Watchlisted(ctx, *list, l.kind);
      if (!cards) return WriteError(w, cards.error());
      // A kind without watchlisted titles gets no row here, while the single-kind branch above
      // keeps its row even when empty.
      if (cards->empty()) continue;
      home.rows.push_back(
          recommend::Row{.id = "library-" + l.id, .title = l.name, .items = std::move(*cards)});
    }
  }
  // Both steps change the cards inside home, so they have to run before it is turned into JSON
  // below.
  if (auto st = MarkWatchState(ctx, user, home); !st) return WriteError(w, st.error());
  AttachClips(ctx, home);
  if (!kind.empty()) {
    nlohmann::ordered_json body;
    // Starts as an empty array so that items is a list even without a row, and because front() on
    // an empty vector is undefined.
    body["items"] = nlohmann::ordered_json::array();
    if (!home.rows.empty()) body["items"] = nlohmann::ordered_json(home.rows.front().items);
    return ReplyJSON(w, 200, body);
  }
  ReplyJSON(w, 200, nlohmann::ordered_json(home));
}

}  // namespace kavrin::handler
