/*
 * Downloads TV guide listings in six-hour blocks and stores them, as a background job with a
 * single target. Due compares the stored job state with the current settings and clock to decide
 * whether the job is offered; Sync runs it and writes a failure back into that state, which the
 * next Due reads. Run does the work for Sync: block by block it fetches, converts and replaces
 * rows, then prunes old programs and records success. The version kept with the state is a
 * checksum of the guide settings, so changing them makes the guide due again at once.
 */
#include <date/date.h>
#include <fmt/format.h>

#include <array>
#include <set>

#include "base/log.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/services/guide/guide.h"

namespace kavrin::guide {
namespace {

// Run derives its block count from a literal 6, so that figure and this length have to change
// together.
constexpr base::Duration kBlock = std::chrono::hours(6);
constexpr base::Duration kKeep = std::chrono::hours(14 * 24);
constexpr base::Duration kFailedRetry = std::chrono::minutes(30);

// Each entry is one byte value put through eight shift steps of the reflected polynomial, which
// lets CRC32 take a byte per lookup instead of a bit at a time.
std::array<uint32_t, 256> CRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Starts from all ones and inverts at the end, the common CRC-32 form: "123456789" gives
// 0xCBF43926. GuideVersion stores the result, so changing the algorithm would make stored guide
// states look out of date.
uint32_t CRC32(std::string_view data) {
  static const std::array<uint32_t, 256> table = CRCTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Zero becomes a null column, so after storing, 0 and "not given" read the same.
std::optional<int64_t> NullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// "Tue Mar 5 6 PM" (with weekday) or "Mar 5 6 PM": the block's start on the zone's clock.
std::string BlockTime(base::Time t, const date::time_zone* zone, bool weekday) {
  auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::weekday wd{day};
  auto hour = std::chrono::duration_cast<std::chrono::hours>(local - day).count();
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Hours 0 and 12 both show as 12: 0 gives "12 AM", 12 gives "12 PM" and 18 gives "6 PM". Minutes
  // are dropped, so 18:30 on a zone with a half-hour offset also reads "6 PM".
  int64_t h12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string text = fmt::format("{} {} {} {}", kMonths[unsigned(ymd.month()) - 1],
                                 unsigned(ymd.day()), h12, hour < 12 ? "AM" : "PM");
  if (weekday) text = std::string(kDays[wd.c_encoding()]) + " " + text;
  return text;
}

}  // namespace

// The mask clears the top bit, so the version is non-negative and fits 31 bits: 0xCBF43926 becomes
// 0x4BF43926.
int64_t GuideVersion(const settings::Guide& g) {
  return static_cast<int64_t>(CRC32(g.Fingerprint()) & 0x7FFFFFFFu);
}

// The reasons are tested in order, so with live TV off and no guide set up the caller hears only
// that live TV is off. The text is empty when ready.
std::pair<bool, std::string> Readiness(const settings::LiveTV& live_tv) {
  if (!live_tv.enabled) return {false, std::string(kLiveTVOff)};
  if (!live_tv.guide.Configured()) return {false, std::string(kNotSetUp)};
  return {true, ""};
}

std::pair<std::vector<store::TVStation>, std::vector<store::TVProgram>> Convert(
    const std::vector<listings::Station>& stations) {
  std::pair<std::vector<store::TVStation>, std::vector<store::TVProgram>> out;
  for (const listings::Station& s : stations) {
    // Programs are keyed by channel number, so a station without one is left out together with its
    // programs.
    if (s.number.empty()) continue;
    out.first.push_back({.number = s.number,
                         .station_id = s.id,
                         .call_sign = s.call_sign,
                         .affiliate = s.affiliate,
                         .logo_url = s.logo});
    for (const listings::Program& p : s.programs) {
      out.second.push_back({.channel = s.number,
                            .start = p.start,
                            .end = p.end,
                            .station_id = s.id,
                            .title = p.title,
                            .episode_title = NullIfEmpty(p.episode_title),
                            .description = NullIfEmpty(p.description),
                            .season = NullIfZero(p.season),
                            .episode = NullIfZero(p.episode),
                            .program_id = NullIfEmpty(p.program_id),
                            .series_id = NullIfEmpty(p.series_id),
                            .rating = NullIfEmpty(p.rating),
                            .genres = p.genres,
                            .tags = p.tags,
                            .image = NullIfEmpty(p.image),
                            .year = NullIfZero(p.year)});
    }
  }
  return out;
}

GuideSync::GuideSync(store::DB* db, settings::Service* settings, listings::Client* client,
                     SyncOptions opts)
    : db_(db), settings_(settings), client_(client), opts_(std::move(opts)) {}

const date::time_zone* GuideSync::Zone() const {
  // An unset zone function and one that returns null both fall through to the machine's zone, and
  // to UTC when that can't be determined.
  if (opts_.zone) {
    if (const date::time_zone* z = opts_.zone()) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

bool GuideSync::Configured() { return settings_->Current().live_tv.guide.Configured(); }

std::pair<bool, std::string> GuideSync::State() { return Readiness(settings_->Current().live_tv); }

// Returns one candidate or none. Not being ready is an empty list rather than an error; only a
// failed read of the job state is an error.
base::Result<std::vector<store::JobCandidate>> GuideSync::Due(const base::Context& ctx) {
  const settings::LiveTV live = settings_->Current().live_tv;
  std::vector<store::JobCandidate> out;
  if (!Readiness(live).first) return out;
  auto state = store::Jobs(db_).JobStateOf(ctx, kJobKind, kJobTarget);
  if (!state) return std::unexpected(state.error());
  const base::Time now = opts_.now();
  // Due when there is no state yet, when the settings checksum differs, when a ready state is
  // older than refresh_hours, or when a failed one is older than kFailedRetry. A failure 20
  // minutes ago with unchanged settings waits; at 31 minutes it is offered again. Any other status
  // with a matching version is not due.
  bool due = !*state || (*state)->version != GuideVersion(live.guide) ||
             ((*state)->status == "ready" &&
              now - (*state)->updated_at > std::chrono::hours(live.guide.refresh_hours)) ||
             ((*state)->status == "failed" && now - (*state)->updated_at > kFailedRetry);
  if (due) {
    out.push_back(
        {.target = std::string(kJobTarget), .title = "Guide data · " + live.guide.lineup_name});
  }
  return out;
}

base::Status GuideSync::Sync(const base::Context& ctx, std::string_view target,
                             const jobs::ProgressFunc& report) {
  (void)target;
  // One snapshot serves both the download and the stored version. If the settings change during
  // the run, the saved version no longer matches them and Due offers the job again.
  const settings::Guide g = settings_->Current().live_tv.guide;
  if (!g.Configured()) return base::Errorf("guide data is not set up");
  base::Status st = Run(ctx, report, g);
  // A run ended by its context is not a failure: the state stays as it was. A real failure is
  // saved under a background context, so a cancellation arriving now can't lose it.
  if (!st && !ctx.Err()) {
    (void)store::Jobs(db_).SetJobState(base::Context::Background(), kJobKind, kJobTarget,
                                       GuideVersion(g), "failed", 0, st.error().Message());
  }
  return st;
}

base::Status GuideSync::Run(const base::Context& ctx, const jobs::ProgressFunc& report,
                            const settings::Guide& g) {
  const listings::Query query{.country = g.country,
                              .postal_code = g.postal_code,
                              .lineup_id = g.lineup_id,
                              .headend_id = g.headend_id,
                              .device = g.device};
  const date::time_zone* zone = Zone();
  // Blocks begin on a whole hour: at 14:35 the first covers 14:00 to 20:00, so programs already on
  // air are included.
  const base::Time start = std::chrono::floor<std::chrono::hours>(opts_.now());
  // Three days give 3 * 24 / 6 = 12 blocks.
  const int64_t blocks = g.days * 24 / 6;
  store::TVPrograms programs(db_);
  int64_t count = 0;
  std::set<std::string> channels;
  for (int64_t i = 0; i < blocks; ++i) {
    const base::Time from = start + i * kBlock;
    const base::Time to = from + kBlock;
    if (report) {
      report({.stage = "downloading",
              .done = i,
              .total = blocks,
              .detail = BlockTime(from, zone, true)});
    }
    auto stations = client_->Grid(ctx, from, query);
    if (!stations) {
      // A failed block gets one more try after retry_wait. Sleep returns false when the context
      // ends, which is why the context's error can be dereferenced here.
      if (!ctx.Sleep(opts_.retry_wait)) return *ctx.Err();
      stations = client_->Grid(ctx, from, query);
      if (!stations) {
        if (auto err = ctx.Err()) return *err;
        return base::Wrapf(stations.error(), "guide block {}", BlockTime(from, zone, false));
      }
    }
    auto [station_rows, program_rows] = Convert(*stations);
    // Each block replaces its own time window, so blocks stored before a later failure stay in
    // place.
    if (auto st = programs.ReplaceTVPrograms(ctx, from, to, station_rows, program_rows); !st) {
      return st;
    }
    count += static_cast<int64_t>(program_rows.size());
    // The same station comes back in block after block; the set counts it once for the log line.
    for (const store::TVStation& s : station_rows) channels.insert(s.number);
    if (!ctx.Sleep(opts_.block_pause)) return *ctx.Err();
  }
  if (report) report({.stage = "cleaning up", .done = blocks, .total = blocks});
  auto pruned = programs.PruneTVPrograms(ctx, opts_.now() - kKeep);
  if (!pruned) return std::unexpected(pruned.error());
  if (*pruned > 0) base::log::Info("pruned old guide programs", {{"programs", *pruned}});
  base::log::Info("guide data synced", {{"lineup", g.lineup_name},
                                        {"channels", static_cast<int64_t>(channels.size())},
                                        {"programs", count},
                                        {"days", g.days}});
  // Ready is recorded last, so a run that fails in any earlier step can't pass for a fresh guide.
  return store::Jobs(db_).SetJobState(ctx, kJobKind, kJobTarget, GuideVersion(g), "ready", count,
                                      std::nullopt);
}

}  // namespace kavrin::guide
