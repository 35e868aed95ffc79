/*
 * Checks the store's size records for media derived from a file: writing them, reading them
 * singly, as a list and for several files at once, and adding them up per library. It also checks
 * the marks for maintenance runs. The artifact tests first insert media file rows straight through
 * the pool, because a record belongs to a file id, and then work through one Store on the same
 * pool. Steps within a test build on the state left by earlier ones, so their order matters.
 */
#include "kavrin/store/artifacts.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/store/errors.h"
#include "kavrin/store/store.h"
#include "kavrin/store/testing.h"

namespace kavrin::store {
namespace {

class ArtifactsTest : public testing::EngineTest {
 protected:
  // Built on the first call and kept for the rest of the test, so all steps of a test share one
  // Store.
  Store& s() {
    if (!store_) store_ = std::make_unique<Store>(&pool());
    return *store_;
  }
  // Bypasses the store and returns the new row's id as text. The key joins library and path, so
  // the same path in two libraries gets two keys. A failed insert marks the test as failed and
  // gives an empty id.
  std::string AddFile(const std::string& path, const std::string& library, bool retired = false) {
    std::optional<std::string> v;
    auto st = pool()
                  .QueryRow(ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "size_bytes, retired_at) values ($1, $2, 'Lib', $3, 1, $4) "
                            "returning id::text",
                            {library + ":" + path, library, path,
                             retired ? db::Value(base::Now()) : db::Value()})
                  ->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v.value_or("");
  }

 private:
  std::unique_ptr<Store> store_;
};

TEST_P(ArtifactsTest, RecordsOfAFile) {
  std::string f = AddFile("/a.mkv", "L1");
  std::string g = AddFile("/b.mkv", "L1");
  ASSERT_TRUE(s().SetFileArtifact(ctx(), f, "trickplay", 30));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), f, "preview", 10));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), g, "preview", 7));

  auto rec = s().FileArtifact(ctx(), f, "preview");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->bytes, 10);
  EXPECT_EQ(rec->meta, std::nullopt);  // stored null

  auto list = s().FileArtifacts(ctx(), f);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Trickplay was written first, so this order comes from the kind and not from the order of
  // writing.
  EXPECT_EQ((*list)[0].Kind, "preview");
  EXPECT_EQ((*list)[1].Kind, "trickplay");

  auto of = s().FileArtifactsOf(ctx(), "preview", {f, g, "not-an-id"});
  ASSERT_TRUE(of) << of.error().Message();
  // The text that is no id is left out of the answer and does not fail the lookup of the two real
  // files.
  ASSERT_EQ(of->size(), 2u);
  EXPECT_EQ(of->at(g).bytes, 7);

  // 0 bytes removes the record; a later size creates it anew.
  ASSERT_TRUE(s().SetFileArtifact(ctx(), f, "preview", 0));
  EXPECT_TRUE(base::Is(s().FileArtifact(ctx(), f, "preview").error(), ErrNotFound));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), f, "preview", 12));
  EXPECT_EQ(s().FileArtifact(ctx(), f, "preview")->bytes, 12);

  // Invalid ids never reach the database.
  EXPECT_TRUE(base::Is(s().FileArtifact(ctx(), "x'; drop", "preview").error(), ErrNotFound));
  auto none = s().FileArtifacts(ctx(), "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Only the records of f go; the one of g has to survive.
  ASSERT_TRUE(s().DeleteFileArtifacts(ctx(), f));
  EXPECT_TRUE(s().FileArtifacts(ctx(), f)->empty());
  EXPECT_EQ(s().FileArtifacts(ctx(), g)->size(), 1u);
}

TEST_P(ArtifactsTest, LibraryTotalsLeaveOutRetiredFiles) {
  std::string a = AddFile("/a.mkv", "L1");
  std::string b = AddFile("/b.mkv", "L1");
  std::string c = AddFile("/c.mkv", "L2");
  std::string gone = AddFile("/gone.mkv", "L2", /*retired=*/true);
  ASSERT_TRUE(s().SetFileArtifact(ctx(), a, "preview", 10));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), b, "preview", 5));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), a, "subtitle", 1));
  ASSERT_TRUE(s().SetFileArtifact(ctx(), c, "preview", 3));
  // The size is large on purpose of the sum: if the retired file were counted, L2 would show 1003
  // bytes instead of 3.
  ASSERT_TRUE(s().SetFileArtifact(ctx(), gone, "preview", 1000));

  auto totals = s().LibraryArtifactTotals(ctx());
  ASSERT_TRUE(totals) << totals.error().Message();
  struct Want {
    std::string lib, kind;
    int64_t bytes, files;
  };
  // The 15 bytes are 10 + 5 over the files a and b. Rows are compared by position, so the order by
  // library and then kind is checked too.
  std::vector<Want> want = {
      {"L1", "preview", 15, 2}, {"L1", "subtitle", 1, 1}, {"L2", "preview", 3, 1}};
  ASSERT_EQ(totals->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*totals)[i].LibraryID, want[i].lib) << i;
    EXPECT_EQ((*totals)[i].Kind, want[i].kind) << i;
    EXPECT_EQ((*totals)[i].Bytes, want[i].bytes) << i;
    EXPECT_EQ((*totals)[i].Files, want[i].files) << i;
  }
}

TEST_P(ArtifactsTest, MaintenanceRuns) {
  auto done = s().MaintenanceDone(ctx(), "artifact-sizes");
  ASSERT_TRUE(done) << done.error().Message();
  // A name that was never marked reads as not done, not as an error.
  EXPECT_FALSE(*done);
  ASSERT_TRUE(s().MarkMaintenanceDone(ctx(), "artifact-sizes"));
  ASSERT_TRUE(s().MarkMaintenanceDone(ctx(), "artifact-sizes"));  // again: still one record
  EXPECT_TRUE(*s().MaintenanceDone(ctx(), "artifact-sizes"));
  EXPECT_FALSE(*s().MaintenanceDone(ctx(), "other"));
}

}  // namespace

KAVRIN_STORE_ENGINES(ArtifactsTest);

}  // namespace kavrin::store
