/*
 * Checks the path helpers as plain functions, then drives the repository against a real database
 * for each tested engine, since nearly every rule here lives partly in stored rows. The database
 * tests write through the repository and read back with raw SQL, so a wrong row can't be hidden by
 * the code that wrote it. Raw SQL also sets up states a plain upsert would not give: a key already
 * taken, a locked field, a retired file. Most upserts run twice on one source key, because the
 * second pass must find the first row and merge into it.
 */
#include "kavrin/data/store/local_meta.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

TEST(LocalArt, Paths) {
  struct Case {
    std::string prefix, id, source, want;
  };
  // "abc" hashes to 1a47e90b in every row, so those rows differ only in prefix and extension:
  // "lml" and "lsl" end in .png, the others in .jpg.
  const std::vector<Case> cases = {
      {"lm", "m1", "abc", "/lm-m1-1a47e90b.jpg"},   {"lm", "m1", "", "/lm-m1-811c9dc5.jpg"},
      {"lml", "m1", "abc", "/lml-m1-1a47e90b.png"}, {"lsl", "s1", "abc", "/lsl-s1-1a47e90b.png"},
      {"lsp", "s1", "abc", "/lsp-s1-1a47e90b.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalArtPath(c.prefix, c.id, c.source), c.want);

  // The bare uuid must come back whole: its last dash stands before 12 characters, not 8, so it
  // isn't mistaken for a hash suffix. "lf" ids are never cut, and a suffix with no id before it
  // stays as it is.
  const std::string uuid = "5f0c2a8e-1b2c-4d3e-8f90-0123456789ab";
  EXPECT_EQ(LocalArtID("lm", uuid + "-1a47e90b"), uuid);
  EXPECT_EQ(LocalArtID("lm", uuid), uuid);
  EXPECT_EQ(LocalArtID("lf", uuid + "-1a47e90b"), uuid + "-1a47e90b");
  EXPECT_EQ(LocalArtID("lm", "-1a47e90b"), "-1a47e90b");

  // Only the sign is checked: negative keys can't meet the positive ids of the film database.
  for (std::string key : {"", "local:a", "folder:/x/y", "youtube:zz"})
    EXPECT_LT(LocalMovieKey(key), 0);

  EXPECT_TRUE(IsVideoPath("A/B.MKV"));
  // The extension counts only in the last path component; a folder named like a video doesn't make
  // its content one.
  EXPECT_FALSE(IsVideoPath("A.mkv/B"));
  EXPECT_FALSE(IsVideoPath("A/B"));
  EXPECT_TRUE(IsImagePath("x/poster.JPEG"));
  EXPECT_FALSE(IsImagePath("x/poster.gif"));
}

TEST(LocalArt, ShareRefsStayInsideTheShare) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
    bool ok;
  };
  // ".." is judged after cleaning, not by its presence: "Shows/A/../B/x.mkv" stays inside and is
  // accepted, while "Shows/../../secret.jpg" ends one level above the share. An empty path means
  // no art and succeeds, but "." names the share itself and is refused.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"Shows/A//poster.jpg", "Shows/A/poster.jpg", true},
      {"Shows/A/../B/x.mkv", "Shows/B/x.mkv", true},
      {"/etc/passwd", std::nullopt, false},
      {"../secret.jpg", std::nullopt, false},
      {"Shows/../../secret.jpg", std::nullopt, false},
      {".", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = ShareRef(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in.value_or("<none>");
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in.value_or("<none>");
    }
  }
}

class LocalMetaTest : public testing::EngineTest {
 protected:
  LocalMetadata S() { return Repo<LocalMetadata>(); }
  // Reads one text column of one row; numbers need a ::text cast in the query. SQL null comes back
  // as "<null>", which tests compare against directly. It also runs "insert ... returning"
  // statements.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // ASSERT_TRUE leaves only this function on failure; the calling test goes on.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Pass an empty db::Value for a file without a show or episode. A retired file keeps its row and
  // only gets a retired_at time.
  std::string AddFile(const std::string& path, db::Value show, db::Value episode,
                      bool retired = false) {
    return Text(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id, retired_at) values ($1, 'L', 'Lib', $2, 'episode', $3, $4, $5) returning "
        "id::text",
        {"L:" + path, path, show, episode, retired ? db::Value(base::Now()) : db::Value()});
  }
};

// Two source keys whose 31-bit hashes are equal (an FNV-1a hash halved, as local films were once
// keyed): found by a small search, since they are common among a few tens of thousands of keys.
std::pair<std::string, std::string> Colliding31() {
  auto hash31 = [](std::string_view s) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
    // Halving drops the lowest bit, so hashes 6 and 7 both become 3.
    return h >> 1;
  };
  std::unordered_map<uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string key = fmt::format("local:lib:Films/Film {}/Film {}", i, i);
    // emplace leaves an existing entry alone, so on a repeat it->second is still the earlier key
    // and the pair holds two different strings.
    auto [it, fresh] = seen.emplace(hash31(key), key);
    if (!fresh) return {it->second, key};
  }
}

TEST_P(LocalMetaTest, LocalMoviesWithCollidingShortKeysAreBothFiled) {
  auto [a, b] = Colliding31();
  ASSERT_NE(a, b);
  std::set<std::string> ids;
  for (const std::string& key : {a, b}) {
    Movie m{.agent = "local", .source_key = key, .title = key, .sort_title = key};
    auto id = S().UpsertLocalMovie(Ctx(), m);
    ASSERT_TRUE(id) << key << ": " << id.error().Message();
    ids.insert(*id);
  }
  // Two ids show that the second film neither failed nor took over the first one's row.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(Text("select count(*)::text from movies where tmdb_id < 0"), "2");
}

TEST_P(LocalMetaTest, LocalMovieKeyHeldByAnotherFilmIsPassedOver) {
  const std::string key = "local:lib:Films/Heat (1995)/Heat (1995)";
  // Another film already filed under the key this source key hashes to.
  Exec(
      "insert into movies (tmdb_id, agent, source_key, title, sort_title) values ($1, 'local', "
      "'local:lib:elsewhere', 'Squatter', 'squatter')",
      {LocalMovieKey(key)});
  Movie m{.agent = "local", .source_key = key, .title = "Heat", .sort_title = "heat"};
  // The plain hash is taken, so the film goes under the hash of the key with "#1" appended.
  auto id = S().UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Text("select title from movies where id = $1", {*id}), "Heat");
  EXPECT_EQ(Text("select count(*)::text from movies"), "2");
  // The next pass finds the same film under the key it took.
  m.title = "Heat (again)";
  auto again = S().UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Text("select title from movies where source_key = 'local:lib:elsewhere'"), "Squatter");
}

TEST_P(LocalMetaTest, UpsertLocalMovieKeepsLockedFields) {
  Movie m;
  m.source_key = "local:films/heat";
  m.agent = "local";
  m.title = m.sort_title = "Heat";
  m.tagline = "A Los Angeles crime saga";
  m.runtime_min = 170;
  m.art_poster = "films/heat/poster.jpg";
  auto id = S().UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Text("select tmdb_id::text from movies where id = $1", {*id}),
            std::to_string(LocalMovieKey("local:films/heat")));
  EXPECT_EQ(Text("select poster_path from movies where id = $1", {*id}),
            LocalArtPath("lm", *id, "films/heat/poster.jpg"));

  // Locks are column names in an array. The second pass then shows three outcomes: the locked
  // title stays "Heat", the missing tagline is cleared to null, and the missing runtime keeps 170.
  Exec("update movies set locked = '{title}' where id = $1", {*id});
  m.title = "Heat (new)";
  m.tagline.reset();
  m.runtime_min.reset();
  auto again = S().UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Text("select title from movies where id = $1", {*id}), "Heat");
  EXPECT_EQ(Text("select tagline from movies where id = $1", {*id}), "<null>");
  EXPECT_EQ(Text("select runtime_min::text from movies where id = $1", {*id}), "170");
  EXPECT_EQ(Text("select count(*)::text from movies"), "1");

  Movie bad = m;
  bad.source_key.reset();
  auto no_key = S().UpsertLocalMovie(Ctx(), bad);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message(), "a local movie needs a source key");
  // Restores the source key, so the refusal can come only from the art path. The stored poster
  // must survive the failed call.
  bad = m;
  bad.art_poster = "../../etc/shadow";
  EXPECT_FALSE(S().UpsertLocalMovie(Ctx(), bad));
  EXPECT_EQ(Text("select art_poster from movies where id = $1", {*id}), "films/heat/poster.jpg");
}

TEST_P(LocalMetaTest, ShowArtUpsertKeepsAndOverlayClears) {
  Show sh;
  sh.source = "folder";
  sh.source_key = "folder:Shows/A";
  sh.title = sh.sort_title = "A";
  sh.art_poster = "Shows/A/poster.jpg";
  auto id = S().UpsertLocalShow(Ctx(), sh);
  ASSERT_TRUE(id) << id.error().Message();
  // An upsert without art keeps the stored source, whereas the overlay below, also without art,
  // clears it.
  sh.art_poster.reset();
  auto again = S().UpsertLocalShow(Ctx(), sh);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(Text("select art_poster from shows where id = $1", {*id}), "Shows/A/poster.jpg");
  EXPECT_EQ(Text("select agent from shows where id = $1", {*id}), "local");

  ASSERT_TRUE(S().OverlayShow(Ctx(), *id, ShowOverlay{.overview = "new"}));
  EXPECT_EQ(Text("select coalesce(art_poster, 'cleared') || '/' || overview from shows where id "
                 "= $1",
                 {*id}),
            "cleared/new");
  // A missing row is no error.
  EXPECT_TRUE(S().OverlayShow(Ctx(), "00000000-0000-4000-8000-000000000000", {}));
}

TEST_P(LocalMetaTest, RepointStaleShowArt) {
  Show sh;
  sh.source = "folder";
  sh.source_key = "folder:Shows/B";
  sh.title = sh.sort_title = "B";
  sh.art_poster = "Shows/B/s01e01.mkv";
  auto id = S().UpsertLocalShow(Ctx(), sh);
  ASSERT_TRUE(id) << id.error().Message();
  std::string season = S().UpsertLocalSeason(Ctx(), *id, 1, std::nullopt).value_or("");
  Episode e;
  e.show_id = *id;
  e.season_id = season;
  e.season_number = 1;
  e.title = "one";
  e.episode_number = 1;
  e.source_key = "ep1";
  std::string e1 = S().UpsertLocalEpisode(Ctx(), e).value_or("");
  e.episode_number = 2;
  e.source_key = "ep2";
  std::string e2 = S().UpsertLocalEpisode(Ctx(), e).value_or("");
  AddFile("Shows/B/s01e01.mkv", *id, e1, /*retired=*/true);
  AddFile("Shows/B/s01e02.mkv", *id, e2);
  // Sorts before s01e02.mkv by path but isn't a video, so it must not be picked as the new art
  // source.
  AddFile("Shows/B/notes.txt", *id, db::Value());
  // A film-database poster without a local source stays.
  Show tmdb;
  std::string other = Text(
      "insert into shows (title, sort_title, poster_path) values ('T', 'T', '/tmdb.jpg') "
      "returning id::text");

  auto changed = S().RepointStaleShowArt(Ctx());
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(Text("select art_poster from shows where id = $1", {*id}), "Shows/B/s01e02.mkv");
  // The served path carries the hash of the source, so it has to be rewritten together with
  // art_poster.
  EXPECT_EQ(Text("select poster_path from shows where id = $1", {*id}),
            LocalArtPath("ls", *id, "Shows/B/s01e02.mkv"));
  EXPECT_EQ(Text("select poster_path from shows where id = $1", {other}), "/tmdb.jpg");

  // The art now points at a live video, so a second run changes nothing.
  auto none = S().RepointStaleShowArt(Ctx());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
}

TEST_P(LocalMetaTest, LocalImageStaysUnderTheMediaRoot) {
  namespace fs = std::filesystem;
  // Process id and engine name keep parallel runs out of each other's folders.
  fs::path root = fs::path(::testing::TempDir()) / ("kavrin-share-" + std::to_string(::getpid()) +
                                                    "-" + db::EngineName(GetEngine()));
  fs::remove_all(root);
  fs::create_directories(root / "Films");
  std::ofstream(root / "Films" / "poster.jpg") << "x";
  // A sibling whose name begins with the root's full name: comparing paths as bare string prefixes
  // would wrongly count it as inside.
  fs::path outside = root.parent_path() / (root.filename().string() + "-outside.jpg");
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, root / "Films" / "link.jpg");

  Movie m;
  m.source_key = "local:x";
  m.title = m.sort_title = "X";
  m.art_poster = "Films/poster.jpg";
  auto id = S().UpsertLocalMovie(Ctx(), m);
  ASSERT_TRUE(id) << id.error().Message();

  // The suffix is the hash of "abc", not of this source; it is cut off to find the row.
  auto img = S().LocalImage(Ctx(), root.string(), "lm", *id + "-1a47e90b");
  ASSERT_TRUE(img) << img.error().Message();
  // The result has its links resolved, so the expected path starts from the canonical root, as the
  // temp folder may itself lie behind a link.
  EXPECT_EQ(img->path, (fs::canonical(root) / "Films" / "poster.jpg").string());
  EXPECT_FALSE(img->video);

  // A link that points out of the share is refused.
  Exec("update movies set art_poster = 'Films/link.jpg' where id = $1", {*id});
  // "Films/link.jpg" is a clean relative path, so only resolving the link on reading can reveal
  // that it leaves the share.
  EXPECT_FALSE(S().LocalImage(Ctx(), root.string(), "lm", *id));

  // The id belongs to an existing film with a poster, so the prefix alone leads to ErrNotFound.
  for (std::string prefix : {"zz", "lmb"}) {
    auto missing = S().LocalImage(Ctx(), root.string(), prefix, *id);
    ASSERT_FALSE(missing) << prefix;
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << prefix;
  }
  // remove_all deletes the link but not its target, which needs its own removal.
  fs::remove_all(root);
  fs::remove(outside);
}

// TEST_P bodies run only for parameters they are instantiated with, here the engines.
KAVRIN_STORE_ENGINES(LocalMetaTest);

}  // namespace
}  // namespace kavrin::store
