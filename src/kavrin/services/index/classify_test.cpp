/*
 * Checks the path classification, the parent-folder climb and the label casing through tables of
 * inputs and expected results. ExpectRows runs each table through Classify for one library kind
 * and compares whole Classification values, so a wrong category or parent fails as surely as a
 * wrong kind. Small builders make the expected values, and a trace names the row that failed.
 */
#include "kavrin/services/index/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin::index {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Classification and outside the unnamed one.
void PrintTo(const Classification& c, std::ostream* os) {
  if (!c.ok) {
    *os << "refused";
    return;
  }
  *os << c.kind << ", " << testing::PrintToString(c.category) << ", parent "
      << testing::PrintToString(c.parent);
}

namespace {

// The default value has ok false and all strings empty, so a refusal that still carries a kind or
// parent fails the comparison.
const Classification kRefused;
const Classification kMovie{.kind = "movie", .ok = true};
const Classification kEpisode{.kind = "episode", .ok = true};

// Spells out the expected value on its own instead of reusing the code under test, whose helper of
// the same name is local to its own source file.
Classification Extra(std::string category, std::string parent) {
  return {
      .kind = "extra", .category = std::move(category), .parent = std::move(parent), .ok = true};
}

Classification EpisodeIn(std::string parent) {
  return {.kind = "episode", .parent = std::move(parent), .ok = true};
}

struct Row {
  std::string path;
  Classification want;
};

void ExpectRows(std::string_view kind, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Adds the kind and path to failures inside this iteration; without it they would all point at
    // the same line.
    SCOPED_TRACE(std::string(kind) + ": " + row.path);
    EXPECT_EQ(Classify(row.path, kind), row.want);
  }
}

TEST(ClassifyTest, Movies) {
  // Covers each way out of Classify for films: refusal by extension, name prefix or ignored
  // folder, then named extras folders, suffixes, unnamed folders inside a title, and the plain
  // film. The Sampler row pins down that the "sample" prefix is matched on any longer word too.
  const std::vector<Row> rows = {
      {"Heat (1995)/Heat (1995).mkv", kMovie},
      {"Heat.mkv", kMovie},
      {"Heat (1995)/Heat.srt", kRefused},
      {"Heat (1995)/Featurettes/Making of.mkv", Extra("Featurettes", "Heat (1995)")},
      {"Collection/Heat (1995)/Behind The Scenes/a.mkv",
       Extra("Behind the Scenes", "Collection/Heat (1995)")},
      // The top element is never an extras folder.
      {"Featurettes/a.mkv", kMovie},
      // Stuff is no title, so neither extras rule applies.
      {"Stuff/Featurettes/a.mkv", kMovie},
      {"Heat (1995)/Heat-trailer.mp4", Extra("Trailers", "Heat (1995)")},
      // Suffixes need a folder.
      {"Heat-Trailer.mp4", kMovie},
      {"Heat (1995)/making_of.rough/clip.mkv", Extra("Making Of Rough", "Heat (1995)")},
      {"Heat (1995)/Sample/heat.mkv", kRefused},
      {"@eaDir/x.mkv", kRefused},
      {"Heat (1995)/._Heat.mkv", kRefused},
      {"Sampler (2020)/Sampler (2020).mkv", kRefused},
      // Ignored folders are tested on folder elements only.
      {"Heat (1995)/temp.mkv", kMovie},
  };
  ExpectRows("movies", rows);
}

TEST(ClassifyTest, MoviesMore) {
  // Mostly letter case and competing rules. In the row ending "Trailers (2001)/Trailers/a.mkv" the
  // inner folder qualifies because "Trailers (2001)" parses as a title, and that title stays in
  // the parent since it is not an exact extras name.
  const std::vector<Row> rows = {
      {"Heat (1995)/HEAT.MKV", kMovie},
      {"Heat (1995)/heat.m2ts", kMovie},
      {"Heat (1995)/heat", kRefused},
      {"Heat.mkv/readme.txt", kRefused},
      {"", kRefused},
      {"Heat (1995)/heat@SynoResource.mkv", kRefused},
      {"Heat (1995)/samples-01.mp4", kRefused},
      {"Heat (1995)/.Recycle/x.mkv", kRefused},
      {"Heat (1995)/TEMP/x.mkv", kRefused},
      // The deepest qualifying extras folder wins.
      {"Heat (1995)/Extras/Trailers (2001)/Trailers/a.mkv",
       Extra("Trailers", "Heat (1995)/Extras/Trailers (2001)")},
      {"Heat (1995)/Extras/Stuff/Trailers/a.mkv", Extra("Extras", "Heat (1995)")},
      // Every kind of extras folder and suffix.
      {"Heat (1995)/Deleted/a.mkv", Extra("Deleted Scenes", "Heat (1995)")},
      {"Heat (1995)/other extras/a.mkv", Extra("Other", "Heat (1995)")},
      {"Heat (1995)/Bonus Features/a.mkv", Extra("Extras", "Heat (1995)")},
      {"Heat (1995)/interviews/a.mkv", Extra("Interviews", "Heat (1995)")},
      {"Heat (1995)/Shorts/a.mkv", Extra("Shorts", "Heat (1995)")},
      {"Heat (1995)/Scene/a.mkv", Extra("Scenes", "Heat (1995)")},
      {"Heat (1995)/a-BehindTheScenes.mkv", Extra("Behind the Scenes", "Heat (1995)")},
      {"Heat (1995)/a-featurette.mkv", Extra("Featurettes", "Heat (1995)")},
      {"Heat (1995)/a-interview.mkv", Extra("Interviews", "Heat (1995)")},
      {"Heat (1995)/a-scene.mkv", Extra("Scenes", "Heat (1995)")},
      {"Heat (1995)/a-short.mkv", Extra("Shorts", "Heat (1995)")},
      {"Heat (1995)/a-other.mkv", Extra("Other", "Heat (1995)")},
      {"Heat (1995)/a-deleted.mkv", Extra("Deleted Scenes", "Heat (1995)")},
      {"Heat (1995)/trailer.mkv", kMovie},
      // A suffix in a season or extras folder belongs to the title above it.
      {"Heat (1995)/Season 1/a-trailer.mkv", Extra("Trailers", "Heat (1995)")},
      // A TMDB tag makes a title folder as a year does.
      {"Heat {tmdb-949}/Extras/a.mkv", Extra("Extras", "Heat {tmdb-949}")},
      // The named-folder rule joins plainly, keeping a season folder.
      {"Heat (1995)/Season 1/a.mkv", Extra("Season 1", "Heat (1995)")},
      // Two title folders: the file's own folder is a title, so the file is a film.
      {"Heat (1995)/Heat 4K (1995)/a.mkv", kMovie},
  };
  ExpectRows("movies", rows);
  // Any other kind is handled like "movies".
  EXPECT_EQ(Classify("Heat (1995)/Featurettes/a.mkv", "music"),
            Extra("Featurettes", "Heat (1995)"));
  // An empty kind takes the film path as well, since only "shows", "youtube" and "videos" are
  // compared by name.
  EXPECT_EQ(Classify("Heat (1995)/Featurettes/a.mkv", ""), Extra("Featurettes", "Heat (1995)"));
}

TEST(ClassifyTest, Shows) {
  // The parent of an extra is the show, with season and nested extras folders dropped:
  // "Show/Season 1/Trailers/Extras/x.mkv" gives "Show". Plain episodes carry no parent here,
  // unlike in video libraries.
  const std::vector<Row> rows = {
      {"Show/Season 1/Show - s01e01.mkv", kEpisode},
      {"Show/Season 1/Extras/Gag reel.mkv", Extra("Extras", "Show")},
      {"Show/Specials/Featurettes/x.mkv", Extra("Featurettes", "Show")},
      {"Show/Show - s01e01-deleted.mkv", Extra("Deleted Scenes", "Show")},
      {"Extras/x.mkv", kEpisode},
      // Extras folders need no title test for series.
      {"Show/Extras/x.mkv", Extra("Extras", "Show")},
      {"Show/Season 1/Trailers/Extras/x.mkv", Extra("Extras", "Show")},
      // No named-folder extras for series.
      {"Show (2010)/Odd Folder/x.mkv", kEpisode},
      {"Show/Season 1/sample.mkv", kRefused},
      {"Show/Season 1/x.srt", kRefused},
  };
  ExpectRows("shows", rows);
}

TEST(ClassifyTest, VideoLibraries) {
  // Only the extension can refuse a file here. The parent is the first folder, so the "2024" level
  // is ignored, and a file at the root has an empty parent.
  const std::vector<Row> rows = {
      {"Channel/2024/clip.webm", EpisodeIn("Channel")},
      {"clip.webm", kEpisode},
      {"Channel/._clip.mp4", EpisodeIn("Channel")},
      // None of the other refusals apply.
      {"Channel/Sample/sample.mp4", EpisodeIn("Channel")},
      {"Channel/Featurettes/a-trailer.mp4", EpisodeIn("Channel")},
      {"Channel/clip.txt", kRefused},
  };
  ExpectRows("youtube", rows);
  // Both kinds share one branch, so the same table must hold for each.
  ExpectRows("videos", rows);
}

TEST(ParentFolderTest, DropsSeasonAndExtrasFolders) {
  struct PRow {
    std::vector<std::string_view> elements;
    std::string want;
  };
  // "Specials" counts as a season folder and is dropped, while a lone "Season 1" stays because the
  // first element is kept. No elements at all give an empty string.
  const std::vector<PRow> rows = {
      {{"Show", "Season 1"}, "Show"},           {{"Show", "Season 1", "Extras"}, "Show"},
      {{"Show", "Extras", "Season 1"}, "Show"}, {{"Season 1"}, "Season 1"},
      {{"Extras", "Specials"}, "Extras"},       {{"A", "Season 1 Extras"}, "A/Season 1 Extras"},
      {{"A", "B", "Trailers"}, "A/B"},          {{}, ""},
  };
  for (const PRow& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(ParentFolder(row.elements), row.want);
  }
}

TEST(TitleCaseTest, Labels) {
  // Underscores, dots and runs of spaces act as one separator, so a name made only of them gives
  // an empty label. A word starting with a digit keeps it as it is. In the last row the invalid
  // bytes pass through unchanged and only the "X" is lowered.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"making_of.rough", "Making Of Rough"},
      {"  BLOOPERS  and   OUTTAKES ", "Bloopers And Outtakes"},
      {"élan vital", "Élan Vital"},
      {"ÉCOLE", "École"},
      {"3d versions", "3d Versions"},
      {"", ""},
      {" ._ ", ""},
      {"\xff\xfeX", "\xff\xfex"},
  };
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TitleCase(name), want);
  }
}

TEST(ClassifyTest, OddPaths) {
  // 4096 slashes followed by a file name split into 4096 empty folders, none of them a title or an
  // extras folder, so the file is a film. The slashes alone have no video extension and are
  // refused.
  const std::string long_name(4096, '/');
  EXPECT_EQ(Classify(long_name + "x.mkv", "movies"), kMovie);
  EXPECT_EQ(Classify(long_name, "movies"), kRefused);
  // Bytes that are not valid UTF-8 must come through lowering and parsing without changing the
  // outcome, and the next row expects them unaltered in the parent.
  EXPECT_EQ(Classify(std::string(4096, '\xff') + ".mkv", "movies"), kMovie);
  EXPECT_EQ(Classify("\xff/Extras/\xfe.mkv", "shows"), Extra("Extras", "\xff"));
}

}  // namespace
}  // namespace kavrin::index
