/*
 * Issues and checks device access tokens, makes refresh tokens and builds the cookie strings for
 * both. An access token reads id.expiry.signature: Access joins the first two and Sign covers
 * them, and Verify recomputes the signature before it parses anything inside. Refresh tokens carry
 * no signature; they are random and are matched through HashRefresh. The cookie functions only
 * build strings, all of them through Format.
 */
#include "kavrin/data/devices/devices.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"

namespace kavrin::devices {
namespace {

// Names the token kind inside the signature so a profile token never verifies as a device
// token under the same key.
constexpr std::string_view kTokenPrefix = "kavrin-device-token:";
constexpr auto kAccessLifetime = std::chrono::hours(1);
constexpr int64_t kRefreshMaxAge = 31536000;  // 365 days

// The result is 43 characters from the URL-safe alphabet, which has no dot, so the last dot of a
// token always marks where the signature starts.
std::string Sign(std::string_view key, std::string_view body) {
  std::string msg(kTokenPrefix);
  msg += body;
  return base::Base64Encode(base::HmacSha256(key, msg), base::Base64::kRawURL);
}

// Builds the date from fixed English names instead of strftime, whose day and month names follow
// the locale. gmtime_r counts weekdays from Sunday as 0, months from 0 and years from 1900.
std::string HTTPDate(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Borrows name, value, expiry and age, so whatever they point to must outlive the Format call. A
// null expires or max_age leaves that attribute out.
struct CookieFields {
  std::string_view name;
  std::string_view value;
  std::string path;
  const base::Time* expires = nullptr;
  const int64_t* max_age = nullptr;
  bool secure = false;
};

std::string Format(const CookieFields& c) {
  std::string out;
  out.append(c.name).append("=").append(c.value);
  out.append("; Path=").append(c.path);
  if (c.expires != nullptr) out.append("; Expires=").append(HTTPDate(*c.expires));
  if (c.max_age != nullptr) out.append("; Max-Age=").append(std::to_string(*c.max_age));
  out.append("; HttpOnly");
  if (c.secure) out.append("; Secure");
  out.append("; SameSite=Lax");
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Tokens& t) {
  j = nlohmann::ordered_json::object();
  j["access_token"] = t.access;
  j["refresh_token"] = t.refresh;
  j["expires_at"] = base::FormatRFC3339(t.expires_at);
}

void to_json(nlohmann::json& j, const Tokens& t) {
  // This type sorts its keys, so expires_at comes before refresh_token when dumped, unlike in the
  // ordered overload.
  j = nlohmann::json::object();
  j["access_token"] = t.access;
  j["refresh_token"] = t.refresh;
  j["expires_at"] = base::FormatRFC3339(t.expires_at);
}

Signer::Signer(std::string key, base::NowFunc now)
    : key_(std::move(key)), now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

Signer::Issued Signer::Access(std::string_view device_id) const {
  // The token text holds whole seconds, so the returned expiry is cut to match it: a clock at
  // 1700000000.25 gives 1700003600 in both.
  base::Time expires = std::chrono::time_point_cast<std::chrono::seconds>(now_() + kAccessLifetime);
  std::string body = std::string(device_id) + "." + std::to_string(base::UnixSeconds(expires));
  return {body + "." + Sign(key_, body), expires};
}

std::pair<std::string, base::Status> Signer::Verify(std::string_view token) const {
  auto invalid = [] { return std::pair<std::string, base::Status>{"", ErrInvalidToken}; };
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return invalid();
  std::string_view body = token.substr(0, dot);
  if (!base::ConstantTimeEqual(Sign(key_, body), token.substr(dot + 1))) return invalid();
  // The first dot ends the id, so an id must be non-empty and hold no dot itself: "a.b" would
  // leave "b.1700003600" as the expiry text, which is refused.
  size_t first = body.find('.');
  if (first == std::string_view::npos || first == 0) return invalid();
  std::string_view expiry_text = body.substr(first + 1);
  if (expiry_text.starts_with('+')) expiry_text.remove_prefix(1);
  int64_t expiry = 0;
  auto [p, ec] =
      std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
  if (expiry_text.empty() || ec != std::errc() || p != expiry_text.data() + expiry_text.size()) {
    return invalid();
  }
  std::string id(body.substr(0, first));
  // The expiry second itself already counts as expired.
  if (now_() < base::FromUnix(expiry)) return {id, base::Ok()};
  return {id, ErrTokenExpired};
}

base::Result<Refresh> NewRefresh() {
  auto token = base::RandomURLToken(32);
  if (!token) return token.error();
  return Refresh{*token, HashRefresh(*token)};
}

std::string HashRefresh(std::string_view token) { return base::Sha256Hex(token); }

bool Secure(bool over_tls, std::string_view forwarded_proto) {
  return over_tls || base::text::EqualFoldASCII(forwarded_proto, "https");
}

std::vector<std::string> SetCookieValues(bool secure, std::string_view base_path,
                                         std::string_view access, std::string_view refresh,
                                         base::Time access_expiry) {
  std::vector<std::string> out;
  out.push_back(
      Format({kDeviceCookie, access, std::string(base_path), &access_expiry, nullptr, secure}));
  if (!refresh.empty()) {
    // The narrower path keeps browsers from sending the refresh token with ordinary requests under
    // base_path.
    out.push_back(Format({kRefreshCookie, refresh, std::string(base_path) + "/devices/refresh",
                          nullptr, &kRefreshMaxAge, secure}));
  }
  return out;
}

std::vector<std::string> ClearCookieValues(bool secure, std::string_view base_path) {
  static constexpr int64_t kZero = 0;
  // Browsers replace a cookie only when name and path match, so both must equal those in
  // SetCookieValues. Max-Age=0 expires it at once.
  return {Format({kDeviceCookie, "", std::string(base_path), nullptr, &kZero, secure}),
          Format({kRefreshCookie, "", std::string(base_path) + "/devices/refresh", nullptr, &kZero,
                  secure})};
}

}  // namespace kavrin::devices
