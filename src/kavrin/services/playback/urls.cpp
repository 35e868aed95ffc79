/*
 * Builds the addresses the playback service hands out: direct and mirrored file paths, and the
 * query strings that go with them. Path parts pass through EscapeSegment and query parts through
 * FormEscape, because the two need different escapes, most visibly for a space. Nothing here keeps
 * state between calls.
 */
#include <fmt/format.h>

#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Form encoding of a value: space as "+", every other byte outside the unreserved set as %XX.
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // The loop variable is unsigned, so a UTF-8 byte such as 0xC3 prints as %C3 and not as a
      // negative number. "a b/c" comes out as "a+b%2Fc".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Pairs in the order given (callers pass them sorted by key), empty values left out.
std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (v.empty()) continue;
    // When all values are empty no "?" is written, so the result can be appended to a path as it
    // is.
    out += out.empty() ? "?" : "&";
    out += FormEscape(k);
    out += '=';
    out += FormEscape(v);
  }
  return out;
}

}  // namespace

// A space becomes %20, since "+" stands for itself in a path, and "/" becomes %2F so that one name
// cannot turn into two segments.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "/films/a.mkv/" gives "a.mkv", "///" gives "/" and an empty path gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The query is appended untouched, so it must be empty or start with "?", as Query returns it.
std::string DirectURL(std::string_view query, const store::MediaFile& f) {
  return fmt::format("{}/stream/{}/{}{}", kPrefix, f.id, EscapeSegment(BaseName(f.path)), query);
}

// Escapes the path piece by piece so that its slashes survive: "/a b/c" ends in "a%20b/c". The
// base and folder are inserted as given.
std::string MirrorURL(std::string_view base, std::string_view folder, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out = fmt::format("{}/{}/", base, folder);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out +=
        EscapeSegment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string MasterQuery(std::string_view session_id, const hls::Player* p) {
  std::string caps = hls::String(p);
  return Query({{"caps", caps}, {"s", session_id}});
}

std::string StreamQuery(std::string_view session_id, std::string_view fresh) {
  return Query({{"fresh", fresh}, {"s", session_id}});
}

bool ValidFresh(std::string_view fresh) {
  if (fresh.empty() || fresh.size() > 32 || fresh.front() == '.') return false;
  for (unsigned char c : fresh) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kavrin::playback
