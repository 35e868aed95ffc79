/*
 * Exercises the recordings store against a database, from planning out of the guide to cancelling
 * and deleting. Each test fills the guide or schedules airings directly, drives the store with
 * explicit moments and compares the rows that come back. Times are offsets from one fixed moment
 * that is passed in as now, so the results do not depend on the clock of the machine.
 */
#include "kavrin/data/store/recordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const base::Time kRecT0 = base::FromUnix(1'704'448'800);  // 2024-01-05 10:00 UTC

// A half-hour airing in the one series that all tests share, so a rule made from any of them on a
// channel selects every airing on that channel. Only the program id and the tags decide how
// planning treats them.
TVProgram GuideAiring(std::string channel, base::Time start, std::string program_id,
                      std::vector<std::string> tags = {}) {
  TVProgram p;
  p.channel = std::move(channel);
  p.start = start;
  p.end = start + minutes(30);
  p.title = "Night Shift";
  p.series_id = "SH01";
  p.program_id = std::move(program_id);
  p.tags = std::move(tags);
  return p;
}

// Gives each test a store on the engine's pool, with helpers that reduce recordings to comparable
// strings.
class RecordingsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base set-up may skip or fail; the pool is then not asked for and rec_ stays null.
    if (IsSkipped() || HasFailure()) return;
    rec_ = std::make_unique<Recordings>(&GetPool());
  }
  // Returns void because ASSERT_TRUE can only be used in a function without a return value.
  void Guide(const std::vector<TVProgram>& ps) {
    ASSERT_TRUE(TVPrograms(&GetPool()).ReplaceTVPrograms(Ctx(), kRecT0, kRecT0, {}, ps));
  }
  // Keeps the order of the input, so a comparison also checks the sorting of the query. Ids are
  // left out because they differ between runs.
  std::vector<std::string> Starts(const std::vector<Recording>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.channel + "@" + base::FormatRFC3339(r.start));
    return out;
  }
  // The cut-off lies a year back, so finished recordings of these tests are listed next to the
  // scheduled ones.
  std::vector<Recording> All() {
    auto rs = rec_->ListRecordings(Ctx(), kRecT0 - hours(24 * 365));
    EXPECT_TRUE(rs) << rs.error().Message();
    return rs ? *rs : std::vector<Recording>{};
  }
  std::string At(base::Time t) { return base::FormatRFC3339(t); }

  // A pointer because the store needs the pool at construction, and that is available only once
  // the base set-up has run.
  std::unique_ptr<Recordings> rec_;
};

TEST_P(RecordingsTest, PlanningKeepsOneAiringPerEpisodeAndNewOnlyAirings) {
  Guide({
      GuideAiring("2.1", kRecT0 + hours(10), "EP0001"),           // 20:00
      GuideAiring("2.1", kRecT0 + hours(13), "EP0001"),           // 23:00, a repeat
      GuideAiring("2.1", kRecT0 + hours(11), "SH0001", {"New"}),  // generic id: each airing alone
      GuideAiring("2.1", kRecT0 + hours(12), "SH0001"),
      GuideAiring("2.1", kRecT0 - hours(1), "EP0009"),   // already started
      GuideAiring("4.1", kRecT0 + hours(10), "EP0002"),  // other channel
  });
  auto rule = rec_->CreateRecordingRule(Ctx(), false, GuideAiring("2.1", kRecT0, "EP0001"));
  ASSERT_TRUE(rule) << rule.error().Message();

  auto n = rec_->PlanRuleRecordings(Ctx(), kRecT0);
  ASSERT_TRUE(n) << n.error().Message();
  // The 20:00 airing stands for EP0001 and its 23:00 repeat is dropped. The two SH0001 airings at
  // 21:00 and 22:00 both count, since an id that does not begin with EP or MV does not group. The
  // 09:00 airing has started and channel 4.1 has no rule.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Starts(All()), (std::vector<std::string>{"2.1@" + At(kRecT0 + hours(10)),
                                                     "2.1@" + At(kRecT0 + hours(11)),
                                                     "2.1@" + At(kRecT0 + hours(12))}));
  auto again = rec_->PlanRuleRecordings(Ctx(), kRecT0);
  ASSERT_TRUE(again);
  // Two different guards give this zero: EP0001 is held back by its scheduled row, and the SH0001
  // airings run into the existing channel and start.
  EXPECT_EQ(*again, 0);
}

TEST_P(RecordingsTest, RepeatOfACompletedEpisodeIsNotPlanned) {
  Guide({GuideAiring("2.1", kRecT0 + hours(10), "EP0001"),
         GuideAiring("2.1", kRecT0 + hours(13), "EP0001")});
  ASSERT_TRUE(rec_->CreateRecordingRule(Ctx(), false, GuideAiring("2.1", kRecT0, "EP0001")));
  ASSERT_TRUE(rec_->PlanRuleRecordings(Ctx(), kRecT0));
  // Only one row exists here, the 20:00 airing, because the repeat was grouped with it.
  auto first = All().front();
  ASSERT_TRUE(rec_->MarkRecording(Ctx(), first.id, {.status = "completed", .bytes = 10}));
  // After the first airing: the repeat is not planned, the episode is already recorded.
  auto n = rec_->PlanRuleRecordings(Ctx(), kRecT0 + hours(11));
  // At 21:00 the first airing no longer competes, so the 23:00 repeat is the earliest of its id.
  // The completed row alone keeps it out.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_P(RecordingsTest, NewOnlyPlansTaggedAiringsAndTurningItOnDropsTheOthers) {
  Guide({GuideAiring("2.1", kRecT0 + hours(1), "SH1", {"New"}),
         GuideAiring("2.1", kRecT0 + hours(2), "SH1")});
  auto rule = rec_->CreateRecordingRule(Ctx(), true, GuideAiring("2.1", kRecT0, "SH1"));
  ASSERT_TRUE(rule);
  ASSERT_TRUE(rec_->PlanRuleRecordings(Ctx(), kRecT0));
  // Both airings share the id SH1, so the missing tag, not the grouping, keeps the second one out.
  EXPECT_EQ(Starts(All()), (std::vector<std::string>{"2.1@" + At(kRecT0 + hours(1))}));

  // Turning the flag off adds nothing by itself; the untagged airing appears only with the next
  // planning run.
  ASSERT_TRUE(rec_->ChangeRecordingRule(Ctx(), rule->id, {.new_only = false}));
  ASSERT_TRUE(rec_->PlanRuleRecordings(Ctx(), kRecT0));
  EXPECT_EQ(All().size(), 2u);

  // Turning it on takes effect at once, without planning: the untagged airing at 12:00 is gone and
  // the tagged one at 11:00 stays.
  ASSERT_TRUE(rec_->ChangeRecordingRule(Ctx(), rule->id, {.new_only = true}));
  EXPECT_EQ(Starts(All()), (std::vector<std::string>{"2.1@" + At(kRecT0 + hours(1))}));
}

TEST_P(RecordingsTest, RuleChoicesAndUpcoming) {
  Guide({GuideAiring("2.1", kRecT0 + hours(1), "SH1")});
  auto rule = rec_->CreateRecordingRule(Ctx(), false, GuideAiring("2.1", kRecT0, "SH1"));
  ASSERT_TRUE(rule);
  // Same series and channel, so this meets the existing rule and changes its flag instead of
  // making a second one.
  auto same = rec_->CreateRecordingRule(Ctx(), true, GuideAiring("2.1", kRecT0, "SH1"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, rule->id);
  EXPECT_TRUE(same->new_only);
  ASSERT_TRUE(rec_->ChangeRecordingRule(
      Ctx(), rule->id, {.new_only = false, .priority = 5, .keep = 3, .start_early_minutes = 4}));
  ASSERT_TRUE(rec_->PlanRuleRecordings(Ctx(), kRecT0));
  auto rules = rec_->ListRecordingRules(Ctx());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  const RecordingRule& r = rules->front();
  EXPECT_EQ(r.priority, 5);
  EXPECT_EQ(r.keep, 3);
  EXPECT_EQ(r.start_early_minutes, 4);
  // The end padding was never given, so it reads as absent and not as 0.
  EXPECT_EQ(r.end_late_minutes, std::nullopt);
  EXPECT_EQ(r.upcoming, 1);
  // -1 returns the padding to the settings; other choices stay.
  ASSERT_TRUE(rec_->ChangeRecordingRule(Ctx(), rule->id, {.start_early_minutes = -1}));
  rules = rec_->ListRecordingRules(Ctx());
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->front().start_early_minutes, std::nullopt);
  EXPECT_EQ(rules->front().priority, 5);

  // A change without any member still has to find its rule, so the unknown id is reported.
  auto missing = rec_->ChangeRecordingRule(Ctx(), "0b7e7d3e-1111-4111-8111-111111111111", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // Without a series id the call is refused before any SQL runs.
  TVProgram lone = GuideAiring("2.1", kRecT0, "MV1");
  lone.series_id.reset();
  auto not_series = rec_->CreateRecordingRule(Ctx(), false, lone);
  ASSERT_FALSE(not_series);
  EXPECT_TRUE(base::Is(not_series.error(), ErrNotASeries));

  // Deleting the rule takes its scheduled recordings along.
  ASSERT_TRUE(rec_->DeleteRecordingRule(Ctx(), rule->id));
  EXPECT_TRUE(All().empty());
  // The second delete finds no rule, which shows that the first one was committed.
  EXPECT_TRUE(base::Is(rec_->DeleteRecordingRule(Ctx(), rule->id).error(), ErrNotFound));
}

TEST_P(RecordingsTest, ScheduleCancelMarkDelete) {
  TVProgram p = GuideAiring("2.1", kRecT0 + minutes(2), "EP1");
  auto a = rec_->ScheduleRecording(Ctx(), std::nullopt, p);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status, "scheduled");
  EXPECT_EQ(a->rule_id, std::nullopt);
  // The same channel and start give the same row back, not a duplicate.
  auto b = rec_->ScheduleRecording(Ctx(), std::nullopt, p);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, a->id);

  // A lead of 2 minutes: not due at 09:58:30, due at 10:00:30.
  auto due = rec_->DueRecordings(Ctx(), kRecT0 - std::chrono::seconds(90), minutes(2));
  ASSERT_TRUE(due) << due.error().Message();
  EXPECT_TRUE(due->empty());
  due = rec_->DueRecordings(Ctx(), kRecT0 + std::chrono::seconds(30), minutes(2));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 1u);

  ASSERT_TRUE(rec_->MarkRecording(Ctx(), a->id,
                                  {.status = "recording",
                                   .worker = "w1",
                                   .library_id = "lib",
                                   .path = "Shows/a.ts",
                                   .bytes = 100,
                                   .error = "waiting"}));
  // A sparse mark: worker, library and path are absent and must survive, the lower byte count must
  // lose against 100, and the absent error must clear "waiting".
  ASSERT_TRUE(rec_->MarkRecording(Ctx(), a->id, {.status = "recording", .bytes = 50}));
  auto got = rec_->GetRecording(Ctx(), a->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, 100);
  EXPECT_EQ(got->worker, "w1");
  EXPECT_EQ(got->path, "Shows/a.ts");
  EXPECT_EQ(got->error, std::nullopt);
  EXPECT_TRUE(got->started_at.has_value());

  // The recording is running, so it cannot be deleted until it has been cancelled.
  EXPECT_TRUE(base::Is(rec_->DeleteRecording(Ctx(), a->id).error(), ErrNotFound));
  auto cancelled = rec_->CancelRecording(Ctx(), a->id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(base::Is(rec_->CancelRecording(Ctx(), a->id).error(), ErrNotFound));
  // A late look at the worker does not bring a cancelled recording back.
  ASSERT_TRUE(rec_->MarkRecording(Ctx(), a->id, {.status = "recording", .bytes = 120}));
  // The mark above returned success although it changed nothing, so only reading the row back
  // shows that the cancel held.
  EXPECT_EQ(rec_->GetRecording(Ctx(), a->id)->status, "cancelled");
  // Scheduled again: same row, scheduled, no error.
  auto again = rec_->ScheduleRecording(Ctx(), std::nullopt, p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->status, "scheduled");
  // The row is scheduled once more, a state that DeleteRecording refuses, hence the second cancel.
  ASSERT_TRUE(rec_->CancelRecording(Ctx(), a->id));
  ASSERT_TRUE(rec_->DeleteRecording(Ctx(), a->id));
  EXPECT_TRUE(base::Is(rec_->GetRecording(Ctx(), a->id).error(), ErrNotFound));
}

// With a cut-off 14 days back, the recording completed 15 days ago drops out and the one from 13
// days ago stays. The one from 20 days ago is still scheduled, so its age does not matter.
TEST_P(RecordingsTest, ListKeepsUnfinishedAndRecentRecordings) {
  auto old = rec_->ScheduleRecording(Ctx(), std::nullopt,
                                     GuideAiring("2.1", kRecT0 - hours(24 * 15), "A"));
  auto recent = rec_->ScheduleRecording(Ctx(), std::nullopt,
                                        GuideAiring("2.1", kRecT0 - hours(24 * 13), "B"));
  auto pending = rec_->ScheduleRecording(Ctx(), std::nullopt,
                                         GuideAiring("2.1", kRecT0 - hours(24 * 20), "C"));
  ASSERT_TRUE(old && recent && pending);
  ASSERT_TRUE(rec_->MarkRecording(Ctx(), old->id, {.status = "completed"}));
  ASSERT_TRUE(rec_->MarkRecording(Ctx(), recent->id, {.status = "completed"}));
  auto rs = rec_->ListRecordings(Ctx(), kRecT0 - hours(24 * 14));
  ASSERT_TRUE(rs);
  std::vector<std::string> ids;
  for (const auto& r : *rs) ids.push_back(r.id);
  // The pending recording comes first because it has the earlier start; the list is sorted by
  // time, not by state.
  EXPECT_EQ(ids, (std::vector<std::string>{pending->id, recent->id}));
}

TEST_P(RecordingsTest, BeyondKeepListsTheOldestFinishedEpisodes) {
  // The generic id SH1 lets planning take all three airings; a shared EP id would leave only the
  // first.
  Guide({GuideAiring("2.1", kRecT0 + hours(1), "SH1"), GuideAiring("2.1", kRecT0 + hours(2), "SH1"),
         GuideAiring("2.1", kRecT0 + hours(3), "SH1")});
  auto rule = rec_->CreateRecordingRule(Ctx(), false, GuideAiring("2.1", kRecT0, "SH1"));
  ASSERT_TRUE(rule);
  ASSERT_TRUE(rec_->PlanRuleRecordings(Ctx(), kRecT0));
  for (const auto& r : All())
    ASSERT_TRUE(rec_->MarkRecording(Ctx(), r.id, {.status = "completed"}));
  auto beyond = rec_->BeyondKeep(Ctx(), rule->id, 2);
  ASSERT_TRUE(beyond) << beyond.error().Message();
  // The airings at 13:00 and 12:00 are the two newest and are kept, which leaves the one at 11:00.
  EXPECT_EQ(Starts(*beyond), (std::vector<std::string>{"2.1@" + At(kRecT0 + hours(1))}));
}

// No media file is added, so the lookup must succeed with an empty path and not report
// ErrNotFound.
TEST_P(RecordingsTest, ShowFolderWithoutAMatchIsEmpty) {
  auto got = rec_->ShowFolder(Ctx(), "0b7e7d3e-1111-4111-8111-111111111111", "nightshift");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
}

KAVRIN_STORE_ENGINES(RecordingsTest);

}  // namespace
}  // namespace kavrin::store
