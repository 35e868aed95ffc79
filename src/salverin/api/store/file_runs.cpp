#include "salverin/api/store/file_runs.h"

#include <algorithm>

#include "salverin/api/store/run_list.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// Reads (key, id) pairs.
base::Result<std::vector<std::pair<std::string, std::string>>> Pairs(
    const base::Context& ctx, kdb::Pool& pool, const std::string& sql, const kdb::Args& args,
    std::string_view action, std::string_view row_action, std::string_view end_action) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Wrap(rows.error(), action);
  std::vector<std::pair<std::string, std::string>> out;
  while ((*rows)->Next()) {
    std::string a, b;
    if (auto st = (*rows)->Scan({&a, &b}); !st) return base::Wrap(st.error(), row_action);
    out.emplace_back(std::move(a), std::move(b));
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, end_action);
  return out;
}

class FileRunStoreImpl : public FileRunStore {
 public:
  explicit FileRunStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<std::map<std::string, Run>> LatestRunsByFile(const base::Context& ctx,
                                                            std::string_view library_id,
                                                            base::Time now) override {
    auto latest = Pairs(ctx, *pool_,
                        "SELECT file_id, id FROM (SELECT r.file_id, r.id, row_number() OVER "
                        "(PARTITION BY r.file_id ORDER BY r.created_at DESC, r.id DESC) AS n FROM "
                        "runs r JOIN files f ON f.id = r.file_id WHERE f.library_id = $1 AND "
                        "r.state <> 'cancelled') latest WHERE n = 1",
                        {library_id}, "latest runs by file", "latest run row", "latest run rows");
    if (!latest) return std::unexpected(latest.error());
    std::map<std::string, Run> out;
    if (latest->empty()) return out;
    std::vector<std::string> ids;
    std::map<std::string, std::string> file_of;
    for (auto& [file, id] : *latest) {
      ids.push_back(id);
      file_of[id] = file;
    }
    auto runs = ReadRunsByIDs(ctx, *pool_, ids);
    if (!runs) return std::unexpected(runs.error());
    auto positions = QueuePositions(ctx, library_id, now);
    if (!positions) return std::unexpected(positions.error());
    for (Run& r : *runs) {
      r.library_id = std::string(library_id);
      auto p = positions->find(r.id);
      r.position = p == positions->end() ? 0 : p->second;
      std::string file = file_of[r.id];
      out[file] = std::move(r);
    }
    return out;
  }

  base::Result<std::vector<Run>> ListByFile(const base::Context& ctx,
                                            std::string_view file_id) override {
    auto ids = Pairs(ctx, *pool_,
                     "SELECT id, file_id FROM runs WHERE file_id = $1 ORDER BY created_at DESC, "
                     "id DESC",
                     {file_id}, "list runs by file", "run by file row", "list runs by file");
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return std::vector<Run>{};
    std::vector<std::string> order;
    for (auto& [id, file] : *ids) order.push_back(id);
    auto runs = ReadRunsByIDs(ctx, *pool_, order);
    if (!runs) return std::unexpected(runs.error());
    std::map<std::string, Run*> by_id;
    for (Run& r : *runs) by_id[r.id] = &r;
    std::vector<Run> out;
    for (const std::string& id : order) {
      auto it = by_id.find(id);
      if (it != by_id.end()) out.push_back(std::move(*it->second));
    }
    return out;
  }

 private:
  // The places in the queue of the library's waiting runs, numbered over the whole queue.
  base::Result<std::map<std::string, int64_t>> QueuePositions(const base::Context& ctx,
                                                              std::string_view library_id,
                                                              base::Time now) {
    RunListFilter filter;
    filter.now = now;
    filter.failed_since = now;
    filter.done_since = now;
    filter.library_ids = {std::string(library_id)};
    RunListHead head = RunListCTE(filter);
    auto rows = pool_->Query(
        ctx, head.sql + " SELECT id, position FROM filtered WHERE status = 'queued'", head.args);
    if (!rows) return base::Wrap(rows.error(), "queue positions");
    std::map<std::string, int64_t> out;
    while ((*rows)->Next()) {
      std::string id;
      int64_t position = 0;
      if (auto st = (*rows)->Scan({&id, &position}); !st) {
        return base::Wrap(st.error(), "queue position row");
      }
      out[id] = position;
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "queue positions");
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<FileRunStore> NewFileRunStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<FileRunStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
