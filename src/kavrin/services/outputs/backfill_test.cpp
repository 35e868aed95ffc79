/*
 * Runs Backfill against a real store database with size sources written as lambdas, then reads
 * back the artifact rows it made. The tests share one flow: add media files, run, compare the
 * returned status and file count with the stored rows and with the record that the run is done.
 * Between them they cover a run that completes, one that adds up two sources and one that is
 * cancelled.
 */
#include "kavrin/services/outputs/backfill.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "kavrin/data/store/testing.h"

namespace kavrin::outputs {
namespace {

class BackfillTest : public store::testing::EngineTest {
 protected:
  store::Artifacts S() { return Repo<store::Artifacts>(); }
  // The number makes both key and path: 1 gives the key L1:/f1.mkv and the path /f1.mkv. The
  // database picks the id that is returned.
  std::string AddFile(int i) {
    std::optional<std::string> v;
    std::string path = "/f" + std::to_string(i) + ".mkv";
    auto st = GetPool()
                  .QueryRow(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "size_bytes) values ($1, 'L1', 'Lib', $2, 1) returning id::text",
                            {"L1:" + path, path})
                  ->Scan({&v});
    EXPECT_TRUE(st) << st.error().Message();
    return v.value_or("");
  }
  // Gives -1 where no row can be read, so a missing row stays distinct from a recorded size of 0.
  int64_t Bytes(const std::string& id, const std::string& kind) {
    auto rec = S().FileArtifact(Ctx(), id, kind);
    return rec ? rec->bytes : -1;
  }
};

TEST_P(BackfillTest, SeedsAFullPageThenRecordsTheRun) {
  // Exactly one full page: the run has to read the empty page after it before it is done.
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(AddFile(i));
  std::string silent = ids[7];  // no source knows it
  int asked = 0;
  SizeSource previews = [&](std::string_view id) -> std::map<std::string, int64_t> {
    // Counts one call for each file, so the silent file is asked about as well: 500 calls, but 499
    // files with sizes.
    ++asked;
    if (id == silent) return {};
    return {{"trickplay", 10}, {"preview", 0}};
  };
  auto art = S();
  auto got = Backfill(Ctx(), art, {previews});
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.files, 499);
  EXPECT_EQ(asked, 500);
  EXPECT_EQ(Bytes(ids[0], "trickplay"), 10);
  EXPECT_EQ(Bytes(ids[499], "trickplay"), 10);
  EXPECT_EQ(Bytes(ids[0], "preview"), -1);  // a size of 0 makes no row
  EXPECT_EQ(Bytes(silent, "trickplay"), -1);
  EXPECT_TRUE(*art.MaintenanceDone(Ctx(), kArtifactSizesRun));

  // Done once: a rerun reads nothing, also with files that still have no rows.
  AddFile(1000);
  // Reset, so that the count below belongs to the rerun alone.
  asked = 0;
  auto again = Backfill(Ctx(), art, {previews});
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.files, 0);
  EXPECT_EQ(asked, 0);
}

TEST_P(BackfillTest, OneKindFromTwoSourcesIsTheirSum) {
  std::string id = AddFile(1);
  ASSERT_TRUE(S().SetFileArtifact(Ctx(), AddFile(2), "subtitles", 5));  // has rows: not read
  SizeSource previews = [](std::string_view) -> std::map<std::string, int64_t> {
    return {{"subtitles", 3}, {"trickplay", 7}};
  };
  SizeSource subtitles = [](std::string_view) -> std::map<std::string, int64_t> {
    return {{"subtitles", 4}};
  };
  auto art = S();
  auto got = Backfill(Ctx(), art, {previews, subtitles});
  ASSERT_TRUE(got.status) << got.status.error().Message();
  EXPECT_EQ(got.files, 1);
  // 3 from the first source and 4 from the second; neither source replaces the other.
  EXPECT_EQ(Bytes(id, "subtitles"), 7);
  EXPECT_EQ(Bytes(id, "trickplay"), 7);
}

TEST_P(BackfillTest, AnEndedRunIsNotRecorded) {
  AddFile(1);
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // Cancelled before the run starts. The last check reads with Ctx(), which is still live.
  cancel();
  auto art = S();
  auto got = Backfill(ctx, art, {[](std::string_view) -> std::map<std::string, int64_t> {
                        return {{"trickplay", 1}};
                      }});
  EXPECT_FALSE(got.status);
  EXPECT_EQ(got.files, 0);
  EXPECT_FALSE(*art.MaintenanceDone(Ctx(), kArtifactSizesRun));
}

}  // namespace

KAVRIN_STORE_ENGINES(BackfillTest);

}  // namespace kavrin::outputs
