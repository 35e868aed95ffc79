/*
 * Returns a profile to an unused state and deletes old devices that joined without approval. A
 * reset normalises the id once, then runs a fixed list of statements in order and stops at the
 * first error. Pruning removes admin marks before the devices they name, using the same condition
 * for both.
 */
#include "kavrin/data/store/demo.h"

#include <array>

#include "kavrin/data/store/helpers.h"
#include "kavrin/foundation/db/db.h"

namespace kavrin::store {

namespace {

// In this order: everything that refers to the profile's activity, then its preferences.
constexpr std::array<std::string_view, 7> kResetStatements = {
    "delete from watch_progress where user_id = $1",     "delete from plays where user_id = $1",
    "delete from play_sessions where user_id = $1",      "delete from watchlist where user_id = $1",
    "delete from continue_hidden where user_id = $1",    "delete from ratings where user_id = $1",
    "update users set preferences = '{}' where id = $1",
};

}  // namespace

base::Status DemoOps::ResetProfileState(const base::Context& ctx, std::string_view raw_user_id) {
  const std::string user_id = NormalID(raw_user_id);
  for (std::string_view sql : kResetStatements) {
    auto r = Db().Exec(ctx, sql, {user_id});
    if (!r) {
      // A malformed id can match no profile, so it counts as nothing to reset, just like a
      // well-formed id that is absent.
      if (IsBadID(r.error())) return base::Ok();
      return std::unexpected(r.error());
    }
  }
  return base::Ok();
}

base::Result<int64_t> DemoOps::PruneOpenDevices(const base::Context& ctx, base::Time cutoff) {
  auto marks = Db().Exec(ctx,
                         "delete from device_admins where device_id in (select id from devices "
                         "where joined_by is null and created_at < $1)",
                         {cutoff});
  if (!marks) return std::unexpected(marks.error());
  // Devices go second because the first delete finds its marks through their rows. Only this count
  // is returned.
  auto devices =
      Db().Exec(ctx, "delete from devices where joined_by is null and created_at < $1", {cutoff});
  if (!devices) return std::unexpected(devices.error());
  return devices->RowsAffected();
}

}  // namespace kavrin::store
