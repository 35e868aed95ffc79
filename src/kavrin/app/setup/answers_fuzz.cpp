// Fuzz target for the answers of the first-run set-up page: any body must decode (or be
// refused) and pass through the checks without crashing. The database check is answered in
// memory and library folders are looked up under a read-only system folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "kavrin/app/setup/setup.h"

namespace {

kavrin::setup::Setup& Service() {
  static kavrin::setup::Setup* s = [] {
    auto* setup = new kavrin::setup::Setup();
    // Validation only reads folders, so a system folder that always exists serves as the root.
    setup->root = "/usr/share";
    setup->check = [](const base::Context&,
                      std::string_view) -> base::Result<kavrin::setup::Target> {
      return kavrin::setup::Target{.server = "16", .fresh = true};
    };
    return setup;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req =
      kavrin::setup::DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) return 0;
  (void)Service().Validate(base::Context::Background(), *req);
  return 0;
}
