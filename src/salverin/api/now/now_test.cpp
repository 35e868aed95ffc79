/*
 * Runs the Now summary against in-memory sources and compares the JSON it yields, and calls the
 * queue estimate and the slot saturation directly where plain values are enough. A fixture holds
 * the fake run list, the fake statistics, the workers and the paused flag. A test fills these
 * first and then asks for the summary, which builds a new service over the same objects at a fixed
 * time. What the fakes recorded can be checked after that call.
 */
#include "salverin/api/now/now.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace salverin::api::now {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers the section listing from two pages the test fills in; both id lists are empty.
class FakeRunList : public store::RunListStore {
 public:
  store::RunListPage queued, needs_you;
  base::Result<store::RunListPage> ListSection(const base::Context&,
                                               const store::RunListFilter& f) override {
    // The filter's section alone picks the page: any section other than the queued one gets
    // needs_you, and the rest of the filter is ignored.
    return f.section == store::kSectionQueued ? queued : needs_you;
  }
  base::Result<std::vector<std::string>> ActiveRunIDs(const base::Context&,
                                                      const store::RunListFilter&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::vector<std::string>> FailedRunIDs(const base::Context&,
                                                      const store::RunListFilter&) override {
    return std::vector<std::string>{};
  }
};

// Hands back what the test stored and ignores the times it is asked for, except for their number
// in FinishedSince.
class FakeStats : public RunStatistics {
 public:
  std::vector<RunWork> work;
  RunDurations durations;
  std::vector<EncodeDemand> demand;
  // Set by the read of the encode demand, so a test can tell that the summary skipped it.
  bool demand_read = false;
  base::Result<std::vector<RunWork>> ListRunWork(const base::Context&, base::Time) override {
    return work;
  }
  base::Result<RunDurations> Durations(const base::Context&, base::Time) override {
    return durations;
  }
  base::Result<std::vector<FinishedStats>> FinishedSince(
      const base::Context&, const std::vector<base::Time>& times) override {
    std::vector<FinishedStats> out(times.size());
    // Each entry carries its place in the request as its run count, 1 for the first time and 2 for
    // the second, so a test sees which requested time ended up in which field of the summary.
    for (size_t i = 0; i < out.size(); ++i) out[i].runs = static_cast<int64_t>(i) + 1;
    return out;
  }
  base::Result<std::optional<double>> RecentRunWait(const base::Context&, base::Time) override {
    // Lies exactly between two whole seconds, to pin down the rounding.
    return std::optional<double>(12.5);
  }
  base::Result<std::vector<EncodeDemand>> QueuedEncodeDemand(const base::Context&) override {
    demand_read = true;
    return demand;
  }
};

// Only an "available" status is set; no accelerator, current runs or update state are filled in,
// so a test adds just what it is about.
store::Worker Available(const std::string& id, int64_t sw, int64_t hw) {
  store::Worker w;
  w.id = id;
  w.software_slots = sw;
  w.hardware_slots = hw;
  w.availability.status = "available";
  return w;
}

store::WorkerRun Running(const std::string& run, const std::string& slot) {
  store::WorkerRun r;
  r.run_id = run;
  r.slot = slot;
  return r;
}

// Shares the workflow "wf", for which no test here sets a duration, so the estimates for these
// runs rest on durations.all.
RunWork Queued(const std::string& id, int64_t pos) {
  return {.id = id, .workflow_id = "wf", .status = "queued", .position = pos};
}

struct Fixture {
  std::shared_ptr<FakeRunList> list = std::make_shared<FakeRunList>();
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  std::vector<store::Worker> workers;
  bool paused = false;

  // The method hides the type of the same name inside this struct, which is why the fallback below
  // has to be spelled now::Summary.
  json Summary() {
    // The two callbacks capture this and read workers and paused when called; the service is local
    // and never outlives the fixture.
    NowService svc(Sources{
        list, stats,
        [this](const base::Context&) { return base::Result<std::vector<store::Worker>>(workers); },
        [this](const base::Context&) { return base::Result<bool>(paused); }});
    base::Time now = *base::ParseRFC3339("2026-03-10T12:00:00Z");
    // Twelve hours before noon puts the start of the day at midnight of the same date.
    auto s = svc.Get(base::Context::Background(), now, now - 12h);
    EXPECT_TRUE(s) << s.error().Message();
    // The ordered JSON is dumped and parsed again into the plain type, so comparisons with whole
    // objects don't depend on key order. A failed summary is reported above and replaced by a
    // default one, so the test goes on to its own checks.
    return json::parse(nlohmann::ordered_json(s.value_or(now::Summary{})).dump());
  }
  // Two queued runs, listed and in the run work.
  void TwoQueued() {
    for (const char* id : {"r1", "r2"}) {
      store::Run r;
      r.id = id;
      list->queued.items.push_back(r);
    }
    // The count is set apart from the items, because the page carries both.
    list->queued.counts.queued = 2;
    stats->work = {Queued("r1", 1), Queued("r2", 2)};
  }
};

// One slot and 600 seconds a run: r1 starts at 0 and r2 at 600. The drain time is the start of the
// last run, 600, not its end at 1200.
TEST(Now, QueueEstimate) {
  Fixture f;
  f.TwoQueued();
  f.stats->durations.all = 600;
  f.workers = {Available("w1", 1, 0)};
  json s = f.Summary();
  EXPECT_EQ(s["up_next"][0]["starts_in_seconds"], 0);
  EXPECT_EQ(s["up_next"][1]["starts_in_seconds"], 600);
  EXPECT_EQ(s["queue"]["drain_seconds"], 600);
  EXPECT_EQ(s["queue"]["waiting"], 2);
  EXPECT_EQ(s["queue"]["wait_seconds"], 13) << "halves away from zero";
  // The fake numbers its entries from 1, so these two lines show that the last hour is the first
  // time asked for and the recent window the second.
  EXPECT_EQ(s["throughput"]["runs_last_hour"], 1);
  EXPECT_EQ(s["recent"]["runs"], 2);
  EXPECT_EQ(s["recent_hours"], 6);
}

// A run whose earlier attempt already took longer than expected holds its slot a tenth of it.
TEST(Now, OverrunRunsHoldATenth) {
  Fixture f;
  f.TwoQueued();
  f.stats->work[0].done_seconds = 900;
  f.stats->durations.all = 600;
  f.workers = {Available("w1", 1, 0)};
  json s = f.Summary();
  // r1 has already used 900 of its expected 600 seconds, so nothing is left by subtraction; it
  // counts as 600 / 10 = 60 seconds, and r2 starts then.
  EXPECT_EQ(s["up_next"][1]["starts_in_seconds"], 60);
}

// A running run holds its worker's slot for what is left of it.
TEST(Now, RunningRunsHoldTheirSlots) {
  Fixture f;
  f.TwoQueued();
  f.stats->durations.by_workflow["slow"] = 1000;
  f.stats->durations.all = 600;
  // The running run goes in front, as ListRunWork promises runs that are not queued first.
  f.stats->work.insert(
      f.stats->work.begin(),
      {.id = "r0", .workflow_id = "slow", .status = "running", .step_seconds = 300});
  f.workers = {Available("w1", 1, 0)};
  f.workers[0].current_runs = {Running("r0", "software")};
  json s = f.Summary();
  // The slow workflow has its own duration: 1000 - 300 = 700 seconds are left for r0, and r1 waits
  // for them. r1 then takes the overall 600, so r2 starts at 1300.
  EXPECT_EQ(s["up_next"][0]["starts_in_seconds"], 700);
  EXPECT_EQ(s["up_next"][1]["starts_in_seconds"], 1300);
  EXPECT_EQ(s["saturation"]["busy"], 1);
  EXPECT_EQ(s["saturation"]["idle"], json::array());
}

TEST(Now, EveryEncodingClientPaused) {
  Fixture f;
  f.TwoQueued();
  f.stats->durations.all = 600;
  f.paused = true;
  f.workers = {Available("w1", 2, 0)};
  json s = f.Summary();
  // The pause already explains the idle slots, so the demand is not loaded. The two estimate keys
  // are left out rather than written as null.
  EXPECT_FALSE(f.stats->demand_read);
  EXPECT_FALSE(s["queue"].contains("drain_seconds"));
  EXPECT_FALSE(s["up_next"][0].contains("starts_in_seconds"));
  EXPECT_EQ(s["saturation"]["idle"],
            json::parse(R"([{"reason":"client_paused","slots":2,"worker_ids":["w1"]}])"));
}

TEST(Now, NothingQueued) {
  Fixture f;
  f.workers = {Available("w1", 1, 1)};
  json s = f.Summary();
  EXPECT_EQ(s["up_next"], json::array());
  EXPECT_EQ(s["errors"], json::parse(R"({"failed":0,"categories":[],"single_cause":false})"));
  // The software and the hardware slot share one reason and add up to 2, while the worker is named
  // once.
  EXPECT_EQ(s["saturation"]["idle"],
            json::parse(R"([{"reason":"no_work","slots":2,"worker_ids":["w1"]}])"));
  EXPECT_FALSE(s["queue"].contains("drain_seconds"));
}

TEST(Now, IdleReasons) {
  store::Worker accel = Available("gpu", 2, 1);
  accel.hw_accel = "vaapi";
  accel.capabilities["vaapi"] = json::parse(R"({"encoders":["h264"]})");
  store::Worker offline = Available("off", 1, 0);
  // Two reasons are given; the first one, "offline", is the one expected for the idle slot.
  offline.availability = {"unavailable", {"offline", "paused"}};
  store::Worker updating = Available("upd", 1, 0);
  updating.update_state = "draining";
  store::Worker over = Available("over", 2, 0);
  // Three runs on two slots: the light run counts as busy too, and the total rises to 3 with it,
  // so the worker has no idle slots and never a negative number.
  over.current_runs = {Running("a", "software"), Running("b", "software"), Running("c", "light")};
  // Three queued encodes that require hevc in hardware and may not fall back: the software slots
  // can't take them, nor can an accelerator that encodes h264 only.
  const std::vector<EncodeDemand> hevc_only = {{"require", "hevc", false, 3}};

  Saturation s = NowSaturation({accel, offline, updating, over}, "claiming", hevc_only);
  EXPECT_EQ(s.busy, 3);
  // In the order of the workers: 2 + 1 slots, one offline, one updating, and the overfull worker
  // at its 3 runs.
  EXPECT_EQ(s.total, 3 + 1 + 1 + 3);
  ASSERT_EQ(s.idle.size(), 4u);
  EXPECT_EQ(s.idle[0].reason, "no_fit_software");
  EXPECT_EQ(s.idle[0].slots, 2);
  // Equal counts keep the order of first use.
  EXPECT_EQ(s.idle[1].reason, "no_fit_hardware");
  EXPECT_EQ(s.idle[1].slots, 1);
  EXPECT_EQ(s.idle[2].reason, "offline");
  EXPECT_EQ(s.idle[2].worker_ids, std::vector<std::string>{"off"});
  EXPECT_EQ(s.idle[3].reason, "updating");

  // A demand the accelerator encodes, or one that may fall back, leaves the slots claiming.
  Saturation fits = NowSaturation({accel}, "claiming", {{"require", "h264", false, 1}});
  ASSERT_EQ(fits.idle.size(), 2u);
  EXPECT_EQ(fits.idle[0].reason, "no_fit_software");
  EXPECT_EQ(fits.idle[0].slots, 2);
  EXPECT_EQ(fits.idle[1].reason, "claiming");
  EXPECT_EQ(fits.idle[1].slots, 1);
  // With the fallback allowed the two software slots could take the hevc run, so only the hardware
  // slot stays without a fit.
  Saturation fallback = NowSaturation({accel}, "claiming", {{"require", "hevc", true, 1}});
  ASSERT_EQ(fallback.idle.size(), 2u);
  EXPECT_EQ(fallback.idle[0].reason, "claiming");
  EXPECT_EQ(fallback.idle[0].slots, 2);
  EXPECT_EQ(fallback.idle[1].reason, "no_fit_hardware");
}

TEST(Now, NoEstimateWithoutDurationsOrSlots) {
  const std::vector<RunWork> work = {Queued("r1", 1)};
  RunDurations none;
  // Without an overall or a workflow duration there is nothing to reckon with, so no estimate
  // comes back at all.
  EXPECT_FALSE(EstimateQueue({Available("w", 1, 0)}, work, none));
  RunDurations some;
  some.all = 60;
  store::Worker off = Available("w", 1, 0);
  off.availability.status = "unavailable";
  EXPECT_FALSE(EstimateQueue({off}, work, some));
  // A run that needs hardware finds no software slot.
  RunWork hw = Queued("r2", 2);
  hw.hardware_policy = "require";
  auto est = EstimateQueue({Available("w", 1, 0)}, {hw}, some);
  // A slot and a duration exist, so there is an estimate, but the run gets no start in it. Callers
  // must look a run up instead of expecting every queued id among the starts.
  ASSERT_TRUE(est);
  EXPECT_TRUE(est->starts.empty());
  EXPECT_EQ(est->drain, 0);
}

}  // namespace
}  // namespace salverin::api::now
