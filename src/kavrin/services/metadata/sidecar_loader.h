// Artwork file names beside the media and the loader that finds, for a film, a series or an
// episode, its NFO file, its hint file and its images, with one folder listing per match pass.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/fleet/workers/sidecars.h"
#include "kavrin/services/metadata/local_files.h"

namespace kavrin::metadata::local {

// Artwork file names found in one folder (names only); empty when none was found.
struct Art {
  std::string poster, fanart, banner, logo, landscape, key_art;
  bool Empty() const;
};

// The last element of a path without its extension.
std::string Stem(std::string_view path);
bool IsImage(std::string_view name);
Art MovieArt(const std::vector<std::string>& names, std::string_view stem);
Art ShowArt(const std::vector<std::string>& names);
std::string SeasonPoster(const std::vector<std::string>& names, int season);
std::string SeasonFolderPoster(const std::vector<std::string>& names);
std::string EpisodeThumb(const std::vector<std::string>& names, std::string_view stem);

// Where folder listings come from (a connected media worker in the match service).
class Files {
 public:
  virtual ~Files() = default;
  virtual workers::SidecarsReply Sidecars(const base::Context& ctx, std::string_view folder) = 0;
};

struct MovieSidecars {
  std::string dir;
  NFO nfo;
  PlexMatch plex_match;
  Art art;
  bool Found() const;
};

struct ShowSidecars {
  std::string dir;
  NFO nfo;
  PlexMatch plex_match;
  Art art;
  std::map<int, std::string> season_posters;
  std::vector<std::string> names;
  bool Found() const;
};

struct EpisodeSidecars {
  std::string dir;
  NFO nfo;
  PlexMatch plex_match;
  std::string thumb;
  bool Found() const;
};

// Keeps one listing per folder until Reset; a failed fetch is kept as well.
class Loader {
 public:
  explicit Loader(std::shared_ptr<Files> files) : files_(std::move(files)) {}

  // A new loader over the same source with an empty cache.
  std::unique_ptr<Loader> Fresh() const { return std::make_unique<Loader>(files_); }
  void Reset();

  // Each returns the record; on a failed fetch the record holds only the folder and err is set.
  std::pair<MovieSidecars, std::optional<base::Error>> Movie(const base::Context& ctx,
                                                             std::string_view file);
  std::pair<ShowSidecars, std::optional<base::Error>> Show(const base::Context& ctx,
                                                           std::string_view folder);
  std::pair<EpisodeSidecars, std::optional<base::Error>> Episode(const base::Context& ctx,
                                                                 std::string_view file);
  std::string SeasonFolderPoster(const base::Context& ctx, std::string_view folder);

 private:
  struct Listing {
    std::vector<std::string> names;
    // The names that are images, in listing order: what the artwork is looked up in. A folder
    // of thousands of films holds few images, and each film of it looks them up.
    std::vector<std::string> images;
    std::map<std::string, std::string> contents;
    std::optional<base::Error> err;
    NFO Nfo(std::initializer_list<std::string> candidates) const;
    PlexMatch Hint() const;
  };
  // The folder's listing, shared with the cache rather than copied for each file of it.
  std::shared_ptr<const Listing> Dir(const base::Context& ctx, std::string_view folder);

  std::shared_ptr<Files> files_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Listing>> dirs_;
};

}  // namespace kavrin::metadata::local
