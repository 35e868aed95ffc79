// The pure rules of the run records: derived status, finish estimate, savings, operation keys,
// and the JSON forms.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "salverin/api/store/runs.h"

namespace salverin::api::store {

namespace {

// Writers of the forms below pass their times through here, so these share one text form. An
// optional time is tested by the caller first and handed over as a value.
void PutTime(nlohmann::ordered_json& j, const char* key, base::Time t) {
  j[key] = base::FormatRFC3339(t);
}

}  // namespace

// The run's own end state outranks its step: a succeeded run whose last step reads failed is still
// succeeded. Only a run in another state is judged by its step, and the clock matters only for an
// assigned or running step.
RunStatus DeriveRunStatus(std::string_view state, const std::optional<RunStep>& step,
                          base::Time now) {
  if (state == kRunFailed) return kStatusFailed;
  if (state == kRunCancelled) return kStatusCancelled;
  if (state == kRunSucceeded) return kStatusSucceeded;
  // A run marked running but without a step yet also lands here and shows as queued.
  if (!step) return kStatusQueued;
  const std::string& s = step->state;
  if (s == "failed") return kStatusFailed;
  // Tested before the silence check, so a step that waits long for an approval is never shown as
  // stalled.
  if (s == "awaiting_approval") return kStatusAwaitingReview;
  if (s == "assigned" || s == "running") {
    // The comparison is strict: silence of exactly kStallAfter still counts as live, and so does
    // an activity time later than now, since the difference is then negative.
    if (now - step->last_activity_at > kStallAfter) return kStatusStalled;
    return s == "assigned" ? kStatusStarting : kStatusRunning;
  }
  // Other step states end here, among them pending and succeeded, so a run between two steps reads
  // as queued.
  return kStatusQueued;
}

// An exact, case-sensitive match: an empty name or a capitalised one is refused.
bool ValidRunSection(std::string_view name) {
  return name == kSectionRunning || name == kSectionNeedsYou || name == kSectionQueued ||
         name == kSectionDone || name == kSectionFailed;
}

// Numbers the rows of each workflow and file from both ends: first_of_file is 1 on the oldest run,
// last_of_file is 1 on the newest, with id settling equal times. The text of also lands at the end
// of the WHERE clause as it is, so it must start with a space and its own AND, and must be SQL
// fixed by the caller. It acts before the numbering, so it also decides which run counts as first
// or last.
std::string SizedRunsOncePerFile(std::string_view also) {
  return "SELECT workflow_id, source_bytes, " + std::string(kSavedOutputBytes) +
         " AS counted_output, row_number() OVER (PARTITION BY workflow_id, file_id ORDER BY "
         "created_at, id) AS first_of_file, row_number() OVER (PARTITION BY workflow_id, file_id "
         "ORDER BY created_at DESC, id DESC) AS last_of_file FROM runs WHERE state = 'succeeded' "
         "AND source_bytes > 0 AND output_bytes > 0" +
         std::string(also);
}

// Works on a copy and leaves the sums it was called on alone. Sums of 1000 and 250 give 750 saved
// and 75 percent; an output larger than its source gives negative values in both.
SpaceSavings SpaceSavings::Finish() const {
  SpaceSavings s = *this;
  s.saved_bytes = s.source_bytes - s.output_bytes;
  // Without this case, zero source bytes would divide zero by zero and the percentage would not be
  // a number.
  s.percent = s.source_bytes > 0
                  ? static_cast<double>(s.saved_bytes) / static_cast<double>(s.source_bytes) * 100
                  : 0;
  return s;
}

// Assumes the remaining runs finish at the average pace so far: 2 finished in 100 seconds with 3
// remaining gives 100 / 2 * 3 = 150. Each early return leaves eta_seconds as it was, which is
// unset on a fresh record.
void JobDetail::FinishETA(base::Time now) {
  if (!started_at) return;
  // Failed and cancelled runs count towards the pace too. Runs under review are in neither sum.
  const int64_t finished = runs.succeeded + runs.failed + runs.cancelled;
  const int64_t remaining = runs.pending + runs.running;
  if (finished == 0 || remaining == 0) return;
  const double elapsed = std::chrono::duration<double>(now - *started_at).count();
  if (elapsed <= 0) return;
  // The cast cuts the fraction: 3 finished in 10 seconds with 1 remaining is 3.33, stored as 3.
  eta_seconds = static_cast<int64_t>(elapsed / static_cast<double>(finished) *
                                     static_cast<double>(remaining));
}

// Flattens the set into sorted "name@version" keys without repeats, so equal sets give equal
// lists. The order is that of text, not of numbers: "a@10" comes before "a@2".
std::vector<std::string> OperationKeys(const OperationSet& set) {
  std::vector<std::string> keys;
  for (const auto& [name, versions] : set) {
    if (name.empty()) continue;
    for (int64_t v : versions) {
      if (v > 0) keys.push_back(name + "@" + std::to_string(v));
    }
  }
  // The sort must come first, because unique only drops equal neighbours.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Reads the keys that OperationKeys writes. A bad element is skipped on its own and the rest still
// count; text that is no JSON array gives an empty set.
OperationSet OperationsFromKeys(std::string_view json) {
  OperationSet set;
  // With exceptions off, broken text parses to a discarded value, which fails the array test
  // below.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return set;
  for (const auto& e : j) {
    if (!e.is_string()) continue;
    const std::string& key = e.get_ref<const std::string&>();
    // The last @ divides the key, so a name may hold one itself: "a@b@2" is version 2 of "a@b".
    const size_t at = key.rfind('@');
    if (at == std::string::npos || at == 0) continue;
    const std::string_view digits = std::string_view(key).substr(at + 1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number must use up all the text after the @ and fit 64 bits. "x@v2" fails to parse,
    // while "x@-1" parses and is stopped by the sign test.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || v <= 0) {
      continue;
    }
    set[key.substr(0, at)].push_back(v);
  }
  // Versions are ordered as numbers here, and repeats stay: probe@3, probe@1, probe@1 gives 1, 1,
  // 3.
  for (auto& [name, versions] : set) std::sort(versions.begin(), versions.end());
  return set;
}

// The ordered form keeps keys as inserted, so the order of these lines is the order of the output.
void to_json(nlohmann::ordered_json& j, const RunStep& s) {
  j = nlohmann::ordered_json::object();
  if (!s.task_id.empty()) j["task_id"] = s.task_id;
  j["step_type"] = s.step_type;
  j["state"] = s.state;
  if (!s.worker_id.empty()) j["worker_id"] = s.worker_id;
  if (!s.progress_json.empty()) j["progress_json"] = s.progress_json;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.started_at) PutTime(j, "started_at", *s.started_at);
  PutTime(j, "last_activity_at", s.last_activity_at);
}

// Steps are of 1000, not 1024. The unit is chosen before rounding, so 999999 reads "1000 KB" and
// not "1.0 MB".
std::string HumanBytes(int64_t n) {
  static constexpr std::array<const char*, 6> kUnits = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  size_t i = 0;
  auto v = static_cast<double>(n);
  // Stops at the last unit, so larger counts just get more digits. A negative count never enters
  // the loop and prints as plain bytes.
  while (v >= 1000 && i + 1 < kUnits.size()) {
    v /= 1000;
    ++i;
  }
  if (i == 0) return fmt::format("{} bytes", n);
  if (v < 10) return fmt::format("{:.1f} {}", v, kUnits[i]);
  // Halves round up: 12.5 GB reads "13 GB", where a plain "{:.0f}" would round to the even 12.
  return fmt::format("{} {}", static_cast<int64_t>(std::floor(v + 0.5)), kUnits[i]);
}

// Runs in two passes, since whether any size may be shortened depends on all of them: first the
// sizes are collected, then the text is rebuilt around them.
std::string PlainKeptReason(std::string_view reason) {
  constexpr std::string_view kOwn = "kept original: ";
  if (reason.starts_with(kOwn)) reason.remove_prefix(kOwn.size());
  constexpr std::string_view kBytes = " bytes";
  // The sizes and where each stands: [start, end) of its digits and unit.
  struct Size {
    size_t start, end;
    int64_t n;
  };
  std::vector<Size> sizes;
  for (size_t at = reason.find(kBytes); at != std::string_view::npos;
       at = reason.find(kBytes, at + kBytes.size())) {
    size_t start = at;
    while (start > 0 && reason[start - 1] >= '0' && reason[start - 1] <= '9') --start;
    // Skips a unit with no digits right before it, and digits that end a word or a decimal: in
    // "1.5 bytes" the walk stops at the 5 and finds the point. The cast is needed because isalnum
    // is undefined for negative char values.
    if (start == at || (start > 0 && (std::isalnum(static_cast<unsigned char>(reason[start - 1])) ||
                                      reason[start - 1] == '.'))) {
      continue;
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(reason.data() + start, reason.data() + at, n);
    // A number too large for 64 bits stays in the text as written.
    if (ec != std::errc{} || p != reason.data() + at) continue;
    sizes.push_back({start, at + kBytes.size(), n});
  }
  // "1.0 MB is not smaller than 1.0 MB" says nothing: sizes that read alike stay exact.
  bool alike = false;
  for (size_t a = 0; a < sizes.size() && !alike; ++a) {
    for (size_t b = a + 1; b < sizes.size(); ++b) {
      // Equal counts may read alike, as nothing is lost. 1000500 and 1000400 both read "1.0 MB",
      // and one such pair keeps every size in the sentence exact.
      if (sizes[a].n != sizes[b].n && HumanBytes(sizes[a].n) == HumanBytes(sizes[b].n)) {
        alike = true;
        break;
      }
    }
  }
  std::string out;
  size_t from = 0;
  // The sizes stand in text order and never overlap, so copying the gap before each one and the
  // tail after the last rebuilds the sentence.
  for (const Size& s : sizes) {
    out.append(reason.substr(from, s.start - from));
    out += alike ? fmt::format("{} bytes", s.n) : HumanBytes(s.n);
    from = s.end;
  }
  out.append(reason.substr(from));
  return out;
}

void to_json(nlohmann::ordered_json& j, const Run& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["job_id"] = r.job_id;
  j["workflow_id"] = r.workflow_id;
  j["file_id"] = r.file_id;
  j["src_path"] = r.src_path;
  if (!r.dst_path.empty()) j["dst_path"] = r.dst_path;
  j["source_bytes"] = r.source_bytes;
  j["output_bytes"] = r.output_bytes;
  j["state"] = r.state;
  PutTime(j, "created_at", r.created_at);
  PutTime(j, "updated_at", r.updated_at);
  j["vmaf_sampled"] = r.vmaf_sampled;
  if (r.vmaf_score) j["vmaf_score"] = *r.vmaf_score;
  if (r.vmaf_min) j["vmaf_min"] = *r.vmaf_min;
  if (!r.vmaf_error.empty()) j["vmaf_error"] = r.vmaf_error;
  if (!r.outcome.empty()) j["outcome"] = r.outcome;
  if (!r.outcome_reason.empty()) {
    // Only a kept original's reason is reworded; other outcomes pass theirs on word for word.
    j["outcome_reason"] =
        r.outcome == "kept_original" ? PlainKeptReason(r.outcome_reason) : r.outcome_reason;
  }
  j["status"] = r.status;
  if (r.current_step) j["current_step"] = *r.current_step;
  if (!r.library_id.empty()) j["library_id"] = r.library_id;
  if (r.position != 0) j["position"] = r.position;
  if (!r.failure_category.empty()) j["failure_category"] = r.failure_category;
}

void to_json(nlohmann::ordered_json& j, const RunRecoveryEvent& e) {
  j = nlohmann::ordered_json{{"id", e.id},
                             {"run_id", e.run_id},
                             {"worker_id", e.worker_id},
                             {"reason", e.reason},
                             {"attempt", e.attempt}};
  PutTime(j, "created_at", e.created_at);
}

void to_json(nlohmann::ordered_json& j, const StepAttempt& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["task_id"] = a.task_id;
  if (!a.run_id.empty()) j["run_id"] = a.run_id;
  j["step_type"] = a.step_type;
  j["node_id"] = a.node_id;
  j["attempt"] = a.attempt;
  j["state"] = a.state;
  if (!a.worker_id.empty()) j["worker_id"] = a.worker_id;
  if (!a.error.empty()) j["error"] = a.error;
  j["reason"] = a.reason;
  if (a.started_at) PutTime(j, "started_at", *a.started_at);
  PutTime(j, "ended_at", a.ended_at);
}

// Writes the fields as they stand, so Finish has to run first for the saved bytes and the
// percentage to match the sums.
void to_json(nlohmann::ordered_json& j, const SpaceSavings& s) {
  j = nlohmann::ordered_json{{"runs", s.runs},
                             {"source_bytes", s.source_bytes},
                             {"output_bytes", s.output_bytes},
                             {"saved_bytes", s.saved_bytes},
                             {"percent_reduction", s.percent}};
}

void to_json(nlohmann::ordered_json& j, const VMAFSummary& v) {
  j = nlohmann::ordered_json{{"sampled", v.sampled}, {"scored", v.scored}};
  if (v.mean) j["mean"] = *v.mean;
  if (v.min) j["min"] = *v.min;
}

void to_json(nlohmann::ordered_json& j, const JobDetail& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  j["workflow_id"] = d.workflow_id;
  if (!d.scan_id.empty()) j["scan_id"] = d.scan_id;
  PutTime(j, "triggered_at", d.triggered_at);
  j["file_count"] = d.file_count;
  PutTime(j, "created_at", d.created_at);
  j["runs"] = nlohmann::ordered_json{{"total", d.runs.total},     {"pending", d.runs.pending},
                                     {"running", d.runs.running}, {"succeeded", d.runs.succeeded},
                                     {"failed", d.runs.failed},   {"cancelled", d.runs.cancelled},
                                     {"review", d.runs.review}};
  j["savings"] = d.savings;
  j["vmaf"] = d.vmaf;
  if (d.started_at) PutTime(j, "started_at", *d.started_at);
  // Present only once an estimate was set, for example by FinishETA; the writer computes none
  // itself.
  if (d.eta_seconds) j["eta_seconds"] = *d.eta_seconds;
}

void to_json(nlohmann::ordered_json& j, const QueueCounts& c) {
  j = nlohmann::ordered_json{{"running", c.running},
                             {"stalled", c.stalled},
                             {"awaiting_review", c.awaiting_review},
                             {"waiting", c.waiting},
                             {"failed", c.failed}};
}

}  // namespace salverin::api::store
