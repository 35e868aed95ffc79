// The local-files agent: films, series, seasons and episodes made from the NFO files, hint files
// and images beside the media and from file names alone; and the overlays that lay those files
// over titles another agent found.
#include "kavrin/services/match/local.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/store/local_listing.h"
#include "kavrin/data/store/people.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/match/names.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/match/text.h"

namespace kavrin::match {

namespace local = metadata::local;

namespace {

// Actors kept in a local film's features.
constexpr size_t kLocalCast = 5;

// The note on a film left unmatched because the NFO, the .plexmatch file and the file name all
// give no title.
constexpr std::string_view kNoTitle = "no title in the folder's files or the file name";
// The tests compare this note word for word, so a new wording has to be made there as well.
constexpr std::string_view kNoEpisode =
    "no season/episode number, air date or .plexmatch entry for this file";

// The day is taken in UTC. Flooring, unlike a cast that cuts towards zero, keeps times before 1970
// on their own day. The zero padding gives the "YYYY-MM-DD" form that the date fields use: the
// fifth of March 2024 becomes "2024-03-05".
std::string LocalDay(std::chrono::system_clock::time_point t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// An NFO without genres gives no value rather than an empty list, so an overlay can tell "not
// said" from a list.
std::optional<std::vector<std::string>> GenresOf(const std::vector<std::string>& genres) {
  if (genres.empty()) return std::nullopt;
  return genres;
}

// A rating of 0 counts as not given, and so does a negative one; the comparison also turns NaN
// away.
std::optional<double> RatingOf(double rating) {
  if (rating > 0) return rating;
  return std::nullopt;
}

// The still of a local episode: the catalogue's name for the file's own thumbnail.
std::string LocalStill(std::string_view file_id) {
  // The name depends on the file id alone, so every pass over the same file yields the same still:
  // id "abc" gives "/lf-abc.jpg".
  return fmt::format("/{}-{}.jpg", "lf", file_id);
}

// Films, series and their overlays share these five field names, so one template fills them all.
// Key art is left to the callers because its field is art_keyart in the overlays and art_key_art
// in the film and series records.
template <typename Record>
void SetArt(Record& r, std::string_view dir, const local::Art& art) {
  r.art_poster = ArtPath(dir, art.poster);
  r.art_backdrop = ArtPath(dir, art.fanart);
  r.art_logo = ArtPath(dir, art.logo);
  r.art_landscape = ArtPath(dir, art.landscape);
  r.art_banner = ArtPath(dir, art.banner);
}

}  // namespace

// Failures travel inside the reply, in err, not as a separate result. A missing hub answers with
// ErrNoWorker, the error that Unread looks for when it decides whether to pass over the rest of
// the library.
workers::SidecarsReply HubFiles::Sidecars(const base::Context& ctx, std::string_view folder) {
  if (hub_ == nullptr) return workers::SidecarsReply{.err = ErrNoWorker.ToError()};
  auto w = hub_->Pick();
  if (!w) return workers::SidecarsReply{.err = w.error()};
  return workers::Sidecars(ctx, **w, folder);
}

// The order of the arguments is the order of preference. The result is an owned copy, so callers
// may pass temporaries such as SortTitle(title). FirstText({"  ", " Heat "}) gives "Heat".
std::string FirstText(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Zero and negative numbers both count as missing, which lets callers pass 0 for an absent value,
// as is done for a film without a pinned id.
int64_t FirstNumber(std::initializer_list<int64_t> numbers) {
  for (int64_t n : numbers) {
    if (n >= 1) return n;
  }
  return 0;
}

// Only the length is tested: unlike FirstText, this neither trims the text nor drops one made of
// blanks.
std::optional<std::string> TextPtr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The range is checked on the 64-bit value, before the cast, so a number too large for int becomes
// none instead of a different number.
std::optional<int> NumberPtr(int64_t n) {
  if (n < 1 || n > INT32_MAX) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::string> DatePtr(std::string_view text) { return DayOf(text); }

std::optional<std::string> ArtPath(std::string_view folder, std::string_view name) {
  if (name.empty()) return std::nullopt;
  return base::path::Join({folder, name});
}

std::optional<int> RuntimeFrom(int nfo_runtime, const std::optional<media::Info>& probe) {
  if (nfo_runtime >= 1) return nfo_runtime;
  // Written as a negated comparison so that a NaN duration is refused along with zero and negative
  // ones.
  if (!probe || !(probe->duration_s > 0)) return std::nullopt;
  // Adding a half and then cutting off the fraction rounds to the nearest minute: 5430 s is 90.5,
  // plus 0.5 is 91; 5429 s is about 90.48, plus 0.5 is 90.98, cut to 90.
  double minutes = probe->duration_s / 60 + 0.5;
  // Tested before the cast, because converting a double outside int's range is undefined. A file
  // of 29 s comes to about 0.98 here and gives none, while 30 s gives 1.
  if (minutes < 1 || minutes > INT32_MAX) return std::nullopt;
  return static_cast<int>(minutes);
}

// A path directly under the root, such as "/x.mkv", also gives an empty folder, so the result
// alone does not tell it from a bare name.
std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

std::string ShowDir(const store::MediaFile& f, std::string_view library_path) {
  // A recorded folder is returned as it stands: neither the season folder reading nor the library
  // limit below is applied to it.
  if (f.parent_folder && !f.parent_folder->empty()) return *f.parent_folder;
  const std::string folder = FolderOf(f.path);
  // The series folder holds the season folders: an episode in a season folder, or in a folder
  // of its own inside one, belongs to the folder above that season folder, as its name is read.
  std::string dir = folder;
  // The nearest folder is tried first, then the one above it. For "Shows/Show/Season 2/Show
  // S02E01/e.mkv" the file's folder is no season folder but "Season 2" above it is, so the series
  // folder is "Shows/Show".
  if (SeasonFolder(base::path::Base(folder))) {
    dir = FolderOf(folder);
  } else if (std::string up = FolderOf(folder); SeasonFolder(base::path::Base(up))) {
    dir = FolderOf(up);
  }
  // Never above the library's own folder, which may itself be the series folder.
  if (!library_path.empty() && dir != library_path &&
      !dir.starts_with(std::string(library_path) + "/")) {
    // Climbing has left the library, so the file's own folder is used. With the library "Season
    // 01" and the file "Season 01/e.mkv", going up gives an empty path, and the answer is "Season
    // 01". The slash in the test above keeps a neighbour such as "Shows2" from passing as part of
    // "Shows".
    return folder;
  }
  return dir;
}

// An NFO that names nobody gives an empty list, and the matchers still hand that to
// ReplaceTitleCredits, so people dropped from the NFO also leave the title.
std::vector<store::TitleCredit> CreditsOf(const local::NFO& nfo) {
  std::vector<store::TitleCredit> out;
  for (size_t i = 0; i < nfo.actors.size(); ++i) {
    // Roles are paired with actors by position. When the list of roles is the shorter one, the
    // remaining actors get an empty role.
    out.push_back(store::TitleCredit{.name = nfo.actors[i],
                                     .department = "Acting",
                                     .role = i < nfo.roles.size() ? nfo.roles[i] : ""});
  }
  for (const std::string& d : nfo.directors) {
    out.push_back(store::TitleCredit{.name = d, .department = "Directing", .role = "Director"});
  }
  return out;
}

// Holds only what the files themselves say: the title never comes from the file name, nor the
// runtime from the probed duration, because the overlay may land on a title for which another
// agent has given better values.
store::MovieOverlay MovieOverlayOf(const local::MovieSidecars& sc) {
  const local::NFO& nfo = sc.nfo;
  store::MovieOverlay o;
  std::string title = FirstText({nfo.title, sc.plex_match.title});
  // The sort title follows the title. Without a title from the files neither is set, so an NFO's
  // sort title on its own is not carried over.
  if (!title.empty()) {
    o.title = title;
    o.sort_title = FirstText({nfo.sort_title, SortTitle(title)});
  }
  o.original_title = TextPtr(nfo.original_title);
  o.year = NumberPtr(FirstNumber({nfo.year, sc.plex_match.year}));
  o.release_date = DatePtr(nfo.released);
  o.overview = TextPtr(nfo.plot);
  o.tagline = TextPtr(nfo.tagline);
  o.runtime_min = NumberPtr(nfo.runtime);
  o.genres = GenresOf(nfo.genres);
  o.vote_average = RatingOf(nfo.rating);
  o.certification = TextPtr(nfo.mpaa);
  SetArt(o, sc.dir, sc.art);
  o.art_keyart = ArtPath(sc.dir, sc.art.key_art);
  return o;
}

// Follows the same rules as MovieOverlayOf, with the NFO's status and its release day as the first
// air date. LookupLocalShow does not use it, since there the folder's name can also supply the
// title.
store::ShowOverlay ShowOverlayOf(const local::ShowSidecars& sc) {
  const local::NFO& nfo = sc.nfo;
  store::ShowOverlay o;
  std::string title = FirstText({nfo.title, sc.plex_match.title});
  if (!title.empty()) {
    o.title = title;
    o.sort_title = FirstText({nfo.sort_title, SortTitle(title)});
  }
  o.original_title = TextPtr(nfo.original_title);
  o.year = NumberPtr(FirstNumber({nfo.year, sc.plex_match.year}));
  o.first_air_date = DatePtr(nfo.released);
  o.overview = TextPtr(nfo.plot);
  o.status = TextPtr(nfo.status);
  o.genres = GenresOf(nfo.genres);
  o.vote_average = RatingOf(nfo.rating);
  o.certification = TextPtr(nfo.mpaa);
  SetArt(o, sc.dir, sc.art);
  o.art_keyart = ArtPath(sc.dir, sc.art.key_art);
  return o;
}

// ---- overlays on titles of other agents ----

bool Service::LocalAssetsFor(const base::Context& ctx, const store::MediaFile& f) {
  // When the file's library cannot be had, the registry's general setting decides instead of the
  // library's own.
  auto lib = LibraryFor(ctx, f);
  if (!lib) return agents_->LocalAssets();
  return LocalAssets(*lib);
}

// True means that something was laid over the film, false that the folder holds nothing to lay. A
// folder that could not be read is an error and not false, so callers can tell "no files" from
// "not known".
base::Result<bool> Service::OverlayMovie(const base::Context& ctx, std::string_view movie_id,
                                         const store::MediaFile& f) {
  auto [sc, err] = sidecars_->Movie(ctx, f.path);
  if (err) return std::unexpected(*err);
  if (!sc.Found()) return false;
  if (auto st = Local().OverlayMovie(ctx, movie_id, MovieOverlayOf(sc)); !st) {
    return std::unexpected(st.error());
  }
  return true;
}

base::Status Service::OverlayShow(const base::Context& ctx, const ShowEntry& show) {
  auto [sc, err] = sidecars_->Show(ctx, show.dir);
  if (err) return std::unexpected(*err);
  // A folder without metadata files is a success with no write, so the series keeps the values it
  // has.
  if (!sc.Found()) return base::Ok();
  return Local().OverlayShow(ctx, show.id, ShowOverlayOf(sc));
}

base::Status Service::SeasonArt(const base::Context& ctx, int season, const std::string& folder,
                                const ShowEntry& show) {
  auto [sc, err] = sidecars_->Show(ctx, show.dir);
  if (err) return std::unexpected(*err);
  std::string path;
  // A poster in the series folder meant for this season comes first; the season folder's own
  // poster is the second choice. That second look is left out when the episode lies in the series
  // folder itself, where a plain poster belongs to the series.
  if (auto it = sc.season_posters.find(season); it != sc.season_posters.end()) {
    path = base::path::Join({show.dir, it->second});
  } else if (!folder.empty() && folder != show.dir) {
    if (std::string poster = sidecars_->SeasonFolderPoster(ctx, folder); !poster.empty()) {
      path = base::path::Join({folder, poster});
    }
  }
  // Finding no poster writes nothing, so art stored for the season earlier stays as it is.
  if (path.empty()) return base::Ok();
  return Local().SetSeasonArt(ctx, show.id, season, path);
}

base::Result<bool> Service::OverlayEpisode(const base::Context& ctx, const store::Episode& e,
                                           const ShowEntry& show, const store::MediaFile& f) {
  std::string folder = FolderOf(f.path);
  // Season art is handled before the episode's own files are looked at, so a season poster is
  // stored even when this method goes on to return false.
  if (folder != show.dir) {
    if (auto st = SeasonArt(ctx, e.season_number, folder, show); !st) {
      return std::unexpected(st.error());
    }
  }
  auto [sc, err] = sidecars_->Episode(ctx, f.path);
  if (err) return std::unexpected(*err);
  if (!sc.Found()) return false;
  store::EpisodeOverlay o{.title = TextPtr(sc.nfo.title),
                          .overview = TextPtr(sc.nfo.plot),
                          .air_date = DatePtr(sc.nfo.aired),
                          .runtime_min = NumberPtr(sc.nfo.runtime)};
  if (!sc.thumb.empty()) {
    // The thumbnail is recorded on the file before the episode is given a still that names it.
    // Without a thumbnail still_path stays none and this overlay brings no still.
    if (auto st = KeepThumb(ctx, f, sc); !st) return std::unexpected(st.error());
    o.still_path = LocalStill(f.id);
  }
  if (auto st = Local().OverlayEpisode(ctx, e.id, o); !st) return std::unexpected(st.error());
  return true;
}

base::Status Service::KeepThumb(const base::Context& ctx, const store::MediaFile& f,
                                const local::EpisodeSidecars& sc) {
  // A file that already has a thumbnail path keeps it. The test reads the record passed in, not
  // the store. Callers need not check for a thumbnail themselves, since none is a success here.
  if (sc.thumb.empty() || (f.thumb_path && !f.thumb_path->empty())) return base::Ok();
  return store::KeepFileThumb(ctx, repos_.files.Db(), f.id, base::path::Join({sc.dir, sc.thumb}));
}

Service::Outcome Waiting(store::MatchResult r, const base::Error& err, bool whole_library) {
  // Only the status and the note are replaced, so a parsed title and year already in the result
  // are kept while the file waits.
  r.status = std::string(kPending);
  r.note = err.Message();
  return Service::Outcome{.result = std::move(r), .skip_library = whole_library};
}

// ---- the local-files agent ----

namespace {

// The files beside the file could not be read (no worker was connected, the worker did not yet
// know the library's folder, or the folder was gone): nothing was decided about the file.
Service::Outcome Unread(const Service::Outcome& out, const base::Error& err) {
  // Only a missing worker holds back the whole library, as the next file would meet the same
  // error. Any other failure concerns this folder, and the remaining files are still tried.
  return Waiting(out.result, err, base::Is(err, ErrNoWorker));
}

}  // namespace

// Prefers to attach the file to a film the catalogue already holds under the same film database
// id; failing that, it creates or updates a local film keyed by the file's path. The result starts
// as unmatched, so each early return only has to add its note.
Service::Outcome Service::MatchLocalMovie(const base::Context& ctx, const store::MediaFile& f) {
  Parsed p = Parse(f.path);
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  r.parsed_title = p.title;
  if (p.year > 0) r.parsed_year = p.year;

  auto [sc, err] = sidecars_->Movie(ctx, f.path);
  if (err) return Unread(out, *err);
  const local::NFO& nfo = sc.nfo;
  const bool found = sc.Found();
  std::string title = FirstText({nfo.title, sc.plex_match.title, p.title});
  int64_t year = FirstNumber({nfo.year, sc.plex_match.year, p.year});
  // A pinned id outranks those in the files: with 949 pinned and 555 in the NFO, 949 is looked up.
  int64_t tmdb_id =
      FirstNumber({f.pinned_tmdb_id.value_or(0), nfo.tmdb_id, sc.plex_match.tmdb_id, p.tmdb_id});

  if (tmdb_id >= 1) {
    r.parsed_tmdb_id = tmdb_id;
    auto existing = repos_.titles.MovieByTMDB(ctx, tmdb_id);
    if (existing && !existing->empty()) {
      // The overlay is written before the result is marked matched, so a failed write leaves the
      // file unmatched with the error as its note.
      if (found) {
        if (auto st = Local().OverlayMovie(ctx, *existing, MovieOverlayOf(sc)); !st) {
          r.note = st.error().Message();
          return out;
        }
      }
      r.movie_id = *existing;
      r.status = std::string(kMatched);
      r.note = "local files for a title already in the library";
      return out;
    }
  }
  // Tested only after the id lookup, so a file that has an id but no title can still join a film
  // in the catalogue.
  if (title.empty()) {
    r.note = std::string(kNoTitle);
    return out;
  }

  store::Movie m;
  m.agent = std::string(kLocalAgent);
  // The key is the film's identity across passes: library, folder and file name without its
  // extension, for example "local:<library>:Film (2000)/Film (2000)". A new title in the NFO
  // therefore updates the same film, while a renamed file gets another key.
  m.source_key = fmt::format("local:{}:{}/{}", f.library_id, FolderOf(f.path), local::Stem(f.path));
  m.title = title;
  m.sort_title = FirstText({nfo.sort_title, SortTitle(title)});
  m.original_title = TextPtr(nfo.original_title);
  m.overview = TextPtr(nfo.plot);
  m.tagline = TextPtr(nfo.tagline);
  m.certification = TextPtr(nfo.mpaa);
  m.year = NumberPtr(year);
  m.release_date = DatePtr(nfo.released);
  m.runtime_min = RuntimeFrom(nfo.runtime, f.probe);
  m.genres = nfo.genres;
  m.vote_average = RatingOf(nfo.rating);
  SetArt(m, sc.dir, sc.art);
  m.art_key_art = ArtPath(sc.dir, sc.art.key_art);
  auto id = Local().UpsertLocalMovie(ctx, m);
  if (!id) {
    r.note = id.error().Message();
    return out;
  }
  // The features need the id that the upsert returned. The cast is cut to kLocalCast names, and
  // taking the smaller of the two sizes keeps the end iterator inside a shorter list; the credits
  // written next hold all the actors.
  store::MovieFeatures features{
      .movie_id = *id,
      .cast = std::vector<std::string>(
          nfo.actors.begin(), nfo.actors.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(kLocalCast, nfo.actors.size()))),
      .directors = nfo.directors,
      .collection = TextPtr(nfo.collection)};
  if (auto st = repos_.features.UpsertMovieFeatures(ctx, features); !st) {
    r.note = st.error().Message();
    return out;
  }
  if (auto st = store::ReplaceTitleCredits(ctx, repos_.files.Db(), "movie", *id, CreditsOf(nfo));
      !st) {
    r.note = st.error().Message();
    return out;
  }
  // Set only once features and credits are both stored, so a failure in either leaves the file
  // unmatched.
  r.movie_id = *id;
  r.status = std::string(kMatched);
  r.note = found ? "local files" : "file name only";
  return out;
}

// Settles the season and episode numbers first, then stores the series, the season and the episode
// in that order, since each record needs the id of the one before it.
Service::Outcome Service::MatchLocalEpisode(const base::Context& ctx, const store::MediaFile& f) {
  ParsedEpisode p = ParseEpisode(f.path);
  Outcome out;
  store::MatchResult& r = out.result;
  r.status = std::string(kUnmatched);
  r.parsed_title = p.show.title;
  if (p.show.year > 0) r.parsed_year = p.show.year;

  auto lib = LibraryFor(ctx, f);
  const std::string dir = ShowDir(f, lib ? std::string_view(lib->path) : std::string_view());
  // Both reads come before the first write, so a folder that cannot be read leaves no half-made
  // series behind.
  auto [show_sc, show_err] = sidecars_->Show(ctx, dir);
  if (show_err) return Unread(out, *show_err);
  auto [ep_sc, ep_err] = sidecars_->Episode(ctx, f.path);
  if (ep_err) return Unread(out, *ep_err);

  int season = 0, episode = 0;
  // Set only when a .plexmatch entry supplied the numbers; the choice of title further down
  // depends on that.
  std::optional<local::EpisodeMap> listed;
  if (ep_sc.nfo.episode >= 1) {
    // The NFO replaces both numbers together. A file named S01E05 whose NFO says only episode 4
    // becomes season 0, episode 4.
    season = ep_sc.nfo.season;
    episode = ep_sc.nfo.episode;
  } else if (p.episode != 0) {
    season = p.season;
    episode = p.episode;
  } else if (listed =
                 show_sc.plex_match.EpisodeFor(!dir.empty() && f.path.starts_with(dir + "/")
                                                   ? std::string_view(f.path).substr(dir.size() + 1)
                                                   : std::string_view(f.path));
             listed) {
    // The series folder's .plexmatch lists paths relative to that folder, so "the_expanse/Season
    // 1/pilot.mkv" is looked up as "Season 1/pilot.mkv".
    season = listed->season;
    episode = listed->episode;
  } else if (listed = ep_sc.plex_match.EpisodeFor(base::path::Base(f.path)); listed) {
    // The .plexmatch file beside the episode lists bare file names.
    season = listed->season;
    episode = listed->episode;
  } else if (p.air_date) {
    // A dated episode takes the year as its season and month times 100 plus day as its episode:
    // 2024-03-15 becomes season 2024, episode 315. The numbers are unique within a year and sort
    // by day.
    std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(*p.air_date)};
    season = static_cast<int>(d.year());
    episode =
        static_cast<int>(static_cast<unsigned>(d.month()) * 100 + static_cast<unsigned>(d.day()));
  }
  // Returns before the series is looked up, so an extra lying in the folder does not create a
  // series.
  if (episode < 1) {
    r.note = std::string(kNoEpisode);
    return out;
  }
  r.parsed_season = season;
  r.parsed_episode = episode;

  auto show = LookupLocalShow(ctx, dir, f, show_sc, p);
  if (!show) {
    r.note = show.error().Message();
    return out;
  }
  // Filled in as soon as the series exists, so the result names it even if a later step fails.
  r.show_id = show->id;
  auto season_id = EnsureLocalSeason(ctx, *show, season, FolderOf(f.path), show_sc);
  if (!season_id) {
    r.note = season_id.error().Message();
    return out;
  }

  store::Episode e{.show_id = show->id,
                   .season_id = *season_id,
                   .season_number = season,
                   .episode_number = episode,
                   .title = FirstText({ep_sc.nfo.title, p.title})};
  // A dated episode without a title of its own is named by its day, as its file name gives it.
  if (e.title.empty() && p.air_date && !listed && ep_sc.nfo.episode < 1 && p.episode == 0) {
    // Reached only when the date itself supplied the numbers: the condition rules out the NFO, the
    // file name and a .plexmatch entry in turn. It has to come before the general fallback, which
    // would call the episode "Episode 315".
    e.title = LocalDay(*p.air_date);
  }
  if (e.title.empty()) e.title = fmt::format("Episode {}", episode);
  e.overview = TextPtr(ep_sc.nfo.plot);
  e.air_date = DatePtr(ep_sc.nfo.aired);
  // The file name's date fills a missing air date even when the numbers came from another source.
  if (!e.air_date && p.air_date) e.air_date = LocalDay(*p.air_date);
  // The file's own still: the thumbnail beside it when there is one, else a frame of the video.
  if (auto st = KeepThumb(ctx, f, ep_sc); !st) {
    r.note = st.error().Message();
    return out;
  }
  // Set with or without a thumbnail, unlike in OverlayEpisode.
  e.still_path = LocalStill(f.id);
  e.runtime_min = RuntimeFrom(ep_sc.nfo.runtime, f.probe);
  auto id = repos_.titles.UpsertEpisode(ctx, e);
  if (!id) {
    r.note = id.error().Message();
    return out;
  }
  r.episode_id = *id;
  // A file whose name holds several episodes (S01E01-E02) is listed under each of them.
  if (ep_sc.nfo.episode < 1 && p.episode == episode && !p.air_date) {
    // For S01E01-E02 the episode is 1 and episode_end is 2, so the loop adds episode 2 alone. When
    // episode_end is not above the episode it adds nothing. The further episodes share the still
    // and the runtime of the whole file but not its title or plot.
    for (int n = episode + 1; n <= p.episode_end; ++n) {
      store::Episode more{.show_id = show->id,
                          .season_id = *season_id,
                          .season_number = season,
                          .episode_number = n,
                          .title = fmt::format("Episode {}", n),
                          .still_path = e.still_path,
                          .runtime_min = e.runtime_min};
      auto more_id = repos_.titles.UpsertEpisode(ctx, more);
      if (!more_id) {
        r.note = more_id.error().Message();
        return out;
      }
      r.more_episode_ids.push_back(*more_id);
    }
  }
  r.status = std::string(kMatched);
  r.note = ep_sc.Found() || show_sc.Found() ? "local files" : "file name only";
  return out;
}

base::Result<Service::ShowEntry> Service::LookupLocalShow(const base::Context& ctx,
                                                          const std::string& dir,
                                                          const store::MediaFile& f,
                                                          const local::ShowSidecars& sc,
                                                          const ParsedEpisode& p) {
  // The same key identifies the series in the shows_ map and, as source_key, in the store. The
  // library id keeps equal folder paths in two libraries apart.
  const std::string key = fmt::format("local:{}:{}", f.library_id, dir);
  {
    // The lock covers only this lookup and the insert at the end, not the store calls between
    // them. Two threads may therefore both miss and both write the series, but under the same key.
    // A hit returns a copy and writes nothing.
    std::lock_guard l(mu_);
    if (auto it = shows_.find(key); it != shows_.end()) return it->second;
  }
  const local::NFO& nfo = sc.nfo;
  const std::string folder_title = FolderTitle(base::path::Base(dir));
  // A series title read from the folder's own name is that name, cleaned to lower case when it
  // was written with "_" or "."; the folder title gives the same words with capitals.
  std::string parsed = p.show.title;
  // For the folder "the_expanse" the parsed title "the expanse" gives way to "The Expanse". A
  // parsed title with different words is kept.
  if (!parsed.empty() && Normalize(parsed) == Normalize(folder_title)) parsed = folder_title;
  std::string title = FirstText({nfo.title, sc.plex_match.title, parsed, folder_title});
  int64_t year = FirstNumber({nfo.year, sc.plex_match.year, p.show.year});

  store::Show s;
  s.agent = std::string(kLocalAgent);
  s.source = "tmdb";
  s.source_key = key;
  s.title = title;
  s.sort_title = FirstText({nfo.sort_title, SortTitle(title)});
  s.year = NumberPtr(year);
  s.first_air_date = DatePtr(nfo.released);
  s.overview = TextPtr(nfo.plot);
  s.genres = nfo.genres;
  SetArt(s, dir, sc.art);
  s.art_key_art = ArtPath(dir, sc.art.key_art);
  auto id = Local().UpsertLocalShow(ctx, s);
  if (!id) return std::unexpected(id.error());

  // The upsert above is given no original title, status, rating or certification, so these are
  // laid over the stored series by its new id.
  store::ShowOverlay o{.original_title = TextPtr(nfo.original_title),
                       .status = TextPtr(nfo.status),
                       .vote_average = RatingOf(nfo.rating),
                       .certification = TextPtr(nfo.mpaa)};
  SetArt(o, dir, sc.art);
  o.art_keyart = ArtPath(dir, sc.art.key_art);
  if (auto st = Local().OverlayShow(ctx, *id, o); !st) return std::unexpected(st.error());
  if (auto st = store::ReplaceTitleCredits(ctx, repos_.files.Db(), "show", *id, CreditsOf(nfo));
      !st) {
    return std::unexpected(st.error());
  }

  ShowEntry entry{
      .id = *id, .tmdb_id = 0, .agent = agents_->Get(kLocalAgent), .dir = dir, .assets = true};
  // Remembered only after every write has succeeded, so a series that failed halfway is tried
  // again with its next file.
  std::lock_guard l(mu_);
  shows_.insert_or_assign(key, entry);
  return entry;
}

base::Result<std::string> Service::EnsureLocalSeason(const base::Context& ctx,
                                                     const ShowEntry& show, int season,
                                                     const std::string& folder,
                                                     const local::ShowSidecars& sc) {
  // The stored season is read first so that its row is written only when it is new or its name has
  // changed.
  auto stored = repos_.titles.GetSeason(ctx, show.id, season);
  if (!stored) return std::unexpected(stored.error());
  std::string name;
  // A name from the NFO outranks the built one, which is "Specials" for season 0 and "Season 2"
  // for season 2.
  if (auto it = sc.nfo.named_seasons.find(season); it != sc.nfo.named_seasons.end()) {
    name = it->second;
  } else {
    name = season == 0 ? std::string("Specials") : fmt::format("Season {}", season);
  }
  std::string id;
  if (*stored && (*stored)->name == name) {
    id = (*stored)->id;
  } else {
    auto upserted = Local().UpsertLocalSeason(ctx, show.id, season, name);
    if (!upserted) return std::unexpected(upserted.error());
    id = *upserted;
  }
  // Runs for stored seasons as well, so a poster added after the first pass still reaches the
  // season.
  if (auto st = SeasonArt(ctx, season, folder, show); !st) return std::unexpected(st.error());
  return id;
}

}  // namespace kavrin::match
