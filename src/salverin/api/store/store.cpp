/*
 * Builds the bundle of repositories over one shared pool and holds the small conversions between
 * C++ values and the text kept in the database. New registers the SQL rewrites, then hands the
 * pool to one factory per repository. The time and list helpers come in pairs, a writer and its
 * reader, and the two must change together or stored rows stop reading back.
 */
#include "salverin/api/store/store.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "database/pgsqlite/pgsqlite.h"
#include "salverin/api/store/variants.h"

namespace salverin::api::store {

// These factories are declared here and not in a header, so their parameters must match the
// definitions exactly; a difference shows up only when linking.
std::shared_ptr<TaskStore> NewTaskStore(std::shared_ptr<kavrin::db::Pool> pool,
                                        int64_t min_disk_free);
std::shared_ptr<AuthorityStore> NewAuthorityStore(std::shared_ptr<kavrin::db::Pool> pool,
                                                  std::string secret_key_file);
std::shared_ptr<ClientStore> NewClientStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<ClientWorkflowStore> NewClientWorkflowStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<WorkerStore> NewWorkerStore(std::shared_ptr<kavrin::db::Pool> pool,
                                            int64_t min_disk_free);
std::shared_ptr<RunStore> NewRunStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<LibraryStore> NewLibraryStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<ReleaseStore> NewReleaseStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<LogStore> NewLogStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<StepLimitStore> NewStepLimitStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<ScanStore> NewScanStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<FileStore> NewFileStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<FileEventStore> NewFileEventStore(std::shared_ptr<kavrin::db::Pool> pool);
std::shared_ptr<ClientLibraryStore> NewClientLibraryStore(std::shared_ptr<kavrin::db::Pool> pool);

Store New(std::shared_ptr<kavrin::db::Pool> pool, Options options) {
  // Comes first so that the rewrites are in place before any repository exists to run a statement.
  RegisterRewrites();
  Store s;
  // Tasks and workers get the same minimum, so claiming a step and counting a worker as available
  // go by one limit.
  s.tasks = NewTaskStore(pool, options.min_disk_free_bytes);
  // The key file name is moved out here, so no later line may read it from options.
  s.authority = NewAuthorityStore(pool, std::move(options.secret_key_file));
  s.clients = NewClientStore(pool);
  s.client_workflows = NewClientWorkflowStore(pool);
  s.workers = NewWorkerStore(pool, options.min_disk_free_bytes);
  s.runs = NewRunStore(pool);
  s.libraries = NewLibraryStore(pool);
  s.releases = NewReleaseStore(pool);
  s.logs = NewLogStore(pool);
  s.step_limits = NewStepLimitStore(pool);
  s.scans = NewScanStore(pool);
  s.files = NewFileStore(pool);
  s.file_events = NewFileEventStore(pool);
  s.client_libraries = NewClientLibraryStore(pool);
  s.file_health = NewFileHealthStore(pool);
  s.file_outputs = NewFileOutputStore(pool);
  s.file_listings = NewFileListingStore(pool);
  s.library_queues = NewLibraryQueueStore(pool);
  s.file_runs = NewFileRunStore(pool);
  s.scan_writes = NewScanWriteStore(pool);
  s.jobs = NewJobStore(pool);
  s.run_stats = NewRunStatsStore(pool);
  return s;
}

// Rounds down to the second: 10:00:05.9 is written as 10:00:05, so a time read back can be
// slightly earlier than the one written.
std::string FormatTime(base::Time t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

std::string NowRFC3339() { return FormatTime(base::Now()); }

// Text that does not parse gives the zero time, which callers cannot tell from a stored zero time.
base::Time ParseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

// Keeps an absent list apart from an empty one: the first is written as "null", the second as
// "[]".
std::string MarshalStringSlice(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  return base::JsonCompact(nlohmann::json(*list));
}

base::Result<std::optional<std::vector<std::string>>> UnmarshalStringSlice(std::string_view text) {
  // Empty text also counts as absent, so a list that was never written reads without an error.
  if (text.empty() || text == "null") return std::optional<std::vector<std::string>>();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without exceptions, malformed text parses to a discarded value, which is not an array either,
  // so this one check covers both bad syntax and a wrong type.
  if (!j.is_array()) {
    return base::Errorf("unmarshal string slice: not a JSON array of strings: {}",
                        base::Quote(text));
  }
  std::vector<std::string> out;
  for (const auto& e : j) {
    // One wrong element rejects the whole list: ["a", 1] is an error, not a list holding "a".
    if (!e.is_string()) {
      return base::Errorf("unmarshal string slice: not a JSON array of strings: {}",
                          base::Quote(text));
    }
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

bool IsUniqueViolation(const base::Error& err) {
  // 23505 is PostgreSQL's code for a unique violation; the second test recognises the same failure
  // on SQLite.
  return kavrin::db::HasCode(err, "23505") || kavrin::pgsqlite::IsUniqueViolation(err);
}

}  // namespace salverin::api::store
