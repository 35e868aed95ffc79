/*
 * Decides whether a background job may run for a library by picking one window and then testing
 * the library, the job's master switch and the clock, in that order. Decide reports the first
 * obstacle as text, Excluded asks the same without the time, and ScanDue adds the scan interval on
 * top of Decide. Validate checks the library options that the others read.
 */
#include "kavrin/data/schedule/schedule.h"

#include <nlohmann/json.hpp>

namespace kavrin::schedule {

namespace {

struct Chosen {
  settings::Window window;
  std::string source;
};

Chosen Choose(std::string_view job, const settings::Settings& s, const store::Library& lib) {
  auto it = lib.options.jobs.find(std::string(job));
  // An override counts only if it has a mode. One with times but an empty mode is ignored, and the
  // global window applies.
  if (it != lib.options.jobs.end() && !it->second.mode.empty()) {
    return {{it->second.mode, it->second.start, it->second.end}, "library"};
  }
  return {s.schedule.Window(job), "global"};
}

// The master switch of a job kind and the reason given when it is off; kinds without a switch
// are always on.
struct Switch {
  bool on = true;
  std::string_view reason;
};

// Kinds not named here, such as scan, fall through to the default Switch, which is on.
Switch MasterSwitch(std::string_view job, const settings::Settings& s) {
  if (job == "intros") return {s.intros.detect, "intro detection is turned off in settings"};
  if (job == "credits") return {s.analysis.credits, "credits detection is turned off in settings"};
  if (job == "chapters") {
    return {s.analysis.chapters, "chapter generation is turned off in settings"};
  }
  if (job == "previews") return {s.previews.enabled, "previews are turned off in settings"};
  if (job == "subtitles") {
    return {s.subtitles.pre_extract, "subtitle pre-extraction is turned off in settings"};
  }
  if (job == "thumbnails") {
    return {s.analysis.thumbnails, "thumbnail generation is turned off in settings"};
  }
  return {};
}

}  // namespace

void to_json(nlohmann::json& j, const Decision& d) {
  j = nlohmann::json::object();
  j["allowed"] = d.allowed;
  j["source"] = d.source;
  j["mode"] = d.mode;
  if (!d.start.empty()) j["start"] = d.start;
  if (!d.end.empty()) j["end"] = d.end;
  if (!d.reason.empty()) j["reason"] = d.reason;
}

Decision Decide(std::string_view job, base::Time t, const settings::Settings& s,
                const store::Library& lib) {
  // Chosen before any test, so a refusal still reports the source and window that apply.
  Chosen c = Choose(job, s, lib);
  Decision d{false, c.source, c.window.mode, c.window.start, c.window.end, ""};
  if (!lib.enabled) {
    d.reason = "library is disabled";
    return d;
  }
  if (Switch sw = MasterSwitch(job, s); !sw.on) {
    d.reason = std::string(sw.reason);
    return d;
  }
  // The window's times are read in the schedule's time zone, not in that of t.
  if (c.window.Open(t, s.schedule.Location())) {
    d.allowed = true;
    return d;
  }
  if (c.window.mode == "off") {
    d.reason = fmt::format("{} is off for {}", job, lib.name);
  } else {
    d.reason = fmt::format("{} waits for its {}\u2013{} window", job, c.window.start, c.window.end);
  }
  return d;
}

bool Excluded(std::string_view job, const settings::Settings& s, const store::Library& lib) {
  if (!lib.enabled || !MasterSwitch(job, s).on) return true;
  return Choose(job, s, lib).window.mode == "off";
}

bool ScanDue(base::Time t, const settings::Settings& s, const store::Library& lib) {
  if (!Decide("scan", t, s, lib).allowed) return false;
  // A library value wins whenever it is set, even when it is 0; only an unset one falls back to
  // the server's interval.
  base::Duration interval =
      lib.options.scan_interval_hours
          ? base::Duration(std::chrono::hours(*lib.options.scan_interval_hours))
          : base::Duration(s.library.IndexInterval());
  // Tested before scanned_at, so an interval of 0 stops even the first scan of a library.
  if (interval <= base::Duration::zero()) return false;
  if (!lib.scanned_at) return true;
  // Due as soon as the full interval has passed: with 6 hours, a scan exactly 6 hours old is due
  // and one of 5:59 is not.
  return t - *lib.scanned_at >= interval;
}

base::Status Validate(const store::LibraryOptions& opts) {
  // Both ends are allowed: 0 switches interval scans off, and 720 hours is 30 days.
  if (opts.scan_interval_hours &&
      (*opts.scan_interval_hours < 0 || *opts.scan_interval_hours > 720)) {
    return base::Error("scan interval must be between 0 and 720 hours");
  }
  std::string agent = opts.Agent();
  // An empty agent passes.
  if (!agent.empty() && agent != "kavrin" && agent != "kavrin-own" && agent != "local") {
    return base::Errorf("unknown metadata agent {}", base::Quote(agent));
  }
  for (const auto& [job, o] : opts.jobs) {
    if (std::ranges::find(settings::kScheduledJobs, job) == settings::kScheduledJobs.end()) {
      return base::Errorf("unknown background job {}", base::Quote(job));
    }
    settings::Window w{o.mode, o.start, o.end};
    if (auto st = w.Validate(job, true); !st) return st;
  }
  return base::Ok();
}

}  // namespace kavrin::schedule
