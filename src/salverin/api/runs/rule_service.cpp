/*
 * Matches the files of scanned libraries against transcode rules and turns the result into
 * statistics, previews, pages of pending files and queued work. Stats and DryRunMatches share
 * finished selections through cache_, so a page can be served from what the statistics already
 * worked out and the other way round; cache_mu_ guards that map and parsed_, and is held only
 * while they are copied, looked up or replaced. Queue first fills a complete plan, including its
 * place among the queued runs, and starts work only after that and only when the request is not a
 * dry run. Store errors mostly end the call, while a few side lookups are logged or left out.
 */
#include "salverin/api/runs/rule_service.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "salverin/api/store/common.h"

namespace salverin::api::runs {

namespace log = base::log;
using nlohmann::ordered_json;

void to_json(ordered_json& j, const RuleLibraryCount& c) {
  j = ordered_json{
      {"library_id", c.library_id}, {"matches", c.matches}, {"not_yet_run", c.not_yet_run}};
}

void to_json(ordered_json& j, const RuleStat& s) {
  // The libraries array is created up front, so a rule without any counted library yields an empty
  // array and not a missing key.
  j = ordered_json{{"workflow_id", s.workflow_id},
                   {"not_yet_run", s.not_yet_run},
                   {"libraries", ordered_json::array()}};
  for (const RuleLibraryCount& c : s.libraries) j["libraries"].push_back(c);
  // The run figures go through their own conversion first and are then copied key by key into the
  // outer object. A run figure named like one of the keys above would replace that value.
  ordered_json runs = s.runs;
  for (auto& [key, value] : runs.items()) j[key] = value;
}

void to_json(ordered_json& j, const RulePreview& p) {
  j = ordered_json{
      {"matches", p.matches}, {"not_yet_run", p.not_yet_run}, {"libraries", ordered_json::array()}};
  for (const RuleLibraryCount& c : p.libraries) j["libraries"].push_back(c);
}

void to_json(ordered_json& j, const QueueRulePlan& p) {
  // Starts from an empty object because several keys are conditional: the library id, the two
  // left-out counts and the savings estimate are absent when they have nothing to say, while
  // job_ids is written even when empty, as after a dry run.
  j = ordered_json::object();
  j["scope"] = p.scope;
  if (!p.library_id.empty()) j["library_id"] = p.library_id;
  j["runs"] = p.runs;
  j["skipped"] = p.skipped;
  if (p.not_probed > 0) j["not_probed"] = p.not_probed;
  if (p.settling > 0) j["settling"] = p.settling;
  j["source_bytes"] = p.source_bytes;
  // Tests whether an estimate exists, not whether it is nonzero, so an estimate of 0 or a negative
  // one is still written.
  if (p.estimated_saved_bytes) j["estimated_saved_bytes"] = *p.estimated_saved_bytes;
  j["priority"] = p.priority;
  j["ahead"] = p.ahead;
  j["behind"] = p.behind;
  j["job_ids"] = p.job_ids;
}

void to_json(ordered_json& j, const PendingFileMatch& m) {
  j = ordered_json{{"file_id", m.file_id},
                   {"rel_path", m.rel_path},
                   {"size", m.size},
                   {"duration_s", m.duration_s},
                   {"container", m.container},
                   {"video_codec", m.video_codec},
                   {"width", m.width},
                   {"height", m.height},
                   {"dst_path", m.dst_path},
                   {"ffmpeg_args", m.ffmpeg_args},
                   {"step_chain", m.step_chain}};
  // Unlike the optional keys of a queue plan, this key is present in both cases, with null
  // standing for no unfinished step.
  if (m.existing_job_state) {
    j["existing_job_state"] = *m.existing_job_state;
  } else {
    j["existing_job_state"] = nullptr;
  }
}

RuleService::RuleService(RuleRepos st, std::shared_ptr<store::WorkflowStore> workflows,
                         std::shared_ptr<store::RunListStore> list,
                         std::shared_ptr<RunService> runs)
    : st_(std::move(st)),
      workflows_(std::move(workflows)),
      list_(std::move(list)),
      runs_(std::move(runs)) {}

namespace {

// Whether a rule covers the library: it names none or names this one.
bool Covers(const rules::TranscodeRule& rule, std::string_view library_id) {
  return rule.match.library_id.empty() || rule.match.library_id == library_id;
}

}  // namespace

// Builds a plain string that is only compared, never parsed. A scan s1 at mark 7 with a later scan
// s2 at mark 3 and the folder /media gives "s1\n7\ns2:3\n/media"; a new scan, a moved mark or a
// changed folder each gives another string, and so a cache miss.
std::string RuleService::ScanVersion(const store::ScanView& view,
                                     const std::map<std::string, int64_t>& marks,
                                     std::string_view library_path) {
  auto mark = [&](const std::string& id) {
    auto it = marks.find(id);
    // A scan without a recorded mark counts as mark 0, so its version stays stable until a first
    // mark other than 0 appears.
    return it == marks.end() ? int64_t{0} : it->second;
  };
  std::string out = fmt::format("{}\n{}\n", view.scan_id, mark(view.scan_id));
  for (const std::string& id : view.later) out += fmt::format("{}:{}\n", id, mark(id));
  out += library_path;
  return out;
}

// Gathers run figures and scans first, then fills in the selection for each valid rule and covered
// library, from the cache where possible. Any error returns before the caches are replaced at the
// end, so a failed call leaves them as they were.
base::Result<std::vector<RuleStat>> RuleService::Stats(const base::Context& ctx, base::Time now) {
  auto workflows = workflows_->List(ctx);
  if (!workflows) return base::Wrap(workflows.error(), "list workflows");
  auto run_stats = st_.run_stats->RuleRunStatsByWorkflow(ctx, now);
  if (!run_stats) return std::unexpected(run_stats.error());
  auto ran = st_.run_stats->RunFilesByWorkflow(ctx);
  if (!ran) return std::unexpected(ran.error());
  // The libraries with a completed scan; their files are read only for a rule and scan whose
  // selection is not known yet, and only when they changed since they were last read.
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  // One library's scan for the length of this call. The version stays empty until the marks are
  // read, and files stays null until some rule misses the cache; after that, later rules in the
  // same call share the loaded list.
  struct Scanned {
    store::Library library;
    std::string scan_id;
    store::ScanView view;
    std::string version;
    std::shared_ptr<const std::vector<ScannedFile>> files;
  };
  std::vector<Scanned> scanned;
  std::vector<std::string> scan_ids;
  for (store::Library& lib : *libs) {
    auto scan = st_.scans->GetLatestCompletedForLibrary(ctx, lib.id);
    if (!scan) return base::Wrap(scan.error(), fmt::format("find scan for library {}", lib.id));
    // A library without a completed scan is not an error: it is left out, and no rule gets a count
    // for it.
    if (*scan) {
      auto view = store::ViewOfScan(ctx, *st_.scans, **scan);
      if (!view) return base::Wrap(view.error(), fmt::format("find scan for library {}", lib.id));
      // Marks are needed for the base scan and for the later scans in its view, since ScanVersion
      // writes a mark for each of them.
      scan_ids.push_back(view->scan_id);
      scan_ids.insert(scan_ids.end(), view->later.begin(), view->later.end());
      // The library is moved from here, so its id has to be read before this line.
      scanned.push_back({std::move(lib), (*scan)->id, std::move(*view), "", nullptr});
    }
  }
  // The marks are read before any file is, so that files read later are never kept under an
  // older mark than theirs: a write between the two leaves a mark that the next call sees moved.
  auto marks = st_.run_stats->ScanFileMarks(ctx, scan_ids);
  if (!marks) return std::unexpected(marks.error());
  for (Scanned& sc : scanned) {
    sc.version = ScanVersion(sc.view, *marks, sc.library.path);
  }
  SortByClaimOrder(*workflows);

  std::map<SelectionKey, std::shared_ptr<const Selection>> previous;
  std::map<std::string, ParsedScan> parsed;
  {
    // Copies the maps under the lock and works on the copies, so no store read or matching happens
    // while it is held. The copies are cheap in file data because they share the selections and
    // file lists, which are const once stored.
    std::lock_guard lock(cache_mu_);
    previous = cache_;
    parsed = parsed_;
  }
  std::map<SelectionKey, std::shared_ptr<const Selection>> used;
  std::vector<RuleStat> out;
  out.reserve(workflows->size());
  for (const store::Workflow& w : *workflows) {
    // A workflow whose rule does not parse still gets an entry with its run figures; it just has
    // no libraries and a not_yet_run of 0.
    RuleStat s;
    s.workflow_id = w.id;
    if (auto it = run_stats->find(w.id); it != run_stats->end()) s.runs = it->second;
    auto [rule, valid] = rules::ParseWorkflowRule(w);
    if (valid) {
      auto set = ran->find(w.id);
      // A null set means that the workflow has no recorded run files, in which case every selected
      // file counts as not yet run.
      const std::set<std::string>* files = set == ran->end() ? nullptr : &set->second;
      for (Scanned& sc : scanned) {
        if (!Covers(rule, sc.library.id)) continue;
        // Saving the rule changes its update time and a write to the scan's files changes the
        // version, so either leads to a new key. Old entries are never corrected in place.
        SelectionKey key{w.id, store::FormatTime(w.updated_at), sc.version};
        std::shared_ptr<const Selection> sel;
        if (auto it = previous.find(key); it != previous.end()) {
          sel = it->second;
        } else {
          // The files come from the cheapest source at hand: a list already taken up in this call,
          // then one kept from an earlier call if its version is still the same, and only then the
          // store.
          if (!sc.files) {
            if (auto it = parsed.find(sc.scan_id);
                it != parsed.end() && it->second.version == sc.version) {
              sc.files = it->second.files;
            } else {
              // Kept for the selections only, so only what they match on is decoded.
              auto loaded = LoadLibraryScans(ctx, sc.library.id, ProbeFields::kSelection);
              if (!loaded) return std::unexpected(loaded.error());
              auto kept = std::make_shared<std::vector<ScannedFile>>();
              for (LibraryScan& ls : *loaded) {
                // Only the scan this entry was versioned for is taken over. If the load comes back
                // with a different scan, the list stays empty, so another scan's files are never
                // kept under this version.
                if (ls.scan_id == sc.scan_id) *kept = std::move(ls.files);
              }
              for (ScannedFile& f : *kept) {
                f.file.media_info_json.clear();
                // Clearing a string usually leaves its buffer allocated; shrinking asks for that
                // memory back, which matters when thousands of files stay cached. The parsed info
                // is still there for matching.
                f.file.media_info_json.shrink_to_fit();
              }
              sc.files = std::move(kept);
            }
          }
          auto fresh = std::make_shared<Selection>();
          for (const ScannedFile& f : *sc.files) {
            // A file without parsed probe data is passed with a null info, and the matcher decides
            // what that means for the rule.
            if (MatchesFile(f.file, f.info ? &*f.info : nullptr, sc.library.path, rule)) {
              fresh->file_ids.push_back(f.file.id);
            }
          }
          sel = std::move(fresh);
        }
        // Records cache hits as well as fresh selections. An entry that is not put here is dropped
        // when this map replaces the cache.
        used[key] = sel;
        int64_t not_run = 0;
        for (const std::string& id : sel->file_ids) {
          // Only the selection is cached, and this comparison is repeated on each call, so new
          // runs show at once. With 5 selected files of which 3 are in the run set, not_run
          // becomes 2.
          if (files == nullptr || !files->contains(id)) ++not_run;
        }
        s.libraries.push_back({sc.library.id, static_cast<int64_t>(sel->file_ids.size()), not_run});
        s.not_yet_run += not_run;
      }
    }
    out.push_back(std::move(s));
  }
  // The parsed files of this call's scans stay for the next call; those read earlier and still
  // current stay too, the others go.
  std::map<std::string, ParsedScan> keep;
  // Counts files over all kept scans, not per scan.
  size_t kept_files = 0;
  for (const Scanned& sc : scanned) {
    ParsedScan p;
    // Covers scans whose files were not needed in this call because all their selections were
    // cached: their older list is carried over if its version still fits, ready for the next new
    // or changed rule.
    if (sc.files) {
      p = {sc.version, sc.files};
    } else if (auto it = parsed.find(sc.scan_id);
               it != parsed.end() && it->second.version == sc.version) {
      p = it->second;
    }
    // A scan that would exceed the budget is passed over, but the loop goes on, so a smaller one
    // after it can still fit. With lists of 15000, 12000 and 8000 files the first is kept, the
    // second would make 27000 and is not, and the third brings the total to 23000.
    if (!p.files || kept_files + p.files->size() > kMaxKeptFiles) continue;
    kept_files += p.files->size();
    keep[sc.scan_id] = std::move(p);
  }
  {
    // Replaces both maps outright, which is how entries of deleted rules and outdated scans
    // disappear. Selections that another call added in the meantime can go too; they are worked
    // out again when next needed.
    std::lock_guard lock(cache_mu_);
    cache_ = std::move(used);
    parsed_ = std::move(keep);
  }
  return out;
}

// Evaluates a rule that need not be saved, so there is no key to cache under and the files are
// loaded and matched on each call.
base::Result<RulePreview> RuleService::Preview(const base::Context& ctx,
                                               std::string_view workflow_id,
                                               rules::TranscodeRule rule) {
  // Defaults go in before validation, so the rule that is checked is the same one that is matched
  // below.
  rules::ApplyRuleDefaults(rule);
  if (auto st = rules::ValidateRule(rule); !st) return std::unexpected(st.error());
  // Declared outside the branch because files points into this map and is used until the end of
  // the loop.
  std::map<std::string, std::set<std::string>> ran;
  const std::set<std::string>* files = nullptr;
  if (!workflow_id.empty()) {
    auto got = st_.run_stats->RunFilesByWorkflow(ctx);
    if (!got) return std::unexpected(got.error());
    ran = std::move(*got);
    if (auto it = ran.find(std::string(workflow_id)); it != ran.end()) files = &it->second;
  }
  auto scans = LoadLibraryScans(ctx, rule.match.library_id);
  if (!scans) return std::unexpected(scans.error());
  RulePreview out;
  for (const LibraryScan& ls : *scans) {
    NotYetRunCount n = NotYetRun(ls.library, ls.scan_id, ls.files, files, rule);
    const auto count = static_cast<int64_t>(n.file_ids.size());
    out.libraries.push_back({ls.library.id, n.matches, count});
    out.matches += n.matches;
    out.not_yet_run += count;
  }
  return out;
}

// Each scope fills the plan differently: "failed" collects run ids to retry, the other two collect
// targets of files to enqueue. The queue position, the savings estimate and the dry-run exit are
// then shared by all of them.
base::Result<QueueRulePlan> RuleService::Queue(const base::Context& ctx,
                                               std::string_view workflow_id, base::Time now,
                                               const QueueRuleRequest& req) {
  auto w = workflows_->GetByID(ctx, workflow_id);
  if (!w) return base::Wrap(w.error(), "load workflow");
  if (!*w) return ErrWorkflowNotFound.ToError();
  auto [rule, valid] = rules::ParseWorkflowRule(**w);
  if (!valid) return std::unexpected(valid.error());
  // A named library is checked whatever the scope, so a wrong id gives ErrLibraryNotFound and not
  // an empty plan.
  if (!req.library_id.empty()) {
    auto lib = st_.libraries->GetByID(ctx, req.library_id);
    if (!lib) return base::Wrap(lib.error(), "load library");
    if (!*lib) return ErrLibraryNotFound.ToError();
  }

  QueueRulePlan plan;
  plan.scope = req.scope;
  plan.library_id = req.library_id;
  plan.priority = (*w)->priority;
  std::vector<Target> targets;
  std::vector<std::string> failed;
  if (req.scope == "failed") {
    store::RunListFilter f;
    f.section = "failed";
    f.workflow_ids = {std::string(workflow_id)};
    if (!req.library_id.empty()) f.library_ids = {req.library_id};
    f = runs_->WithRunListWindows(f);
    auto ids = list_->FailedRunIDs(ctx, f);
    if (!ids) return std::unexpected(ids.error());
    failed = std::move(*ids);
    // This scope counts existing runs and sets the plan's figures directly. It leaves targets
    // empty, so the summing loop further down adds nothing to them.
    plan.runs = static_cast<int64_t>(failed.size());
    auto bytes = st_.run_stats->RunSourceBytes(ctx, failed);
    if (!bytes) return std::unexpected(bytes.error());
    plan.source_bytes = *bytes;
  } else if (req.scope == "not_yet_run") {
    auto ran = st_.run_stats->RunFilesByWorkflow(ctx);
    if (!ran) return std::unexpected(ran.error());
    auto set = ran->find(std::string(workflow_id));
    const std::set<std::string>* files = set == ran->end() ? nullptr : &set->second;
    auto scans = LoadLibraryScans(ctx, req.library_id);
    if (!scans) return std::unexpected(scans.error());
    for (const LibraryScan& ls : *scans) {
      // When no library is named, those outside the rule's reach are passed over before their
      // files are matched.
      if (req.library_id.empty() && !Covers(rule, ls.library.id)) continue;
      NotYetRunCount n = NotYetRun(ls.library, ls.scan_id, ls.files, files, rule);
      // Each library gives its own target because file ids are enqueued together with the scan
      // they were found in.
      targets.push_back({ls.scan_id, std::move(n.file_ids), n.bytes, n.not_probed, n.settling});
    }
  } else if (req.scope == "files") {
    // The ids are resolved against one library's latest completed scan, so they mean nothing here
    // without that library.
    if (req.library_id.empty() || req.file_ids.empty()) {
      return base::WithDetail(ErrInvalidScope, "files needs library_id and file_ids");
    }
    auto selected = SelectedTargets(ctx, workflow_id, req.library_id, rule, req.file_ids);
    if (!selected) return std::unexpected(selected.error());
    plan.skipped = selected->second;
    targets.push_back(std::move(selected->first));
  } else {
    return base::WithDetail(ErrInvalidScope,
                            fmt::format("unknown scope {}", base::Quote(req.scope)));
  }
  for (const Target& t : targets) {
    plan.runs += static_cast<int64_t>(t.file_ids.size());
    plan.source_bytes += t.bytes;
    plan.not_probed += t.not_probed;
    plan.settling += t.settling;
  }
  // Needs plan.priority, which was set from the workflow when the plan was created.
  if (auto st = PlaceInQueue(ctx, plan, now); !st) return std::unexpected(st.error());
  // The estimate is optional: if the lookup fails or there is no earlier run with source bytes, it
  // is left out and the plan goes on. The checks also keep the division below from having a zero
  // divisor.
  if (auto saved = st_.runs->WorkflowSavings(ctx, workflow_id);
      saved && saved->runs > 0 && saved->source_bytes > 0) {
    const double src = static_cast<double>(saved->source_bytes);
    // Applies the rule's past saving ratio to the planned bytes. If past runs turned 1000 bytes
    // into 400, a plan of 500 gives 500 * (1000 - 400) / 1000 = 300. Past output larger than its
    // source gives a negative figure.
    plan.estimated_saved_bytes =
        static_cast<int64_t>(static_cast<double>(plan.source_bytes) *
                             (src - static_cast<double>(saved->output_bytes)) / src);
  }
  // From here on the call changes state. A dry run, or a plan without runs, returns the planned
  // figures with no job ids.
  if (req.dry_run || plan.runs <= 0) return plan;

  if (req.scope == "failed") {
    int64_t retried = 0;
    for (const std::string& id : failed) {
      // One run that cannot be retried does not stop the others; it is logged and not counted, so
      // runs ends up as the number really retried.
      if (auto st = runs_->RetryRun(ctx, id); !st) {
        log::Warn("retry failed run",
                  {{"run_id", id}, {"workflow_id", workflow_id}, {"error", st.error().Message()}});
        continue;
      }
      ++retried;
    }
    plan.runs = retried;
    return plan;
  }
  int64_t queued = 0;
  for (const Target& t : targets) {
    if (t.file_ids.empty()) continue;
    auto done = runs_->EnqueueFromWorkflow(ctx, workflow_id, t.scan_id, t.file_ids);
    if (!done) return std::unexpected(done.error());
    // An enqueue can succeed without creating a job, in which case it adds neither an id nor
    // files.
    if (done->job) {
      plan.job_ids.push_back(done->job->id);
      queued += done->job->file_count;
    }
  }
  // Replaces the planned number with the file counts of the jobs created, which can differ from
  // it. The byte and position figures remain those of the plan.
  plan.runs = queued;
  return plan;
}

base::Result<std::pair<store::Library, store::ScanView>> RuleService::LatestCompletedScan(
    const base::Context& ctx, std::string_view library_id) {
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrap(lib.error(), "load library");
  // An unknown library is reported before a missing scan, so callers can tell the two apart.
  if (!*lib) return ErrLibraryNotFound.ToError();
  auto scan = st_.scans->GetLatestCompletedForLibrary(ctx, library_id);
  if (!scan) return base::Wrap(scan.error(), "find scan");
  if (!*scan) return ErrNoCompletedScan.ToError();
  auto view = store::ViewOfScan(ctx, *st_.scans, **scan);
  if (!view) return base::Wrap(view.error(), "find scan");
  return std::pair{std::move(**lib), std::move(*view)};
}

// Checks each requested file against the current scan view, the rule and its active run, and
// returns the accepted ones with the number skipped. For the ids a, b, a, c where b does not
// match, the target holds a and c and skipped is 1.
base::Result<std::pair<RuleService::Target, int64_t>> RuleService::SelectedTargets(
    const base::Context& ctx, std::string_view workflow_id, std::string_view library_id,
    const rules::TranscodeRule& rule, const std::vector<std::string>& ids) {
  auto scan = st_.scans->GetLatestCompletedForLibrary(ctx, library_id);
  if (!scan) return base::Wrap(scan.error(), "find scan");
  if (!*scan) return ErrNoCompletedScan.ToError();
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrap(lib.error(), "load library");
  if (!*lib) return ErrLibraryNotFound.ToError();
  auto view = store::ViewOfScan(ctx, *st_.scans, **scan);
  if (!view) return base::Wrap(view.error(), "find scan");
  Target target;
  target.scan_id = (*scan)->id;
  int64_t skipped = 0;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // A repeated id is ignored altogether: it is neither queued twice nor counted as skipped.
    if (!seen.insert(id).second) continue;
    auto f = st_.files->GetByID(ctx, id);
    if (!f) return base::Wrap(f.error(), fmt::format("get file {}", id));
    bool take = false;
    // An id that is unknown or lies outside the library's current view is skipped like a file that
    // does not match, not reported as an error.
    if (*f && store::InScanView(**f, *view)) {
      auto info = FileMediaInfo(**f);
      // Asks for the mismatch reason without media info to tell a file the rule cannot judge yet
      // from one it rejects. Such a file can count in not_probed and in skipped, so the two
      // figures are not to be added up.
      if (!info && rules::RuleMismatch(**f, nullptr, rule) == rules::kNotProbedReason) {
        ++target.not_probed;
      }
      if (MatchesFile(**f, info ? &*info : nullptr, (*lib)->path, rule)) {
        auto active = st_.runs->GetActiveByWorkflowAndFile(ctx, workflow_id, id);
        if (!active) return base::Wrap(active.error(), "load active run");
        // A file whose run is still under way is left alone to avoid a second run beside it. A
        // failed run does not block the file, so choosing it by hand queues it again.
        take = !*active || (*active)->state == store::kRunFailed;
      }
    }
    if (!take) {
      ++skipped;
      continue;
    }
    target.file_ids.push_back(id);
    target.bytes += (*f)->size;
  }
  return std::pair{std::move(target), skipped};
}

// Counts the queued runs that stand before and after the plan, going by workflow priority alone.
// It only writes ahead and behind, and adds to the values already there.
base::Status RuleService::PlaceInQueue(const base::Context& ctx, QueueRulePlan& plan,
                                       base::Time now) {
  auto work = st_.run_stats->ListRunWork(ctx, now);
  if (!work) return std::unexpected(work.error());
  auto workflows = workflows_->List(ctx);
  if (!workflows) return base::Wrap(workflows.error(), "list workflows");
  std::map<std::string, int64_t> priority;
  for (const store::Workflow& w : *workflows) priority[w.id] = w.priority;
  for (const store::RunWork& r : *work) {
    if (r.status != "queued") continue;
    auto it = priority.find(r.workflow_id);
    // Work of a workflow that is no longer listed is ranked with priority 0.
    const int64_t p = it == priority.end() ? 0 : it->second;
    // Only strictly lower priorities fall behind; equal ones are already waiting and stay ahead.
    // For a plan at priority 5 and queued runs at 7, 5 and 2, ahead is 2 and behind is 1.
    if (p < plan.priority) {
      ++plan.behind;
    } else {
      ++plan.ahead;
    }
  }
  return {};
}

std::optional<PendingFileMatch> RuleService::PendingMatch(const store::Library& library,
                                                          const store::File& f,
                                                          const rules::TranscodeRule& rule,
                                                          bool full) {
  auto info = FileMediaInfo(f);
  const probe::MediaInfo* mi = info ? &*info : nullptr;
  // An empty mismatch reason means that the rule takes the file.
  if (!rules::RuleMismatch(f, mi, rule).empty()) return std::nullopt;
  // Joins the folder and the relative path with exactly one slash between them when the folder may
  // or may not end in one; an empty folder leaves the relative path as it is.
  const std::string source = library.path.empty()
                                 ? f.rel_path
                                 : (library.path.back() == '/' ? library.path + f.rel_path
                                                               : library.path + "/" + f.rel_path);
  // Done before the early return for id-only matches, because a file without a computable
  // destination is not a match. Otherwise the total would depend on which files were worked out in
  // full.
  auto final_path = rules::FinalPath(source, f.rel_path, rule.transcode.container, rule.placement);
  if (!final_path) {
    log::Warn("skip file: cannot compute destination",
              {{"file", f.rel_path}, {"error", final_path.error().Message()}});
    return std::nullopt;
  }
  PendingFileMatch m;
  m.file_id = f.id;
  if (!full) return m;
  m.rel_path = f.rel_path;
  m.size = f.size;
  m.duration_s = f.duration_s;
  m.container = f.container;
  m.video_codec = f.video_codec;
  m.width = f.width;
  m.height = f.height;
  m.dst_path = rules::PredictedFinalPath(source, *final_path, rule.original.policy);
  m.ffmpeg_args = BuildTranscodeArgs(mi, rule.transcode);
  // Keeps the order of kStages. The score stage is not listed for any rule, and preview only for a
  // rule that asks for a review sample.
  for (std::string_view stage : kStages) {
    if (stage == "score") continue;
    if (stage == "preview" && !rule.review.sample) continue;
    m.step_chain.emplace_back(stage);
  }
  return m;
}

// Walks the whole view even after the page is full, because the total and the selected ids cover
// all matches and not just the page.
base::Result<std::pair<int64_t, std::vector<PendingFileMatch>>> RuleService::MatchFiles(
    const base::Context& ctx, const store::Library& library, const store::ScanView& view,
    const rules::TranscodeRule& rule, int64_t offset, int64_t limit,
    std::vector<std::string>* selected) {
  std::vector<PendingFileMatch> out;
  int64_t total = 0;
  std::string after;
  for (;;) {
    auto page = st_.files->ListScanViewAfter(ctx, view, after, kScanFilesPage);
    if (!page) return base::Wrap(page.error(), "list files");
    // The last path of a page is where the next read continues, so files must arrive in path
    // order. An empty page leaves the position unchanged and ends the loop below.
    if (!page->empty()) after = page->back().rel_path;
    for (const store::File& f : *page) {
      // Only the matches of the page are worked out in full.
      const bool in_page = total >= offset && static_cast<int64_t>(out.size()) < limit;
      auto m = PendingMatch(library, f, rule, in_page);
      if (!m) continue;
      ++total;
      if (selected != nullptr) selected->push_back(f.id);
      if (in_page) out.push_back(std::move(*m));
    }
    // A page shorter than asked for is the last one. If the number of files is an exact multiple
    // of the page size, one more read returns an empty page and stops here.
    if (static_cast<int64_t>(page->size()) < kScanFilesPage) break;
  }
  return std::pair{total, std::move(out)};
}

base::Result<PendingFilesPage> RuleService::DryRunMatches(const base::Context& ctx,
                                                          std::string_view workflow_id,
                                                          std::string_view library_id,
                                                          int64_t limit, int64_t offset) {
  auto w = workflows_->GetByID(ctx, workflow_id);
  if (!w) return base::Wrap(w.error(), "load workflow");
  if (!*w) return ErrWorkflowNotFound.ToError();
  auto [rule, valid] = rules::ParseWorkflowRule(**w);
  if (!valid) return std::unexpected(valid.error());
  auto scan = LatestCompletedScan(ctx, library_id);
  if (!scan) return std::unexpected(scan.error());
  // A negative offset would turn into a huge index in the cached branch, so it is treated as the
  // first page.
  if (offset < 0) offset = 0;
  PendingFilesPage out;
  const store::ScanView& view = scan->second;
  out.scan_id = view.scan_id;
  // The selection is that of the scan's files as they stand now: the marks are read before any
  // file is, as in the statistics.
  std::vector<std::string> view_scans{view.scan_id};
  view_scans.insert(view_scans.end(), view.later.begin(), view.later.end());
  auto marks = st_.run_stats->ScanFileMarks(ctx, view_scans);
  if (!marks) return std::unexpected(marks.error());
  // Must be built from the same parts as the key in Stats, or the two would stop finding each
  // other's selections.
  const SelectionKey key{std::string(workflow_id), store::FormatTime((*w)->updated_at),
                         ScanVersion(view, *marks, scan->first.path)};
  std::shared_ptr<const Selection> known;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(key); it != cache_.end()) known = it->second;
  }
  if (known) {
    // The selection is known: only the page's files are read.
    out.total = static_cast<int64_t>(known->file_ids.size());
    std::vector<std::string> ids;
    // Stops at the end of the selection or when the page is full. With 10 matches, offset 8 and
    // limit 5 the ids at 8 and 9 are taken; an offset of 10 or more takes none.
    for (int64_t i = offset; i < out.total && static_cast<int64_t>(ids.size()) < limit; ++i) {
      ids.push_back(known->file_ids[static_cast<size_t>(i)]);
    }
    auto files = st_.files->GetManyByIDs(ctx, library_id, ids);
    if (!files) return base::Wrap(files.error(), "list files");
    // Looks files up by id so that the page follows the order of the selection, whatever order the
    // store returns them in. The pointers refer into files, which outlives the map.
    std::map<std::string, const store::File*> by_id;
    for (const store::File& f : *files) by_id[f.id] = &f;
    for (const std::string& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      // The file is matched again as it was just read. One that has gone or no longer matches is
      // dropped, so a page can be shorter than the limit while total stays that of the selection.
      if (auto m = PendingMatch(scan->first, *it->second, rule, true))
        out.items.push_back(std::move(*m));
    }
  } else {
    auto fresh = std::make_shared<Selection>();
    auto matches =
        MatchFiles(ctx, scan->first, scan->second, rule, offset, limit, &fresh->file_ids);
    if (!matches) return std::unexpected(matches.error());
    out.total = matches->first;
    out.items = std::move(matches->second);
    std::lock_guard lock(cache_mu_);
    // Emptying the whole map keeps the bound simple, at the price of working selections out again.
    // Callers still using a selection hold their own shared pointer, so clearing does not affect
    // them.
    if (cache_.size() >= kMaxSelections) cache_.clear();
    cache_[key] = std::move(fresh);
  }
  // Only the page is looked up.
  for (PendingFileMatch& m : out.items) {
    auto step = st_.tasks->GetLatestActiveByWorkflowAndFile(ctx, workflow_id, m.file_id);
    // The state is extra information, so a failed lookup leaves it unset for this file and the
    // page is still returned.
    if (!step) {
      log::Warn("lookup existing job state",
                {{"file_id", m.file_id}, {"error", step.error().Message()}});
      continue;
    }
    if (*step) m.existing_job_state = (*step)->state;
  }
  return out;
}

base::Result<std::pair<int64_t, std::string>> RuleService::PreviewMatches(
    const base::Context& ctx, std::string_view library_id, rules::TranscodeRule rule) {
  rules::ApplyRuleDefaults(rule);
  if (auto st = rules::ValidateRule(rule); !st) return std::unexpected(st.error());
  auto scan = LatestCompletedScan(ctx, library_id);
  if (!scan) return std::unexpected(scan.error());
  // With limit 0 no match is built in full and only the total is used. No selection is collected,
  // since an unsaved rule has no id and update time to keep it under.
  auto matches = MatchFiles(ctx, scan->first, scan->second, rule, 0, 0, nullptr);
  if (!matches) return std::unexpected(matches.error());
  return std::pair{matches->first, scan->second.scan_id};
}

}  // namespace salverin::api::runs
