#include "kavrin/api/handler/redact.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

namespace {

// A path inside the group whose segment marked "*" is a credential; the path may go on after it.
// A segment listed in `except` in place of the credential is a route's own literal word.
struct SecretSegment {
  std::vector<std::string_view> shape;
  std::vector<std::string_view> except;
};

const std::vector<SecretSegment>& SecretSegments() {
  static const std::vector<SecretSegment> kSegments = {
      // A play session's id admits its player's stream requests.
      {{"sessions", "*"}, {}},
      // The poll token collects the paired device's tokens once an admin approved it. Every
      // method is redacted: HEAD reaches the same handler, and any other logs its path too.
      {{"devices", "pair", "*"}, {"approve"}},
  };
  return kSegments;
}

// Query parameters that are credentials wherever they appear: the play session on the stream,
// playlist and subtitle routes, and the set-up token of the set-up link.
constexpr std::array<std::string_view, 2> kSecretParams = {"s", "token"};

struct Segment {
  size_t at, size;
};

// The path's segments after the group as a lexical clean reads them: empty and "." segments
// skipped, ".." taking back the one before. Each keeps its place in the path as sent, so that
// the line shows the path as it came with the credential taken out.
std::vector<Segment> CleanSegments(std::string_view path, size_t from) {
  std::vector<Segment> segments;
  for (size_t s = from; s <= path.size();) {
    size_t n = path.find('/', s);
    if (n == std::string_view::npos) n = path.size();
    std::string_view seg = path.substr(s, n - s);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back({s, n - s});
    }
    s = n + 1;
  }
  return segments;
}

std::string RedactPath(std::string_view path) {
  const std::string group = std::string(kPrefix) + "/";
  std::vector<Segment> segments;
  if (path.starts_with(group)) {
    segments = CleanSegments(path, group.size());
  } else {
    // "/x/../kavrin/v1/..." is the group's path too once cleaned.
    auto all = CleanSegments(path, 0);
    std::vector<std::string_view> prefix;
    for (size_t s = 1; s < group.size();) {
      size_t n = group.find('/', s);
      prefix.push_back(std::string_view(group).substr(s, n - s));
      s = n + 1;
    }
    if (all.size() < prefix.size()) return std::string(path);
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (path.substr(all[i].at, all[i].size) != prefix[i]) return std::string(path);
    }
    segments.assign(all.begin() + static_cast<std::ptrdiff_t>(prefix.size()), all.end());
  }
  std::string out(path);
  std::vector<Segment> secrets;
  for (const auto& rule : SecretSegments()) {
    if (segments.size() < rule.shape.size()) continue;
    bool match = true;
    for (size_t i = 0; i < rule.shape.size() && match; ++i) {
      std::string_view seg = path.substr(segments[i].at, segments[i].size);
      if (rule.shape[i] == "*") {
        match = std::find(rule.except.begin(), rule.except.end(), seg) == rule.except.end();
      } else {
        match = seg == rule.shape[i];
      }
    }
    if (!match) continue;
    for (size_t i = 0; i < rule.shape.size(); ++i) {
      if (rule.shape[i] == "*") secrets.push_back(segments[i]);
    }
  }
  // From the back, so that earlier offsets stay valid.
  std::sort(secrets.begin(), secrets.end(),
            [](const Segment& a, const Segment& b) { return a.at > b.at; });
  for (const auto& s : secrets) out.replace(s.at, s.size, "-");
  return out;
}

std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t s = 0;
  while (true) {
    size_t n = query.find('&', s);
    std::string_view pair = query.substr(s, n == std::string_view::npos ? n : n - s);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    bool secret = false;
    for (auto k : kSecretParams) secret = secret || key == k;
    if (!out.empty() || s > 0) out += '&';
    if (secret && eq != std::string_view::npos) {
      out += key;
      out += "=-";
    } else {
      out += pair;
    }
    if (n == std::string_view::npos) break;
    s = n + 1;
  }
  return out;
}

}  // namespace

std::string RedactedTarget(std::string_view method, std::string_view target) {
  // Credentials are taken out whatever the method: a route's credential reaches the log under
  // HEAD or any other method as well.
  (void)method;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return RedactPath(target);
  return RedactPath(target.substr(0, q)) + "?" + RedactQuery(target.substr(q + 1));
}

}  // namespace kavrin::handler
