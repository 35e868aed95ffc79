// The settle step of a scan: classify the library, write the changed roles, hand on the files
// that became available.

#include "salverin/api/settle/settle.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace salverin::api::settle {

// Turns the stored rows of a library into roles, writes back just those that differ, and passes
// the originals on to rules and workflows. Settler::Settle holds one mutex per library while
// ClassifyLibrary compares old and new roles and HandOff then loads and offers files, so roles are
// stored before anything is offered. mu_ guards the maps of locks, rechecks and repeat offers and
// is held just for short map work. A file that the scan saw change less than kSettleAge ago sets a
// recheck time, which DueRechecks reads. Duplicates and its to_json work from the stored roles and
// need no Settler.
base::Result<Classified> ClassifyLibrary(const base::Context& ctx, store::FileStore& files,
                                         std::string_view library_id, std::string_view scan_id,
                                         base::Time now) {
  auto rows = files.ListForClassify(ctx, library_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Candidate> candidates;
  candidates.reserve(rows->size());
  std::vector<bool> held(rows->size(), false);
  std::optional<base::Time> recheck_at;
  for (size_t i = 0; i < rows->size(); ++i) {
    const store::ClassifyFile& f = (*rows)[i];
    Candidate c;
    c.id = f.id;
    c.rel_path = f.rel_path;
    c.duration_s = f.duration_s;
    c.probed = f.probed;
    c.height = f.height;
    c.first_seen = base::UnixSeconds(f.created_at);
    if (f.duration_s > 0) {
      // Bytes to kilobits per second: 750,000,000 bytes over 600 s give 10,000. Without a duration
      // the rate stays 0, which also avoids a division by zero.
      c.bitrate_kbps = static_cast<int64_t>(static_cast<double>(f.size) * 8 / f.duration_s / 1000);
    }
    // Age counts only for a file this scan saw change; an unchanged one keeps settled = true
    // however recent its mtime. The comparison includes the limit, so a file exactly ten minutes
    // old settles.
    const bool changed_now = f.changed_scan_id == scan_id;
    if (changed_now) c.settled = f.mtime <= now - kSettleAge;
    if (changed_now && !c.settled) {
      // Looked at again soon: a file that no longer changes by then is no longer being written.
      const base::Time at = std::min(f.mtime + kSettleAge, now + kSettleLook);
      // The latest time wins, so that one look can cover all held files: with one due in 10 s and
      // another in 60 s, the look is set for 60 s.
      if (!recheck_at || *recheck_at < at) recheck_at = at;
    }
    // A replaced file stays held until a scan sees it change. settled = false keeps it out of its
    // group, so a remaining copy can become the original; what Classify returns for it is
    // overwritten in the second loop with the row's own group and keeper.
    if (!changed_now && f.role == kInProgress && f.role_reason == kReasonReplaced) {
      held[i] = true;
      c.settled = false;
    }
    candidates.push_back(std::move(c));
  }
  auto results = Classify(candidates);
  Classified out;
  std::vector<store::FileRoleUpdate> updates;
  for (size_t i = 0; i < rows->size(); ++i) {
    const store::ClassifyFile& f = (*rows)[i];
    Result r = results[f.id];
    if (held[i]) r = Result{kInProgress, f.group_key, f.keeper_id, kReasonReplaced};
    // All four fields are compared, so a new keeper or reason is written even when the role stays.
    // A second pass over the same state writes nothing.
    if (r.role == f.role && r.group_key == f.group_key && r.keeper_id == f.keeper_id &&
        r.reason == f.role_reason) {
      continue;
    }
    // Only the step from in progress to original is listed. A file that is original from its first
    // scan reaches the hand-off through ListNewInScan instead.
    if (r.role == kOriginal && f.role == kInProgress) out.settled.push_back(f.id);
    updates.push_back({f.id, r.role, r.group_key, r.keeper_id, r.reason});
  }
  if (!updates.empty()) {
    if (auto st = files.SetRoles(ctx, updates); !st) return std::unexpected(st.error());
  }
  out.updated = static_cast<int64_t>(updates.size());
  out.recheck_at = recheck_at;
  return out;
}

void to_json(nlohmann::ordered_json& j, const DuplicateReport& r) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps its members in a vector, so adding a key can move the earlier ones. This
  // reference is therefore used only before "duplicates" is added to j.
  auto& groups = j["groups"] = nlohmann::ordered_json::array();
  for (const DuplicateGroup& g : r.groups) {
    nlohmann::ordered_json group = nlohmann::ordered_json::object();
    group["key"] = g.key;
    group["keeper"] = nullptr;
    if (g.keeper) group["keeper"] = *g.keeper;
    auto& dups = group["duplicates"] = nlohmann::ordered_json::array();
    for (const store::File& f : g.duplicates) dups.push_back(f);
    group["reclaim_bytes"] = g.reclaim_bytes;
    groups.push_back(std::move(group));
  }
  j["duplicates"] = r.duplicates;
  j["reclaim_bytes"] = r.reclaim_bytes;
}

base::Result<DuplicateReport> Duplicates(const base::Context& ctx, store::FileStore& files,
                                         std::string_view library_id) {
  auto rows = files.ListDuplicateGroups(ctx, library_id);
  if (!rows) return std::unexpected(rows.error());
  DuplicateReport out;
  for (store::File& f : *rows) {
    // Groups are built in one pass, so rows with the same key must come one after another; a key
    // that returned later would open a second group.
    if (out.groups.empty() || out.groups.back().key != f.group_key) {
      out.groups.push_back(DuplicateGroup{f.group_key, std::nullopt, {}, 0});
    }
    DuplicateGroup& g = out.groups.back();
    if (f.role == kDuplicate) {
      // The size is read before the row is moved into the group. The keeper's size is not added.
      g.reclaim_bytes += f.size;
      out.reclaim_bytes += f.size;
      ++out.duplicates;
      g.duplicates.push_back(std::move(f));
    } else if (f.role == kOriginal) {
      g.keeper = std::move(f);
    }
  }
  return out;
}

Settler::Settler(std::shared_ptr<store::FileStore> files,
                 std::shared_ptr<store::FileListingStore> listings, Options options)
    : files_(std::move(files)), listings_(std::move(listings)), options_(std::move(options)) {}

// Entries stay in the map as long as the Settler, so two settles of one library get the same
// mutex. mu_ covers just the lookup; the caller locks the returned mutex afterwards, so a long
// settle does not block other libraries.
std::shared_ptr<std::mutex> Settler::LibraryLock(std::string_view library_id) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(library_id);
  if (it == locks_.end()) {
    it = locks_.emplace(std::string(library_id), std::make_shared<std::mutex>()).first;
  }
  return it->second;
}

base::Status Settler::Settle(const base::Context& ctx, std::string_view library_id,
                             std::string_view scan_id) {
  auto library_lock = LibraryLock(library_id);
  std::lock_guard settling(*library_lock);
  auto classified = ClassifyLibrary(ctx, *files_, library_id, scan_id, options_.now());
  if (!classified) return base::Wrapf(classified.error(), "classify library {}", library_id);
  if (classified->updated > 0) {
    base::log::Info("file roles updated", {{"library_id", std::string(library_id)},
                                           {"scan_id", std::string(scan_id)},
                                           {"count", classified->updated}});
  }
  // Originals a failed hand-off left behind go again with the files that settled now.
  std::vector<std::string> settled = classified->settled;
  {
    std::lock_guard lock(mu_);
    if (classified->recheck_at) {
      recheck_[std::string(library_id)] = *classified->recheck_at;
    } else {
      recheck_.erase(std::string(library_id));
    }
    // The ids are copied and the entry stays until a hand-off succeeds. mu_ is free during the
    // hand-off, but the library's mutex keeps another settle from altering the entry meanwhile.
    if (auto it = reoffer_.find(library_id); it != reoffer_.end()) {
      for (const std::string& id : it->second) {
        if (std::find(settled.begin(), settled.end(), id) == settled.end()) settled.push_back(id);
      }
    }
  }
  std::vector<std::string> offered;
  base::Status st = HandOff(ctx, library_id, scan_id, settled, offered);
  std::lock_guard lock(mu_);
  if (st) {
    reoffer_.erase(std::string(library_id));
  } else {
    auto& again = reoffer_[std::string(library_id)];
    again.insert(offered.begin(), offered.end());
  }
  return st;
}

std::vector<std::string> Settler::DueRechecks(base::Time now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = recheck_.begin(); it != recheck_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    out.push_back(it->first);
    // Due again later unless the look's settle says otherwise: a look whose scan fails (a
    // worker's report cut off) must not leave the files held until the next regular scan.
    it->second = now + kSettleLook;
    ++it;
  }
  return out;
}

// Offers the settled files to the rules, then the scan's new originals and the settled files to
// the client workflows. `offered` gets the ids of every original meant for the hand-off, so a
// failure can offer them again.
base::Status Settler::HandOff(const base::Context& ctx, std::string_view library_id,
                              std::string_view scan_id, const std::vector<std::string>& settled_ids,
                              std::vector<std::string>& offered) {
  // Filled before the first call that can fail, so that an error while loading still leaves Settle
  // the ids to keep.
  offered = settled_ids;
  std::vector<store::File> settled;
  if (!settled_ids.empty()) {
    auto loaded = files_->GetManyByIDs(ctx, library_id, settled_ids);
    if (!loaded) return base::Wrap(loaded.error(), "load settled files");
    // Only files still live and still original are offered; the store gives them in no fixed
    // order, so they go by path.
    for (store::File& f : *loaded) {
      if (!f.deleted_at && f.role == kOriginal) settled.push_back(std::move(f));
    }
    std::sort(settled.begin(), settled.end(),
              [](const store::File& a, const store::File& b) { return a.rel_path < b.rel_path; });
  }
  auto fresh = listings_->ListNewInScan(ctx, scan_id);
  if (!fresh) return base::Wrapf(fresh.error(), "list new files scan={}", scan_id);
  for (const store::File& f : *fresh) offered.push_back(f.id);
  if (options_.rules) {
    if (auto st = options_.rules->Offer(ctx, library_id, scan_id, settled); !st) return st;
  }
  std::vector<store::File> all = std::move(*fresh);
  all.insert(all.end(), settled.begin(), settled.end());
  if (options_.workflows) return options_.workflows->Offer(ctx, library_id, all);
  return base::Ok();
}

}  // namespace salverin::api::settle
