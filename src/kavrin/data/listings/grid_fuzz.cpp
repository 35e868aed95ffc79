// Fuzz target for the decoders of the TV-listings and geocoding answers: the first byte picks the
// answer (lineups, grid, series, place), the rest is the body. A decoded grid keeps only
// programmes that end after they start and have a title, and the channel numbers it makes
// carry no dash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavrin/data/listings/listings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace listings = kavrin::listings;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto lineups = listings::DecodeLineups(body);
      if (lineups) {
        for (const auto& l : *lineups) {
          if (l.device.empty() || l.type.empty()) std::abort();
        }
      }
      break;
    }
    case 1: {
      auto grid = listings::DecodeGrid(body, "https://images.invalid");
      if (grid) {
        for (const auto& s : *grid) {
          if (s.number.find('-') != std::string::npos) std::abort();
          for (const auto& p : s.programs) {
            if (p.end <= p.start || p.title.empty()) std::abort();
          }
        }
      }
      break;
    }
    case 2:
      (void)listings::DecodeSeries(body, "https://images.invalid");
      break;
    default: {
      auto place = listings::DecodePlace(body);
      if (place &&
          (place->postal_code.empty() || (place->country != "USA" && place->country != "CAN"))) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
