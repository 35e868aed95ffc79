// Small text helpers shared by the configuration readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrin::config::internal {

// Removes every trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

// The parts of an absolute URL that the configuration looks at. Host keeps its port and never
// holds the user information.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;
  std::string path;  // as written (still escaped)
};
// Splits a URL; nullopt when the text is not a URL (control characters, a bad scheme, a blank
// or malformed host).
std::optional<URLParts> SplitURL(std::string_view text);
// The host of a host[:port] text without the port and brackets.
std::string HostOnly(std::string_view hostport);

}  // namespace kavrin::config::internal
