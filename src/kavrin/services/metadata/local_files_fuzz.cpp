// Fuzz target for the metadata files beside the media: any bytes read as an NFO document or a
// hint file must give a record (possibly empty) and an error at most, without crashing, hanging
// or running out of stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrin/services/metadata/local_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace local = kavrin::metadata::local;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  local::NFORead nfo = local::ParseNFO(content);
  (void)nfo.nfo.Empty();
  local::PlexMatch hints = local::ParsePlexMatch(content);
  if (!hints.episodes.empty()) (void)hints.EpisodeFor(hints.episodes.front().file);
  return 0;
}
