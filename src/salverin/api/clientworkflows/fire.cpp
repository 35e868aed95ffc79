// Firing client workflows: the steps of one workflow on one file, the scope and match tests,
// firing on settled scans, the bounded backfill of existing files, and the output-space holds
// that keep backfill from filling an output store's disk.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "media/catalogue/store.h"
#include "media/probe/probe.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/store/common.h"

namespace salverin::api::clientworkflows {

namespace {

using Json = nlohmann::json;

// Whether p lies in folder q (q itself or below it); an empty q holds nothing.
bool LiesIn(std::string_view p, std::string_view q) {
  while (!q.empty() && q.back() == '/') q.remove_suffix(1);
  // A folder of "/" is stripped to nothing as well and so holds no path.
  if (q.empty()) return false;
  if (p == q) return true;
  // The character after the folder name must be a slash. Without that test /media/tv2/a.mkv would
  // count as lying in /media/tv.
  return p.size() > q.size() && p.starts_with(q) && p[q.size()] == '/';
}

// The part of p below folder q (p lies in q and is not q).
std::string Below(std::string_view p, std::string_view q) {
  while (!q.empty() && q.back() == '/') q.remove_suffix(1);
  // If p equals q, substr starts past the end and throws, so callers must rule that out first. For
  // /media/tv/kids and /media/tv the result is "kids", without a leading slash, in the form of
  // File::rel_path.
  return std::string(p.substr(q.size() + 1));
}

// The last element of a relative path.
std::string LastElement(std::string_view rel) {
  if (rel.empty()) return ".";
  std::string_view s = rel;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "/";
  if (auto i = s.rfind('/'); i != std::string_view::npos) s.remove_prefix(i + 1);
  return std::string(s);
}

// Values below 1 count as version 1. External ids, output folders and the comparison in Reattached
// must all use this function, or the same file would have two different versions.
int64_t ContentVersion(const store::File& f) {
  return f.content_version < 1 ? 1 : f.content_version;
}

// Gives nothing for text that is empty, broken, not an object or has members of the wrong type, so
// one bad record does not stop a pass. The conversion throws on a type mismatch, hence the catch.
std::optional<media::probe::MediaInfo> MediaInfoOf(const store::File& file) {
  if (file.media_info_json.empty()) return std::nullopt;
  auto j = Json::parse(file.media_info_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    return j.get<media::probe::MediaInfo>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Identifies one step of one workflow version on one content version of a file, for example
// rule:w1:v2:f9:c3:thumb. The same input gives the same id, so a repeated firing names the same
// steps. A new workflow version or new file content gives new ids and therefore new work.
std::string ExternalID(const store::ClientWorkflow& wf, const store::File& f, int64_t cv,
                       std::string_view step) {
  return fmt::format("rule:{}:v{}:{}:c{}:{}", wf.id, wf.version, f.id, cv, step);
}

// The operation of a step as the catalogue has it, or none.
std::optional<catalogue::Operation> OperationOf(const catalogue::Registry& cat, const Step& s) {
  // Tested before the cast to int, which could otherwise cut a large number down to a valid
  // version. A version of 0 finds nothing here; NormalizeClientWorkflow has already replaced it in
  // registered definitions.
  if (s.op_version < 1 || s.op_version > INT32_MAX) return std::nullopt;
  auto [op, found] = cat.Lookup(s.op, static_cast<int>(s.op_version));
  if (!found) return std::nullopt;
  return op;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OutputHold& h) {
  j = nlohmann::ordered_json{
      {"reason", h.reason}, {"need_bytes", h.need_bytes}, {"free_bytes", h.free_bytes}};
}

// Works out which part of a library a workflow covers. The result has in set if it covers
// something, prefix for the subfolder it is limited to, and excluded for subfolders left out. Both
// are relative to the library folder, so WorkflowMismatch can compare them with rel_path directly.
Scope WorkflowScope(std::string_view library_id, std::string_view library_folder,
                    const Match& match) {
  Scope out;
  for (const std::string& e : match.exclude_path_prefixes) {
    // An exclusion that covers the whole library ends the test before library_id or path_prefix is
    // looked at, so exclusions win over both. This return also rules out equal folders, as Below
    // needs in the next line.
    if (LiesIn(library_folder, e)) return out;
    // The closing slash keeps the later prefix test on whole folder names: "kids/" matches
    // kids/a.mkv but not kids2/a.mkv.
    if (LiesIn(e, library_folder)) out.excluded.push_back(Below(e, library_folder) + "/");
  }
  if (!match.rule.library_id.empty()) {
    out.in = match.rule.library_id == library_id;
    return out;
  }
  // The library lies inside path_prefix, or there is none, so the whole library is covered and
  // prefix stays empty.
  if (match.path_prefix.empty() || LiesIn(library_folder, match.path_prefix)) {
    out.in = true;
    return out;
  }
  if (LiesIn(match.path_prefix, library_folder)) {
    out.in = true;
    // Here path_prefix points inside the library, so only that subfolder counts: library /media/tv
    // with path_prefix /media/tv/kids gives "kids/". When neither folder holds the other, nothing
    // is covered.
    out.prefix = Below(match.path_prefix, library_folder) + "/";
  }
  return out;
}

// Returns the reason why the file does not fit, or an empty text when it does; callers test with
// empty(). The scope must come from the same library as the file, because its paths are relative
// to that library.
std::string WorkflowMismatch(const Scope& scope, const store::File& file, const Definition& def) {
  if (file.deleted_at) return "The file is gone from the library.";
  if (!file.rel_path.starts_with(scope.prefix)) {
    return "The file is outside the workflow's path_prefix.";
  }
  for (const std::string& e : scope.excluded) {
    if (file.rel_path.starts_with(e)) return "The file is in a folder the workflow excludes.";
  }
  // Applies only to the probed trigger. A new-file workflow may see files without media info, and
  // MatchMismatch then receives a null pointer.
  if (def.trigger == kTriggerProbed && file.media_info_json.empty()) {
    return "The file has not been probed yet.";
  }
  auto info = MediaInfoOf(file);
  return rules::MatchMismatch(file, info ? &*info : nullptr, def.match.rule);
}

// Builds the queue steps for one file without queueing them, one per definition step and in the
// same order. If one step cannot get its output folder the whole call fails, so a workflow is not
// queued in part.
base::Result<std::vector<queue::Step>> ClientWorkflowSteps(
    const store::ClientWorkflow& wf, const store::Library& library, std::string_view library_folder,
    std::string_view output_root, const store::File& file, int64_t priority, const Definition& def,
    const catalogue::Registry& catalogue) {
  const int64_t cv = ContentVersion(file);
  const std::string src = pathmap::Join(library_folder, file.rel_path);
  catalogue::Source manifest;
  manifest.library_id = library.id;
  manifest.rel_path = file.rel_path;
  manifest.size = file.size;
  manifest.mtime = store::FormatTime(file.mtime);
  manifest.inode = file.inode;
  manifest.signature = file.signature;
  manifest.content_version = static_cast<int>(cv);
  manifest.output_root = std::string(output_root);
  if (file.created_at != base::Time{}) manifest.created = store::FormatTime(file.created_at);
  // The description of the file is built once and put into every step, so all steps of a firing
  // carry the same size, signature and content version.
  Json source = manifest;
  const std::string title_tail = LastElement(file.rel_path);

  std::vector<queue::Step> out;
  out.reserve(def.steps.size());
  for (const Step& s : def.steps) {
    queue::Step q;
    q.source = wf.client;
    q.external_id = ExternalID(wf, file, cv, s.id);
    q.step_type = s.op;
    q.op_version = s.op_version;
    q.priority = priority;
    q.title = fmt::format("{} {}: {}", wf.name, s.id, title_tail);
    Json params = s.params.empty() ? Json::object() : Json::parse(s.params, nullptr, false);
    if (!params.is_object()) params = Json::object();
    // Set after the client's params are loaded, so a member of that name in the definition is
    // overwritten and cannot point a step at another file.
    params["source"] = source;
    q.params = params.dump();
    q.src_path = src;
    if (auto op = OperationOf(catalogue, s); op && !op->destination.empty()) {
      // Only operations with a destination need an output store; workflows without such a step run
      // in libraries that have none. HasOutputStore makes the same distinction beforehand, so
      // callers normally do not get here.
      if (output_root.empty()) return ErrOutputRootMissing;
      auto dst = catalogue::OutputDir(output_root, file.id, static_cast<int>(cv), s.op,
                                      static_cast<int>(s.op_version));
      if (!dst) return base::Wrap(dst.error(), "output folder");
      q.dst_path = std::move(*dst);
    }
    // Leaves out the workflow version and the content version, so firings of the same workflow on
    // the same file share a group across both.
    q.group = fmt::format("rule:{}:{}", wf.id, file.id);
    // The step ids of the definition become external ids, built with the same file and content
    // version. Since after may name only earlier steps, the ids refer to steps already in this
    // list.
    for (const std::string& a : s.after) q.after.push_back(ExternalID(wf, file, cv, a));
    q.annotations.file_id = file.id;
    q.annotations.definition_id = wf.id;
    q.annotations.definition_version = wf.version;
    q.annotations.content_version = cv;
    out.push_back(std::move(q));
  }
  return out;
}

// ---- Firing ----

// What one backfill pass shares among its workflows.
struct Firing::Tick {
  std::map<std::pair<std::string, int64_t>, int64_t> avg_bytes;  // (op, version) → bytes
  // Keyed by the output root as EffectiveOutputRoot returns it, not by the path joined with the
  // media root.
  std::map<std::string, RootSpace> space;
  // Collected during the pass, with the largest need per output root, and published as a whole at
  // the end of Backfill.
  std::map<std::string, OutputHold> holds;
};

Firing::Firing(FiringRepos st, queue::Queue& q, FiringOptions options)
    : st_(std::move(st)), q_(q), opt_(std::move(options)) {}

int64_t Firing::Floor() const { return opt_.min_disk_free; }

std::string Firing::LibraryFolder(const store::Library& l) const {
  return pathmap::Join(opt_.media_root, l.path);
}

// An empty root stays empty instead of being joined with the media root. Otherwise a library
// without an output store would appear to write into the media root itself.
std::string Firing::OutputRootOf(const store::Library& l) const {
  const std::string& root = l.EffectiveOutputRoot();
  if (root.empty()) return "";
  return pathmap::Join(opt_.media_root, root);
}

Scope Firing::Reaches(const FiringWorkflow& fw, const store::Library& l) const {
  // A client's steps may only read and write in the libraries it follows, so a workflow reaches
  // no other library whatever its match says.
  if (!fw.followed.contains(l.id)) return Scope{};
  return WorkflowScope(l.id, LibraryFolder(l), fw.def.match);
}

// Also true when the library has no store but no step of the workflow needs one. Asked once per
// library before its files are gone through, it gives one warning instead of a failure for each
// file.
bool Firing::HasOutputStore(const store::Library& l, const FiringWorkflow& fw) const {
  if (!l.EffectiveOutputRoot().empty()) return true;
  bool needs = std::any_of(fw.def.steps.begin(), fw.def.steps.end(), [&](const Step& s) {
    auto op = OperationOf(*opt_.catalogue, s);
    return op && !op->destination.empty();
  });
  if (!needs) return true;
  base::log::Warn(
      "client workflow: library has no output store yet; no worker has reported where its media "
      "is mounted",
      {{"client", fw.wf.client}, {"workflow", fw.wf.name}, {"library_id", l.id}});
  return false;
}

// Gives the workflows that may fire now: enabled, readable, with the new-file or probed trigger,
// and inside their windows. Both the scan and the backfill start from this list. An unreadable
// definition skips only that workflow, while a failed store call fails the whole list.
base::Result<std::vector<FiringWorkflow>> Firing::ScanTriggeredWorkflows(const base::Context& ctx) {
  std::vector<FiringWorkflow> out;
  if (!st_.client_workflows) return out;
  auto all = st_.client_workflows->List(ctx, "");
  if (!all) return base::Wrap(all.error(), "list client workflows");
  const base::Time now = opt_.now();
  for (store::ClientWorkflow& wf : *all) {
    if (!wf.enabled) continue;
    auto def = DecodeClientWorkflow(wf.definition);
    if (!def) {
      base::log::Warn("client workflow: skipping an unreadable definition",
                      {{"client", wf.client}, {"workflow", wf.name}, {"err", def.error()}});
      continue;
    }
    if (def->trigger != kTriggerNewFile && def->trigger != kTriggerProbed) continue;
    auto windows = EffectiveWindows(wf, *def);
    // Nothing is remembered about a closed window. Files that arrive during it are left for a
    // Backfill pass that runs while the window is open.
    if (windows && !windows->OpenAt(now)) continue;
    // wf and def are moved from here; the code below must use fw.
    FiringWorkflow fw{std::move(wf), std::move(*def), {}};
    // Without this repository followed stays empty, and Reaches then lets the workflow into no
    // library.
    if (st_.client_libraries) {
      auto ids = st_.client_libraries->ListFollowed(ctx, fw.wf.client);
      if (!ids) {
        return base::Wrapf(ids.error(), "list the libraries {} follows", fw.wf.client);
      }
      fw.followed.insert(ids->begin(), ids->end());
    }
    out.push_back(std::move(fw));
  }
  return out;
}

// Looks for outputs of an earlier run that can stand in for running the steps. It is all or
// nothing: either one result per step, in step order as Record receives them, or nothing, and the
// steps are submitted as usual. A failed listing also gives nothing, so it costs repeated work but
// does not block the workflow.
std::optional<std::vector<std::string>> Firing::Reattached(
    const base::Context& ctx, const store::File& file,
    const std::vector<queue::Step>& steps) const {
  if (!st_.file_outputs || steps.empty()) return std::nullopt;
  auto outputs = st_.file_outputs->ListByFile(ctx, file.id);
  if (!outputs) {
    base::log::Warn("list file outputs", {{"file_id", file.id}, {"error", outputs.error()}});
    return std::nullopt;
  }
  const int64_t cv = ContentVersion(file);
  std::map<std::string, int64_t> kept;
  for (const store::FileOutput& o : *outputs) {
    // Only outputs with no task attached, not superseded and made from the file's current content
    // count. An output of content version 2 is no use once the file is at version 3.
    if (!o.task_id.empty() || o.superseded_at || o.content_version != cv) continue;
    kept[catalogue::OpDir(o.operation, static_cast<int>(o.op_version))] = o.bytes;
  }
  std::vector<std::string> results;
  for (const queue::Step& s : steps) {
    // A step without an output folder leaves nothing behind that could prove it ran, so a workflow
    // that contains one is always submitted.
    if (s.dst_path.empty()) return std::nullopt;
    auto it = kept.find(catalogue::OpDir(s.step_type, static_cast<int>(s.op_version)));
    if (it == kept.end()) return std::nullopt;
    Json r = {
        {"reattached", true},
        {"files", Json::array({{{"role", "reattached"}, {"rel", "."}, {"bytes", it->second}}})}};
    results.push_back(r.dump());
  }
  return results;
}

// True means that at least one new step was created in the queue. It is false when existing
// outputs were taken over and when Submit created nothing, so the callers' counts and the backfill
// limit cover only files that caused new work.
base::Result<bool> Firing::QueueClientWorkflow(const base::Context& ctx,
                                               const store::Library& library,
                                               const store::File& file, int64_t priority,
                                               const FiringWorkflow& fw) {
  auto steps = ClientWorkflowSteps(fw.wf, library, LibraryFolder(library), OutputRootOf(library),
                                   file, priority, fw.def, *opt_.catalogue);
  if (!steps) return std::unexpected(steps.error());
  if (auto results = Reattached(ctx, file, *steps)) {
    auto recorded = q_.Record(ctx, *steps, *results);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) {
      base::log::Info("client workflow: outputs reattached",
                      {{"client", fw.wf.client},
                       {"workflow", fw.wf.name},
                       {"file_id", file.id},
                       {"content_version", ContentVersion(file)}});
    }
    return false;
  }
  auto submitted = q_.Submit(ctx, *steps);
  if (!submitted) return std::unexpected(submitted.error());
  return std::any_of(submitted->begin(), submitted->end(),
                     [](const queue::Result& r) { return r.created; });
}

// Fires on the files of one scan. A library that is unknown or has opted out is no error. A file
// that cannot be queued is logged and passed over, so the other files and workflows still get
// their turn.
base::Status Firing::TriggerClientWorkflows(const base::Context& ctx, std::string_view library_id,
                                            const std::vector<store::File>& files) {
  if (files.empty()) return base::Ok();
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrapf(lib.error(), "load library {}", library_id);
  if (!*lib || (*lib)->client_workflows_opt_out) return base::Ok();
  const store::Library& l = **lib;
  auto workflows = ScanTriggeredWorkflows(ctx);
  if (!workflows) return std::unexpected(workflows.error());
  for (const FiringWorkflow& fw : *workflows) {
    const Scope scope = Reaches(fw, l);
    // The scope is tested first, so the warning about a missing output store appears only for
    // libraries that the workflow reaches.
    if (!scope.in || !HasOutputStore(l, fw)) continue;
    int64_t queued = 0;
    for (const store::File& f : files) {
      if (!WorkflowMismatch(scope, f, fw.def).empty()) continue;
      auto q = QueueClientWorkflow(ctx, l, f, kScanPriority, fw);
      if (!q) {
        base::log::Error("client workflow: queue failed", {{"client", fw.wf.client},
                                                           {"workflow", fw.wf.name},
                                                           {"file_id", f.id},
                                                           {"err", q.error()}});
        continue;
      }
      if (*q) ++queued;
    }
    if (queued > 0) {
      // The workflow was read before its files were queued and may have been changed or switched
      // off meanwhile, so it is checked again once something has been queued.
      WithdrawIfChanged(ctx, fw.wf);
      base::log::Info("client workflow triggered by scan", {{"client", fw.wf.client},
                                                            {"workflow", fw.wf.name},
                                                            {"version", fw.wf.version},
                                                            {"library_id", l.id},
                                                            {"file_count", queued}});
    }
  }
  return base::Ok();
}

// Reads the workflow again and compares it with the copy that fired. If it is now disabled or has
// a higher version, the steps just queued are withdrawn. If it is unchanged, n stays 0 and nothing
// happens; if it cannot be read or is gone, the function leaves the queue alone.
void Firing::WithdrawIfChanged(const base::Context& ctx, const store::ClientWorkflow& fired) {
  if (!st_.client_workflows || !st_.tasks) return;
  auto now = st_.client_workflows->Get(ctx, fired.client, fired.name);
  if (!now || !*now) return;
  const store::ClientWorkflow& w = **now;
  base::Result<int64_t> n = 0;
  if (!w.enabled) {
    n = WithdrawSwitchedOff(ctx, *st_.tasks, q_, w);
  } else if (w.version > fired.version) {
    n = WithdrawSuperseded(ctx, *st_.tasks, q_, w);
  }
  if (!n) {
    base::log::Warn("client workflow: withdraw the steps queued while it changed",
                    {{"client", w.client}, {"workflow", w.name}, {"err", n.error()}});
  }
}

// ---- backfill ----

base::Result<Firing::Tick> Firing::NewTick(const base::Context& ctx) {
  // Without a measurement of free space, or without recorded outputs, the tick stays without
  // averages, and HoldBackfill then holds nothing back.
  Tick t;
  if (opt_.root_space) {
    if (auto space = opt_.root_space()) t.space = std::move(*space);
  }
  if (!st_.file_outputs || t.space.empty()) return t;
  auto totals = st_.file_outputs->SumByLibraryOperation(ctx);
  if (!totals) return base::Wrap(totals.error(), "sum file outputs");
  std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> sums;
  for (const store::OperationTotals& o : *totals) {
    // Totals arrive per library and are added up over all of them, so a library with no outputs
    // yet uses the experience of the others.
    auto& s = sums[{o.operation, o.op_version}];
    s.first += o.bytes;
    s.second += o.count;
  }
  for (const auto& [key, s] : sums) {
    // A whole-number average: 900 bytes in 3 outputs and 100 bytes in 1 give 1000 / 4 = 250.
    // Operations with a count of 0 get no entry, which avoids a division by zero.
    if (s.second > 0) t.avg_bytes[key] = s.first / s.second;
  }
  return t;
}

// Estimates how much a page of files would write, and returns true if that would push free space
// below the floor. When the root, its free space or an average is not known there is no estimate,
// and the backfill goes on.
bool Firing::HoldBackfill(const store::Library& l, const Scope& scope, Tick& tick,
                          const FiringWorkflow& fw, const std::vector<store::File>& page) {
  const std::string& root = l.EffectiveOutputRoot();
  if (root.empty()) return false;
  auto space = tick.space.find(root);
  if (space == tick.space.end()) return false;
  int64_t per_file = 0;
  for (const Step& s : fw.def.steps) {
    auto op = OperationOf(*opt_.catalogue, s);
    if (!op || op->destination.empty()) continue;
    // A step without an average adds nothing, so the estimate covers only operations that have
    // produced output before.
    if (auto it = tick.avg_bytes.find({s.op, s.op_version}); it != tick.avg_bytes.end()) {
      per_file += it->second;
    }
  }
  if (per_file == 0) return false;
  int64_t qualifying = 0;
  for (const store::File& f : page) {
    if (WorkflowMismatch(scope, f, fw.def).empty()) ++qualifying;
  }
  if (qualifying == 0) return false;
  const int64_t need = per_file * qualifying;
  const int64_t free = space->second.free_bytes;
  const int64_t floor = Floor();
  // With 40 bytes per file and 50 matching files the need is 2000. At 10000 free and a floor of
  // 9000, 8000 would be left and the page is held; landing exactly on the floor is allowed.
  if (free - need >= floor) return false;
  OutputHold h{fmt::format("queueing {} files of {} would leave {} under {} bytes free", qualifying,
                           fw.wf.name, root, floor),
               need, free};
  auto it = tick.holds.find(root);
  // Several workflows and libraries can share an output root; the hold with the largest need is
  // kept for it.
  if (it == tick.holds.end() || it->second.need_bytes < need) tick.holds[root] = h;
  LogHold(l, h, fw);
  return true;
}

// Warns at most once an hour per library, whichever workflow is held, since a hold can return on
// each pass. The time is noted under the lock, so two threads cannot both log, and the lock is
// released before the log call.
void Firing::LogHold(const store::Library& l, const OutputHold& h, const FiringWorkflow& fw) {
  const base::Time now = opt_.now();
  {
    std::lock_guard lock(hold_mu_);
    auto it = hold_logged_.find(l.id);
    if (it != hold_logged_.end() && now - it->second < std::chrono::hours(1)) return;
    hold_logged_[l.id] = now;
  }
  base::log::Warn("client workflow backfill held: the output store is short of space",
                  {{"client", fw.wf.client},
                   {"workflow", fw.wf.name},
                   {"library_id", l.id},
                   {"output_root", l.EffectiveOutputRoot()},
                   {"need_bytes", h.need_bytes},
                   {"free_bytes", h.free_bytes},
                   {"min_disk_free", Floor()}});
}

// Returns a copy made under the lock, so the caller can read it while Backfill replaces the
// original.
std::optional<std::map<std::string, OutputHold>> Firing::OutputHolds() const {
  std::lock_guard lock(hold_mu_);
  return holds_;
}

// Walks the libraries in id order and queues files that lack this workflow, up to a limit per
// pass. When the limit is reached the position is stored as a cursor and the next pass goes on
// from there. A walk that gets through all libraries erases the cursor, so the next one starts at
// the beginning.
void Firing::BackfillWorkflow(const base::Context& ctx, const std::vector<store::Library>& libs,
                              Tick& tick, const FiringWorkflow& fw) {
  // The version is part of the key, so a new version of a workflow starts from the first library
  // instead of taking over the old position.
  const std::string key = fmt::format("{}:{}", fw.wf.id, fw.wf.version);
  std::optional<Cursor> cursor;
  {
    std::lock_guard lock(backfill_mu_);
    if (auto it = cursors_.find(key); it != cursors_.end()) cursor = it->second;
  }
  int64_t queued = 0;
  int64_t examined = 0;
  auto summary = [&] {
    if (queued < 1) return;
    WithdrawIfChanged(ctx, fw.wf);
    base::log::Info("client workflow backfilled", {{"client", fw.wf.client},
                                                   {"workflow", fw.wf.name},
                                                   {"version", fw.wf.version},
                                                   {"file_count", queued}});
  };
  for (const store::Library& l : libs) {
    // Skips libraries finished in an earlier pass. This works only because Backfill sorts the list
    // by id; in another order unfinished libraries would be skipped.
    if (cursor && l.id < cursor->library_id) continue;
    if (l.client_workflows_opt_out) continue;
    // Only the library where the last pass stopped resumes after a file; later ones start at the
    // beginning. If that library is gone, the walk starts with the next higher id.
    std::string after = cursor && l.id == cursor->library_id ? cursor->file_id : "";
    const Scope scope = Reaches(fw, l);
    if (!scope.in || !HasOutputStore(l, fw)) continue;
    while (true) {
      auto page = st_.file_listings->ListMissingClientWorkflow(ctx, fw.wf.id, fw.wf.version, l.id,
                                                               scope.prefix, after, kBackfillPage);
      if (!page) {
        base::log::Warn("client workflow backfill: list files",
                        {{"workflow", fw.wf.name}, {"library_id", l.id}, {"err", page.error()}});
        // The stored cursor is left as it was, so the next pass resumes from the same place as
        // this one.
        return;
      }
      // Ends only this library; the next one may write to another output store with room. The held
      // page is not stepped over by a cursor here.
      if (HoldBackfill(l, scope, tick, fw, *page)) break;
      for (const store::File& f : *page) {
        // Moved on for files that do not match or fail to queue as well; otherwise the next page
        // would begin with them again.
        after = f.id;
        if (WorkflowMismatch(scope, f, fw.def).empty()) {
          auto q = QueueClientWorkflow(ctx, l, f, kBackfillPriority, fw);
          if (!q) {
            base::log::Warn("client workflow backfill: queue failed", {{"client", fw.wf.client},
                                                                       {"workflow", fw.wf.name},
                                                                       {"file_id", f.id},
                                                                       {"err", q.error()}});
          } else if (*q) {
            ++queued;
          }
        }
        ++examined;
        // Two limits: one on files that caused new work, one on files looked at. The second ends a
        // pass even when hardly any file matches. Files taken over by reattaching count only
        // towards the second.
        if (queued >= kBackfillQueued || examined >= kBackfillExamined) {
          {
            std::lock_guard lock(backfill_mu_);
            cursors_[key] = Cursor{l.id, f.id};
          }
          summary();
          return;
        }
      }
      // A page that is not full is the last one of this library, and an empty page ends here too.
      if (static_cast<int64_t>(page->size()) < kBackfillPage) break;
    }
  }
  {
    std::lock_guard lock(backfill_mu_);
    cursors_.erase(key);
  }
  summary();
}

// One pass over the workflows that may fire now, sharing one set of space figures and averages.
// BackfillWorkflow logs its own failures and returns no status, so trouble with one workflow does
// not keep the others from running.
base::Status Firing::Backfill(const base::Context& ctx) {
  auto workflows = ScanTriggeredWorkflows(ctx);
  if (!workflows) return std::unexpected(workflows.error());
  if (workflows->empty()) return base::Ok();
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  // BackfillWorkflow compares library ids with its cursor and relies on this order.
  std::sort(libs->begin(), libs->end(),
            [](const store::Library& a, const store::Library& b) { return a.id < b.id; });
  auto tick = NewTick(ctx);
  if (!tick) return std::unexpected(tick.error());
  for (const FiringWorkflow& fw : *workflows) BackfillWorkflow(ctx, *libs, *tick, fw);
  std::lock_guard lock(hold_mu_);
  // Replaces the previous holds as a whole, so a store that has room again drops out without being
  // cleared separately.
  holds_ = std::move(tick->holds);
  return base::Ok();
}

}  // namespace salverin::api::clientworkflows
