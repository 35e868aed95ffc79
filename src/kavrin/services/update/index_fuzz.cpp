// Fuzz target for the release index read from the download server: any bytes must end in a list
// of releases or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrin/services/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kavrin::update::ParseIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
