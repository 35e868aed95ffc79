/*
 * Opens the coordinator's database from its address, which alone decides the engine. A SQLite
 * address leads to a local file whose folder and permissions are prepared first. Anything else is
 * treated as PostgreSQL: the pool is checked with a ping, then the schema named in search_path is
 * created if needed. Tables are not created here.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "database/db/lite.h"
#include "database/db/postgres.h"
#include "database/pgsqlite/pgsqlite.h"
#include "salverin/api/db/db.h"

namespace salverin::api::db {

namespace {

constexpr int kMaxConns = 20;

// A PostgreSQL identifier in double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

base::Status EnsureSchema(const base::Context& ctx, kavrin::db::Pool& pool,
                          const std::string& schema) {
  if (schema.empty()) return base::Ok();
  bool exists = false;
  if (auto st = pool.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)",
                              {schema})
                    ->Scan({&exists});
      !st) {
    return base::Wrapf(st.error(), "look up schema {}", schema);
  }
  if (exists) return base::Ok();
  // A schema name cannot be sent as a $1 parameter in this statement, so it is quoted into the
  // text. IF NOT EXISTS covers another process creating it since the lookup.
  if (auto r = pool.Exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(schema)); !r) {
    return base::Wrapf(r.error(), "create schema {}", schema);
  }
  return base::Ok();
}

// The database file and the files SQLite keeps beside it are the owner's alone.
base::Status Narrow(const std::string& path) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // A mode of 0644 leaves 044 under this mask and is narrowed to 0600, while 0600 leaves 0 and
    // is not touched. Files that cannot be found are passed over.
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(p.c_str(), 0600) != 0) {
      return base::Errorf("chmod {}: {}", p, std::strerror(errno));
    }
  }
  return base::Ok();
}

base::Result<Database> OpenSQLite(const std::string& address, const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !base::fs::Exists(dir)) {
    if (auto st = base::fs::MkdirAll(dir, 0700); !st) return std::unexpected(st.error());
  }
  if (auto st = Narrow(path); !st) return std::unexpected(st.error());
  auto h = kavrin::pgsqlite::Named(kDialectSet).Open(path);
  if (!h) return std::unexpected(h.error());
  return Database{address, std::make_shared<kavrin::db::Lite>(std::move(*h))};
}

base::Result<Database> OpenPostgres(const base::Context& ctx, const std::string& address) {
  auto cfg = kavrin::db::ParsePgConfig(address);
  if (!cfg) return base::Wrap(cfg.error(), "open postgres");
  cfg->max_conns = kMaxConns;
  auto pool = kavrin::db::PgPool::New(std::move(*cfg));
  if (auto st = pool->Ping(ctx); !st) {
    // No Database is returned on failure, so the pool is closed here, as it is when the schema
    // step fails.
    pool->Close();
    return base::Wrap(st.error(), "ping postgres");
  }
  if (auto st = EnsureSchema(ctx, *pool, SearchPathSchema(address)); !st) {
    pool->Close();
    return std::unexpected(st.error());
  }
  return Database{address, std::move(pool)};
}

}  // namespace

std::optional<std::string> SQLitePath(std::string_view address) {
  auto [path, lite] = kavrin::db::SQLitePath(address);
  if (!lite) return std::nullopt;
  return path;
}

std::string SearchPathSchema(std::string_view address) {
  auto cfg = kavrin::db::ParsePgConfig(address);
  // An address that does not parse gives the same empty name as one without search_path, and
  // EnsureSchema then does nothing.
  if (!cfg) return "";
  for (const auto& [key, value] : cfg->settings) {
    if (key != "search_path") continue;
    std::string_view first = value;
    // Without a comma, find returns npos and the whole value is kept.
    first = first.substr(0, first.find(','));
    first = base::text::TrimSpace(first);
    while (!first.empty() && first.front() == '"') first.remove_prefix(1);
    while (!first.empty() && first.back() == '"') first.remove_suffix(1);
    return std::string(first);
  }
  return "";
}

base::Result<Database> Open(const base::Context& ctx, std::string_view address) {
  std::string addr(address);
  if (auto path = SQLitePath(address)) return OpenSQLite(addr, *path);
  return OpenPostgres(ctx, addr);
}

}  // namespace salverin::api::db
