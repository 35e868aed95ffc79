// For tests of the file browser: library "L" ("Films", /media/films) with one completed scan
// "S1", and files of that scan.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "salverin/api/runs/library_files.h"
#include "salverin/api/runs/rule_preview.h"
#include "salverin/api/runs/rule_service.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/store/store.h"

namespace salverin::api::runs::testing {

// The services' repositories out of a test's whole store.
inline RunRepos TestRunRepos(const store::Store& s) {
  return RunRepos{.tasks = s.tasks,
                  .workers = s.workers,
                  .runs = s.runs,
                  .libraries = s.libraries,
                  .scans = s.scans,
                  .files = s.files,
                  .jobs = s.jobs};
}
inline RuleRepos TestRuleRepos(const store::Store& s) {
  return RuleRepos{.tasks = s.tasks,
                   .runs = s.runs,
                   .libraries = s.libraries,
                   .scans = s.scans,
                   .files = s.files,
                   .run_stats = s.run_stats};
}
inline PreviewRepos TestPreviewRepos(const store::Store& s) {
  return PreviewRepos{.runs = s.runs,
                      .libraries = s.libraries,
                      .scans = s.scans,
                      .files = s.files,
                      .run_stats = s.run_stats};
}
inline LibraryFileRepos TestLibraryFileRepos(const store::Store& s) {
  return LibraryFileRepos{.tasks = s.tasks,
                          .runs = s.runs,
                          .libraries = s.libraries,
                          .scans = s.scans,
                          .files = s.files,
                          .file_health = s.file_health,
                          .file_listings = s.file_listings,
                          .jobs = s.jobs,
                          .file_runs = s.file_runs};
}

// When the library, its scan and their files were made.
inline const base::Time kFilmsAt = *base::ParseRFC3339("2024-05-01T10:00:00Z");

// Inserts library "L" and its completed scan "S1"; a failure is fatal to the test.
inline void AddFilmsLibrary(const base::Context& ctx, const store::Store& s) {
  store::Library lib;
  lib.id = "L";
  lib.name = "Films";
  lib.path = "/media/films";
  lib.created_at = lib.updated_at = kFilmsAt;
  ASSERT_TRUE(s.libraries->Insert(ctx, lib));
  store::Scan scan;
  scan.id = "S1";
  scan.root = "/media/films";
  scan.library_id = "L";
  scan.state = store::kScanCompleted;
  scan.created_at = scan.updated_at = kFilmsAt;
  ASSERT_TRUE(s.scans->Insert(ctx, scan));
}

// A probed Matroska file of scan S1 at rel below library L, to be upserted.
inline store::File FilmsFile(const std::string& id, const std::string& rel, int64_t size) {
  store::File f;
  f.id = id;
  f.scan_id = f.first_seen_scan_id = "S1";
  f.library_id = "L";
  f.rel_path = rel;
  f.size = size;
  f.mtime = f.created_at = kFilmsAt;
  f.container = "mkv";
  // Probed: a rule takes only a file whose tracks are known.
  f.media_info_json = R"({"container":"mkv"})";
  return f;
}

}  // namespace salverin::api::runs::testing
