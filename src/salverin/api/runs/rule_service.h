// The rules pages of the coordinator's own transcode rules: per-rule figures, what a rule being
// edited would select, the files a saved rule would take now, and queueing a saved rule over a
// chosen scope (or only planning it). Every operation reads what the coordinator already knows
// about each library's latest completed scan; nothing here touches the media.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/runs/selection.h"
#include "salverin/api/store/run_stats.h"

namespace salverin::api::runs {

inline const base::Sentinel ErrLibraryNotFound{"library not found"};
inline const base::Sentinel ErrInvalidScope{"invalid scope"};
inline const base::Sentinel ErrNoCompletedScan{"no completed scan found for library"};

struct RuleLibraryCount {
  std::string library_id;
  int64_t matches = 0;
  int64_t not_yet_run = 0;
};
void to_json(nlohmann::ordered_json& j, const RuleLibraryCount& c);

// One rule's figures: what it selects per library and has not run yet, and its runs.
struct RuleStat {
  std::string workflow_id;
  int64_t not_yet_run = 0;
  std::vector<RuleLibraryCount> libraries;
  store::RuleRunStats runs;
};
// The run figures follow at the same level.
void to_json(nlohmann::ordered_json& j, const RuleStat& s);

struct RulePreview {
  int64_t matches = 0;
  int64_t not_yet_run = 0;
  std::vector<RuleLibraryCount> libraries;
};
void to_json(nlohmann::ordered_json& j, const RulePreview& p);

// "failed", "not_yet_run" or "files".
struct QueueRuleRequest {
  std::string library_id;
  std::string scope;
  std::vector<std::string> file_ids;
  bool dry_run = false;
};

struct QueueRulePlan {
  std::string scope;
  std::string library_id;
  int64_t runs = 0;
  int64_t skipped = 0;
  // Files left out because they have no stored probe yet (their tracks are unknown).
  int64_t not_probed = 0;
  // Files left out because they are still being written (changed since the last scan).
  int64_t settling = 0;
  int64_t source_bytes = 0;
  std::optional<int64_t> estimated_saved_bytes;
  int64_t priority = 0;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<std::string> job_ids;
};
void to_json(nlohmann::ordered_json& j, const QueueRulePlan& p);

// One file a saved rule would take now.
struct PendingFileMatch {
  std::string file_id;
  std::string rel_path;
  int64_t size = 0;
  double duration_s = 0;
  std::string container;
  std::string video_codec;
  int64_t width = 0;
  int64_t height = 0;
  std::string dst_path;
  std::vector<std::string> ffmpeg_args;
  std::vector<std::string> step_chain;
  // The state of the file's newest unfinished step of the rule; none when there is none.
  std::optional<std::string> existing_job_state;
};
void to_json(nlohmann::ordered_json& j, const PendingFileMatch& m);

struct PendingFilesPage {
  std::vector<PendingFileMatch> items;
  int64_t total = 0;
  std::string scan_id;
};

// The repositories the rule service reads.
struct RuleRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::RunStore> runs;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::RunStatsStore> run_stats;
};

class RuleService {
 public:
  RuleService(RuleRepos st, std::shared_ptr<store::WorkflowStore> workflows,
              std::shared_ptr<store::RunListStore> list, std::shared_ptr<RunService> runs);

  // One entry per rule, in claim order. What a rule takes in a scan is worked out once per rule
  // version and scan and kept for the next call; the run counts are read afresh.
  base::Result<std::vector<RuleStat>> Stats(const base::Context& ctx, base::Time now);
  // What the rule (with its defaults applied here) selects over the libraries it covers; the
  // files of the saved rule workflow_id (when given) count as run.
  base::Result<RulePreview> Preview(const base::Context& ctx, std::string_view workflow_id,
                                    rules::TranscodeRule rule);
  // Plans the scope and, unless it is a dry run, carries it out.
  base::Result<QueueRulePlan> Queue(const base::Context& ctx, std::string_view workflow_id,
                                    base::Time now, const QueueRuleRequest& req);
  // The files of the library's latest completed scan the saved rule would take now, one page of
  // them (offset at or past the end: none), with the number of them all and the scan's id.
  base::Result<PendingFilesPage> DryRunMatches(const base::Context& ctx,
                                               std::string_view workflow_id,
                                               std::string_view library_id, int64_t limit,
                                               int64_t offset);
  // How many files of the library's latest completed scan the rule would take, and the scan id.
  base::Result<std::pair<int64_t, std::string>> PreviewMatches(const base::Context& ctx,
                                                               std::string_view library_id,
                                                               rules::TranscodeRule rule);

  base::Result<std::vector<LibraryScan>> LoadLibraryScans(const base::Context& ctx,
                                                          std::string_view library_id,
                                                          ProbeFields fields = ProbeFields::kAll) {
    return runs::LoadLibraryScans(
        ctx, {.libraries = st_.libraries, .scans = st_.scans, .files = st_.files}, library_id,
        fields);
  }

 private:
  struct Target {
    std::string scan_id;
    std::vector<std::string> file_ids;
    int64_t bytes = 0;
    int64_t not_probed = 0;
    int64_t settling = 0;
  };
  // The library and the view of its latest completed scan: ErrLibraryNotFound,
  // ErrNoCompletedScan.
  base::Result<std::pair<store::Library, store::ScanView>> LatestCompletedScan(
      const base::Context& ctx, std::string_view library_id);
  base::Result<std::pair<Target, int64_t>> SelectedTargets(const base::Context& ctx,
                                                           std::string_view workflow_id,
                                                           std::string_view library_id,
                                                           const rules::TranscodeRule& rule,
                                                           const std::vector<std::string>& ids);
  base::Status PlaceInQueue(const base::Context& ctx, QueueRulePlan& plan, base::Time now);
  // How many of the scan's files the rule takes, and those of them from the offset on (at most
  // limit), in path order; the ids of all it takes go to selected when given.
  base::Result<std::pair<int64_t, std::vector<PendingFileMatch>>> MatchFiles(
      const base::Context& ctx, const store::Library& library, const store::ScanView& view,
      const rules::TranscodeRule& rule, int64_t offset, int64_t limit,
      std::vector<std::string>* selected);
  // The file as a pending match of the rule (only its id unless full); none when the rule does
  // not take it.
  static std::optional<PendingFileMatch> PendingMatch(const store::Library& library,
                                                      const store::File& f,
                                                      const rules::TranscodeRule& rule, bool full);

  // The files a rule takes in a scan, kept by (rule id, rule update time, scan version) between
  // calls: a statistics call keeps only the entries it used.
  // The pending-files page adds the selection it worked out; past this many entries it starts
  // afresh.
  static constexpr size_t kMaxSelections = 1000;
  using SelectionKey = std::tuple<std::string, std::string, std::string>;
  struct Selection {
    std::vector<std::string> file_ids;
  };
  // A scan's view as its files stood at the marks of its scans (marks: by scan id), with its
  // library's folder: a write of any of their files moves a mark, and the folder is part of
  // what a rule matches.
  static std::string ScanVersion(const store::ScanView& view,
                                 const std::map<std::string, int64_t>& marks,
                                 std::string_view library_path);
  // The files of a scan as read and parsed at a mark, kept between statistics calls so that a
  // rule that is new or changed is matched without reading them again. Their probe records are
  // kept parsed only.
  struct ParsedScan {
    std::string version;
    std::shared_ptr<const std::vector<ScannedFile>> files;
  };
  // Parsed files take about 3.5 KB each: past this many in all (about 90 MB), the scans read
  // last are not kept, so that a household server's memory stays bounded on a large library.
  static constexpr size_t kMaxKeptFiles = 25000;

  RuleRepos st_;
  std::shared_ptr<store::WorkflowStore> workflows_;
  std::shared_ptr<store::RunListStore> list_;
  std::shared_ptr<RunService> runs_;
  std::mutex cache_mu_;
  std::map<SelectionKey, std::shared_ptr<const Selection>> cache_;
  std::map<std::string, ParsedScan> parsed_;  // by scan id: those of the last statistics call
};

}  // namespace salverin::api::runs
