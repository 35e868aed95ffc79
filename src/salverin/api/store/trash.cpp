#include "salverin/api/store/trash.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/internal.h"

namespace salverin::api::store {

void to_json(nlohmann::ordered_json& j, const TrashItem& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["library_id"] = t.library_id;
  if (!t.file_id.empty()) j["file_id"] = t.file_id;
  j["rel_path"] = t.rel_path;
  j["trash_rel_path"] = t.trash_rel_path;
  j["size"] = t.size;
  if (!t.reason.empty()) j["reason"] = t.reason;
  j["state"] = t.state;
  if (!t.error.empty()) j["error"] = t.error;
  j["created_ms"] = t.created_ms;
  if (t.trashed_ms != 0) j["trashed_ms"] = t.trashed_ms;
  if (t.purge_after_ms != 0) j["purge_after_ms"] = t.purge_after_ms;
  j["updated_ms"] = t.updated_ms;
}

namespace {

namespace kdb = kavrin::db;

constexpr std::string_view kSelectTrashItem =
    "SELECT id, library_id, file_id, rel_path, trash_rel_path, size, reason, state, error, "
    "created_ms, trashed_ms, purge_after_ms, updated_ms FROM trash_items";

class TrashStoreImpl : public TrashStore {
 public:
  explicit TrashStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status Insert(const base::Context& ctx, const TrashItem& t) override {
    if (auto r = pool_->Exec(
            ctx,
            "INSERT INTO trash_items (id, library_id, file_id, rel_path, trash_rel_path, size, "
            "reason, state, error, created_ms, trashed_ms, purge_after_ms, updated_ms) VALUES "
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
            {t.id, t.library_id, t.file_id, t.rel_path, t.trash_rel_path, t.size, t.reason, t.state,
             t.error, t.created_ms, t.trashed_ms, t.purge_after_ms, t.updated_ms});
        !r) {
      return base::Wrap(r.error(), "insert trash item");
    }
    return base::Ok();
  }

  base::Result<std::optional<TrashItem>> Get(const base::Context& ctx,
                                             std::string_view id) override {
    auto list =
        Query(ctx, std::string(kSelectTrashItem) + " WHERE id = $1", {id}, "trash item row");
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return std::optional<TrashItem>();
    return std::optional<TrashItem>(std::move(list->front()));
  }

  base::Result<std::vector<TrashItem>> ListByLibrary(const base::Context& ctx,
                                                     std::string_view library_id,
                                                     int64_t limit) override {
    return Query(ctx,
                 std::string(kSelectTrashItem) +
                     " WHERE library_id = $1 ORDER BY created_ms DESC, id ASC LIMIT $2",
                 {library_id, limit}, "list trash items");
  }

  base::Result<std::vector<TrashItem>> ListPurgeDue(const base::Context& ctx, int64_t now_ms,
                                                    int64_t limit) override {
    return Query(ctx,
                 std::string(kSelectTrashItem) +
                     " WHERE state = 'trashed' AND purge_after_ms > 0 AND purge_after_ms <= $1 "
                     "ORDER BY purge_after_ms ASC, id ASC LIMIT $2",
                 {now_ms, limit}, "list trash items");
  }

  base::Result<bool> Transition(const base::Context& ctx, std::string_view id,
                                const std::vector<std::string>& from_states,
                                const TrashItem& t) override {
    if (from_states.empty()) {
      return base::Errorf("update trash item {}: no from-state named", id);
    }
    std::string in;
    kdb::Args args = {t.state, t.error, t.trashed_ms, t.purge_after_ms, t.updated_ms, id};
    for (size_t i = 0; i < from_states.size(); ++i) {
      if (i > 0) in += ", ";
      in += fmt::format("${}", 7 + i);
      args.emplace_back(from_states[i]);
    }
    auto n = internal::RowsOf(pool_->Exec(
        ctx,
        "UPDATE trash_items SET state = $1, error = $2, trashed_ms = $3, purge_after_ms = $4, "
        "updated_ms = $5 WHERE id = $6 AND state IN (" +
            in + ")",
        args));
    if (!n) return base::Wrapf(n.error(), "update trash item {}", id);
    return *n == 1;
  }

 private:
  base::Result<std::vector<TrashItem>> Query(const base::Context& ctx, const std::string& sql,
                                             const kdb::Args& args, std::string_view action) {
    auto rows = pool_->Query(ctx, sql, args);
    if (!rows) return base::Wrap(rows.error(), action);
    std::vector<TrashItem> out;
    while ((*rows)->Next()) {
      TrashItem t;
      if (auto st = (*rows)->Scan({&t.id, &t.library_id, &t.file_id, &t.rel_path, &t.trash_rel_path,
                                   &t.size, &t.reason, &t.state, &t.error, &t.created_ms,
                                   &t.trashed_ms, &t.purge_after_ms, &t.updated_ms});
          !st) {
        return base::Wrap(st.error(), "trash item row");
      }
      out.push_back(std::move(t));
    }
    if (auto err = (*rows)->Err()) return base::Wrap(*err, action);
    return out;
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<TrashStore> NewTrashStore(std::shared_ptr<kavrin::db::Pool> pool) {
  return std::make_shared<TrashStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
