// Fuzz target for the reading of a tuner's answers: the discovery, lineup, scan status and tuner
// status documents. Any answer must end in a record or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/hdhomerun/hdhomerun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hd = salverin::media::hdhomerun;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto d = hd::ParseDiscovery(body);
  auto entries = hd::ParseLineup(body);
  if (d && entries) (void)hd::ChannelsOf(*d, *entries);
  (void)hd::ParseScanStatus(body);
  if (auto t = hd::ParseTunerStatus(body)) {
    (void)hd::CanMeasure(*t);
    for (const auto& s : *t) (void)hd::Rating(s.quality, s.symbol);
  }
  return 0;
}
