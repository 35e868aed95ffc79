// Fuzz target for the Matroska reader: any bytes end in blocks or an error, without hanging,
// crashing or reading outside the input; every block's data lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/ocr/dvdsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = salverin::media::ocr::ReadMatroska(in);
  if (!m) return 0;
  for (const auto& p : m->packets) {
    if (p.data.data() < in.data() || p.data.data() + p.data.size() > in.data() + in.size()) {
      std::abort();
    }
  }
  return 0;
}
