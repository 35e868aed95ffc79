// The streaming-session report of a worker: sanitising what the worker sent.
#include <algorithm>
#include <cctype>
#include <set>

#include "media/session/session.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {

namespace {

constexpr size_t kMaxReportName = 128;
constexpr size_t kMaxCached = 1024;

// Accepts ASCII-style names without separators; the ban on a leading dot also rules out "." and
// "..".
bool ReportName(const std::string& s) {
  if (s.empty() || s.size() > kMaxReportName || s[0] == '.') return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

// Builds a new report and leaves this one as it was. Unfit or repeated entries are dropped without
// an error, and the rest keep the order of their first appearance.
SessionReport SessionReport::Clean() const {
  SessionReport out;
  std::set<std::string> seen;
  for (const auto& k : kinds) {
    if ((k == "vod" || k == "live" || k == "record" || k == "file") && seen.insert(k).second) {
      out.kinds.push_back(k);
    }
  }
  seen.clear();
  for (const auto& t : tuners) {
    // In the one form the media worker, the farm and its workers compare.
    auto u = media::session::TunerURL(t);
    // Duplicates are judged on the converted form, so two spellings of one tuner leave a single
    // entry.
    if (u && u->size() <= kMaxReportName && seen.insert(*u).second) out.tuners.push_back(*u);
  }
  seen.clear();
  for (const auto& n : linked) {
    if (ReportName(n) && seen.insert(n).second) out.linked.push_back(n);
  }
  seen.clear();
  for (const auto& n : cached) {
    // Counts the names kept, not those read, so rejected entries do not use up the limit.
    if (out.cached.size() >= kMaxCached) break;
    if (ReportName(n) && seen.insert(n).second) out.cached.push_back(n);
  }
  // A negative count becomes 0: -3 running sessions are reported as none.
  auto floor0 = [](int64_t v) { return v < 0 ? 0 : v; };
  out.running = floor0(running);
  out.readers = floor0(readers);
  out.recordings = floor0(recordings);
  out.hardware_transcodes = floor0(hardware_transcodes);
  out.software_transcodes = floor0(software_transcodes);
  out.cache_bytes = floor0(cache_bytes);
  return out;
}

}  // namespace salverin::api::store
