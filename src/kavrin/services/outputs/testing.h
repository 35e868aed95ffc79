// For tests and benchmarks: a catalogue and a coordinator kept in memory, as the output
// migration talks to them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/outputs/migrate.h"

namespace kavrin::outputs::testing {

// Tests fill and read the public members directly. Nothing here locks or fails, so it suits calls
// from one thread.
class FakeSheets : public SheetStore {
 public:
  std::vector<store::Library> libraries;
  std::vector<store::SheetFile> files;  // in file-id order
  std::map<std::string, store::FileCropState> crops;
  std::map<std::string, store::ArtifactRecord> artifacts;  // "file/kind"
  // Counts calls of SheetFiles, those that return nothing included; 0 proves that the catalogue
  // was not read.
  int pages = 0;

  base::Result<store::FileCropState> FileCrop(const base::Context&, std::string_view id) override {
    auto it = crops.find(std::string(id));
    // A file without an entry gets the default state, not an error.
    return it == crops.end() ? store::FileCropState{} : it->second;
  }
  base::Result<std::vector<store::Library>> ListLibraries(const base::Context&) override {
    return libraries;
  }
  base::Status RecordFileArtifact(const base::Context&, std::string_view id, std::string_view kind,
                                  const store::ArtifactRecord& rec) override {
    // A later record for the same file and kind replaces the earlier one.
    artifacts[std::string(id) + "/" + std::string(kind)] = rec;
    return base::Ok();
  }
  base::Result<std::vector<store::SheetFile>> SheetFiles(const base::Context&, std::string_view,
                                                         std::string_view, std::string_view lib,
                                                         std::string_view after,
                                                         int64_t limit) override {
    ++pages;
    std::vector<store::SheetFile> out;
    for (const auto& f : files) {
      // The cursor is exclusive and compared as text, so passing the last id of a page starts the
      // next page right after it. An empty cursor starts at the front.
      if (f.file_id <= after) continue;
      if (!lib.empty() && f.library_id != lib) continue;
      if (static_cast<int64_t>(out.size()) == limit) break;
      out.push_back(f);
    }
    return out;
  }
};

// Answers from its members and keeps what it was sent, so a test can check the calls afterwards.
class FakeFarm : public WorkflowAPI {
 public:
  std::map<std::string, farmclient::Library> libraries;
  std::map<std::string, std::vector<farmclient::File>> files;
  std::optional<farmclient::RegisteredWorkflow> workflow;
  std::vector<std::vector<farmclient::AdoptFile>> adoptions;
  // The outcome given to every file of every batch.
  std::string answer = "adopted";
  int registers = 0;
  // Starts as true so that a registration switched off leaves a visible trace.
  bool registered_enabled = true;

  base::Result<std::vector<farmclient::AdoptOutcome>> Adopt(
      const base::Context&, std::string_view, int64_t,
      const std::vector<farmclient::AdoptFile>& batch) override {
    adoptions.push_back(batch);
    std::vector<farmclient::AdoptOutcome> out;
    // The reason "busy" goes along with any answer, adopted ones too.
    for (const auto& f : batch) out.push_back({f.path, "", answer, "busy"});
    return out;
  }
  base::Result<farmclient::Library> GetLibrary(const base::Context&, std::string_view id) override {
    auto it = libraries.find(std::string(id));
    if (it == libraries.end()) return farmclient::ErrNotFound;
    return it->second;
  }
  base::Result<std::optional<farmclient::RegisteredWorkflow>> GetWorkflow(
      const base::Context&, std::string_view) override {
    return workflow;
  }
  base::Result<farmclient::FilePage> LibraryFiles(const base::Context&, std::string_view id,
                                                  int64_t limit, int64_t offset) override {
    farmclient::FilePage p;
    // An unknown library gets an empty list here instead of an error.
    const auto& all = files[std::string(id)];
    p.total = static_cast<int64_t>(all.size());
    // An offset past the end gives an empty page with the true total. With 5 files, limit 2 and
    // offset 4, one file comes back.
    for (int64_t i = offset; i < p.total && i < offset + limit; ++i) {
      p.files.push_back(all[static_cast<size_t>(i)]);
    }
    return p;
  }
  base::Status RegisterWorkflow(const base::Context&, const farmclient::Workflow&,
                                bool enabled) override {
    // Only counts: workflow stays as it was, so a test that wants it registered later sets it
    // itself.
    ++registers;
    registered_enabled = enabled;
    return base::Ok();
  }
};

}  // namespace kavrin::outputs::testing
