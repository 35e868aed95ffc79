// Makes a household's library for the indexing benchmark (bench/index/index_bench.sh) from the
// tests' film recipes (media/testfilms): films as a shelf holds them (Matroska H.264 with two
// audio tracks, three subtitle tracks and chapters; 10-bit HEVC; 4K-style HDR10; MP4 with its
// index first; a phone's clip), short and at 480p so that a library of thousands stays a few
// gigabytes at most, and the episodes of several series, each file a copy of its
// recipe's film under a name of its own, in the folders a household keeps.
//
//   index_library ROOT FILMS EPISODES [--links]
//
// Writes ROOT/media/films/<Title (Year)>/<Title (Year)>.<ext> and
// ROOT/media/shows/<Show>/Season NN/<Show> SnnEmm.mkv. With --links the copies are hard links of
// the recipe's film (cheap for tens of thousands; each is still a file of its own name). Each
// recipe is made once, in ROOT/recipes.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "media/testfilms/testfilms.h"

namespace {

namespace fs = std::filesystem;
namespace tf = salverin::media::testfilms;

struct Recipe {
  std::string name;  // the file name in ROOT/recipes, its extension the container's
  tf::Film film;
};

// The shelf's films, most of them the common kind: a recipe per film in turn, weighted by how
// many of each a household has.
std::vector<Recipe> FilmRecipes() {
  tf::Film household = tf::HouseholdMkv();
  household.size = "854x480";
  household.seconds = 10;
  tf::Film hevc = tf::HevcMain10Mkv();
  hevc.size = "854x480";
  hevc.seconds = 10;
  tf::Film hdr = tf::Hdr10Mkv();
  hdr.size = "854x480";
  hdr.seconds = 8;
  tf::Film mp4 = tf::HouseholdMkv();
  mp4.container = "mp4";
  mp4.faststart = true;
  mp4.size = "854x480";
  mp4.seconds = 10;
  // mov_text has no forced flag of its own: the MP4 carries the default track only.
  mp4.subtitles.resize(1);
  mp4.chapters.clear();
  tf::Film phone = tf::PhoneMp4();
  phone.seconds = 8;
  // Half the shelf is the common kind (made once, its name the same).
  return {{"household.mkv", household}, {"hevc10.mkv", hevc},         {"household.mkv", household},
          {"hdr10.mkv", hdr},           {"household.mkv", household}, {"film.mp4", mp4},
          {"household.mkv", household}, {"phone.mp4", phone}};
}

// An episode: H.264 with English stereo and English subtitles, two chapters.
tf::Film Episode() {
  tf::Film f = tf::HouseholdMkv();
  f.size = "854x480";
  f.seconds = 10;
  f.audio.resize(1);
  f.subtitles.resize(1);
  f.chapters = {"Previously", "Episode"};
  return f;
}

bool Place(const fs::path& from, const fs::path& to, bool links) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (links) {
    fs::create_hard_link(from, to, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) std::fprintf(stderr, "index_library: %s: %s\n", to.c_str(), ec.message().c_str());
  return !ec;
}

bool Count(std::string_view s, int* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int films = 0, episodes = 0;
  bool links = argc == 5 && std::string_view(argv[4]) == "--links";
  if ((argc != 4 && !links) || !Count(argv[2], &films) || !Count(argv[3], &episodes)) {
    std::fprintf(stderr, "usage: index_library ROOT FILMS EPISODES [--links]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path recipes = root / "recipes";
  fs::create_directories(recipes);
  const base::Context ctx = base::Context::Background();
  auto make = [&](const Recipe& r) {
    fs::path p = recipes / r.name;
    if (fs::exists(p)) return true;
    auto made = tf::Make(ctx, r.film, p.string());
    if (!made) {
      std::fprintf(stderr, "index_library: %s: %s\n", r.name.c_str(),
                   made.error().Message().c_str());
    }
    return static_cast<bool>(made);
  };
  const std::vector<Recipe> shelf = FilmRecipes();
  const Recipe episode{"episode.mkv", Episode()};
  for (const Recipe& r : shelf) {
    if (!make(r)) return 1;
  }
  if (episodes > 0 && !make(episode)) return 1;
  for (int i = 1; i <= films; ++i) {
    const Recipe& r = shelf[static_cast<size_t>(i) % shelf.size()];
    std::string title = "Film " + std::to_string(i) + " (" + std::to_string(1950 + i % 70) + ")";
    std::string ext = fs::path(r.name).extension().string();
    if (!Place(recipes / r.name, root / "media" / "films" / title / (title + ext), links)) return 1;
  }
  // Series of 20 episodes, 10 a season.
  for (int i = 0; i < episodes; ++i) {
    std::string show = "Show " + std::to_string(i / 20 + 1);
    int season = i % 20 / 10 + 1, number = i % 10 + 1;
    char name[64];
    std::snprintf(name, sizeof name, "%s S%02dE%02d.mkv", show.c_str(), season, number);
    char folder[32];
    std::snprintf(folder, sizeof folder, "Season %02d", season);
    if (!Place(recipes / episode.name, root / "media" / "shows" / show / folder / name, links)) {
      return 1;
    }
  }
  return 0;
}
