#include "database/db/open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "database/db/lite.h"
#include "database/db/switch.h"
#include "database/pgsqlite/pgsqlite.h"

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
  std::filesystem::rename(tmp, dest, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return base::Errorf("backing up the database: rename: {}", ec.message());
  }
  return true;
}

namespace {

base::Status SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("sync {}: {}", path, std::strerror(err));
  return base::Ok();
}

}  // namespace

base::Status PlaceSQLite(const std::string& from, const std::string& to) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    // Back to a rollback journal: the log is checkpointed into the file and removed, so the one
    // file holds everything and can be renamed on its own.
    rc = sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
  }
  std::string msg = rc == SQLITE_OK ? "" : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return base::Errorf("settle {}: {}", from, msg);
  if (auto st = SyncPath(from, O_RDONLY); !st) return st;
  // Never over a file that is already there: whatever it is, it is not ours to replace.
  int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {
    // A file system without the flag: a hard link is just as atomic and never replaces.
    moved = ::link(from.c_str(), to.c_str());
    if (moved == 0) ::unlink(from.c_str());
  }
  if (moved != 0) return base::Errorf("rename {} to {}: {}", from, to, std::strerror(errno));
  std::string dir = std::filesystem::path(to).parent_path().string();
  return SyncPath(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace kavrin::db
