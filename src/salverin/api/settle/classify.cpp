// The pure classifier: roles, groups of copies and their keeper, from facts about each file.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/path.h"
#include "base/text.h"
#include "salverin/api/settle/settle.h"

namespace salverin::api::settle {
namespace {

// Matches one marker at the end of a name: "Film (copy 2)", "Film copy" and "Film copy 3", in any
// case. "Film (copy)" without a number doesn't match. Compiled once, at the first call, as are the
// patterns below.
const RE2& CopyMarker() {
  static const RE2 re(R"((?i)(\s*\(copy \d+\)|\s+copy(\s+\d+)?)$)");
  return re;
}
const RE2& FarmSuffix() {
  static const RE2 re(R"((?i)\.(transcoded|staged)$)");
  return re;
}
// Covers "a.staged.mp4" and, behind it, ".part", ".preview.mp4" and ".preview.mp4.part".
const RE2& StagedOutput() {
  static const RE2 re(R"((?i)\.staged\.[a-z0-9]+(\.part|\.preview\.mp4(\.part)?)?$)");
  return re;
}
const RE2& FinishedOutput() {
  static const RE2 re(R"((?i)\.transcoded\.[a-z0-9]+$)");
  return re;
}
const RE2& Spaces() {
  static const RE2 re(R"(\s+)");
  return re;
}

// The last element of the path without its extension.
std::string Stem(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos && p.size() > 1) {
    p.remove_prefix(slash + 1);
  }
  // Drops the last extension alone: "Film.2019.mkv" gives "Film.2019", and ".mkv" gives an empty
  // stem.
  if (auto dot = p.rfind('.'); dot != std::string_view::npos) p = p.substr(0, dot);
  return std::string(p);
}

std::string WithoutFarmSuffix(std::string stem) {
  RE2::Replace(&stem, FarmSuffix(), "");
  return stem;
}

// Allows 30 s or 2 % of the longest, whichever is more: of 600 s, 570 is enough; of 7200 s, 7056.
bool FullLength(const Candidate& c, double longest) {
  return c.duration_s >= longest - std::max(30.0, 0.02 * longest);
}

}  // namespace

// Rounds to whole seconds before splitting, so 59.5 gives "1:00" and 3725 gives "1:02:05".
std::string Clock(double seconds) {
  auto total = static_cast<int64_t>(seconds + 0.5);
  if (total < 3600) return fmt::format("{}:{:02}", total / 60, total % 60);
  return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

// Files with equal keys form one group. "Shows/My  Film (copy 2).mkv" gives "Shows/my film". The
// folder keeps its case and is part of the key, so copies in different folders are never grouped.
std::string TitleKey(std::string_view rel_path) {
  std::string name = WithoutFarmSuffix(Stem(rel_path));
  RE2::Replace(&name, CopyMarker(), "");
  RE2::GlobalReplace(&name, Spaces(), " ");
  name = base::text::ToLower(base::text::TrimSpace(name));
  return base::path::Clean(base::path::Join({base::path::Dir(rel_path), name}));
}

bool HasCopyMarker(std::string_view rel_path) {
  return RE2::PartialMatch(WithoutFarmSuffix(Stem(rel_path)), CopyMarker());
}

// Needs at least one candidate. The reasons have the same indexes as the group.
std::pair<size_t, std::vector<std::string>> ChooseKeeper(const std::vector<Candidate>& group) {
  double longest = 0;
  for (const Candidate& c : group) longest = std::max(longest, c.duration_s);
  struct Keyed {
    size_t index;
    bool full;
    bool copy;
  };
  std::vector<Keyed> order;
  order.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    order.push_back({i, FullLength(group[i], longest), HasCopyMarker(group[i].rel_path)});
  }
  // The first difference decides. Full length comes before height, so a cut-off 1080p file loses
  // to a whole 720p one; a copy marker counts only between equal heights. The path comes last, to
  // make the choice independent of input order.
  std::stable_sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
    const Candidate& x = group[a.index];
    const Candidate& y = group[b.index];
    if (a.full != b.full) return a.full;
    if (x.probed != y.probed) return x.probed;
    if (x.height != y.height) return x.height > y.height;
    if (a.copy != b.copy) return !a.copy;
    if (x.bitrate_kbps != y.bitrate_kbps) return x.bitrate_kbps > y.bitrate_kbps;
    if (x.first_seen != y.first_seen) return x.first_seen < y.first_seen;
    return x.rel_path < y.rel_path;
  });
  const size_t keeper = order.front().index;
  const Candidate& k = group[keeper];
  std::vector<std::string> reasons(group.size());
  bool any_cut = false;
  for (size_t i = 0; i < group.size(); ++i) {
    if (i == keeper) continue;
    const Candidate& c = group[i];
    if (!FullLength(c, longest)) {
      any_cut = true;
      reasons[i] = fmt::format("cut off ({} of {})", Clock(c.duration_s), Clock(longest));
    } else if (c.probed || !k.probed) {
      // Height can only be lower or equal here, since the sort put the highest first among files
      // alike in length and probing.
      reasons[i] = c.height < k.height
                       ? fmt::format("lower resolution ({}p vs {}p)", c.height, k.height)
                       : "same recording as the kept file";
    } else {
      // Reached only when the keeper is probed and this full-length file isn't, so their heights
      // can't be compared yet.
      reasons[i] = "not probed yet";
    }
  }
  if (any_cut) {
    reasons[keeper] = fmt::format("kept: longest ({})", Clock(longest));
  } else if (HasCopyMarker(k.rel_path)) {
    // A marked file wins over an unmarked one when, for instance, it has the greater height.
    reasons[keeper] = "kept: best copy in the group";
  } else {
    reasons[keeper] = "kept: original name";
  }
  return {keeper, std::move(reasons)};
}

std::map<std::string, Result> Classify(const std::vector<Candidate>& candidates) {
  std::map<std::string, Result> out;
  std::map<std::string, std::vector<const Candidate*>> groups;
  std::vector<std::string> group_order;
  for (const Candidate& c : candidates) {
    // Comes before the settled check, so an output keeps its role even while it is changing.
    if (c.output || RE2::PartialMatch(c.rel_path, FinishedOutput())) {
      out[c.id] = Result{kOutput, "", "", kReasonWritten};
    } else if (RE2::PartialMatch(c.rel_path, StagedOutput())) {
      out[c.id] = Result{kInProgress, "", "", kReasonStaged};
    } else if (!c.settled) {
      out[c.id] = Result{kInProgress, "", "", kReasonChanged};
    } else {
      std::string key = TitleKey(c.rel_path);
      auto& members = groups[key];
      if (members.empty()) group_order.push_back(key);
      // Points into candidates, which stays unchanged during the call.
      members.push_back(&c);
    }
  }
  for (const std::string& key : group_order) {
    const auto& members = groups[key];
    if (members.size() == 1) {
      // A file alone under its key names no keeper and needs no reason.
      out[members.front()->id] = Result{kOriginal, key, "", ""};
      continue;
    }
    std::vector<Candidate> group;
    group.reserve(members.size());
    for (const Candidate* c : members) group.push_back(*c);
    auto [keeper, reasons] = ChooseKeeper(group);
    for (size_t i = 0; i < group.size(); ++i) {
      // The keeper's own result also carries its id, so every member of a group names the same
      // file.
      out[group[i].id] = Result{i == keeper ? kOriginal : kDuplicate, key, group[keeper].id,
                                std::move(reasons[i])};
    }
  }
  return out;
}

}  // namespace salverin::api::settle
