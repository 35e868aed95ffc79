/*
 * Reads and writes the rows of tv_channels and turns a row into JSON. SyncTVChannels is the one
 * method here that inserts rows; the three setters update existing rows, so a number has to be
 * synced before its flags or signal can be stored. Of these setters, only SetTVChannel reports an
 * unknown number as an error.
 */
#include "kavrin/data/store/tv_channels.h"

#include <nlohmann/json.hpp>

#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// Leaves the key out when there is no value, so a reader of the JSON sees a missing key and not a
// null.
template <typename T>
void PutIf(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

void to_json(nlohmann::json& j, const TVChannel& c) {
  j = nlohmann::json{
      {"number", c.number}, {"name", c.name}, {"enabled", c.enabled}, {"favorite", c.favorite}};
  PutIf(j, "station_id", c.station_id);
  PutIf(j, "call_sign", c.call_sign);
  PutIf(j, "affiliate", c.affiliate);
  PutIf(j, "logo_url", c.logo_url);
  PutIf(j, "strength", c.signal.strength);
  PutIf(j, "quality", c.signal.quality);
  PutIf(j, "symbol", c.signal.symbol);
  PutIf(j, "rating", c.signal.rating);
  // The time is written as text, which PutIf cannot do, so it has its own test for absence.
  if (c.signal.checked_at) j["checked_at"] = base::FormatRFC3339(*c.signal.checked_at);
}

base::Result<std::vector<TVChannel>> TVChannels::ListTVChannels(const base::Context& ctx) {
  // Values are matched to members by position: the 13 selected columns and the 13 pointers must
  // stay in the same order.
  return ScanAll<TVChannel>(
      ctx, Db(),
      "select number, name, enabled, favorite, station_id, call_sign, affiliate, logo_url, "
      "signal_strength, signal_quality, signal_symbol, signal_rating, signal_at from tv_channels",
      {}, [](TVChannel& c) -> db::Dests {
        return {&c.number,           &c.name,           &c.enabled,       &c.favorite,
                &c.station_id,       &c.call_sign,      &c.affiliate,     &c.logo_url,
                &c.signal.strength,  &c.signal.quality, &c.signal.symbol, &c.signal.rating,
                &c.signal.checked_at};
      });
}

base::Status TVChannels::SyncTVChannels(const base::Context& ctx,
                                        const std::vector<TVChannelName>& channels) {
  if (channels.empty()) return base::Ok();
  db::Batch batch;
  for (const auto& c : channels) {
    // The where clause skips a row whose name is unchanged, so its updated_at stays as it was. The
    // flags are not in the set list and survive a rename. A number listed twice ends with the
    // later name, as each entry is its own statement.
    batch.Queue(
        "insert into tv_channels (number, name) values ($1, $2) on conflict (number) do update "
        "set name = excluded.name, updated_at = now() where tv_channels.name <> excluded.name",
        {c.number, c.name});
  }
  return Db().SendBatch(ctx, batch)->Close();
}

base::Status TVChannels::SetTVSignal(const base::Context& ctx, std::string_view number,
                                     int64_t strength, int64_t quality, int64_t symbol,
                                     std::string_view rating, base::Time at) {
  // The five signal values are written together, so a stored survey is never a mix of two
  // measurements.
  auto r = Db().Exec(ctx,
                     "update tv_channels set signal_strength = $2, signal_quality = $3, "
                     "signal_symbol = $4, signal_rating = $5, signal_at = $6 where number = $1",
                     {number, strength, quality, symbol, rating, at});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Status TVChannels::SetTVChannel(const base::Context& ctx, std::string_view number,
                                      std::optional<bool> enabled, std::optional<bool> favorite) {
  // A null argument makes coalesce fall back to the stored column: with enabled false and favorite
  // absent, only enabled changes.
  auto r = Db().Exec(ctx,
                     "update tv_channels set enabled = coalesce($2, enabled), favorite = "
                     "coalesce($3, favorite), updated_at = now() where number = $1",
                     {number, enabled, favorite});
  if (!r) return std::unexpected(r.error());
  // The update matches the row even when both flags are absent, so zero affected rows means that
  // the number does not exist.
  if (r->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

base::Status TVChannels::SetTVChannelsEnabled(const base::Context& ctx,
                                              const std::vector<std::string>& numbers,
                                              bool enabled) {
  if (numbers.empty()) return base::Ok();
  auto r = Db().Exec(ctx,
                     "update tv_channels set enabled = $2, updated_at = now() "
                     "where number = any($1::text[])",
                     {numbers, enabled});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
