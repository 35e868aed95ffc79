/*
 * Runs the storage steps against real files in a temporary folder and checks both the result
 * objects and what is left on disk. The trash tests build a small library, hand a job to a step
 * and look for the file at its old and new place. The sweep tests build an output store and drive
 * SweepStep through a SweepRecorder, which keeps each listed batch and answers with scripted paths
 * to remove. Its hook runs between listing and answer, so a test can alter the store at that
 * moment.
 */
#include "salverin/worker/steps/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "media/catalogue/store.h"
#include "salverin/worker/client/records.h"

namespace salverin::worker::steps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders first, because an ofstream cannot make them and would fail without
// throwing. An existing file is overwritten.
void Write(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class StorageStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's inside this string, so it has to be writable, and tmp_ may only
    // take its value after the call.
    std::string tmpl = (fs::temp_directory_path() / "salverin-storage-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    media_ = tmp_ + "/media";
    lib_ = media_ + "/lib";
    fs::create_directories(lib_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  // dst stays empty for purge and sweep jobs, which act on src_path alone.
  client::Job Job(const std::string& src, const std::string& dst = "") {
    client::Job j;
    j.id = "t1";
    j.src_path = src;
    j.dst_path = dst;
    return j;
  }
  std::string tmp_, media_, lib_;
};

// The two look-alikes each pin one side of the match: ".salverin-trash-old" would pass a prefix
// comparison and "x.salverin-trash" a suffix comparison.
TEST(InTrashTest, OnlyTheExactElementCounts) {
  EXPECT_TRUE(InTrash("/m/lib/.salverin-trash/2026-03-01/a.mkv"));
  EXPECT_TRUE(InTrash("/m/.salverin-trash/x/.salverin-trash"));
  EXPECT_FALSE(InTrash("/m/lib/.salverin-trash-old/a.mkv"));
  EXPECT_FALSE(InTrash("/m/lib/x.salverin-trash/a.mkv"));
  // The cleaned form decides: a path that climbs out of the trash is not in it.
  EXPECT_FALSE(InTrash("/m/lib/.salverin-trash/../a.mkv"));
}

// The second call gets the same job when the source is gone and the target is in place. That has
// to be a success with "moved" false, so that repeating a finished job is no error. The dated
// target folders do not exist beforehand, so the step must create them.
TEST_F(StorageStepTest, TrashMovesOnceThenReportsTheMoveDone) {
  Write(lib_ + "/Films/a.mkv", "film");
  const std::string dst = lib_ + "/.salverin-trash/2026-03-01/Films/a.mkv";
  auto first = TrashFile({media_}, Job(lib_ + "/Films/a.mkv", dst));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["moved"], true);
  EXPECT_TRUE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(lib_ + "/Films/a.mkv"));
  auto second = TrashFile({media_}, Job(lib_ + "/Films/a.mkv", dst));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["moved"], false);
}

// The cases run in order on one shared tree, which works only because a refusal leaves the tree as
// it was.
TEST_F(StorageStepTest, Refusals) {
  Write(lib_ + "/a.mkv");
  Write(lib_ + "/b.mkv");
  Write(lib_ + "/.salverin-trash/d/b.mkv");
  fs::create_directories(tmp_ + "/outside");
  // The link lies inside the trash, so a target below it passes the check on names; the refusal
  // has to come from resolving the path.
  fs::create_directory_symlink(tmp_ + "/outside", lib_ + "/.salverin-trash/link");
  // The escaping target cleans to media_ + "/a.mkv", since its two ".." drop the trash folder and
  // then lib. It is still under the root but no longer in the trash, and the message quotes the
  // path as given, not as cleaned.
  struct Case {
    std::string name;
    int step;  // 0 trash, 1 restore, 2 purge
    std::string src, dst;
    std::vector<std::string> roots;
    std::string want;
  } cases[] = {
      {"trash into a look-alike folder",
       0,
       lib_ + "/a.mkv",
       lib_ + "/.salverin-trash-old/a.mkv",
       {media_},
       "trash: \"" + lib_ + "/.salverin-trash-old/a.mkv\" is not inside a .salverin-trash folder"},
      {"trash target escaping the trash",
       0,
       lib_ + "/a.mkv",
       lib_ + "/.salverin-trash/../../a.mkv",
       {media_},
       "trash: \"" + lib_ +
           "/.salverin-trash/../../a.mkv\" is not inside a .salverin-trash folder"},
      {"trash from the trash",
       0,
       lib_ + "/.salverin-trash/d/b.mkv",
       lib_ + "/.salverin-trash/e/b.mkv",
       {media_},
       "trash: \"" + lib_ + "/.salverin-trash/d/b.mkv\" is inside a .salverin-trash folder"},
      {"trash through a link out of the media root",
       0,
       lib_ + "/a.mkv",
       lib_ + "/.salverin-trash/link/a.mkv",
       {media_},
       "trash: path unsafe"},
      {"trash without roots",
       0,
       lib_ + "/a.mkv",
       lib_ + "/.salverin-trash/a.mkv",
       {},
       "trash: path unsafe"},
      {"trash with an empty source",
       0,
       "",
       lib_ + "/.salverin-trash/a.mkv",
       {media_},
       "trash: empty path"},
      {"restore onto an existing file",
       1,
       lib_ + "/.salverin-trash/d/b.mkv",
       lib_ + "/b.mkv",
       {media_},
       "restore: \"" + lib_ + "/b.mkv\" already exists"},
      {"restore of a missing file",
       1,
       lib_ + "/.salverin-trash/d/c.mkv",
       lib_ + "/c.mkv",
       {media_},
       "restore: \"" + lib_ + "/.salverin-trash/d/c.mkv\" is missing"},
      {"restore out of the trash into another trash",
       1,
       lib_ + "/.salverin-trash/d/b.mkv",
       lib_ + "/.salverin-trash/e/b.mkv",
       {media_},
       "restore: \"" + lib_ + "/.salverin-trash/e/b.mkv\" is inside a .salverin-trash folder"},
      {"purge outside the trash",
       2,
       lib_ + "/a.mkv",
       "",
       {media_},
       "purge trash: \"" + lib_ + "/a.mkv\" is not inside a .salverin-trash folder"},
      {"purge of a folder that still holds files",
       2,
       lib_ + "/.salverin-trash/d",
       "",
       {media_},
       "purge trash: "},
  };
  for (const Case& c : cases) {
    base::Result<json> r = c.step == 0   ? TrashFile(c.roots, Job(c.src, c.dst))
                           : c.step == 1 ? RestoreFile(c.roots, Job(c.src, c.dst))
                                         : PurgeTrash(c.roots, Job(c.src, c.dst));
    ASSERT_FALSE(r) << c.name;
    // want is only a prefix. Where the tail comes from a lower layer, as after "purge trash: ",
    // the exact reason is left open.
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }
  EXPECT_TRUE(fs::exists(lib_ + "/a.mkv"));
  EXPECT_TRUE(fs::exists(lib_ + "/.salverin-trash/d/b.mkv"));
  EXPECT_TRUE(fs::is_empty(tmp_ + "/outside"));
}

// Films exists only in the trash here, so the restore has to create the target's folder in the
// library.
TEST_F(StorageStepTest, RestoreMovesBack) {
  Write(lib_ + "/.salverin-trash/2026-03-01/Films/a.mkv");
  auto r = RestoreFile(
      {media_}, Job(lib_ + "/.salverin-trash/2026-03-01/Films/a.mkv", lib_ + "/Films/a.mkv"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["moved"], true);
  EXPECT_TRUE(fs::exists(lib_ + "/Films/a.mkv"));
}

// The first purge takes the file and then the emptied Films and 2026-03-01, but leaves
// .salverin-trash because 2026-03-02 is still in it. The second also takes the trash folder. lib_
// is empty by then, so its survival shows that the climb ends there by rule and not because
// something is left inside.
TEST_F(StorageStepTest, PurgeRemovesEmptyTrashFoldersAndStopsAtTheLibrary) {
  Write(lib_ + "/.salverin-trash/2026-03-01/Films/a.mkv");
  Write(lib_ + "/.salverin-trash/2026-03-02/b.mkv");
  auto r = PurgeTrash({media_}, Job(lib_ + "/.salverin-trash/2026-03-01/Films/a.mkv"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["purged"], true);
  EXPECT_FALSE(fs::exists(lib_ + "/.salverin-trash/2026-03-01"));
  EXPECT_TRUE(fs::exists(lib_ + "/.salverin-trash/2026-03-02/b.mkv"));
  ASSERT_TRUE(PurgeTrash({media_}, Job(lib_ + "/.salverin-trash/2026-03-02/b.mkv")));
  EXPECT_FALSE(fs::exists(lib_ + "/.salverin-trash"));
  EXPECT_TRUE(fs::exists(lib_));
  // Already gone: still purged.
  auto again = PurgeTrash({media_}, Job(lib_ + "/.salverin-trash/2026-03-02/b.mkv"));
  ASSERT_TRUE(again) << again.error().Message();
}

// ---- the output sweep ----

class SweepRecorder : public SweepReporter {
 public:
  base::Status ReportProgress(const base::Context&, const std::string&, const json&) override {
    return base::Ok();
  }
  // Storing the batch first makes batches.size() its one-based number, which on_batch receives and
  // which selects answers[n - 1]. Batches beyond the scripted answers get an empty list, so
  // nothing is removed for them.
  base::Result<std::vector<std::string>> ReportSweepEntries(const base::Context&,
                                                            const std::string&,
                                                            const json& entries) override {
    batches.push_back(entries);
    if (on_batch) on_batch(batches.size());
    if (answers.size() >= batches.size()) return answers[batches.size() - 1];
    return std::vector<std::string>{};
  }
  std::vector<json> batches;
  std::vector<std::vector<std::string>> answers;
  std::function<void(size_t)> on_batch;
};

class SweepStepTest : public StorageStepTest {
 protected:
  // The base SetUp has to run first, because it creates tmp_. The store is a folder below out_,
  // which is the root given to the step.
  void SetUp() override {
    StorageStepTest::SetUp();
    out_ = tmp_ + "/out";
    store_ = out_ + "/store";
    fs::create_directories(store_);
  }
  // An identity with one version and one operation folder holding bytes.
  void Identity(const std::string& id, int bytes = 0) {
    // The first two pairs of characters are the shard folders: "aabb0001" lands in aa/bb/aabb0001.
    // An id therefore needs at least four characters.
    const std::string dir = store_ + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
    fs::create_directories(dir + "/v1/trickplay@1");
    if (bytes > 0) Write(dir + "/v1/trickplay@1/sheet.jpg", std::string(bytes, 'x'));
  }
  base::Result<json> Run(SweepRecorder& rec) {
    client::Job j = Job(store_);
    return SweepStep(base::Context::Background(), rec, {out_}, j);
  }
  std::string out_, store_;
};

// v02, Trickplay@1 and ccdd0003 do not fit the store's naming, so the listing must leave them out:
// two identities remain, and aabb0002 has one version with one operation.
TEST_F(SweepStepTest, RemovesWhatTheCoordinatorNamesFromTheBatch) {
  Identity("aabb0001", 100);
  Identity("aabb0002", 7);
  fs::create_directories(store_ + "/aa/bb/aabb0002/v1/.tmp-x");
  fs::create_directories(store_ + "/aa/bb/aabb0002/v02");
  fs::create_directories(store_ + "/aa/bb/aabb0002/v1/Trickplay@1");
  fs::create_directories(store_ + "/aa/bb/ccdd0003");  // not of its shard
  SweepRecorder rec;
  // Only the first two of these seven are removable. "../x", "/etc" and "." fail as paths, while
  // the last two are well formed but were not listed, which gives the other message. The refusals
  // are collected in answer order and the step still succeeds.
  rec.answers = {{"aa/bb/aabb0001", "aa/bb/aabb0002/v1/.tmp-x", "../x", "/etc", ".",
                  "aa/bb/aabb0002/v1/source.json", "aa/bb/aabb0009"}};
  auto r = Run(rec);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(rec.batches.size(), 1u);
  const json& batch = rec.batches[0];
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]["id"], "aabb0002");
  EXPECT_EQ(batch[1]["versions"].size(), 1u);
  EXPECT_EQ(batch[1]["versions"][0]["ops"].size(), 1u);
  EXPECT_EQ(batch[1]["versions"][0]["tmp"][0]["name"], ".tmp-x");
  EXPECT_FALSE(fs::exists(store_ + "/aa/bb/aabb0001"));
  EXPECT_FALSE(fs::exists(store_ + "/aa/bb/aabb0002/v1/.tmp-x"));
  EXPECT_TRUE(fs::exists(store_ + "/aa/bb/aabb0002/v1/trickplay@1/sheet.jpg"));
  EXPECT_EQ((*r)["listed"], 2);
  EXPECT_EQ((*r)["deleted"], 2);
  // The 100 bytes are the sheet of aabb0001. The removed .tmp-x was empty, and the 7 bytes of
  // aabb0002 stay on disk.
  EXPECT_EQ((*r)["freed_bytes"], 100);
  EXPECT_EQ((*r)["errors"],
            json::array({"../x: outside the output root", "/etc: outside the output root",
                         ".: outside the output root",
                         "aa/bb/aabb0002/v1/source.json: not an entry of this batch",
                         "aa/bb/aabb0009: not an entry of this batch"}));
}

TEST_F(SweepStepTest, RemovedIdentityTakesItsJournalMarker) {
  Identity("aabb0001");
  Identity("aabb0002");
  // The library id and creation time here must equal those given to JournalMarker below, or the
  // two would not describe the same marker.
  Write(store_ + "/aa/bb/aabb0001/v1/source.json",
        R"({"library_id":"L1","rel_path":"a.mkv","created":"2026-03-01T10:00:00Z"})");
  auto marker = catalogue::JournalMarker(store_, "L1", "aabb0001",
                                         *base::ParseRFC3339("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(marker) << marker.error().Message();
  Write(*marker);
  auto other = catalogue::JournalMarker(store_, "L1", "aabb0002",
                                        *base::ParseRFC3339("2026-03-01T10:00:00Z"));
  Write(*other);
  SweepRecorder rec;
  // A version folder goes alone: the identity's marker stays with it.
  rec.answers = {{"aa/bb/aabb0001", "aa/bb/aabb0002/v1"}};
  auto r = Run(rec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(*marker));
  EXPECT_TRUE(fs::exists(*other));
  // One identity and one version folder; the marker that went along is not counted.
  EXPECT_EQ((*r)["deleted"], 2);
}

// 1001 identities make two full batches and one of a single entry. Padding to four digits makes
// name order equal number order: 0000 to 0499, then 0500 to 0999, then 1000. So aabb0600 belongs
// to the second batch.
TEST_F(SweepStepTest, BatchesOfFiveHundredRemovedBeforeTheNextIsListed) {
  for (int i = 0; i < 1001; ++i) Identity(fmt::format("aabb{:04}", i));
  SweepRecorder rec;
  rec.answers = {{"aa/bb/aabb0000"}, {"aa/bb/aabb0000", "aa/bb/aabb0600"}};
  bool removed_before_second = false;
  rec.on_batch = [&](size_t n) {
    // This runs while the second batch is being reported, so finding aabb0000 gone proves that the
    // first batch's removals were already done.
    if (n == 2) removed_before_second = !fs::exists(store_ + "/aa/bb/aabb0000");
  };
  auto r = Run(rec);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(rec.batches.size(), 3u);
  EXPECT_EQ(rec.batches[0].size(), 500u);
  EXPECT_EQ(rec.batches[1].size(), 500u);
  EXPECT_EQ(rec.batches[2].size(), 1u);
  EXPECT_TRUE(removed_before_second);
  // The second batch cannot remove what the first listed.
  EXPECT_EQ((*r)["errors"], json::array({"aa/bb/aabb0000: not an entry of this batch"}));
  EXPECT_EQ((*r)["deleted"], 2);
  EXPECT_FALSE(fs::exists(store_ + "/aa/bb/aabb0600"));
}

TEST_F(SweepStepTest, LinksAreNeverFollowed) {
  // A shard swapped for a link to a folder outside the store after it was listed.
  Identity("aabb0001");
  // The victim repeats the bb/aabb0001 tail, so a removal that followed the link would find a
  // matching folder and delete keep.txt.
  fs::create_directories(tmp_ + "/victim/bb/aabb0001");
  Write(tmp_ + "/victim/bb/aabb0001/keep.txt");
  SweepRecorder rec;
  rec.answers = {{"aa/bb/aabb0001"}};
  // Swapping after the listing keeps aabb0001 a valid entry of the batch, so the membership check
  // cannot be what saves the victim.
  rec.on_batch = [&](size_t) {
    fs::remove_all(store_ + "/aa");
    fs::create_directory_symlink(tmp_ + "/victim", store_ + "/aa");
  };
  auto r = Run(rec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::exists(tmp_ + "/victim/bb/aabb0001/keep.txt"));
  EXPECT_EQ((*r)["deleted"], 0);
  EXPECT_EQ((*r)["errors"].size(), 1u);
}

// The first three jobs fail as a whole, unlike a refused path, which only adds to "errors". tmp_ +
// "/media" exists, made by the base SetUp, so it is refused for lying outside out_ and not for
// being missing.
TEST_F(SweepStepTest, StepFailures) {
  SweepRecorder rec;
  auto none = SweepStep(base::Context::Background(), rec, {out_}, Job(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sweep: no src_path");
  auto outside = SweepStep(base::Context::Background(), rec, {out_}, Job(tmp_ + "/media"));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Message().starts_with("sweep: ")) << outside.error().Message();
  client::Job bad = Job(store_);
  bad.params = json{{"grace_s", "soon"}};
  auto params = SweepStep(base::Context::Background(), rec, {out_}, bad);
  ASSERT_FALSE(params);
  EXPECT_TRUE(params.error().Message().starts_with("sweep: params: "));
  // An empty store is a success: the counts are zero and "errors" is an empty array, not null.
  auto empty = Run(rec);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            json({{"listed", 0}, {"deleted", 0}, {"freed_bytes", 0}, {"errors", json::array()}}));
}

}  // namespace
}  // namespace salverin::worker::steps
