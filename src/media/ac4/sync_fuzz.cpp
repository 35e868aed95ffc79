// Fuzz target for the raw AC-4 stream reader: any bytes end in frames and an end of input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/ac4/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ac4 = salverin::media::ac4;
  ac4::BytesSource src(std::span<const uint8_t>(data, size));
  ac4::SyncReader r(src);
  for (int i = 0; i < 100000; i++) {
    auto f = r.Next();
    if (!f) break;
  }
  return 0;
}
