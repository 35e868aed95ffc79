/*
 * Decides whether a worker's version text is valid and whether one version comes before another.
 * Both public functions pass each text through Normalize and then Parse; Older hands the two
 * parsed versions to Compare, which goes from major to minor to patch and then to the pre-release
 * identifiers. Numbers stay decimal text throughout, so their length has no limit and nothing can
 * overflow. No state is kept between calls.
 */
#include "salverin/api/wsemver/wsemver.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace salverin::api::wsemver {

namespace {

struct Version {
  // Owned strings, not views: Older parses temporaries from Normalize, which are gone before
  // Compare runs.
  std::string major, minor, patch;  // digits without leading zeros
  std::vector<std::string> pre;     // empty: a release
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number without leading zeros (0 itself allowed).
bool Numeric(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool IdentChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// Parse relies on this: Numeric and IdentChars refuse the empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

std::optional<Version> Parse(std::string_view text) {
  std::string_view s = text;
  if (s.empty() || s[0] != 'v') return std::nullopt;
  s.remove_prefix(1);
  std::string_view build, pre;
  bool has_build = false, has_pre = false;
  // The build is cut off before the search for '-', because a build may hold hyphens itself: in
  // "1.0.0+a-b" there is no pre-release.
  if (size_t p = s.find('+'); p != std::string_view::npos) {
    build = s.substr(p + 1);
    s = s.substr(0, p);
    has_build = true;
  }
  // Only the first '-' separates, so "1.0.0-alpha-1.x" has the pre-release "alpha-1.x".
  if (size_t p = s.find('-'); p != std::string_view::npos) {
    pre = s.substr(p + 1);
    s = s.substr(0, p);
    has_pre = true;
  }
  std::vector<std::string_view> core = Split(s, '.');
  if (core.size() > 3) return std::nullopt;
  for (std::string_view n : core) {
    if (!Numeric(n)) return std::nullopt;
  }
  // The short forms stand for MINOR and PATCH 0 and carry nothing after them.
  if (core.size() < 3 && (has_pre || has_build)) return std::nullopt;
  Version v;
  v.major = std::string(core[0]);
  v.minor = core.size() > 1 ? std::string(core[1]) : "0";
  v.patch = core.size() > 2 ? std::string(core[2]) : "0";
  if (has_pre) {
    for (std::string_view id : Split(pre, '.')) {
      if (!IdentChars(id)) return std::nullopt;
      // "01" is refused here, while "0a1" passes because it is not all digits.
      if (AllDigits(id) && !Numeric(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  if (has_build) {
    for (std::string_view id : Split(build, '.')) {
      if (!IdentChars(id)) return std::nullopt;
    }
  }
  return v;
}

std::string Normalize(std::string_view text) {
  if (!text.empty() && text[0] != 'v') return "v" + std::string(text);
  return std::string(text);
}

// Compares two decimal numbers without leading zeros, of any length.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "9" is below "10"; equal lengths
  // compare correctly as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release is above its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c = 0;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers are below alphanumeric ones
    } else {
      int t = a[i].compare(b[i]);
      c = t < 0 ? -1 : (t > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the shorter list is lower: "alpha" comes before
  // "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.major, b.major); c != 0) return c;
  if (int c = CompareNumbers(a.minor, b.minor); c != 0) return c;
  if (int c = CompareNumbers(a.patch, b.patch); c != 0) return c;
  return ComparePre(a.pre, b.pre);
}

}  // namespace

bool Valid(std::string_view version) { return Parse(Normalize(version)).has_value(); }

bool Older(std::string_view a, std::string_view b) {
  auto va = Parse(Normalize(a));
  auto vb = Parse(Normalize(b));
  // False also covers unreadable texts, so a false result does not show that a is equal or newer.
  if (!va || !vb) return false;
  return Compare(*va, *vb) < 0;
}

}  // namespace salverin::api::wsemver
