// Package settle gives every live file of a library its role once a scan has settled: a source
// ("original"), another copy of a title ("duplicate"), a farm output ("output") or a file still
// being written ("in_progress"), with the copies' group, keeper and a reason for people. It then
// offers the files that became available to the transcode rules and the client workflows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/listings.h"

namespace salverin::api::settle {

inline constexpr char kOriginal[] = "original";
inline constexpr char kDuplicate[] = "duplicate";
inline constexpr char kOutput[] = "output";
inline constexpr char kInProgress[] = "in_progress";

inline constexpr char kReasonWritten[] = "written by Salverin";
inline constexpr char kReasonStaged[] = "Salverin output still being written";
inline constexpr char kReasonChanged[] = "changed since the last scan";
inline constexpr char kReasonReplaced[] =
    "Salverin replaced it; it is checked again on the next scan";

// What the classifier knows of one file.
struct Candidate {
  std::string id;
  std::string rel_path;  // relative to the library folder, "/"-separated
  double duration_s = 0;
  bool probed = false;
  int64_t height = 0;
  int64_t bitrate_kbps = 0;
  int64_t first_seen = 0;  // Unix seconds
  bool settled = true;     // false: reported "in_progress"
  bool output = false;     // known to be a farm output
};

struct Result {
  std::string role;
  std::string group_key;
  std::string keeper_id;  // empty outside groups of two or more
  std::string reason;
};

// The group key of a path: its folder and its name without extension, farm suffix or copy
// marker, white space folded and in lower case. "Films/Heat (copy 2).mkv" → "Films/heat".
std::string TitleKey(std::string_view rel_path);
// Whether the name ends in a copy marker such as "(copy 1)" or " copy 2".
bool HasCopyMarker(std::string_view rel_path);
// One result per candidate, by id. Pure: safe from any thread.
std::map<std::string, Result> Classify(const std::vector<Candidate>& candidates);
// The keeper of a group (at least one member) and each member's reason, in input order.
std::pair<size_t, std::vector<std::string>> ChooseKeeper(const std::vector<Candidate>& group);
// Seconds as "m:ss" below an hour, else "h:mm:ss", rounded to whole seconds.
std::string Clock(double seconds);

// What one classification pass wrote.
struct Classified {
  int64_t updated = 0;
  std::vector<std::string> settled;  // went from "in_progress" to "original"
  // When to look at the library again for the files held back as still being written: once
  // the youngest can have settled by its age, or after kSettleLook when that is sooner (a file
  // the next scan finds unchanged has settled). None when no file was held back for its
  // modification time.
  std::optional<base::Time> recheck_at;
};

// How long after its last change a file counts as still being written, unless a later scan finds
// it unchanged.
inline constexpr base::Duration kSettleAge = std::chrono::minutes(10);
// How soon a library with files held back is scanned again: a file freshly copied in is offered
// to the rules and workflows once it stopped changing, not only ten minutes after its copy.
inline constexpr base::Duration kSettleLook = std::chrono::minutes(1);

// Reclassifies every live file of the library and writes the roles that changed in one
// transaction.
base::Result<Classified> ClassifyLibrary(const base::Context& ctx, store::FileStore& files,
                                         std::string_view library_id, std::string_view scan_id,
                                         base::Time now);

// A group of copies that holds duplicates: its keeper (none when the group has no original) and
// the duplicates with the bytes they take.
struct DuplicateGroup {
  std::string key;
  std::optional<store::File> keeper;
  std::vector<store::File> duplicates;
  int64_t reclaim_bytes = 0;
};
struct DuplicateReport {
  std::vector<DuplicateGroup> groups;  // by group key
  int64_t duplicates = 0;
  int64_t reclaim_bytes = 0;
};
// {"groups": [{"key", "keeper" (null when none), "duplicates", "reclaim_bytes"}], "duplicates",
// "reclaim_bytes"}; the lists are never null.
void to_json(nlohmann::ordered_json& j, const DuplicateReport& r);
// The library's duplicate groups; an unknown library gives an empty report.
base::Result<DuplicateReport> Duplicates(const base::Context& ctx, store::FileStore& files,
                                         std::string_view library_id);

// Takes the files that became original sources in a settled scan to the transcode rules. The
// rules add the scan's new originals themselves; `settled` holds the files that were in
// progress before and settled now.
class RulesOnSettle {
 public:
  virtual ~RulesOnSettle() = default;
  virtual base::Status Offer(const base::Context& ctx, std::string_view library_id,
                             std::string_view scan_id, const std::vector<store::File>& settled) = 0;
};

// Takes the scan's new originals and the settled files to the client workflows.
class WorkflowsOnSettle {
 public:
  virtual ~WorkflowsOnSettle() = default;
  virtual base::Status Offer(const base::Context& ctx, std::string_view library_id,
                             const std::vector<store::File>& files) = 0;
};

struct Options {
  std::shared_ptr<RulesOnSettle> rules;          // may be null: no rules yet
  std::shared_ptr<WorkflowsOnSettle> workflows;  // may be null
  base::NowFunc now = base::Now;
};

// The settle step of a scan. Settles of one library run one at a time; originals whose
// hand-off failed are offered again by the library's next settle.
class Settler final : public scans::SettleHook {
 public:
  Settler(std::shared_ptr<store::FileStore> files,
          std::shared_ptr<store::FileListingStore> listings, Options options);
  base::Status Settle(const base::Context& ctx, std::string_view library_id,
                      std::string_view scan_id) override;
  // The libraries whose files held back as still being written can have settled at now: a new
  // scan of each looks at those files again instead of the next regular scan. A library given is
  // due again kSettleLook later until a settle of it holds nothing back (a failed scan settles
  // nothing).
  std::vector<std::string> DueRechecks(base::Time now);

 private:
  std::shared_ptr<std::mutex> LibraryLock(std::string_view library_id);
  base::Status HandOff(const base::Context& ctx, std::string_view library_id,
                       std::string_view scan_id, const std::vector<std::string>& settled_ids,
                       std::vector<std::string>& offered);

  const std::shared_ptr<store::FileStore> files_;
  const std::shared_ptr<store::FileListingStore> listings_;
  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
  std::map<std::string, std::set<std::string>, std::less<>> reoffer_;  // by library
  std::map<std::string, base::Time, std::less<>> recheck_;             // by library
};

}  // namespace salverin::api::settle
