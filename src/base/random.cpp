/*
 * Fills a string from the kernel's getrandom and encodes it as hex or base64 on request, passing a
 * failed read on to the caller.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // A call may deliver fewer bytes than asked, so the loop requests the rest; n of 0 gives an
  // empty string.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("read random bytes: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  auto b = RandomBytes(nbytes);
  if (!b) return b.error();
  return HexEncode(*b);
}

Result<std::string> RandomURLToken(size_t nbytes) {
  auto b = RandomBytes(nbytes);
  if (!b) return b.error();
  // Without padding, 16 bytes become 22 characters.
  return Base64Encode(*b, Base64::kRawURL);
}

}  // namespace base
