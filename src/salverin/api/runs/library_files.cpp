/*
 * Builds the library file pages and the history of a single file, and turns both into JSON with a
 * fixed key order. A file's state comes from its latest run if it has one, then from its role,
 * then from whether it was probed, and only then from testing it against the rules. That test
 * needs the full file records, so the listing puts it off and runs it just for the rows that need
 * it. Rules are kept in claim order throughout, which is why the first match is the rule that
 * would take the file.
 */
#include "salverin/api/runs/library_files.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/runs/selection.h"

namespace salverin::api::runs {

namespace {

using OJ = nlohmann::ordered_json;

// Has to hold every state that RunFileStatus, RoleFileState and the listing can produce, because
// ValidFileState accepts only these. A new state needs an entry here as well, and the array size
// with it.
constexpr std::array<std::string_view, 12> kFileStates = {
    "queued",  "running",  "stalled",  "awaiting_review", "failed",      "converted",
    "not_run", "no_match", "unprobed", "duplicate",       "in_progress", "output"};

// The state shown for a file whose role keeps it away from the rules.
std::optional<FileState> RoleFileState(std::string_view role) {
  if (role == "duplicate" || role == "in_progress" || role == "output") return FileState(role);
  return std::nullopt;
}

// The full records are fetched this many ids at a time.
constexpr size_t kFileChunk = 500;

// Maps a run's status to the state shown for its file. Any status not named here counts as queued.
FileStatus RunFileStatus(const store::Run& run) {
  FileStatus s;
  const std::string& status = run.status;
  if (status == store::kStatusStarting || status == store::kStatusRunning) {
    s.state = "running";
  } else if (status == store::kStatusStalled || status == store::kStatusAwaitingReview ||
             status == store::kStatusFailed) {
    s.state = status;
  } else if (status == store::kStatusSucceeded) {
    s.state = "converted";
    // Needs both sizes, which also avoids dividing by zero. 1000 bytes down to 400 gives 60; a
    // result that grew to 1200 gives -20. A run that kept its original has equal sizes recorded
    // and shows 0.
    if (run.source_bytes >= 1 && run.output_bytes >= 1) {
      s.reduction_percent = 100.0 * (1.0 - static_cast<double>(run.output_bytes) /
                                               static_cast<double>(run.source_bytes));
    }
  } else {
    s.state = "queued";
  }
  s.run = run;
  return s;
}

// The rules of one call, in claim order, that cover one library.
class RuleMatcher {
 public:
  // Sorting comes before filtering, so rules_ keeps claim order and Matching can return ids in
  // that order. The matcher copies the library's path and the rules, so it does not depend on the
  // workflow list after it is built.
  static base::Result<RuleMatcher> Build(const base::Context& ctx, store::WorkflowStore& workflows,
                                         const store::Library& library, bool enabled_only) {
    auto list = workflows.List(ctx);
    if (!list) return base::Wrap(list.error(), "list workflows");
    SortByClaimOrder(*list);
    RuleMatcher m;
    m.library_path_ = library.path;
    for (const store::Workflow& w : *list) {
      if (enabled_only && !w.enabled) continue;
      auto [rule, valid] = rules::ParseWorkflowRule(w);
      if (!valid) continue;  // a rule that cannot run selects nothing
      // A rule that names no library applies to all of them.
      if (!rule.match.library_id.empty() && rule.match.library_id != library.id) continue;
      m.rules_.emplace_back(w.id, std::move(rule));
    }
    return m;
  }

  // The ids of the rules that take the file, in claim order.
  std::vector<std::string> Matching(const store::File& file) const {
    std::optional<media::probe::MediaInfo> info = FileMediaInfo(file);
    std::vector<std::string> out;
    for (const auto& [id, rule] : rules_) {
      // A file without readable media info is still tested, with a null pointer in its place.
      if (MatchesFile(file, info ? &*info : nullptr, library_path_, rule)) out.push_back(id);
    }
    return out;
  }

 private:
  std::string library_path_;
  std::vector<std::pair<std::string, rules::TranscodeRule>> rules_;
};

// Goes through text because the two JSON types differ. The plain type sorts its keys, so the
// ordered copy has them in alphabetical order.
OJ ToOrdered(const nlohmann::json& j) { return OJ::parse(j.dump()); }

}  // namespace

bool ValidFileState(std::string_view state) {
  return std::find(kFileStates.begin(), kFileStates.end(), state) != kFileStates.end();
}

// Optional parts are left out rather than written as null, so a reader must treat a missing key as
// no value.
void to_json(OJ& j, const FileStatus& s) {
  j = OJ::object();
  j["state"] = s.state;
  if (s.run) j["run"] = *s.run;
  if (!s.rule_id.empty()) j["rule_id"] = s.rule_id;
  if (s.reduction_percent) j["reduction_percent"] = *s.reduction_percent;
}

void to_json(OJ& j, const LibraryFile& f) {
  // Assigning the row makes j the row's own object, and status is then added beside its fields.
  // Done the other way round, the assignment would wipe the status.
  j = f.row;
  j["status"] = f.status;
}

void to_json(OJ& j, const LibraryFolder& f) {
  j = OJ{{"name", f.name}, {"path", f.path}, {"files", f.files}, {"size", f.size}};
}

void to_json(OJ& j, const LibraryFilePage& p) {
  j = OJ::object();
  // An ordered object keeps its entries in a vector, so adding a key can move the earlier values.
  // Each list is therefore filled before the next key is added; using items after folders was
  // created could touch freed memory.
  auto& items = j["items"] = OJ::array();
  for (const LibraryFile& f : p.items) items.push_back(f);
  auto& folders = j["folders"] = OJ::array();
  for (const LibraryFolder& f : p.folders) folders.push_back(f);
  j["total"] = p.total;
  j["offset"] = p.offset;
  j["limit"] = p.limit;
}

void to_json(OJ& j, const FileRun& r) {
  j = r.run;
  auto& tasks = j["tasks"] = OJ::array();
  for (const store::Task& t : r.tasks) tasks.push_back(ToOrdered(nlohmann::json(t)));
  auto& attempts = j["attempts"] = OJ::array();
  for (const store::StepAttempt& a : r.attempts) attempts.push_back(a);
  auto& events = j["recovery_events"] = OJ::array();
  for (const store::RunRecoveryEvent& e : r.recovery_events) events.push_back(e);
  if (r.batch) j["batch"] = *r.batch;
}

void to_json(OJ& j, const FileHistory& h) {
  j = OJ::object();
  OJ file = h.file;
  // Health goes inside the file object, not beside it, so the file is completed first and then
  // moved in.
  if (h.source_health) file["source_health"] = *h.source_health;
  j["file"] = std::move(file);
  j["folder_path"] = h.folder_path;
  auto& runs = j["runs"] = OJ::array();
  for (const FileRun& r : h.runs) runs.push_back(r);
  if (h.first_scan) j["first_scan"] = *h.first_scan;
  auto& list = j["rules"] = OJ::array();
  for (const FileRule& r : h.rules) {
    list.push_back(OJ{{"id", r.id}, {"name", r.name}, {"enabled", r.enabled}});
  }
}

LibraryFileService::LibraryFileService(LibraryFileRepos st,
                                       std::shared_ptr<store::WorkflowStore> workflows)
    : st_(std::move(st)), workflows_(std::move(workflows)) {}

// Returns one page of a library's files, with folders when browsing, or nullopt if the library
// does not exist. The states are worked out for all rows before filtering and paging, except those
// that need the rule test.
base::Result<std::optional<LibraryFilePage>> LibraryFileService::List(const base::Context& ctx,
                                                                      base::Time now,
                                                                      LibraryFileListRequest req) {
  auto library = st_.libraries->GetByID(ctx, req.query.library_id);
  if (!library) return base::Wrap(library.error(), "get library");
  if (!*library) return std::nullopt;
  if (req.limit < 1) req.limit = 50;
  std::string& prefix = req.query.prefix;
  // Must happen before the query is passed on. Without the slash a prefix of shows would also fit
  // a folder called shows2, and the folder paths built below would run together.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // Search hits can lie in any folder, so a search lists them directly instead of grouping them.
  const bool flat = req.flat || !req.query.search.empty();

  auto rows = st_.file_listings->ListFiles(ctx, req.query);
  if (!rows) return std::unexpected(rows.error());
  auto latest = st_.file_runs->LatestRunsByFile(ctx, req.query.library_id, now);
  if (!latest) return std::unexpected(latest.error());

  // A status per row; rows without one wait for the rule test.
  std::vector<std::optional<FileStatus>> status(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const store::File& f = (*rows)[i].file;
    // The order of these tests decides which state wins: a duplicate that has a run shows the
    // run's state. A row that fits none stays without a status, which marks it as pending for
    // resolve.
    if (auto run = latest->find(f.id); run != latest->end()) {
      status[i] = RunFileStatus(run->second);
    } else if (auto role = RoleFileState(f.role)) {
      status[i] = FileStatus{.state = *role};
    } else if (f.container.empty()) {
      status[i] = FileStatus{.state = "unprobed"};
    }
  }

  // The rule test of the pending rows among `indexes`, with one matcher per call.
  std::optional<RuleMatcher> matcher;
  auto resolve = [&](const std::vector<size_t>& indexes) -> base::Status {
    std::vector<size_t> pending;
    for (size_t i : indexes) {
      // Rows that already have a status are passed over, so calling resolve again for the same
      // rows costs nothing.
      if (!status[i]) pending.push_back(i);
    }
    if (pending.empty()) return {};
    // Built at the first need and kept for the second call, so a page whose rows all have a status
    // never reads the rules.
    if (!matcher) {
      auto m = RuleMatcher::Build(ctx, *workflows_, **library, /*enabled_only=*/true);
      if (!m) return std::unexpected(m.error());
      matcher = std::move(*m);
    }
    // With 1200 pending rows this makes three fetches, of 500, 500 and 200 ids.
    for (size_t start = 0; start < pending.size(); start += kFileChunk) {
      const size_t end = std::min(pending.size(), start + kFileChunk);
      std::vector<std::string> ids;
      std::map<std::string, size_t> index_of;
      for (size_t k = start; k < end; ++k) {
        ids.push_back((*rows)[pending[k]].file.id);
        index_of[ids.back()] = pending[k];
      }
      auto files = st_.files->GetManyByIDs(ctx, req.query.library_id, ids);
      if (!files) return base::Wrap(files.error(), "get files");
      for (const store::File& f : *files) {
        auto it = index_of.find(f.id);
        // Results are matched by id, so their order does not matter. A file that the fetch does
        // not return keeps no status.
        if (it == index_of.end()) continue;
        std::vector<std::string> taking = matcher->Matching(f);
        status[it->second] = taking.empty()
                                 ? FileStatus{.state = "no_match"}
                                 : FileStatus{.state = "not_run", .rule_id = taking.front()};
      }
    }
    return {};
  };

  const std::set<std::string, std::less<>> wanted(req.states.begin(), req.states.end());
  // Only these two states come from the rule test, so only they force it on every row before
  // filtering. Other filters can be answered without it, and then just the rows on the page are
  // tested.
  if (wanted.contains("not_run") || wanted.contains("no_match")) {
    std::vector<size_t> all(rows->size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (auto st = resolve(all); !st) return std::unexpected(st.error());
  }

  LibraryFilePage page;
  page.offset = req.offset;
  page.limit = req.limit;
  std::vector<size_t> listed;
  std::map<std::string, LibraryFolder> folders;
  for (size_t i = 0; i < rows->size(); ++i) {
    // A row still without a status here can't have one of the wanted states: unless the rule test
    // has run, neither of the states it could get was asked for.
    if (!wanted.empty() && (!status[i] || !wanted.contains(status[i]->state))) continue;
    if (!flat) {
      std::string_view rest = (*rows)[i].file.rel_path;
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      // Groups by the first folder below the prefix. With prefix shows/, the file shows/a/s1/b.mkv
      // counts toward folder a with path shows/a/. The count and size cover files at any depth,
      // but only those that passed the state filter.
      if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        const std::string name(rest.substr(0, slash));
        LibraryFolder& folder = folders[name];
        folder.name = name;
        folder.path = prefix + name + "/";
        ++folder.files;
        folder.size += (*rows)[i].file.size;
        continue;
      }
    }
    listed.push_back(i);
  }
  for (auto& [name, folder] : folders) page.folders.push_back(std::move(folder));
  // The map yields names in byte order and the sort is stable, so names that differ only in case
  // keep a fixed order.
  std::stable_sort(page.folders.begin(), page.folders.end(),
                   [](const LibraryFolder& a, const LibraryFolder& b) {
                     return base::text::ToLower(a.name) < base::text::ToLower(b.name);
                   });
  // Counts the files listed directly, not the folders, which are returned in full with each page
  // whatever the offset.
  page.total = static_cast<int64_t>(listed.size());
  std::vector<size_t> on_page;
  // A negative offset starts at the first file, and one past the end gives an empty page.
  for (size_t k = static_cast<size_t>(std::max<int64_t>(req.offset, 0));
       k < listed.size() && static_cast<int64_t>(on_page.size()) < req.limit; ++k) {
    on_page.push_back(listed[k]);
  }
  if (auto st = resolve(on_page); !st) return std::unexpected(st.error());
  for (size_t i : on_page) {
    // The row is moved out, so this comes after the last resolve, which still reads ids from the
    // rows. A row that got no status is shown with a default one.
    page.items.push_back(
        LibraryFile{.row = std::move((*rows)[i]), .status = status[i].value_or(FileStatus{})});
  }
  return page;
}

// Gathers what is known about one file: its runs with their steps, its first scan and the rules
// that match it. An unknown file gives nullopt, and an error in any lookup fails the whole call
// rather than returning a partial history.
base::Result<std::optional<FileHistory>> LibraryFileService::History(const base::Context& ctx,
                                                                     std::string_view file_id) {
  auto file = st_.files->GetByID(ctx, file_id);
  if (!file) return base::Wrap(file.error(), "get file");
  if (!*file) return std::nullopt;
  FileHistory h;
  h.file = std::move(**file);
  // The health store is optional; without it the history has no source_health.
  if (st_.file_health) {
    auto health = st_.file_health->Get(ctx, h.file.id);
    if (!health) return std::unexpected(health.error());
    h.source_health = std::move(*health);
  }
  if (size_t slash = h.file.rel_path.rfind('/'); slash != std::string::npos) {
    // Keeps the trailing slash, so shows/a.mkv gives shows/. A file at the library's top has an
    // empty folder path.
    h.folder_path = h.file.rel_path.substr(0, slash + 1);
  }

  auto runs = st_.file_runs->ListByFile(ctx, h.file.id);
  if (!runs) return std::unexpected(runs.error());
  // Each batch is read once, however many runs of the file belong to it.
  std::map<std::string, std::optional<store::Job>> batches;
  for (store::Run& run : *runs) {
    FileRun fr;
    run.library_id = h.file.library_id;
    auto tasks = st_.tasks->GetTasksByRunID(ctx, run.id);
    if (!tasks) return base::Wrap(tasks.error(), "get run steps");
    fr.tasks = std::move(*tasks);  // oldest first
    auto attempts = st_.runs->ListStepAttempts(ctx, run.id);
    if (!attempts) return std::unexpected(attempts.error());
    fr.attempts = std::move(*attempts);
    auto events = st_.runs->ListRecoveryEvents(ctx, run.id);
    if (!events) return std::unexpected(events.error());
    fr.recovery_events = std::move(*events);
    if (!run.job_id.empty()) {
      auto cached = batches.find(run.job_id);
      if (cached == batches.end()) {
        auto job = st_.jobs->GetByID(ctx, run.job_id);
        if (!job) return base::Wrap(job.error(), "get batch");
        // A batch that was not found is cached too, as an empty value, so it is not looked up
        // again for the next run.
        cached = batches.emplace(run.job_id, std::move(*job)).first;
      }
      fr.batch = cached->second;
    }
    // The run is moved last because its id and job_id are needed for the lookups above.
    fr.run = std::move(run);
    h.runs.push_back(std::move(fr));
  }

  if (!h.file.first_seen_scan_id.empty()) {
    auto scan = st_.scans->GetByID(ctx, h.file.first_seen_scan_id);
    if (!scan) return base::Wrap(scan.error(), "get first scan");
    h.first_scan = std::move(*scan);
  }

  // As in the listing, a file without a container has not been probed and is not tested. Unlike
  // there, a file with a run or a role is tested as well.
  if (!h.file.library_id.empty() && !h.file.container.empty()) {
    auto library = st_.libraries->GetByID(ctx, h.file.library_id);
    if (!library) return base::Wrap(library.error(), "get library");
    if (*library) {
      // Disabled rules are included so that the history can show them, each with its enabled flag.
      auto matcher = RuleMatcher::Build(ctx, *workflows_, **library, /*enabled_only=*/false);
      if (!matcher) return std::unexpected(matcher.error());
      auto list = workflows_->List(ctx);
      if (!list) return base::Wrap(list.error(), "list workflows");
      std::map<std::string, const store::Workflow*> by_id;
      // The pointers refer to entries of list, which must stay in place until the loop below is
      // done.
      for (const store::Workflow& w : *list) by_id[w.id] = &w;
      for (const std::string& id : matcher->Matching(h.file)) {
        auto it = by_id.find(id);
        // The rules were read once by the matcher and again here, so a rule deleted in between is
        // simply left out.
        if (it == by_id.end()) continue;
        h.rules.push_back(
            FileRule{.id = id, .name = it->second->name, .enabled = it->second->enabled});
      }
    }
  }
  return h;
}

}  // namespace salverin::api::runs
