// Fuzz target for the picture decoders: any bytes from a share or a remote service must decode or
// fail without crashing, and a decoded picture must survive scaling and encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrin/services/artwork/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace artwork = kavrin::artwork;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small limit keeps the fuzzer's memory low; the check is the same as at the full limit.
  auto img = artwork::Decode(bytes, 1 << 20);
  if (!img) return 0;
  auto small = artwork::Scale(*img, 7, artwork::Scaler::kCatmullRom);
  (void)artwork::EncodePNG(small);
  (void)artwork::EncodeJPEG(artwork::Scale(*img, 3, artwork::Scaler::kApproxBilinear));
  return 0;
}
