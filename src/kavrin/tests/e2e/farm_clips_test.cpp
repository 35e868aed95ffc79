// A film's preview and hover clips as a `kavrin serve` on its defaults has its farm make them: the
// two are runs of one farm operation on one file, and each keeps its clip when the other is made.
// A title page offers a clip only once it plays, a film too short for clips never offers one, and
// a clip that is not there answers the API's JSON 404.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kavrin/tests/e2e/farm_fixture.h"

namespace kavrin::e2e {
namespace {

using FarmClipsTest = FarmFixture;

TEST_F(FarmClipsTest, AFilmsClipsAreOfferedOnceTheyPlayAndAShortFilmOffersNone) {
  // Heat lasts long enough for clips (95 s); The Matrix, the fixture's 8-second film, does not.
  ASSERT_NO_FATAL_FAILURE(
      MakeFilm(films_ + "/Heat (1995).mkv", 95, "320x240",
               {"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac"}));
  AgeMedia();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ASSERT_NO_FATAL_FAILURE(SetUpWith("[" + Library("Films", "movies", "films") + "]"));
  std::string heat, matrix;
  ASSERT_TRUE(Eventually(
      [&] {
        heat = ProbedFile("/Heat (1995).mkv");
        matrix = ProbedFile("/The Matrix (1999).mp4");
        return !heat.empty() && !matrix.empty();
      },
      180s))
      << "the films were not probed\n"
      << Out();
  auto movie_of = [&](const std::string& file) {
    auto pool = db::Open(kBg, "sqlite:" + data_ + "/kavrin.db");
    std::string id;
    if (!pool) return id;
    auto row = (*pool)->QueryRow(
        kBg, "select coalesce(movie_id, '') from media_files where id = $1", {file});
    if (!row->Scan({&id})) id.clear();
    (*pool)->Close();
    return id;
  };
  std::string heat_movie, matrix_movie;
  ASSERT_TRUE(Eventually(
      [&] {
        heat_movie = movie_of(heat);
        matrix_movie = movie_of(matrix);
        return !heat_movie.empty() && !matrix_movie.empty();
      },
      60s))
      << Out();
  auto state = [&](const std::string& table, const std::string& file) {
    return CatalogueCount("select count(*) from " + table + " where file_id = '" + file +
                          "' and status = 'ready'") == 1;
  };

  // Whenever a title page offers a clip, the clip plays: while the farm makes the preview and
  // the hover clip one after the other, and once both are made.
  std::string fault;
  Reply page;
  auto offered_clips_play = [&](const std::string& movie) {
    page = Call("GET", "/kavrin/v1/movies/" + movie);
    if (page.status != 200 || !page.json.is_object()) {
      fault = "title page: " + std::to_string(page.status) + " " + page.body;
      return false;
    }
    for (const char* key : {"preview_url", "clip_url"}) {
      const std::string url = page.json.value(key, "");
      if (url.empty()) continue;
      auto got = Call("GET", url, "", {{"Range", "bytes=0-99"}});
      if (got.status / 100 != 2 || got.header.Get("Content-Type") != "video/mp4") {
        fault = std::string(key) + " " + url + " answered " + std::to_string(got.status) + " " +
                got.header.Get("Content-Type") + " " + got.body;
        return false;
      }
    }
    return true;
  };
  // (The title pages' clip index is kept for a minute.)
  ASSERT_TRUE(Eventually(
      [&] {
        if (!offered_clips_play(heat_movie)) return true;  // a fault: stop waiting
        // The page first: each look at the catalogue opens it and reads its whole schema.
        return !page.json.value("preview_url", "").empty() &&
               !page.json.value("clip_url", "").empty() && state("previews", heat) &&
               state("hover_clips", heat);
      },
      300s))
      << "the film's clips were not offered\n"
      << page.body << "\n"
      << Out();
  EXPECT_EQ(fault, "");
  // Made again, the preview keeps the hover clip playing, and the other way round.
  ASSERT_EQ(fault, "");
  auto again =
      Call("POST", "/kavrin/v1/items/movie/" + heat_movie + "/analyze", R"({"previews":true})");
  ASSERT_EQ(again.status / 100, 2) << again.body;
  const char* const kClipSteps =
      "select count(*) from tasks where step_type = 'preview.clip' and state = 'succeeded'";
  const int64_t made = FarmCount(kClipSteps);
  ASSERT_TRUE(Eventually(
      [&] {
        if (!offered_clips_play(heat_movie)) return true;
        return FarmCount(kClipSteps) >= made + 2 &&
               FarmCount(
                   "select count(*) from tasks where state not in ('succeeded', 'failed', "
                   "'cancelled')") == 0;
      },
      240s))
      << FarmCount(kClipSteps) << " clip steps done\n"
      << Out();
  EXPECT_TRUE(offered_clips_play(heat_movie)) << fault;
  EXPECT_NE(page.json.value("preview_url", ""), "") << page.body;
  EXPECT_NE(page.json.value("clip_url", ""), "") << page.body;

  // The short film: its clips were found impossible, and none is ever offered or served.
  ASSERT_TRUE(Eventually(
      [&] {
        return CatalogueCount("select count(*) from previews where file_id = '" + matrix +
                              "' and status = 'none'") == 1 &&
               CatalogueCount("select count(*) from hover_clips where file_id = '" + matrix +
                              "' and status = 'none'") == 1;
      },
      60s))
      << Out();
  auto short_page = Call("GET", "/kavrin/v1/movies/" + matrix_movie);
  ASSERT_EQ(short_page.status, 200) << short_page.body;
  EXPECT_EQ(short_page.json.value("preview_url", "?"), "") << short_page.body;
  EXPECT_EQ(short_page.json.value("clip_url", "?"), "") << short_page.body;
  // The cards the web application plays on hover: the long film's clip, none for the short one.
  auto cards = Call("GET", "/kavrin/v1/movies");
  ASSERT_EQ(cards.status, 200) << cards.body;
  std::map<std::string, std::string> card_clips;
  for (const auto& item : cards.json.value("items", nlohmann::json::array())) {
    card_clips[item.value("id", "")] = item.value("clip_url", "");
  }
  ASSERT_TRUE(card_clips.contains(heat_movie) && card_clips.contains(matrix_movie)) << cards.body;
  EXPECT_EQ(card_clips[heat_movie], page.json.value("clip_url", "")) << cards.body;
  EXPECT_EQ(card_clips[matrix_movie], "") << cards.body;
  for (const std::string& path :
       {"/kavrin/v1/previews/" + matrix + ".mp4", "/kavrin/v1/previews/" + matrix + ".hevc.mp4",
        "/kavrin/v1/clips/" + matrix + ".mp4", "/kavrin/v1/clips/" + heat + ".spot.hevc.mp4"}) {
    auto missing = Call("GET", path);
    EXPECT_EQ(missing.status, 404) << path << " " << missing.body;
    EXPECT_EQ(missing.header.Get("Content-Type"), "application/json") << path;
    ASSERT_TRUE(missing.json.is_object()) << path << " " << missing.body;
    EXPECT_EQ(missing.json["error"].value("code", ""), "not_found") << missing.body;
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
