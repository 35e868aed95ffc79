#include "salverin/api/pathmap/pathmap.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace salverin::api::pathmap {

namespace {

// The one rule of which paths lie below a root: the rest of path below root ("" for the root
// itself), or none when path lies outside. Trailing slashes of root do not count, so "/" (or "//")
// holds every absolute path; an empty root holds nothing. Both are compared as they are.
std::optional<std::string> Rest(std::string_view root, std::string_view path) {
  if (root.empty()) return std::nullopt;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") {
    if (path.empty() || path[0] != '/') return std::nullopt;
    return std::string(path.substr(1));
  }
  if (path == root) return std::string();
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

std::string Under(std::string_view folder, const std::string& rest) {
  if (rest.empty()) return std::string(folder);
  std::string out(folder);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + rest;
}

}  // namespace

void to_json(nlohmann::json& j, const Mapping& m) { j = {{"from", m.from}, {"to", m.to}}; }

void from_json(const nlohmann::json& j, Mapping& m) {
  m.from = j.value("from", "");
  m.to = j.value("to", "");
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Mapper::Mapper(std::vector<Mapping> mappings) {
  for (Mapping& m : mappings) {
    if (m.from.empty() || m.to.empty()) continue;
    rules_.push_back({Clean(m.from), Clean(m.to)});
  }
  std::stable_sort(rules_.begin(), rules_.end(), [](const Mapping& a, const Mapping& b) {
    return a.from.size() > b.from.size();
  });
}

std::string Mapper::Map(std::string_view path) const {
  for (const Mapping& m : rules_) {
    if (auto rest = Rest(m.from, path)) return Under(m.to, *rest);
  }
  return std::string(path);
}

std::pair<std::string, bool> Mapper::Unmap(std::string_view path) const {
  if (rules_.empty()) return {std::string(path), !path.empty()};
  const Mapping* best = nullptr;
  std::string best_rest;
  for (const Mapping& m : rules_) {
    auto rest = Rest(m.to, path);
    if (!rest) continue;
    if (best == nullptr || m.to.size() > best->to.size()) {
      best = &m;
      best_rest = std::move(*rest);
    }
  }
  if (best != nullptr) return {Under(best->from, best_rest), true};
  const Mapping* ancestor = nullptr;
  for (const Mapping& m : rules_) {
    if (!Rest(path, m.to)) continue;
    if (ancestor == nullptr || m.to.size() < ancestor->to.size() ||
        (m.to.size() == ancestor->to.size() && m.to < ancestor->to)) {
      ancestor = &m;
    }
  }
  if (ancestor != nullptr) return {ancestor->from, true};
  return {"", false};
}

std::pair<std::string, bool> Relativize(std::string_view root, std::string_view path) {
  auto rest = Rest(root, path);
  if (!rest) return {std::string(path), false};
  // Below the whole disk a path stays absolute: libraries under a media root of "/" have always
  // been stored so, and Join gives an absolute path back as it is.
  if (root.find_first_not_of('/') == std::string_view::npos) return {std::string(path), true};
  if (rest->empty()) return {".", true};
  return {std::move(*rest), true};
}

std::string Join(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel == ".") return std::string(root);
  if (rel[0] == '/') return std::string(rel);
  return Clean(std::string(root) + "/" + std::string(rel));
}

bool Below(std::string_view root, std::string_view path) { return Rest(root, path).has_value(); }

}  // namespace salverin::api::pathmap
