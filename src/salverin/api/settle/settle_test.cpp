/*
 * Checks the settle step in three layers. Table tests call the pure functions for title keys,
 * clock texts and classification. SettleTest writes file rows straight into a store, runs a
 * Settler at a fixed time and compares the stored roles with what Recorder was offered. RescanTest
 * goes through the scan service instead, with the test playing the worker "w1", to show that a
 * second scan of unchanged files causes no work. Times count back from kNow, so file ages are
 * exact and no test has to sleep for them.
 */
#include "salverin/api/settle/settle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "media/probe/probe.h"
#include "salverin/api/journal/testing.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/testing.h"

namespace salverin::api::settle {
namespace {

using std::chrono::minutes;

// The folder keeps its case while the name is lowered, and it is part of the key, so "Heat.mkv" in
// two folders gives two keys. "Heatcopy" stays whole because a bare "copy" needs a space before it
// to be a marker.
TEST(TitleKeyTest, FoldsNamesOfOneTitle) {
  struct Case {
    std::string path, key;
  } cases[] = {
      {"Films/Heat (copy 2).mkv", "Films/heat"},
      {"Films/heat.mp4", "Films/heat"},
      {"Films/Heat.transcoded.mkv", "Films/heat"},
      {"Films/Heat copy 3.mkv", "Films/heat"},
      {"Films/Heat COPY.mkv", "Films/heat"},
      {"Films/  Big   Sleep  .mkv", "Films/big sleep"},
      {"Heat.mkv", "heat"},
      {"Other/Heat.mkv", "Other/heat"},
      {"Films/Heatcopy.mkv", "Films/heatcopy"},
  };
  for (const Case& c : cases) EXPECT_EQ(TitleKey(c.path), c.key) << c.path;
}

// The marker must end the name once extension and farm suffix are off: "Heat (copy 1).staged.mkv"
// has one, "Copy Cat.mkv" does not. A marker in the folder name does not count.
TEST(TitleKeyTest, CopyMarkers) {
  struct Case {
    std::string path;
    bool marked;
  } cases[] = {
      {"Heat (copy 1).mkv", true},
      {"Heat(Copy 12).mkv", true},
      {"Heat copy.mkv", true},
      {"Heat copy 2.mkv", true},
      {"Heat (copy 1).staged.mkv", true},
      {"Heat.mkv", false},
      {"Heatcopy.mkv", false},
      {"Copy Cat.mkv", false},
      {"Films (copy 1)/Heat.mkv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasCopyMarker(c.path), c.marked) << c.path;
}

// Rounding has to come before the choice of format: 3599.5 rounds to 3600 and so needs the hour
// form, while 3599.4 becomes 3599 and stays "59:59". 5200 is 1 h, 26 min and 40 s.
TEST(ClockTest, RoundsToWholeSeconds) {
  struct Case {
    double s;
    std::string text;
  } cases[] = {{0, "0:00"},         {59.6, "1:00"},    {3599.4, "59:59"},
               {3599.5, "1:00:00"}, {5200, "1:26:40"}, {5400, "1:30:00"}};
  for (const Case& c : cases) EXPECT_EQ(Clock(c.s), c.text) << c.s;
}

// Bit rate and first_seen stay 0 and settled stays true, so two candidates from here differ only
// in what a test passes or sets afterwards.
Candidate Probed(std::string id, std::string path, double dur, int64_t height = 1080) {
  Candidate c;
  c.id = std::move(id);
  c.rel_path = std::move(path);
  c.duration_s = dur;
  c.probed = true;
  c.height = height;
  return c;
}

TEST(ClassifyTest, GroupsAndKeepers) {
  struct Want {
    std::string id, role, keeper, reason;
  };
  // It has the original name but a duration of 0, so next to a copy of 5400 s it counts as cut
  // off: length is weighed before the name.
  Candidate unprobed_heat;
  unprobed_heat.id = "a";
  unprobed_heat.rel_path = "Films/Heat.mkv";
  // Paired with a file of 20 s. The gap of 20 s is within the thirty seconds allowed, so this one
  // is not called cut off and its reason is "not probed yet".
  Candidate short_unprobed;
  short_unprobed.id = "b";
  short_unprobed.rel_path = "Films/Heat copy.mkv";
  short_unprobed.duration_s = 0;
  // The earlier file carries the higher copy number and is passed second, so neither the copy
  // number nor the input order can explain why it is kept.
  Candidate earlier = Probed("a", "Films/Heat (copy 2).mkv", 600);
  earlier.first_seen = 100;
  Candidate later = Probed("b", "Films/Heat (copy 1).mkv", 600);
  later.first_seen = 200;
  // Names that differ only in case and extension share a key, and neither has a copy marker, so
  // the rate decides: 8000 beats 2000 although the lean file comes first. The reason still reads
  // "kept: original name".
  Candidate lean = Probed("a", "Films/Heat.mkv", 600);
  lean.bitrate_kbps = 2000;
  Candidate rich = Probed("b", "Films/heat.mp4", 600);
  rich.bitrate_kbps = 8000;
  // The length rows sit on both sides of the limit. Two per cent of 5400 s is 108 s: 5300 is 100 s
  // short and passes, 5200 is 200 s short and is cut off. For 600 s two per cent would be just 12
  // s, but thirty seconds are allowed, so 575 passes. The two rules meet at 1500 s, or 25 minutes.
  struct Case {
    std::string name;
    std::vector<Candidate> in;
    std::vector<Want> want;
  } cases[] = {
      {"copy marker loses",
       {Probed("a", "Films/Heat.mkv", 5400), Probed("b", "Films/Heat (copy 1).mkv", 5400)},
       {{"a", kOriginal, "a", "kept: original name"},
        {"b", kDuplicate, "a", "same recording as the kept file"}}},
      {"unprobed original is cut off",
       {unprobed_heat, Probed("b", "Films/Heat (copy 1).mkv", 5400)},
       {{"a", kDuplicate, "b", "cut off (0:00 of 1:30:00)"},
        {"b", kOriginal, "b", "kept: longest (1:30:00)"}}},
      {"cut off beyond two per cent",
       {Probed("a", "Films/Heat.mkv", 5200), Probed("b", "Films/Heat (copy 1).mkv", 5400)},
       {{"a", kDuplicate, "b", "cut off (1:26:40 of 1:30:00)"},
        {"b", kOriginal, "b", "kept: longest (1:30:00)"}}},
      {"within two per cent both are full length",
       {Probed("a", "Films/Heat.mkv", 5300), Probed("b", "Films/Heat (copy 1).mkv", 5400)},
       {{"a", kOriginal, "a", "kept: original name"},
        {"b", kDuplicate, "a", "same recording as the kept file"}}},
      {"thirty seconds below 25 minutes",
       {Probed("a", "Films/Heat.mkv", 575), Probed("b", "Films/Heat (copy 1).mkv", 600)},
       {{"a", kOriginal, "a", "kept: original name"},
        {"b", kDuplicate, "a", "same recording as the kept file"}}},
      {"lower resolution",
       {Probed("a", "Films/Heat.mkv", 600, 720), Probed("b", "Films/Heat (copy 1).mkv", 600)},
       {{"a", kDuplicate, "b", "lower resolution (720p vs 1080p)"},
        {"b", kOriginal, "b", "kept: best copy in the group"}}},
      {"not probed yet",
       {Probed("a", "Films/Heat.mkv", 20), short_unprobed},
       {{"a", kOriginal, "a", "kept: original name"}, {"b", kDuplicate, "a", "not probed yet"}}},
      {"earliest of two copies",
       {later, earlier},
       {{"a", kOriginal, "a", "kept: best copy in the group"},
        {"b", kDuplicate, "a", "same recording as the kept file"}}},
      {"higher bit rate",
       {lean, rich},
       {{"a", kDuplicate, "b", "same recording as the kept file"},
        {"b", kOriginal, "b", "kept: original name"}}},
      {"other folders never group",
       {Probed("a", "Films/Heat.mkv", 600), Probed("b", "Other/Heat.mkv", 600)},
       {{"a", kOriginal, "", ""}, {"b", kOriginal, "", ""}}},
  };
  for (const Case& c : cases) {
    auto got = Classify(c.in);
    // The count must be checked before the lookups: operator[] on the map adds an empty result for
    // an id that is absent.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (const Want& w : c.want) {
      const Result& r = got[w.id];
      EXPECT_EQ(r.role, w.role) << c.name << " " << w.id;
      EXPECT_EQ(r.keeper_id, w.keeper) << c.name << " " << w.id;
      EXPECT_EQ(r.reason, w.reason) << c.name << " " << w.id;
    }
  }
}

// All six files would share the title "heat", yet only "a" may end up as a source. "d" has a plain
// name and is an output through its flag alone; "p" shows that the staged suffix is found in any
// case and with more text after it.
TEST(ClassifyTest, FarmFilesAndUnsettledStayOutOfGroups) {
  Candidate changed = Probed("c", "Films/Heat (copy 1).mkv", 600);
  changed.settled = false;
  Candidate known = Probed("d", "Films/Heat.mp4", 600);
  known.output = true;
  auto got = Classify({Probed("o", "Films/Heat.transcoded.mkv", 600),
                       Probed("s", "Films/Heat.staged.mkv.part", 600),
                       Probed("p", "Films/Heat.STAGED.mkv.preview.mp4", 600), changed, known,
                       Probed("a", "Films/Heat.mkv", 600)});
  struct Want {
    std::string id, role, reason;
  } want[] = {
      {"o", kOutput, kReasonWritten},    {"s", kInProgress, kReasonStaged},
      {"p", kInProgress, kReasonStaged}, {"c", kInProgress, kReasonChanged},
      {"d", kOutput, kReasonWritten},    {"a", kOriginal, ""},
  };
  for (const Want& w : want) {
    EXPECT_EQ(got[w.id].role, w.role) << w.id;
    EXPECT_EQ(got[w.id].reason, w.reason) << w.id;
  }
  // A file alone in its group still has the group key, but no keeper. An output has neither.
  EXPECT_EQ(got["a"].group_key, "Films/heat");
  EXPECT_EQ(got["a"].keeper_id, "");
  EXPECT_EQ(got["o"].group_key, "");
}

// Records what the settle step hands on; fails while `fail` is set.
class Recorder final : public RulesOnSettle, public WorkflowsOnSettle {
 public:
  base::Status Offer(const base::Context&, std::string_view, std::string_view,
                     const std::vector<store::File>& settled) override {
    // The two Offer overloads differ in the scan id and share this lock, as the concurrent test
    // settles from two threads.
    std::lock_guard lock(mu);
    rules.push_back(Paths(settled));
    return base::Ok();
  }
  base::Status Offer(const base::Context&, std::string_view,
                     const std::vector<store::File>& files) override {
    std::lock_guard lock(mu);
    // Only the workflows side fails, and it fails before recording. `workflows` therefore lists
    // accepted offers, while `rules` also has the call that came before a failed one.
    if (fail) return std::unexpected(base::Errorf("queue is down"));
    workflows.push_back(Paths(files));
    return base::Ok();
  }
  static std::vector<std::string> Paths(const std::vector<store::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    return out;
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::vector<std::string>> rules, workflows;
};

const base::Time kNow = *base::ParseRFC3339("2024-05-01T12:00:00Z");

class SettleTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base class may have skipped the test or failed to set up, and then the store must not be
    // used.
    if (IsSkipped() || HasFatalFailure()) return;
    store::Library l;
    l.id = "L";
    l.name = "Films";
    l.path = "/media/films";
    l.created_at = l.updated_at = kNow - minutes(600);
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    // The scan rows are inserted directly, as no scan service runs in these tests. Put names one
    // of them as the scan that saw a file.
    for (const char* scan : {"S1", "S2", "S3"}) {
      auto r = Pool().Exec(Ctx(),
                           "INSERT INTO scans (id, root, created_at, updated_at) VALUES ($1, "
                           "'/media/films', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z')",
                           {std::string(scan)});
      ASSERT_TRUE(r) << r.error().Message();
    }
    rec_ = std::make_shared<Recorder>();
  }

  // A file as a scan records it; probed when it has a duration.
  void Put(const std::string& id, const std::string& path, const std::string& scan, double duration,
           base::Time mtime, int64_t size = 1000) {
    store::File f;
    f.id = id;
    f.scan_id = scan;
    f.first_seen_scan_id = scan;
    f.library_id = "L";
    f.rel_path = path;
    f.size = size;
    f.mtime = mtime;
    // The same for each file, so first_seen never decides between copies in these tests.
    f.created_at = kNow - minutes(60);
    if (duration > 0) {
      f.container = "matroska";
      f.duration_s = duration;
      f.height = 1080;
      f.width = 1920;
    }
    // changed_scan_id is not set here; the store works it out. A second Put with the same size and
    // mtime does not count as a change in the new scan, and a file put again keeps the scan that
    // first saw it. Several tests below rest on both.
    auto st = S().files->Upsert(Ctx(), f);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Each call gives a Settler with empty recheck and repeat-offer maps, so between two calls only
  // the stored roles carry over. Tests that need its memory keep one instance. Returning it by
  // value works although its mutex cannot be moved, because the object is built in place.
  Settler Make(base::Time now) {
    return Settler(S().files, S().file_listings,
                   Options{.rules = rec_, .workflows = rec_, .now = [now] { return now; }});
  }

  store::File Get(const std::string& id) {
    auto f = S().files->GetByID(Ctx(), id);
    EXPECT_TRUE(f && *f);
    // A missing file fails the expectation above but gives an empty File, so the test goes on
    // without dereferencing nothing.
    return f && *f ? **f : store::File{};
  }

  std::shared_ptr<Recorder> rec_;
};

TEST_P(SettleTest, CopiesGetRolesAndOriginalsGoToTheWorkflows) {
  Put("heat", "Films/Heat.mkv", "S1", 90, kNow - minutes(60));
  Put("copy", "Films/Heat (copy 1).mkv", "S1", 90, kNow - minutes(60));
  Put("out", "Films/Film.transcoded.mkv", "S1", 90, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S1"));

  store::File heat = Get("heat"), copy = Get("copy"), out = Get("out");
  EXPECT_EQ(heat.role, kOriginal);
  EXPECT_EQ(heat.role_reason, "kept: original name");
  EXPECT_EQ(heat.keeper_id, "heat");
  EXPECT_EQ(heat.group_key, "Films/heat");
  EXPECT_EQ(copy.role, kDuplicate);
  EXPECT_EQ(copy.role_reason, "same recording as the kept file");
  EXPECT_EQ(copy.keeper_id, "heat");
  EXPECT_EQ(out.role, kOutput);
  EXPECT_EQ(out.role_reason, kReasonWritten);
  EXPECT_EQ(out.keeper_id, "");

  // Neither the duplicate nor the output is offered. The rules are called with an empty list,
  // since no file left the in-progress state and new originals are not passed to them.
  ASSERT_EQ(rec_->workflows.size(), 1u);
  EXPECT_EQ(rec_->workflows[0], std::vector<std::string>{"Films/Heat.mkv"});
  ASSERT_EQ(rec_->rules.size(), 1u);
  EXPECT_TRUE(rec_->rules[0].empty());

  // Nothing changed: nothing is written again.
  auto again = ClassifyLibrary(Ctx(), *S().files, "L", "S1", kNow);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->updated, 0);
}

TEST_P(SettleTest, RecentChangeWaitsTenMinutes) {
  Put("old", "Films/Old.mkv", "S1", 600, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S1"));
  Put("new", "Films/New.mkv", "S2", 600, kNow - minutes(9));
  // The new size and mtime make this a change in S2, so an established original goes back to in
  // progress.
  Put("old", "Films/Old.mkv", "S2", 600, kNow - minutes(9), 2000);  // seen to change
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S2"));
  for (const char* id : {"new", "old"}) {
    EXPECT_EQ(Get(id).role, kInProgress) << id;
    EXPECT_EQ(Get(id).role_reason, kReasonChanged) << id;
  }
  // The workflows are called even when there is nothing to offer, so this is the second call and
  // not the one for S1.
  EXPECT_EQ(rec_->workflows.back(), std::vector<std::string>{});

  // A minute later both are ten minutes old: the same scan's files settle and go on.
  ASSERT_TRUE(Make(kNow + minutes(1)).Settle(Ctx(), "L", "S2"));
  EXPECT_EQ(Get("new").role, kOriginal);
  EXPECT_EQ(Get("old").role, kOriginal);
  std::vector<std::string> both = {"Films/New.mkv", "Films/Old.mkv"};
  EXPECT_EQ(rec_->rules.back(), both);
  // The workflows get the scan's new originals, then the settled files.
  std::vector<std::string> offered = {"Films/New.mkv", "Films/New.mkv", "Films/Old.mkv"};
  // New.mkv comes twice: S2 saw it first, and it also went from in progress to original. Old.mkv
  // was first seen in S1 and comes just once, as a settled file.
  EXPECT_EQ(rec_->workflows.back(), offered);
}

// A library whose files were held back as still being written is due for another look a minute
// later (sooner when the youngest can have settled by its age by then), and again until a settle
// holds nothing back; a settle that holds nothing back leaves nothing due.
TEST_P(SettleTest, HeldBackFilesMakeTheLibraryDueForAnotherLookSoon) {
  using std::chrono::seconds;
  Put("old", "Films/Old.mkv", "S1", 600, kNow - minutes(60));
  Settler settler = Make(kNow);
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S1"));
  // An hour-old file is settled at once and leaves no recheck, however late the question comes.
  EXPECT_TRUE(settler.DueRechecks(kNow + minutes(60)).empty());

  // Aged 9 min 50 s, it reaches ten minutes 10 s from now, sooner than the one-minute look. The
  // library is due at exactly 10 s and not at 9.
  Put("a", "Films/A.mkv", "S2", 600, kNow - minutes(9) - seconds(50));
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S2"));
  EXPECT_TRUE(settler.DueRechecks(kNow + seconds(9)).empty());
  EXPECT_EQ(settler.DueRechecks(kNow + seconds(10)), std::vector<std::string>{"L"});

  // This file would need six more minutes, so the one-minute look caps its time. "a" still asks
  // for 10 s, and the later of the two, one minute, is stored. It replaces the 70 s that the last
  // DueRechecks call had set.
  Put("b", "Films/B.mkv", "S2", 600, kNow - minutes(4));
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S2"));
  EXPECT_TRUE(settler.DueRechecks(kNow + seconds(59)).empty());
  EXPECT_EQ(settler.DueRechecks(kNow + minutes(1)), std::vector<std::string>{"L"});
  // The look's scan failed and settled nothing: the library is due again a minute later, not
  // before; a settle that holds nothing back ends it.
  EXPECT_TRUE(settler.DueRechecks(kNow + minutes(1) + seconds(59)).empty());
  EXPECT_EQ(settler.DueRechecks(kNow + minutes(2)), std::vector<std::string>{"L"});
  // Both files come back unchanged in S3, so they settle without regard to age: "b" is just four
  // minutes old by the settler's clock. Nothing is held, and the recheck entry goes away.
  Put("a", "Films/A.mkv", "S3", 600, kNow - minutes(9) - seconds(50));
  Put("b", "Films/B.mkv", "S3", 600, kNow - minutes(4));
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S3"));
  EXPECT_TRUE(settler.DueRechecks(kNow + minutes(60)).empty());
}

// Films copied in just before a scan: at the look a minute later the one that stopped changing
// settles and goes to the rules and workflows; the one still growing waits for another look.
TEST_P(SettleTest, AFreshCopyThatStoppedChangingSettlesAtTheNextLook) {
  Put("done", "Films/Done.mkv", "S1", 600, kNow - std::chrono::seconds(30));
  Put("busy", "Films/Busy.mkv", "S1", 600, kNow - std::chrono::seconds(5), 400);
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S1"));
  EXPECT_EQ(Get("done").role, kInProgress);
  EXPECT_EQ(Get("busy").role, kInProgress);
  EXPECT_TRUE(rec_->rules.back().empty());

  const base::Time look = kNow + minutes(1);
  Put("done", "Films/Done.mkv", "S2", 600, kNow - std::chrono::seconds(30));      // unchanged
  Put("busy", "Films/Busy.mkv", "S2", 600, look - std::chrono::seconds(2), 900);  // grew
  // A new Settler knows nothing of the first settle. "done" still counts as settled now, because
  // its in-progress role is read from the store.
  Settler settler = Make(look);
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S2"));
  EXPECT_EQ(Get("done").role, kOriginal);
  EXPECT_EQ(Get("busy").role, kInProgress);
  EXPECT_EQ(Get("busy").role_reason, kReasonChanged);
  EXPECT_EQ(rec_->rules.back(), std::vector<std::string>{"Films/Done.mkv"});
  EXPECT_EQ(rec_->workflows.back(), std::vector<std::string>{"Films/Done.mkv"});
  // By age "busy" would need almost ten more minutes, so the look one minute later applies.
  EXPECT_EQ(settler.DueRechecks(look + minutes(1)), std::vector<std::string>{"L"});
}

TEST_P(SettleTest, ReplacedSourceIsHeldUntilItChanges) {
  Put("a", "Films/Heat.mkv", "S1", 600, kNow - minutes(60));
  Put("b", "Films/Heat (copy 1).mkv", "S1", 600, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S1"));
  // Marks the kept file as replaced by writing the role directly. Its group and keeper are filled
  // in so that the next settle can be seen to keep them.
  ASSERT_TRUE(S().files->SetRoles(Ctx(), {{"a", kInProgress, "Films/heat", "a", kReasonReplaced}}));

  // At an hour old and unchanged it would count as settled; the stored reason alone holds it back.
  Put("a", "Films/Heat.mkv", "S2", 600, kNow - minutes(60));  // unchanged
  Put("b", "Films/Heat (copy 1).mkv", "S2", 600, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S2"));
  store::File a = Get("a");
  EXPECT_EQ(a.role, kInProgress);
  EXPECT_EQ(a.role_reason, kReasonReplaced);
  EXPECT_EQ(a.group_key, "Films/heat");
  EXPECT_EQ(a.keeper_id, "a");
  EXPECT_EQ(Get("b").role, kOriginal);  // alone in its group now

  // Another size and mtime make it a change in S3, which ends the hold. At 30 minutes old it
  // settles in the same pass and takes its place back from the copy.
  Put("a", "Films/Heat.mkv", "S3", 600, kNow - minutes(30), 500);  // the new file
  Put("b", "Films/Heat (copy 1).mkv", "S3", 600, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S3"));
  EXPECT_EQ(Get("a").role, kOriginal);
  EXPECT_EQ(Get("a").role_reason, "kept: original name");
  EXPECT_EQ(Get("b").role, kDuplicate);
  // Only "a" went from in progress to original; "b" went from original to duplicate and is not
  // offered.
  EXPECT_EQ(rec_->rules.back(), std::vector<std::string>{"Films/Heat.mkv"});
}

TEST_P(SettleTest, FailedHandOffOffersTheOriginalsAgain) {
  Put("a", "Films/A.mkv", "S1", 600, kNow - minutes(60));
  rec_->fail = true;
  // One settler serves all three settles, because the ids to offer again live in its memory and
  // not in the store.
  Settler settler = Make(kNow);
  auto st = settler.Settle(Ctx(), "L", "S1");
  ASSERT_FALSE(st);
  // The hand-off passes the workflows' error on without adding text to it.
  EXPECT_EQ(st.error().Message(), "queue is down");
  EXPECT_EQ(Get("a").role, kOriginal);  // the roles stay written

  rec_->fail = false;
  Put("b", "Films/B.mkv", "S2", 600, kNow - minutes(60));
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S2"));
  // "A" now counts as a settled file and so reaches the rules too. "B" is new in S2, goes only to
  // the workflows, and comes before the repeated file there.
  EXPECT_EQ(rec_->rules.back(), std::vector<std::string>{"Films/A.mkv"});
  std::vector<std::string> offered = {"Films/B.mkv", "Films/A.mkv"};
  EXPECT_EQ(rec_->workflows.back(), offered);

  // Once handed on they are not offered again.
  Put("c", "Films/C.mkv", "S3", 600, kNow - minutes(60));
  ASSERT_TRUE(settler.Settle(Ctx(), "L", "S3"));
  EXPECT_EQ(rec_->workflows.back(), std::vector<std::string>{"Films/C.mkv"});
}

TEST_P(SettleTest, ConcurrentSettlesAgreeWithOne) {
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    Put("a" + n, "Films/T" + n + ".mkv", "S1", 600, kNow - minutes(60));
    // Even pairs have equal lengths; odd ones have a copy of 540 s against 600 s. That is 60 s
    // short, more than the thirty allowed, so both duplicate reasons occur.
    Put("b" + n, "Films/T" + n + " (copy 1).mkv", "S1", 600 - 60 * (i % 2), kNow - minutes(60));
  }
  Settler settler = Make(kNow);
  // Both threads use the same Settler, since the lock per library belongs to the instance.
  std::thread other([&] { EXPECT_TRUE(settler.Settle(Ctx(), "L", "S1")); });
  EXPECT_TRUE(settler.Settle(Ctx(), "L", "S1"));
  other.join();
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(Get("a" + n).role, kOriginal) << n;
    EXPECT_EQ(Get("b" + n).role, kDuplicate) << n;
    EXPECT_EQ(Get("b" + n).role_reason,
              i % 2 ? "cut off (9:00 of 10:00)" : "same recording as the kept file")
        << n;
  }
  // A further pass that writes nothing shows that the two settles left the roles in the state a
  // single one would give.
  auto again = ClassifyLibrary(Ctx(), *S().files, "L", "S1", kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->updated, 0);
}

TEST_P(SettleTest, DuplicateReportListsGroupsWithDuplicates) {
  auto empty = Duplicates(Ctx(), *S().files, "L");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(),
            R"({"groups":[],"duplicates":0,"reclaim_bytes":0})");

  Put("a", "Films/Heat.mkv", "S1", 600, kNow - minutes(60), 3000);
  Put("b", "Films/Heat (copy 1).mkv", "S1", 600, kNow - minutes(60), 2000);
  // Half the length of the kept file, so it is a duplicate for being cut off, while "b" is one for
  // being the same recording.
  Put("c", "Films/Heat copy 2.mkv", "S1", 300, kNow - minutes(60), 1000);
  Put("d", "Films/Alone.mkv", "S1", 600, kNow - minutes(60));
  ASSERT_TRUE(Make(kNow).Settle(Ctx(), "L", "S1"));
  auto report = Duplicates(Ctx(), *S().files, "L");
  ASSERT_TRUE(report) << report.error().Message();
  ASSERT_EQ(report->groups.size(), 1u);
  const DuplicateGroup& g = report->groups[0];
  EXPECT_EQ(g.key, "Films/heat");
  ASSERT_TRUE(g.keeper);
  EXPECT_EQ(g.keeper->id, "a");
  ASSERT_EQ(g.duplicates.size(), 2u);
  EXPECT_EQ(g.duplicates[0].id, "b");
  EXPECT_EQ(g.duplicates[1].role_reason, "cut off (5:00 of 10:00)");
  // 2000 for "b" and 1000 for "c". The 3000 bytes of the kept file happen to equal the sum but are
  // not part of it.
  EXPECT_EQ(g.reclaim_bytes, 3000);
  EXPECT_EQ(report->duplicates, 2);
  EXPECT_EQ(report->reclaim_bytes, 3000);
}

SALVERIN_STORE_ENGINES(SettleTest);

// Scans through the scan service, settled by a real settler whose hand-off is recorded.
class RescanTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store::Library l;
    l.id = "L";
    l.name = "Films";
    l.path = "films";
    l.created_at = l.updated_at = kNow - minutes(600);
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    rec_ = std::make_shared<Recorder>();
    // The settler's clock stands still at kNow, while the service's clock below moves on by one
    // second with each reading.
    settler_ = std::make_shared<Settler>(
        S().files, S().file_listings,
        Options{.rules = rec_, .workflows = rec_, .now = [] { return kNow; }});
    tasks_ = std::make_shared<tasks::TaskService>("/srv/media", tasks::TestRepos(S()));
    svc_ = scans::ScanService::New(
        scans::TestRepos(S()), tasks_,
        {.media_root = "/srv/media",
         .events = std::make_shared<journal::FileEventService>(journal::TestRepos(S())),
         .settle = settler_,
         .now = [this] { return kNow + std::chrono::seconds(++ticks_); }});
  }
  void TearDown() override {
    // The service goes first, so that this reference to it is dropped while the store is still set
    // up.
    svc_.reset();
    EngineTest::TearDown();
  }
  // One whole scan of the library that finds `entries`; gives the scan's probe steps, held by w1.
  std::vector<std::string> Scan(const std::vector<scans::ScanEntry>& entries, std::string& id) {
    std::vector<std::string> probes;
    auto s = svc_->StartFolder(Ctx(), "L", "");
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) return probes;
    id = s->id;
    // The folder task must be running under "w1" before its entries are recorded and it is
    // completed in that worker's name.
    Hold(s->task_id);
    EXPECT_TRUE(svc_->RecordEntries(Ctx(), s->task_id, "w1", entries));
    Finish(s->task_id, "");
    auto group = tasks_->Queue().ListGroup(Ctx(), store::kRulesSource, "scan:" + s->id);
    EXPECT_TRUE(group);
    for (const store::Task& t : group ? *group : std::vector<store::Task>{}) {
      // The scan's group can hold other steps too. Only the probes are held and returned, and the
      // test then decides when they finish.
      if (t.step_type != "probe") continue;
      Hold(t.id);
      probes.push_back(t.id);
    }
    return probes;
  }
  void Hold(const std::string& task_id) {
    // Sets the state by SQL, in place of a worker claiming the task.
    ASSERT_TRUE(Pool().Exec(
        Ctx(), "UPDATE tasks SET state = 'running', worker_id = 'w1' WHERE id = $1", {task_id}));
  }
  void Finish(const std::string& task_id, const std::string& result) {
    queue::Outcome o;
    o.succeeded = true;
    o.result = result;
    auto st = tasks_->Queue().Complete(Ctx(), "w1", task_id, o);
    ASSERT_TRUE(st) << st.error().Message();
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of 0.
    int64_t n = -1;
    EXPECT_TRUE(Pool().QueryRow(Ctx(), sql, {})->Scan({&n}));
    return n;
  }

  std::atomic<int64_t> ticks_{0};
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<Settler> settler_;
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<scans::ScanService> svc_;
};

TEST_P(RescanTest, AnUnchangedLibraryIsNeitherProbedNorOfferedAgain) {
  media::probe::MediaInfo info;
  info.container = "matroska,webm";
  info.duration_s = 10;
  media::probe::Stream video;
  video.kind = "video";
  video.codec = "h264";
  video.width = 320;
  video.height = 180;
  info.streams.push_back(video);
  const std::string probed = nlohmann::json{{"media_info", info}}.dump();
  // Files written long before the scans, so that they settle at once.
  const std::vector<scans::ScanEntry> entries = {
      {.rel_path = "Films/Alien.mkv", .size = 100, .mtime = 1000},
      {.rel_path = "Films/Heat.mkv", .size = 200, .mtime = 1000},
  };

  std::string first;
  const std::vector<std::string> probes = Scan(entries, first);
  // One probe for each new file. They are finished one by one, and the settle is waited for before
  // anything is compared.
  ASSERT_EQ(probes.size(), 2u);
  for (const std::string& id : probes) Finish(id, probed);
  svc_->WaitSettled();
  ASSERT_EQ(rec_->workflows.size(), 1u);
  EXPECT_EQ(rec_->workflows[0], (std::vector<std::string>{"Films/Alien.mkv", "Films/Heat.mkv"}));
  // Taken after the first scan, so the later comparison shows only what the second scan adds.
  const int64_t events = Count("SELECT count(*) FROM file_events");

  std::string second;
  // Size and mtime match the first scan, so no probe step is made and the scan can complete
  // without further work by the test.
  EXPECT_TRUE(Scan(entries, second).empty());
  svc_->WaitSettled();
  auto s = S().scans->GetByID(Ctx(), second);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->state, "completed");
  EXPECT_EQ((*s)->probe_total, 0);
  // The settled rescan hands nothing to the client workflows or the rules, so no media step
  // follows, and no file event tells a client of a change.
  ASSERT_EQ(rec_->workflows.size(), 2u);
  EXPECT_TRUE(rec_->workflows[1].empty());
  ASSERT_EQ(rec_->rules.size(), 2u);
  EXPECT_TRUE(rec_->rules[1].empty());
  EXPECT_EQ(Count("SELECT count(*) FROM file_events"), events);
  EXPECT_EQ(Count("SELECT count(*) FROM tasks WHERE state = 'pending'"), 0);
}

SALVERIN_STORE_ENGINES(RescanTest);

}  // namespace
}  // namespace salverin::api::settle
