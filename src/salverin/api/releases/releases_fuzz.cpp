// Fuzz target for what the worker release registry sends: the latest version's text and the
// checksum file read into assets. Any bytes must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "salverin/api/releases/releases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace salverin::api::releases;
  (void)CheckVersion(base::text::TrimSpace(in));
  auto assets = ParseAssets("https://registry.test/salverin-worker", "1.2.3", in);
  if (assets) {
    for (const auto& a : *assets) {
      if (a.os.empty() || a.arch.empty() || a.sha256.size() != 64) __builtin_trap();
    }
  }
  return 0;
}
