// The coordinator store: the one way the farm coordinator reaches its database. A Store is a
// bundle of repositories, each a small interface over the same pooled database handle (opened
// and migrated by salverin/api/db) with no state of its own, so concurrent callers meet only in
// the database.
//
// Conventions every repository keeps:
// - Statements are written once in the PostgreSQL dialect with numbered parameters; on SQLite
//   the dialect set "salverin" translates them after the store's own rewrites (variants.h).
// - A read of one record that finds no row gives no record and no error, unless a repository
//   names a sentinel error. Lists come in a fixed order with explicit tie-breaks.
// - Failures are the database's error wrapped as "action: cause"; repositories log nothing.
// - Times kept as text are written by one writer, FormatTime: UTC, whole seconds, "Z".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/authority.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/common.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/file_runs.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/jobs.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/listings.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/registry.h"
#include "salverin/api/store/run_stats.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/scan_writes.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {

// The file name, in the coordinator's data folder, of the key that encrypts the secrets kept in
// the database.
inline constexpr char kSecretKeyFileName[] = "secrets.key";

struct Options {
  // The 0600 key file of the secrets kept in the database (kSecretKeyFileName in the data
  // folder); created with a fresh key on first use. Without it, reading or writing a secret
  // fails with ErrNoSecretKey.
  std::string secret_key_file;
  // The least free work space, in bytes, a worker must report to claim steps and to count as
  // available (the coordinator's configured minimum).
  int64_t min_disk_free_bytes = kDefaultMinDiskFreeBytes;
};

// The repositories. The coordinator's start-up builds one Store after the migrations and hands
// each service the repositories it needs; the caller keeps the handle and closes it at shutdown.
struct Store {
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<AuthorityStore> authority;
  std::shared_ptr<ClientStore> clients;
  std::shared_ptr<ClientWorkflowStore> client_workflows;
  std::shared_ptr<WorkerStore> workers;
  std::shared_ptr<RunStore> runs;
  std::shared_ptr<LibraryStore> libraries;
  std::shared_ptr<ReleaseStore> releases;
  std::shared_ptr<LogStore> logs;
  std::shared_ptr<StepLimitStore> step_limits;
  std::shared_ptr<ScanStore> scans;
  std::shared_ptr<FileStore> files;
  std::shared_ptr<FileEventStore> file_events;
  std::shared_ptr<ClientLibraryStore> client_libraries;
  std::shared_ptr<FileHealthStore> file_health;
  std::shared_ptr<FileOutputStore> file_outputs;
  std::shared_ptr<FileListingStore> file_listings;
  std::shared_ptr<LibraryQueueStore> library_queues;
  std::shared_ptr<ScanWriteStore> scan_writes;
  std::shared_ptr<AggregateJobStore> jobs;
  std::shared_ptr<RunStatsStore> run_stats;
  std::shared_ptr<FileRunStore> file_runs;
};

// Builds the store over the handle. Registers the store's SQLite rewrites (once per process). No
// input or output; cannot fail.
Store New(std::shared_ptr<kavrin::db::Pool> pool, Options options = {});

}  // namespace salverin::api::store
