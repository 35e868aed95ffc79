/*
 * Runs the media record repositories against the databases of the engine fixture and checks both
 * what the methods return and what the tables then hold. Each test inserts the media files it
 * needs, writes records through a repository, and reads them back through the repository or by
 * plain SQL. Repositories are created afresh for each call, so the steps of a test share state
 * only through the database, and their order matters. The last test covers the Artifacts
 * repository with the same helpers.
 */
#include "kavrin/data/store/media_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/local_subtitles.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// The helpers that run SQL go through the pool directly, so a test can create rows the repository
// would not write itself and can inspect stored values without trusting the method under test.
class MediaRecordsTest : public testing::EngineTest {
 protected:
  MediaRecords S() { return Repo<MediaRecords>(); }
  // For queries giving one row with one text column, hence the ::text casts in the callers. A null
  // comes back as "<null>", which keeps it distinct from an empty text. It uses EXPECT because a
  // gtest ASSERT cannot be used in a function that returns a value.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Returns the new file's id. The key is "L:" plus the path, so the file added as "f" is the one
  // the subtitle tests address as "L:f". An empty db::Value stores null, which is how a file is
  // left without a film, series or episode.
  std::string AddFile(const std::string& path, db::Value movie, db::Value show, db::Value episode,
                      int64_t size = 1, bool retired = false) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, movie_id, show_id, "
        "episode_id, size_bytes, retired_at) values ($1, 'L', 'Lib', $2, $3, $4, $5, $6, $7) "
        "returning id::text",
        {"L:" + path, path, movie, show, episode, size,
         retired ? db::Value(base::Now()) : db::Value()});
  }
  // The clip's own size stays 0, so any preference by size in these tests comes from the size
  // given to AddFile.
  void Clip(const std::string& file, const std::string& status, bool episode = false) {
    ASSERT_TRUE(S().SetClipResult(Ctx(), file, {.status = status, .episode = episode}));
  }
};

TEST_P(MediaRecordsTest, ClipIndex) {
  std::string movie = Text(
      "insert into movies (tmdb_id, title, sort_title) values (1, 'M', 'M') "
      "returning id::text");
  std::string show = Text(
      "insert into shows (title, sort_title) values ('S', 'S') returning "
      "id::text");
  std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  std::string ep = Text(
      "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
      "($1, $2, 1, 1, 'E') returning id::text",
      {show, season});
  // The sizes are chosen so that size alone would pick the wrong file: the retired one has 5000
  // and the stale one 900, yet the ready one with 500 must win.
  std::string stale_big = AddFile("m-stale", movie, {}, {}, 900);
  std::string ready_small = AddFile("m-small", movie, {}, {}, 100);
  std::string ready_big = AddFile("m-big", movie, {}, {}, 500);
  std::string retired = AddFile("m-gone", movie, {}, {}, 5000, /*retired=*/true);
  std::string ep_file = AddFile("e", {}, show, ep);
  Clip(stale_big, "stale");
  Clip(ready_small, "ready");
  Clip(ready_big, "ready");
  Clip(retired, "ready");
  Clip(ep_file, "ready");  // a series-level clip made from an episode file

  // Requesting again keeps a ready clip ready.
  ASSERT_TRUE(S().MarkClipsRequested(Ctx(), {ready_big}, false));
  // The request may only move requested_at; had it reset the status, the film would fall back to
  // the smaller ready clip below.
  EXPECT_EQ(Text("select status from hover_clips where file_id = $1", {ready_big}), "ready");

  auto idx = S().Clips(Ctx());
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_EQ(idx->movies[movie].file_id, ready_big);
  EXPECT_EQ(idx->shows[show].file_id, ep_file);
  // The one series-level clip is expected under both the series and its episode.
  EXPECT_EQ(idx->episodes[ep].file_id, ep_file);
  // One film, one series and one episode. operator[] adds an entry for a missing key, but the file
  // id checks above would already have failed in that case.
  EXPECT_EQ(idx->movies.size() + idx->shows.size() + idx->episodes.size(), 3u);

  auto stale = S().MarkClipsStale(Ctx());
  ASSERT_TRUE(stale) << stale.error().Message();
  // The four are both ready film clips, the retired file's clip and the episode file's clip. The
  // retired one counts because marking looks only at the clip's status; the fifth clip was stale
  // already.
  EXPECT_EQ(*stale, 4);
  // The fallback of -1 keeps an error from passing as "no rows changed".
  EXPECT_EQ(S().MarkClipsStale(Ctx()).value_or(-1), 0);
  // With no ready clip left, the larger stale one is chosen.
  idx = S().Clips(Ctx());
  ASSERT_TRUE(idx) << idx.error().Message();
  // All clips are stale now, so size decides: 900 beats 500 and 100. The retired file with 5000
  // remains excluded.
  EXPECT_EQ(idx->movies[movie].file_id, stale_big);
}

TEST_P(MediaRecordsTest, Crops) {
  std::string f = AddFile("f", {}, {}, {});
  struct Case {
    std::string crop;
    int version;
    bool has, decided;
  };
  // The literal 3 equals kCropVersion, so raising that constant means changing these rows too.
  // Version 2 must read as undecided whether or not a rectangle is stored, while "{}" at version 3
  // is a decision without a crop.
  const std::vector<Case> cases = {
      {"{}", 3, false, true},
      {"{}", 2, false, false},
      {R"({"w":1920,"h":800,"x":0,"y":140})", 3, true, true},
      {R"({"w":1920,"h":800,"x":0,"y":140})", 2, false, false},
  };
  for (const auto& c : cases) {
    // Written by SQL because SetFileCrop always stores the current version and could not produce
    // the version 2 rows.
    Exec("update media_files set crop = $2, crop_version = $3 where id = $1",
         {f, db::Json{c.crop}, c.version});
    auto got = S().FileCrop(Ctx(), f);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->crop.has_value(), c.has) << c.crop << " v" << c.version;
    EXPECT_EQ(got->decided, c.decided) << c.crop << " v" << c.version;
  }

  // Back to the state of a file that was never examined, so that the adoption steps start
  // undecided.
  Exec("update media_files set crop = null, crop_version = 0 where id = $1", {f});
  // Each fallback is the opposite of the expected answer, so an error fails the check as well.
  // Without a detection nothing is stored; with one, "no bars" is stored as "{}"; the repeat is
  // refused because that already counts as decided.
  EXPECT_FALSE(S().AdoptFileCrop(Ctx(), f, std::nullopt, false).value_or(true));
  EXPECT_TRUE(S().AdoptFileCrop(Ctx(), f, std::nullopt, true).value_or(false));
  EXPECT_EQ(Text("select crop::text from media_files where id = $1", {f}), "{}");
  EXPECT_FALSE(S().AdoptFileCrop(Ctx(), f, std::nullopt, true).value_or(true));

  // A well-formed UUID with no row, which exercises the zero row count in SetFileCrop and the
  // missing row in FileCrop rather than the malformed id path.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(base::Is(S().SetFileCrop(Ctx(), missing, std::nullopt).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(S().FileCrop(Ctx(), missing).error(), ErrNotFound));
}

// A walk or a restart finds the same sidecar subtitles again and again: only what differs from
// the stored rows is written.
TEST_P(MediaRecordsTest, LocalSubtitleSyncWritesOnlyWhatChanged) {
  std::string f = AddFile("f", {}, {}, {});
  // file_id and provider are left empty because the sync call names the file and the provider
  // itself. The modification time is fixed, so cases differ only by reference, size or the forced
  // flag.
  auto sub = [](std::string ref, int64_t size = 10) {
    return ExternalSubtitle{.ref = std::move(ref),
                            .language = "en",
                            .name = "a",
                            .format = "srt",
                            .source_size = size,
                            .source_mtime = 5};
  };
  // The size of 11 matches the row left by the case before it, which makes the flag the only
  // difference.
  ExternalSubtitle forced = sub("a.en.srt", 11);
  forced.forced = true;
  struct Case {
    std::string name;
    std::vector<ExternalSubtitle> walk;
    int64_t written;
    std::string rows;  // ref:size, by ref
  };
  // The cases run in order on the same stored rows, so each count is the difference from the
  // previous case and reordering them would break the numbers. "found again" swaps the list to
  // show that order is no change. "one went" counts the removal of b.fr.srt as its one write.
  const Case cases[] = {
      {"found", {sub("a.en.srt"), sub("b.fr.srt")}, 2, "a.en.srt:10 b.fr.srt:10"},
      {"found again", {sub("b.fr.srt"), sub("a.en.srt")}, 0, "a.en.srt:10 b.fr.srt:10"},
      {"one grew", {sub("a.en.srt", 11), sub("b.fr.srt")}, 1, "a.en.srt:11 b.fr.srt:10"},
      {"one went", {sub("a.en.srt", 11)}, 1, "a.en.srt:11"},
      {"marked forced", {forced}, 1, "a.en.srt:11"},
      {"unchanged again", {forced}, 0, "a.en.srt:11"},
      {"none left", {}, 1, ""},
      {"still none", {}, 0, ""},
  };
  // Kept outside the loop so that the id seen in the first case is compared with the rows of later
  // ones.
  std::string id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no case expects, so a count of 0 has to come from the call.
    int64_t written = -1;
    ASSERT_TRUE(S().SyncLocalSubtitles(Ctx(), "L:f", "local", c.walk, &written));
    EXPECT_EQ(written, c.written);
    auto rows = SubtitlesFrom(Ctx(), S().Db(), f, "local");
    ASSERT_TRUE(rows) << rows.error().Message();
    std::string got;
    for (const auto& r : *rows) {
      // Builds the same form as the expected text, for example "a.en.srt:10 b.fr.srt:10", so one
      // comparison covers which rows exist, their sizes and their order.
      got += (got.empty() ? "" : " ") + r.ref + ":" + std::to_string(r.source_size);
      // A rewritten row keeps its id.
      if (r.ref == "a.en.srt" && id.empty()) id = r.id;
      if (r.ref == "a.en.srt") {
        EXPECT_EQ(r.id, id);
      }
    }
    EXPECT_EQ(got, c.rows);
  }
}

TEST_P(MediaRecordsTest, ExternalSubtitles) {
  std::string f = AddFile("f", {}, {}, {});
  std::string other = AddFile("g", {}, {}, {});
  auto first = S().AddExternalSubtitle(Ctx(), {.file_id = f,
                                               .provider = "opensubtitles",
                                               .ref = "r1",
                                               .language = "en",
                                               .name = "one",
                                               .format = "srt"});
  ASSERT_TRUE(first) << first.error().Message();
  // Same file, provider and reference as the first call, so this takes the conflict path: the id
  // stays and the language and name change.
  auto second = S().AddExternalSubtitle(Ctx(), {.file_id = f,
                                                .provider = "opensubtitles",
                                                .ref = "r1",
                                                .language = "de",
                                                .name = "two",
                                                .format = "srt"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "two");
  EXPECT_EQ(second->language, "de");

  // The fallback is a real subtitle, so an error would show up as a found one and fail. "abc" is
  // not a UUID and must give none instead of an error; the next check asks for an existing
  // subtitle through the wrong file.
  EXPECT_FALSE(S().GetExternalSubtitle(Ctx(), f, "abc").value_or(first.value()).has_value());
  EXPECT_FALSE(S().GetExternalSubtitle(Ctx(), other, first->id).value_or(first.value()));
  EXPECT_TRUE(S().GetExternalSubtitle(Ctx(), f, first->id).value_or(std::nullopt));

  ExternalSubtitle local{.ref = "a.en.srt",
                         .language = "en",
                         .name = "a",
                         .format = "srt",
                         .source_size = 10,
                         .source_mtime = 5};
  ASSERT_TRUE(S().SyncLocalSubtitles(Ctx(), "L:f", "local", {local}));
  auto list = S().ExternalSubtitles(Ctx(), f);
  ASSERT_TRUE(list) << list.error().Message();
  // The provider's subtitle and the local one are listed together.
  ASSERT_EQ(list->size(), 2u);
  // Only one local row exists at this point, so the query needs no file condition.
  std::string local_id = Text("select id::text from external_subtitles where provider = 'local'");
  // Changing the size makes the row differ, so the sync rewrites it; the check below expects the
  // same id followed by "/20".
  local.source_size = 20;
  ASSERT_TRUE(S().SyncLocalSubtitles(Ctx(), "L:f", "local", {local}));
  EXPECT_EQ(Text("select id::text || '/' || source_size from external_subtitles where provider = "
                 "'local'"),
            local_id + "/20");

  // An unknown file key succeeds and changes nothing. The next call, with an empty list for the
  // known file, removes its local rows but must leave the other provider's subtitle.
  ASSERT_TRUE(S().SyncLocalSubtitles(Ctx(), "L:nothing", "local", {}));
  ASSERT_TRUE(S().SyncLocalSubtitles(Ctx(), "L:f", "local", {}));
  list = S().ExternalSubtitles(Ctx(), f);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].provider, "opensubtitles");

  EXPECT_TRUE(S().DeleteExternalSubtitle(Ctx(), f, first->id).value_or(false));
  // The row is gone, so the repeat reports false and not an error.
  EXPECT_FALSE(S().DeleteExternalSubtitle(Ctx(), f, first->id).value_or(true));
}

TEST_P(MediaRecordsTest, Artifacts) {
  Artifacts artifacts = Repo<Artifacts>();
  std::string live = AddFile("live", {}, {}, {});
  std::string gone = AddFile("gone", {}, {}, {}, 1, /*retired=*/true);
  std::string bare = AddFile("bare", {}, {}, {});
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), live, "trickplay", 100, "", 0, 0, ""));
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), gone, "trickplay", 50, "", 0, 0, ""));
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), live, "hover", 10, "", 0, 0, R"({"a":1})"));
  // Recording zero bytes is expected to remove the hover row written just before, as the count of
  // 0 confirms.
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), live, "hover", 0, "", 0, 0, ""));
  EXPECT_EQ(Text("select count(*)::text from file_artifacts where kind = 'hover'"), "0");
  // Unknown and invalid ids write nothing.
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), "00000000-0000-4000-8000-000000000000", "x", 1,
                                           "", 0, 0, ""));
  ASSERT_TRUE(artifacts.RecordFileArtifact(Ctx(), "nope", "x", 1, "", 0, 0, ""));

  // Seeding must not overwrite what is recorded: trickplay stays at 100 despite the 999. Of the
  // other two, preview is added with 7 bytes and the kind with 0 bytes does not appear in the
  // totals.
  ASSERT_TRUE(
      artifacts.SeedFileArtifacts(Ctx(), live, {{"trickplay", 999}, {"preview", 7}, {"x", 0}}));
  EXPECT_EQ(Text("select bytes::text from file_artifacts where file_id = $1 and kind = "
                 "'trickplay'",
                 {live}),
            "100");

  auto totals = artifacts.ArtifactTotals(Ctx());
  ASSERT_TRUE(totals) << totals.error().Message();
  std::vector<std::string> got;
  for (const auto& t : *totals)
    got.push_back(t.kind + "=" + std::to_string(t.bytes) + "/" + std::to_string(t.files));
  // The retired file's 50 trickplay bytes are not counted, which leaves 100 bytes in one file.
  EXPECT_EQ(got, (std::vector<std::string>{"preview=7/1", "trickplay=100/1"}));

  std::vector<std::string> all = {live, gone, bare};
  for (int i = 0; i < 3; ++i) all.push_back(AddFile("more" + std::to_string(i), {}, {}, {}));
  std::vector<std::string> want;
  // Leaves four ids: the bare file and the three added after it.
  for (const auto& id : all)
    if (id != live && id != gone) want.push_back(id);
  // Pages are expected in ascending id order, while the ids were collected in order of insertion.
  std::sort(want.begin(), want.end());
  std::vector<std::string> paged;
  std::string after;
  // Four ids at two per page take three calls: two full pages, then an empty one that ends the
  // loop.
  for (;;) {
    auto page = artifacts.FilesWithoutArtifacts(Ctx(), after, 2);
    ASSERT_TRUE(page) << page.error().Message();
    paged.insert(paged.end(), page->begin(), page->end());
    if (page->size() < 2) break;
    // The last id of a page is where the next one continues. The page is full here, since a
    // shorter one has already left the loop, so back() has an element to return.
    after = page->back();
  }
  EXPECT_EQ(paged, want);
}

KAVRIN_STORE_ENGINES(MediaRecordsTest);

}  // namespace
}  // namespace kavrin::store
