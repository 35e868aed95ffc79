/*
 * Cuts URL and host texts into parts by scanning them once from left to right, without decoding
 * escapes. The splitter peels off the scheme, drops fragment and query, then separates the host
 * from the path; the other helpers work on a single piece of text.
 */
#include "kavrin/data/config/urlparts.h"

#include <cctype>

namespace kavrin::config::internal {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<URLParts> SplitURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
        scheme = false;
        break;
      }
    }
    if (scheme) {
      for (char c : text.substr(0, colon))
        u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      text.remove_prefix(colon + 1);
    }
  }
  // Cutting these before the host is read keeps a "/" or "@" inside a query from being taken as
  // part of the address.
  if (size_t h = text.find('#'); h != std::string_view::npos) text = text.substr(0, h);
  if (size_t q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    // The last "@" ends the user information, so an earlier one belongs to it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return std::nullopt;
      }
    }
    // A port, when there is one, is digits only.
    size_t close = authority.rfind(']');
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the one after "]"
    // starts a port.
    size_t port = authority.rfind(':');
    if (port != std::string_view::npos && (close == std::string_view::npos || port > close)) {
      for (char c : authority.substr(port + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(text);
  return u;
}

std::string HostOnly(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) return std::string(hostport.substr(1, close - 1));
  }
  size_t colon = hostport.rfind(':');
  // Just a single colon marks a port, so "farm:8080" gives "farm" while a bare "::1" is returned
  // whole.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    return std::string(hostport.substr(0, colon));
  }
  return std::string(hostport);
}

}  // namespace kavrin::config::internal
