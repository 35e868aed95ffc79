// Fuzz target for the farm's reading of ffprobe output: the JSON stream and format report and
// the HDR10+ side-data report. Any output must end in a model or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  auto info = salverin::media::probe::Parse(output);
  if (info) {
    (void)salverin::media::probe::FirstVideo(&*info);
    (void)salverin::media::probe::CountStreams(&*info, "audio");
  }
  (void)salverin::media::probe::ParseHDR10Plus(output);
  return 0;
}
