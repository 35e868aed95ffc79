// The pure rules of the store's records: derived run status, the job's finish estimate,
// savings, operation keys, the weekly schedule and the availability verdict.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/library.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/store.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::store {
namespace {

using std::chrono::seconds;

using testing::At;

// A kept original's reason reads once, with sizes as the pages write them.
TEST(PlainKeptReasonTest, Table) {
  // Each row gives the stored reason and the exact sentence expected. In the second row 950 stays
  // in bytes while 1000 becomes "1.0 KB"; the two read differently, so shortening is allowed. In
  // the third, 65536 is 65.536 KB and rounds to 66. The rows without the prefix or without sizes
  // show that such text comes back unchanged.
  struct Case {
    const char* reason;
    const char* want;
  } cases[] = {
      {"kept original: the result (2163030 bytes) is not smaller than the original (1966242 "
       "bytes)",
       "the result (2.2 MB) is not smaller than the original (2.0 MB)"},
      {"kept original: the result (950 bytes) is not 10% smaller than the original (1000 bytes)",
       "the result (950 bytes) is not 10% smaller than the original (1.0 KB)"},
      {"kept original: the result (40000 bytes) is a tiny film's, under the 65536 bytes a "
       "replacement needs",
       "the result (40 KB) is a tiny film's, under the 66 KB a replacement needs"},
      // Sizes the pages would write alike stay exact.
      {"kept original: the result (1000500 bytes) is not smaller than the original (1000400 "
       "bytes)",
       "the result (1000500 bytes) is not smaller than the original (1000400 bytes)"},
      {"kept original: the result scores 85.00 (VMAF), below the rule's floor of 90",
       "the result scores 85.00 (VMAF), below the rule's floor of 90"},
      {"the result was larger", "the result was larger"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainKeptReason(c.reason), c.want) << c.reason;
  EXPECT_EQ(HumanBytes(163000), "163 KB");
  EXPECT_EQ(HumanBytes(999), "999 bytes");
  // 12.5 lies exactly on the half, which pins rounding up rather than to the even number.
  EXPECT_EQ(HumanBytes(12'500'000'000), "13 GB");

  // The same rule seen through the JSON form of a run, where the outcome decides whether it
  // applies.
  store::Run kept;
  kept.outcome = "kept_original";
  kept.outcome_reason = cases[0].reason;
  EXPECT_EQ(nlohmann::ordered_json(kept)["outcome_reason"], cases[0].want);
  store::Run other = kept;
  // With any outcome but "kept_original" the same text must keep its prefix and its raw byte
  // counts.
  other.outcome = "skipped_collision";
  EXPECT_EQ(nlohmann::ordered_json(other)["outcome_reason"], cases[0].reason);
}

TEST(DeriveRunStatusTest, Table) {
  const base::Time now = At("2025-03-01T12:00:00Z");
  // Builds a step whose last activity lies silent_s seconds before the fixed now, so the rows can
  // sit right at the stall limit without reading a real clock.
  auto step = [&](const char* state, int silent_s) {
    RunStep s;
    s.state = state;
    s.last_activity_at = now - seconds(silent_s);
    return std::optional<RunStep>(s);
  };
  // The first three rows pair a finished run with a step that says otherwise, and the run must
  // win. Silence of 60 seconds is still starting and 61 is stalled, which pins the strict
  // comparison. The rows with 500 seconds show that a step awaiting approval or still pending does
  // not stall, however long it is silent.
  struct Case {
    const char* run_state;
    std::optional<RunStep> step;
    const char* want;
  } cases[] = {
      {"succeeded", step("failed", 0), "succeeded"},
      {"cancelled", step("running", 0), "cancelled"},
      {"failed", step("succeeded", 0), "failed"},
      {"running", std::nullopt, "queued"},
      {"running", step("failed", 0), "failed"},
      {"running", step("awaiting_approval", 500), "awaiting_review"},
      {"running", step("assigned", 61), "stalled"},
      {"running", step("assigned", 60), "starting"},
      {"running", step("running", 59), "running"},
      {"running", step("running", 61), "stalled"},
      {"pending", step("pending", 500), "queued"},
      {"running", step("succeeded", 0), "queued"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveRunStatus(c.run_state, c.step, now), c.want)
        << c.run_state << " / " << (c.step ? c.step->state : "no step");
  }
}

TEST(RunSectionTest, Valid) {
  for (const char* name : {"running", "needs_you", "queued", "done", "failed"}) {
    EXPECT_TRUE(ValidRunSection(name)) << name;
  }
  // The match is case-sensitive, and "stalled" is a status that a run can have but not a section
  // name.
  for (const char* name : {"", "Running", "stalled"}) EXPECT_FALSE(ValidRunSection(name)) << name;
}

TEST(FinishETATest, Table) {
  const base::Time start = At("2025-03-01T12:00:00Z");
  // In the first row one success and one failure took 100 seconds, so the pace is 50 seconds a run
  // and the 3 runs left need 150. The review row has 5 runs that are not counted as remaining, so
  // no estimate is made. The last row is 10 / 3 = 3.33, cut to 3.
  struct Case {
    const char* name;
    bool started;
    RunCounts runs;
    int elapsed_s;
    std::optional<int64_t> want;
  } cases[] = {
      {"pace of two finished",
       true,
       {.pending = 2, .running = 1, .succeeded = 1, .failed = 1},
       100,
       150},
      {"nothing finished", true, {.pending = 3}, 100, std::nullopt},
      {"nothing remaining", true, {.succeeded = 3}, 100, std::nullopt},
      {"no start", false, {.pending = 1, .succeeded = 1}, 100, std::nullopt},
      {"no time passed", true, {.pending = 1, .succeeded = 1}, 0, std::nullopt},
      {"review runs count in neither", true, {.succeeded = 1, .review = 5}, 100, std::nullopt},
      {"cut toward zero", true, {.pending = 1, .succeeded = 3}, 10, 3},
  };
  for (const auto& c : cases) {
    JobDetail d;
    d.runs = c.runs;
    // Without a start FinishETA returns at its first test, even though the counts alone would
    // allow an estimate.
    if (c.started) d.started_at = start;
    d.FinishETA(start + seconds(c.elapsed_s));
    // Each row has a fresh JobDetail, so an expected nullopt means that FinishETA left the field
    // unset.
    EXPECT_EQ(d.eta_seconds, c.want) << c.name;
  }
}

TEST(SpaceSavingsTest, Finish) {
  SpaceSavings s{.runs = 1, .source_bytes = 1000, .output_bytes = 250};
  // Finish returns a new value, so the result is checked on f while s keeps only its sums.
  SpaceSavings f = s.Finish();
  EXPECT_EQ(f.saved_bytes, 750);
  EXPECT_DOUBLE_EQ(f.percent, 75);
  EXPECT_EQ(f.runs, 1);
  // Zero source bytes must give 0 and not the result of dividing by zero.
  EXPECT_EQ(SpaceSavings{}.Finish().percent, 0);
  nlohmann::ordered_json j = f;
  // Comparing the whole text pins the key order as well as the values, and "75.0" shows that the
  // percentage is written as a floating number.
  EXPECT_EQ(
      j.dump(),
      R"({"runs":1,"source_bytes":1000,"output_bytes":250,"saved_bytes":750,"percent_reduction":75.0})");
}

TEST(OperationKeysTest, KeysAndBack) {
  // Version 0 and the entry without a name are dropped, and the repeated 2 gives one key.
  EXPECT_EQ(OperationKeys({{"thumbs", {2, 0, 2}}, {"", {1}}}),
            std::vector<std::string>{"thumbs@2"});
  // Text order puts "a@10" first because '1' sorts before '2'.
  EXPECT_EQ(OperationKeys({{"a", {2, 10}}}), (std::vector<std::string>{"a@10", "a@2"}));
  // An empty set must still serialise as an empty array, not as null.
  EXPECT_EQ(nlohmann::json(OperationKeys({})).dump(), "[]");

  // Four elements survive: probe with 3, 1 and 1 again, sorted with the repeat kept, and "a@b@2",
  // cut at its last @. The others fail for having no @, no name, a version of zero or below, a
  // version that is no number, or for not being a string.
  OperationSet got = OperationsFromKeys(
      R"(["probe@3","probe@1","nosep","@4","x@0","x@-1","x@v2","a@b@2","probe@1",7])");
  EXPECT_EQ(got, (OperationSet{{"probe", {1, 1, 3}}, {"a@b", {2}}}));
  // An object is refused as a whole, even when its key looks like a valid operation key.
  EXPECT_TRUE(OperationsFromKeys(R"({"a@1":true})").empty());
  EXPECT_TRUE(OperationsFromKeys("not json").empty());
}

TEST(ScheduleTest, Windows) {
  const std::vector<int64_t> every = {0, 1, 2, 3, 4, 5, 6};
  // Weekdays count from 0 for Sunday, so 5 is Friday.
  const std::vector<int64_t> friday = {5};
  // A window over midnight belongs to the day it opens: with Friday set, 03:00 on Saturday is
  // inside and 03:00 on Friday is not. Equal limits cover the whole calendar day rather than 24
  // hours from the start, so 03:00 on Friday is inside 08:00 to 08:00. A limit that cannot be read
  // lets the worker in, even with an empty day list, as the row with "24:00" for a start shows.
  struct Case {
    const char* name;
    const char* at;  // 2025-03-07 is a Friday
    std::optional<std::vector<int64_t>> days;
    const char* start;
    const char* end;
    // The weekday is taken in this zone as well as the hour: 03:00 UTC on Saturday is 22:00 on
    // Friday in New York, inside a Friday window from 20:00 to 23:00.
    const char* zone;
    bool want;
  } cases[] = {
      {"over midnight, opening evening", "2025-03-07T23:00:00Z", friday, "22:00", "06:00", "",
       true},
      {"over midnight, the morning after", "2025-03-08T03:00:00Z", friday, "22:00", "06:00", "",
       true},
      {"over midnight, next evening", "2025-03-08T23:00:00Z", friday, "22:00", "06:00", "", false},
      {"over midnight, the morning before", "2025-03-07T03:00:00Z", friday, "22:00", "06:00", "",
       false},
      {"end is outside", "2025-03-07T17:00:00Z", every, "09:00", "17:00", "", false},
      {"last minute inside", "2025-03-07T16:59:59Z", every, "09:00", "17:00", "", true},
      {"one-digit hour never keeps out", "2025-03-07T03:00:00Z", every, "9:00", "17:00", "", true},
      {"no days", "2025-03-07T12:00:00Z", std::vector<int64_t>{}, "09:00", "17:00", "", false},
      {"absent days", "2025-03-07T12:00:00Z", std::nullopt, "09:00", "17:00", "", false},
      {"unknown zone is UTC", "2025-03-07T10:00:00Z", every, "09:00", "17:00", "Mars/Olympus",
       true},
      {"start equal to end is the whole day", "2025-03-07T03:00:00Z", friday, "08:00", "08:00", "",
       true},
      {"whole day on another day", "2025-03-08T03:00:00Z", friday, "08:00", "08:00", "", false},
      {"24:00 ends the day", "2025-03-07T23:59:00Z", friday, "00:00", "24:00", "", true},
      {"24:00 is no start", "2025-03-07T12:00:00Z", std::vector<int64_t>{}, "24:00", "06:00", "",
       true},
      // 09:00 to 17:00 on the wall clock of New York on the Sunday the clocks go forward
      // (2025-03-09, 07:00 UTC): 13:30 UTC is 09:30 daylight time (in), though 08:30 standard.
      {"zone across a change, after", "2025-03-09T13:30:00Z", every, "09:00", "17:00",
       "America/New_York", true},
      {"zone across a change, before", "2025-03-08T13:30:00Z", every, "09:00", "17:00",
       "America/New_York", false},
      {"zone weekday", "2025-03-08T03:00:00Z", friday, "20:00", "23:00", "America/New_York", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithinSchedule(At(c.at), c.days, c.start, c.end, c.zone), c.want) << c.name;
  }
}

TEST(ScheduleTest, ParseHHMM) {
  // The result is minutes since midnight, so a parsed midnight is 0 and has to be told apart from
  // a failed parse, which holds no value.
  EXPECT_EQ(ParseHHMM("00:00"), 0);
  EXPECT_EQ(ParseHHMM("23:59"), 23 * 60 + 59);
  // The form is strict: two digits on each side, no seconds, no space, and minutes below 60.
  for (const char* bad : {"24:00", "9:00", "09:00:00", " 09:00", "12:60", "ab:cd", ""}) {
    EXPECT_FALSE(ParseHHMM(bad)) << bad;
  }
  // Only an end may be 24:00, which is 1440, one past the last minute of the day; 24:01 is refused
  // even there.
  EXPECT_EQ(ParseHHMM("24:00", /*as_end=*/true), 24 * 60);
  EXPECT_FALSE(ParseHHMM("24:01", /*as_end=*/true));
}

TEST(DaysTest, TextForm) {
  EXPECT_EQ(DaysToCSV(std::vector<int64_t>{0, 3, 6}), "0,3,6");
  // Absent days are written as empty text, and empty text reads back as absent, so the two
  // directions agree.
  EXPECT_EQ(DaysToCSV(std::nullopt), "");
  EXPECT_FALSE(CSVToDays(""));
  // Spaces are trimmed, and parts that are empty or no number are skipped. The 9 is kept, so the
  // reader does not check that a value is a weekday.
  EXPECT_EQ(CSVToDays(" 1 , x,3,, 9"), (std::vector<int64_t>{1, 3, 9}));
}

TEST(AvailabilityTest, Reasons) {
  const base::Time now = At("2025-03-07T12:00:00Z");
  // The base worker sits exactly on several limits and must still be available: the free disk
  // equals the minimum, memory is at 0.9, silence is 120 seconds and two errors are open. A row
  // can then cross a single limit by one unit, such as 901 bytes of memory or a third error.
  auto healthy = [&] {
    Worker w;
    w.enabled = true;
    w.version = "1.2.0";
    w.disk_free_bytes = kDefaultMinDiskFreeBytes;
    w.mem_total_bytes = 1000;
    w.mem_rss_bytes = 900;  // exactly 0.9: no pressure
    w.uncleared_error_count = 2;
    w.last_seen_at = now - std::chrono::seconds(120);  // exactly 120 s: not offline
    return w;
  };
  struct Case {
    const char* name;
    // Applied to a fresh healthy worker in each row, so no change carries over to the next.
    std::function<void(Worker&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"healthy", [](Worker&) {}, {}},
      {"disabled, offline and paused",
       [&](Worker& w) {
         // Several reasons are reported together and not just the first. They are compared as a
         // list, so their order counts too.
         w.enabled = false;
         w.paused = true;
         w.last_seen_at = now - std::chrono::seconds(121);
       },
       {"admin_disabled", "offline", "paused"}},
      {"old version", [](Worker& w) { w.version = "0.0.9"; }, {"outdated_version"}},
      {"old version with v", [](Worker& w) { w.version = "v0.0.9"; }, {"outdated_version"}},
      {"no version", [](Worker& w) { w.version = ""; }, {}},
      {"no semantic version", [](Worker& w) { w.version = "nightly"; }, {}},
      {"no disk report", [](Worker& w) { w.disk_free_bytes = 0; }, {"disk_pressure"}},
      {"memory above 0.9", [](Worker& w) { w.mem_rss_bytes = 901; }, {"memory_pressure"}},
      {"memory unknown",
       [](Worker& w) {
         // Without a total there is no share to compute, so the 5 bytes in use must not count as
         // pressure.
         w.mem_total_bytes = 0;
         w.mem_rss_bytes = 5;
       },
       {}},
      {"third error", [](Worker& w) { w.uncleared_error_count = 3; }, {"error_threshold"}},
      {"media", [](Worker& w) { w.media_error = "stale handle"; }, {"media_unavailable"}},
      {"outside schedule",
       [](Worker& w) {
         // The window covers the whole day, so only the weekday keeps the worker out: now is a
         // Friday and the schedule names Saturday.
         w.schedule_enabled = true;
         w.schedule_days = std::vector<int64_t>{6};
         w.schedule_start = "00:00";
         w.schedule_end = "24:00";
       },
       {"outside_schedule"}},
  };
  for (const auto& c : cases) {
    Worker w = healthy();
    c.change(w);
    WorkerAvailability a = ComputeAvailability(w, now, kDefaultMinDiskFreeBytes);
    // The list must match exactly, so a row also fails on a reason it did not expect.
    EXPECT_EQ(a.reasons, c.want) << c.name;
    EXPECT_EQ(a.status, c.want.empty() ? "available" : "unavailable") << c.name;
  }
}

TEST(LibraryTest, EffectiveOutputRootAndJSON) {
  // The library's own root wins, then the default; with neither set the result is an empty string,
  // not an error.
  struct Case {
    const char* output_root;
    const char* default_root;
    const char* want;
  } cases[] = {{"/out", "/default", "/out"}, {"", "/default", "/default"}, {"", "", ""}};
  for (const auto& c : cases) {
    Library l;
    l.output_root = c.output_root;
    l.default_output_root = c.default_root;
    EXPECT_EQ(l.EffectiveOutputRoot(), c.want);
    nlohmann::ordered_json j = l;
    EXPECT_EQ(j["effective_output_root"], c.want);
    // Stepping back from the end gives the key written last, which works because the ordered form
    // keeps the order of insertion.
    EXPECT_EQ((--j.end()).key(), "effective_output_root");
    EXPECT_FALSE(j.contains("last_scanned_at"));
  }
}

TEST(JobDetailTest, JSONLeavesOutWhatIsUnset) {
  JobDetail d;
  d.id = "j";
  // All runs have succeeded but no start is set, so the start and the estimate must both be
  // missing from the first form.
  d.runs = {.total = 2, .succeeded = 2};
  nlohmann::ordered_json j = d;
  EXPECT_FALSE(j.contains("scan_id"));
  EXPECT_FALSE(j.contains("started_at"));
  EXPECT_FALSE(j.contains("eta_seconds"));
  // The vmaf object itself is written even without scores; only its mean is left out.
  EXPECT_FALSE(j["vmaf"].contains("mean"));
  EXPECT_EQ(j["runs"]["succeeded"], 2);
  d.started_at = At("2025-03-01T12:00:00Z");
  // Set by hand, since this test is about the writer and FinishETA would find nothing remaining in
  // these counts.
  d.eta_seconds = 150;
  // The writer starts from an empty object, so reusing j leaves no keys from the first form.
  j = d;
  EXPECT_EQ(j["eta_seconds"], 150);
  EXPECT_EQ(j["started_at"], "2025-03-01T12:00:00Z");
}

TEST(HeartbeatRecordsTest, Decode) {
  auto j = nlohmann::json::parse(R"({
    "build": {"version": "1.2.0", "os": "linux", "arch": "amd64", "docker": true},
    "stats": {"net_rx_bps": 5, "cpu_pct": 12.5, "disk_free_bytes": 1099511627776},
    "clean": {"removed_dirs": 2, "removed_bytes": 4096, "at": "2025-03-01T12:00:00Z"},
    "stuck": {"op": "stat", "path": "/m/a", "since": "not a time"},
    "check": {"worker_id": "w", "at_ms": 17, "outcome": "timeout", "wait_ms": 3},
    "mount": {"root": "/out", "mount_point": "/out", "fs_type": "nfs4", "free_bytes": 9}
  })");
  auto build = j["build"].get<WorkerBuildInfo>();
  EXPECT_EQ(build.version, "1.2.0");
  EXPECT_TRUE(build.docker);
  auto stats = j["stats"].get<WorkerHeartbeatStats>();
  // The reported value is 2 to the power of 40, which would not fit a 32-bit field.
  EXPECT_EQ(stats.disk_free_bytes, int64_t{1} << 40);
  EXPECT_EQ(stats.cpu_pct, 12.5);
  auto clean = j["clean"].get<ScratchCleanReport>();
  EXPECT_EQ(clean.at, At("2025-03-01T12:00:00Z"));
  auto stuck = j["stuck"].get<StuckShareCall>();
  // An unreadable time decodes to the zero time instead of failing the whole record.
  EXPECT_EQ(stuck.since, base::Time{});
  auto check = j["check"].get<MediaCheck>();
  EXPECT_EQ(check, (MediaCheck{.worker_id = "w", .at_ms = 17, .outcome = "timeout", .wait_ms = 3}));
  nlohmann::ordered_json back = check;
  // No error was given in the input, so writing the check back must leave the key out and not
  // write it empty.
  EXPECT_FALSE(back.contains("error"));
  auto mount = j["mount"].get<WorkerMount>();
  EXPECT_EQ(mount.fs_type, "nfs4");
  // The input does not name system_disk, so a missing flag has to read as false.
  EXPECT_FALSE(mount.system_disk);
  // A value of the wrong type throws, unlike the unreadable time above, so a caller must be ready
  // for the exception.
  EXPECT_THROW(nlohmann::json::parse(R"({"docker": "yes"})").get<WorkerBuildInfo>(),
               nlohmann::json::exception);
}

TEST(SessionReportTest, Clean) {
  SessionReport r;
  // Repeats and the unlisted "dvd" go, and the order of first appearance stays: live, vod, file.
  r.kinds = {"live", "vod", "live", "dvd", "file"};
  // The first and third entries become the same address once spaces are trimmed and the scheme is
  // added, so they count once. The second loses its path and gets a lower-case scheme but keeps
  // port 5004; the fifth loses its user and the default port 80. Another scheme, an empty text, a
  // missing host and an overlong host are dropped.
  r.tuners = {" 10.0.0.5 ",
              "HTTP://tuner:5004/lineup.json",
              "http://10.0.0.5",
              "ftp://x",
              "http://user@box:80/",
              "",
              "http://",
              "http://" + std::string(130, 'a')};
  // Only the first name survives. The others begin with a dot, hold a slash, repeat the first or
  // have 129 characters.
  r.linked = {"a.b-c_d", ".hidden", "a/b", "a.b-c_d", std::string(129, 'x')};
  for (int i = 0; i < 1100; ++i) r.cached.push_back("c" + std::to_string(i));
  // Puts a second "c0" in front, making 1101 entries. After Clean the second entry must be "c1",
  // which shows that the repeat was dropped, and the list is cut to 1024.
  r.cached.insert(r.cached.begin(), "c0");
  r.running = -1;
  r.cache_bytes = 7;
  SessionReport c = r.Clean();
  EXPECT_EQ(c.kinds, (std::vector<std::string>{"live", "vod", "file"}));
  // The form the session contract gives, so that a placement finds the tuners of an open.
  EXPECT_EQ(c.tuners,
            (std::vector<std::string>{"http://10.0.0.5", "http://tuner:5004", "http://box"}));
  EXPECT_EQ(c.linked, std::vector<std::string>{"a.b-c_d"});
  ASSERT_EQ(c.cached.size(), 1024u);
  EXPECT_EQ(c.cached[1], "c1");
  // A negative count is raised to 0, while the valid cache size passes through unchanged.
  EXPECT_EQ(c.running, 0);
  EXPECT_EQ(c.cache_bytes, 7);
  EXPECT_EQ(SessionReport{}.Clean().kinds, std::vector<std::string>{});
}

}  // namespace
}  // namespace salverin::api::store
