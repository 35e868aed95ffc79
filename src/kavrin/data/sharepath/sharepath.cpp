/*
 * Translates media paths between two views of the same folder by swapping one leading folder for
 * another. Parse() and Derive() pass the folders they find through Map::Normalize(), and
 * ToSalverin() and ToKavrin() then clean the given path and compare it with the stored folder as
 * text. That comparison needs stored folders that are already clean, so a Map filled by hand or
 * from JSON has to go through Normalize() first. An empty Map returns paths exactly as given,
 * without cleaning. Everything works on text alone, so symbolic links are not followed.
 */
#include "kavrin/data/sharepath/sharepath.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"

namespace kavrin::sharepath {
namespace {

// Lexical cleaning on forward slashes: repeated separators, "." and ".." resolved, no trailing
// separator (except the root). The server's folders follow the same rules on the systems this
// runs on.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root it is dropped, so "/../a" gives "/a"; in a
      // relative path with nothing left to remove it is kept, so "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinClean(std::string_view dir, std::string_view rest) {
  // Without this an empty rest would still be correct, but if dir is "/" the join below gives a
  // double slash, which Clean() folds into one.
  if (rest.empty()) return Clean(dir);
  return Clean(std::string(dir) + "/" + std::string(rest));
}

// The views point into the text passed in, so that string must outlive the result.
std::vector<std::string_view> Components(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The path with the folder from replaced by to; a path outside from fails with "<path> is not
// under <from>", wrapped in ErrOutside when outside_error is set.
base::Result<std::string> Translate(std::string_view path, const std::string& from,
                                    const std::string& to, bool outside_error) {
  // Cleaning comes before the comparison, so "/media/../etc" is judged as "/etc" and counts as
  // outside "/media".
  std::string cleaned = Clean(path);
  std::string_view rest;
  if (cleaned != from) {
    // The closing slash stops "/media" from matching "/media2/x". The root already ends in one and
    // must not get a second.
    std::string prefix = from.ends_with('/') ? from : from + "/";
    if (!cleaned.starts_with(prefix)) {
      std::string detail = fmt::format("{} is not under {}", path, from);
      if (!outside_error) return base::Error(std::move(detail));
      return base::WithDetail(ErrOutside, detail);
    }
    rest = std::string_view(cleaned).substr(prefix.size());
  }
  return JoinClean(to, rest);
}

template <typename J>
void FromJson(const J& j, Map& m) {
  // Resets the map first, so a missing or null key leaves that folder empty. The folders are
  // stored as read, without cleaning or checks.
  m = Map{};
  if (j.is_null()) return;
  if (auto it = j.find("kavrin"); it != j.end() && !it->is_null())
    m.kavrin = it->template get<std::string>();
  if (auto it = j.find("salverin"); it != j.end() && !it->is_null()) {
    m.salverin = it->template get<std::string>();
  }
}

}  // namespace

std::string Map::String() const {
  if (IsZero()) return "";
  return kavrin + "=" + salverin;
}

base::Result<Map> Map::Normalize() const {
  std::string_view k = base::text::TrimSpace(kavrin);
  std::string_view s = base::text::TrimSpace(salverin);
  if (k.empty() && s.empty()) return Map{};
  if (k.empty() || s.empty()) {
    return base::WithDetail(
        ErrInvalidMapping,
        "set both folders, or neither when Kavrin and Salverin see media at the same path");
  }
  for (std::string_view dir : {k, s}) {
    if (!dir.starts_with('/')) {
      return base::WithDetail(ErrInvalidMapping,
                              fmt::format("{} is not an absolute folder", base::Quote(dir)));
    }
  }
  return Map{Clean(k), Clean(s)};
}

base::Result<std::string> Map::ToSalverin(std::string_view kavrin_path) const {
  if (IsZero()) return std::string(kavrin_path);
  return Translate(kavrin_path, kavrin, salverin, true);
}

base::Result<std::string> Map::ToKavrin(std::string_view salverin_path) const {
  if (IsZero()) return std::string(salverin_path);
  return Translate(salverin_path, salverin, kavrin, false);
}

base::Result<Map> Parse(std::string_view text) {
  std::string_view t = base::text::TrimSpace(text);
  if (t.empty()) return Map{};
  // The first "=" splits the text, so "/a=/b=c" gives "/a" and "/b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    return base::WithDetail(
        ErrInvalidMapping,
        fmt::format("expected KAVRIN_PATH=SALVERIN_PATH, got {}", base::Quote(t)));
  }
  return Map{std::string(t.substr(0, eq)), std::string(t.substr(eq + 1))}.Normalize();
}

// Strips the trailing folders both paths share and maps what remains. "/srv/media/tv" and
// "/mnt/nas/media/tv" share two, which leaves "/srv" and "/mnt/nas".
base::Result<Map> Derive(std::string_view kavrin_dir, std::string_view salverin_dir) {
  std::string k = Clean(kavrin_dir);
  std::string s = Clean(salverin_dir);
  if (!k.starts_with('/') || !s.starts_with('/')) {
    return base::WithDetail(ErrInvalidMapping,
                            fmt::format("both {} and {} must be absolute", base::Quote(kavrin_dir),
                                        base::Quote(salverin_dir)));
  }
  auto kc = Components(k);
  auto sc = Components(s);
  size_t common = 0;
  // The size checks must come first, because the unsigned index would wrap around once a path has
  // no parts left.
  while (common < kc.size() && common < sc.size() &&
         kc[kc.size() - 1 - common] == sc[sc.size() - 1 - common]) {
    ++common;
  }
  if (common == 0) {
    return base::WithDetail(ErrInvalidMapping,
                            fmt::format("{} and {} share no trailing folder",
                                        base::Quote(kavrin_dir), base::Quote(salverin_dir)));
  }
  auto rejoin = [](const std::vector<std::string_view>& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += '/';
      out += parts[i];
    }
    // If every part was shared, the root remains: "/media" and "/mnt/media" give "/" and "/mnt".
    return out.empty() ? std::string("/") : out;
  };
  std::string kr = rejoin(kc, kc.size() - common);
  std::string sr = rejoin(sc, sc.size() - common);
  if (kr == sr) return Map{};
  return Map{kr, sr}.Normalize();
}

void to_json(nlohmann::json& j, const Map& m) {
  j = nlohmann::json::object();
  j["kavrin"] = m.kavrin;
  j["salverin"] = m.salverin;
}
void to_json(nlohmann::ordered_json& j, const Map& m) {
  j = nlohmann::ordered_json::object();
  j["kavrin"] = m.kavrin;
  j["salverin"] = m.salverin;
}
void from_json(const nlohmann::json& j, Map& m) { FromJson(j, m); }
void from_json(const nlohmann::ordered_json& j, Map& m) { FromJson(j, m); }

}  // namespace kavrin::sharepath
