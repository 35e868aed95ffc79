// The streaming-session report of a worker: sanitising what the worker sent.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {

namespace {

constexpr size_t kMaxReportName = 128;
constexpr size_t kMaxCached = 1024;

bool ReportName(const std::string& s) {
  if (s.empty() || s.size() > kMaxReportName || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

base::Result<std::string> TunerURL(std::string_view address) {
  const std::string_view text = base::text::TrimSpace(address);
  if (text.empty()) return base::Errorf("empty tuner address");
  auto refuse = [&] {
    return base::Errorf("tuner address {} is not a host or http URL", base::Quote(address));
  };
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  const size_t sep = full.find("://");
  const std::string scheme = base::text::ToLowerASCII(full.substr(0, sep));
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view rest = std::string_view(full).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return refuse();
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%' || c == '"' || c == '<' ||
        c == '>' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return refuse();
    }
  }
  return scheme + "://" + std::string(authority);
}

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
    auto u = TunerURL(t);
    if (u && u->size() <= kMaxReportName && seen.insert(*u).second) out.tuners.push_back(*u);
  }
  seen.clear();
  for (const auto& n : linked) {
    if (ReportName(n) && seen.insert(n).second) out.linked.push_back(n);
  }
  seen.clear();
  for (const auto& n : cached) {
    if (out.cached.size() >= kMaxCached) break;
    if (ReportName(n) && seen.insert(n).second) out.cached.push_back(n);
  }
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
