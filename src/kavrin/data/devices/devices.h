// Device credentials: the signed one-hour access token, the random refresh token with its
// stored hash, and the two cookies that carry them for browsers.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kavrin::devices {

inline const base::Sentinel ErrInvalidToken{"invalid device token"};
inline const base::Sentinel ErrTokenExpired{"device token expired"};

inline constexpr std::string_view kDeviceCookie = "kavrin_device";
inline constexpr std::string_view kRefreshCookie = "kavrin_refresh";

// The answer to a device that joined or refreshed.
struct Tokens {
  std::string access;       // "access_token"
  std::string refresh;      // "refresh_token"
  base::Time expires_at{};  // "expires_at"
};
void to_json(nlohmann::json& j, const Tokens& t);
void to_json(nlohmann::ordered_json& j, const Tokens& t);

// Signs and checks access tokens. Read-only after construction.
class Signer {
 public:
  explicit Signer(std::string key, base::NowFunc now = nullptr);

  struct Issued {
    std::string token;
    base::Time expires;
  };
  Issued Access(std::string_view device_id) const;
  // {device id, ok} for a valid token; {device id, ErrTokenExpired} for a genuine expired one;
  // {"", ErrInvalidToken} for anything else.
  std::pair<std::string, base::Status> Verify(std::string_view token) const;

 private:
  std::string key_;
  base::NowFunc now_;
};

// A new refresh token (32 random bytes, unpadded URL-safe base64) and its stored hash.
struct Refresh {
  std::string token;
  std::string hash;
};
base::Result<Refresh> NewRefresh();
// The stored form of a refresh token: lower-case hex SHA-256 of its text.
std::string HashRefresh(std::string_view token);

// Whether a request came over TLS or through a proxy that says so ("X-Forwarded-Proto" equal to
// "https" in any letter case).
bool Secure(bool over_tls, std::string_view forwarded_proto);

// The Set-Cookie values that hand a device its tokens: the access cookie (path = base path,
// expiring with the token) and, when refresh is not empty, the refresh cookie (path = base path
// + "/devices/refresh", a year). HttpOnly, SameSite=Lax, Secure when `secure`.
std::vector<std::string> SetCookieValues(bool secure, std::string_view base_path,
                                         std::string_view access, std::string_view refresh,
                                         base::Time access_expiry);
// The Set-Cookie values that delete both cookies.
std::vector<std::string> ClearCookieValues(bool secure, std::string_view base_path);

}  // namespace kavrin::devices
