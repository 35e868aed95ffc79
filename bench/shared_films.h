// The films of bench::Film made once for a whole program: the sources of one program that measure
// on the same film (the segment command, the session engine, the whole-file transcode) take it
// from here instead of each making it again. Each film lies in a temporary folder of its own,
// removed when the program ends or is stopped; cases write their outputs in folders of their own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "children.h"
#include "films.h"

namespace bench {

struct SharedFilm {
  std::string dir;    // the film's own folder
  std::string path;   // the film, in dir
  std::string error;  // empty when the film was made
  SharedFilm() = default;
  SharedFilm(const SharedFilm&) = delete;
  SharedFilm& operator=(const SharedFilm&) = delete;
  ~SharedFilm() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// bench::Film(seconds) as source.mkv, made on the first call for those seconds.
inline const SharedFilm& FilmOnce(int seconds) {
  static std::map<int, std::unique_ptr<SharedFilm>> films;
  auto& made = films[seconds];
  if (made) return *made;
  made = std::make_unique<SharedFilm>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-film-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    made->error = "no temporary folder";
    return *made;
  }
  made->dir = tmpl;
  RemoveOnStop(made->dir);
  made->path = made->dir + "/source.mkv";
  made->error = MakeFilm(Film(seconds), made->path);
  return *made;
}

}  // namespace bench
