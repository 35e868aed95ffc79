// The coordinator's lists as a household's administrator reads them through one `kavrin serve` on
// its defaults: runs that a rule holds for review are counted where they wait, in the run list
// and in the rules' statistics, and the farm's step list read page by page along its cursor gives
// every step once, in the order the offset pages give; the rules' statistics follow a file
// written between two calls, and keep the scan's files while a rescan walks them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kavrin/tests/e2e/farm_rules.h"

namespace kavrin::e2e {
namespace {

using FarmListsTest = FarmRulesFixture;

constexpr const char* kHeldRule = R"({"name":"Hold for a look","enabled":true,"priority":0,
  "rule":{"match":{"include_globs":["*"]},
  "transcode":{"container":"mkv","video_codec":"hevc","video_mode":"reencode",
               "quality_mode":"crf","crf":30,"preset":"ultrafast","hardware":"software"},
  "original":{"policy":"keep_backup"},
  "review":{"hold":true},
  "placement":{"mode":"in_place","collision_policy":"skip"}}})";

std::vector<std::string> IDs(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& t : page.value("items", nlohmann::json::array())) {
    out.push_back(t.value("id", ""));
  }
  return out;
}

TEST_F(FarmListsTest, HeldRunsAreCountedAndStepsPageByCursor) {
  // Films written long ago: the farm settles them at its first walk and looks at the library no
  // more, so that only the test writes its files' rows below.
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_TRUE(Eventually(
      [&] { return Out().find("local salverin worker enabled") != std::string::npos; }, 120s))
      << Out();
  auto created = Call("POST", "/kavrin/v1/salverin/workflows", kHeldRule);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = created.json["id"];
  // Queued once the farm holds both probed films.
  ASSERT_TRUE(Eventually(
      [&] {
        if (AllRuns().size() >= 2) return true;
        Call("POST", "/kavrin/v1/salverin/workflows/" + rule + "/queue",
             R"({"scope":"not_yet_run"})");
        std::this_thread::sleep_for(1s);
        return false;
      },
      120s))
      << AllRuns().dump() << "\n"
      << Out();
  ASSERT_TRUE(Eventually([&] { return Runs("needs_you").size() == 2; }, 300s))
      << AllRuns().dump() << "\n"
      << Out();

  // Once the farm is quiet (the held steps wait for a person), its steps and runs stand still: a
  // run may wait for review while its score is still to run, and counts as running while it does.
  auto quiet = [&] {
    for (const char* state : {"pending", "assigned", "running"}) {
      auto got = Call("GET", std::string("/kavrin/v1/salverin/tasks?limit=1&state=") + state);
      if (got.status != 200 || got.json.value("total", -1) != 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(quiet, 180s)) << Out();

  auto held = Call("GET", "/kavrin/v1/salverin/runs?section=needs_you");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json["total"], 2) << held.body;
  EXPECT_EQ(held.json["counts"],
            nlohmann::json::parse(
                R"({"running": 0, "needs_you": 2, "queued": 0, "done": 0, "failed": 0})"))
      << held.body;
  for (const auto& r : held.json["items"]) EXPECT_EQ(r["status"], "awaiting_review") << r.dump();
  // Held runs have not failed: a failure category, "other" included, picks none of them.
  auto other = Call("GET", "/kavrin/v1/salverin/runs?section=needs_you&category=other");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.json["total"], 0) << other.body;
  EXPECT_EQ(other.json["items"], nlohmann::json::array()) << other.body;
  EXPECT_EQ(other.json["counts"]["needs_you"], 0) << other.body;
  auto stats = Call("GET", "/kavrin/v1/salverin/workflows/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  nlohmann::json mine;
  for (const auto& s : stats.json["items"]) {
    if (s["workflow_id"] == rule) mine = s;
  }
  ASSERT_TRUE(mine.is_object()) << stats.body;
  EXPECT_EQ(mine["to_review"], 2) << mine.dump();
  EXPECT_EQ(mine["waiting"], 0) << mine.dump();
  EXPECT_EQ(mine["running"], 0) << mine.dump();

  // Paged three at a time, the steps are the whole list, in its order. The catalogue's planner
  // may still add the films' own derived media meanwhile: a walk during which the list changed
  // is walked again.
  Reply all;
  std::vector<std::string> want, walked;
  std::string fault;
  auto walk_steps = [&] {
    all = Call("GET", "/kavrin/v1/salverin/tasks?limit=200");
    if (all.status != 200) {
      fault = all.body;
      return true;
    }
    want = IDs(all.json);
    walked.clear();
    std::string target = "/kavrin/v1/salverin/tasks?limit=3&after=";
    bool still = true;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = Call("GET", target);
      if (page.status != 200) {
        fault = page.body;
        return true;
      }
      still = still && page.json["total"] == all.json["total"];
      for (const std::string& id : IDs(page.json)) walked.push_back(id);
      if (!page.json.contains("next")) break;
      target = "/kavrin/v1/salverin/tasks?limit=3&after=" + page.json["next"].get<std::string>();
    }
    auto after = Call("GET", "/kavrin/v1/salverin/tasks?limit=200");
    return still && after.status == 200 && IDs(after.json) == want;
  };
  ASSERT_TRUE(Eventually(walk_steps, 120s)) << "the steps never stood still\n" << all.body;
  ASSERT_EQ(fault, "");
  ASSERT_GE(want.size(), 6u) << all.body;  // walks, probes, the held runs' steps
  EXPECT_EQ(walked, want);
  auto bad = Call("GET", "/kavrin/v1/salverin/tasks?after=somewhere");
  EXPECT_EQ(bad.status, 400) << bad.body;

  // The statistics keep what they worked out from the scans' files between calls; a file
  // written since (one of the films marked a duplicate) shows at the very next call.
  auto matches = [&] {
    auto got = Call("GET", "/kavrin/v1/salverin/workflows/stats");
    EXPECT_EQ(got.status, 200) << got.body;
    int64_t n = 0;
    for (const auto& s : got.json.value("items", nlohmann::json::array())) {
      if (s["workflow_id"] != rule) continue;
      for (const auto& l : s["libraries"]) n += l.value("matches", int64_t{0});
    }
    return n;
  };
  // Both films match once the farm's latest walk of the library has its files' probes (on a busy
  // machine a walk can still be reading them here).
  int64_t before = 0;
  ASSERT_TRUE(Eventually([&] { return (before = matches()) >= 2; }, 120s)) << before;
  ASSERT_EQ(matches(), before);
  {
    // Written straight into the built-in coordinator's database, as a probe or the classifier of
    // look-alike files writes a file.
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/salverin/salverin.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    std::string id;
    auto st = (*pool)
                  ->QueryRow(kBg,
                             "UPDATE files SET role = 'duplicate' WHERE id = (SELECT file_id FROM "
                             "runs ORDER BY id LIMIT 1) RETURNING id",
                             {})
                  ->Scan({&id});
    (*pool)->Close();
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_EQ(matches(), before - 1);

  // A rescan takes the files it walks into its own scan as it goes, and one that fails leaves
  // them there; they are still the completed scan's files. Done here as a walk does it, to the
  // rows, at a moment the test chooses.
  auto walk = [&](const std::string& sql) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/salverin/salverin.db");
    ASSERT_TRUE(pool) << pool.error().Message();
    auto r = (*pool)->Exec(kBg, sql, {});
    (*pool)->Close();
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  };
  ASSERT_NO_FATAL_FAILURE(
      walk("INSERT INTO scans (id, root, library_id, state, created_at, updated_at) SELECT "
           "'rescan', root, library_id, 'running', '2999-01-01T00:00:00Z', '2999-01-01T00:00:00Z' "
           "FROM scans WHERE state = 'completed' AND library_id = (SELECT library_id FROM files "
           "WHERE role = 'original' LIMIT 1) LIMIT 1"));
  ASSERT_NO_FATAL_FAILURE(
      walk("UPDATE files SET scan_id = 'rescan' WHERE library_id = (SELECT library_id FROM scans "
           "WHERE id = 'rescan')"));
  EXPECT_EQ(matches(), before - 1) << "while a rescan walks";
  ASSERT_NO_FATAL_FAILURE(walk("UPDATE scans SET state = 'failed' WHERE id = 'rescan'"));
  EXPECT_EQ(matches(), before - 1) << "after the rescan failed";
}

}  // namespace
}  // namespace kavrin::e2e
