// The media side of the registry: libraries' default output stores from the mounts workers
// report, stuck shares, media checks, the share load and the operation catalogue.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "media/catalogue/catalogue.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

namespace {

// An hour: RecordMediaCheck lets at least this much time pass between two prunings.
constexpr int64_t kPruneEveryMS = 3'600'000;
constexpr int64_t kMediaCheckKeepMS = int64_t{7} * 24 * 3'600'000;
constexpr int64_t kDefaultCheckLimit = 20000;
constexpr int64_t kMaxCheckLimit = 200000;

// True for the folder itself and for what lies below it at a slash: "/mnt/a" holds "/mnt/a/x" but
// not "/mnt/ab". The equality test is needed for "/", which Relativize refuses as a root.
bool Holds(std::string_view outer, std::string_view inner) {
  return inner == outer || Relativize(outer, inner).has_value();
}

// The mount holding a (cleaned) root: one that names the root itself, else the one with the
// longest mount point that contains it (the first on a tie).
const store::WorkerMount* MountOf(const std::vector<store::WorkerMount>& mounts,
                                  const std::string& root) {
  // This pass covers the whole list first, so a mount that names the root wins over a containing
  // mount point, however long.
  for (const auto& m : mounts) {
    if (base::path::Clean(m.root) == root) return &m;
  }
  const store::WorkerMount* best = nullptr;
  size_t best_len = 0;
  for (const auto& m : mounts) {
    std::string mp = base::path::Clean(m.mount_point);
    if (!Holds(mp, root) || mp == "/") continue;
    // For root "/mnt/media/tv" and mount points "/mnt" and "/mnt/media", best_len goes from 4 to
    // 10 and the second mount wins.
    if (!best || mp.size() > best_len) {
      best = &m;
      best_len = mp.size();
    }
  }
  return best;
}

}  // namespace

// Gives the store a mount would offer, in the coordinator's terms. With "/media" mapped to
// "/mnt/nas", a mount at "/mnt/nas" unmaps to "/media" and gives "/media/.salverin". No value
// means the callers skip the mount.
std::optional<std::string> WorkerService::DefaultOutputRoot(const Mapper& m,
                                                            const store::WorkerMount& mount) {
  if (mount.system_disk) {
    if (opts_.data_dir.empty() || opts_.data_dir.front() != '/') {
      base::log::Warn("output store on the system disk needs an absolute DATA_DIR; none resolved",
                      {{"data_dir", opts_.data_dir}});
      return std::nullopt;
    }
    return base::path::Clean(opts_.data_dir + "/outputs");
  }
  auto p = m.Unmap(base::path::Clean(mount.mount_point));
  if (!p || p->empty() || p->front() != '/') return std::nullopt;
  return base::path::Clean(*p + "/.salverin");
}

// Runs inside the heartbeat's transaction, but root_space_ is memory only: the free space noted
// here stays even if the transaction is rolled back.
base::Status WorkerService::RecordOutputStore(const base::Context& ctx, store::WorkerStore& tx,
                                              const store::Worker& w, const Mapper& m,
                                              std::vector<store::Library>& libs,
                                              const std::vector<LibraryRoot>& roots,
                                              const Heartbeat& hb) {
  // Only an enabled worker's mounts count: a worker an administrator has not let in yet (or has
  // shut out) decides no library's output store.
  if (!hb.mounts.empty() && w.enabled) {
    // A root the worker cannot see must not choose a store, so the loop over the roots skips
    // these.
    std::set<std::string> missing;
    for (const auto& mr : hb.media_missing) missing.insert(base::path::Clean(mr.root));
    for (const auto& mount : hb.mounts) {
      auto root = DefaultOutputRoot(m, mount);
      if (!root) continue;
      // The lock covers just the map write. When two workers report the same root, the later
      // report replaces the earlier.
      std::lock_guard lock(space_mu_);
      root_space_[*root] = RootSpace{mount.free_bytes, mount.total_bytes};
    }
    std::map<std::string, store::Library*> by_id;
    // These pointers reach into libs, so the vector must not grow or shrink while by_id is in use.
    for (auto& l : libs) by_id[l.id] = &l;
    for (const auto& r : roots) {
      auto lib = by_id.find(r.library_id);
      const std::string worker_root = base::path::Clean(r.worker_root);
      if (lib == by_id.end() || missing.contains(worker_root)) continue;
      const store::WorkerMount* mount = MountOf(hb.mounts, worker_root);
      if (!mount) continue;
      auto root = DefaultOutputRoot(m, *mount);
      if (!root) continue;
      // Another share's folder is no output store of this library: the store must lie on the
      // share that holds the library.
      auto share = m.Unmap(base::path::Clean(mount->mount_point));
      // Unmap can answer with a mapped folder below the mount point. With "/media/tv" on "/mnt/tv"
      // and "/media/film" on "/mnt/film", a mount at "/mnt" unmaps to "/media/tv", which does not
      // hold the library at "/media/film". The system disk is exempt because its store lies under
      // the data directory.
      if (!mount->system_disk && (!share || !Holds(*share, r.api_root))) {
        base::log::Warn("worker reports an output store outside the library's share; none resolved",
                        {{"library_id", r.library_id}, {"reported", *root}, {"worker_id", w.id}});
        continue;
      }
      const std::string& kept = lib->second->default_output_root;
      // Only an empty default is filled, so the first store resolved stays until
      // ResetDefaultOutputRoot clears it.
      if (kept.empty()) {
        auto wrote = tx.SetLibraryDefaultOutputRoot(ctx, r.library_id, *root);
        if (!wrote) return std::unexpected(wrote.error());
        if (*wrote) {
          base::log::Info(
              "library output store resolved",
              {{"library_id", r.library_id}, {"output_root", *root}, {"worker_id", w.id}});
          // The same list goes on to BuildConfig, so the rest of this heartbeat sees the new root
          // instead of an empty one.
          lib->second->default_output_root = *root;
        }
      } else if (kept != *root) {
        base::log::Info("worker reports a different output store for a library; keeping the first",
                        {{"library_id", r.library_id},
                         {"output_root", kept},
                         {"reported", *root},
                         {"worker_id", w.id}});
      }
    }
  }
  // This part also runs for disabled workers and without mounts. An empty list is sent too, so
  // each heartbeat states the worker's present set.
  std::vector<store::UnreachableOutputRoot> unreachable;
  for (const auto& mr : hb.output_roots_missing) {
    auto p = m.Unmap(base::path::Clean(mr.root));
    if (!p) continue;
    unreachable.push_back({*p, mr.reason});
  }
  return tx.SetUnreachableOutputRoots(ctx, w.id, unreachable);
}

// No value means no mount space has been recorded yet. Otherwise the caller gets a copy made under
// the lock and can read it freely.
std::optional<std::map<std::string, RootSpace>> WorkerService::OutputRootSpace() const {
  std::lock_guard lock(space_mu_);
  if (root_space_.empty()) return std::nullopt;
  return root_space_;
}

// Once the default is cleared, a later heartbeat of an enabled worker can resolve it afresh in
// RecordOutputStore.
base::Result<bool> WorkerService::ResetDefaultOutputRoot(const base::Context& ctx,
                                                         std::string_view library_id) {
  auto r = st_.workers->ClearLibraryDefaultOutputRoot(ctx, library_id);
  if (r && *r)
    base::log::Info("library output store reset", {{"library_id", std::string(library_id)}});
  return r;
}

// Keeps each worker's latest stuck calls in memory; an empty list ends the state. The time stored
// with them lets Annotate ignore a report that has gone stale.
void WorkerService::RecordShareStuck(std::string_view id,
                                     const std::vector<store::StuckShareCall>& calls) {
  const std::string key(id);
  std::lock_guard lock(mu_);
  auto it = share_stuck_.find(key);
  if (calls.empty()) {
    if (it != share_stuck_.end()) {
      share_stuck_.erase(it);
      base::log::Info("worker media share answering again", {{"worker_id", key}});
    }
    return;
  }
  // Warns only when the worker becomes stuck; later reports just refresh the entry. The early
  // return above guarantees that calls.front() exists.
  if (it == share_stuck_.end() || it->second.calls.empty()) {
    base::log::Warn("worker stuck on the media share, takes no work until it answers",
                    {{"worker_id", key},
                     {"op", calls.front().op},
                     {"path", calls.front().path},
                     {"since", base::FormatRFC3339(calls.front().since)},
                     {"stuck", static_cast<int64_t>(calls.size())}});
  }
  share_stuck_[key] = StuckReport{calls, opts_.now()};
}

base::Status WorkerService::RecordMediaCheck(const base::Context& ctx, std::string_view id,
                                             int64_t net_rx_bps, store::MediaCheck check) {
  const std::string& o = check.outcome;
  // An unknown outcome is dropped without an error and nothing is stored.
  if (o != "ok" && o != "partial" && o != "error" && o != "timeout") return base::Ok();
  const int64_t now = base::UnixMillis(opts_.now());
  // The worker, time and network rate come from the heartbeat's handling and overwrite whatever
  // the check carried.
  check.worker_id = std::string(id);
  check.at_ms = now;
  check.net_rx_bps = net_rx_bps;
  if (auto st = st_.workers->RecordMediaCheck(ctx, check); !st) return st;
  int64_t last = last_prune_.load();
  // Of several threads that find pruning due, the exchange lets one through. The time is set
  // before the work, so a failed prune waits for the next hour.
  if (now - last >= kPruneEveryMS && last_prune_.compare_exchange_strong(last, now)) {
    auto rows = st_.workers->PruneMediaChecks(ctx, now - kMediaCheckKeepMS);
    if (!rows) return std::unexpected(rows.error());
    if (*rows > 0) base::log::Info("pruned old media checks", {{"rows", *rows}});
  }
  return base::Ok();
}

base::Result<std::vector<store::MediaCheck>> WorkerService::ListMediaChecks(
    const base::Context& ctx, std::string_view worker_id, int64_t since_ms, int64_t until_ms,
    int64_t limit) {
  store::MediaCheckFilter f;
  f.worker_id = std::string(worker_id);
  // Without a positive start the list begins one hour ago.
  f.since_ms = since_ms > 0 ? since_ms : base::UnixMillis(opts_.now()) - 3'600'000;
  f.until_ms = until_ms;
  // A limit of 0 becomes 20000, and 500000 is cut to 200000.
  f.limit = limit <= 0 ? kDefaultCheckLimit : std::min(limit, kMaxCheckLimit);
  return st_.workers->ListMediaChecks(ctx, f);
}

base::Result<ShareLoad> WorkerService::GetShareLoad(const base::Context& ctx) {
  auto ws = st_.workers->List(ctx);
  if (!ws) return std::unexpected(ws.error());
  const base::Time now = opts_.now();
  ShareLoad out;
  for (const auto& w : *ws) {
    // Workers that are disabled, report a media error or have not been seen within the live window
    // say nothing about the share's present load.
    if (!w.enabled || !w.media_error.empty() || now - w.last_seen_at > kLiveWindow) continue;
    ++out.workers;
    if (w.share_slow) ++out.slow;
  }
  // One slow worker may have a trouble of its own, so at least two must count and all be slow: 1
  // of 1 and 2 of 3 are no, 3 of 3 is yes.
  out.under_load = out.workers >= 2 && out.slow == out.workers;
  return out;
}

// Joins each catalogue operation with the live workers that offer exactly its version. Disabled
// workers are listed too, since only the last contact is tested.
base::Result<std::vector<nlohmann::json>> WorkerService::Catalogue(const base::Context& ctx) {
  auto ws = st_.workers->List(ctx);
  if (!ws) return std::unexpected(ws.error());
  const base::Time now = opts_.now();
  std::vector<nlohmann::json> out;
  for (const auto& op : salverin::catalogue::All()) {
    nlohmann::json e = op;
    // Indexing adds a missing key as null, so absent and null both become an empty array for the
    // reader.
    if (e["params"].is_null()) e["params"] = nlohmann::json::array();
    if (e["results"].is_null()) e["results"] = nlohmann::json::array();
    std::vector<std::string> ids;
    for (const auto& w : *ws) {
      if (now - w.last_seen_at > kLiveWindow) continue;
      auto it = w.operations.find(op.name);
      if (it == w.operations.end()) continue;
      if (std::find(it->second.begin(), it->second.end(), op.version) != it->second.end()) {
        ids.push_back(w.id);
      }
    }
    // Sorting makes the answer independent of the order in which the store lists workers.
    std::sort(ids.begin(), ids.end());
    e["workers"] = ids;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace salverin::api::workers
