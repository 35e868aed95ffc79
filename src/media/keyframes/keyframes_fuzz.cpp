// Fuzz target for the container index readers (Matroska Cues, MP4 sample tables): any bytes must
// end in times or an error, without hanging, crashing or allocating beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/keyframes/keyframes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  salverin::media::keyframes::BytesReader r(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)salverin::media::keyframes::ReadContainer(r);
  return 0;
}
