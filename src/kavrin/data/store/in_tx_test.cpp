#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/local_subtitles.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class InTxTest : public testing::EngineTest {
 protected:
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    auto st = GetPool().QueryRow(Ctx(), "select count(*) from " + table)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  }

  static FileUpsert File(int i) {
    FileUpsert f;
    f.file_key = "L:film " + std::to_string(i) + ".mkv";
    f.library_id = "L";
    f.library_name = "Films";
    f.library_kind = "movies";
    f.path = "/media/Films/film " + std::to_string(i) + ".mkv";
    f.size_bytes = 1000 + i;
    f.kind = "movie";
    return f;
  }

  // Records a file and its sidecar subtitle the way the index walk does; the subtitle sync begins
  // a transaction of its own.
  void Record(Files& s, int i) {
    auto added = s.UpsertFile(Ctx(), File(i));
    ASSERT_TRUE(added) << added.error().Message();
    ExternalSubtitle sub;
    sub.ref = "film " + std::to_string(i) + ".en.srt";
    sub.language = "en";
    sub.format = "srt";
    auto st = SyncLocalSubtitles(Ctx(), s.Pool(), File(i).file_key, "local", {sub});
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// A batch that fails half way is rolled back whole, subtitles included; batches committed before
// it stay.
TEST_P(InTxTest, FailedBatchLeavesNothingBehind) {
  struct Case {
    int64_t batch_rows;
    int written;  // before the failing statement
    int64_t kept;
  };
  const std::vector<Case> cases = {{200, 5, 0}, {2, 5, 4}, {1, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "batch of " << c.batch_rows);
    ASSERT_TRUE(GetPool().Exec(Ctx(), "delete from media_files"));
    Files store(&GetPool());
    {
      TxBatch<Files> batch(store, c.batch_rows);
      for (int i = 0; i < c.written; ++i) {
        auto s = batch.Open(Ctx());
        ASSERT_TRUE(s) << s.error().Message();
        Record(**s, i);
        auto committed = batch.Wrote(Ctx());
        ASSERT_TRUE(committed) << committed.error().Message();
      }
      auto s = batch.Open(Ctx());
      ASSERT_TRUE(s) << s.error().Message();
      Record(**s, c.written);
      // A film that does not exist: a foreign-key failure in the middle of the batch.
      auto files = (*s)->FilesNeedingProbe(Ctx(), 1);
      ASSERT_TRUE(files) << files.error().Message();
      ASSERT_FALSE(files->empty());
      MatchResult m;
      m.movie_id = "11111111-1111-4111-8111-111111111111";
      m.status = "matched";
      auto st = (*s)->SetMatch(Ctx(), files->front().id, m);
      ASSERT_FALSE(st);
      EXPECT_TRUE(db::HasCode(st.error(), "23503")) << st.error().Message();
    }
    EXPECT_EQ(Count("media_files"), c.kept);
    EXPECT_EQ(Count("external_subtitles"), c.kept);
  }
}

// Operations that begin their own transaction join the caller's: visible once it commits, gone
// when it rolls back, and the repository outside it stays usable meanwhile.
TEST_P(InTxTest, WithTxCommitsOrRollsBackEverything) {
  Files store(&GetPool());
  auto failed = WithTx(Ctx(), store, [&](Files& s) -> base::Status {
    Record(s, 1);
    return base::Errorf("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "changed my mind");
  EXPECT_EQ(Count("media_files"), 0);
  EXPECT_EQ(Count("external_subtitles"), 0);

  auto ok = WithTx(Ctx(), store, [&](Files& s) -> base::Status {
    Record(s, 1);
    Record(s, 2);
    // The transaction sees its own rows.
    auto files = s.FilesNeedingProbe(Ctx(), 10);
    if (!files) return std::unexpected(files.error());
    EXPECT_EQ(files->size(), 2u);
    return base::Ok();
  });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Count("media_files"), 2);
  EXPECT_EQ(Count("external_subtitles"), 2);
  auto probe = store.FilesNeedingProbe(Ctx(), 10);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->size(), 2u);
}

// Several repositories bound to one transaction commit or roll back together.
TEST_P(InTxTest, WithTxTakesSeveralRepositories) {
  Files files(&GetPool());
  Libraries libraries(&GetPool());
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "rolled back" : "committed");
    auto st = WithTx(Ctx(), files, libraries, [&](Files& f, Libraries& l) -> base::Status {
      auto lib = l.CreateLibrary(Ctx(), "Films", "movies", "/media/Films", {}, {});
      if (!lib) return std::unexpected(lib.error());
      Record(f, 1);
      if (fail) return base::Errorf("changed my mind");
      return base::Ok();
    });
    EXPECT_EQ(st.has_value(), !fail);
    EXPECT_EQ(Count("libraries"), fail ? 0 : 1);
    EXPECT_EQ(Count("media_files"), fail ? 0 : 1);
    EXPECT_EQ(Count("external_subtitles"), fail ? 0 : 1);
  }
}

// Another repository joins the open batch through its transaction.
TEST_P(InTxTest, TxBatchTakesOtherRepositories) {
  Files files(&GetPool());
  Libraries libraries(&GetPool());
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    TxBatch<Files> batch(files, 10);
    EXPECT_EQ(batch.Tx(), nullptr);
    auto f = batch.Open(Ctx());
    ASSERT_TRUE(f) << f.error().Message();
    Record(**f, 1);
    Libraries in_batch = InTx(libraries, batch.Tx());
    auto lib = in_batch.CreateLibrary(Ctx(), "Films", "movies", "/media/Films", {}, {});
    ASSERT_TRUE(lib) << lib.error().Message();
    if (commit) {
      ASSERT_TRUE(batch.Commit(Ctx()));
    }
  }
  EXPECT_EQ(Count("libraries"), 1);
  EXPECT_EQ(Count("media_files"), 1);
}

KAVRIN_STORE_ENGINES(InTxTest);

}  // namespace
}  // namespace kavrin::store
