/*
 * Turns unchecked sources into queued check steps and finished steps into stored health records.
 * Maintain does the first half: it needs a present worker that offers the check and room below the
 * limit, then builds one step per file and submits them together. StepFinished does the second
 * half when the queue reports a check done. The external id links the two passes: the prefix
 * written into each step is also the one given to the store when it lists unchecked files.
 */
#include "salverin/api/health/health.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/log.h"
#include "base/path.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::health {

namespace {

constexpr char kRulesSource[] = "rules";

int64_t Count(const nlohmann::json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end()) return 0;
  int64_t n = 0;
  if (it->is_number_integer()) {
    n = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    // Casting a double outside the int64_t range is undefined, so the ends are cut off first, just
    // inside 2^63 (about 9.22e18). A count of 9.3e18 becomes INT64_MAX, and 1234.9 is cut to 1234
    // below.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return 0;
    n = static_cast<int64_t>(d);
  }
  return n < 0 ? 0 : n;
}

// Unlike Count this keeps fractions and negative values; a missing, non-numeric or non-finite
// value is 0.
double Seconds(const nlohmann::json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  return std::isfinite(d) ? d : 0;
}

std::string Base(std::string_view rel) {
  size_t slash = rel.find_last_of('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Back jumps plus gaps, held at the largest count instead of overflowing.
int64_t Jumps(const store::FileHealth& h) {
  // The subtraction cannot overflow because Count never returns a negative number of gaps. Adding
  // first and comparing afterwards would overflow.
  return h.back_jumps > INT64_MAX - h.gaps ? INT64_MAX : h.back_jumps + h.gaps;
}

}  // namespace

std::string ExternalIDPrefix() { return fmt::format("health:v{}:", kOpVersion); }

queue::Step SourceHealthStep(const store::File& f, std::string_view root) {
  // Versions below 1 count as 1, here and in HealthFromResult, so the step and its record agree.
  const int64_t cv = std::max<int64_t>(1, f.content_version);
  queue::Step s;
  s.source = kRulesSource;
  s.step_type = kStepType;
  s.op_version = kOpVersion;
  s.slot = "light";
  s.priority = kPriority;
  // File a at content version 1 gives "health:v1:a:c1"; new content or a new kOpVersion gives a
  // new id.
  s.external_id = fmt::format("{}{}:c{}", ExternalIDPrefix(), f.id, cv);
  s.title = "Check source: " + Base(f.rel_path);
  s.src_path = pathmap::Join(root, f.rel_path);
  s.group = s.external_id;
  s.annotations.file_id = f.id;
  s.annotations.content_version = cv;
  return s;
}

store::FileHealth HealthFromResult(const store::Task& task, const nlohmann::json& result,
                                   base::Time now) {
  // Anything but an object, including text that failed to parse, is read as an empty object, so
  // its counts are 0.
  const nlohmann::json r = result.is_object() ? result : nlohmann::json::object();
  store::FileHealth h;
  h.file_id = task.file_id;
  h.content_version = std::max<int64_t>(1, task.content_version);
  h.op_version = std::max<int64_t>(1, task.op_version);
  h.packets = Count(r, "packets");
  h.back_jumps = Count(r, "back_jumps");
  h.gaps = Count(r, "gaps");
  h.corrupt = Count(r, "corrupt");
  h.first_s = Seconds(r, "first_s");
  h.last_s = Seconds(r, "last_s");
  h.task_id = task.id;
  h.checked_at = now;
  // The two measures are not added together: 6 back jumps and 4 gaps reach 10, but 5 and 4 with 9
  // corrupt packets do not.
  h.damaged = Jumps(h) >= kDamageThreshold || h.corrupt >= kDamageThreshold;
  return h;
}

int64_t SourceHealth::Maintain(const base::Context& ctx, base::Time now) {
  if (!st_.file_health || !st_.workers || !st_.libraries || !queue_) return 0;
  auto workers = st_.workers->List(ctx);
  if (!workers) {
    base::log::Warn("source health: list workers", {{"error", workers.error().Message()}});
    return 0;
  }
  bool offered = false;
  for (const store::Worker& w : *workers) {
    // A worker seen exactly kPresent ago still counts.
    if (now - w.last_seen_at > kPresent) continue;
    auto it = w.operations.find(kStepType);
    if (it == w.operations.end()) continue;
    for (int64_t v : it->second) offered = offered || v == kOpVersion;
  }
  if (!offered) return 0;
  auto open = st_.file_health->Unfinished(ctx, kStepType);
  if (!open) {
    base::log::Warn("source health", {{"error", open.error().Message()}});
    return 0;
  }
  if (*open >= kMaxQueued) return 0;
  // Asks only for the room that is left: with 48 checks open, at most 2 files.
  auto files =
      st_.file_health->ListUnchecked(ctx, kOpVersion, ExternalIDPrefix(), "", kMaxQueued - *open);
  if (!files) {
    base::log::Warn("source health", {{"error", files.error().Message()}});
    return 0;
  }
  if (files->empty()) return 0;
  std::map<std::string, std::optional<std::string>> roots;  // by library id; none: skipped
  std::vector<queue::Step> steps;
  for (const store::File& f : *files) {
    auto it = roots.find(f.library_id);
    // Each library is looked up once per pass. A failed lookup is remembered as an empty root too,
    // so its other files are skipped without asking again.
    if (it == roots.end()) {
      std::optional<std::string> root;
      auto lib = st_.libraries->GetByID(ctx, f.library_id);
      if (lib && *lib) root = pathmap::Join(media_root_, (*lib)->path);
      it = roots.emplace(f.library_id, root).first;
    }
    if (!it->second) continue;
    steps.push_back(SourceHealthStep(f, *it->second));
  }
  if (steps.empty()) return 0;
  const int64_t count = static_cast<int64_t>(steps.size());
  auto submitted = queue_->Submit(ctx, steps);
  if (!submitted) {
    base::log::Warn("submit source health checks",
                    {{"count", count}, {"error", submitted.error().Message()}});
    return 0;
  }
  base::log::Info("source health checks queued", {{"count", count}});
  return count;
}

void SourceHealth::StepFinished(const base::Context& ctx, const queue::Event& e) {
  if (e.step.step_type != kStepType || e.reason != queue::kReasonFinished ||
      e.step.file_id.empty() || !st_.file_health) {
    return;
  }
  if (e.state != store::kStateSucceeded) {
    base::log::Warn("source health check failed",
                    {{"file_id", e.step.file_id}, {"path", e.step.src_path}, {"error", e.error}});
    return;
  }
  // With exceptions off, bad JSON gives a discarded value, which HealthFromResult treats as no
  // object.
  nlohmann::json result = nlohmann::json::parse(e.result, nullptr, /*allow_exceptions=*/false);
  store::FileHealth h = HealthFromResult(e.step, result, now_());
  if (auto st = st_.file_health->Upsert(ctx, h); !st) {
    base::log::Error("record source health",
                     {{"file_id", h.file_id}, {"error", st.error().Message()}});
    return;
  }
  if (h.damaged) {
    base::log::Info("source damaged", {{"file_id", h.file_id},
                                       {"path", e.step.src_path},
                                       {"jumps", Jumps(h)},
                                       {"corrupt", h.corrupt},
                                       {"first_s", h.first_s},
                                       {"last_s", h.last_s}});
  }
}

}  // namespace salverin::api::health
