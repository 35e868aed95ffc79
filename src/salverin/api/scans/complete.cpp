// The end of a scan's walk, its probes and their results.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/scans/scans.h"

namespace salverin::api::scans {

namespace {

// Largest number of probe steps given to one Submit in StartProbes, and of results put into one
// transaction in ResumeProbes. 1200 files go as 500, 500 and 200.
constexpr size_t kProbeBatch = 500;

// Both pointers lead into the vectors given to PairFiles, so a pair must not outlive them or a
// change of their size; PairRenames keeps both vectors untouched through its loop.
struct Pair {
  const store::File* old_file;
  const store::File* fresh;
};

// Pairs vanished and fresh files that are the same file: first by inode, then by size and
// modification time; a key held by more than one file on either side pairs nothing.
std::vector<Pair> PairFiles(const std::vector<store::File>& vanished,
                            const std::vector<store::File>& fresh) {
  std::vector<Pair> pairs;
  std::vector<bool> old_used(vanished.size()), fresh_used(fresh.size());
  // One round of matching by a key. Files paired in an earlier round are left out on both sides,
  // so no file is paired twice. This can also make a key unique: of two vanished files with the
  // same size and time, one paired by inode leaves the other free to pair in the second round.
  auto pass = [&](auto key) {
    std::map<std::string, std::vector<size_t>> olds, news;
    for (size_t i = 0; i < vanished.size(); ++i) {
      if (old_used[i]) continue;
      // A file without a key sits out this round only and is tried again in the next.
      if (auto k = key(vanished[i])) olds[*k].push_back(i);
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh_used[i]) continue;
      if (auto k = key(fresh[i])) news[*k].push_back(i);
    }
    for (const auto& [k, o] : olds) {
      auto it = news.find(k);
      if (o.size() != 1 || it == news.end() || it->second.size() != 1) continue;
      old_used[o[0]] = fresh_used[it->second[0]] = true;
      pairs.push_back({&vanished[o[0]], &fresh[it->second[0]]});
    }
  };
  pass([](const store::File& f) -> std::optional<std::string> {
    // Files with inode 0 get no key, or they would all be taken for one another.
    if (f.inode == 0) return std::nullopt;
    return std::to_string(f.inode);
  });
  pass([](const store::File& f) -> std::optional<std::string> {
    // Without a size, only the modification time would tell files apart, which is too weak. A file
    // of 700 bytes modified at second 1000 has the key "700:1000".
    if (f.size <= 0) return std::nullopt;
    return fmt::format("{}:{}", f.size, base::UnixSeconds(f.mtime));
  });
  // The map yields its keys in text order, "10" before "9". Sorting by the new path makes the
  // order of the adoptions and their journal entries independent of the keys.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.fresh->rel_path < b.fresh->rel_path; });
  return pairs;
}

std::string Decimal1(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

// Hashes a text such as "duration=12.3;streams=1;audio/aac/0x0/2/48000/eng;", so the order of the
// streams counts too. The result is compared with signatures stored earlier: any change to this
// text makes files already probed look changed at their next probe and keeps PairBySignature from
// finding retired ones.
std::string StreamSignature(const media::probe::MediaInfo& info) {
  std::string text =
      fmt::format("duration={};streams={};", Decimal1(info.duration_s), info.streams.size());
  for (const auto& s : info.streams) {
    text += fmt::format("{}/{}/{}x{}/{}/{}/{};", s.kind, s.codec, s.width, s.height, s.channels,
                        s.sample_rate, s.language);
  }
  return base::Sha256Hex(text);
}

void ScanService::StepFinished(const base::Context& ctx, const queue::Event& e) {
  StepsFinished(ctx, {e});
}

void ScanService::StepsFinished(const base::Context& ctx, const std::vector<queue::Event>& events) {
  // Each probe's result (or its missing file) is stored with its count on its scan, in one
  // transaction with the others; a file met twice starts another one, so that the second
  // result reads what the first wrote.
  std::vector<ProbeItem> items;
  auto flush = [&] {
    StoreItems(ctx, items);
    items.clear();
  };
  for (const queue::Event& e : events) {
    // A released step adds nothing to its scan's count. Probes that failed or were cancelled do
    // count, since a scan settles only once its count reaches the total.
    if (e.reason == queue::kReasonReleased) continue;
    auto ids = ScanStepIDs(e.step);
    if (!ids) continue;
    if (e.step.step_type == "scan") {
      // The results gathered so far are stored before the walk is handled, so that events take
      // effect in the order they were given.
      flush();
      WalkFinished(ctx, ids->scan_id, e);
      continue;
    }
    if (e.step.step_type != "probe") continue;
    if (std::any_of(items.begin(), items.end(),
                    [&](const ProbeItem& i) { return i.file_id == ids->file_id; })) {
      flush();
    }
    ProbeItem item = ItemOf(ctx, *ids, e, false);
    item.scan_id = ids->scan_id;
    // An item with neither a write nor a missing file is kept as well, because StoreItems still
    // counts it for its scan.
    items.push_back(std::move(item));
  }
  flush();
}

// Turns an ended probe into what is to be stored: a write, a missing file to retire, or nothing.
// The item's own scan ID is left empty; StepsFinished sets it to have the probe counted, while
// ResumeProbes leaves it so because it recounts from the steps. With again set, the result is read
// back from an old step: a failure is not logged a second time and a newer probe is not
// overwritten.
ScanService::ProbeItem ScanService::ItemOf(const base::Context& ctx, const StepIDs& ids,
                                           const queue::Event& e, bool again) {
  const std::string& file_id = ids.file_id;
  ProbeItem item;
  item.file_id = file_id;
  if (e.reason != queue::kReasonFinished) return item;
  if (e.state == store::kStateSucceeded) {
    nlohmann::json result = nlohmann::json::object();
    if (!e.result.empty()) {
      // Parsing without exceptions gives a discarded value for broken text. It becomes an empty
      // object, in which PrepareProbe finds no media_info, so nothing is written and the probe
      // still counts.
      result = nlohmann::json::parse(e.result, nullptr, false);
      if (result.is_discarded()) result = nlohmann::json::object();
    }
    item.write = PrepareProbe(ctx, file_id, result, again);
    if (item.write) item.write->scan_id = ids.scan_id;
    return item;
  }
  if (!again) {
    base::log::Warn("probe failed", {{"path", e.step.src_path}, {"error", e.error}});
  }
  if (!SourceIsMissing(e.error)) return item;
  // A file the walk listed that is not there: unless it was ever probed, it leaves the library.
  auto got = st_.files->GetByID(ctx, file_id);
  if (!got || !*got) return item;
  const store::File& f = **got;
  if (f.deleted_at || !f.container.empty() || !f.signature.empty()) return item;
  item.missing = f;
  return item;
}

// The prefix must match exactly, the rest in any case. "open source: a.mkv: No such file or
// directory" is a missing file; the same prefix with "permission denied" is not, so a file that
// merely cannot be read stays in the library.
bool ScanService::SourceIsMissing(std::string_view error) {
  if (!error.starts_with("open source:")) return false;
  const std::string lower = base::text::ToLower(error);
  return lower.find("no such file or directory") != std::string::npos ||
         lower.find("not a directory") != std::string::npos;
}

// Tries all items in one transaction first. If that fails, each item gets its own, so that one bad
// result does not hold back the others.
void ScanService::StoreItems(const base::Context& ctx, const std::vector<ProbeItem>& items) {
  if (items.empty()) return;
  // The scans counted, in the order they first came.
  std::vector<std::pair<std::string, int64_t>> counts;
  // Builds the batch for items from up to, not including, to. With results false it carries the
  // counts alone. The counts are rebuilt on each call since the range differs: items of scans a,
  // b, a give (a, 2) and (b, 1). An item without a scan ID, as from ApplyProbe, is stored but not
  // counted.
  auto batch_of = [&](size_t from, size_t to, bool results) {
    store::ProbeBatch b;
    b.journal = opt_.events != nullptr;
    counts.clear();
    for (size_t i = from; i < to; ++i) {
      const ProbeItem& it = items[i];
      if (results && it.write) b.writes.push_back(*it.write);
      if (results && it.missing) b.missing.push_back(*it.missing);
      if (it.scan_id.empty()) continue;
      auto c = std::find_if(counts.begin(), counts.end(),
                            [&](const auto& p) { return p.first == it.scan_id; });
      if (c == counts.end()) {
        counts.emplace_back(it.scan_id, 1);
      } else {
        ++c->second;
      }
    }
    b.counts = counts;
    return b;
  };
  // Returns false only when a batch of several items failed and should be split. For a single item
  // true means that nothing more can be tried, even if its count could not be stored either.
  auto commit = [&](size_t from, size_t to) -> bool {
    store::ProbeBatch b = batch_of(from, to, true);
    auto c = CommitBatch(ctx, b);
    if (!c && to - from == 1) {
      // The result cannot be stored; the probe still counts, so that its scan settles (the file
      // stays unprobed and the next scan probes it again).
      base::log::Warn("store probe result",
                      {{"file_id", items[from].file_id}, {"error", c.error()}});
      b = batch_of(from, to, false);
      c = CommitBatch(ctx, b);
      if (!c) {
        base::log::Error("count probe", {{"file_id", items[from].file_id}, {"error", c.error()}});
        return true;
      }
    }
    if (!c) return false;
    // Runs after the commit, because it may settle the scan, which needs the results in the store.
    // The two lists are matched by position.
    Counted(ctx, b.counts, c->counted);
    return true;
  };
  if (commit(0, items.size())) return;
  base::log::Warn("store probe results together failed; storing them one by one",
                  {{"count", static_cast<int64_t>(items.size())}});
  for (size_t i = 0; i < items.size(); ++i) commit(i, i + 1);
}

// With an event service the store's commit runs inside RecordWithin, which is handed the events
// the commit produced; without one the commit runs directly and the batch's journal flag is
// cleared. The batch is changed in place, so a caller that tries again builds a new one.
base::Result<store::ProbeCommit> ScanService::CommitBatch(const base::Context& ctx,
                                                          store::ProbeBatch& batch) {
  const base::Time now = opt_.now();
  if (!batch.journal || !opt_.events) {
    batch.journal = false;
    return st_.scan_writes->CommitProbes(ctx, batch, now);
  }
  batch.event_at = opt_.events->Now();
  std::optional<store::ProbeCommit> got;
  auto st = opt_.events->RecordWithin([&]() -> base::Result<journal::FileEventService::Written> {
    auto c = st_.scan_writes->CommitProbes(ctx, batch, now);
    if (!c) return std::unexpected(c.error());
    // The events must be taken out before the rest of the commit is moved into got, or there would
    // be none left to return.
    journal::FileEventService::Written events = std::move(c->events);
    got = std::move(*c);
    return events;
  });
  if (!st) return std::unexpected(st.error());
  return std::move(*got);
}

void ScanService::Counted(const base::Context& ctx,
                          const std::vector<std::pair<std::string, int64_t>>& counts,
                          const std::vector<std::pair<int64_t, int64_t>>& after) {
  for (size_t i = 0; i < counts.size() && i < after.size(); ++i) {
    const auto& [scan_id, n] = counts[i];
    const auto [done, total] = after[i];
    // (0, 0): the scan is gone or was counted in full already; nothing of it is left to do.
    if (total <= 0) continue;
    if (done < total) {
      Op(ctx, scan_id, kOpProbe, kOpProgress);
      // Every probe ended and still the count is short: a coordinator stopped between a probe's
      // end and its count. The scan is counted again from its steps.
      if (auto open = st_.scans->AnyUnfinishedProbe(ctx, scan_id); open && !*open) {
        auto scan = st_.scans->GetByID(ctx, scan_id);
        if (scan && *scan) {
          std::lock_guard lock(LibraryMutex((*scan)->library_id));
          ResumeProbes(ctx, **scan);
        }
      }
      continue;
    }
    // Only the increment that reaches the total settles: a count never goes above it, and one
    // that finds the scan full already is not made.
    if (done - n >= total) continue;
    auto scan = st_.scans->GetByID(ctx, scan_id);
    if (scan && *scan) FinishProbing((*scan)->library_id, (*scan)->id);
  }
}

// Makes up for probes that ended without being counted: stores their results, recounts the scan
// from its steps and settles it if the count is full. Returns true if the scan needs no more
// counting, and false if a probe is still open, the count is still short or a query failed.
bool ScanService::ResumeProbes(const base::Context& ctx, const store::Scan& scan) {
  if (scan.state != store::kScanCompleted || scan.probe_done >= scan.probe_total) return true;
  auto open = st_.scans->AnyUnfinishedProbe(ctx, scan.id);
  if (!open) {
    base::log::Warn("look for unfinished probes", {{"scan_id", scan.id}, {"error", open.error()}});
    return false;
  }
  if (*open) return false;
  auto steps = tasks_->Queue().ListGroup(ctx, kRulesSource, "scan:" + scan.id);
  if (!steps) {
    base::log::Warn("list a scan's steps", {{"scan_id", scan.id}, {"error", steps.error()}});
    return false;
  }
  // The results of ended probes whose file holds no probe yet, and the files their probes found
  // missing, stored as their follower would have; they are counted below from the steps.
  std::vector<ProbeItem> items;
  for (const store::Task& t : *steps) {
    if (t.step_type != "probe") continue;
    auto ids = ScanStepIDs(t);
    if (!ids || ids->scan_id != scan.id) continue;
    queue::Event e;
    e.step = t;
    e.state = t.state;
    e.error = t.error_msg;
    // Set for every listed step, whatever its state, so that ItemOf goes on to look at the state
    // and the error text instead of returning early.
    e.reason = queue::kReasonFinished;
    // A finished step's parameters hold its result.
    if (t.state == store::kStateSucceeded) e.result = t.params;
    ProbeItem item = ItemOf(ctx, *ids, e, true);
    if (item.write || item.missing) items.push_back(std::move(item));
  }
  size_t stored = 0;
  for (size_t at = 0; at < items.size(); at += kProbeBatch) {
    const size_t end = std::min(items.size(), at + kProbeBatch);
    // The batch's counts stay empty: RecountProbes below sets the count from the steps, and
    // counting here as well would count a probe twice. A batch that fails is skipped, and the
    // recount still lets the scan settle.
    store::ProbeBatch b;
    b.journal = opt_.events != nullptr;
    for (size_t i = at; i < end; ++i) {
      if (items[i].write) b.writes.push_back(*items[i].write);
      if (items[i].missing) b.missing.push_back(*items[i].missing);
    }
    auto c = CommitBatch(ctx, b);
    if (!c) {
      base::log::Warn("store a scan's probe results again",
                      {{"scan_id", scan.id}, {"error", c.error()}});
      continue;
    }
    // The flags tell which writes and retirements took effect; a write marked only_unprobed may
    // have been passed over. The sum is used for the log alone.
    stored += static_cast<size_t>(std::count(c->stored.begin(), c->stored.end(), true)) +
              static_cast<size_t>(std::count(c->retired.begin(), c->retired.end(), true));
  }
  auto counted = st_.scans->RecountProbes(ctx, scan.id);
  if (!counted) {
    base::log::Warn("count a scan's probes again",
                    {{"scan_id", scan.id}, {"error", counted.error()}});
    return false;
  }
  if (!*counted) return false;
  const auto [done, total] = **counted;
  base::log::Info("scan counted again from its steps",
                  {{"scan_id", scan.id},
                   {"probe_done", done},
                   {"probe_total", total},
                   {"results_stored", static_cast<int64_t>(stored)}});
  if (done < total) return false;
  FinishProbing(scan.library_id, scan.id);
  return true;
}

// Ends the walk's part of a scan. After a success it updates the library's files, marks the scan
// completed and queues the probes; otherwise the scan becomes failed or cancelled and no file is
// retired.
void ScanService::WalkFinished(const base::Context& ctx, std::string_view scan_id,
                               const queue::Event& e) {
  auto got = st_.scans->GetByID(ctx, scan_id);
  if (!got || !*got) return;
  const store::Scan scan = **got;
  // A scan that has already ended is left alone, so a second event for the same walk neither
  // retires files nor queues probes again.
  if (scan.state != store::kScanPending && scan.state != store::kScanRunning) return;
  // Only a walk of the whole library moves its last scan time, however it ended; a scan of one
  // folder does not.
  if (!scan.library_id.empty() && scan.folder.empty()) {
    if (auto st = st_.libraries->SetLastScannedAt(ctx, scan.library_id, opt_.now()); !st) {
      base::log::Warn("set library last scanned at failed",
                      {{"library_id", scan.library_id}, {"error", st.error()}});
    }
  }
  if (e.reason == queue::kReasonFinished && e.state == "succeeded") {
    // Both calls must come before RetireUnseen. Files below a folder the walk could not read were
    // not seen and would be retired, and a renamed file would lose its record to a new one instead
    // of carrying it on.
    KeepUnreadable(ctx, scan, e.result);
    PairRenames(ctx, scan);
    auto retired = st_.files->RetireUnseen(ctx, scan.library_id, scan.id, scan.folder);
    if (!retired) {
      base::log::Error("retire unseen files failed",
                       {{"scan_id", scan.id}, {"error", retired.error()}});
    } else if (!retired->empty()) {
      base::log::Info("retired files not seen by the scan",
                      {{"scan_id", scan.id}, {"count", retired->size()}});
      if (st_.file_outputs) {
        for (const std::string& id : *retired) {
          if (auto st = st_.file_outputs->SupersedeAll(ctx, id, opt_.now()); !st) {
            base::log::Warn("supersede file outputs", {{"file_id", id}, {"error", st.error()}});
          }
        }
      }
      // RetireUnseen gives back IDs only, while a journal entry needs the whole file.
      auto files = st_.files->GetManyByIDs(ctx, scan.library_id, *retired);
      if (!files) {
        base::log::Error("load retired files", {{"scan_id", scan.id}, {"error", files.error()}});
      } else {
        for (const store::File& f : *files) Record(ctx, journal::kKindRemoved, f);
      }
    }
    if (!scan.folder.empty()) {
      if (auto st = st_.files->AdoptIntoScan(ctx, scan.library_id, scan.id); !st) {
        base::log::Error("adopt the library into a folder scan",
                         {{"scan_id", scan.id}, {"error", st.error()}});
      }
    }
    if (auto st = st_.scans->UpdateState(ctx, scan.id, store::kScanCompleted, ""); !st) {
      base::log::Error("complete scan", {{"scan_id", scan.id}, {"error", st.error()}});
    }
    // The scan was loaded before the work above, so its file count is read again for the event;
    // the earlier count serves if that fails.
    int64_t count = scan.file_count;
    if (auto again = st_.scans->GetByID(ctx, scan.id); again && *again) {
      count = (*again)->file_count;
    }
    Publish({.type = kScanComplete,
             .scan_id = scan.id,
             .state = store::kScanCompleted,
             .file_count = count});
    broker_.CloseAll(scan.id);
    StartProbes(ctx, scan);
    return;
  }
  // Either the reason or the state is enough to call it cancelled. Without an error text the state
  // itself becomes the message, and only a failed folder scan gets the folder's name put in front.
  const bool cancelled = e.reason == queue::kReasonCancelled || e.state == "cancelled";
  const std::string state = cancelled ? store::kScanCancelled : store::kScanFailed;
  std::string message = e.error.empty() ? state : e.error;
  if (!cancelled && !scan.folder.empty()) {
    message = fmt::format("folder {} could not be read: {}", base::Quote(scan.folder), message);
  }
  if (auto st = st_.scans->UpdateState(ctx, scan.id, state, message); !st) {
    base::log::Error("fail scan", {{"scan_id", scan.id}, {"error", st.error()}});
  }
  Publish({.type = kScanError, .scan_id = scan.id, .state = state, .error = message});
  broker_.CloseAll(scan.id);
  Op(ctx, scan.id, kOpFileScan, cancelled ? kOpCancelled : kOpFailed);
}

// Reads the folders the walk reported under "unreadable". A result that is empty, broken or
// without that list changes nothing.
void ScanService::KeepUnreadable(const base::Context& ctx, const store::Scan& scan,
                                 std::string_view result) {
  if (result.empty()) return;
  nlohmann::json r = nlohmann::json::parse(result, nullptr, false);
  if (!r.is_object()) return;
  auto it = r.find("unreadable");
  if (it == r.end() || !it->is_array()) return;
  std::vector<std::string> folders;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string rel = v.get<std::string>();
    // Only clean paths below the walk's root are taken: "a/b" passes, while "/a", "a//b", "." and
    // "../x" are dropped.
    if (rel.empty() || rel.front() == '/' || base::path::Clean(rel) != rel || rel == "." ||
        rel == ".." || rel.starts_with("../")) {
      continue;
    }
    // Reported paths start at the walk's root, stored ones at the library's: "Old" from a scan of
    // folder "Films" becomes "Films/Old".
    folders.push_back(scan.folder.empty() ? rel : base::path::Join({scan.folder, rel}));
  }
  if (auto st = st_.scan_writes->KeepFolders(ctx, scan.library_id, scan.id, folders); !st) {
    base::log::Error("keep files of unreadable folders",
                     {{"scan_id", scan.id}, {"error", st.error()}});
  }
}

// Lets a vanished file's record continue under the path of a fresh one, so that it keeps its ID. A
// pair that fails is only logged and the others go on.
void ScanService::PairRenames(const base::Context& ctx, const store::Scan& scan) {
  auto vanished = st_.files->VanishedBeforeScan(ctx, scan.library_id, scan.id, scan.folder);
  if (!vanished || vanished->empty()) return;
  auto fresh = st_.files->FreshInScan(ctx, scan.library_id, scan.id);
  if (!fresh || fresh->empty()) return;
  for (const Pair& p : PairFiles(*vanished, *fresh)) {
    if (auto st = AdoptPath(ctx, *p.old_file, *p.fresh); !st) {
      base::log::Warn(
          "pair renamed file",
          {{"old", p.old_file->rel_path}, {"new", p.fresh->rel_path}, {"error", st.error()}});
      continue;
    }
    base::log::Info(
        "file renamed",
        {{"file_id", p.old_file->id}, {"from", p.old_file->rel_path}, {"to", p.fresh->rel_path}});
  }
}

// Moves the old record to the fresh file's path, then journals two entries: the fresh record as
// removed and the old one as changed. The first uses a copy marked deleted, as the record passed
// in was loaded before the move; the second is read again to show the new path. If the move fails,
// nothing is journaled.
base::Status ScanService::AdoptPath(const base::Context& ctx, const store::File& old_file,
                                    const store::File& fresh) {
  if (auto st = st_.scan_writes->Adopt(ctx, old_file.id, fresh); !st) return st;
  store::File gone = fresh;
  gone.deleted_at = opt_.now();
  Record(ctx, journal::kKindRemoved, gone);
  auto moved = st_.files->GetByID(ctx, old_file.id);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) Record(ctx, journal::kKindChanged, **moved);
  return base::Ok();
}

void ScanService::StartProbes(const base::Context& ctx, const store::Scan& scan) {
  // A scan asked for meanwhile does not count these probes before they are queued.
  std::lock_guard lock(LibraryMutex(scan.library_id));
  std::vector<store::File> files;
  if (auto listed = st_.file_listings->ListUnprobedByLibrary(ctx, scan.library_id); !listed) {
    base::log::Error("list unprobed files", {{"scan_id", scan.id}, {"error", listed.error()}});
  } else {
    files = std::move(*listed);
  }
  const auto total = static_cast<int64_t>(files.size());
  // The total is set before any step is submitted; otherwise a probe that ends at once could be
  // counted against a total not yet set.
  if (auto st = st_.scans->SetProbeTotal(ctx, scan.id, total); !st) {
    base::log::Error("set probe total", {{"scan_id", scan.id}, {"error", st.error()}});
  }
  // Also reached when the listing failed. No probe will come to complete the count, so the scan is
  // settled here.
  if (files.empty()) {
    Op(ctx, scan.id, kOpFileScan, kOpCompleted);
    FinishProbing(scan.library_id, scan.id);
    return;
  }
  auto lib = st_.libraries->GetByID(ctx, scan.library_id);
  if (!lib || !*lib) {
    // Nothing can be probed: the files count as done so that the scan settles.
    base::log::Error(
        "library for probes",
        {{"scan_id", scan.id}, {"error", lib ? base::Error("library not found") : lib.error()}});
    Op(ctx, scan.id, kOpFileScan, kOpCompleted);
    ProbeDone(ctx, scan.id, total);
    return;
  }
  const std::string library_dir = pathmap::Join(opt_.media_root, (*lib)->path);
  for (size_t at = 0; at < files.size(); at += kProbeBatch) {
    const size_t n = std::min(kProbeBatch, files.size() - at);
    std::vector<queue::Step> steps;
    steps.reserve(n);
    // Files of this batch that will get no probe. They are added to the done count, or the total
    // could never be reached. If 2 of 500 paths are refused and the submit of the other 498 fails,
    // all 500 are counted.
    int64_t refused = 0;
    for (size_t i = at; i < at + n; ++i) {
      const store::File& f = files[i];
      queue::Step s;
      s.source = kRulesSource;
      s.external_id = "scan:" + scan.id + ":probe:" + f.id;
      // ResumeProbes lists the steps by this same group text, so the two must change together.
      s.group = "scan:" + scan.id;
      s.step_type = "probe";
      s.op_version = 1;
      s.slot = "light";
      s.title = "Probe: " + base::path::Base(f.rel_path);
      s.src_path = pathmap::Join(library_dir, f.rel_path);
      s.annotations.file_id = f.id;
      // Every step stays below its library; a stored path that would lead out is not probed.
      if (!base::path::Within(library_dir, s.src_path) || s.src_path == library_dir) {
        base::log::Error("probe path outside the library",
                         {{"scan_id", scan.id}, {"file_id", f.id}, {"path", f.rel_path}});
        ++refused;
        continue;
      }
      steps.push_back(std::move(s));
    }
    if (!steps.empty()) {
      if (auto r = tasks_->Queue().Submit(ctx, steps); !r) {
        base::log::Error("submit probes",
                         {{"scan_id", scan.id}, {"count", steps.size()}, {"error", r.error()}});
        refused += static_cast<int64_t>(steps.size());
      }
    }
    if (refused > 0) ProbeDone(ctx, scan.id, refused);
  }
  Op(ctx, scan.id, kOpFileScan, kOpCompleted);
  Op(ctx, scan.id, kOpProbe, kOpCreated);
}

// Counts n files as done without a result, for those that no probe will report on. Like any other
// count, it may settle the scan.
void ScanService::ProbeDone(const base::Context& ctx, std::string_view scan_id, int64_t n) {
  auto counted = st_.scans->IncrProbeDone(ctx, scan_id, n);
  if (!counted) {
    base::log::Error("count probe",
                     {{"scan_id", std::string(scan_id)}, {"error", counted.error()}});
    return;
  }
  Counted(ctx, {{std::string(scan_id), n}}, {*counted});
}

// The settling is handed to settling_ under the background context, so that the end of the
// caller's context does not cancel it. The IDs are owned by the task. The probe operation is
// reported completed even if settling fails, which is only logged.
void ScanService::FinishProbing(std::string library_id, std::string scan_id) {
  std::weak_ptr<ScanService> weak = weak_from_this();
  settling_.Go([this, library_id = std::move(library_id), scan_id = std::move(scan_id)] {
    const base::Context& ctx = base::Context::Background();
    if (opt_.settle) {
      if (auto st = opt_.settle->Settle(ctx, library_id, scan_id); !st) {
        base::log::Error("settle scan failed", {{"scan_id", scan_id}, {"err", st.error()}});
      }
    }
    Op(ctx, scan_id, kOpProbe, kOpCompleted);
  });
}

// Stores a result outside any scan: the item's scan ID stays empty, so no count moves.
void ScanService::ApplyProbe(const base::Context& ctx, std::string_view file_id,
                             const nlohmann::json& result) {
  ProbeItem item;
  item.file_id = std::string(file_id);
  item.write = PrepareProbe(ctx, file_id, result, false);
  if (item.write) StoreItems(ctx, {item});
}

// Checks a result and builds its write without storing it, with one exception: PairBySignature may
// move a path at once. Returns nothing if the result has no readable media_info, or if the file is
// unknown, retired or, with again set, already probed.
std::optional<store::ProbeWrite> ScanService::PrepareProbe(const base::Context& ctx,
                                                           std::string_view file_id,
                                                           const nlohmann::json& result,
                                                           bool again) {
  if (file_id.empty() || !result.is_object()) return std::nullopt;
  auto member = result.find("media_info");
  if (member == result.end()) return std::nullopt;
  media::probe::MediaInfo info;
  try {
    info = member->get<media::probe::MediaInfo>();
  } catch (const std::exception& ex) {
    base::log::Warn("decode probe result",
                    {{"file_id", std::string(file_id)}, {"error", std::string(ex.what())}});
    return std::nullopt;
  }
  auto got = st_.files->GetByID(ctx, file_id);
  if (!got || !*got) return std::nullopt;
  store::File f = **got;
  // A retired file is not brought back by a late probe, and a result given again after a
  // restart is not stored over a probe stored since.
  if (f.deleted_at || (again && !f.container.empty())) return std::nullopt;
  // Used a second time if pairing replaces the record. The codecs and the size are reset first, so
  // that a file without a video stream does not keep old values. The first stream of each kind
  // wins: h264, aac, ac3 gives h264 and aac.
  auto fill = [&](store::File& t) {
    t.container = info.container;
    t.duration_s = info.duration_s;
    t.media_info_json = member->dump();
    t.video_codec.clear();
    t.audio_codec.clear();
    t.width = t.height = 0;
    bool video = false, audio = false;
    for (const auto& s : info.streams) {
      if (!video && s.kind == "video") {
        video = true;
        t.video_codec = s.codec;
        t.width = s.width;
        t.height = s.height;
      }
      if (!audio && s.kind == "audio") {
        audio = true;
        t.audio_codec = s.codec;
      }
    }
  };
  fill(f);
  const std::string signature = StreamSignature(info);
  if (auto paired = PairBySignature(ctx, f, signature)) {
    // From here on the write goes to the old record's ID, keeping its version and signature, so
    // the values just filled in must be filled in again.
    f = *paired;
    fill(f);
  }
  // A version of 0 counts as 1. Version 3 with a different stored signature becomes 4; a file
  // without a signature is at its first probe and keeps its version.
  int64_t version = f.content_version > 0 ? f.content_version : 1;
  const bool changed = !f.signature.empty() && f.signature != signature;
  if (changed) {
    ++version;
    base::log::Info("file content changed",
                    {{"file_id", f.id}, {"rel_path", f.rel_path}, {"content_version", version}});
  }
  store::ProbeWrite w;
  w.file = std::move(f);
  w.signature = signature;
  w.content_version = version;
  w.supersede = changed && st_.file_outputs != nullptr;
  // Carries the check made above into the write itself, since another probe may be stored between
  // that read and the commit.
  w.only_unprobed = again;
  return w;
}

// Finds a moved file that PairRenames could not match, by comparing its streams with those of
// files retired since the scan started. Returns the old record after it has taken over the path,
// or nothing if no pairing was made.
std::optional<store::File> ScanService::PairBySignature(const base::Context& ctx,
                                                        const store::File& probed,
                                                        std::string_view signature) {
  // Only a file first seen in its current scan and never probed can be a moved one; any other has
  // a history of its own that a pairing would replace.
  if (probed.first_seen_scan_id.empty() || probed.first_seen_scan_id != probed.scan_id ||
      !probed.signature.empty()) {
    return std::nullopt;
  }
  auto scan = st_.scans->GetByID(ctx, probed.scan_id);
  if (!scan || !*scan || !(*scan)->started_at) return std::nullopt;
  auto retired =
      st_.files->RetiredBySignature(ctx, probed.library_id, signature, *(*scan)->started_at);
  if (!retired || retired->empty()) return std::nullopt;
  const store::File& old_file = retired->front();
  if (auto st = AdoptPath(ctx, old_file, probed); !st) {
    base::log::Warn("pair file by stream signature",
                    {{"old", old_file.rel_path}, {"new", probed.rel_path}, {"error", st.error()}});
    return std::nullopt;
  }
  base::log::Info("file paired by stream signature",
                  {{"file_id", old_file.id}, {"from", old_file.rel_path}, {"to", probed.rel_path}});
  // Read again because old_file still holds the path from before the move.
  auto again = st_.files->GetByID(ctx, old_file.id);
  if (!again || !*again) return std::nullopt;
  return **again;
}

}  // namespace salverin::api::scans
