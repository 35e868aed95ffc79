#include "kavrin/api/handler/redact.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

namespace {

// A path inside the group whose segment marked "*" is a credential; the path may go on after it.
struct SecretSegment {
  std::string_view method;  // empty: any method
  std::vector<std::string_view> shape;
};

const std::vector<SecretSegment>& SecretSegments() {
  static const std::vector<SecretSegment> kSegments = {
      // A play session's id admits its player's stream requests.
      {"", {"sessions", "*"}},
      // The poll token collects the paired device's tokens once an admin approved it.
      {"GET", {"devices", "pair", "*"}},
  };
  return kSegments;
}

// Query parameters that are credentials wherever they appear: the play session on the stream,
// playlist and subtitle routes, and the set-up token of the set-up link.
constexpr std::array<std::string_view, 2> kSecretParams = {"s", "token"};

struct Segment {
  size_t at, size;
};

std::string RedactPath(std::string_view method, std::string_view path) {
  const std::string group = std::string(kPrefix) + "/";
  if (!path.starts_with(group)) return std::string(path);
  // Empty segments are skipped as the router's path cleaning would skip them.
  std::vector<Segment> segments;
  for (size_t s = group.size(); s <= path.size();) {
    size_t n = path.find('/', s);
    if (n == std::string_view::npos) n = path.size();
    if (n > s) segments.push_back({s, n - s});
    s = n + 1;
  }
  std::string out(path);
  std::vector<Segment> secrets;
  for (const auto& rule : SecretSegments()) {
    if (!rule.method.empty() && rule.method != method) continue;
    if (segments.size() < rule.shape.size()) continue;
    bool match = true;
    for (size_t i = 0; i < rule.shape.size() && match; ++i) {
      match =
          rule.shape[i] == "*" || path.substr(segments[i].at, segments[i].size) == rule.shape[i];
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
  size_t q = target.find('?');
  if (q == std::string_view::npos) return RedactPath(method, target);
  return RedactPath(method, target.substr(0, q)) + "?" + RedactQuery(target.substr(q + 1));
}

}  // namespace kavrin::handler
