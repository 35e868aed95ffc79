/*
 * Applies the results of library scans to the files table: found files, a new row folded into a
 * kept id, folders that could not be read, and probe results with their events and progress
 * counts. Each operation with work to do opens one transaction and reaches Commit only after its
 * last step succeeded, so an early return leaves the batch uncommitted. Probing happens away from
 * the transaction, so CommitProbes repeats in its conditions what the caller saw of a row; a row
 * that has changed since matches nothing and is reported as not written.
 */
#include "salverin/api/store/scan_writes.h"

#include "salverin/api/store/common.h"
#include "salverin/api/store/internal.h"

namespace salverin::api::store {

namespace {

namespace kdb = kavrin::db;

// Keeps only the pool between calls. The private helpers take the caller's open transaction, so
// their reads see what that transaction has already written.
class ScanWriteStoreImpl : public ScanWriteStore {
 public:
  explicit ScanWriteStoreImpl(std::shared_ptr<kdb::Pool> pool) : pool_(std::move(pool)) {}

  base::Status UpsertBatch(const base::Context& ctx, const std::vector<File>& files) override {
    if (files.empty()) return base::Ok();
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    for (const File& f : files) {
      // One failing file ends the whole batch before the commit; the error names its path.
      if (auto st = internal::UpsertFileOn(ctx, **tx, f); !st) {
        return base::Wrapf(st.error(), "upsert file {}", f.rel_path);
      }
    }
    return (*tx)->Commit(ctx);
  }

  // Moves the live row of `fresh` onto `keep_id`. Only the id is taken from `fresh`; the data
  // comes from the row read here, so a stale copy held by the caller cannot overwrite newer
  // values.
  base::Status Adopt(const base::Context& ctx, std::string_view keep_id,
                     const File& fresh) override {
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // The row as it stands now: a walk may have taken it into a later scan since it was read.
    auto now = ReadRow(ctx, **tx, fresh.id);
    if (!now) return std::unexpected(now.error());
    if (!*now || (*now)->deleted_at) {
      return base::Errorf("file {} is no longer a live file", fresh.id);
    }
    // The row is deleted before its data is moved, so the two ids do not hold the same file at
    // once, even within the transaction.
    if (auto r = (*tx)->Exec(ctx, "DELETE FROM files WHERE id = $1", {fresh.id}); !r) {
      return base::Wrap(r.error(), "delete file row");
    }
    if (auto st = internal::MoveFileOn(ctx, **tx, keep_id, **now); !st) return st;
    return (*tx)->Commit(ctx);
  }

  base::Status KeepFolders(const base::Context& ctx, std::string_view library_id,
                           std::string_view scan_id,
                           const std::vector<std::string>& folders) override {
    if (folders.empty()) return base::Ok();
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    for (const std::string& folder : folders) {
      // The prefix is compared with substr and not LIKE, so % and _ in folder names are plain
      // characters. The added slash stops at the folder's edge: for "Show" the first five
      // characters must be "Show/", which takes "Show/a.mkv" and leaves "Shows/a.mkv". Rows
      // already in this scan are not rewritten.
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

  base::Result<ProbeCommit> CommitProbes(const base::Context& ctx, const ProbeBatch& batch,
                                         base::Time at) override {
    ProbeCommit out;
    // Results are matched by position: stored[i] answers writes[i] and retired[i] answers
    // missing[i]. Both are sized before the early return, so callers can index them even when
    // there was nothing to do.
    out.stored.assign(batch.writes.size(), false);
    out.retired.assign(batch.missing.size(), false);
    if (batch.writes.empty() && batch.missing.empty() && batch.counts.empty()) return out;
    auto tx = Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // Records an event for a row changed just before, in the same transaction, so event and change
    // are committed together. The row is read again so that the event goes out with the new
    // values; a row that is gone or has no library gets none.
    auto journal = [&](std::string_view kind, std::string_view id) -> base::Status {
      if (!batch.journal) return base::Ok();
      auto row = ReadRow(ctx, **tx, id);
      if (!row) return std::unexpected(row.error());
      if (!*row || (*row)->library_id.empty()) return base::Ok();
      FileEvent e;
      e.library_id = (*row)->library_id;
      e.file_id = (*row)->id;
      e.kind = std::string(kind);
      e.at = batch.event_at == base::Time{} ? at : batch.event_at;
      if (auto seq = AppendFileEventOn(ctx, **tx, e); !seq) return std::unexpected(seq.error());
      out.events.emplace_back(std::move(e), std::move(**row));
      return base::Ok();
    };
    for (size_t i = 0; i < batch.writes.size(); ++i) {
      const ProbeWrite& w = batch.writes[i];
      auto stored = StoreProbeOn(ctx, **tx, w, at);
      if (!stored) return base::Wrapf(stored.error(), "probe of file {}", w.file.id);
      out.stored[i] = *stored;
      // A refused probe is not an error: the batch goes on, and no "probed" event is written for
      // it.
      if (*stored) {
        if (auto st = journal("probed", w.file.id); !st) return std::unexpected(st.error());
      }
    }
    for (size_t i = 0; i < batch.missing.size(); ++i) {
      const File& f = batch.missing[i];
      // Retires the file only if its row is still the one found missing: live, in the same scan,
      // with the same size and time, and without a container or signature. If a later scan has
      // seen it again, no row matches and retired[i] stays false.
      auto n = internal::RowsOf((*tx)->Exec(
          ctx,
          "UPDATE files SET deleted_at = $2 WHERE id = $1 AND deleted_at IS NULL AND scan_id = "
          "$3 AND size = $4 AND mtime = $5 AND COALESCE(container, '') = '' AND "
          "COALESCE(signature, '') = ''",
          {f.id, FormatTime(at), f.scan_id, f.size, FormatTime(f.mtime)}));
      if (!n) return base::Wrapf(n.error(), "retire missing file {}", f.id);
      out.retired[i] = *n > 0;
      if (*n > 0) {
        if (auto st = journal("removed", f.id); !st) return std::unexpected(st.error());
      }
    }
    for (const auto& [scan_id, n] : batch.counts) {
      // A scan counted in full already (from its steps, while this follower was on its way) is
      // not counted above its total: (0, 0) says so.
      int64_t done = 0, total = 0;
      // The count is capped at the total: with 8 of 10 done and n = 5 the row becomes 10, and
      // RETURNING gives (10, 10), the values after the update.
      auto st = (*tx)
                    ->QueryRow(ctx,
                               "UPDATE scans SET probe_done = CASE WHEN probe_done + $2 > "
                               "probe_total THEN probe_total ELSE probe_done + $2 END, updated_at "
                               "= $3 WHERE id = $1 AND probe_done < probe_total RETURNING "
                               "probe_done, probe_total",
                               {scan_id, n, NowRFC3339()})
                    ->Scan({&done, &total});
      // No row means the scan was already full or does not exist; done and total then keep their
      // zeros. Other errors end the batch.
      if (!st && !base::Is(st.error(), kdb::ErrNoRows)) {
        return base::Wrap(st.error(), "count probes");
      }
      out.counted.emplace_back(done, total);
    }
    if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  // The probe's columns written onto the row it was made of; whether they were.
  static base::Result<bool> StoreProbeOn(const base::Context& ctx, kdb::Tx& tx, const ProbeWrite& w,
                                         base::Time at) {
    const File& f = w.file;
    std::string sql =
        "UPDATE files SET container = $2, duration_s = $3, media_info_json = $4, video_codec = "
        "$5, audio_codec = $6, width = $7, height = $8, signature = $9, content_version = $10 "
        "WHERE id = $1 AND deleted_at IS NULL AND size = $11 AND mtime = $12";
    // Restricts the write to rows without a container, so a result that arrives late does not
    // replace an earlier probe.
    if (w.only_unprobed) sql += " AND COALESCE(container, '') = ''";
    kdb::Args args = {f.id,          f.container,       f.duration_s, f.media_info_json,
                      f.video_codec, f.audio_codec,     f.width,      f.height,
                      w.signature,   w.content_version, f.size,       FormatTime(f.mtime)};
    // Refuses the probe when the file was last changed by a scan newer than the one it belongs to.
    // Scans created at the same time are ordered by id, so a change by "s2" beats a probe of "s1".
    // The argument is added together with the clause, because $13 exists only then.
    if (!w.scan_id.empty()) {
      sql +=
          " AND NOT EXISTS (SELECT 1 FROM scans c, scans p WHERE c.id = files.changed_scan_id AND "
          "p.id = $13 AND c.id <> p.id AND (c.created_at > p.created_at OR (c.created_at = "
          "p.created_at AND c.id > p.id)))";
      args.emplace_back(w.scan_id);
    }
    auto n = internal::RowsOf(tx.Exec(ctx, sql, args));
    if (!n) return base::Wrap(n.error(), "store probe");
    // Leaving here keeps the outputs valid when the probe was not stored; only a written version
    // may supersede them.
    if (*n == 0) return false;
    if (w.supersede) {
      // Only outputs of lower versions are marked: storing version 3 marks those of 1 and 2.
      // Outputs marked earlier keep their first time.
      if (auto r = tx.Exec(ctx,
                           "UPDATE file_outputs SET superseded_at = $3 WHERE file_id = $1 AND "
                           "content_version < $2 AND superseded_at IS NULL",
                           {f.id, w.content_version, FormatTime(at)});
          !r) {
        return base::Wrap(r.error(), "supersede file outputs");
      }
    }
    return true;
  }

  // Deleted rows are returned too. Adopt needs them to refuse a deleted file, and the journal
  // needs the row it has just retired.
  static base::Result<std::optional<File>> ReadRow(const base::Context& ctx, kdb::Tx& tx,
                                                   std::string_view id) {
    auto rows = tx.Query(ctx, internal::SelectFiles() + " WHERE id = $1", {id});
    if (!rows) return base::Wrap(rows.error(), "read file");
    std::optional<File> out;
    if ((*rows)->Next()) {
      auto f = internal::ReadFileRow(**rows);
      if (!f) return std::unexpected(f.error());
      out = std::move(*f);
    }
    // Next returns false at the end and on a failure alike, so without this check a broken read
    // would look like a missing file.
    if (auto err = (*rows)->Err()) return base::Wrap(*err, "read file");
    return out;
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
