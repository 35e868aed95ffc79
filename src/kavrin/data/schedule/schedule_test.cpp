/*
 * Checks the schedule rules at fixed times against default settings and a plain library, changing
 * one thing at a time. Reasons and error messages are compared word for word, so rewording one in
 * the code means changing it here too.
 */
#include "kavrin/data/schedule/schedule.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::schedule {
namespace {

using namespace std::chrono_literals;

// The 6 hours become the server-wide scan interval that the ScanDue test counts with.
settings::Settings Doc() { return settings::Defaults(6h); }

store::Library Lib() {
  store::Library l;
  l.name = "Films";
  return l;
}

// A time on 3 June 2024 in UTC. The date falls in summer time, which matters for the New York
// test.
base::Time At(int h, int m) {
  return date::sys_days(date::year(2024) / 6 / 3) + std::chrono::hours(h) + std::chrono::minutes(m);
}

TEST(Decide, ReasonsWordForWord) {
  settings::Settings s = Doc();
  // This window runs over midnight, so 23:00 lies inside it and 12:00 outside.
  s.schedule.previews = {"window", "22:00", "06:00"};
  s.schedule.scan = {"off", "", ""};
  s.intros.detect = false;

  store::Library lib = Lib();
  EXPECT_EQ(Decide("previews", At(12, 0), s, lib),
            (Decision{false, "global", "window", "22:00", "06:00",
                      "previews waits for its 22:00\u201306:00 window"}));
  EXPECT_EQ(Decide("previews", At(23, 0), s, lib),
            (Decision{true, "global", "window", "22:00", "06:00", ""}));
  EXPECT_EQ(Decide("scan", At(12, 0), s, lib).reason, "scan is off for Films");
  EXPECT_EQ(Decide("intros", At(12, 0), s, lib).reason,
            "intro detection is turned off in settings");

  // Each case turns off one switch and names the reason that must follow.
  struct Case {
    std::string job;
    std::function<void(settings::Settings&)> off;
    std::string reason;
  } switches[] = {
      {"credits", [](auto& d) { d.analysis.credits = false; },
       "credits detection is turned off in settings"},
      {"chapters", [](auto& d) { d.analysis.chapters = false; },
       "chapter generation is turned off in settings"},
      {"previews", [](auto& d) { d.previews.enabled = false; },
       "previews are turned off in settings"},
      {"subtitles", [](auto& d) { d.subtitles.pre_extract = false; },
       "subtitle pre-extraction is turned off in settings"},
      {"thumbnails", [](auto& d) { d.analysis.thumbnails = false; },
       "thumbnail generation is turned off in settings"},
  };
  for (const auto& c : switches) {
    // A new document for each case keeps the switches turned off earlier from adding up.
    settings::Settings d = Doc();
    c.off(d);
    Decision got = Decide(c.job, At(12, 0), d, lib);
    EXPECT_FALSE(got.allowed) << c.job;
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_TRUE(Excluded(c.job, d, lib)) << c.job;
  }

  // At 23:00 the previews window is open and intro detection is off, yet each job gives the same
  // reason, because a disabled library is tested first.
  lib.enabled = false;
  for (std::string_view job : settings::kScheduledJobs) {
    EXPECT_EQ(Decide(job, At(23, 0), s, lib).reason, "library is disabled");
    EXPECT_TRUE(Excluded(job, s, lib));
  }
  EXPECT_EQ(Decide("keyframes", At(1, 0), s, lib).reason, "library is disabled");
}

TEST(Decide, LibraryOverride) {
  settings::Settings s = Doc();
  store::Library lib = Lib();
  lib.options.jobs["previews"] = {"off", "", ""};
  // Times without a mode are no override, so the scan decision below comes from the global window.
  lib.options.jobs["scan"] = {"", "01:00", "02:00"};
  Decision d = Decide("previews", At(12, 0), s, lib);
  EXPECT_EQ(d.source, "library");
  EXPECT_EQ(d.reason, "previews is off for Films");
  EXPECT_TRUE(Excluded("previews", s, lib));
  EXPECT_EQ(Decide("scan", At(12, 0), s, lib), (Decision{true, "global", "always", "", "", ""}));
  EXPECT_FALSE(Excluded("scan", s, lib));
  // A kind outside the scheduled list is allowed here, having neither a switch nor an override.
  EXPECT_TRUE(Decide("keyframes", At(12, 0), s, lib).allowed);

  nlohmann::json j = d;
  // Plain json sorts its keys, so allowed comes first and source last; the empty start and end are
  // left out.
  EXPECT_EQ(
      j.dump(),
      R"({"allowed":false,"mode":"off","reason":"previews is off for Films","source":"library"})");
}

TEST(Decide, WindowInAnotherZone) {
  settings::Settings s = Doc();
  s.schedule.timezone = "America/New_York";
  // New York is four hours behind UTC in June, so the window opens at 05:00 UTC. The start minute
  // belongs to the window, while 04:59 UTC is 00:59 there and too early.
  s.schedule.scan = {"window", "01:00", "05:00"};
  store::Library lib = Lib();
  EXPECT_TRUE(Decide("scan", At(5, 0), s, lib).allowed);  // 01:00 EDT
  EXPECT_FALSE(Decide("scan", At(4, 59), s, lib).allowed);
}

TEST(ScanDue, Intervals) {
  settings::Settings s = Doc();
  store::Library lib = Lib();
  base::Time now = At(12, 0);
  EXPECT_TRUE(ScanDue(now, s, lib));
  // 5 hours 59 minutes ago, one minute short of the 6-hour interval.
  lib.scanned_at = now - (6h - 1min);
  EXPECT_FALSE(ScanDue(now, s, lib));
  lib.scanned_at = now - 6h;
  EXPECT_TRUE(ScanDue(now, s, lib));
  lib.options.scan_interval_hours = 0;
  EXPECT_FALSE(ScanDue(now, s, lib));
  // Never scanned would normally mean due, but the interval of 0 set above still wins.
  lib.scanned_at.reset();
  EXPECT_FALSE(ScanDue(now, s, lib));
  lib.options.scan_interval_hours = 1;
  // One hour is enough because the library's own interval replaces the server's 6 hours.
  lib.scanned_at = now - 1h;
  EXPECT_TRUE(ScanDue(now, s, lib));
  // The interval has passed, but a schedule that is off refuses the scan before the interval is
  // looked at.
  s.schedule.scan = {"off", "", ""};
  EXPECT_FALSE(ScanDue(now, s, lib));
}

TEST(Validate, Options) {
  // Gives the error's text, or an empty string when the options pass.
  auto msg = [](const store::LibraryOptions& o) {
    auto st = Validate(o);
    return st ? std::string() : st.error().Message();
  };
  store::LibraryOptions o;
  EXPECT_EQ(msg(o), "");
  o.scan_interval_hours = 721;
  EXPECT_EQ(msg(o), "scan interval must be between 0 and 720 hours");
  o.scan_interval_hours = -1;
  EXPECT_EQ(msg(o), "scan interval must be between 0 and 720 hours");
  // Validate stops at the first failure, so each part is made valid before the next one is broken.
  // This also shows that 720 itself is accepted.
  o.scan_interval_hours = 720;
  o.metadata = store::MetadataOptions{"imdb", std::nullopt};
  EXPECT_EQ(msg(o), "unknown metadata agent \"imdb\"");
  o.metadata->agent = "local";
  o.jobs["keyframes"] = {"always", "", ""};
  EXPECT_EQ(msg(o), "unknown background job \"keyframes\"");
  o.jobs.clear();
  // An override with an empty mode is valid and leaves the global window in force.
  o.jobs["intros"] = {"", "", ""};
  EXPECT_EQ(msg(o), "");
  o.jobs["intros"] = {"window", "25:00", "01:00"};
  EXPECT_EQ(msg(o), "intros schedule: time \"25:00\" must be HH:MM");
}

}  // namespace
}  // namespace kavrin::schedule
