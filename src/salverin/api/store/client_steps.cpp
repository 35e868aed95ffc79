// The client step feed over the tasks table and its change stamps.
#include "salverin/api/store/client_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;
using std::chrono::microseconds;

// The column order is a contract with the Scan in Query: a column added, dropped or moved here
// must change there too. COALESCE turns NULL into text that Scan can put in a plain string. The
// left join keeps steps whose worker row is missing. The text ends inside the WHERE clause, so
// callers extend it with " AND ..." and number further parameters from $2.
constexpr std::string_view kColumns =
    "SELECT t.id, t.external_id, COALESCE(t.step_type, 'transcode'), t.title, t.state, "
    "COALESCE(t.error_msg, ''), COALESCE(t.progress_json, ''), COALESCE(t.worker_id, ''), "
    "COALESCE(w.hostname, ''), t.slot, t.priority, t.pause_mode, t.group_id, t.created_at, "
    "COALESCE(t.started_at, ''), t.changed_us FROM tasks t LEFT JOIN workers w ON w.id = "
    "t.worker_id AND t.worker_id <> '' WHERE t.source = $1";

// After the cursor: a later stamp, or the same stamp and a greater id.
constexpr std::string_view kAfter = " AND (t.changed_us > $2 OR (t.changed_us = $2 AND t.id > $3))";

int64_t Micros(base::Time t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

base::Time FromMicros(int64_t us) { return base::Time{} + microseconds(us); }

// Runs one of the feed's selects, with args bound in order to $1, $2 and so on. A row that can't
// be scanned fails the whole call, so callers never get a partial list.
base::Result<std::vector<ClientStepRow>> Query(const base::Context& ctx, kdb::Pool& pool,
                                               const std::string& sql, const kdb::Args& args) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), "list client steps");
  std::vector<ClientStepRow> out;
  while ((*rows)->Next()) {
    ClientStepRow r;
    std::string created, started;
    int64_t changed = 0;
    if (auto st =
            (*rows)->Scan({&r.id, &r.external_id, &r.step_type, &r.title, &r.state, &r.error,
                           &r.progress_json, &r.worker_id, &r.worker_hostname, &r.slot, &r.priority,
                           &r.pause_mode, &r.group, &created, &started, &changed});
        !st) {
      (*rows)->Close();
      return base::Wrap(st.error(), "client step row");
    }
    if (auto t = base::ParseRFC3339(created)) r.created_at = *t;
    // Empty text stands for a NULL start time. started_at then stays unset, as it does when the
    // text doesn't parse.
    if (!started.empty()) {
      if (auto t = base::ParseRFC3339(started)) r.started_at = *t;
    }
    r.updated_at = FromMicros(changed);
    out.push_back(std::move(r));
  }
  // Next returning false doesn't tell the end of the rows from a failure, so a list cut short
  // would otherwise pass as complete.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

class ClientStepStoreImpl : public ClientStepStore {
 public:
  explicit ClientStepStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<std::vector<ClientStepRow>> ListActive(const base::Context& ctx,
                                                      std::string_view client) override {
    return Query(ctx, *pool_,
                 std::string(kColumns) +
                     " AND t.state IN ('pending', 'assigned', 'running', 'awaiting_approval') "
                     "ORDER BY t.changed_us, t.id",
                 {client});
  }

  base::Result<std::vector<ClientStepRow>> ListChangedSince(const base::Context& ctx,
                                                            std::string_view client,
                                                            const Cursor& after,
                                                            int64_t limit) override {
    // Ascending order makes the limit keep the oldest changes, so a caller can page on from the
    // last row's CursorOf. With steps (100, a), (100, b), (200, a) and limit 2, the first page
    // ends at (100, b) and the next starts at (200, a).
    return Query(
        ctx, *pool_,
        std::string(kColumns) + std::string(kAfter) + " ORDER BY t.changed_us, t.id LIMIT $4",
        {client, Micros(after.at), after.id, limit});
  }

  base::Result<std::vector<ClientStepRow>> ListFinishedSince(const base::Context& ctx,
                                                             std::string_view client,
                                                             const Cursor& after,
                                                             int64_t limit) override {
    // Descending order makes the limit keep the newest steps: of stamps 10, 20 and 30 with limit
    // 2, it reads 30 then 20, and 10 is left out.
    auto rows = Query(ctx, *pool_,
                      std::string(kColumns) + std::string(kAfter) +
                          " AND t.state IN ('succeeded', 'failed', 'cancelled') ORDER BY "
                          "t.changed_us DESC, t.id DESC LIMIT $4",
                      {client, Micros(after.at), after.id, limit});
    // Puts the rows back in cursor order, so the last one holds the latest position.
    if (rows) std::reverse(rows->begin(), rows->end());
    return rows;
  }

 private:
  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::string Cursor::String() const {
  if (IsZero()) return "";
  // Floor, not a truncating cast, keeps frac within 0 to 999999 even before the epoch: -0.25 s
  // gives secs -1 and frac 750000.
  auto us = std::chrono::floor<microseconds>(at);
  auto secs = std::chrono::floor<std::chrono::seconds>(us);
  auto frac = (us - secs).count();
  std::string whole = base::FormatRFC3339(secs);  // "...:05Z"
  whole.pop_back();
  return fmt::format("{}.{:06d}Z|{}", whole, frac, id);
}

bool Cursor::After(const Cursor& other) const {
  if (at != other.at) return at > other.at;
  return id > other.id;
}

base::Result<Cursor> ParseCursor(std::string_view text) {
  if (text.empty()) return Cursor{};
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) {
    return base::WithDetail(ErrInvalidCursor, base::Quote(text) + " has no \"|\"");
  }
  auto t = base::ParseRFC3339(text.substr(0, bar));
  if (!t) return base::WithDetail(ErrInvalidCursor, t.error().Message());
  // Only the first bar splits the text, so an id may itself contain bars: "...Z|a|b" yields the id
  // "a|b". Digits finer than a microsecond are dropped, which lets the cursor compare equal to a
  // stored stamp.
  return Cursor{std::chrono::floor<microseconds>(*t), std::string(text.substr(bar + 1))};
}

std::shared_ptr<ClientStepStore> NewClientStepStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<ClientStepStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
