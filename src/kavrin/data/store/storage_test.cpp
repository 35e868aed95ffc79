/*
 * Checks the storage aggregates against rows written with plain SQL, so the expected sums, order
 * and titles can be worked out from the seeds by hand. Each test starts from its own migrated
 * catalogue, which is why the tests reuse the same small ids. A test seeds titles first, then the
 * files that point at them, then artifacts through the Artifacts repository, and last reads back
 * through a Storage over the same pool. Retired files are seeded with sizes that would change the
 * result if they were counted.
 */
#include "kavrin/data/store/storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// The columns of one media_files row that the tests vary. Designated initializers must follow this
// declaration order, and a field left out keeps its default: an empty probe and an unset db::Value
// go in as null.
struct SeedFile {
  std::string id;
  std::string library;
  std::string kind;
  int64_t bytes = 0;
  std::string probe;  // JSON text; empty for none
  db::Value movie, show, episode;
  db::Value parsed_title;
  bool retired = false;
};

class StorageTest : public testing::EngineTest {
 protected:
  Storage S() { return Repo<Storage>(); }

  // A fatal assertion in a helper returns from the helper alone, so the test carries on after a
  // failed seed. The statement is printed for that reason: the first failure listed is the one to
  // read.
  void Exec(const std::string& sql, const db::Args& args) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Derives the remaining columns from the id and library: library "L1" gets the name "Lib L1",
  // and the path is "/media/<id>.mkv". The tests compare against both, so a change here must be
  // carried into their expectations.
  void AddFile(const SeedFile& f) {
    Exec(
        "insert into media_files (id, file_key, library_id, library_name, library_kind, path, "
        "kind, size_bytes, probe, movie_id, show_id, episode_id, parsed_title, retired_at) values "
        "($1::uuid, $2, $3, $4, 'movies', $5, $6, $7, $8::jsonb, $9::uuid, $10::uuid, $11::uuid, "
        "$12, $13)",
        {f.id, f.library + ":" + f.id, f.library, "Lib " + f.library, "/media/" + f.id + ".mkv",
         f.kind, f.bytes, f.probe.empty() ? db::Value() : db::Value(db::Json{f.probe}), f.movie,
         f.show, f.episode, f.parsed_title, f.retired ? db::Value(base::Now()) : db::Value()});
  }
  void AddMovie(const std::string& id, const std::string& title, int tmdb) {
    Exec("insert into movies (id, tmdb_id, title, sort_title) values ($1::uuid, $2, $3, $3)",
         {id, tmdb, title});
  }
  void AddShow(const std::string& id, const std::string& title) {
    Exec("insert into shows (id, title, sort_title) values ($1::uuid, $2, $2)", {id, title});
  }
  // Creates the season on demand; for a further episode of that season the insert hits the
  // existing row and does nothing.
  void AddEpisode(const std::string& id, const std::string& show, int season, int number,
                  const std::string& title) {
    // The id comes from the season number alone (season 1 gives Id(901)), so within a test a
    // season number should belong to one show, and other rows should stay clear of these ids.
    std::string season_id = Id(900 + season);
    Exec(
        "insert into seasons (id, show_id, season_number) values ($1::uuid, $2::uuid, $3) on "
        "conflict do nothing",
        {season_id, show, season});
    Exec(
        "insert into episodes (id, show_id, season_id, season_number, episode_number, title) "
        "values ($1::uuid, $2::uuid, $3::uuid, $4, $5, $6)",
        {id, show, season_id, season, number, title});
  }
  // Pads the number to the twelve digits of a UUID's last group: Id(7) ends in 000000000007. The
  // padding makes text order follow number order, which the tie between equal sizes relies on. The
  // number must not be negative.
  static std::string Id(int n) {
    std::string tail = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
  }
};

// One library with a film, two episodes of one series, two files no title claims and a
// retired file; a second library whose only file is retired.
TEST_P(StorageTest, LibrarySplitsCountLiveFilesOnly) {
  const std::string movie = Id(101), show = Id(102), ep1 = Id(103), ep2 = Id(104);
  AddMovie(movie, "Heat", 949);
  AddShow(show, "Dark");
  AddEpisode(ep1, show, 1, 1, "Secrets");
  AddEpisode(ep2, show, 1, 2, "Lies");
  // The audio stream comes first and a second video stream last, so only a query that skips other
  // kinds and then stops at the first video yields "h264".
  const std::string audio_first =
      R"({"streams":[{"kind":"audio","codec":"aac"},{"kind":"video","codec":"h264"},)"
      R"({"kind":"video","codec":"mjpeg"}]})";
  const std::string hevc = R"({"streams":[{"kind":"video","codec":"hevc"}]})";
  AddFile({.id = Id(1),
           .library = "L1",
           .kind = "movie",
           .bytes = 100,
           .probe = audio_first,
           .movie = movie});
  AddFile({.id = Id(2),
           .library = "L1",
           .kind = "episode",
           .bytes = 300,
           .probe = hevc,
           .show = show,
           .episode = ep1});
  AddFile({.id = Id(3),
           .library = "L1",
           .kind = "episode",
           .bytes = 300,
           .probe = hevc,
           .show = show,
           .episode = ep2});
  AddFile({.id = Id(4), .library = "L1", .kind = "extra", .bytes = 50, .probe = R"({"a":1})"});
  // Here streams is an object, not an array. Its codec must not be picked up, so the file lands in
  // the "" group with the previous one.
  AddFile({.id = Id(5),
           .library = "L1",
           .kind = "extra",
           .bytes = 20,
           .probe = R"({"streams":{"kind":"video","codec":"vp9"}})"});
  // If this retired file were counted, the movie group would hold 5100 bytes instead of 100 and
  // move ahead of the others.
  AddFile({.id = Id(6),
           .library = "L1",
           .kind = "movie",
           .bytes = 5000,
           .probe = hevc,
           .retired = true});
  // With no live file, L2 must be absent from the totals, not listed with zeros.
  AddFile({.id = Id(7), .library = "L2", .kind = "movie", .bytes = 70, .retired = true});

  auto totals = S().LibraryMediaTotals(Ctx());
  ASSERT_TRUE(totals) << totals.error().Message();
  ASSERT_EQ(totals->size(), 1u);
  const auto& t = totals->front();
  EXPECT_EQ(t.library_id, "L1");
  EXPECT_EQ(t.library_name, "Lib L1");
  EXPECT_EQ(t.library_kind, "movies");
  EXPECT_EQ(t.items, 4);  // the film, the series, the two files of neither
  EXPECT_EQ(t.files, 5);
  // 100 + 300 + 300 + 50 + 20.
  EXPECT_EQ(t.bytes, 770);

  struct Want {
    std::string group;
    int64_t files, bytes;
  };
  // Compares position by position, so the order of the groups is checked too. The size assertion
  // must stay ahead of the loop, which indexes the result by the wanted list.
  auto expect = [](const base::Result<std::vector<LibraryMediaGroup>>& got,
                   const std::vector<Want>& want) {
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(want[i].group);
      EXPECT_EQ((*got)[i].library_id, "L1");
      EXPECT_EQ((*got)[i].group, want[i].group);
      EXPECT_EQ((*got)[i].files, want[i].files);
      EXPECT_EQ((*got)[i].bytes, want[i].bytes);
    }
  };
  // Bytes decide the order: 600, then 100, then 50 + 20 = 70, although "extra" has more files than
  // "movie".
  expect(S().LibraryMediaByKind(Ctx()), {{"episode", 2, 600}, {"movie", 1, 100}, {"extra", 2, 70}});
  // The first video stream in array order; no streams array, or no video stream, is "".
  expect(S().LibraryMediaByCodec(Ctx()), {{"hevc", 2, 600}, {"h264", 1, 100}, {"", 2, 70}});
}

TEST_P(StorageTest, LargestFilesNameTheirItems) {
  const std::string movie = Id(101), show = Id(102), ep = Id(103);
  AddMovie(movie, "Heat", 949);
  AddShow(show, "Dark");
  AddEpisode(ep, show, 2, 5, "Lost and Found");
  // Equal sizes come in id order, whatever the order of insertion.
  AddFile({.id = Id(12), .library = "L1", .kind = "movie", .bytes = 900, .movie = movie});
  AddFile({.id = Id(11),
           .library = "L1",
           .kind = "episode",
           .bytes = 900,
           .show = show,
           .episode = ep});
  // Linked to a series but to no episode, so the item is the show itself.
  AddFile({.id = Id(13), .library = "L2", .kind = "extra", .bytes = 500, .show = show});
  AddFile({.id = Id(14),
           .library = "L2",
           .kind = "movie",
           .bytes = 400,
           .parsed_title = "Parsed Name"});
  AddFile({.id = Id(15), .library = "L2", .kind = "movie", .bytes = 300});
  AddFile({.id = Id(16), .library = "L2", .kind = "movie", .bytes = 9000, .retired = true});
  Artifacts a(&GetPool());
  // Two kinds of 7 and 5 bytes, expected as one sum of 12 in generated_bytes.
  ASSERT_TRUE(a.SetFileArtifact(Ctx(), Id(12), "preview", 7));
  ASSERT_TRUE(a.SetFileArtifact(Ctx(), Id(12), "trickplay", 5));

  auto got = S().LargestFiles(Ctx(), 20);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 5u);
  // In the expected order. The rows step through the sources of a title: the series' for the
  // episode and the extra, the film's, the parsed name, and finally the path.
  struct Want {
    std::string id, title, item_kind, item_id;
    int64_t generated;
  } want[] = {
      {Id(11), "Dark", "episode", ep, 0},
      {Id(12), "Heat", "movie", movie, 12},
      {Id(13), "Dark", "show", show, 0},
      {Id(14), "Parsed Name", "", "", 0},
      {Id(15), "/media/" + Id(15) + ".mkv", "", "", 0},
  };
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(want[i].id);
    const auto& f = (*got)[i];
    EXPECT_EQ(f.file_id, want[i].id);
    EXPECT_EQ(f.title, want[i].title);
    EXPECT_EQ(f.item_kind, want[i].item_kind);
    EXPECT_EQ(f.item_id, want[i].item_id);
    EXPECT_EQ(f.generated_bytes, want[i].generated);
  }
  EXPECT_EQ((*got)[0].episode_title, "Lost and Found");
  EXPECT_EQ((*got)[0].season_number, 2);
  EXPECT_EQ((*got)[0].episode_number, 5);
  EXPECT_EQ((*got)[1].episode_title, std::nullopt);

  // The JSON leaves out what a file does not have.
  nlohmann::ordered_json j = (*got)[4];
  // ordered_json keeps insertion order, so comparing the text fixes the order of the keys as well.
  // The empty item and episode fields vanish, while a generated size of 0 is still written.
  EXPECT_EQ(j.dump(), R"({"file_id":")" + Id(15) + R"(","kind":"movie","library_id":"L2",)" +
                          R"("title":"/media/)" + Id(15) +
                          R"(.mkv","bytes":300,"generated_bytes":0})");

  auto two = S().LargestFiles(Ctx(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_P(StorageTest, ArtifactSizesOfValidIdsOnly) {
  AddFile({.id = Id(1), .library = "L1", .kind = "movie", .bytes = 10});
  AddFile({.id = Id(2), .library = "L1", .kind = "movie", .bytes = 10});
  Artifacts a(&GetPool());
  ASSERT_TRUE(a.SetFileArtifact(Ctx(), Id(1), "trickplay", 30));
  ASSERT_TRUE(a.SetFileArtifact(Ctx(), Id(1), "preview", 10));

  // Text that is no UUID neither fails the call nor hides the valid ids beside it, and an empty
  // list gives an empty map.
  struct Case {
    std::vector<std::string> ids;
    size_t files;
  } cases[] = {
      {{"abc", Id(1)}, 1},
      {{"abc", "x'; drop table file_artifacts; --"}, 0},
      {{Id(2)}, 0},  // a file without artifacts is not in the map
      {{}, 0},
  };
  for (const auto& c : cases) {
    auto got = S().ArtifactSizesFor(Ctx(), c.ids);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.files);
  }
  // Upper case names the same file.
  auto got = S().ArtifactSizesFor(Ctx(), {base::text::ToUpperASCII(Id(1))});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->count(Id(1)), 1u);
  const auto& sizes = got->at(Id(1));
  ASSERT_EQ(sizes.size(), 2u);
  // "preview" was recorded second but sorts first by kind.
  EXPECT_EQ(sizes[0].kind, "preview");
  EXPECT_EQ(sizes[0].bytes, 10);
  EXPECT_EQ(sizes[1].kind, "trickplay");
}

TEST_P(StorageTest, EmptyCatalogueAndDatabaseSize) {
  auto totals = S().LibraryMediaTotals(Ctx());
  ASSERT_TRUE(totals);
  EXPECT_TRUE(totals->empty());
  auto largest = S().LargestFiles(Ctx(), 20);
  ASSERT_TRUE(largest);
  EXPECT_TRUE(largest->empty());
  auto bytes = S().DatabaseBytes(Ctx());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Even without rows the migrated schema takes up space, so the size must be above zero.
  EXPECT_GT(*bytes, 0);
}

// TEST_P bodies run only once their suite is instantiated, so this line has to name the fixture.
KAVRIN_STORE_ENGINES(StorageTest);

}  // namespace
}  // namespace kavrin::store
