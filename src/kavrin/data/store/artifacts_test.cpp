/*
 * Runs the artifact repository against a real store through the parameterized engine fixture, with
 * media files inserted by plain SQL. It covers records being written, read singly and in bulk,
 * replaced and deleted, the totals per library, and the marks of one-time steps. Malformed ids are
 * mixed in to show that they give an empty or not-found answer and not a database error.
 */
#include "kavrin/data/store/artifacts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class ArtifactsTest : public testing::EngineTest {
 protected:
  // A new repository for each call costs nothing, as it holds no more than the pointer to its
  // database.
  Artifacts S() { return Repo<Artifacts>(); }
  // The key joins library and path, so one path can be added to two libraries. EXPECT is used
  // because gtest's ASSERT macros return without a value and cannot stand in a function that
  // returns a string; after a failure the id is "".
  std::string AddFile(const std::string& path, const std::string& library, bool retired = false) {
    std::optional<std::string> v;
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "size_bytes, retired_at) values ($1, $2, 'Lib', $3, 1, $4) "
                            "returning id::text",
                            {library + ":" + path, library, path,
                             retired ? db::Value(base::Now()) : db::Value()})
                  ->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v.value_or("");
  }
};

TEST_P(ArtifactsTest, RecordsOfAFile) {
  std::string f = AddFile("/a.mkv", "L1");
  std::string g = AddFile("/b.mkv", "L1");
  // The kinds are written in reverse alphabetical order, so the list check below cannot pass by
  // order of insertion.
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), f, "trickplay", 30));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), f, "preview", 10));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), g, "preview", 7));

  auto rec = S().FileArtifact(Ctx(), f, "preview");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->bytes, 10);
  EXPECT_EQ(rec->meta, std::nullopt);  // stored null

  auto list = S().FileArtifacts(Ctx(), f);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].kind, "preview");
  EXPECT_EQ((*list)[1].kind, "trickplay");

  // The malformed id must be left out of the answer without failing the statement for the two good
  // ones.
  auto of = S().FileArtifactsOf(Ctx(), "preview", {f, g, "not-an-id"});
  ASSERT_TRUE(of) << of.error().Message();
  ASSERT_EQ(of->size(), 2u);
  EXPECT_EQ(of->at(g).bytes, 7);

  // 0 bytes removes the record; a later size creates it anew.
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), f, "preview", 0));
  EXPECT_TRUE(base::Is(S().FileArtifact(Ctx(), f, "preview").error(), ErrNotFound));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), f, "preview", 12));
  EXPECT_EQ(S().FileArtifact(Ctx(), f, "preview")->bytes, 12);

  // Invalid ids never reach the database.
  EXPECT_TRUE(base::Is(S().FileArtifact(Ctx(), "x'; drop", "preview").error(), ErrNotFound));
  auto none = S().FileArtifacts(Ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(S().DeleteFileArtifacts(Ctx(), f));
  EXPECT_TRUE(S().FileArtifacts(Ctx(), f)->empty());
  // Deleting the records of f must leave those of g alone.
  EXPECT_EQ(S().FileArtifacts(Ctx(), g)->size(), 1u);
}

TEST_P(ArtifactsTest, LibraryTotalsLeaveOutRetiredFiles) {
  std::string a = AddFile("/a.mkv", "L1");
  std::string b = AddFile("/b.mkv", "L1");
  std::string c = AddFile("/c.mkv", "L2");
  std::string gone = AddFile("/gone.mkv", "L2", /*retired=*/true);
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), a, "preview", 10));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), b, "preview", 5));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), a, "subtitle", 1));
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), c, "preview", 3));
  // The size is large enough to stand out: counted by mistake, it would turn the L2 preview row
  // into 1003 bytes and 2 files.
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), gone, "preview", 1000));

  auto totals = S().LibraryArtifactTotals(Ctx());
  ASSERT_TRUE(totals) << totals.error().Message();
  struct Want {
    std::string lib, kind;
    int64_t bytes, files;
  };
  // Listed in the order the statement promises, library then kind. The 15 bytes are the 10 of a
  // and the 5 of b.
  std::vector<Want> want = {
      {"L1", "preview", 15, 2}, {"L1", "subtitle", 1, 1}, {"L2", "preview", 3, 1}};
  ASSERT_EQ(totals->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*totals)[i].library_id, want[i].lib) << i;
    EXPECT_EQ((*totals)[i].kind, want[i].kind) << i;
    EXPECT_EQ((*totals)[i].bytes, want[i].bytes) << i;
    EXPECT_EQ((*totals)[i].files, want[i].files) << i;
  }
}

TEST_P(ArtifactsTest, MaintenanceRuns) {
  auto done = S().MaintenanceDone(Ctx(), "artifact-sizes");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(*done);
  ASSERT_TRUE(S().MarkMaintenanceDone(Ctx(), "artifact-sizes"));
  ASSERT_TRUE(S().MarkMaintenanceDone(Ctx(), "artifact-sizes"));  // again: still one record
  EXPECT_TRUE(*S().MaintenanceDone(Ctx(), "artifact-sizes"));
  // Steps are told apart by name, so marking one leaves another undone.
  EXPECT_FALSE(*S().MaintenanceDone(Ctx(), "other"));
}

}  // namespace

KAVRIN_STORE_ENGINES(ArtifactsTest);

}  // namespace kavrin::store
