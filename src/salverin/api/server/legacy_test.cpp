/*
 * Checks the conversion at two levels: the mapping rules alone on a table of cases, then the whole
 * run against a database that is given the old column and table by hand. The current schema lacks
 * that table, so another test can cover a database with nothing to convert.
 */
#include "salverin/api/server/legacy.h"

#include <gtest/gtest.h>

#include "salverin/api/store/testing.h"

namespace salverin::api::server {
namespace {

TEST(LegacyMappingsTest, RootFirstThenWhatTheRootDoesNotGive) {
  struct Case {
    std::string name;
    LegacyWorkerPaths worker;
    std::vector<PathMapping> want;
  } cases[] = {
      {"same root after cleaning, no libraries", {"w", "/media/", {}}, {}},
      {"own root", {"w", "/mnt/nas", {}}, {{"/media", "/mnt/nas"}}},
      {"a library the root mapping already gives",
       {"w", "/mnt/nas", {{"films", "/mnt/nas/films"}}},
       {{"/media", "/mnt/nas"}}},
      {"a library elsewhere, relative and absolute",
       {"w", "", {{"films", "/data/films/"}, {"/srv/shows", "/data/shows"}, {"", "/data"}}},
       {{"/media", "/data"}, {"/media/films", "/data/films"}, {"/srv/shows", "/data/shows"}}},
  };
  // The libraries come in no fixed order; the root mapping always first.
  auto text = [](const std::vector<PathMapping>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.from + " > " + m.to);
    // The first entry stays in place, so a root mapping that is not first still fails the
    // comparison.
    if (out.size() > 1) std::sort(out.begin() + 1, out.end());
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(LegacyMappings(c.worker, "/media")), text(c.want)) << c.name;
  }
}

class LegacyTest : public store::testing::EngineTest {
 protected:
  // A failed ASSERT returns only from this helper; the test goes on to its next statement.
  void Exec(const std::string& sql, kavrin::db::Args args = {}) {
    auto r = Pool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
  }
};

TEST_P(LegacyTest, NothingToConvertWithoutTheOldTables) {
  ASSERT_TRUE(ConvertLegacyWorkerPaths(Ctx(), Pool(), Sqlite(), "/media"));
}

TEST_P(LegacyTest, OldPathsBecomeMappings) {
  // The tables of the version before mappings, beside the current ones.
  Exec("ALTER TABLE workers ADD COLUMN media_root TEXT NOT NULL DEFAULT ''");
  // The conversion looks for this table; without it the call below would return at once with
  // nothing stored.
  Exec(
      "CREATE TABLE worker_library_paths (worker_id TEXT NOT NULL, library_id TEXT NOT NULL, "
      "path TEXT NOT NULL)");
  const std::string t = "2024-05-01T10:00:00Z";
  // Worker b has the coordinator's own root, so it gets no root mapping; c and d have no old paths
  // and the query leaves them out.
  Exec(
      "INSERT INTO workers (id, last_seen_at, created_at, media_root) VALUES "
      "('a', $1, $1, '/mnt/nas'), ('b', $1, $1, '/media'), ('c', $1, $1, ''), "
      "('d', $1, $1, '')",
      {t});
  Exec(
      "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES "
      "('L1', 'Films', 'films', $1, $1), ('L2', 'Shows', '/srv/shows', $1, $1)",
      {t});
  Exec(
      "INSERT INTO worker_library_paths (worker_id, library_id, path) VALUES "
      "('a', 'L1', '/mnt/nas/films'), ('a', 'L2', '/nas2/shows'), ('b', 'L1', '/x/films')");
  // An existing mapping is kept.
  Exec(
      "INSERT INTO worker_path_mappings (worker_id, from_path, to_path) VALUES "
      "('a', '/media', '/kept')");

  ASSERT_TRUE(ConvertLegacyWorkerPaths(Ctx(), Pool(), Sqlite(), "/media"));
  auto rows = Pool().Query(Ctx(),
                           "SELECT worker_id, from_path, to_path FROM worker_path_mappings "
                           "ORDER BY worker_id, from_path");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while ((*rows)->Next()) {
    std::string w, from, to;
    ASSERT_TRUE((*rows)->Scan({&w, &from, &to}));
    got.push_back(w + " " + from + " " + to);
  }
  // For a, the root's insert meets the existing "/media" row, "films" is already given by
  // "/mnt/nas", and only the shows folder is added; b's films path differs from "/media/films", so
  // it is stored.
  EXPECT_EQ(got, (std::vector<std::string>{"a /media /kept", "a /srv/shows /nas2/shows",
                                           "b /media/films /x/films"}));
}

SALVERIN_STORE_ENGINES(LegacyTest);

}  // namespace
}  // namespace salverin::api::server
