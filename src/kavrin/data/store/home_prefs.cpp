/*
 * Changes a profile's saved filters, and the Home layout that goes with them, by reading the
 * stored preferences, editing copies in memory and writing back a patch. Each public method
 * normalises the user id, then runs its steps through InOwnTx: LockedPreferences first, the edit
 * next, Merge last. An error at any step before the commit rolls the transaction back, so nothing
 * is stored. The row lock taken by the first read is what keeps the list from changing before the
 * write.
 */
#include "kavrin/data/store/home_prefs.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {

namespace {

// The preferences of the profile, its row locked until the transaction ends.
base::Result<nlohmann::json> LockedPreferences(const base::Context& ctx, DB& db,
                                               const std::string& user_id) {
  nlohmann::json prefs;
  // The for update lock lasts until the transaction ends, so db has to be the transaction InOwnTx
  // hands out; a second change of the same profile waits here and then reads the first one's
  // result.
  auto st = db.QueryRow(ctx, "select preferences from users where id = $1 for update", {user_id})
                ->Scan({&prefs});
  if (!st) {
    // An id the database refuses as malformed is reported just like one without a row, so callers
    // handle a single error for an unknown profile.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // Anything but an object counts as empty preferences, so the readers below find no filters and
  // no layout.
  if (!prefs.is_object()) prefs = nlohmann::json::object();
  return prefs;
}

// The stored filters; a value that does not decode reads as none.
std::vector<SavedFilter> FiltersOf(const nlohmann::json& prefs) {
  auto it = prefs.find("saved_filters");
  if (it == prefs.end() || !it->is_array()) return {};
  try {
    return it->get<std::vector<SavedFilter>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The stored layout; a value that does not decode reads as none.
std::vector<HomeSection> LayoutOf(const nlohmann::json& prefs) {
  auto it = prefs.find("home_layout");
  if (it == prefs.end() || !it->is_array()) return {};
  std::vector<HomeSection> out;
  try {
    for (const auto& s : *it) {
      // at() throws on a missing key and get() on a wrong type, so one bad section drops the whole
      // layout, including the sections already collected in out.
      out.push_back({.id = s.at("id").get<std::string>(), .visible = s.at("visible").get<bool>()});
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

nlohmann::json LayoutJSON(const std::vector<HomeSection>& layout) {
  auto a = nlohmann::json::array();
  for (const auto& s : layout) a.push_back({{"id", s.id}, {"visible", s.visible}});
  return a;
}

// The patch holds only the keys the caller changed. No affected row means there is no such
// profile, which is reported as ErrNotFound.
base::Status Merge(const base::Context& ctx, DB& db, const std::string& user_id,
                   const nlohmann::json& patch) {
  auto tag = db.Exec(ctx, kPreferencesMerge, {user_id, db::Json{patch.dump()}});
  if (!tag) return std::unexpected(tag.error());
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Runs fn inside a transaction of its own and commits when it succeeds.
base::Status InOwnTx(const base::Context& ctx, DB& db, const std::function<base::Status(DB&)>& fn) {
  // fn must send its SQL through the DB it is given; statements sent through the outer db would
  // run outside the transaction and its lock.
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = fn(**tx); !st) {
    (void)(*tx)->Rollback(base::Context::Background());
    // The rollback runs on a background context, so a cancelled ctx does not stop it, and its own
    // result is dropped so that the caller sees the error of fn.
    return st;
  }
  return (*tx)->Commit(ctx);
}

}  // namespace

base::Status HomePrefs::AddSavedFilter(const base::Context& ctx, std::string_view raw_user_id,
                                       const SavedFilter& filter, const LayoutFunc& layout) {
  const std::string user_id = NormalID(raw_user_id);
  return InOwnTx(ctx, Db(), [&](DB& tx) -> base::Status {
    auto prefs = LockedPreferences(ctx, tx, user_id);
    if (!prefs) return std::unexpected(prefs.error());
    std::vector<SavedFilter> filters = FiltersOf(*prefs);
    // Checked under the lock, so parallel adds cannot both take the last place: with 49 stored the
    // add makes 50, with 50 it is refused.
    if (filters.size() >= kMaxSavedFilters) return std::unexpected(ErrSavedFilterLimit.ToError());
    filters.push_back(filter);
    nlohmann::json patch{{"saved_filters", filters}};
    if (layout) {
      // The callback sees the list with the new filter already at its end, although nothing is
      // written yet; its error leaves before Merge.
      auto sections = layout(filters, LayoutOf(*prefs));
      if (!sections) return std::unexpected(sections.error());
      patch["home_layout"] = LayoutJSON(*sections);
    }
    return Merge(ctx, tx, user_id, patch);
  });
}

base::Result<SavedFilter> HomePrefs::UpdateSavedFilter(
    const base::Context& ctx, std::string_view raw_user_id, std::string_view filter_id,
    const std::function<base::Status(SavedFilter&)>& change) {
  const std::string user_id = NormalID(raw_user_id);
  SavedFilter changed;
  auto st = InOwnTx(ctx, Db(), [&](DB& tx) -> base::Status {
    auto prefs = LockedPreferences(ctx, tx, user_id);
    if (!prefs) return std::unexpected(prefs.error());
    std::vector<SavedFilter> filters = FiltersOf(*prefs);
    auto it = std::find_if(filters.begin(), filters.end(),
                           [&](const SavedFilter& f) { return f.id == filter_id; });
    if (it == filters.end()) return std::unexpected(ErrNotFound.ToError());
    // change edits an element of the local list, so whatever it altered before failing is
    // discarded with that list.
    if (auto c = change(*it); !c) return c;
    changed = *it;
    return Merge(ctx, tx, user_id, {{"saved_filters", filters}});
  });
  // The changed filter is handed out only after the commit succeeded.
  if (!st) return std::unexpected(st.error());
  return changed;
}

base::Status HomePrefs::DeleteSavedFilter(const base::Context& ctx, std::string_view raw_user_id,
                                          std::string_view filter_id) {
  const std::string user_id = NormalID(raw_user_id);
  return InOwnTx(ctx, Db(), [&](DB& tx) -> base::Status {
    auto prefs = LockedPreferences(ctx, tx, user_id);
    if (!prefs) return std::unexpected(prefs.error());
    std::vector<SavedFilter> filters = FiltersOf(*prefs);
    size_t before = filters.size();
    std::erase_if(filters, [&](const SavedFilter& f) { return f.id == filter_id; });
    // An unchanged size means no filter had the id, and the call ends before anything is written.
    if (filters.size() == before) return std::unexpected(ErrNotFound.ToError());
    nlohmann::json patch{{"saved_filters", filters}};
    std::vector<HomeSection> layout = LayoutOf(*prefs);
    const std::string section = "filter:" + std::string(filter_id);
    size_t sections = layout.size();
    std::erase_if(layout, [&](const HomeSection& s) { return s.id == section; });
    // The layout joins the patch only if a section was removed and others remain. With filter:a as
    // the sole section, deleting filter a leaves the key out and the stored layout as it was.
    if (layout.size() != sections && !layout.empty()) patch["home_layout"] = LayoutJSON(layout);
    return Merge(ctx, tx, user_id, patch);
  });
}

}  // namespace kavrin::store
