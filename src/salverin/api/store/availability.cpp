// The availability verdict of a worker, its weekly schedule and the slowness of its media share.
#include <date/date.h>
#include <date/tz.h>

#include "salverin/api/store/common.h"
#include "salverin/api/store/workers.h"
#include "salverin/api/wsemver/wsemver.h"

namespace salverin::api::store {

namespace {

// The zone of a schedule: UTC for an empty name or one the time-zone database does not know.
const date::time_zone* ScheduleZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An absent list matches no day, just as an empty one does, so a readable schedule without days is
// never open.
bool HasDay(const std::optional<std::vector<int64_t>>& days, int64_t d) {
  if (!days) return false;
  for (int64_t x : *days) {
    if (x == d) return true;
  }
  return false;
}

}  // namespace

// Minutes since midnight, read from exactly five characters: "09:30" gives 570, while "9:30" gives
// nothing.
std::optional<int> ParseHHMM(std::string_view text, bool as_end) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) ||
      !digit(text[4])) {
    return std::nullopt;
  }
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  // "24:00" is accepted only as an end. It becomes 1440, above every minute of a day, so a window
  // ending there includes 23:59.
  if (as_end && h == 24 && m == 0) return 24 * 60;
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

bool IsWithinSchedule(base::Time t, const std::optional<std::vector<int64_t>>& days,
                      std::string_view start, std::string_view end, std::string_view zone) {
  const date::time_zone* tz = ScheduleZone(zone);
  const auto s = ParseHHMM(start);
  const auto e = ParseHHMM(end, /*as_end=*/true);
  // An unreadable bound leaves the worker unrestricted: this returns before the days are looked
  // at.
  if (!s || !e) return true;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Without a zone, the UTC count is relabelled as local time, so the arithmetic below is the same
  // in both cases.
  const auto local = tz ? tz->to_local(secs) : date::local_seconds(secs.time_since_epoch());
  const auto day = date::floor<date::days>(local);
  // Sunday is 0 and Saturday 6; the numbers in `days` are compared on this scale.
  const int64_t w = date::weekday(day).c_encoding();
  const int64_t m = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
  // A window whose start equals its end is the whole day.
  if (*s == *e) return HasDay(days, w);
  if (*e > *s) return HasDay(days, w) && *s <= m && m < *e;
  // The window passes midnight and belongs to the day it starts on. With day 5 and 22:00 to 06:00,
  // Friday 23:00 passes here (1380 >= 1320). Saturday 05:00 passes below, since (6 + 6) % 7 is 5
  // and 300 < 360.
  if (HasDay(days, w) && m >= *s) return true;
  if (HasDay(days, (w + 6) % 7)) return m < *e;
  return false;
}

// Tests do not stop at the first failure: each one that holds adds its reason, in the order below,
// and a single reason makes the worker unavailable.
WorkerAvailability ComputeAvailability(const Worker& w, base::Time now, int64_t min_disk_free) {
  WorkerAvailability a;
  auto add = [&](const char* reason, bool holds) {
    if (holds) a.reasons.emplace_back(reason);
  };
  add(kReasonAdminDisabled, !w.enabled);
  // A worker with no version recorded is not judged outdated.
  add(kReasonOutdatedVersion,
      !w.version.empty() && wsemver::Older(w.version, kMinSupportedWorkerVersion));
  add(kReasonDiskPressure, w.disk_free_bytes < min_disk_free);
  // A total of zero skips the test, which also keeps the division from running on zero.
  add(kReasonMemoryPressure,
      w.mem_total_bytes > 0 &&
          static_cast<double>(w.mem_rss_bytes) / static_cast<double>(w.mem_total_bytes) >
              kMemoryPressureRatio);
  add(kReasonErrorThreshold, w.uncleared_error_count >= kErrorThreshold);
  add(kReasonOffline, now - w.last_seen_at > kOfflineAfter);
  add(kReasonMediaUnavailable, !w.media_error.empty());
  add(kReasonPaused, w.paused);
  add(kReasonOutsideSchedule,
      w.schedule_enabled && !IsWithinSchedule(now, w.schedule_days, w.schedule_start,
                                              w.schedule_end, w.schedule_timezone));
  a.status = a.reasons.empty() ? kAvailable : kUnavailable;
  return a;
}

int64_t ShareSlowSince(base::Time now) { return base::UnixMillis(now - kShareSlowWindow); }

base::Result<bool> WorkerShareSlow(const base::Context& ctx, kavrin::db::Querier& q,
                                   std::string_view worker_id) {
  int64_t total = 0, timeouts = 0;
  // SUM over no rows is NULL, so COALESCE lets a worker without recent checks scan as zero.
  auto st = q.QueryRow(ctx,
                       "SELECT count(*), COALESCE(SUM(CASE WHEN outcome = 'timeout' AND error = "
                       "'' THEN 1 ELSE 0 END), 0) FROM media_checks WHERE worker_id = $1 AND "
                       "at_ms >= $2",
                       {worker_id, ShareSlowSince(base::Now())})
                ->Scan({&total, &timeouts});
  if (!st) return base::Wrap(st.error(), "check slow share");
  // Timeouts must be a strict majority of all checks in the window: 5 of 10 is not slow, 6 of 10
  // is, once the minimum count is reached.
  return total >= kShareSlowMinChecks && 2 * timeouts > total;
}

}  // namespace salverin::api::store
