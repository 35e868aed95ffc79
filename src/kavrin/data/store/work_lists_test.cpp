#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class WorkListsTest : public testing::EngineTest {
 protected:
  // The plan of a statement, one line per step, as the engine explains it.
  std::string Plan(const std::string& sql, const db::Args& args) {
    std::string prefix = Sqlite() ? "explain query plan " : "explain ";
    auto rows = GetPool().Query(Ctx(), prefix + sql, args);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return "";
    std::string out;
    while ((*rows)->Next()) {
      for (const db::Value& v : (*rows)->Values()) {
        std::string text;
        if (db::Assign(v, &text)) out += text + " ";
      }
      out += "\n";
    }
    if (auto err = (*rows)->Err()) ADD_FAILURE() << err->Message();
    return out;
  }
};

// A catalogue of 2,000 live files with long work lists: a page must come from the list's own
// index, in its order, not from a scan and sort of the whole table or of the whole list.
TEST_P(WorkListsTest, PagesReadTheirOwnIndex) {
  auto exec = [&](const std::string& sql) {
    auto r = GetPool().Exec(Ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  exec(
      "with recursive g(n) as (select 1 union all select n + 1 from g where n < 2000) "
      "insert into media_files (file_key, library_id, library_name, path, size_bytes) "
      "select 'L:f' || n, 'L', 'Films', 'Films/f' || n, n from g");
  exec(
      "update media_files set probe = '{}', keyframes = '[]', match_status = 'matched' "
      "where size_bytes > 1500");
  exec("update media_files set probe = '{}' where size_bytes between 1001 and 1500");
  exec("update media_files set kind = 'extra' where size_bytes < 5");
  // The counts of the three lists read each list's index, without the statistics a household's
  // database never gathers.
  {
    std::string plan =
        Plan(internal::PendingCountsSQL(), {base::Now(), db::Value(db::Array{db::Value("x")})});
    // Each count reads an index of just the files on its list, never every live file.
    for (const char* scan : {"SCAN media_files \n", "Seq Scan on media_files"}) {
      EXPECT_EQ(plan.find(scan), std::string::npos) << "plan:\n" << plan;
    }
    EXPECT_NE(plan.find("media_files_probe_queue_idx"), std::string::npos) << plan;
    EXPECT_NE(plan.find("media_files_keyframes_queue_idx"), std::string::npos) << plan;
    Files s(&GetPool());
    auto counts = s.CountPending(Ctx(), {});
    ASSERT_TRUE(counts) << counts.error().Message();
    EXPECT_EQ(counts->probe, 1000);
    EXPECT_EQ(counts->keyframes, 500);
    EXPECT_EQ(counts->match, 1500);
  }
  exec("analyze");

  struct Case {
    std::string name;
    std::string sql;
    db::Args args;
    std::string index;
  };
  const std::vector<Case> cases = {
      {"probe",
       internal::ProbeQueueSQL(),
       {base::Now(), int64_t{100}},
       "media_files_probe_queue_idx"},
      {"keyframes",
       internal::KeyframesQueueSQL(),
       {int64_t{100}, db::Value(db::Array{db::Value("other")})},
       "media_files_keyframes_queue_idx"},
      {"match",
       internal::MatchQueueSQL(),
       {int64_t{100}, db::Value(db::Array{db::Value("other")})},
       "media_files_match_queue_idx"},
  };
  for (const auto& c : cases) {
    std::string plan = Plan(c.sql, c.args);
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.name << " plan:\n" << plan;
    // The index gives the order: no sort of its own.
    std::string sort = Sqlite() ? "TEMP B-TREE" : "Sort";
    EXPECT_EQ(plan.find(sort), std::string::npos) << c.name << " plan:\n" << plan;
  }

  // And the pages hold what the lists hold.
  Files s(&GetPool());
  auto probe = s.FilesNeedingProbe(Ctx(), 5000);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->size(), 1000u);
  auto keyframes = s.FilesNeedingKeyframes(Ctx(), 5000);
  ASSERT_TRUE(keyframes) << keyframes.error().Message();
  EXPECT_EQ(keyframes->size(), 500u);
  auto match = s.FilesNeedingMatch(Ctx(), 5000, {});
  ASSERT_TRUE(match) << match.error().Message();
  ASSERT_EQ(match->size(), 1500u);
  // Extras come last.
  EXPECT_EQ(match->front().kind, "movie");
  EXPECT_EQ(match->back().kind, "extra");
}

KAVRIN_STORE_ENGINES(WorkListsTest);

}  // namespace
}  // namespace kavrin::store
