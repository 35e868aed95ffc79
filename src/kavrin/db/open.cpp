/*
 * Picks the database backend from the address: a sqlite: prefix leads to the SQLite pool, anything
 * else goes to Postgres. The same prefix test decides whether a file backup is made, and
 * connection counts are found through a pool's concrete type at run time.
 */
#include "kavrin/db/open.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kavrin/db/lite.h"
#include "kavrin/db/switch.h"
#include "kavrin/pgsqlite/pgsqlite.h"

namespace kavrin::db {

std::pair<std::string, bool> SQLitePath(std::string_view address) {
  if (address.starts_with("sqlite://")) return {std::string(address.substr(9)), true};
  if (address.starts_with("sqlite:")) return {std::string(address.substr(7)), true};
  return {std::string(address), false};
}

base::Result<std::shared_ptr<Pool>> Open(const base::Context& ctx, std::string_view address) {
  auto [path, lite] = SQLitePath(address);
  if (lite) {
    auto l = OpenLite(path);
    if (!l) return std::unexpected(l.error());
    return std::shared_ptr<Pool>(std::move(*l));
  }
  auto pg = OpenPostgres(ctx, address);
  if (!pg) return std::unexpected(pg.error());
  return std::shared_ptr<Pool>(std::move(*pg));
}

PoolCounts Connections(Pool& pool) {
  Pool* p = &pool;
  // Keeps the pool behind the switch alive until its counts are read, since p is only a raw
  // pointer to it.
  std::shared_ptr<Pool> current;
  if (auto* s = dynamic_cast<Switch*>(p)) {
    current = s->Current();
    p = current.get();
  }
  if (auto* pg = dynamic_cast<PgPool*>(p)) return pg->Counts();
  if (auto* l = dynamic_cast<Lite*>(p)) return l->Counts();
  return {};
}

base::Result<bool> Backup(const base::Context& ctx, std::string_view address,
                          const std::string& dest) {
  auto [path, lite] = SQLitePath(address);
  if (!lite) return false;
  std::string tmp = dest + ".tmp";
  std::error_code ec;
  // VACUUM INTO refuses a target that already has content, so a leftover temporary file is cleared
  // first; an absent one is no error here.
  std::filesystem::remove(tmp, ec);
  if (ec) return base::Errorf("remove {}: {}", tmp, ec.message());
  auto h = pgsqlite::Named("kavrin").Open(path);
  if (!h) return std::unexpected(h.error());
  std::vector<Value> args = {Value(tmp)};
  auto r = (*h)->Exec(ctx, "VACUUM INTO $1", args);
  (*h)->Close();
  if (!r) {
    std::filesystem::remove(tmp, ec);
    return base::Wrap(r.error(), "backing up the database");
  }
  // dest is replaced only once the copy is complete, so a failed VACUUM leaves an earlier backup
  // in place.
  std::filesystem::rename(tmp, dest, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return base::Errorf("backing up the database: rename: {}", ec.message());
  }
  return true;
}

}  // namespace kavrin::db
