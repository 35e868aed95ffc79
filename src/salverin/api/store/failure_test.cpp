/*
 * Runs the generated category expressions as real queries, on each engine the suite is
 * instantiated for. The first test feeds texts straight to the plain category expression; the
 * second stores a damaged health row and checks when it overrides the category. Expected values
 * depend on the order of the pattern table as well as on its patterns.
 */
#include "salverin/api/store/failure.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

class FailureTest : public testing::EngineTest {};

TEST_P(FailureTest, CategoriesAreTheSameOnBothEngines) {
  // The mixed-case rows check that matching ignores case, and the row with quotes checks that a
  // bound text needs no escaping.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"write: No space left on device", "disk_full"},
      {"lease expired; requeued", "worker_lost"},
      {std::nullopt, "other"},
      {"something else", "other"},
      {"ffmpeg: exit 1", "ffmpeg_exit"},
      {"transcode: FFMPEG: x", "other"},  // "ffmpeg:" only at the start
      {"open x: no such file or directory (exit status 1)", "missing_source"},  // table order
      {"output has 2 audio tracks, expected 3", "track_count"},
      {"Moov Atom Not Found", "truncated"},
      {"could not decode frame", "decode"},
      {"it's a 'quoted' text", "other"},
  };
  // The placeholder recurs in each WHEN, yet one argument serves them all; the cast keeps it typed
  // as text when NULL is bound.
  const std::string sql = "SELECT " + FailureCategoryExpr("$1::text");
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.value_or("NULL"));
    std::string got;
    auto st = Pool()
                  .QueryRow(Ctx(), sql, {text ? kavrin::db::Value(*text) : kavrin::db::Value()})
                  ->Scan({&got});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, want);
  }
}

TEST_P(FailureTest, ADamagedSourceExplainsFailuresThatAreNotAboutTheWorker) {
  MakeRun("r");  // file "file-r" at content version 1
  FileHealth h;
  h.file_id = "file-r";
  // Must equal the file's current content version, or the health row is not found and no failure
  // counts as source_damaged.
  h.content_version = 1;
  h.op_version = 1;
  h.damaged = true;
  ASSERT_TRUE(S().file_health->Upsert(Ctx(), h));
  const std::string sql = "SELECT " + RunFailureExpr("$1::text") + " FROM files f WHERE f.id = $2";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"could not decode frame", "source_damaged"},
      {"ffmpeg: exit 1", "source_damaged"},
      {"lease expired", "worker_lost"},
      {"No space left on device", "disk_full"},
      {std::nullopt, "other"},
  };
  // The same texts run against both files, so a differing result can only come from the health
  // row.
  for (const std::string file : {"file-r", "file-s"}) {
    if (file == "file-s") MakeRun("s");  // not damaged
    for (const auto& [text, want] : cases) {
      SCOPED_TRACE(file + " " + text.value_or("NULL"));
      std::string got;
      auto st =
          Pool()
              .QueryRow(Ctx(), sql, {text ? kavrin::db::Value(*text) : kavrin::db::Value(), file})
              ->Scan({&got});
      ASSERT_TRUE(st) << st.error().Message();
      // The text is dereferenced only where source_damaged was expected, which is never the NULL
      // case.
      EXPECT_EQ(got, file == "file-s" && want == "source_damaged"
                         ? (text->starts_with("ffmpeg") ? "ffmpeg_exit" : "decode")
                         : want);
    }
  }
}

SALVERIN_STORE_ENGINES(FailureTest);

}  // namespace
}  // namespace salverin::api::store
