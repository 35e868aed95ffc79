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
#include "salverin/api/store/files.h"

namespace kavrin::db {
class Pool;
}

namespace salverin::api::store {

// One probe result to store: the file as it now reads, its signature and content version, and
// whether its live outputs of older content versions become superseded.
struct ProbeWrite {
  File file;
  std::string signature;
  int64_t content_version = 1;
  bool supersede = false;
};

class ScanWriteStore {
 public:
  virtual ~ScanWriteStore() = default;
  // Upserts every file (FileStore::Upsert) in one transaction: all of them or none.
  virtual base::Status UpsertBatch(const base::Context& ctx, const std::vector<File>& files) = 0;
  // Deletes the row of `fresh` and moves the row `keep_id` onto its place (FileStore::MoveFile),
  // in one transaction: the path never has two rows, nor none.
  virtual base::Status Adopt(const base::Context& ctx, std::string_view keep_id,
                             const File& fresh) = 0;
  // Counts every live file of the library inside one of the folders (library-relative) as seen
  // by the scan, in one transaction: a folder the walk could not read keeps its files.
  virtual base::Status KeepFolders(const base::Context& ctx, std::string_view library_id,
                                   std::string_view scan_id,
                                   const std::vector<std::string>& folders) = 0;
  // Upserts the probed file, stores its signature and content version and, when `supersede`,
  // marks its live outputs of older content versions superseded at `at`; one transaction.
  virtual base::Status ApplyProbe(const base::Context& ctx, const File& f,
                                  std::string_view signature, int64_t content_version,
                                  bool supersede, base::Time at) = 0;
  // ApplyProbe for every write, in order, in one transaction: all of them or none.
  virtual base::Status ApplyProbes(const base::Context& ctx, const std::vector<ProbeWrite>& writes,
                                   base::Time at) = 0;
};

std::shared_ptr<ScanWriteStore> NewScanWriteStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
