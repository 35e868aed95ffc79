// Applying a rule to the files of a scan: one aggregate job per batch, one run per file.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/log.h"
#include "base/uuid.h"
#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {

namespace log = base::log;

namespace {

// Files fetched per query. Listing goes on until an empty page, so 450 files take pages of 200,
// 200 and 50 and one empty one; the value changes the number of queries, not the result.
constexpr int64_t kScanPage = 200;

// A destination inside one batch: a second file aiming at a claimed one is renamed with "_2",
// "_3", ... before the extension under "rename", and skipped (empty answer) otherwise.
std::string ClaimDestination(const std::string& dst, const std::string& policy,
                             std::map<std::string, int64_t>& claimed) {
  auto it = claimed.find(dst);
  if (it == claimed.end()) {
    // The first claimant keeps its path unchanged, whatever the policy.
    claimed[dst] = 1;
    return dst;
  }
  if (policy != "rename") {
    log::Info("skip file: another file in this batch already produces its destination",
              {{"dst", dst}, {"collision_policy", policy}});
    return "";
  }
  const size_t slash = dst.rfind('/');
  const size_t dot = dst.rfind('.');
  // A dot counts only after the last slash. "/m/v1.2/film" has no extension and becomes
  // "/m/v1.2/film_2", where cutting at the dot would rename the folder instead.
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? dst.substr(0, dot) : dst;
  const std::string ext = has_ext ? dst.substr(dot) : "";
  // With "/m/a.mkv" claimed, the second file gets "/m/a_2.mkv" and the third, finding that taken,
  // "/m/a_3.mkv". A new name is claimed too, so a later file whose own destination is "/m/a_2.mkv"
  // moves on to "/m/a_2_2.mkv".
  for (int64_t n = 2;; ++n) {
    std::string name = stem + "_" + std::to_string(n) + ext;
    if (claimed.contains(name)) continue;
    claimed[name] = 1;
    claimed[dst] += 1;
    return name;
  }
}

// An empty folder leaves the relative path alone, and a folder ending in a slash gets no second
// one: "/media/" and "a.mkv" give "/media/a.mkv".
std::string JoinPath(const std::string& folder, const std::string& rel) {
  if (folder.empty()) return rel;
  if (folder.back() == '/') return folder + rel;
  return folder + "/" + rel;
}

// A file that passed all the filters, with everything its run needs. The destination is recorded
// on the run, while the staged path derived from it is what the steps are given to write to.
struct Candidate {
  store::File file;
  std::string source_path;
  std::string destination;
  std::string staged;
  std::optional<probe::MediaInfo> info;
};

}  // namespace

// Works in two phases. The first only reads: it loads the rule, checks the requested ids and
// gathers candidates page by page, so a bad request is refused before anything is stored. The
// second inserts the job, then for each candidate either starts a new run with its chain of steps
// or retries the failed run that blocks it. An empty list of ids means every file of the scan.
base::Result<RunService::Enqueued> RunService::EnqueueFromWorkflow(
    const base::Context& ctx, std::string_view workflow_id, std::string_view scan_id,
    const std::vector<std::string>& file_ids) {
  auto w = workflows_->GetByID(ctx, workflow_id);
  if (!w) return base::Wrap(w.error(), "load workflow");
  if (!*w) return ErrWorkflowNotFound.ToError();
  auto rule = rules::DecodeRuleText((*w)->config_json);
  if (!rule) return std::unexpected(rule.error());
  // Fields the stored text leaves out must hold their defaults before the matching, path and chain
  // code reads them.
  rules::ApplyRuleDefaults(*rule);

  // The library folder of the scan; empty when the scan or its library is unknown.
  std::string folder;
  auto scan = st_.scans->GetByID(ctx, scan_id);
  if (!scan) return base::Wrap(scan.error(), "load scan");
  if (*scan && !(*scan)->library_id.empty()) {
    auto lib = st_.libraries->GetByID(ctx, (*scan)->library_id);
    if (!lib) return base::Wrap(lib.error(), "load library");
    if (*lib) folder = (*lib)->path;
  }
  // The scan's files as they stand: a walk begun since may hold some of them.
  store::ScanView view{.library_id = "", .scan_id = std::string(scan_id), .later = {}};
  if (*scan) {
    auto v = store::ViewOfScan(ctx, *st_.scans, **scan);
    if (!v) return base::Wrap(v.error(), "load scan");
    view = std::move(*v);
  }

  std::set<std::string> only;
  for (const std::string& id : file_ids) {
    // A repeated id is looked up and checked once.
    if (!only.insert(id).second) continue;
    auto f = st_.files->GetByID(ctx, id);
    if (!f) return base::Wrap(f.error(), fmt::format("get file {}", id));
    // One unknown or foreign id refuses the whole request, not just that file.
    if (!*f) return rules::MakeValidationError(fmt::format("file {} not found", id));
    if (*scan ? !store::InScanView(**f, view) : (*f)->scan_id != scan_id) {
      return rules::MakeValidationError(
          fmt::format("file {} does not belong to scan {}", id, scan_id));
    }
  }

  std::vector<Candidate> candidates;
  std::map<std::string, int64_t> claimed;
  std::string after;
  for (int64_t page = 0;; ++page) {
    auto files = st_.files->ListScanViewAfter(ctx, view, after, kScanPage);
    if (!files) return base::Wrap(files.error(), fmt::format("list files page {}", page));
    if (files->empty()) break;
    // The last path is the cursor for the next page. It is copied before the loop, which moves
    // files out of the page.
    after = files->back().rel_path;
    for (store::File& f : *files) {
      if (!only.empty() && !only.contains(f.id)) continue;
      auto info = FileMediaInfo(f);
      // A non-empty answer is the reason the file does not fit. A file without usable probe data
      // is still judged, with a null probe.
      if (!rules::RuleMismatch(f, info ? &*info : nullptr, *rule).empty()) continue;
      Candidate c;
      c.source_path = JoinPath(folder, f.rel_path);
      auto final_path =
          rules::FinalPath(c.source_path, f.rel_path, rule->transcode.container, rule->placement);
      if (!final_path) {
        log::Warn("skip file: cannot compute destination",
                  {{"file", f.rel_path}, {"error", final_path.error().Message()}});
        continue;
      }
      std::string dst =
          rules::PredictedFinalPath(c.source_path, *final_path, rule->original.policy);
      // Claimed last, after the other filters, so that a file which is skipped anyway does not
      // hold a destination against a later one.
      dst = ClaimDestination(dst, rule->placement.collision_policy, claimed);
      if (dst.empty()) continue;
      c.destination = dst;
      c.staged = rules::StagedPath(dst);
      c.info = std::move(info);
      // Moved only now, because the paths above still read the file.
      c.file = std::move(f);
      candidates.push_back(std::move(c));
    }
  }
  Enqueued out;
  // With nothing to do no job is stored, and the empty job in the answer tells the caller so.
  if (candidates.empty()) return out;

  // A batch once begun is not cut short by a caller that goes away.
  const base::Context bg = base::Context::Background();
  const base::Time now = Now();
  store::Job job{.id = base::NewUUID(),
                 .workflow_id = std::string(workflow_id),
                 .scan_id = std::string(scan_id),
                 .triggered_at = now,
                 .file_count = static_cast<int64_t>(candidates.size()),
                 .created_at = now};
  if (auto st = st_.jobs->Insert(bg, job); !st) {
    return base::Wrap(st.error(), "insert aggregate job");
  }
  // Positions in the candidate list, not file ids; the loop below must walk the same list in the
  // same order.
  const std::set<int64_t> sampled = SampleRunIndices(bg, static_cast<int64_t>(candidates.size()));
  int64_t taken = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    store::Run run;
    run.id = base::NewUUID();
    run.job_id = job.id;
    run.workflow_id = std::string(workflow_id);
    run.file_id = c.file.id;
    run.src_path = c.source_path;
    run.dst_path = c.destination;
    run.state = store::kRunPending;
    run.created_at = now;
    run.updated_at = now;
    run.vmaf_sampled = sampled.contains(static_cast<int64_t>(i));
    // The insert itself decides whether the file is free: it answers false when an active run of
    // this workflow already holds it. The run goes in before its steps, which carry its id.
    auto inserted = st_.runs->InsertIfNew(bg, run);
    if (!inserted) {
      return base::Wrap(inserted.error(), fmt::format("insert run for file {}", c.file.id));
    }
    if (*inserted) {
      ChainInput in;
      in.workflow_id = run.workflow_id;
      in.run_id = run.id;
      in.file = c.file;
      in.source_path = c.source_path;
      in.destination_path = c.staged;
      in.media_info = c.info;
      in.rule = *rule;
      in.priority = (*w)->priority;
      in.vmaf_sampled = run.vmaf_sampled;
      // The share lookup is optional. Without one the share is left unset, and the chain puts no
      // limit on its localize and place steps.
      if (share_) in.share = share_(bg, c.file);
      auto chain = CompileChain(in);
      auto done = tasks_->Queue().Submit(bg, chain);
      if (!done) {
        // The run was stored as pending; left so without any steps, it would never move and would
        // go on blocking this file.
        if (auto st = st_.runs->UpdateState(bg, run.id, store::kRunCancelled); !st) {
          log::Error("cancel run whose steps were not submitted",
                     {{"run_id", run.id}, {"error", st.error().Message()}});
        }
        return base::Wrap(done.error(), fmt::format("submit steps for {}", c.file.rel_path));
      }
      for (queue::Result& r : *done) out.steps.push_back(std::move(r.task));
      // Counts runs started or retried, not steps.
      ++taken;
      continue;
    }
    // An active run blocks the file: a failed one is retried, any other is left alone.
    auto blocking = st_.runs->GetActiveByWorkflowAndFile(bg, workflow_id, c.file.id);
    if (!blocking) {
      return base::Wrap(base::Wrap(blocking.error(), "load blocking run"),
                        fmt::format("retry blocking run for file {}", c.file.id));
    }
    // The lookup may find nothing if the blocking run has ended since the insert was refused; the
    // file is then skipped like one whose run is still at work.
    if (*blocking && (*blocking)->state == store::kRunFailed) {
      if (auto st = RetryRun(bg, (*blocking)->id); !st) {
        return base::Wrap(base::Wrap(st.error(), fmt::format("retry run {}", (*blocking)->id)),
                          fmt::format("retry blocking run for file {}", c.file.id));
      }
      auto steps = st_.tasks->GetTasksByRunID(bg, (*blocking)->id);
      if (!steps) {
        return base::Wrap(base::Wrap(steps.error(), "load retried run's tasks"),
                          fmt::format("retry blocking run for file {}", c.file.id));
      }
      for (store::Task& t : *steps) out.steps.push_back(std::move(t));
      ++taken;
      continue;
    }
    log::Info("skip file: an active run for this workflow already exists",
              {{"workflow_id", workflow_id}, {"file_id", c.file.id}});
  }
  // The job was stored with the number of candidates. Of five, with three new runs, one retried
  // and one left alone, the count is corrected to 4.
  if (taken != job.file_count) {
    job.file_count = taken;
    if (auto st = st_.jobs->UpdateFileCount(bg, job.id, taken); !st) {
      return base::Wrap(st.error(), "update job file count");
    }
  }
  out.job = std::move(job);
  return out;
}

// Keeps a rule from being triggered by the file it has just produced. A failed lookup or an
// unknown path answers false, so the file is treated as an ordinary new one.
bool RunService::IsOwnOutput(const base::Context& ctx, std::string_view workflow_id,
                             const store::File& file, std::string_view path) {
  if (path.empty()) return false;
  auto run = st_.runs->LatestByWorkflowAndDestination(ctx, workflow_id, path);
  if (!run) {
    log::Warn("auto_trigger: look up the rule's output",
              {{"workflow_id", workflow_id}, {"file_id", file.id}, {"err", run.error().Message()}});
    return false;
  }
  // Only the latest run aimed at this path is asked, and only a success counts as having written
  // it.
  if (!*run || (*run)->state != store::kRunSucceeded) return false;
  // The content is still the run's when its reported size (if any) is the file's.
  return (*run)->output_bytes <= 0 || (*run)->output_bytes == file.size;
}

// Offers the scan's fresh originals, plus the extra files, to every enabled workflow. Failing to
// load the scan, the files or the workflows ends the call with an error; trouble with one workflow
// is logged and the next one still gets its turn.
base::Status RunService::AutoTrigger(const base::Context& ctx, std::string_view scan_id,
                                     const std::vector<store::File>& extra) {
  auto scan = st_.scans->GetByID(ctx, scan_id);
  if (!scan) return base::Wrap(scan.error(), fmt::format("list new files scan={}", scan_id));
  std::vector<store::File> files;
  if (*scan) {
    auto fresh = st_.files->FreshInScan(ctx, (*scan)->library_id, scan_id);
    if (!fresh) return base::Wrap(fresh.error(), fmt::format("list new files scan={}", scan_id));
    for (store::File& f : *fresh) {
      if (f.role == "original") files.push_back(std::move(f));
    }
  }
  // These are added without the role check. They must belong to the scan, since the enqueue
  // refuses a workflow's whole list over one foreign file.
  files.insert(files.end(), extra.begin(), extra.end());
  if (files.empty()) return {};
  auto workflows = workflows_->ListEnabled(ctx);
  if (!workflows) return base::Wrap(workflows.error(), "list enabled workflows");
  // Each file's path as the runs record their destinations; empty when its library is unknown.
  std::map<std::string, std::string> folders;
  std::vector<std::string> paths;
  for (const store::File& f : files) {
    // One library lookup per distinct library. A failed one is remembered as an empty folder,
    // which leaves the paths of its files empty.
    auto it = folders.find(f.library_id);
    if (it == folders.end()) {
      std::string folder;
      auto lib = st_.libraries->GetByID(ctx, f.library_id);
      if (lib && *lib) folder = (*lib)->path;
      it = folders.emplace(f.library_id, std::move(folder)).first;
    }
    // Pushed for every file, even when empty, because the loop below uses one index for both
    // lists.
    paths.push_back(it->second.empty() ? "" : JoinPath(it->second, f.rel_path));
  }
  for (const store::Workflow& w : *workflows) {
    auto rule = rules::DecodeRuleText(w.config_json);
    if (!rule) {
      log::Warn("auto_trigger: skipping workflow with unusable rule",
                {{"workflow_id", w.id}, {"err", rule.error().Message()}});
      continue;
    }
    std::vector<std::string> ids;
    for (size_t i = 0; i < files.size(); ++i) {
      const store::File& f = files[i];
      // An empty library in the rule takes files from all of them. This needs no query, so it
      // comes before the two store lookups.
      if (!rule->match.library_id.empty() && rule->match.library_id != f.library_id) continue;
      if (IsOwnOutput(ctx, w.id, f, paths[i])) {
        log::Info("auto_trigger: skip the rule's own output",
                  {{"workflow_id", w.id}, {"file_id", f.id}});
        continue;
      }
      auto step = st_.tasks->GetLatestActiveByWorkflowAndFile(ctx, w.id, f.id);
      if (!step) {
        log::Error("auto_trigger: dedup check failed",
                   {{"workflow_id", w.id}, {"file_id", f.id}, {"err", step.error().Message()}});
        continue;
      }
      // The file already has an active step under this workflow, so triggering it again would be a
      // duplicate.
      if (*step) continue;
      ids.push_back(f.id);
    }
    // This check is essential: the enqueue reads an empty list as the whole scan, so passing one
    // on would start runs for files that were just ruled out.
    if (ids.empty()) continue;
    auto done = EnqueueFromWorkflow(ctx, w.id, scan_id, ids);
    if (!done) {
      log::Error("auto_trigger: enqueue failed",
                 {{"workflow_id", w.id}, {"scan_id", scan_id}, {"err", done.error().Message()}});
      continue;
    }
    // No job comes back when none of the files fits the rule, and then there is nothing to report.
    if (done->job) {
      log::Info("auto_triggered", {{"job_id", done->job->id},
                                   {"workflow_id", w.id},
                                   {"file_count", static_cast<int64_t>(done->steps.size())}});
    }
  }
  return {};
}

void RunService::ReviseQueuedRunsLater(std::string workflow_id, std::vector<std::string> run_ids) {
  // The closure owns its copies of the ids, so the caller's may go at once. It also holds this
  // service by pointer, and uses a background context so that the end of the caller's request does
  // not stop it. With no one left to take the error, a failure is only logged.
  background_.Go([this, workflow_id = std::move(workflow_id), run_ids = std::move(run_ids)] {
    auto done = ReviseQueuedRuns(base::Context::Background(), workflow_id, run_ids);
    if (!done) {
      log::Warn("revise queued runs",
                {{"workflow_id", workflow_id}, {"error", done.error().Message()}});
    }
  });
}

}  // namespace salverin::api::runs
