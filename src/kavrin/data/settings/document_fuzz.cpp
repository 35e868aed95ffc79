// Fuzz target for the settings document as a client sends it and as it is stored: any JSON is
// decoded over the defaults and checked. A document that passes the checks is what gets saved,
// so its saved form must load again, pass the checks again and save the same way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavrin/data/settings/settings.h"

namespace {

kavrin::settings::Settings Base() {
  using namespace std::chrono_literals;
  auto s = kavrin::settings::Defaults(6h);
  s.transcoder.devices.clear();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace settings = kavrin::settings;
  settings::Settings doc = Base();
  if (!settings::DecodeOver(std::string_view(reinterpret_cast<const char*>(data), size), &doc)) {
    return 0;
  }
  if (!doc.Normalize()) return 0;
  std::string saved = settings::Encode(doc);
  settings::Settings loaded = Base();
  if (!settings::DecodeOver(saved, &loaded)) std::abort();
  if (!loaded.Normalize()) std::abort();
  if (settings::Encode(loaded) != saved) std::abort();
  return 0;
}
