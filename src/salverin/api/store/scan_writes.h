// The writes of a scan that must land together: a batch of walk entries, the adoption of a
// vanished file's identity by the file found in its place, and a probe result with the signature
// and content version it gives and the outputs it outdates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/files.h"

namespace kavrin::db {
class Pool;
}

namespace salverin::api::store {

// One probe result to store: the file as it now reads, its signature and content version, and
// whether its live outputs of older content versions become superseded. The file's id, size and
// modification time are those that were probed: the result is stored only onto that row while it
// is live and still has that size and time, and only the probe's own columns (container,
// duration, streams, codecs, picture size, signature, content version) are written.
struct ProbeWrite {
  File file;
  std::string signature;
  int64_t content_version = 1;
  bool supersede = false;
  // Stored only onto a row that holds no probe yet (a result applied again after a restart).
  bool only_unprobed = false;
  // The scan whose probe step made the result; empty for another probe. A row that a later scan
  // saw change since (its changed_scan_id names a scan begun after this one) is another version
  // of the file than the one probed: that scan probes it.
  std::string scan_id;
};

// What finished probe steps leave, stored in one transaction.
struct ProbeBatch {
  std::vector<ProbeWrite> writes;
  // Files whose probe found nothing at their path: retired when they were never probed and the
  // row is as it was read (id, scan, size, time), so that a later walk that saw the file wins.
  std::vector<File> missing;
  // Probe steps counted on each scan (scan id, how many).
  std::vector<std::pair<std::string, int64_t>> counts;
  // Whether a "probed" event is journalled for each stored write and a "removed" one for each
  // retired file, in the same transaction.
  bool journal = false;
  base::Time event_at;  // the events' time; zero: the transaction's
};

// What the transaction stored.
struct ProbeCommit {
  std::vector<bool> stored;   // per write
  std::vector<bool> retired;  // per missing file
  // Per count, in order: the scan's probes done and total after it; (0, 0) for an unknown scan.
  std::vector<std::pair<int64_t, int64_t>> counted;
  // The journalled events, each with the file as the transaction left it.
  std::vector<std::pair<FileEvent, File>> events;
};

class ScanWriteStore {
 public:
  virtual ~ScanWriteStore() = default;
  // Upserts every file (FileStore::Upsert) in one transaction: all of them or none.
  virtual base::Status UpsertBatch(const base::Context& ctx, const std::vector<File>& files) = 0;
  // Deletes the row of `fresh` and moves the row `keep_id` onto its place (FileStore::MoveFile)
  // as the row of `fresh` stands in the transaction (its scan, size, time and inode, not those
  // read before), in one transaction: the path never has two rows, nor none. Fails, changing
  // nothing, when the row of `fresh` is gone or retired.
  virtual base::Status Adopt(const base::Context& ctx, std::string_view keep_id,
                             const File& fresh) = 0;
  // Counts every live file of the library inside one of the folders (library-relative) as seen
  // by the scan, in one transaction: a folder the walk could not read keeps its files.
  virtual base::Status KeepFolders(const base::Context& ctx, std::string_view library_id,
                                   std::string_view scan_id,
                                   const std::vector<std::string>& folders) = 0;
  // Stores the batch in one transaction, all of it or none (see ProbeBatch); events are
  // stamped `at`.
  virtual base::Result<ProbeCommit> CommitProbes(const base::Context& ctx, const ProbeBatch& batch,
                                                 base::Time at) = 0;
};

std::shared_ptr<ScanWriteStore> NewScanWriteStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
