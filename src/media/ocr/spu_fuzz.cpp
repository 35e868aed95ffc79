// Fuzz target for the subpicture decoder and the palette reader: the first input byte splits the
// rest into ".idx" text and one subpicture unit. Any bytes end in a picture, no picture or
// "malformed subpicture", and a picture holds only ink and paper.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/ocr/dvdsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = std::min<size_t>(data[0], in.size());
  salverin::media::ocr::IdxInfo idx = salverin::media::ocr::ParseIdx(in.substr(0, split));
  auto s = salverin::media::ocr::DecodeSPU(in.substr(split), idx.palette);
  if (s && s->picture) {
    const auto& g = *s->picture;
    if (g.pix.size() != static_cast<size_t>(g.width) * g.height) std::abort();
    for (uint8_t v : g.pix) {
      if (v != 0 && v != 255) std::abort();
    }
  }
  return 0;
}
