// Scheduling output-store sweeps and deciding what a sweep removes.
#include "salverin/api/storage/sweep.h"

#include <date/date.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"

namespace salverin::api::storage {

namespace {

// Two moments of one day give the same text, such as 2026-03-01. ScheduleOutputSweeps builds its
// daily id on this.
std::string Day(base::Time at) {
  return date::format("%F", date::year_month_day(date::floor<date::days>(at)));
}

// Store ids are plain names: letters, digits, "-" and "_". Anything else could make a folder
// path that leaves its shard.
bool StoreID(std::string_view id) {
  // The folder path takes characters 0-1 and 2-3 of the id as its two shard levels, so four
  // characters are the least that work.
  if (id.size() < 4) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A name that is one path element and not "." or "..".
bool Element(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Without the prefix a name in a tmp list is left alone, whatever its age.
bool TmpName(std::string_view name) { return name.starts_with(".tmp-") && Element(name); }

// Whether the moment lies more than d before now.
bool Older(base::Time now, base::Time at, base::Duration d) { return now - at > d; }

base::Time MsTime(int64_t ms) { return base::FromUnixMillis(ms); }

// The latest moment among the records of the content version (any when cv is 0), each counted
// at its superseded time when it has one; the fallback when none match.
base::Time OutputsClock(const std::vector<store::FileOutput>& outputs, int64_t cv,
                        base::Time fallback) {
  // A record created on day 1 and superseded on day 10 counts as day 10, so the grace runs from
  // when the output stopped being live, not from when it was made.
  std::optional<base::Time> latest;
  for (const store::FileOutput& o : outputs) {
    if (cv != 0 && o.content_version != cv) continue;
    base::Time t = o.superseded_at ? *o.superseded_at : o.created_at;
    if (!latest || t > *latest) latest = t;
  }
  return latest ? *latest : fallback;
}

// Decides for one file folder what may go, as paths relative to the root. Either the whole folder
// goes, or the result collects stale temporary entries, folders of older content versions and
// outdated operation versions of the current content. An id that is no store id yields nothing.
std::vector<std::string> SweepEntryPaths(std::string_view root, const SweepEntry& e,
                                         const SweepPolicy& p) {
  std::vector<std::string> out;
  if (!StoreID(e.id)) return out;
  // The id "abcd1234" gives "ab/cd/abcd1234". SweepOutputs counts the slashes and skips the first
  // six characters of these paths, so the two must change together.
  const std::string folder = e.id.substr(0, 2) + "/" + e.id.substr(2, 2) + "/" + e.id;
  auto it = p.files.find(e.id);
  const SweepFile* file = it == p.files.end() ? nullptr : &it->second;

  bool gone = false;
  // A known file has no claim on this folder once its library writes to another root, or once it
  // has been deleted for longer than the grace.
  if (file != nullptr) {
    gone =
        file->output_root != root || (file->deleted_at && Older(p.now, *file->deleted_at, p.grace));
  } else if (p.scanned_at != base::Time{}) {
    // An id without a file record counts as gone only if nothing in the folder is as new as the
    // scan time. The newest time of the entry and its versions decides, so one fresh version
    // folder keeps it all. Without a scan time, unknown folders stay.
    int64_t newest = e.mtime_ms;
    for (const SweepVersion& v : e.versions) newest = std::max(newest, v.mtime_ms);
    gone = MsTime(newest) < p.scanned_at;
  }
  // Being gone is not enough: the grace must also have passed since the last of all the file's
  // records, or since the folder's own time when there are none. Until then the steps below run
  // with live false and offer just stale temporary entries.
  if (gone) {
    static const std::vector<store::FileOutput> kNone;
    base::Time last = OutputsClock(file ? file->outputs : kNone, 0, MsTime(e.mtime_ms));
    if (Older(p.now, last, p.grace)) return {folder};
  }

  // Temporary entries have no records to date them, so their own time counts, against a separate
  // grace.
  auto stale_tmp = [&](const std::vector<SweepTmp>& tmp, const std::string& dir) {
    for (const SweepTmp& t : tmp) {
      if (TmpName(t.name) && Older(p.now, MsTime(t.mtime_ms), p.tmp_grace)) {
        out.push_back(dir + "/" + t.name);
      }
    }
  };
  stale_tmp(e.tmp, folder);
  // Version and operation folders are touched only for a file that still belongs to this root.
  // With content version 3, v1 and v2 may go whole, v3 is checked operation by operation, and in
  // v4 only temporary entries are looked at.
  const bool live = file != nullptr && !gone;
  const int64_t cv = file ? std::max<int64_t>(file->content_version, 1) : 0;
  for (const SweepVersion& v : e.versions) {
    if (v.n < 1) continue;
    const std::string vdir = folder + "/v" + std::to_string(v.n);
    if (live && v.n < cv) {
      base::Time last = OutputsClock(file->outputs, v.n, MsTime(v.mtime_ms));
      // The whole version folder is listed, so the continue keeps paths inside it from being
      // listed as well.
      if (Older(p.now, last, p.grace)) {
        out.push_back(vdir);
        continue;
      }
    }
    stale_tmp(v.tmp, vdir);
    if (!live || v.n != cv || !p.versions) continue;
    for (const SweepOp& op : v.ops) {
      // The folder name joins operation and version with "@", so a name that has one itself could
      // not be split clearly and is skipped.
      if (!Element(op.op) || op.op.find('@') != std::string::npos || op.v < 1) continue;
      std::vector<int> known = p.versions(op.op);
      // With known versions 1, 2 and 3, an output of version 3 or newer stays, while 1 and 2 go
      // after the grace. An operation without known versions is kept, and the empty check must
      // come first because max_element would return the end.
      if (known.empty() || op.v >= *std::max_element(known.begin(), known.end())) continue;
      if (Older(p.now, MsTime(op.mtime_ms), p.grace)) {
        out.push_back(vdir + "/" + op.op + "@" + std::to_string(op.v));
      }
    }
  }
  return out;
}

// A missing or null list reads as empty. A value of another type throws, as do the required fields
// read with at() below.
template <typename T>
std::vector<T> ListOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<T>>();
}

}  // namespace

// The name is required, but a missing mtime_ms reads as 0, the Unix epoch.
void from_json(const nlohmann::json& j, SweepTmp& t) {
  t.name = j.at("name").get<std::string>();
  t.mtime_ms = j.value("mtime_ms", int64_t{0});
}
void from_json(const nlohmann::json& j, SweepOp& o) {
  o.op = j.at("op").get<std::string>();
  o.v = j.at("v").get<int64_t>();
  o.mtime_ms = j.value("mtime_ms", int64_t{0});
}
void from_json(const nlohmann::json& j, SweepVersion& v) {
  v.n = j.at("n").get<int64_t>();
  v.mtime_ms = j.value("mtime_ms", int64_t{0});
  v.ops = ListOf<SweepOp>(j, "ops");
  v.tmp = ListOf<SweepTmp>(j, "tmp");
}
void from_json(const nlohmann::json& j, SweepEntry& e) {
  e.id = j.at("id").get<std::string>();
  e.mtime_ms = j.value("mtime_ms", int64_t{0});
  e.versions = ListOf<SweepVersion>(j, "versions");
  e.tmp = ListOf<SweepTmp>(j, "tmp");
}

// Writes the same keys that from_json reads, with empty lists as [], so an entry survives the way
// there and back.
void to_json(nlohmann::json& j, const SweepEntry& e) {
  auto tmps = [](const std::vector<SweepTmp>& tmp) {
    nlohmann::json out = nlohmann::json::array();
    for (const SweepTmp& t : tmp) out.push_back({{"name", t.name}, {"mtime_ms", t.mtime_ms}});
    return out;
  };
  nlohmann::json versions = nlohmann::json::array();
  for (const SweepVersion& v : e.versions) {
    nlohmann::json ops = nlohmann::json::array();
    for (const SweepOp& o : v.ops) {
      ops.push_back({{"op", o.op}, {"v", o.v}, {"mtime_ms", o.mtime_ms}});
    }
    versions.push_back(
        {{"n", v.n}, {"mtime_ms", v.mtime_ms}, {"ops", std::move(ops)}, {"tmp", tmps(v.tmp)}});
  }
  j = {{"id", e.id},
       {"mtime_ms", e.mtime_ms},
       {"versions", std::move(versions)},
       {"tmp", tmps(e.tmp)}};
}

// Reads no clock or store itself: the time and file records come in through the policy. Paths
// follow the order of the entries, and an entry given twice yields its paths twice.
std::vector<std::string> SweepDecisions(std::string_view root,
                                        const std::vector<SweepEntry>& entries,
                                        const SweepPolicy& policy) {
  std::vector<std::string> out;
  for (const SweepEntry& e : entries) {
    for (std::string& p : SweepEntryPaths(root, e, policy)) out.push_back(std::move(p));
  }
  return out;
}

// The hash turns a root of any length, slashes included, into 40 hex digits, so the day or manual
// suffix added after it stays clearly apart.
std::string OutputSweepID(std::string_view root) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return "outputs-sweep/" + hex;
}

// An empty clock function falls back to base::Now.
SweepService::SweepService(SweepRepos st, queue::Queue& queue, const catalogue::Registry* catalogue,
                           base::NowFunc now)
    : st_(std::move(st)),
      queue_(queue),
      catalogue_(catalogue),
      now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

// Shared by daily and manual sweeps, which differ only in the external id they pass.
base::Result<queue::Result> SweepService::Submit(const base::Context& ctx, const std::string& root,
                                                 const std::string& external_id) {
  queue::Step s;
  s.source = store::kRulesSource;
  s.external_id = external_id;
  s.step_type = kSweepStep;
  s.op_version = 1;
  s.slot = "light";
  s.priority = kSweepPriority;
  s.title = "Sweep outputs: " + root;
  s.src_path = root;
  // The graces travel with the task, and SweepOutputs reads them back, so a step already queued
  // keeps the values it was submitted with.
  s.params = nlohmann::json{{"grace_s", kDefaultGraceS}, {"tmp_grace_s", kDefaultTmpGraceS}}.dump();
  s.group = external_id;
  std::vector<queue::Step> steps{std::move(s)};
  auto r = queue_.Submit(ctx, steps);
  if (!r) return std::unexpected(r.error());
  // Calling front() on an empty list is undefined, so an empty result becomes an error first.
  if (r->empty()) return base::Errorf("submit sweep of {}: no step stored", root);
  return std::move(r->front());
}

// Submits one sweep per distinct root and day. A second call on the same day hands in the same
// ids, and the log line is written only when the queue says the step was created. The first
// failure stops the loop, leaving later roots unsubmitted.
base::Status SweepService::ScheduleOutputSweeps(const base::Context& ctx, base::Time now) {
  if (!st_.libraries) return base::Ok();
  auto libs = st_.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  std::set<std::string> roots;
  for (const store::Library& l : *libs) {
    if (!l.EffectiveOutputRoot().empty()) roots.insert(l.EffectiveOutputRoot());
  }
  const std::string day = Day(now);
  for (const std::string& root : roots) {
    auto r = Submit(ctx, root, OutputSweepID(root) + "/" + day);
    if (!r) return base::Wrap(r.error(), fmt::format("submit sweep of {}", root));
    if (r->created) base::log::Info("output sweep queued", {{"output_root", root}, {"day", day}});
  }
  return base::Ok();
}

// Sweeps the library's whole root, so other libraries that share it are swept too. The time in
// milliseconds at the end of the id sets the request apart from the daily sweep and from earlier
// manual ones.
base::Result<store::Task> SweepService::SweepLibraryOutputs(const base::Context& ctx,
                                                            std::string_view library_id) {
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return std::unexpected(lib.error());
  if (!*lib) return ErrLibraryNotFound;
  const std::string root = (*lib)->EffectiveOutputRoot();
  if (root.empty()) return ErrOutputRootMissing;
  auto r =
      Submit(ctx, root, fmt::format("{}/manual/{}", OutputSweepID(root), base::UnixMillis(now_())));
  if (!r) return std::unexpected(r.error());
  return r->task;
}

// Takes the latest full scan of each library on the root and returns the earliest start among
// them: scans created on day 5 and day 8 give day 5. If one library has no such scan, or none uses
// the root, the empty time returned makes the sweep keep folders of unknown ids.
base::Result<base::Time> SweepService::RootScannedSince(
    const base::Context& ctx, std::string_view root, const std::vector<store::Library>& libraries) {
  std::optional<base::Time> earliest;
  for (const store::Library& l : libraries) {
    if (l.EffectiveOutputRoot() != root) continue;
    auto scan = st_.scans->LatestFullCompletedForLibrary(ctx, l.id);
    if (!scan) return std::unexpected(scan.error());
    if (!*scan) return base::Time{};
    if (!earliest || (*scan)->created_at < *earliest) earliest = (*scan)->created_at;
  }
  return earliest ? *earliest : base::Time{};
}

// Answers a worker's listing with the paths to remove. It checks the task, loads the records of
// the listed files into a policy, lets SweepDecisions choose, and supersedes the affected records
// before returning.
base::Result<std::vector<std::string>> SweepService::SweepOutputs(
    const base::Context& ctx, std::string_view task_id, std::string_view worker_id,
    const std::vector<SweepEntry>& entries) {
  auto task = st_.tasks->GetByID(ctx, task_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return ErrSweepTaskNotFound;
  const store::Task& t = **task;
  // Only the worker that holds the task, while it is assigned or running, may get removal paths.
  if (t.worker_id != worker_id || (t.state != "assigned" && t.state != "running")) {
    return ErrJobNotOwned;
  }
  if (t.step_type != kSweepStep || t.src_path.empty()) {
    return base::Errorf("task {} is not an output sweep", t.id);
  }
  int64_t grace_s = 0;
  int64_t tmp_grace_s = 0;
  if (!t.params.empty()) {
    auto params = nlohmann::json::parse(t.params, nullptr, false);
    try {
      // Broken text parses to a value that is no object, so it ends up in the same handler as a
      // grace of the wrong type. Unlike the report, which reads such params as empty, a sweep
      // refuses them.
      if (!params.is_object()) throw std::invalid_argument("not a JSON object");
      if (auto it = params.find("grace_s"); it != params.end() && !it->is_null()) {
        grace_s = it->get<int64_t>();
      }
      if (auto it = params.find("tmp_grace_s"); it != params.end() && !it->is_null()) {
        tmp_grace_s = it->get<int64_t>();
      }
    } catch (const std::exception& e) {
      return base::Errorf("sweep params: {}", e.what());
    }
  }
  // A grace that is missing, zero or negative becomes the default, so params cannot switch the
  // waiting time off.
  if (grace_s < 1) grace_s = kDefaultGraceS;
  if (tmp_grace_s < 1) tmp_grace_s = kDefaultTmpGraceS;

  auto libs = st_.libraries->List(ctx);
  if (!libs) return std::unexpected(libs.error());
  std::map<std::string, std::string> roots;
  for (const store::Library& l : *libs) roots[l.id] = l.EffectiveOutputRoot();
  auto scanned = RootScannedSince(ctx, t.src_path, *libs);
  if (!scanned) return std::unexpected(scanned.error());

  SweepPolicy p;
  p.now = now_();
  p.grace = std::chrono::seconds(grace_s);
  p.tmp_grace = std::chrono::seconds(tmp_grace_s);
  p.scanned_at = *scanned;
  p.versions = [reg = catalogue_](std::string_view name) { return reg->Versions(name); };
  for (const SweepEntry& e : entries) {
    // Only store ids are looked up; anything else yields nothing anyway.
    if (!StoreID(e.id) || p.files.contains(e.id)) continue;
    auto f = st_.files->GetByID(ctx, e.id);
    if (!f) return std::unexpected(f.error());
    // Left out of the policy, the id is judged as unknown, by folder times and the scan time.
    if (!*f) continue;
    auto outputs = st_.file_outputs->ListByFile(ctx, e.id);
    if (!outputs) return std::unexpected(outputs.error());
    SweepFile sf;
    sf.content_version = std::max<int64_t>((*f)->content_version, 1);
    sf.deleted_at = (*f)->deleted_at;
    // If the library is no longer listed, the root stays empty. It then differs from the task's
    // root, which was checked to be non-empty, and the file counts as gone from here.
    if (auto it = roots.find((*f)->library_id); it != roots.end()) sf.output_root = it->second;
    sf.outputs = std::move(*outputs);
    p.files.emplace(e.id, std::move(sf));
  }
  std::vector<std::string> paths = SweepDecisions(t.src_path, entries, p);
  // What the worker is told to remove is no longer a live output: the records of a removed file
  // folder, or of the older content versions a removed version folder held, are superseded now,
  // so that the storage report and the clients stop counting on them. Only records of files that
  // still use this root are touched; a file that moved to another root keeps its new outputs.
  for (const std::string& path : paths) {
    // Two slashes mean a file folder such as "ab/cd/abcd1234", three something directly inside it.
    // Deeper paths are temporary entries or single operation versions, and those leave the records
    // alone.
    const size_t slashes = std::count(path.begin(), path.end(), '/');
    if (slashes != 2 && slashes != 3) continue;
    // Skips the shard part "ab/cd/" and reads up to the next slash, or to the end when the path is
    // the file folder itself.
    const std::string id = path.substr(6, path.find('/', 6) - 6);
    auto it = p.files.find(id);
    if (it == p.files.end() || it->second.output_root != t.src_path) continue;
    if (slashes == 2) {
      if (auto st = st_.file_outputs->SupersedeAll(ctx, id, p.now); !st) {
        return std::unexpected(st.error());
      }
    } else if (path.substr(path.rfind('/') + 1).starts_with("v")) {
      // The "v" tells a version folder from a temporary entry, the only other kind of path at this
      // depth, whose name starts with ".tmp-".
      if (auto st = st_.file_outputs->Supersede(ctx, id, it->second.content_version, p.now); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  // Reached only when every record update worked; a failed one returns its error and no paths, so
  // the worker is not told to remove outputs whose records still count as live.
  return paths;
}

}  // namespace salverin::api::storage
