#include "salverin/api/store/scan_writes.h"

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

class ScanWriteStoreImpl : public ScanWriteStore {
 public:
  explicit ScanWriteStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status UpsertBatch(const base::Context& ctx, const std::vector<File>& files) override {
    if (files.empty()) return base::Ok();
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    for (const File& f : files) {
      if (auto st = internal::UpsertFileOn(ctx, **tx, f); !st) {
        return base::Wrapf(st.error(), "upsert file {}", f.rel_path);
      }
    }
    return (*tx)->Commit(ctx);
  }

  base::Status Adopt(const base::Context& ctx, std::string_view keep_id,
                     const File& fresh) override {
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = (*tx)->Exec(ctx, "DELETE FROM files WHERE id = $1", {fresh.id}); !r) {
      return base::Wrap(r.error(), "delete file row");
    }
    if (auto st = internal::MoveFileOn(ctx, **tx, keep_id, fresh); !st) return st;
    return (*tx)->Commit(ctx);
  }

  base::Status KeepFolders(const base::Context& ctx, std::string_view library_id,
                           std::string_view scan_id,
                           const std::vector<std::string>& folders) override {
    if (folders.empty()) return base::Ok();
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    for (const std::string& folder : folders) {
      if (auto r = (*tx)->Exec(ctx,
                               "UPDATE files SET scan_id = $2 WHERE library_id = $1 AND deleted_at "
                               "IS NULL AND scan_id <> $2 AND (rel_path = $3::text OR "
                               "substr(rel_path, 1, length($3::text) + 1) = $3::text || '/')",
                               {library_id, scan_id, folder});
          !r) {
        return base::Wrap(r.error(), "keep files of unreadable folders");
      }
    }
    return (*tx)->Commit(ctx);
  }

  base::Status ApplyProbe(const base::Context& ctx, const File& f, std::string_view signature,
                          int64_t content_version, bool supersede, base::Time at) override {
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    if (auto st = ApplyProbeOn(ctx, **tx, f, signature, content_version, supersede, at); !st) {
      return st;
    }
    return (*tx)->Commit(ctx);
  }

  base::Status ApplyProbes(const base::Context& ctx, const std::vector<ProbeWrite>& writes,
                           base::Time at) override {
    if (writes.empty()) return base::Ok();
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    for (const ProbeWrite& w : writes) {
      if (auto st =
              ApplyProbeOn(ctx, **tx, w.file, w.signature, w.content_version, w.supersede, at);
          !st) {
        return base::Wrapf(st.error(), "probe of file {}", w.file.id);
      }
    }
    return (*tx)->Commit(ctx);
  }

 private:
  static base::Status ApplyProbeOn(const base::Context& ctx, kdb::Tx& tx, const File& f,
                                   std::string_view signature, int64_t content_version,
                                   bool supersede, base::Time at) {
    if (auto st = internal::UpsertFileOn(ctx, tx, f); !st) return st;
    if (auto r = tx.Exec(ctx, "UPDATE files SET signature = $2, content_version = $3 WHERE id = $1",
                         {f.id, signature, content_version});
        !r) {
      return base::Wrap(r.error(), "set file signature");
    }
    if (supersede) {
      if (auto r = tx.Exec(ctx,
                           "UPDATE file_outputs SET superseded_at = $3 WHERE file_id = $1 AND "
                           "content_version < $2 AND superseded_at IS NULL",
                           {f.id, content_version, FormatTime(at)});
          !r) {
        return base::Wrap(r.error(), "supersede file outputs");
      }
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<kdb::Tx>> Begin(const base::Context& ctx) {
    auto begun = pool_->Begin(ctx);
    if (!begun) return std::unexpected(base::Wrap(begun.error(), "begin tx"));
    return std::move(*begun);
  }

  std::shared_ptr<kdb::Pool> pool_;
};

}  // namespace

std::shared_ptr<ScanWriteStore> NewScanWriteStore(std::shared_ptr<kdb::Pool> pool) {
  return std::make_shared<ScanWriteStoreImpl>(std::move(pool));
}

}  // namespace salverin::api::store
