/*
 * Marks move refusals with a payload type, so they can be told from other errors, and hides
 * passwords in database addresses. RedactedURL cleans the user part first and then passes the
 * result through the query.
 */
#include "database/db/move.h"

namespace kavrin::db {

base::Error MoveError(std::string message) {
  return base::Error::WithPayload(std::move(message), MoveRefusal{});
}

bool IsMoveError(const base::Error& err) { return base::As<MoveRefusal>(err) != nullptr; }

namespace {

// The query of url with the value of "password" replaced.
std::string RedactQuery(std::string url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  size_t end = url.find('#', q);
  if (end == std::string::npos) end = url.size();
  size_t pos = q + 1;
  while (pos < end) {
    size_t amp = url.find('&', pos);
    if (amp == std::string::npos || amp > end) amp = end;
    if (std::string_view(url).substr(pos, amp - pos).starts_with("password=")) {
      // The replacement can change the length of url, so end is searched again and amp set just
      // past the five x's. In "?password=x&sslmode=disable" the scan then goes on at "sslmode".
      size_t value = pos + 9;
      url.replace(value, amp - value, "xxxxx");
      end = url.find('#', q);
      if (end == std::string::npos) end = url.size();
      amp = value + 5;
    }
    pos = amp + 1;
  }
  return url;
}

std::string RedactUserinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user part, so a password with a raw '@' in it is hidden whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace

std::string RedactedURL(std::string_view url) { return RedactQuery(RedactUserinfo(url)); }

}  // namespace kavrin::db
