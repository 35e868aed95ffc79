// The catalogue follows the disk, in the running server on its defaults: a film that is not
// identified leaves Home whole for every profile; a film's folder, and then the whole library
// folder, away for a scan and back are live again with their titles and watch state; and a file
// renamed as its note asks is placed by the next scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

class CatalogueDiskTest : public ServeFixture {
 protected:
  // The one text the query gives on the catalogue; empty when it cannot be read.
  std::string One(const std::string& sql, const std::string& arg) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    if (!pool) return "";
    std::string out;
    auto row = (*pool)->QueryRow(kBg, sql, {arg});
    if (!row->Scan({&out})) out.clear();
    (*pool)->Close();
    return out;
  }
  int64_t Count(const std::string& sql) { return CatalogueCount(data_, sql); }

  std::string LibraryID() {
    auto libs = Call("GET", "/kavrin/v1/libraries");
    EXPECT_EQ(libs.status, 200) << libs.body;
    return libs.json["items"][0].value("id", "");
  }
  void Scan() {
    auto scan = Call("POST", "/kavrin/v1/libraries/" + LibraryID() + "/scan");
    ASSERT_EQ(scan.status / 100, 2) << scan.body;
  }
  // The titles of the films page.
  std::vector<std::string> Films() {
    std::vector<std::string> out;
    auto list = Call("GET", "/kavrin/v1/movies");
    for (const auto& m : list.json.value("items", nlohmann::json::array())) {
      out.push_back(m.value("title", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The paths of the trash's missing files.
  std::vector<std::string> Missing() {
    std::vector<std::string> out;
    auto trash = Call("GET", "/kavrin/v1/trash");
    for (const auto& f : trash.json.value("missing", nlohmann::json::array())) {
      out.push_back(f.value("path", ""));
    }
    return out;
  }
  void WaitFilmsMatched(int n) {
    ASSERT_TRUE(Eventually(
        [&] {
          return Count(
                     "select count(*) from media_files where match_status = 'matched' and "
                     "probe is not null and retired_at is null") == n;
        },
        180s))
        << Out();
  }
};

TEST_F(CatalogueDiskTest, AnUnidentifiedFilmLeavesHomeWholeForEveryProfile) {
  const std::string folder = films_ + "/HEVC Ten (2012)";
  fs::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(
      Make(folder + "/HEVC Ten (2012).mkv", {"-c:v", "libx264", "-g", "48", "-c:a", "aac"}));
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_NO_FATAL_FAILURE(WaitFilmsMatched(2));
  ASSERT_TRUE(Eventually([&] {
    return Count(
               "select count(*) from media_files where path like '%HEVC Ten%' and "
               "match_status = 'unmatched' and movie_id is null and retired_at is null") == 1;
  })) << Out();

  std::vector<std::string> profiles = {""};
  for (const char* name : {"Kid", "Sam"}) {
    auto made = Call("POST", "/kavrin/v1/users", nlohmann::json{{"name", name}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    profiles.push_back(made.json.value("id", ""));
  }
  auto every_page = [&](const std::string& when) {
    for (const std::string& p : profiles) {
      SCOPED_TRACE(when + ", profile " + (p.empty() ? "owner" : p));
      std::map<std::string, std::string> as;
      if (!p.empty()) as["X-Kavrin-User"] = p;
      for (const std::string& path :
           {std::string("/kavrin/v1/home"), std::string("/kavrin/v1/home?kind=movies"),
            std::string("/kavrin/v1/movies")}) {
        auto r = Call("GET", path, "", as);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        // The file without a film is on no row and no page.
        EXPECT_EQ(r.body.find("HEVC Ten"), std::string::npos) << path << ": " << r.body;
      }
      auto home = Call("GET", "/kavrin/v1/home", "", as);
      bool newest = false;
      for (const auto& row : home.json.value("rows", nlohmann::json::array())) {
        if (row.value("id", "").starts_with("library-")) newest = row["items"].size() == 2;
      }
      EXPECT_TRUE(newest) << home.body;
    }
  };
  every_page("at once");
  EXPECT_EQ(Films(), (std::vector<std::string>{"Heat", "The Matrix"}));

  // Read ahead at the next start without a word of failure.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
  every_page("after a restart");
  EXPECT_EQ(Out().find("read Home ahead"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("cannot scan NULL"), std::string::npos) << Out();
}

TEST_F(CatalogueDiskTest, AFilmFolderAndTheLibraryFolderAwayForAScanComeBackWithTheirWatchState) {
  // Heat in a folder of its own, as households keep films.
  const std::string heat_dir = films_ + "/Heat (1995)";
  fs::create_directories(heat_dir);
  fs::rename(films_ + "/Heat (1995).mkv", heat_dir + "/Heat (1995).mkv");
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());
  ASSERT_NO_FATAL_FAILURE(WaitFilmsMatched(2));
  const std::string heat = ProbedFile("/Heat (1995).mkv");
  ASSERT_FALSE(heat.empty());
  const std::string film = One("select movie_id::text from media_files where id = $1", heat);
  ASSERT_FALSE(film.empty());
  auto progress = Call("PUT", "/kavrin/v1/files/" + heat + "/progress",
                       nlohmann::json{{"position_s", 6}}.dump());
  ASSERT_EQ(progress.status, 204) << progress.body;
  const std::string marker = "/kavrin/v1/files/" + heat + "/markers/intro";
  auto intro = Call("PUT", marker, R"({"start_s":1,"end_s":3})");
  ASSERT_EQ(intro.status / 100, 2) << intro.body;
  // What the farm made of it meanwhile (trick-play sheets, previews) stays with it.
  const int64_t analyses = Count("select count(*) from analyses where file_id = '" + heat + "'");

  auto resume = Call("GET", "/kavrin/v1/files/" + heat + "/playback?caps=h264,aac");
  ASSERT_EQ(resume.json.value("resume_s", 0.0), 6) << resume.body;

  auto live = [&](const std::string& id) {
    return One(
        "select case when retired_at is null then 'live' else 'retired' end from "
        "media_files where id = $1",
        id);
  };
  // Back as it was: the same row, film, resume point and marker, on the films page, and no
  // longer missing.
  auto alive = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(Eventually([&] { return live(heat) == "live"; }, 60s)) << live(heat) << "\n"
                                                                       << Out();
    EXPECT_EQ(One("select movie_id::text from media_files where id = $1", heat), film);
    EXPECT_EQ(One("select match_status from media_files where id = $1", heat), "matched");
    EXPECT_TRUE(Eventually([&] {
      return Films() == std::vector<std::string>{"Heat", "The Matrix"};
    })) << Call("GET", "/kavrin/v1/movies").body;
    auto info = Call("GET", "/kavrin/v1/files/" + heat + "/playback?caps=h264,aac");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json.value("resume_s", 0.0), 6) << info.body;
    auto page = Call("GET", "/kavrin/v1/movies/" + film);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(Count("select count(*) from intros where file_id = '" + heat + "' and start_s = 1"),
              1);
    EXPECT_GE(Count("select count(*) from analyses where file_id = '" + heat + "'"), analyses);
    EXPECT_TRUE(Missing().empty()) << Call("GET", "/kavrin/v1/trash").body;
  };

  // The film's folder away for one scan: its row retires and it is missing.
  fs::rename(heat_dir, media_ + "/Other/Heat (1995)");
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_TRUE(Eventually([&] { return live(heat) == "retired"; }, 60s)) << Out();
  EXPECT_EQ(Films(), std::vector<std::string>{"The Matrix"});
  auto missing = Missing();
  ASSERT_EQ(missing.size(), 1u) << Call("GET", "/kavrin/v1/trash").body;
  EXPECT_TRUE(missing[0].ends_with("/films/Heat (1995)/Heat (1995).mkv")) << missing[0];
  // Back, and the next scan finds it.
  fs::rename(media_ + "/Other/Heat (1995)", heat_dir);
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_NO_FATAL_FAILURE(alive("the film's folder back"));

  // The whole library folder away (a disk unplugged) and back.
  const std::string matrix = ProbedFile("/The Matrix (1999).mp4");
  ASSERT_FALSE(matrix.empty());
  fs::rename(films_, media_ + "/films-away");
  ASSERT_NO_FATAL_FAILURE(Scan());
  // Whatever the scan makes of a library folder that is gone, the rows it keeps or retires come
  // back live.
  ASSERT_TRUE(Eventually([&] {
    auto lib = Call("GET", "/kavrin/v1/libraries");
    return live(heat) == "retired" || lib.json["items"][0].value("scan_error", "").size() > 0 ||
           Count("select count(*) from libraries where scanned_at is not null") > 0;
  })) << Out();
  fs::rename(media_ + "/films-away", films_);
  ASSERT_NO_FATAL_FAILURE(Scan());
  ASSERT_NO_FATAL_FAILURE(alive("the library folder back"));
  EXPECT_EQ(live(matrix), "live");

  // And after a restart, as it was.
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/healthz").status == 204; }, 60s)) << Out();
  ASSERT_NO_FATAL_FAILURE(alive("after a restart"));
}

inline constexpr const char* kOnePieceSearch =
    R"({"results": [{"id": 37854, "name": "One Piece", "first_air_date": "1999-10-20"}]})";
inline constexpr const char* kOnePiece = R"({"id": 37854, "name": "One Piece",
  "first_air_date": "1999-10-20", "seasons": [{"season_number": 1, "episode_count": 12}]})";
inline constexpr const char* kOnePieceSeason = R"({"id": 378540, "season_number": 1, "episodes": [
  {"id": 3785411, "season_number": 1, "episode_number": 11, "name": "Sword Fight"},
  {"id": 3785412, "season_number": 1, "episode_number": 12, "name": "Clash with the Black Cats"}]})";

TEST_F(CatalogueDiskTest, AFileRenamedAsItsNoteAsksIsPlacedByTheNextScan) {
  const std::string shows = media_ + "/shows";
  const std::string dir = shows + "/One Piece";
  fs::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(
      Make(dir + "/One Piece - 012.mkv", {"-c:v", "libx264", "-g", "48", "-c:a", "aac"}));
  ASSERT_NO_FATAL_FAILURE(
      Make(dir + "/One Piece - S01E11.mkv", {"-c:v", "libx264", "-g", "48", "-c:a", "aac"}));
  AgeMedia();
  tmdb_.Answer("/search/tv", 200, kOnePieceSearch);
  tmdb_.Answer("/tv/37854", 200, kOnePiece);
  tmdb_.Answer("/tv/37854/season/1", 200, kOnePieceSeason);
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp("Shows", "shows", shows));

  std::string file;
  ASSERT_TRUE(Eventually(
      [&] {
        file =
            One("select id::text from media_files where path like $1 and match_status = "
                "'unmatched' and probe is not null",
                "%/One Piece - 012.mkv");
        return !file.empty();
      },
      180s))
      << Out();
  const std::string note =
      One("select coalesce(match_note, '') from media_files where id = $1", file);
  EXPECT_FALSE(note.empty());

  fs::rename(dir + "/One Piece - 012.mkv", dir + "/One Piece - S01E12.mkv");
  ASSERT_NO_FATAL_FAILURE(Scan());
  // The same file, under its new name, parsed again and placed as episode 12.
  auto state = [&] {
    return One(
        "select match_status || ' ' || coalesce(parsed_season, 0) || ' ' || "
        "coalesce(parsed_episode, 0) || ' ' || coalesce(match_note, '') || ' | ' || path "
        "from media_files where id = $1",
        file);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string now = state();
        return now.starts_with("matched 1 12 ") && now.ends_with("/One Piece - S01E12.mkv");
      },
      60s))
      << state() << "\n"
      << Out();
  EXPECT_EQ(state().find(note), std::string::npos) << state();
  EXPECT_EQ(One("select e.title from media_files f join episodes e on e.id = f.episode_id where "
                "f.id = $1",
                file),
            "Clash with the Black Cats");
  auto unmatched = Call("GET", "/kavrin/v1/library/unmatched");
  ASSERT_EQ(unmatched.status, 200) << unmatched.body;
  EXPECT_EQ(unmatched.body.find("One Piece"), std::string::npos) << unmatched.body;
}

}  // namespace
}  // namespace kavrin::e2e
