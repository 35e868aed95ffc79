/*
 * Turns the session's cookie values into Set-Cookie response headers, deciding from the request's
 * TLS state and its X-Forwarded-Proto header whether they are secure.
 */
#include "kavrin/devices/cookies.h"

#include "base/http/http.h"
#include "kavrin/devices/devices.h"

namespace kavrin::devices {

bool Secure(const base::http::Request& r) {
  return Secure(r.tls != nullptr, r.header.Get("X-Forwarded-Proto"));
}

void SetCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                std::string_view base_path, std::string_view access, std::string_view refresh,
                base::Time access_expiry) {
  for (const auto& v : SetCookieValues(Secure(r), base_path, access, refresh, access_expiry)) {
    // Each cookie needs a header line of its own, as Set-Cookie values cannot be joined with
    // commas.
    w.header().Add("Set-Cookie", v);
  }
}

void ClearCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                  std::string_view base_path) {
  for (const auto& v : ClearCookieValues(Secure(r), base_path)) {
    w.header().Add("Set-Cookie", v);
  }
}

}  // namespace kavrin::devices
