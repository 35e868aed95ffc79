// The one rule for credentials in request targets: a play session's id, a pairing's poll token or
// a set-up token admits whoever holds it, so no log line shows one.
#pragma once

#include <string>
#include <string_view>

namespace kavrin::handler {

// The request's path, with its query when given, as a log may show it: every path segment and
// query value that is a credential is replaced by "-".
std::string RedactedTarget(std::string_view method, std::string_view target);

}  // namespace kavrin::handler
