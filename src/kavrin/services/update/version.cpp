/*
 * Checks, orders and sorts into channels release versions given as text. Callers' strings first
 * pass through Canonical, so Parse can insist on exactly one leading "v", and Parse is the one
 * place that decides what is valid. It returns views into the string it was given, so that string
 * must outlive the Parsed value. Comparison and channel choice both build on the parsed pieces,
 * and numbers stay text throughout, so no size of number can overflow.
 */
#include "kavrin/services/update/version.h"

#include <optional>
#include <vector>

namespace kavrin::update {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Numeric(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool Ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and an empty string gives one empty
// piece. Parse relies on this to reject "1.0.0-" and "1.0.0+".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  // The build part must come off before the search for "-", since it may hold a dash itself: in
  // "v1.0.0+a-b" there is no pre-release.
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view id : SplitDots(v.substr(plus + 1))) {
      if (!Ident(id)) return std::nullopt;
    }
    v = v.substr(0, plus);
  }
  Parsed p;
  // Only the first dash separates; later ones belong to an identifier, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : SplitDots(v.substr(dash + 1))) {
      if (!Ident(id) || (AllDigits(id) && !Numeric(id))) return std::nullopt;
      p.pre.push_back(id);
    }
    v = v.substr(0, dash);
  }
  std::vector<std::string_view> core = SplitDots(v);
  if (core.size() != 3) return std::nullopt;
  for (std::string_view n : core) {
    if (!Numeric(n)) return std::nullopt;
  }
  p.major = core[0];
  p.minor = core[1];
  p.patch = core[2];
  return p;
}

// Needs digits without leading zeros, as Parse guarantees: then the longer number is the larger,
// "10" over "9", and equal lengths compare as text.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareIdents(std::string_view a, std::string_view b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string_view WithoutV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return v;
}

std::string Canonical(std::string_view v) { return "v" + std::string(WithoutV(v)); }

bool ValidVersion(std::string_view v) { return Parse(Canonical(v)).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  std::string ca = Canonical(a), cb = Canonical(b);  // the parts point into them
  auto pa = Parse(ca);
  auto pb = Parse(cb);
  if (!pa || !pb) return pa ? 1 : pb ? -1 : 0;
  for (auto [x, y] :
       {std::pair{pa->major, pb->major}, {pa->minor, pb->minor}, {pa->patch, pb->patch}}) {
    if (int c = CompareNumbers(x, y); c != 0) return c;
  }
  // With equal cores a release ranks above its pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (pa->pre.empty() || pb->pre.empty()) {
    if (pa->pre.empty() && pb->pre.empty()) return 0;
    return pa->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < pa->pre.size() && i < pb->pre.size(); ++i) {
    if (int c = CompareIdents(pa->pre[i], pb->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-beta is below
  // 1.0.0-beta.2.
  if (pa->pre.size() == pb->pre.size()) return 0;
  return pa->pre.size() < pb->pre.size() ? -1 : 1;
}

namespace {
// The pre-release part of a valid version, or empty.
std::string PreRelease(std::string_view version) {
  std::string c = Canonical(version);
  auto p = Parse(c);
  if (!p || p->pre.empty()) return "";
  std::string out;
  for (size_t i = 0; i < p->pre.size(); ++i) {
    if (i > 0) out += ".";
    out += p->pre[i];
  }
  return out;
}
}  // namespace

std::string DefaultChannel(std::string_view version) {
  std::string pre = PreRelease(version);
  if (pre.empty()) return "stable";
  return pre.starts_with("nightly") ? "nightly" : "beta";
}

bool InChannel(std::string_view channel, std::string_view version) {
  std::string pre = PreRelease(version);
  if (channel == "nightly") return true;
  if (channel == "beta") return pre.empty() || !pre.starts_with("nightly");
  return pre.empty();
}

}  // namespace kavrin::update
