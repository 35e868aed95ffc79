/*
 * Checks the SQLite rewrites at three levels: the splitter alone, ApplyRewrites on whole
 * statements, and the dialect set that runs them on real queries. The golden cases are used twice,
 * first against the store's own rewrites and then against the registered set followed by the
 * general translation. The last test opens a database file in a temporary directory, because what
 * it checks shows only when a statement is run twice.
 */
#include "salverin/api/store/variants.h"

#include <gtest/gtest.h>

#include "database/pgsqlite/pgsqlite.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/internal.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::store {
namespace {

// Only the first case is split; its inner text ends in two parentheses, of which the first closes
// the WHERE and the second the common table. The others pin the ways out that return the text
// unchanged, among them an opening with nothing behind it, where the scan has no character to
// read.
TEST(SplitArchiveCTETest, Table) {
  struct Case {
    const char* name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"nested parentheses",
       "WITH archived AS (INSERT INTO a (x, y) SELECT coalesce(x, (1)), y FROM t WHERE (x > 0)) "
       "UPDATE t SET y = (2) WHERE (x > 0)",
       "INSERT INTO a (x, y) SELECT coalesce(x, (1)), y FROM t WHERE (x > 0); UPDATE t SET y = "
       "(2) WHERE (x > 0)"},
      {"lower case", "with archived as (INSERT INTO a SELECT 1) UPDATE t SET y = 1",
       "with archived as (INSERT INTO a SELECT 1) UPDATE t SET y = 1"},
      {"archived named later", "UPDATE t SET y = 1 WHERE x IN (SELECT x FROM archived)",
       "UPDATE t SET y = 1 WHERE x IN (SELECT x FROM archived)"},
      {"no closing parenthesis", "WITH archived AS (INSERT INTO a (x) SELECT 1",
       "WITH archived AS (INSERT INTO a (x) SELECT 1"},
      {"nothing after the opening", "WITH archived AS (", "WITH archived AS ("},
      {"too short", "WITH", "WITH"},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArchiveCTE(c.sql), c.want) << c.name;
}

// The statements that carry a fragment, as the store writes them, and the text the store's
// rewrites make of them on SQLite.
TEST(VariantsTest, GoldenTexts) {
  const std::string unstarted = internal::kSelectTasks + std::string(kDependsOverlap) +
                                " AND state IN ('pending', 'awaiting_approval') ORDER BY "
                                "created_at, id";
  const std::string dependents = internal::kSelectTasks + std::string(kDependsContains) +
                                 " ORDER BY created_at, id FOR UPDATE";
  const std::string cols(internal::kTaskColumns);
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {unstarted, "SELECT " + cols +
                      " FROM tasks WHERE depends_on <> '{}' AND pg_overlap(depends_on, $1) AND "
                      "state IN ('pending', 'awaiting_approval') ORDER BY created_at, id"},
      {dependents, "SELECT " + cols +
                       " FROM tasks WHERE depends_on <> '{}' AND CASE WHEN instr(depends_on, $1) > "
                       "0 THEN $1 = ANY(depends_on) ELSE false END ORDER BY created_at, id FOR "
                       "UPDATE"},
      // Twice in one statement: both replaced.
      {"SELECT 1 FROM tasks WHERE depends_on <> '{}' AND depends_on && $1::text[] UNION SELECT 2 "
       "FROM tasks WHERE depends_on <> '{}' AND depends_on && $1::text[]",
       "SELECT 1 FROM tasks WHERE depends_on <> '{}' AND pg_overlap(depends_on, $1) UNION SELECT 2 "
       "FROM tasks WHERE depends_on <> '{}' AND pg_overlap(depends_on, $1)"},
      // One blank more: not the fragment, left as written.
      {"SELECT 1 FROM tasks WHERE depends_on  && $1::text[]",
       "SELECT 1 FROM tasks WHERE depends_on  && $1::text[]"},
      {"SELECT 1 FROM tasks WHERE depends_on @>  ARRAY[$1]::text[]",
       "SELECT 1 FROM tasks WHERE depends_on @>  ARRAY[$1]::text[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplyRewrites(c.sql), c.want) << c.sql;

  // The coordinator's dialect set runs them before its own translation.
  RegisterRewrites();
  auto& set = kavrin::pgsqlite::Named(db::kDialectSet);
  for (const Case& c : cases) {
    // Both sides pass through the general translation, so the case holds without spelling out what
    // that translation does to the rest of the text.
    EXPECT_EQ(set.Rewrite(c.sql), kavrin::pgsqlite::Translate(c.want)) << c.sql;
  }
  // Looks for the fragment itself in the final text, and stops before the parameter so that the
  // way the translation writes parameters does not matter.
  EXPECT_NE(set.Rewrite(unstarted).find("pg_overlap(depends_on, "), std::string::npos);
}

TEST(VariantsTest, ArchivingResetsSplitIntoTwoStatements) {
  // The splitter compares the opening byte for byte, so the generated statement must begin with
  // exactly this text or it would come back whole.
  std::string sql = internal::ArchiveAndReset("run_reset", "id = $1", "state = $2");
  EXPECT_TRUE(sql.starts_with("WITH archived AS (INSERT INTO step_attempts")) << sql;
  std::string split = ApplyRewrites(sql);
  EXPECT_TRUE(split.starts_with("INSERT INTO step_attempts")) << split;
  // The semicolon comes from the splitter, the blank after it from the text behind the closing
  // parenthesis.
  EXPECT_TRUE(split.ends_with("; UPDATE tasks SET state = $2 WHERE id = $1")) << split;
}

// A rewrite registered after a statement ran (and was kept translated) applies to its next run.
TEST(VariantsTest, RegisteringAfterAStatementWasCachedTranslatesItAfresh) {
  // mkdtemp overwrites the six X in place, which is why the path is a mutable string.
  std::string dir = (std::filesystem::temp_directory_path() / "salverin-variants-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // A set of its own name keeps the variant registered below out of the "salverin" set that the
  // other tests use.
  auto& set = kavrin::pgsqlite::Named("salverin-variants-test");
  auto h = set.Open(dir + "/v.db");
  ASSERT_TRUE(h) << h.error().Message();
  const auto& ctx = base::Context::Background();
  // The literal is the result, so the value read back tells which text was run, with no table
  // needed.
  const std::string sql = "SELECT 'written' AS v";
  auto before = (*h)->Query(ctx, sql);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->rows.at(0).at(0), kavrin::sqlvalue::Value("written"));
  set.RegisterVariant("'written'", "'replaced'");
  // The same text as before: another statement would not meet the translation kept from the first
  // run.
  auto after = (*h)->Query(ctx, sql);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows.at(0).at(0), kavrin::sqlvalue::Value("replaced"));
  (*h)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace salverin::api::store
