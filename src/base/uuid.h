// Random (version 4) UUIDs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A new random UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string NewUUID();

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same without dashes, in braces or after
// "urn:uuid:", in either case, and returns the canonical lower-case dashed form.
Result<std::string> ParseUUID(std::string_view text);

}  // namespace base
