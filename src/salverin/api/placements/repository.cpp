/*
 * Keeps session placements and their readers in two database tables, joined by client and key.
 * Reads take the placement rows first and add the readers with a second query, so a returned
 * placement is complete. Storing a placement runs in one transaction, because moving it to another
 * worker also clears its readers; the other writes are single statements on the pool. Failed
 * database calls come back as errors that name the step.
 */
#include "salverin/api/placements/repository.h"

#include <nlohmann/json.hpp>
#include <set>

namespace salverin::api::placements {

namespace {

namespace kdb = kavrin::db;
namespace session = media::session;

// The order of the columns is the order in which PlacementRow scans them; change both together.
// The queries append their own WHERE or ORDER BY.
constexpr char kColumns[] =
    "SELECT client, key, kind, worker_id, open, created_at, last_access FROM session_placements";

// One placement row: the stored open decoded, the times in UTC, no readers yet.
base::Result<SessionPlacement> PlacementRow(kdb::Rows& rows) {
  SessionPlacement p;
  std::string open;
  if (auto st = rows.Scan(
          {&p.client, &p.key, &p.kind, &p.worker_id, &open, &p.created_at, &p.last_access});
      !st) {
    return std::unexpected(st.error());
  }
  // The open is stored as text and has to decode. A row that doesn't is an error for the whole
  // read, so a single such row fails List as well.
  auto decoded = session::Decode<session::Open>(open, "session open");
  if (!decoded) return std::unexpected(decoded.error());
  p.open = std::move(*decoded);
  return p;
}

// Holds nothing but the pool: no placement is cached between calls.
class Repository : public SessionStore {
 public:
  explicit Repository(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  // No matching row is a success with an empty optional; an error means that the read, the
  // decoding or the reader query failed.
  base::Result<std::optional<SessionPlacement>> Get(const base::Context& ctx,
                                                    std::string_view client,
                                                    std::string_view key) override {
    auto rows = pool_->Query(ctx, std::string(kColumns) + " WHERE client = $1 AND key = $2",
                             {std::string(client), std::string(key)});
    if (!rows) return base::Wrap(rows.error(), "get session placement");
    std::vector<SessionPlacement> out;
    while ((*rows)->Next()) {
      auto p = PlacementRow(**rows);
      if (!p) {
        (*rows)->Close();
        return base::Wrap(p.error(), "get session placement");
      }
      out.push_back(std::move(*p));
    }
    // Next also ends the loop when the read breaks off, so the error has to be asked for before an
    // empty result may be taken as "not found".
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "get session placement");
    if (out.empty()) return std::optional<SessionPlacement>();
    if (auto st = AttachReaders(ctx, out); !st) return std::unexpected(st.error());
    return std::optional<SessionPlacement>(std::move(out.front()));
  }

  // Last used first; client and key settle equal times, so the order is the same from call to
  // call.
  base::Result<std::vector<SessionPlacement>> List(const base::Context& ctx) override {
    auto rows =
        pool_->Query(ctx, std::string(kColumns) + " ORDER BY last_access DESC, client, key", {});
    if (!rows) return base::Wrap(rows.error(), "list session placements");
    std::vector<SessionPlacement> out;
    while ((*rows)->Next()) {
      auto p = PlacementRow(**rows);
      if (!p) {
        (*rows)->Close();
        return base::Wrap(p.error(), "scan session placement");
      }
      out.push_back(std::move(*p));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list session placements");
    if (auto st = AttachReaders(ctx, out); !st) return std::unexpected(st.error());
    return out;
  }

  // Inserts the placement or updates the one with the same client and key. Only now is taken as
  // the time: the created_at, last_access and readers inside p are not written.
  base::Status Put(const base::Context& ctx, const SessionPlacement& p, base::Time now) override {
    std::string open;
    try {
      // Encoded before the transaction begins, so a failure here has nothing to roll back. The
      // exception ends here and becomes a status like the other errors.
      open = session::EncodeJSON(p.open);
    } catch (const std::exception& e) {
      return base::Errorf("encode session open: {}", e.what());
    }
    auto tx = pool_->Begin(ctx);
    if (!tx) return base::Wrap(tx.error(), "begin session placement");
    // The way out for a failed statement once the transaction is open: it rolls back and returns
    // the statement's error; the result of the rollback is dropped so that it can't hide the
    // cause.
    auto fail = [&](const base::Error& err) -> base::Status {
      (void)(*tx)->Rollback(ctx);
      return base::Wrap(err, "put session placement");
    };
    std::string stored;
    auto st = (*tx)
                  ->QueryRow(ctx,
                             "SELECT worker_id FROM session_placements WHERE client = $1 AND "
                             "key = $2",
                             {p.client, p.key})
                  ->Scan({&stored});
    // A missing row is the one error that is expected, and it leads to the insert. Anything else
    // must stop here, or a failed read would be taken for a new placement.
    if (!st && !base::Is(st.error(), kdb::ErrNoRows)) return fail(st.error());
    if (!st) {
      // The sixth value is used twice: a new placement is created and last accessed at the same
      // moment.
      auto r = (*tx)->Exec(ctx,
                           "INSERT INTO session_placements (client, key, kind, worker_id, open, "
                           "created_at, last_access) VALUES ($1, $2, $3, $4, $5, $6, $6)",
                           {p.client, p.key, p.kind, p.worker_id, open, now});
      if (!r) return fail(r.error());
    } else {
      // Compared with the worker read in this transaction, before the update below overwrites it.
      // Storing the same worker again keeps the readers.
      if (stored != p.worker_id) {
        // A placement moved to another worker starts without readers: they belonged to the
        // worker that served them.
        auto r = (*tx)->Exec(ctx, "DELETE FROM session_readers WHERE client = $1 AND key = $2",
                             {p.client, p.key});
        if (!r) return fail(r.error());
      }
      // created_at is left out, so it keeps the time of the first insert however often the
      // placement is stored.
      auto r = (*tx)->Exec(ctx,
                           "UPDATE session_placements SET kind = $3, worker_id = $4, open = $5, "
                           "last_access = $6 WHERE client = $1 AND key = $2",
                           {p.client, p.key, p.kind, p.worker_id, open, now});
      if (!r) return fail(r.error());
    }
    return (*tx)->Commit(ctx);
  }

  // A reader is held once per placement. Adding it again only moves opened_at to the new time:
  // opened at 10:00 and again at 10:05, it leaves one row with 10:05.
  base::Status AddReader(const base::Context& ctx, std::string_view client, std::string_view key,
                         std::string_view reader, base::Time at) override {
    auto r = pool_->Exec(ctx,
                         "INSERT INTO session_readers (client, key, reader, opened_at) VALUES "
                         "($1, $2, $3, $4) ON CONFLICT (client, key, reader) DO UPDATE SET "
                         "opened_at = excluded.opened_at",
                         {std::string(client), std::string(key), std::string(reader), at});
    if (!r) return base::Wrap(r.error(), "add session reader");
    return base::Ok();
  }

  // The number of deleted rows is not looked at, so removing a reader that isn't there succeeds.
  base::Status RemoveReader(const base::Context& ctx, std::string_view client, std::string_view key,
                            std::string_view reader) override {
    auto r = pool_->Exec(ctx,
                         "DELETE FROM session_readers WHERE client = $1 AND key = $2 AND "
                         "reader = $3",
                         {std::string(client), std::string(key), std::string(reader)});
    if (!r) return base::Wrap(r.error(), "remove session reader");
    return base::Ok();
  }

  // Groups the opening times by the worker that now holds the placement. A reader opened exactly
  // at since is left out, a worker without recent readers has no entry in the map, and the times
  // of a worker come in no set order.
  base::Result<std::map<std::string, std::vector<base::Time>>> ReadersSince(
      const base::Context& ctx, base::Time since) override {
    auto rows = pool_->Query(ctx,
                             "SELECT p.worker_id, r.opened_at FROM session_readers r JOIN "
                             "session_placements p ON p.client = r.client AND p.key = r.key "
                             "WHERE r.opened_at > $1",
                             {since});
    if (!rows) return base::Wrap(rows.error(), "list recent session readers");
    std::map<std::string, std::vector<base::Time>> out;
    while ((*rows)->Next()) {
      std::string worker;
      base::Time at{};
      if (auto st = (*rows)->Scan({&worker, &at}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan recent session reader");
      }
      out[worker].push_back(at);
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list recent session readers");
    return out;
  }

  // The workers where one client's reader has placements open. A reader with three sessions on two
  // workers gives two ids, in sorted order; an unknown reader gives an empty list.
  base::Result<std::vector<std::string>> ReaderWorkers(const base::Context& ctx,
                                                       std::string_view client,
                                                       std::string_view reader) override {
    auto rows = pool_->Query(ctx,
                             "SELECT DISTINCT p.worker_id FROM session_placements p JOIN "
                             "session_readers r ON r.client = p.client AND r.key = p.key "
                             "WHERE p.client = $1 AND r.reader = $2 ORDER BY p.worker_id",
                             {std::string(client), std::string(reader)});
    if (!rows) return base::Wrap(rows.error(), "list a reader's session workers");
    std::vector<std::string> out;
    while ((*rows)->Next()) {
      std::string worker;
      if (auto st = (*rows)->Scan({&worker}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan a reader's session worker");
      }
      out.push_back(std::move(worker));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list a reader's session workers");
    return out;
  }

  // Drops the worker's placements that were last used before the given time and whose key is not
  // among the live ones. A placement used exactly at that time stays. Live keys are compared by
  // key alone, without the client.
  base::Result<int64_t> Prune(const base::Context& ctx, std::string_view worker_id,
                              const std::vector<std::string>& live_keys,
                              base::Time before) override {
    const std::set<std::string, std::less<>> live(live_keys.begin(), live_keys.end());
    // Collected first and deleted afterwards; the block below ends the life of the query result
    // before the first delete runs.
    std::vector<std::pair<std::string, std::string>> stale;
    {
      auto rows = pool_->Query(ctx,
                               "SELECT client, key FROM session_placements WHERE worker_id = $1 "
                               "AND last_access < $2 ORDER BY client, key",
                               {std::string(worker_id), before});
      if (!rows) return base::Wrap(rows.error(), "list stale session placements");
      while ((*rows)->Next()) {
        std::string client;
        std::string key;
        if (auto st = (*rows)->Scan({&client, &key}); !st) {
          (*rows)->Close();
          return base::Wrap(st.error(), "scan stale session placement");
        }
        if (!live.contains(key)) stale.emplace_back(std::move(client), std::move(key));
      }
      if (auto err = (*rows)->Err()) return base::Wrap(*err, "list stale session placements");
    }
    // Each delete repeats the worker and age conditions, so a placement stored again since the
    // selection stays.
    for (const auto& [client, key] : stale) {
      // Each delete stands alone, outside a transaction: if one fails, the earlier ones remain
      // done and the call returns the error. If another worker has taken the placement meanwhile,
      // the worker condition no longer matches and the row stays.
      auto r = pool_->Exec(ctx,
                           "DELETE FROM session_placements WHERE client = $1 AND key = $2 AND "
                           "worker_id = $3 AND last_access < $4",
                           {client, key, std::string(worker_id), before});
      if (!r) return base::Wrap(r.error(), "prune session placement");
    }
    return static_cast<int64_t>(stale.size());
  }

 private:
  // Appends the readers to their placements: one placement's readers alone, or every reader row
  // for several, in opened order then by id; readers of other placements are dropped.
  base::Status AttachReaders(const base::Context& ctx, std::vector<SessionPlacement>& ps) {
    // Nothing to attach to, so the query is saved; without this, an empty list would read every
    // reader row.
    if (ps.empty()) return base::Ok();
    std::string sql = "SELECT client, key, reader FROM session_readers";
    kdb::Args args;
    // Get passes one placement and needs only its rows. A list of one placement takes the same
    // path, with the same result.
    if (ps.size() == 1) {
      sql += " WHERE client = $1 AND key = $2";
      args = {ps.front().client, ps.front().key};
    }
    // The order runs across all placements, and since the rows are appended as they come, each
    // placement's own readers end up in that order too.
    sql += " ORDER BY opened_at, reader";
    std::map<std::pair<std::string, std::string>, SessionPlacement*> by_key;
    // The map points into ps, so the vector must not grow or be reordered until the rows are read.
    // Readers are appended, which relies on the lists being empty, as PlacementRow leaves them.
    for (auto& p : ps) by_key[{p.client, p.key}] = &p;
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), "list session readers");
    while ((*rows)->Next()) {
      std::string client;
      std::string key;
      std::string reader;
      if (auto st = (*rows)->Scan({&client, &key, &reader}); !st) {
        (*rows)->Close();
        return base::Wrap(st.error(), "scan session reader");
      }
      auto it = by_key.find({client, key});
      if (it != by_key.end()) it->second->readers.push_back(std::move(reader));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "list session readers");
    return base::Ok();
  }

  // Shared with whoever else holds the pool; it stays alive at least as long as this store.
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

// Writes the keys in this fixed order and the times as RFC 3339 text. The stored open is left out
// of the output, and a placement without readers gets an empty array.
void to_json(nlohmann::ordered_json& j, const SessionPlacement& p) {
  j = nlohmann::ordered_json::object();
  j["client"] = p.client;
  j["key"] = p.key;
  j["kind"] = p.kind;
  j["worker_id"] = p.worker_id;
  j["readers"] = p.readers;
  j["created_at"] = base::FormatRFC3339(p.created_at);
  j["last_access"] = base::FormatRFC3339(p.last_access);
}

// The class is local to its source file, so callers get the store through this function and know
// it only by its interface.
std::shared_ptr<SessionStore> NewSessionStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<Repository>(std::move(pool));
}

}  // namespace salverin::api::placements
