// Derived-media state and the settings row.
#include "kavrin/store/derived.h"

namespace kavrin::store {

base::Result<std::optional<std::string>> DerivedOps::LoadSettings(const base::Context& ctx) {
  std::string data;
  auto st = db().QueryRow(ctx, "select data::text from settings where id = true")->Scan({&data});
  if (!st) {
    // A missing row is a normal state and becomes a successful empty result; other database errors
    // are passed on.
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  return std::optional<std::string>(std::move(data));
}

base::Status DerivedOps::SaveSettings(const base::Context& ctx, std::string_view data) {
  // The id is the constant true, so from the second save on the insert meets the existing row and
  // turns into an update. The table never gains a second row this way.
  auto r = db().Exec(ctx,
                     "insert into settings (id, data) values (true, $1::jsonb) "
                     "on conflict (id) do update set data = excluded.data, updated_at = now()",
                     {db::Json{std::string(data)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
