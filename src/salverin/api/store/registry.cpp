// The releases, task logs and step limits repositories.
#include "salverin/api/store/registry.h"

#include <algorithm>

#include "base/path.h"
#include "base/uuid.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// ---------------------------------------------------------------------------------------------
// Releases.

constexpr std::string_view kSelectRelease =
    "SELECT id, component, version, published_at, created_at FROM worker_releases";

// Keeps no copy of releases in memory; the pool is its one field. Reads go through Query, which
// attaches the assets with a separate statement per release, and One narrows that to a single
// record. Upsert alone opens a transaction.
class ReleaseStoreImpl : public ReleaseStore {
 public:
  explicit ReleaseStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<std::vector<WorkerRelease>> List(const base::Context& ctx) override {
    return Query(ctx, std::string(kSelectRelease) + " ORDER BY published_at DESC, id", {});
  }

  base::Result<std::optional<WorkerRelease>> GetByVersion(const base::Context& ctx,
                                                          std::string_view component,
                                                          std::string_view version) override {
    return One(ctx, std::string(kSelectRelease) + " WHERE component = $1 AND version = $2 LIMIT 1",
               {component, version});
  }

  // The id breaks a tie between releases with the same publication time, so repeated calls agree
  // on which one is latest.
  base::Result<std::optional<WorkerRelease>> Latest(const base::Context& ctx,
                                                    std::string_view component) override {
    return One(ctx,
               std::string(kSelectRelease) +
                   " WHERE component = $1 ORDER BY published_at DESC, id LIMIT 1",
               {component});
  }

  // The record is filled in before the assets are written and the commit is made, so its id and
  // times count as stored only once Ok comes back. An empty component becomes "worker" in the
  // caller's record too.
  base::Status Upsert(const base::Context& ctx, WorkerRelease& r) override {
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "begin tx");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    if (r.component.empty()) r.component = "worker";
    // The conflict branch sets component to the value it already has. That changes nothing, but it
    // makes RETURNING give a row for an existing release as well; DO NOTHING would return none and
    // the Scan would have nothing to read. On a conflict the new UUID and the passed published_at
    // are dropped, and r takes over the stored ones.
    auto st = tx->QueryRow(ctx,
                           "INSERT INTO worker_releases (id, component, version, published_at) "
                           "VALUES ($1, $2, $3, $4) ON CONFLICT (component, version) DO UPDATE "
                           "SET component = excluded.component RETURNING id, published_at, "
                           "created_at",
                           {base::NewUUID(), r.component, r.version, r.published_at})
                  ->Scan({&r.id, &r.published_at, &r.created_at});
    if (!st) return base::Wrap(st.error(), "upsert worker release");
    // r.id is the stored id by now, so this clears the assets of an earlier Upsert of the same
    // version; for a new release it deletes nothing.
    if (auto x = tx->Exec(ctx, "DELETE FROM worker_release_assets WHERE release_id = $1", {r.id});
        !x) {
      return base::Wrap(x.error(), "clear worker release assets");
    }
    // Absent assets count as an empty list: the release then ends up with none, rather than
    // keeping its earlier ones.
    for (const WorkerReleaseAsset& a : r.assets.value_or(std::vector<WorkerReleaseAsset>{})) {
      if (auto x = tx->Exec(ctx,
                            "INSERT INTO worker_release_assets (id, release_id, os, arch, url, "
                            "sha256) VALUES ($1, $2, $3, $4, $5, $6)",
                            {base::NewUUID(), r.id, a.os, a.arch, a.url, a.sha256});
          !x) {
        return base::Wrap(x.error(), "insert worker release asset");
      }
    }
    if (auto c = tx->Commit(ctx); !c) return std::unexpected(c.error());
    return base::Ok();
  }

 private:
  // The statement must select the five columns of kSelectRelease in that order, because Scan fills
  // the fields by position.
  base::Result<std::vector<WorkerRelease>> Query(const base::Context& ctx, const std::string& sql,
                                                 const kdb::Args& args) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), "list worker releases");
    std::vector<WorkerRelease> out;
    while ((*rows)->Next()) {
      WorkerRelease r;
      if (auto st =
              (*rows)->Scan({&r.id, &r.component, &r.version, &r.published_at, &r.created_at});
          !st) {
        return base::Wrap(st.error(), "worker release row");
      }
      out.push_back(std::move(r));
    }
    // The loop also ends when reading breaks off, so the error has to be checked before the list
    // is taken as complete.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list worker releases");
    (*rows)->Close();
    // Runs after the release rows are closed, so the two result sets are not open together. A
    // failure for one release fails the whole list.
    for (WorkerRelease& r : out) {
      auto assets = Assets(ctx, r.id);
      if (!assets) return std::unexpected(assets.error());
      r.assets = std::move(*assets);
    }
    return out;
  }

  // Finding no row is a success holding an empty optional; an error means the query itself failed.
  // Callers put LIMIT 1 in their SQL, so no assets are loaded for rows that would be thrown away.
  base::Result<std::optional<WorkerRelease>> One(const base::Context& ctx, const std::string& sql,
                                                 const kdb::Args& args) {
    auto list = Query(ctx, sql, args);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<WorkerRelease>();
    return std::optional<WorkerRelease>(std::move(list->front()));
  }

  // The vector is created at the first row, so a release without assets gives an absent value and
  // not an empty vector.
  base::Result<std::optional<std::vector<WorkerReleaseAsset>>> Assets(const base::Context& ctx,
                                                                      const std::string& id) {
    auto rows = pool_->Query(ctx,
                             "SELECT os, arch, url, sha256 FROM worker_release_assets WHERE "
                             "release_id = $1 ORDER BY os, arch",
                             {id});
    if (!rows) return base::Wrap(rows.error(), "list worker release assets");
    std::optional<std::vector<WorkerReleaseAsset>> out;
    while ((*rows)->Next()) {
      WorkerReleaseAsset a;
      if (auto st = (*rows)->Scan({&a.os, &a.arch, &a.url, &a.sha256}); !st) {
        return base::Wrap(st.error(), "scan worker release asset");
      }
      if (!out) out.emplace();
      out->push_back(std::move(a));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list worker release assets");
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

// ---------------------------------------------------------------------------------------------
// Task logs.

bool KnownLevel(std::string_view level) {
  // The comparison is exact, including case: "INFO" is not a known level.
  return level == kLogInfo || level == kLogWarn || level == kLogError;
}

}  // namespace

namespace internal {

// Runs on the querier it is given and neither begins nor commits, so several chunks are stored all
// or none only if the caller passes a transaction. The id, job_id and ts of the lines are not
// used; the step comes from task_id. The result counts the lines of a known level, not those
// passed in.
base::Result<int64_t> InsertLogs(const base::Context& ctx, kdb::Querier& q,
                                 std::string_view task_id, const std::vector<LogLine>& lines) {
  // Points into the caller's lines instead of copying them, which holds because the vector
  // outlives the call.
  std::vector<const LogLine*> kept;
  kept.reserve(lines.size());
  for (const LogLine& l : lines) {
    if (KnownLevel(l.level)) kept.push_back(&l);
  }
  // With 19999 kept lines this makes 20 statements, the last with 999 rows. With none kept it runs
  // no statement and the result is 0.
  for (size_t from = 0; from < kept.size(); from += kLogChunk) {
    const size_t to = std::min(kept.size(), from + kLogChunk);
    std::string sql = "INSERT INTO task_logs (task_id, level, source, message) VALUES ";
    kdb::Args args;
    args.reserve((to - from) * 4);
    for (size_t i = from; i < to; ++i) {
      // Placeholders go on from the arguments already bound, so n must be read before this row's
      // four are added: the first row gets $1 to $4, the second $5 to $8. A new column has to be
      // added to the column list, the placeholders, the arguments and the factor in reserve alike.
      const size_t n = args.size();
      if (i > from) sql += ", ";
      sql += "($" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" +
             std::to_string(n + 3) + ", $" + std::to_string(n + 4) + ")";
      args.emplace_back(std::string(task_id));
      args.emplace_back(kept[i]->level);
      args.emplace_back(kept[i]->source);
      args.emplace_back(kept[i]->message);
    }
    if (auto r = q.Exec(ctx, sql, args); !r) return base::Wrap(r.error(), "append logs");
  }
  return static_cast<int64_t>(kept.size());
}

}  // namespace internal

namespace {

class LogStoreImpl : public LogStore {
 public:
  explicit LogStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<int64_t> AppendLogs(const base::Context& ctx, std::string_view task_id,
                                   const std::vector<LogLine>& lines) override {
    // Without a line to store no transaction is opened, and the result is 0 even for a step that
    // does not exist.
    if (std::none_of(lines.begin(), lines.end(),
                     [](const LogLine& l) { return KnownLevel(l.level); })) {
      return int64_t{0};
    }
    // The chunks commit together: a step that does not exist stores none of them.
    auto begun = pool_->Begin(ctx);
    if (!begun) return base::Wrap(begun.error(), "append logs");
    std::unique_ptr<kdb::Tx> tx = std::move(*begun);
    auto n = internal::InsertLogs(ctx, *tx, task_id, lines);
    // Passed on as it is, because InsertLogs has already put "append logs" in front; wrapping it
    // again would double the prefix.
    if (!n) return std::unexpected(n.error());
    if (auto c = tx->Commit(ctx); !c) return base::Wrap(c.error(), "append logs");
    return *n;
  }

  // To page through a log, pass the id of the last line received as after_id. Ids need not be
  // consecutive, as the next page is found by comparison and not by offset.
  base::Result<std::vector<LogLine>> ListLogs(const base::Context& ctx, std::string_view task_id,
                                              int64_t after_id, int64_t limit) override {
    // An out-of-range limit is no error: 0, -1 and 1000 all give pages of up to 500 lines.
    if (limit < 1 || limit > kMaxLogPage) limit = kMaxLogPage;
    auto rows = pool_->Query(ctx,
                             "SELECT id, task_id, ts, level, source, message FROM task_logs "
                             "WHERE task_id = $1 AND id > $2 ORDER BY id LIMIT $3",
                             {task_id, after_id, limit});
    if (!rows) return base::Wrap(rows.error(), "list logs");
    std::vector<LogLine> out;
    while ((*rows)->Next()) {
      LogLine l;
      if (auto st = (*rows)->Scan({&l.id, &l.job_id, &l.ts, &l.level, &l.source, &l.message});
          !st) {
        return base::Wrap(st.error(), "scan log line");
      }
      out.push_back(std::move(l));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list logs");
    return out;
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

// ---------------------------------------------------------------------------------------------
// Step limits.

constexpr int kShareNameAttempts = 100;
// Limits the slug alone; the "share:" prefix and a suffix such as "-2" come on top of it.
constexpr size_t kMaxSlug = 48;

// One table holds both kinds of limit: a row with an empty path is a plain limit, one with a path
// is a share limit. Put and Delete work by name, while ShareFor and EnsureShare search by path.
class StepLimitStoreImpl : public StepLimitStore {
 public:
  explicit StepLimitStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // The running count is worked out from the tasks at each call, so it is not a stored counter
  // that has to be kept in step. Tasks in other states than assigned and running do not count.
  base::Result<std::vector<StepLimit>> List(const base::Context& ctx) override {
    auto rows = pool_->Query(ctx,
                             "SELECT sl.name, sl.max_running, sl.path, (SELECT count(*) FROM "
                             "tasks r WHERE r.state IN ('assigned', 'running') AND sl.name = "
                             "ANY(r.limits)) FROM step_limits sl ORDER BY sl.name",
                             {});
    if (!rows) return base::Wrap(rows.error(), "list step limits");
    std::vector<StepLimit> out;
    while ((*rows)->Next()) {
      StepLimit l;
      if (auto st = (*rows)->Scan({&l.name, &l.max_running, &l.path, &l.running}); !st) {
        return base::Wrap(st.error(), "scan step limit");
      }
      out.push_back(std::move(l));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list step limits");
    return out;
  }

  // Only name, max_running and path are taken from the record. The path is stored as given, and
  // ShareFor compares it as text, so it should be in clean form without a trailing slash.
  base::Status Put(const base::Context& ctx, const StepLimit& l) override {
    if (auto r = pool_->Exec(ctx,
                             "INSERT INTO step_limits (name, max_running, path, updated_at) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (name) DO UPDATE SET "
                             "max_running = excluded.max_running, path = excluded.path, "
                             "updated_at = excluded.updated_at",
                             {l.name, l.max_running, l.path, base::Now()});
        !r) {
      return base::Wrap(r.error(), "put step limit");
    }
    return base::Ok();
  }

  // The number of deleted rows tells a missing name apart from a successful delete.
  base::Status Delete(const base::Context& ctx, std::string_view name) override {
    auto n = internal::RowsOf(pool_->Exec(ctx, "DELETE FROM step_limits WHERE name = $1", {name}));
    if (!n) return base::Wrap(n.error(), "delete step limit");
    if (*n == 0) return std::unexpected(ErrStepLimitNotFound.ToError());
    return base::Ok();
  }

  // Compares text and does not clean the path itself. The "/" added to the folder keeps the match
  // on whole path parts: for "/media/nas" the first 11 characters of "/media/nasty" are
  // "/media/nast", not "/media/nas/". Using substr instead of LIKE keeps "_" and "%" in folder
  // names literal. Rows with an empty path are left out, so plain limits never match.
  base::Result<std::string> ShareFor(const base::Context& ctx, std::string_view path) override {
    std::string name;
    auto st = pool_
                  ->QueryRow(ctx,
                             "SELECT name FROM step_limits WHERE path <> '' AND (path = $1 OR "
                             "substr($1, 1, length(path) + 1) = path || '/') ORDER BY "
                             "length(path) DESC, name LIMIT 1",
                             {path})
                  ->Scan({&name});
    if (!st) {
      if (base::Is(st.error(), kdb::ErrNoRows)) return std::string();
      return base::Wrapf(st.error(), "find share for {}", path);
    }
    return name;
  }

  // Looks for a covering limit first and creates one only when there is none. For
  // "/media/nas//Movies/" the clean path is "/media/nas/Movies", the folder "/media/nas" and the
  // first name tried "share:nas".
  base::Result<std::string> EnsureShare(const base::Context& ctx, std::string_view root) override {
    const std::string clean = base::path::Clean(root);
    auto found = ShareFor(ctx, clean);
    // Returns both a failed lookup and a name that was found; only a successful empty answer goes
    // on.
    if (!found || !found->empty()) return found;
    std::string folder = base::path::Dir(clean);
    // A root directly under "/" or a bare relative name has no parent folder to put a limit on, so
    // the root itself is used: "/Movies" gets "share:movies" on "/Movies".
    if (folder == "/" || folder == ".") folder = clean;
    const std::string base_name = "share:" + ShareSlug(base::path::Base(folder));
    // A time kept as the database's own time type, like the other writers of the table.
    const base::Time now = base::Now();
    for (int i = 1; i <= kShareNameAttempts; ++i) {
      const std::string candidate = i == 1 ? base_name : base_name + "-" + std::to_string(i);
      // Two guards can leave this at zero rows without an error: the folder already has a limit,
      // or the name is taken. Neither overwrites an existing row.
      auto n = internal::RowsOf(pool_->Exec(ctx,
                                            "INSERT INTO step_limits (name, max_running, path, "
                                            "updated_at) SELECT $1, 2, $2, $3 WHERE NOT EXISTS "
                                            "(SELECT 1 FROM step_limits WHERE path = $2) ON "
                                            "CONFLICT (name) DO NOTHING",
                                            {candidate, folder, now}));
      if (!n) return base::Wrapf(n.error(), "create share for {}", clean);
      if (*n > 0) return candidate;
      // Tells the two cases apart. If another caller has just created a limit covering the root,
      // its name is the answer. If not, the name belongs to another folder and the next suffix is
      // tried: with "share:nas" on "/media/nas", the root "/srv/nas/Films" gets "share:nas-2".
      auto again = ShareFor(ctx, clean);
      if (!again || !again->empty()) return again;
    }
    return base::Errorf("create share for {}: no free name", clean);
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::string ShareSlug(std::string_view name) {
  std::string s;
  // Read as unsigned char, since a signed char would make bytes from 0x80 up negative and the
  // range test below would miss them.
  for (unsigned char ch : name) {
    if (ch >= 0x80) {
      // One "-" for a whole character outside ASCII: skip its continuation bytes.
      if ((ch & 0xC0) == 0x80) continue;
      s += '-';
      continue;
    }
    // Lower-cases A to Z by hand, so the result does not depend on the locale.
    const char c = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      s += c;
    } else {
      s += '-';
    }
  }
  const size_t b = s.find_first_not_of('-');
  // Reached for an empty name and for one made up wholly of replaced characters, such as "!!!".
  if (b == std::string::npos) return "media";
  // Trims the ends only; dashes inside stay, so "Movies & TV" becomes "movies---tv".
  s = s.substr(b, s.find_last_not_of('-') - b + 1);
  // The cut comes after the trimming, so a slug of full length may end in "-". Only ASCII is left
  // by now, so it cannot split a character.
  if (s.size() > kMaxSlug) s.resize(kMaxSlug);
  return s;
}

// The implementation classes are local to this source file, so other code gets its stores through
// these three functions. Stores made from the same pool share it.
std::shared_ptr<ReleaseStore> NewReleaseStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<ReleaseStoreImpl>(std::move(pool));
}
std::shared_ptr<LogStore> NewLogStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<LogStoreImpl>(std::move(pool));
}
std::shared_ptr<StepLimitStore> NewStepLimitStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<StepLimitStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
