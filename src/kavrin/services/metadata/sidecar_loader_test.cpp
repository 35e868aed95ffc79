/*
 * Checks artwork name matching directly and the loader through an in-memory file source. MemFiles
 * answers from a map of folders and counts the requests for each one, which is how the tests tell
 * a cached listing from a fetched one. Folders must be filled in before the loader first asks for
 * them, since it keeps what it got.
 */
#include "kavrin/services/metadata/sidecar_loader.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kavrin::metadata::local {
namespace {

// An in-memory source: folder to listing, counting the fetches of each folder.
class MemFiles : public Files {
 public:
  workers::SidecarsReply Sidecars(const base::Context&, std::string_view folder) override {
    std::lock_guard lock(mu);
    // Counted before the lookup, so requests for a missing folder are counted too.
    ++calls[std::string(folder)];
    auto it = folders.find(std::string(folder));
    if (it == folders.end()) return {.err = base::Error("folder not found")};
    workers::SidecarsReply r;
    r.listing.path = std::string(folder);
    for (const auto& [name, body] : it->second) {
      r.listing.files.push_back({.name = name, .size = static_cast<int64_t>(body.size())});
      std::string lower = base::text::ToLowerASCII(name);
      // Only NFO and hint files come with their contents; other files are listed by name and size.
      if (lower.ends_with(".nfo") || lower == ".plexmatch") r.listing.contents[name] = body;
    }
    // The error is added to a filled listing, so the test can see that the loader still uses the
    // files.
    if (old_worker) r.err = base::WithDetail(workers::ErrNoSidecarRoute, folder);
    return r;
  }
  std::mutex mu;
  bool old_worker = false;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> folders;
  std::map<std::string, int> calls;
};

TEST(ArtTest, Names) {
  struct Case {
    std::vector<std::string> names;
    std::string movie_poster, show_poster;
  };
  // The first row shows the film's own name beating the general "poster", whatever the case; the
  // second shows ".jpg" beating ".png" regardless of listing order. "movie.jpg" counts for films
  // only and "show.jpg" for series only.
  const Case cases[] = {
      {{"poster.png", "Film (2000)-Poster.JPG"}, "Film (2000)-Poster.JPG", "poster.png"},
      {{"poster.png", "poster.jpg"}, "poster.jpg", "poster.jpg"},
      {{"folder.webp"}, "folder.webp", "folder.webp"},
      {{"Film (2000).jpg"}, "Film (2000).jpg", ""},
      {{"cover.jpg"}, "cover.jpg", "cover.jpg"},
      {{"movie.jpg"}, "movie.jpg", ""},
      {{"show.jpg"}, "", "show.jpg"},
      {{"poster.gif", "poster.txt"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    EXPECT_EQ(MovieArt(c.names, Stem("/m/Film (2000).mkv")).poster, c.movie_poster);
    EXPECT_EQ(ShowArt(c.names).poster, c.show_poster);
  }
  EXPECT_EQ(EpisodeThumb({"Show S01E01.jpg", "Show S01E01-thumb.jpg"}, "Show S01E01"),
            "Show S01E01-thumb.jpg");
  EXPECT_EQ(Stem("a/noext"), "noext");
}

TEST(LoaderTest, ShowSeasonPostersAndCache) {
  auto files = std::make_shared<MemFiles>();
  // Season 1 has two candidates and the two-digit "-poster" name wins. "season 2.jpg" has a space
  // where a digit must follow, "season.jpg" has no number, and the banner is no poster, so none of
  // these three gives an entry.
  files->folders["/media/Show"] = {{"season01-poster.jpg", ""},
                                   {"season1.jpg", ""},
                                   {"Season-Specials.png", ""},
                                   {"season 2.jpg", ""},
                                   {"season03-banner.jpg", ""},
                                   {"season.jpg", ""},
                                   {"tvshow.nfo", "<tvshow><title>S</title></tvshow>"}};
  Loader loader(files);
  auto [a, err] = loader.Show(base::Context::Background(), "/media/Show/");
  ASSERT_FALSE(err);
  EXPECT_EQ(a.season_posters,
            (std::map<int, std::string>{{0, "Season-Specials.png"}, {1, "season01-poster.jpg"}}));
  EXPECT_EQ(a.nfo.title, "S");
  EXPECT_TRUE(a.Found());
  (void)loader.Show(base::Context::Background(), "/media/Show");
  // The first call had a trailing slash and the second had none, yet both are served by one fetch.
  EXPECT_EQ(files->calls["/media/Show"], 1);

  // A failure is kept until the cache is emptied.
  for (int i = 0; i < 2; ++i) {
    auto [m, merr] = loader.Movie(base::Context::Background(), "/media/Gone/x.mkv");
    ASSERT_TRUE(merr);
    EXPECT_EQ(merr->Message(), "folder not found");
    // The record still names the folder although the fetch failed.
    EXPECT_EQ(m.dir, "/media/Gone");
  }
  EXPECT_EQ(files->calls["/media/Gone"], 1);
  loader.Reset();
  (void)loader.Movie(base::Context::Background(), "/media/Gone/x.mkv");
  EXPECT_EQ(files->calls["/media/Gone"], 2);
}

TEST(LoaderTest, MovieNFOChoiceAndOlderWorker) {
  auto files = std::make_shared<MemFiles>();
  files->old_worker = true;
  // "Movie.NFO" is found by the general name "movie.nfo", since no "Film.nfo" exists and case is
  // ignored.
  files->folders["/m/A"] = {{"Film.mkv", ""}, {"Movie.NFO", "<movie><title>M</title></movie>"}};
  files->folders["/m/B"] = {{"Film.mkv", ""},
                            {"Film.nfo", "no link here"},
                            {"movie.nfo", "https://www.imdb.com/title/tt7/"}};
  Loader loader(files);
  auto [a, aerr] = loader.Movie(base::Context::Background(), "/m/A/Film.mkv");
  ASSERT_FALSE(aerr);
  EXPECT_EQ(a.nfo.title, "M");
  // "Film.nfo" is tried first but yields neither data nor a link, so the loader moves on to
  // "movie.nfo" and takes the id from its address.
  auto [b, berr] = loader.Movie(base::Context::Background(), "/m/B/Film.mkv");
  ASSERT_FALSE(berr);
  EXPECT_EQ(b.nfo.imdb_id, "tt7");
  // The film's NFO is in this folder, but an episode accepts only "Film.nfo", so nothing is found.
  auto [e, eerr] = loader.Episode(base::Context::Background(), "/m/A/Film.mkv");
  EXPECT_FALSE(e.Found());
}

}  // namespace
}  // namespace kavrin::metadata::local
