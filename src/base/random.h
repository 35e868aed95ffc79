// Secure random values from the kernel.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);
// nbytes random bytes as lower-case hex (2 * nbytes characters).
Result<std::string> RandomHex(size_t nbytes);
// nbytes random bytes as unpadded URL-safe base64, for tokens in URLs and headers.
Result<std::string> RandomURLToken(size_t nbytes);

}  // namespace base
