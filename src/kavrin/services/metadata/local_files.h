// The metadata files users keep beside their media: NFO documents (an XML description of one
// film, series or episode, or plain text holding a database page address) and ".plexmatch" hint
// files (key: value lines naming a folder's title, year, ids and its file-to-episode map).
//
// Both readers are pure functions of a file's bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrin::metadata::local {

inline const base::Sentinel ErrNotNFO{"not an nfo document"};

// The years a title's year may take; outside them a file's year is read as none.
inline constexpr int kFirstYear = 1870;
inline constexpr int kLastYear = 2200;

// The result of reading an NFO file. Texts are cleaned; whole numbers are 0 when absent.
struct NFO {
  std::string kind;  // "movie", "tvshow", "episodedetails" or empty
  std::string title;
  std::string original_title;
  std::string sort_title;
  int year = 0;
  std::string released;  // "YYYY-MM-DD" for a full ISO date, else the file's own text
  std::string plot;
  std::string tagline;
  int runtime = 0;  // minutes
  std::vector<std::string> genres;
  double rating = 0;
  std::string mpaa;
  std::string status;
  long long tmdb_id = 0;
  long long tvdb_id = 0;
  std::string imdb_id;
  std::string collection;
  std::vector<std::string> directors;
  std::vector<std::string> actors;
  std::vector<std::string> roles;  // each actor's role, in the order of actors; empty when none
  std::map<int, std::string> named_seasons;
  int season = 0;
  int episode = 0;
  std::string aired;

  // True when nothing identifies the title: no kind, title or id.
  bool Empty() const;
};

// The record read and, when the file is no usable NFO document, why. With ErrNotNFO the record
// may still hold what the document said.
struct NFORead {
  NFO nfo;
  std::optional<base::Error> err;
};

NFORead ParseNFO(std::string_view content);

struct EpisodeMap {
  int season = 0;  // 0 for specials
  int episode = 0;
  std::string file;  // a name, or a path relative to the hint file's folder, as written
};

struct PlexMatch {
  std::string title;
  int year = 0;
  long long tmdb_id = 0;
  long long tvdb_id = 0;
  std::string imdb_id;
  std::string guid;
  std::optional<int> season;  // default season of bare episode numbers
  std::vector<EpisodeMap> episodes;

  bool Empty() const;
  // The entry whose file equals name (trimmed, without regard to case).
  std::optional<EpisodeMap> EpisodeFor(std::string_view name) const;
};

// Reads a hint file; lines it cannot use are skipped and never fail the reading.
PlexMatch ParsePlexMatch(std::string_view content);

}  // namespace kavrin::metadata::local
