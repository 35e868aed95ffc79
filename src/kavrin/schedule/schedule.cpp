/*
 * Decides whether a background job may run for a library at a given time, and why not. Decide,
 * Excluded and ScanDue share one base: Choose picks the window and MasterSwitch the job's global
 * switch. ScanDue adds the scan interval on top of Decide, while Validate checks a library's
 * options on their own.
 */
#include "kavrin/schedule/schedule.h"

#include <nlohmann/json.hpp>

namespace kavrin::schedule {

namespace {

struct Chosen {
  settings::Window window;
  std::string source;
};

// A library's entry with a Mode replaces the global window as a whole; its Start and End are never
// mixed with the global ones. An empty Mode means the global window applies.
Chosen Choose(std::string_view job, const settings::Settings& s, const store::Library& lib) {
  auto it = lib.Options.Jobs.find(std::string(job));
  if (it != lib.Options.Jobs.end() && !it->second.Mode.empty()) {
    return {{it->second.Mode, it->second.Start, it->second.End}, "library"};
  }
  return {s.Schedule.Window(job), "global"};
}

// The master switch of a job kind and the reason given when it is off; kinds without a switch
// are always on.
struct Switch {
  bool on = true;
  std::string_view reason;
};

Switch MasterSwitch(std::string_view job, const settings::Settings& s) {
  if (job == "intros") return {s.Intros.Detect, "intro detection is turned off in settings"};
  if (job == "credits") return {s.Analysis.Credits, "credits detection is turned off in settings"};
  if (job == "chapters") {
    return {s.Analysis.Chapters, "chapter generation is turned off in settings"};
  }
  if (job == "previews") return {s.Previews.Enabled, "previews are turned off in settings"};
  if (job == "subtitles") {
    return {s.Subtitles.PreExtract, "subtitle pre-extraction is turned off in settings"};
  }
  if (job == "thumbnails") {
    return {s.Analysis.Thumbnails, "thumbnail generation is turned off in settings"};
  }
  // The "scan" job of ScanDue ends here, so just the library's state and the window can hold it
  // back.
  return {};
}

}  // namespace

// Start, end and reason are left out when empty, so readers must treat them as optional.
void to_json(nlohmann::json& j, const Decision& d) {
  j = nlohmann::json::object();
  j["allowed"] = d.Allowed;
  j["source"] = d.Source;
  j["mode"] = d.Mode;
  if (!d.Start.empty()) j["start"] = d.Start;
  if (!d.End.empty()) j["end"] = d.End;
  if (!d.Reason.empty()) j["reason"] = d.Reason;
}

// The first obstacle gives the reason: disabled library, then master switch, then window. Source
// and window are filled in even when the job is refused.
Decision Decide(std::string_view job, base::Time t, const settings::Settings& s,
                const store::Library& lib) {
  Chosen c = Choose(job, s, lib);
  Decision d{false, c.source, c.window.Mode, c.window.Start, c.window.End, ""};
  if (!lib.Enabled) {
    d.Reason = "library is disabled";
    return d;
  }
  if (Switch sw = MasterSwitch(job, s); !sw.on) {
    d.Reason = std::string(sw.reason);
    return d;
  }
  if (c.window.Open(t, s.Schedule.Location())) {
    d.Allowed = true;
    return d;
  }
  if (c.window.Mode == "off") {
    d.Reason = fmt::format("{} is off for {}", job, lib.Name);
  } else {
    d.Reason = fmt::format("{} waits for its {}\u2013{} window", job, c.window.Start, c.window.End);
  }
  return d;
}

// Takes no time: true means the job can't run at any hour, whereas a window that is merely closed
// now doesn't exclude it.
bool Excluded(std::string_view job, const settings::Settings& s, const store::Library& lib) {
  if (!lib.Enabled || !MasterSwitch(job, s).on) return true;
  return Choose(job, s, lib).window.Mode == "off";
}

bool ScanDue(base::Time t, const settings::Settings& s, const store::Library& lib) {
  if (!Decide("scan", t, s, lib).Allowed) return false;
  // A library's own interval wins even when it is 0, which turns its timed scans off below.
  base::Duration interval = lib.Options.ScanIntervalHours
                                ? base::Duration(std::chrono::hours(*lib.Options.ScanIntervalHours))
                                : base::Duration(s.Library.IndexInterval());
  if (interval <= base::Duration::zero()) return false;
  // A library never scanned is due at once. Otherwise, with a 6-hour interval, a scan at 08:00
  // makes the next one due from 14:00 on.
  if (!lib.ScannedAt) return true;
  return t - *lib.ScannedAt >= interval;
}

base::Status Validate(const store::LibraryOptions& opts) {
  // Zero is accepted because ScanDue reads it as no timed scans; 720 hours are 30 days.
  if (opts.ScanIntervalHours && (*opts.ScanIntervalHours < 0 || *opts.ScanIntervalHours > 720)) {
    return base::Error("scan interval must be between 0 and 720 hours");
  }
  std::string agent = opts.Agent();
  if (!agent.empty() && agent != "kavrin" && agent != "kavrin-own" && agent != "local") {
    return base::Errorf("unknown metadata agent {}", base::Quote(agent));
  }
  for (const auto& [job, o] : opts.Jobs) {
    if (std::ranges::find(settings::kScheduledJobs, job) == settings::kScheduledJobs.end()) {
      return base::Errorf("unknown background job {}", base::Quote(job));
    }
    settings::Window w{o.Mode, o.Start, o.End};
    // Stops at the first job whose window fails and passes that error on.
    if (auto st = w.validate(job, true); !st) return st;
  }
  return base::Ok();
}

}  // namespace kavrin::schedule
