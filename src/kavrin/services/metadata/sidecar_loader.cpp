/*
 * Finds the NFO, the hint file and the artwork that lie beside a film, a series or an episode.
 * Movie, Show and Episode get the folder's listing from Dir, which asks the file source once and
 * then answers from a cache under mu_. They look names up in that listing without regard to case
 * and return them as the folder spells them. A failed fetch is cached like a good one, so it is
 * reported again until Reset empties the cache.
 */
#include "kavrin/services/metadata/sidecar_loader.h"

#include "base/path.h"
#include "base/text.h"

namespace kavrin::metadata::local {
namespace {

namespace text = base::text;

// In order of preference: for the same base name, "poster.jpg" wins over "poster.png".
constexpr std::string_view kImageExts[] = {".jpg", ".jpeg", ".png", ".webp"};

// Returns the first existing image, trying base names in the given order and, within one base, the
// extensions in theirs. So "Film-poster.webp" beats "poster.jpg" when the film's own name comes
// first. Gives an empty string when nothing matches.
std::string FindImage(const std::vector<std::string>& names,
                      std::initializer_list<std::string> bases) {
  // Maps to the original spelling, which is what the caller needs to open the file. The pointers
  // refer into names and live only as long as this call. Of two names that differ only in case,
  // the later one wins.
  std::map<std::string, const std::string*> by_lower;
  for (const std::string& n : names) by_lower[text::ToLower(n)] = &n;
  for (const std::string& b : bases) {
    // An empty stem would otherwise match a file called just ".jpg".
    if (b.empty()) continue;
    std::string lb = text::ToLower(b);
    for (std::string_view ext : kImageExts) {
      auto it = by_lower.find(lb + std::string(ext));
      if (it != by_lower.end()) return *it->second;
    }
  }
  return "";
}

// The season a "season…" image names, or none.
std::optional<int> SeasonNumber(std::string_view name) {
  std::string lower = text::ToLower(name);
  if (!IsImage(lower) || !lower.starts_with("season")) return std::nullopt;
  // Cuts the extension, then the six letters of "season": "season01-poster.jpg" leaves
  // "01-poster", and the next step leaves "01".
  std::string rest = lower.substr(0, lower.size() - base::path::Ext(lower).size()).substr(6);
  if (rest.ends_with("-poster")) rest.resize(rest.size() - 7);
  if (rest == "-specials") return 0;
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return std::nullopt;
  long long n = 0;
  for (char c : rest) {
    // Stops at the first non-digit, so "03-banner" gives 3. The limit keeps the number at
    // 10,000,009 or below, which fits an int however many digits the name has.
    if (c < '0' || c > '9' || n > 1'000'000) break;
    n = n * 10 + (c - '0');
  }
  return static_cast<int>(n);
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

}  // namespace

bool Art::Empty() const {
  return poster.empty() && fanart.empty() && banner.empty() && logo.empty() && landscape.empty() &&
         key_art.empty();
}

// Only the last extension goes: "/m/Film.2000.mkv" gives "Film.2000". A name without a dot is
// returned whole.
std::string Stem(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool IsImage(std::string_view name) {
  std::string ext = text::ToLower(base::path::Ext(name));
  for (std::string_view e : kImageExts) {
    if (ext == e) return true;
  }
  return false;
}

// Names that carry the film's stem come first, because a folder may hold several films and
// "poster.jpg" could belong to any of them. The bare stem is the last resort for the poster.
Art MovieArt(const std::vector<std::string>& names, std::string_view stem) {
  std::string s(stem);
  return {
      .poster = FindImage(names, {s + "-poster", "poster", "folder", "cover", "movie", s}),
      .fanart = FindImage(names, {s + "-fanart", "fanart", "background", "backdrop"}),
      .banner = FindImage(names, {s + "-banner", "banner"}),
      .logo = FindImage(names, {s + "-clearlogo", "clearlogo", "logo"}),
      .landscape = FindImage(names, {s + "-landscape", "landscape"}),
      .key_art = FindImage(names, {s + "-keyart", "keyart"}),
  };
}

Art ShowArt(const std::vector<std::string>& names) {
  return {
      .poster = FindImage(names, {"poster", "folder", "show", "cover"}),
      .fanart = FindImage(names, {"fanart", "background", "backdrop"}),
      .banner = FindImage(names, {"banner"}),
      .logo = FindImage(names, {"clearlogo", "logo"}),
      .landscape = FindImage(names, {"landscape"}),
      .key_art = FindImage(names, {"keyart"}),
  };
}

std::string SeasonPoster(const std::vector<std::string>& names, int season) {
  if (season == 0) {
    return FindImage(names,
                     {"season-specials-poster", "season-specials", "season00-poster", "season00"});
  }
  // The two-digit form is preferred: season 1 tries "season01" before "season1". From season 10 on
  // both forms are the same.
  return FindImage(names,
                   {fmt::format("season{:02d}-poster", season), fmt::format("season{:02d}", season),
                    fmt::format("season{}-poster", season), fmt::format("season{}", season)});
}

std::string SeasonFolderPoster(const std::vector<std::string>& names) {
  return FindImage(names, {"poster", "folder", "season"});
}

std::string EpisodeThumb(const std::vector<std::string>& names, std::string_view stem) {
  return FindImage(names, {std::string(stem) + "-thumb", std::string(stem)});
}

bool MovieSidecars::Found() const { return !nfo.Empty() || !plex_match.Empty() || !art.Empty(); }
bool ShowSidecars::Found() const {
  return !nfo.Empty() || !plex_match.Empty() || !art.Empty() || !season_posters.empty();
}
bool EpisodeSidecars::Found() const {
  return !nfo.Empty() || !plex_match.Empty() || !thumb.empty();
}

NFO Loader::Listing::Nfo(std::initializer_list<std::string> candidates) const {
  for (const std::string& c : candidates) {
    for (const auto& [name, body] : contents) {
      if (!text::EqualFoldASCII(name, c)) continue;
      NFORead r = ParseNFO(body);
      // A file that failed to parse and gave nothing is passed over, so the next candidate gets
      // its turn. One that failed but still gave some data is used.
      if (!r.err || !r.nfo.Empty()) return r.nfo;
    }
  }
  return {};
}

PlexMatch Loader::Listing::Hint() const {
  for (const auto& [name, body] : contents) {
    if (text::EqualFoldASCII(name, ".plexmatch")) return ParsePlexMatch(body);
  }
  return {};
}

void Loader::Reset() {
  std::lock_guard lock(mu_);
  dirs_.clear();
}

std::shared_ptr<const Loader::Listing> Loader::Dir(const base::Context& ctx,
                                                   std::string_view folder) {
  std::string key = base::path::Clean(folder);
  // Cleaning lets "/media/Show/" and "/media/Show" share one entry; "." becomes empty, the form
  // FolderOf gives for a path without a folder.
  if (key == ".") key.clear();
  {
    std::lock_guard lock(mu_);
    if (auto it = dirs_.find(key); it != dirs_.end()) return it->second;
  }
  // Fetched without the lock, so a slow folder does not hold up lookups of others. Two callers
  // that miss together both fetch, and the later listing stays in the cache.
  workers::SidecarsReply reply = files_->Sidecars(ctx, key);
  auto l = std::make_shared<Listing>();
  for (const workers::SidecarFile& f : reply.listing.files) {
    l->names.push_back(f.name);
    if (IsImage(f.name)) l->images.push_back(f.name);
  }
  l->contents = std::move(reply.listing.contents);
  // A worker without the sidecar route is not a failure: the listing is used with whatever the
  // reply holds.
  if (reply.err && !base::Is(*reply.err, workers::ErrNoSidecarRoute)) l->err = reply.err;
  std::lock_guard lock(mu_);
  dirs_[key] = l;
  return l;
}

std::pair<MovieSidecars, std::optional<base::Error>> Loader::Movie(const base::Context& ctx,
                                                                   std::string_view file) {
  MovieSidecars out{.dir = FolderOf(file)};
  std::string stem = Stem(file);
  auto l = Dir(ctx, out.dir);
  if (l->err) return {out, l->err};
  out.nfo = l->Nfo({stem + ".nfo", "movie.nfo"});
  out.plex_match = l->Hint();
  out.art = MovieArt(l->images, stem);
  return {out, std::nullopt};
}

std::pair<ShowSidecars, std::optional<base::Error>> Loader::Show(const base::Context& ctx,
                                                                 std::string_view folder) {
  ShowSidecars out{.dir = std::string(folder)};
  auto l = Dir(ctx, folder);
  if (l->err) return {out, l->err};
  out.nfo = l->Nfo({"tvshow.nfo"});
  out.plex_match = l->Hint();
  out.art = ShowArt(l->images);
  out.names = l->names;
  for (const std::string& n : l->images) {
    std::optional<int> season = SeasonNumber(n);
    // Several images can name one season; the first settles it, since SeasonPoster searches the
    // whole list and not just this image.
    if (!season || out.season_posters.contains(*season)) continue;
    std::string poster = SeasonPoster(l->images, *season);
    // "season03-banner.jpg" names season 3 but is no poster, so without another file that season
    // gets no entry.
    if (!poster.empty()) out.season_posters[*season] = poster;
  }
  return {out, std::nullopt};
}

std::pair<EpisodeSidecars, std::optional<base::Error>> Loader::Episode(const base::Context& ctx,
                                                                       std::string_view file) {
  EpisodeSidecars out{.dir = FolderOf(file)};
  std::string stem = Stem(file);
  auto l = Dir(ctx, out.dir);
  if (l->err) return {out, l->err};
  // Unlike a film, an episode has no shared fallback name, as its folder usually holds other
  // episodes too.
  out.nfo = l->Nfo({stem + ".nfo"});
  out.plex_match = l->Hint();
  out.thumb = EpisodeThumb(l->images, stem);
  return {out, std::nullopt};
}

std::string Loader::SeasonFolderPoster(const base::Context& ctx, std::string_view folder) {
  auto l = Dir(ctx, folder);
  if (l->err) return "";
  // The namespace is spelled out because the member of the same name hides the free function here.
  return local::SeasonFolderPoster(l->images);
}

}  // namespace kavrin::metadata::local
