// Rule records: the one place where people and clients create, change and remove transcode rules
// (workflow records), and the rule editor's choices document. Every rule written here goes
// through the canonical form, so a stored rule is complete and valid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workflows_repo.h"

namespace salverin::api::rules {

// A delete refused because the workflow still has steps, jobs or runs. Carried as the payload of
// a base::Error whose text is "workflow has N job(s) or run(s); delete them first or retry with
// purge=true".
struct WorkflowHasJobs {
  int64_t job_count = 0;
};
base::Error MakeWorkflowHasJobs(int64_t job_count);
const WorkflowHasJobs* AsWorkflowHasJobs(const base::Error& err);

struct WorkflowOption {
  std::string id;
  std::string label;
};

struct WorkflowCRFCapability {
  int64_t min = 0;
  int64_t max = 0;
  int64_t default_crf = 0;  // JSON key "default"
  std::string tooltip;
};

struct WorkflowBitrateHint {
  std::string tooltip;
};

struct WorkflowVideoCodecCapability {
  std::string id;
  std::string label;
  std::vector<std::string> quality_modes;
  std::optional<WorkflowCRFCapability> crf;
  std::optional<WorkflowBitrateHint> bitrate;
  std::vector<std::string> supported_presets;
  std::vector<int64_t> bit_depths;
  int64_t default_bit_depth = 0;
};

// The rule editor's choices: read from the same tables validation reads.
struct WorkflowCapabilities {
  std::vector<WorkflowVideoCodecCapability> video_codecs;
  std::vector<WorkflowOption> containers;
  std::vector<WorkflowOption> video_modes;
  std::vector<WorkflowOption> quality_modes;
  std::vector<WorkflowOption> hardware_policies;
  std::vector<WorkflowOption> no_capable_worker_policies;
  std::vector<WorkflowOption> original_policies;
  std::vector<WorkflowOption> collision_policies;
  std::vector<WorkflowOption> placement_modes;
  std::vector<int64_t> max_heights;
  RuleSample sample_defaults{.start_sec = 120, .dur_sec = 30};
  WorkflowDefaults defaults;
};
void to_json(nlohmann::ordered_json& j, const WorkflowVideoCodecCapability& c);
void to_json(nlohmann::ordered_json& j, const WorkflowCapabilities& c);

// One entry per row of the video codec table, with its CRF and bitrate tooltips.
std::vector<WorkflowVideoCodecCapability> VideoCodecCapabilities();
// The document, built once and read-only afterwards.
const WorkflowCapabilities& Capabilities();

class WorkflowService {
 public:
  // The folders an "out_dir" rule may write under, in the coordinator's view, asked for at every
  // save.
  using Areas = std::function<base::Result<std::vector<std::string>>(const base::Context&)>;
  struct Options {
    // A rule's output root must be a clean path at or below one of these folders; with none
    // known (or no hook), every output root is refused.
    Areas output_areas;
    base::NowFunc now;  // the clock; base::Now when empty
  };
  // The libraries' folders (the media root joined with each library's path): the only folders
  // the farm workers are given to read and write media in, so the only ones a rule's output can
  // be written to.
  static Areas LibraryFolders(std::shared_ptr<store::LibraryStore> libraries,
                              std::string media_root);
  // Fixed folders, whatever the libraries are.
  static Areas FixedAreas(std::vector<std::string> folders);

  WorkflowService(std::shared_ptr<store::WorkflowStore> workflows,
                  std::shared_ptr<store::TaskStore> tasks, Options options);

  // The record, or none when there is no such workflow.
  base::Result<std::optional<store::Workflow>> Get(const base::Context& ctx, std::string_view id);
  // Every record, newest first.
  base::Result<std::vector<store::Workflow>> List(const base::Context& ctx);
  // A ValidationError refuses the rule and stores nothing.
  base::Result<store::Workflow> Create(const base::Context& ctx, std::string_view name,
                                       bool enabled, int64_t priority, TranscodeRule rule);
  // None when there is no such workflow (nothing written). A changed priority moves the
  // workflow's steps to it in the same transaction as the record.
  base::Result<std::optional<store::Workflow>> Update(const base::Context& ctx, std::string_view id,
                                                      std::string_view name, bool enabled,
                                                      int64_t priority, TranscodeRule rule);
  // Without purge, refuses (WorkflowHasJobs) while steps, jobs or runs refer to the workflow.
  base::Status Delete(const base::Context& ctx, std::string_view id, bool purge);

 private:
  base::Result<std::string> Canonical(const base::Context& ctx, TranscodeRule& rule) const;
  base::Time Now() const { return options_.now ? options_.now() : base::Now(); }

  std::shared_ptr<store::WorkflowStore> workflows_;
  std::shared_ptr<store::TaskStore> tasks_;
  Options options_;
};

// A workflow stored as a graph of typed steps (schema version below 3) converted to a transcode
// rule, with a note for everything the conversion could not carry over, in order.
struct GraphConversion {
  TranscodeRule rule;
  std::vector<std::string> notes;
};
// Never fails: an unreadable graph or step, an unknown or repeated step and an invalid result
// each become a note.
GraphConversion ConvertGraph(std::string_view config_json);

struct GraphMigration {
  int64_t converted = 0;
  int64_t disabled = 0;
};
// The start-up pass: converts every workflow below the current schema version in place, keeps
// the notes as its migration note and disables an enabled workflow that has notes. Records at
// the current version are not touched, so a second pass converts nothing. Only a store failure
// stops it; records written before it stay converted.
base::Result<GraphMigration> MigrateGraphWorkflows(const base::Context& ctx,
                                                   store::WorkflowStore& workflows);

}  // namespace salverin::api::rules
