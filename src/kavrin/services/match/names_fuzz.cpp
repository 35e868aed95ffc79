// Fuzz target for name parsing: any file or folder path read from disk must give a title, an
// episode and an edition (possibly empty) without crashing or hanging.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrin/services/match/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace match = kavrin::match;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto film = match::Parse(path);
  (void)match::SortTitle(film.title);
  (void)match::ParseEpisode(path);
  (void)match::Edition(path);
  (void)match::CleanTitle(path);
  (void)match::ShowTitleFromFile(path);
  (void)match::SeasonFolder(path);
  (void)match::AirTime(path);
  return 0;
}
