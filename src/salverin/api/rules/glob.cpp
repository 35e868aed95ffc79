// The path pattern matcher. A pattern is compiled once: brace alternatives are expanded into
// plain patterns, each split at "/" into elements; an element "**" spans any number of path
// elements, every other element is matched against one path element with "*", "?", classes and
// escapes. Validation and matching use the same compiler, so a pattern that validates is one the
// matcher understands.
#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "salverin/api/rules/rules.h"

namespace salverin::api::rules {

namespace {

// Brace expansion may multiply; a pattern with more alternatives than this is refused.
constexpr size_t kMaxAlternatives = 1024;

enum class TokenKind { kLiteral, kAnyOne, kStar, kClass };

struct Range {
  char32_t lo;
  char32_t hi;
};

struct Token {
  TokenKind kind = TokenKind::kLiteral;
  char32_t literal = 0;
  bool negated = false;
  std::vector<Range> ranges;
};

// One path element of a pattern: "**" or a sequence of tokens.
struct Element {
  bool any_levels = false;
  std::vector<Token> tokens;
};

using Sequence = std::vector<Element>;

// Expands "{a,b}" alternatives (nested allowed, "\" escapes kept for the element parser).
base::Status Expand(std::string_view p, std::vector<std::string>& out) {
  // Find the first top-level opening brace.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      // Skip a class so that braces inside it stay literal.
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return base::Error("unclosed class");
      i = j;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) {
    if (out.size() >= kMaxAlternatives) return base::Error("too many alternatives");
    out.emplace_back(p);
    return base::Ok();
  }
  // Split the braces' content at top-level commas.
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = open + 1, close = std::string_view::npos;
  for (size_t i = open + 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return base::Error("unclosed class");
      i = j;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) {
        close = i;
        parts.push_back(p.substr(start, i - start));
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string_view::npos) return base::Error("unclosed brace");
  const std::string_view head = p.substr(0, open);
  const std::string_view tail = p.substr(close + 1);
  for (std::string_view part : parts) {
    std::string next;
    next.reserve(head.size() + part.size() + tail.size());
    next.append(head).append(part).append(tail);
    if (auto st = Expand(next, out); !st) return st;
  }
  return base::Ok();
}

base::Result<Element> ParseElement(std::string_view e) {
  Element el;
  if (e == "**") {
    el.any_levels = true;
    return el;
  }
  size_t i = 0;
  auto next_rune = [&](char32_t& r) -> bool {
    if (i >= e.size()) return false;
    base::text::Rune rn = base::text::DecodeRune(e.substr(i));
    r = rn.value;
    i += rn.width;
    return true;
  };
  while (i < e.size()) {
    char c = e[i];
    Token t;
    if (c == '*') {
      ++i;
      if (!el.tokens.empty() && el.tokens.back().kind == TokenKind::kStar) continue;
      t.kind = TokenKind::kStar;
    } else if (c == '?') {
      ++i;
      t.kind = TokenKind::kAnyOne;
    } else if (c == '\\') {
      ++i;
      if (!next_rune(t.literal)) return base::Error("pattern ends in an escape");
    } else if (c == '[') {
      ++i;
      t.kind = TokenKind::kClass;
      if (i < e.size() && (e[i] == '!' || e[i] == '^')) {
        t.negated = true;
        ++i;
      }
      bool first = true;
      for (;;) {
        if (i >= e.size()) return base::Error("unclosed class");
        if (e[i] == ']' && !first) {
          ++i;
          break;
        }
        first = false;
        char32_t lo = 0;
        if (e[i] == '\\') ++i;
        if (!next_rune(lo)) return base::Error("unclosed class");
        char32_t hi = lo;
        if (i + 1 < e.size() && e[i] == '-' && e[i + 1] != ']') {
          ++i;
          if (e[i] == '\\') ++i;
          if (!next_rune(hi)) return base::Error("unclosed class");
          if (hi < lo) return base::Error("class range out of order");
        }
        t.ranges.push_back({lo, hi});
      }
    } else {
      if (!next_rune(t.literal)) break;
    }
    el.tokens.push_back(std::move(t));
  }
  return el;
}

bool ClassHas(const Token& t, char32_t r) {
  bool in = false;
  for (const Range& range : t.ranges) {
    if (r >= range.lo && r <= range.hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

// One path element against one pattern element's tokens, with the usual star backtracking.
bool MatchTokens(const std::vector<Token>& tokens, std::string_view s) {
  size_t ti = 0, si = 0;
  size_t star_ti = std::string_view::npos, star_si = 0;
  while (si < s.size() || ti < tokens.size()) {
    if (ti < tokens.size()) {
      const Token& t = tokens[ti];
      if (t.kind == TokenKind::kStar) {
        star_ti = ti++;
        star_si = si;
        continue;
      }
      if (si < s.size()) {
        base::text::Rune r = base::text::DecodeRune(s.substr(si));
        bool ok = false;
        switch (t.kind) {
          case TokenKind::kLiteral:
            ok = r.value == t.literal;
            break;
          case TokenKind::kAnyOne:
            ok = true;
            break;
          case TokenKind::kClass:
            ok = ClassHas(t, r.value);
            break;
          case TokenKind::kStar:
            break;
        }
        if (ok) {
          ++ti;
          si += r.width;
          continue;
        }
      }
    }
    if (star_ti == std::string_view::npos || star_si >= s.size()) return false;
    // Let the last star take one more character and try again.
    star_si += base::text::DecodeRune(s.substr(star_si)).width;
    si = star_si;
    ti = star_ti + 1;
  }
  return true;
}

bool MatchElements(const Sequence& seq, size_t pi, const std::vector<std::string_view>& path,
                   size_t si) {
  while (pi < seq.size()) {
    const Element& el = seq[pi];
    if (el.any_levels) {
      // Collapse repeated "**" and try every number of spanned elements.
      while (pi + 1 < seq.size() && seq[pi + 1].any_levels) ++pi;
      if (pi + 1 == seq.size()) return true;
      for (size_t k = si; k <= path.size(); ++k) {
        if (MatchElements(seq, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size() || !MatchTokens(el.tokens, path[si])) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

void SplitPath(std::string_view p, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(start));
      return;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

struct Glob::Compiled {
  std::vector<Sequence> alternatives;
};

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  std::vector<std::string> expanded;
  if (auto st = Expand(pattern, expanded); !st) return st.error();
  auto compiled = std::make_shared<Compiled>();
  for (const std::string& alt : expanded) {
    Sequence seq;
    std::vector<std::string_view> parts;
    SplitPath(alt, parts);
    for (std::string_view part : parts) {
      auto el = ParseElement(part);
      if (!el) return el.error();
      seq.push_back(std::move(*el));
    }
    compiled->alternatives.push_back(std::move(seq));
  }
  Glob g;
  g.compiled_ = std::move(compiled);
  return g;
}

bool Glob::Match(std::string_view path) const {
  if (!compiled_) return false;
  // The elements of the path, in a buffer each task reuses.
  thread_local std::vector<std::string_view> parts;
  SplitPath(path, parts);
  for (const Sequence& seq : compiled_->alternatives) {
    if (MatchElements(seq, 0, parts, 0)) return true;
  }
  return false;
}

bool ValidGlob(std::string_view pattern) { return Glob::Compile(pattern).has_value(); }

bool GlobMatch(std::string_view pattern, std::string_view path) {
  // Rules are tested against every candidate file of a library with the same few patterns, so
  // each task keeps its compiled patterns (a pattern that does not parse is kept as one that
  // matches nothing). The cache is dropped whole when it grows past its bound.
  constexpr size_t kMaxCached = 256;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  thread_local std::unordered_map<std::string, std::optional<Glob>, Hash, std::equal_to<>> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    if (cache.size() >= kMaxCached) cache.clear();
    auto g = Glob::Compile(pattern);
    it = cache.emplace(std::string(pattern), g ? std::optional<Glob>(std::move(*g)) : std::nullopt)
             .first;
  }
  return it->second && it->second->Match(path);
}

}  // namespace salverin::api::rules
