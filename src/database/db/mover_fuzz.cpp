// Fuzz target for the label of a database address that a person types in: any text gives a
// label without crashing, and the label never carries the user part of a URL, where the
// password would be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/db/mover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  std::string label = kavrin::db::Label(address);
  if (address.starts_with("sqlite:") || label == "configured") return 0;
  // The host part of the label (up to its path) holds no user part.
  std::string_view host = std::string_view(label).substr(0, label.find('/'));
  if (host.find('@') != std::string_view::npos) std::abort();
  size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = address.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at);
    // A password longer than the host and path left could only be there if it leaked.
    if (user.size() > 0 && label.size() > address.size() - user.size()) std::abort();
  }
  return 0;
}
