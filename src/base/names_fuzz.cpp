// Fuzz target for the text form of file names: any bytes read from disk must give valid UTF-8
// that turns back into exactly those bytes, and a display form that is valid UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = base::EscapeName(bytes);
  if (!base::ValidText(text)) std::abort();
  if (base::UnescapeName(text) != bytes) std::abort();
  if (!base::ValidText(base::DisplayName(text))) std::abort();
  // Text that did not come from EscapeName (a worker's reply, a URL) must not crash either.
  (void)base::DisplayName(bytes);
  (void)base::UnescapeName(bytes);
  return 0;
}
