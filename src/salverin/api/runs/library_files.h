// The coordinator's file browser of a library: one page of its files, as a folder view or a flat
// list, each with where it stands with the transcode rules, and the whole history of one file.
// Both only read the store.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/store/file_runs.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/jobs.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/listings.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workflows_repo.h"

namespace salverin::api::runs {

// Where a file stands: "queued", "running", "stalled", "awaiting_review", "failed", "converted"
// (by its latest run), "not_run", "no_match" (by the enabled rules), "unprobed", "duplicate",
// "in_progress", "output" (not a candidate at all).
using FileState = std::string;
bool ValidFileState(std::string_view state);

struct FileStatus {
  FileState state;
  std::optional<store::Run> run;            // the latest run
  std::string rule_id;                      // the first enabled rule that takes a not_run file
  std::optional<double> reduction_percent;  // of a converted file, when both sizes are known
};
void to_json(nlohmann::ordered_json& j, const FileStatus& s);

struct LibraryFile {
  store::LibraryFileRow row;
  FileStatus status;
};
void to_json(nlohmann::ordered_json& j, const LibraryFile& f);

struct LibraryFolder {
  std::string name;  // one path segment
  std::string path;  // relative to the library, ending in "/"
  int64_t files = 0;
  int64_t size = 0;
};
void to_json(nlohmann::ordered_json& j, const LibraryFolder& f);

struct LibraryFilePage {
  std::vector<LibraryFile> items;
  std::vector<LibraryFolder> folders;
  int64_t total = 0;  // the listed files, folders not counted
  int64_t offset = 0;
  int64_t limit = 0;
};
void to_json(nlohmann::ordered_json& j, const LibraryFilePage& p);

struct LibraryFileListRequest {
  store::LibraryFileQuery query;
  bool flat = false;              // no folder grouping (also when searching)
  std::vector<FileState> states;  // empty: all
  int64_t limit = 0;              // below 1: 50
  int64_t offset = 0;
};

struct FileRule {
  std::string id;
  std::string name;
  bool enabled = false;
};

struct FileRun {
  store::Run run;
  std::vector<store::Task> tasks;
  std::vector<store::StepAttempt> attempts;
  std::vector<store::RunRecoveryEvent> recovery_events;
  std::optional<store::Job> batch;
};
void to_json(nlohmann::ordered_json& j, const FileRun& r);

struct FileHistory {
  store::File file;
  std::optional<store::FileHealth> source_health;
  std::string folder_path;    // the directory part of the path with "/", empty at the top
  std::vector<FileRun> runs;  // newest first
  std::optional<store::Scan> first_scan;
  std::vector<FileRule> rules;  // the rules that take the file, in claim order, disabled too
};
void to_json(nlohmann::ordered_json& j, const FileHistory& h);

// The repositories the library file browser reads.
struct LibraryFileRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::RunStore> runs;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileHealthStore> file_health;
  std::shared_ptr<store::FileListingStore> file_listings;
  std::shared_ptr<store::AggregateJobStore> jobs;
  std::shared_ptr<store::FileRunStore> file_runs;
};

class LibraryFileService {
 public:
  LibraryFileService(LibraryFileRepos st, std::shared_ptr<store::WorkflowStore> workflows);

  // None when there is no such library.
  base::Result<std::optional<LibraryFilePage>> List(const base::Context& ctx, base::Time now,
                                                    LibraryFileListRequest request);
  // None when there is no such file (retired files have a history too).
  base::Result<std::optional<FileHistory>> History(const base::Context& ctx,
                                                   std::string_view file_id);

 private:
  LibraryFileRepos st_;
  std::shared_ptr<store::WorkflowStore> workflows_;
};

}  // namespace salverin::api::runs
