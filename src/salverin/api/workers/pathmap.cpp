// Folder mappings between the coordinator's view and a worker's view.
#include <algorithm>

#include "base/path.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

namespace {

// The rest of path below root ("" for root itself), or none.
std::optional<std::string> Below(std::string_view root, std::string_view path) {
  if (path == root) return std::string();
  if (root == "/") {
    if (path.empty() || path.front() != '/') return std::nullopt;
    return std::string(path.substr(1));
  }
  // The slash test keeps "/mnt/ab" from counting as below "/mnt/a".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

std::string Under(std::string_view base, const std::string& rest) {
  if (rest.empty()) return std::string(base);
  std::string out(base);
  // Dropping the slash makes base "/" and rest "a" give "/a" rather than "//a".
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/" + rest;
}

}  // namespace

Mapper::Mapper(std::vector<store::WorkerPathMapping> mappings) {
  for (auto& m : mappings) {
    if (m.from.empty() || m.to.empty()) continue;
    m.from = base::path::Clean(m.from);
    m.to = base::path::Clean(m.to);
    rules_.push_back(std::move(m));
  }
  // Longest source first, so that Map's first hit is the most specific: "/media/tv/x" takes a rule
  // for "/media/tv" before one for "/media".
  std::stable_sort(rules_.begin(), rules_.end(),
                   [](const auto& a, const auto& b) { return a.from.size() > b.from.size(); });
}

// A path that no rule covers is returned unchanged.
std::string Mapper::Map(std::string_view path) const {
  for (const auto& m : rules_) {
    if (auto rest = Below(m.from, path)) return Under(m.to, *rest);
  }
  return std::string(path);
}

std::optional<std::string> Mapper::Unmap(std::string_view path) const {
  if (rules_.empty()) {
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }
  const store::WorkerPathMapping* best = nullptr;
  std::string best_rest;
  // The rules are ordered by from, not by to, so every rule is tried to find the longest matching
  // target.
  for (const auto& m : rules_) {
    auto rest = Below(m.to, path);
    if (rest && (!best || m.to.size() > best->to.size())) {
      best = &m;
      best_rest = *rest;
    }
  }
  if (best) return Under(best->from, best_rest);
  // No target contains the path, so look for targets below it. The shortest wins, then the
  // alphabetically first, so for different targets the order of the rules does not matter: "/mnt"
  // over "/mnt/tv" and "/mnt/film" gives the source of "/mnt/tv".
  for (const auto& m : rules_) {
    if (!Below(path, m.to)) continue;
    if (!best || m.to.size() < best->to.size() ||
        (m.to.size() == best->to.size() && m.to < best->to)) {
      best = &m;
    }
  }
  if (best) return best->from;
  return std::nullopt;
}

std::optional<std::string> Relativize(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // An empty root and "/" both end here and hold nothing.
  if (root.empty()) return std::nullopt;
  if (path == root) return std::string(".");
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

std::string JoinRoot(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel == ".") return std::string(root);
  // An absolute path stands on its own and ignores the root.
  if (rel.front() == '/') return std::string(rel);
  return base::path::Clean(std::string(root) + "/" + std::string(rel));
}

}  // namespace salverin::api::workers
