// Fuzz target for the VobSub description reader: any text gives a positive frame size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/ocr/dvdsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info =
      salverin::media::ocr::ParseIdx(std::string_view(reinterpret_cast<const char*>(data), size));
  if (info.width <= 0 || info.height <= 0) std::abort();
  return 0;
}
