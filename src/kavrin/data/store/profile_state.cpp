/*
 * Reads and writes what one profile has gathered: ratings, hidden continue-watching titles,
 * preferences and built Home rows. Statements go through the handle that Db() returns, so binding
 * the repository to a transaction carries its writes there too. Ratings and hides are rows keyed
 * by profile, kind and item, and saving one is an upsert. The preferences share one JSON object in
 * the users row: a getter loads the whole object and picks out its key, while a setter sends a
 * patch holding just its own key. Failures come back as error results; a missing row becomes a
 * default or ErrNotFound, depending on the call.
 */
#include "kavrin/data/store/profile_state.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/preferences.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// Drops the command tag and keeps success or the error, so a statement that touched no row still
// counts as success. A caller that must notice a missing row has to check RowsAffected itself, as
// MergePreferences does.
base::Status Done(const base::Result<db::CommandTag>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// In this order: everything that refers to the profile's activity, then its preferences.
constexpr std::array<std::string_view, 7> kResetStatements = {
    "delete from watch_progress where user_id = $1",     "delete from plays where user_id = $1",
    "delete from play_sessions where user_id = $1",      "delete from watchlist where user_id = $1",
    "delete from continue_hidden where user_id = $1",    "delete from ratings where user_id = $1",
    "update users set preferences = '{}' where id = $1",
};

}  // namespace

// There is one row per profile, kind and item. Rating a title again overwrites the value and sets
// updated_at to now, which moves the title to the front of Ratings even when the value is the
// same.
base::Status ProfileState::SetRating(const base::Context& ctx, std::string_view user_id,
                                     std::string_view kind, std::string_view item_id, int value) {
  return Done(Db().Exec(ctx,
                        "insert into ratings (user_id, item_kind, item_id, value) values ($1, $2, "
                        "$3, $4) on conflict (user_id, item_kind, item_id) do update set value = "
                        "excluded.value, updated_at = now()",
                        {user_id, kind, item_id, int64_t{value}}));
}

// Clearing a title that has no rating succeeds too, because Done ignores the number of deleted
// rows.
base::Status ProfileState::ClearRating(const base::Context& ctx, std::string_view user_id,
                                       std::string_view kind, std::string_view item_id) {
  return Done(
      Db().Exec(ctx, "delete from ratings where user_id = $1 and item_kind = $2 and item_id = $3",
                {user_id, kind, item_id}));
}

base::Result<int> ProfileState::RatingFor(const base::Context& ctx, std::string_view user_id,
                                          std::string_view kind, std::string_view item_id) {
  int64_t v = 0;
  auto st = Db().QueryRow(ctx,
                          "select value from ratings where user_id = $1 and item_kind = $2 and "
                          "item_id = $3",
                          {user_id, kind, item_id})
                ->Scan({&v});
  if (!st) {
    // A title without a rating is a normal answer here, not a failure. 0 can stand for it because
    // the table accepts just 2, 1 and -1.
    if (base::Is(st.error(), db::ErrNoRows)) return 0;
    return std::unexpected(st.error());
  }
  return static_cast<int>(v);
}

base::Result<std::vector<Rating>> ProfileState::Ratings(const base::Context& ctx,
                                                        std::string_view user_id) {
  // item_id is cast to text so that it can be scanned into the string field of Rating.
  auto rows = Db().Query(ctx,
                         "select item_kind, item_id::text as item_id, value, updated_at from "
                         "ratings where user_id = $1 order by updated_at desc",
                         {user_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Rating> out;
  while ((*rows)->Next()) {
    Rating r;
    int64_t v = 0;
    if (auto st = (*rows)->Scan({&r.item_kind, &r.item_id, &v, &r.updated_at}); !st) {
      return std::unexpected(st.error());
    }
    r.value = static_cast<int>(v);
    out.push_back(std::move(r));
  }
  // Tells a read that broke off midway from one that reached the last row. Without this check a
  // partial list would be returned as if it were complete.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// The time comes from the caller, not from the database clock, and the last call wins: hiding at
// 100 and then at 200 leaves one row with 200. An earlier time would replace a later one in the
// same way.
base::Status ProfileState::HideFromContinue(const base::Context& ctx, std::string_view user_id,
                                            std::string_view kind, std::string_view item_id,
                                            base::Time at) {
  return Done(Db().Exec(ctx,
                        "insert into continue_hidden (user_id, item_kind, item_id, hidden_at) "
                        "values ($1, $2, $3, $4) on conflict (user_id, item_kind, item_id) do "
                        "update set hidden_at = excluded.hidden_at",
                        {user_id, kind, item_id, at}));
}

base::Status ProfileState::UnhideFromContinue(const base::Context& ctx, std::string_view user_id,
                                              std::string_view kind, std::string_view item_id) {
  return Done(Db().Exec(
      ctx, "delete from continue_hidden where user_id = $1 and item_kind = $2 and item_id = $3",
      {user_id, kind, item_id}));
}

// Works like Ratings: a row that can't be scanned ends the call with the error, and the rows
// collected so far are dropped.
base::Result<std::vector<ContinueHide>> ProfileState::ContinueHides(const base::Context& ctx,
                                                                    std::string_view user_id) {
  auto rows = Db().Query(ctx,
                         "select item_kind, item_id::text as item_id, hidden_at from "
                         "continue_hidden where user_id = $1 order by hidden_at desc",
                         {user_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ContinueHide> out;
  while ((*rows)->Next()) {
    ContinueHide h;
    if (auto st = (*rows)->Scan({&h.item_kind, &h.item_id, &h.hidden_at}); !st) {
      return std::unexpected(st.error());
    }
    out.push_back(std::move(h));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

namespace {

// The whole preferences object of a profile; ErrNotFound without the profile.
base::Result<nlohmann::json> Preferences(const base::Context& ctx, DB& db,
                                         std::string_view user_id) {
  nlohmann::json prefs;
  auto st =
      db.QueryRow(ctx, "select preferences from users where id = $1", {user_id})->Scan({&prefs});
  if (!st) {
    // No row means that the id names no profile. Other errors pass through unchanged, so a
    // database failure isn't mistaken for a missing profile.
    if (base::Is(st.error(), db::ErrNoRows)) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return prefs;
}

// Replaces the top-level keys of `patch` in the profile's preferences, leaving the others.
base::Status MergePreferences(const base::Context& ctx, DB& db, std::string_view user_id,
                              const nlohmann::json& patch) {
  // The patch is merged by the statement itself rather than read, changed and written back here,
  // so no stale copy of the other keys is sent to the database.
  auto tag = db.Exec(ctx, kPreferencesMerge, {user_id, db::Json{patch.dump()}});
  if (!tag) return std::unexpected(tag.error());
  // An update that matches no row is not an error to the database, so the row count is what
  // reveals a missing profile.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

}  // namespace

// An absent or null up_next leaves the optional empty. A present one must hold a boolean autoplay
// and a numeric countdown_s, otherwise the call fails; HomeLayout is more lenient and treats bad
// data as unset.
base::Result<store::UserPreferences> ProfileState::UserPreferences(const base::Context& ctx,
                                                                   std::string_view user_id) {
  auto prefs = Preferences(ctx, Db(), user_id);
  if (!prefs) return std::unexpected(prefs.error());
  store::UserPreferences out;
  if (!prefs->is_object()) return out;
  auto it = prefs->find("up_next");
  if (it == prefs->end() || it->is_null()) return out;
  // at() throws when a key is missing and get() when the type is wrong. Both become an error
  // result, so the exception doesn't reach the caller.
  try {
    UpNextPreference u;
    u.autoplay = it->at("autoplay").get<bool>();
    u.countdown_s = it->at("countdown_s").get<int64_t>();
    out.up_next = u;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Errorf("decoding up_next: {}", e.what()));
  }
  return out;
}

base::Status ProfileState::SaveUserPreferences(const base::Context& ctx, std::string_view user_id,
                                               const store::UserPreferences& p) {
  // Starts from an explicit null because the merge leaves keys alone that the patch doesn't name:
  // without it, an absent up_next would keep the old setting. Autoplay with 15 seconds is sent as
  // {"up_next":{"autoplay":true,"countdown_s":15}}, none as {"up_next":null}.
  nlohmann::json patch{{"up_next", nullptr}};
  if (p.up_next) {
    patch["up_next"] = {{"autoplay", p.up_next->autoplay}, {"countdown_s", p.up_next->countdown_s}};
  }
  return MergePreferences(ctx, Db(), user_id, patch);
}

base::Result<std::string> ProfileState::LastChannel(const base::Context& ctx,
                                                    std::string_view user_id) {
  auto prefs = Preferences(ctx, Db(), user_id);
  if (!prefs) return std::unexpected(prefs.error());
  if (!prefs->is_object()) return std::string();
  auto it = prefs->find("last_channel");
  // A value of another type reads as unset. A missing profile has already returned ErrNotFound
  // above.
  if (it == prefs->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

base::Status ProfileState::SetLastChannel(const base::Context& ctx, std::string_view user_id,
                                          std::string_view channel) {
  // nlohmann::json turns a list of pairs that start with a string into an object, so channel "7.1"
  // gives {"last_channel":"7.1"}. An empty channel is stored as "" and reads back like an unset
  // one.
  return MergePreferences(ctx, Db(), user_id, {{"last_channel", std::string(channel)}});
}

// The sections keep the order of the stored array.
base::Result<std::vector<HomeSection>> ProfileState::HomeLayout(const base::Context& ctx,
                                                                std::string_view user_id) {
  auto prefs = Preferences(ctx, Db(), user_id);
  if (!prefs) return std::unexpected(prefs.error());
  std::vector<HomeSection> out;
  if (!prefs->is_object()) return out;
  auto it = prefs->find("home_layout");
  if (it == prefs->end() || !it->is_array()) return out;
  try {
    for (const auto& s : *it) {
      out.push_back({.id = s.at("id").get<std::string>(), .visible = s.at("visible").get<bool>()});
    }
  } catch (const nlohmann::json::exception&) {
    // One bad entry discards the whole layout. A new vector is returned because out may already
    // hold the entries before the bad one.
    return std::vector<HomeSection>{};
  }
  return out;
}

base::Status ProfileState::SaveHomeLayout(const base::Context& ctx, std::string_view user_id,
                                          const std::optional<std::vector<HomeSection>>& layout) {
  // No layout and an empty layout are both stored as [], which HomeLayout reads back as empty.
  auto a = nlohmann::json::array();
  if (layout) {
    for (const auto& s : *layout) a.push_back({{"id", s.id}, {"visible", s.visible}});
  }
  return MergePreferences(ctx, Db(), user_id, {{"home_layout", std::move(a)}});
}

base::Result<std::optional<store::RecommendationSnapshot>> ProfileState::RecommendationSnapshot(
    const base::Context& ctx, std::string_view user_id, std::string_view kind) {
  store::RecommendationSnapshot snap;
  db::Json rows;
  auto st = Db().QueryRow(ctx,
                          "select rows, built_at from recommendation_snapshots where user_id = $1 "
                          "and kind = $2",
                          {NormalID(user_id), kind})
                ->Scan({&rows, &snap.built_at});
  if (!st) {
    // An id that is not a UUID names no profile.
    if (base::Is(st.error(), db::ErrNoRows) || db::HasCode(st.error(), "22P02"))
      return std::optional<store::RecommendationSnapshot>();
    return std::unexpected(st.error());
  }
  snap.rows = std::move(rows.text);
  return std::optional<store::RecommendationSnapshot>(std::move(snap));
}

// Rows and built_at are replaced together, so the time belongs to the rows stored beside it. The
// times aren't compared: the last save wins, even with an older built_at.
base::Status ProfileState::SaveRecommendationSnapshot(const base::Context& ctx,
                                                      std::string_view user_id,
                                                      std::string_view kind, std::string_view rows,
                                                      base::Time built_at) {
  return Done(Db().Exec(ctx,
                        "insert into recommendation_snapshots (user_id, kind, rows, built_at) "
                        "values ($1, $2, $3, $4) on conflict (user_id, kind) do update set rows = "
                        "excluded.rows, built_at = excluded.built_at",
                        {NormalID(user_id), kind, db::Json{std::string(rows)}, built_at}));
}

base::Status ProfileState::ClearRecommendationSnapshots(const base::Context& ctx) {
  // The store:: prefix is needed: without it the name would resolve to this member function, which
  // takes no database argument.
  return store::ClearRecommendationSnapshots(ctx, Db());
}

base::Status ProfileState::ResetProfileState(const base::Context& ctx,
                                             std::string_view raw_user_id) {
  const std::string user_id = NormalID(raw_user_id);
  for (std::string_view sql : kResetStatements) {
    auto r = Db().Exec(ctx, sql, {user_id});
    if (!r) {
      // An id that the database can't parse names no profile, so there is nothing to reset. The
      // same id goes to each statement, so this shows on the first one, before anything is
      // deleted.
      if (IsBadID(r.error())) return base::Ok();
      return std::unexpected(r.error());
    }
  }
  return base::Ok();
}

}  // namespace kavrin::store
