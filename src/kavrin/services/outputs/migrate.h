// The output migration: moves the trick-play and chapter sheets the server made itself from its
// preview cache into the farm's output store of each linked library, in the layout the farm's
// workers publish, records each as a file artifact in the catalogue, and has the coordinator
// adopt them as finished results of the server's sheet workflow so the farm does not make them
// again. One run handles one sheet kind for all linked libraries or for one.
//
// A run reads the catalogue page by page, each farm library's file list once, checks that every
// store keeps 5% of its file system free after the writing, registers the sheet workflow switched
// off when the coordinator does not have it yet, then writes, records and adopts (in batches of
// at most 500) candidate by candidate. A file that cannot move is left for the farm to make.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/subtitle_rows.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::outputs {

inline const base::Sentinel ErrNoSpace{"not enough free space for the output store"};

// What the migration needs of the catalogue.
class SheetStore {
 public:
  virtual ~SheetStore() = default;
  virtual base::Result<store::FileCropState> FileCrop(const base::Context& ctx,
                                                      std::string_view file_id) = 0;
  virtual base::Result<std::vector<store::Library>> ListLibraries(const base::Context& ctx) = 0;
  virtual base::Status RecordFileArtifact(const base::Context& ctx, std::string_view file_id,
                                          std::string_view kind,
                                          const store::ArtifactRecord& rec) = 0;
  // A page of live film and episode files after the cursor, in file-id order.
  virtual base::Result<std::vector<store::SheetFile>> SheetFiles(
      const base::Context& ctx, std::string_view job_kind, std::string_view artifact_kind,
      std::string_view library_id, std::string_view after_id, int64_t limit) = 0;
};

// What the migration needs of the coordinator (the farm client meets it).
class WorkflowAPI {
 public:
  virtual ~WorkflowAPI() = default;
  virtual base::Result<std::vector<farmclient::AdoptOutcome>> Adopt(
      const base::Context& ctx, std::string_view name, int64_t version,
      const std::vector<farmclient::AdoptFile>& files) = 0;
  // farmclient::ErrNotFound when the coordinator has no such library.
  virtual base::Result<farmclient::Library> GetLibrary(const base::Context& ctx,
                                                       std::string_view id) = 0;
  // Nothing when the workflow is not registered.
  virtual base::Result<std::optional<farmclient::RegisteredWorkflow>> GetWorkflow(
      const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<farmclient::FilePage> LibraryFiles(const base::Context& ctx,
                                                          std::string_view id, int64_t limit,
                                                          int64_t offset) = 0;
  virtual base::Status RegisterWorkflow(const base::Context& ctx, const farmclient::Workflow& wf,
                                        bool enabled) = 0;
};

// The catalogue of one database as a SheetStore.
std::unique_ptr<SheetStore> CatalogueSheets(store::DB* db);
// The farm client as a WorkflowAPI.
std::unique_ptr<WorkflowAPI> ClientWorkflows(std::shared_ptr<farmclient::Client> client);

// The free and total bytes of the file system holding a folder.
using FreeSpaceFunc = std::function<base::Result<farmclient::ShareSpace>(const std::string&)>;

struct MigrateOptions {
  std::string kind;     // "trickplay" or "chapters"
  std::string library;  // the one server library to handle; empty: all
  bool dry_run = false;
  int64_t limit = 0;  // 0 or less: all
  std::string media_root;
  std::string preview_dir;
  sharepath::Map share;
};

struct LibraryCount {
  std::string name;
  std::string root;  // the store as this computer sees it
  int64_t candidates = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> backfill;  // reason -> files left for the farm
  std::string skipped;                      // why the whole library is left out
  int64_t waiting = 0;                      // files of a left-out library
};

struct StoreSpace {
  std::string root;
  int64_t need_bytes = 0;
  int64_t free_bytes = 0;
  int64_t total = 0;
};

struct MigrateSkip {
  std::string path;  // the media file as the farm sees it
  std::string reason;
};

struct MigrateReport {
  std::string workflow;
  int64_t version = 0;
  bool registered = false;
  std::map<std::string, LibraryCount> libraries;  // by server library id
  int64_t candidates = 0;
  int64_t excluded = 0;
  int64_t bytes = 0;
  int64_t need_bytes = 0;
  std::vector<StoreSpace> stores;
  int64_t written = 0;
  int64_t adopted = 0;
  int64_t exists = 0;
  std::vector<MigrateSkip> skipped;
};

// A run's result: the report is absent when the run stopped before the candidates were known.
struct MigrateOutcome {
  std::optional<MigrateReport> report;
  base::Status status;
};

class Migrator {
 public:
  // free_space may be null: the space check then only sums. page_size 0 or less means 1000.
  Migrator(SheetStore* sheets, WorkflowAPI* api, FreeSpaceFunc free_space = nullptr,
           int64_t page_size = 0);

  MigrateOutcome Run(const base::Context& ctx, const MigrateOptions& opts);

 private:
  struct Impl;
  SheetStore* sheets_;
  WorkflowAPI* api_;
  FreeSpaceFunc free_space_;
  int64_t page_size_;
};

// The report as text, one line each.
std::string ReportText(const MigrateReport& report, bool dry_run);

// "1023 B", "1.0 KiB", "1.5 MiB"...
std::string BytesText(int64_t n);

// The result of a sheet step as the coordinator takes it in an adoption: the layout, chapters,
// crop and files of the sheet. kind is "trickplay" or "chapters".
base::Result<nlohmann::json> SheetResult(std::string_view kind,
                                         const std::optional<store::Crop>& crop, bool crop_checked,
                                         bool has_sheet, int64_t bytes,
                                         const store::SheetFile& row);

}  // namespace kavrin::outputs
