// Fuzz target for the release files read from a download server: the public-key text, the
// signature file and the checksum file. Any bytes must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace salverin::media::release;
  (void)ParsePublicKey(in);
  (void)ParseSums(in);
  // The key's identifier is the one the saved signatures carry, so the checks past it run.
  static const PublicKey key{std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
                             std::string(32, '\x11')};
  (void)Verify("kavrin", key, "0123456789abcdef", in);
  (void)VerifySums("kavrin", "1.4.1", "", in, key);
  return 0;
}
