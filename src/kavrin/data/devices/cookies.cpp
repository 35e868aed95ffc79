/*
 * Connects the cookie and content-type rules to HTTP requests and replies. Setting and clearing
 * both derive the secure flag from the same request check, then add the prepared header values to
 * the reply.
 */
#include "kavrin/data/devices/cookies.h"

#include <cctype>

#include "base/http/http.h"
#include "kavrin/data/devices/devices.h"

namespace kavrin::devices {

bool Secure(const base::http::Request& r) {
  return Secure(r.tls != nullptr, r.header.Get("X-Forwarded-Proto"));
}

void SetCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                std::string_view base_path, std::string_view access, std::string_view refresh,
                base::Time access_expiry) {
  for (const auto& v : SetCookieValues(Secure(r), base_path, access, refresh, access_expiry)) {
    // Each cookie needs a header line of its own, so values are added, not replaced.
    w.Headers().Add("Set-Cookie", v);
  }
}

bool JSONBody(const base::http::Request& r) {
  // The view below points into this string, which must therefore outlive it.
  const std::string raw = r.header.Get("Content-Type");
  std::string_view type = raw;
  // Parameters are ignored: "Application/JSON; charset=utf-8" passes.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // No body at all passes without a type; a form that sends nothing still names its own.
  if (type.empty()) return r.content_length == 0;
  constexpr std::string_view kWant = "application/json";
  if (type.size() != kWant.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kWant[i]) return false;
  }
  return true;
}

// Needs the base path used when setting, because browsers match cookies by path when removing
// them.
void ClearCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                  std::string_view base_path) {
  for (const auto& v : ClearCookieValues(Secure(r), base_path)) {
    w.Headers().Add("Set-Cookie", v);
  }
}

}  // namespace kavrin::devices
