#include "base/path.h"

namespace base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot back up
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
template <typename Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}
}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) { return Clean(Split(p).first); }

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view p) {
  size_t i = p.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

bool Within(std::string_view root, std::string_view p) {
  std::string r = Clean(root);
  std::string c = Clean(p);
  if (r == ".") {
    return !IsAbs(c) && c != ".." && !c.starts_with("../");
  }
  if (c == r) return true;
  if (r == "/") return IsAbs(c);
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

}  // namespace base::path
