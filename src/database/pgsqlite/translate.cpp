// Statement translation from PostgreSQL's dialect to SQLite's: the DISTINCT ON rewrite, the
// LATERAL pass and one left-to-right token pass.
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '$' || c == '.' || c == '"';
}
bool IsWordChar(char c) { return IsLetter(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using base::text::EqualFoldASCII;

// Trailing space, tab and newline removed.
std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The position just after the single-quoted literal starting at pos ("''" stays inside).
size_t SkipLiteral(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// ---------------------------------------------------------------------------------------------
// DISTINCT ON.

bool WordAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  if (pos > 0 && IsIdentChar(s[pos - 1])) return false;
  if (!EqualFoldASCII(s.substr(pos, word.size()), word)) return false;
  size_t after = pos + word.size();
  return after >= s.size() || !IsIdentChar(s[after]);
}

size_t CloseParen(std::string_view s, size_t pos) {
  int depth = 0;
  size_t i = pos;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') {
      i = SkipLiteral(s, i);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return s.size();
}

size_t FindTop(std::string_view s, size_t start, std::initializer_list<std::string_view> words) {
  int depth = 0;
  size_t i = start;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') {
      i = SkipLiteral(s, i);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ';' && depth == 0) {
      return i;
    } else if (depth == 0) {
      for (std::string_view w : words) {
        if (WordAt(s, i, w)) return i;
      }
    }
    ++i;
  }
  return s.size();
}

// The position of the first DISTINCT ON outside literals, or npos.
size_t FindDistinctOn(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'') {
      i = SkipLiteral(s, i);
      continue;
    }
    if (WordAt(s, i, "distinct")) {
      size_t j = i + 8;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n')) ++j;
      if (WordAt(s, j, "on")) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

size_t LastSelectBefore(std::string_view s, size_t i) {
  if (i < 6) return std::string_view::npos;
  for (size_t p = i - 6 + 1; p-- > 0;) {
    if (EqualFoldASCII(s.substr(p, 6), "select")) return p;
  }
  return std::string_view::npos;
}

size_t FindFold(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t p = 0; p + needle.size() <= s.size(); ++p) {
    if (EqualFoldASCII(s.substr(p, needle.size()), needle)) return p;
  }
  return std::string_view::npos;
}

// The items of a comma-separated list at parenthesis depth 0 (literals skipped), trimmed.
std::vector<std::string> SplitTop(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  size_t b = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\'') {
      i = SkipLiteral(s, i);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(base::text::TrimSpace(s.substr(b, i - b)));
      b = i + 1;
    }
    ++i;
  }
  out.emplace_back(base::text::TrimSpace(s.substr(b)));
  return out;
}

// One select item: its expression and the name of its result column ("" when the engine names
// it after the expression text).
struct SelectItem {
  std::string expr;
  std::string name;
  bool star = false;
};

SelectItem ParseItem(std::string_view item) {
  SelectItem it;
  it.expr = std::string(item);
  if (item == "*" || (item.size() > 2 && item.substr(item.size() - 2) == ".*")) {
    it.star = true;
    return it;
  }
  // A trailing alias: "expr AS name" or "expr name" after a ")", a literal or an identifier.
  size_t e = item.size();
  size_t b = e;
  while (b > 0 && (IsLetter(item[b - 1]) || IsDigit(item[b - 1]) || item[b - 1] == '_')) --b;
  if (b < e && b > 0 && IsBlank(item[b - 1]) && IsWordChar(item[b])) {
    std::string_view alias = item.substr(b);
    std::string_view before = TrimRightBlanks(item.substr(0, b));
    bool as = before.size() >= 3 && EqualFoldASCII(before.substr(before.size() - 2), "as") &&
              IsBlank(before[before.size() - 3]);
    if (as) {
      it.expr = std::string(base::text::TrimSpace(before.substr(0, before.size() - 2)));
      it.name = std::string(alias);
      return it;
    }
    char prev = before.empty() ? ' ' : before.back();
    static constexpr std::array<std::string_view, 9> kNotAlias = {
        "end", "and", "or", "not", "null", "true", "false", "desc", "asc"};
    bool keyword = false;
    for (std::string_view k : kNotAlias) keyword = keyword || EqualFoldASCII(alias, k);
    if (!keyword && (prev == ')' || prev == '\'' || IsIdentChar(prev))) {
      std::string_view last_word = before;
      size_t wb = last_word.size();
      while (wb > 0 && IsIdentChar(last_word[wb - 1])) --wb;
      bool op_word = false;
      for (std::string_view k : {"and", "or", "not", "is", "in", "like", "between", "distinct"}) {
        op_word = op_word || EqualFoldASCII(last_word.substr(wb), k);
      }
      if (!op_word) {
        it.expr = std::string(before);
        it.name = std::string(alias);
        return it;
      }
    }
  }
  // A plain or qualified column keeps the column's name.
  size_t i = 0;
  bool column = !item.empty() && IsWordChar(item[0]);
  for (; column && i < item.size(); ++i) {
    if (!(IsLetter(item[i]) || IsDigit(item[i]) || item[i] == '_' || item[i] == '.'))
      column = false;
  }
  if (column) {
    size_t dot = item.rfind('.');
    it.name = std::string(dot == std::string_view::npos ? item : item.substr(dot + 1));
  }
  return it;
}

// An ORDER BY term split into its expression and its direction words.
struct OrderTerm {
  std::string expr;
  std::string tail;  // " desc", " asc nulls last", ... (with its leading blank) or ""
};

OrderTerm SplitTerm(std::string_view term) {
  OrderTerm t;
  std::string_view rest = term;
  std::string tail;
  while (true) {
    std::string_view trimmed = TrimRightBlanks(rest);
    size_t b = trimmed.size();
    while (b > 0 && IsLetter(trimmed[b - 1])) --b;
    std::string_view w = trimmed.substr(b);
    bool dir = EqualFoldASCII(w, "asc") || EqualFoldASCII(w, "desc") ||
               EqualFoldASCII(w, "nulls") || EqualFoldASCII(w, "first") ||
               EqualFoldASCII(w, "last");
    if (!dir || b == 0 || !IsBlank(trimmed[b - 1])) break;
    tail = " " + std::string(w) + tail;
    rest = trimmed.substr(0, b);
  }
  t.expr = std::string(base::text::TrimSpace(rest));
  t.tail = tail;
  return t;
}

// A key or order term that names an output column by position or alias becomes the item's
// expression: the window and the grouping see input columns only.
std::string ResolveTerm(std::string_view term, const std::vector<SelectItem>& items) {
  OrderTerm t = SplitTerm(term);
  bool digits = !t.expr.empty();
  for (char c : t.expr) digits = digits && IsDigit(c);
  if (digits) {
    size_t n = std::stoul(t.expr.substr(0, 6));
    if (n >= 1 && n <= items.size() && !items[n - 1].star) return items[n - 1].expr + t.tail;
    return std::string(term);
  }
  for (const SelectItem& it : items) {
    if (!it.name.empty() && it.expr != it.name && EqualFoldASCII(it.name, t.expr)) {
      bool dotted = it.expr.find('.') != std::string::npos;
      bool same_column = dotted && EqualFoldASCII(it.expr.substr(it.expr.rfind('.') + 1), it.name);
      if (!same_column) return "(" + it.expr + ")" + t.tail;
    }
  }
  return std::string(term);
}

std::string JoinTerms(const std::vector<std::string>& terms) {
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += terms[i];
  }
  return out;
}

bool HasAggregateOrWindow(std::string_view s) {
  static constexpr std::array<std::string_view, 14> kAggs = {
      "count",     "sum",        "min",     "max",      "avg",          "array_agg", "json_agg",
      "jsonb_agg", "string_agg", "bool_or", "bool_and", "group_concat", "total",     "over"};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      i = SkipLiteral(s, i) - 1;
      continue;
    }
    for (std::string_view a : kAggs) {
      if (WordAt(s, i, a)) return true;
    }
  }
  return false;
}

bool EndsWithSetOperation(std::string_view s) {
  std::string_view t = TrimRightBlanks(s);
  for (std::string_view w : {"union all", "union", "except", "intersect", "union distinct"}) {
    if (t.size() >= w.size() && EqualFoldASCII(t.substr(t.size() - w.size()), w) &&
        (t.size() == w.size() || !IsIdentChar(t[t.size() - w.size() - 1]))) {
      return true;
    }
  }
  return false;
}

// One DISTINCT ON rewritten; false when there is none (or its form cannot be rewritten).
//
// The common shape, keys then one more ascending order term, becomes a GROUP BY whose min()
// picks the row (SQLite takes bare columns from the row holding the min or max); every other
// shape numbers the rows of each group with a window.
bool RewriteOneDistinctOn(std::string& text) {
  std::string_view s = text;
  size_t i = FindDistinctOn(s);
  if (i == std::string_view::npos) return false;
  size_t e = s.find('(', i);
  if (e == std::string_view::npos) return false;
  size_t f = CloseParen(s, e);
  if (f >= s.size()) return false;
  size_t h = f + 1;
  size_t l = FindTop(s, h, {"from"});
  size_t m = FindTop(s, l, {"union", "except", "intersect", "limit", "offset"});
  size_t o = FindTop(s, l, {"order"});
  std::string_view select_list = base::text::TrimSpace(s.substr(h, l - h));
  std::vector<SelectItem> items;
  for (const std::string& it : SplitTop(select_list)) items.push_back(ParseItem(it));

  std::vector<std::string> keys;
  for (const std::string& k : SplitTop(base::text::TrimSpace(s.substr(e + 1, f - e - 1)))) {
    keys.push_back(ResolveTerm(k, items));
  }
  std::vector<std::string> order;
  std::string_view body;
  bool has_order = o < m;
  if (has_order) {
    std::string_view ord = base::text::TrimSpace(s.substr(o, m - o));
    if (size_t by = FindFold(ord, "by"); by != std::string_view::npos) {
      ord = base::text::TrimSpace(ord.substr(by + 2));
    }
    for (const std::string& t : SplitTop(ord)) order.push_back(ResolveTerm(t, items));
    body = s.substr(l, o - l);
  } else {
    body = s.substr(l, m - l);
  }
  size_t start = LastSelectBefore(s, i);
  if (start == std::string_view::npos) start = i;
  bool in_set = EndsWithSetOperation(s.substr(0, start)) ||
                (m < s.size() &&
                 (WordAt(s, m, "union") || WordAt(s, m, "except") || WordAt(s, m, "intersect")));

  // The GROUP BY form: the order list is the keys, then one term whose first row is its
  // minimum (ascending, nulls last) or maximum (descending with nulls last).
  std::string picker;
  if (has_order && order.size() == keys.size() + 1 && !HasAggregateOrWindow(select_list) &&
      FindTop(body, 0, {"group", "having", "window"}) == body.size()) {
    bool prefix = true;
    for (size_t k = 0; k < keys.size() && prefix; ++k) {
      OrderTerm t = SplitTerm(order[k]);
      prefix =
          EqualFoldASCII(t.expr, keys[k]) && (t.tail.empty() || EqualFoldASCII(t.tail, " asc"));
    }
    OrderTerm last = SplitTerm(order.back());
    std::string tail = base::text::ToLowerASCII(last.tail);
    if (prefix && !last.expr.empty() && !HasAggregateOrWindow(last.expr)) {
      if (tail.empty() || tail == " asc" || tail == " nulls last" || tail == " asc nulls last") {
        picker = "min(" + last.expr + ")";
      } else if (tail == " desc nulls last") {
        picker = "max(" + last.expr + ")";
      }
    }
  }

  // The outer query lists the columns by name when every one has a name, so the helper column
  // stays inside (a set operation or a SELECT * around it then sees only the wanted ones).
  std::string inner = "SELECT ";
  std::vector<std::string> names;
  bool named = true;
  for (const SelectItem& it : items) named = named && (in_set || !it.name.empty());
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) inner += ", ";
    inner += items[k].expr;
    if (items[k].star) named = false;
    std::string name = items[k].name;
    if (in_set && name.empty()) name = fmt::format("pg_col_{}", k + 1);
    if (!name.empty() && (items[k].expr != items[k].name)) inner += " AS " + name;
    names.push_back(name);
  }
  std::string key_list = JoinTerms(keys);
  if (!picker.empty()) {
    inner += ", " + picker + " AS pg_distinct_on ";
    inner.append(TrimRightBlanks(body));
    inner += " GROUP BY " + key_list + " ORDER BY " + key_list;
  } else {
    inner += ", row_number() OVER (PARTITION BY " + key_list;
    if (has_order) inner += " ORDER BY " + JoinTerms(order);
    inner += ") AS pg_distinct_on ";
    inner.append(TrimRightBlanks(body));
    if (has_order) inner += " ORDER BY " + JoinTerms(order);
  }

  std::string out(s.substr(0, start));
  if (named) {
    out += "SELECT " + JoinTerms(names) + " FROM (";
  } else {
    out += "SELECT * FROM (";
  }
  out += inner;
  out += picker.empty() ? ") WHERE pg_distinct_on = 1 " : ") ";
  out.append(s.substr(m));
  text = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// LATERAL.

const RE2& LateralPattern() {
  static const RE2* re = new RE2(
      R"((?is)\blateral\s*\(\s*select\s+\w+(?:\.\w+)?(?:\s*,\s*\w+(?:\.\w+)?)*\s+from\s+(\w+)\s+where\s+((?:[^()]|\([^()]*\))+?)\s+order\s+by\s+((?:[^()]|\([^()]*\))+?)\s+limit\s+1\s*\)\s*(\w+)\s+on\s+true\b)");
  return *re;
}

// The same shape with a select list that renames its columns: the alias then names a
// subquery over the table that keeps the rowid.
const RE2& LateralListPattern() {
  static const RE2* re = new RE2(
      R"((?is)\blateral\s*\(\s*select\s+([\w\s,.]+?)\s+from\s+(\w+)\s+where\s+((?:[^()]|\([^()]*\))+?)\s+order\s+by\s+((?:[^()]|\([^()]*\))+?)\s+limit\s+1\s*\)\s*(\w+)\s+on\s+true\b)");
  return *re;
}

std::string RewriteLateral(std::string text) {
  if (FindFold(text, "lateral") == std::string::npos) return text;
  RE2::GlobalReplace(&text, LateralPattern(),
                     R"(\1 \4 ON \4.rowid = (SELECT rowid FROM \1 WHERE \2 ORDER BY \3 LIMIT 1))");
  RE2::GlobalReplace(&text, LateralListPattern(),
                     R"((SELECT \1, rowid AS pg_rowid FROM \2) \5 ON \5.pg_rowid = (SELECT rowid )"
                     R"(FROM \2 WHERE \3 ORDER BY \4 LIMIT 1))");
  return text;
}

// True when the word stands somewhere outside string literals.
bool HasWord(std::string_view s, std::string_view word) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      i = SkipLiteral(s, i);
      continue;
    }
    if (WordAt(s, i, word)) return true;
    ++i;
  }
  return false;
}

bool EndsWithWord(std::string_view s, std::string_view word) {
  std::string_view t = TrimRightBlanks(s);
  return t.size() >= word.size() && EqualFoldASCII(t.substr(t.size() - word.size()), word) &&
         (t.size() == word.size() || !IsIdentChar(t[t.size() - word.size() - 1]));
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// ---------------------------------------------------------------------------------------------
// Token pass.

constexpr std::array<std::string_view, 36> kLikeStopWords = {
    "and",    "or",        "then",   "when",      "else",   "end",   "order",  "group", "limit",
    "union",  "where",     "from",   "as",        "is",     "on",    "join",   "left",  "right",
    "inner",  "full",      "cross",  "natural",   "using",  "outer", "having", "for",   "fetch",
    "except", "intersect", "window", "returning", "offset", "asc",   "desc",   "nulls", "collate"};

// Words that end an ORDER BY list at its own depth.
constexpr std::array<std::string_view, 9> kOrderEnds = {
    "limit", "offset", "for", "union", "except", "intersect", "rows", "range", "groups"};

struct Rename {
  std::string_view from, to;
};
// json_agg is our own aggregate: PostgreSQL's gives NULL over no rows and keeps JSON values.
constexpr std::array<Rename, 10> kRenames = {{{"json_agg", "pg_json_agg"},
                                              {"jsonb_agg", "pg_json_agg"},
                                              {"json_build_object", "json_object"},
                                              {"jsonb_build_object", "json_object"},
                                              {"json_build_array", "json_array"},
                                              {"jsonb_build_array", "json_array"},
                                              {"to_jsonb", "to_jsonb"},
                                              {"to_json", "to_jsonb"},
                                              {"bool_or", "max"},
                                              {"bool_and", "min"}}};

// The start of the operand that ends t.
size_t OperandStart(std::string_view t) {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (t.empty()) return 0;
    char last = t.back();
    if (last == '\'') {
      size_t i = t.size() - 1;
      while (i > 0) {
        --i;
        if (t[i] == '\'') {
          if (i > 0 && t[i - 1] == '\'') {
            --i;
            continue;
          }
          return i;
        }
      }
      return 0;
    }
    if (last != ')') {
      size_t i = t.size();
      while (i > 0 && IsIdentChar(t[i - 1])) --i;
      return i;
    }
    // Matching "(" found backwards.
    int depth = 0;
    size_t p = t.size();
    bool found = false;
    while (p > 0) {
      --p;
      if (t[p] == ')') {
        ++depth;
      } else if (t[p] == '(') {
        if (--depth == 0) {
          found = true;
          break;
        }
      }
    }
    if (!found) return 0;
    size_t q = p;
    while (q > 0 && (t[q - 1] == ' ' || t[q - 1] == '\t' || t[q - 1] == '\n')) --q;
    size_t word_end = q;
    while (q > 0 && (IsLetter(t[q - 1]) || IsDigit(t[q - 1]) || t[q - 1] == '_' ||
                     t[q - 1] == '.' || t[q - 1] == '"')) {
      --q;
    }
    std::string_view word = t.substr(q, word_end - q);
    if (EqualFoldASCII(word, "filter") || EqualFoldASCII(word, "over")) {
      size_t r = q;
      while (r > 0 && (t[r - 1] == ' ' || t[r - 1] == '\t' || t[r - 1] == '\n')) --r;
      if (r > 0 && t[r - 1] == ')') {
        t = t.substr(0, r);
        continue;
      }
    }
    if (!word.empty() && word_end == p) return q;
    return p;
  }
  return 0;
}

bool IsColumnName(std::string_view x) {
  auto ident = [&](size_t& i) {
    if (i >= x.size() || !IsWordChar(x[i])) return false;
    ++i;
    while (i < x.size() && (IsWordChar(x[i]) || IsDigit(x[i]))) ++i;
    return true;
  };
  size_t i = 0;
  if (!ident(i)) return false;
  if (i == x.size()) return true;
  if (x[i] != '.') return false;
  ++i;
  return ident(i) && i == x.size();
}

// The text without the parentheses that enclose all of it.
std::string_view Unparen(std::string_view x) {
  x = base::text::TrimSpace(x);
  while (x.size() >= 2 && x.front() == '(' && CloseParen(x, 0) == x.size() - 1) {
    x = base::text::TrimSpace(x.substr(1, x.size() - 2));
  }
  return x;
}

// True when x is one call of the function fn (its whole text).
bool WholeCall(std::string_view x, std::string_view fn) {
  return x.size() > fn.size() + 1 && EqualFoldASCII(x.substr(0, fn.size()), fn) &&
         x[fn.size()] == '(' && CloseParen(x, fn.size()) == x.size() - 1;
}

// The arguments of a whole call (see WholeCall), split at their top-level commas.
std::vector<std::string> CallArgs(std::string_view x, std::string_view fn) {
  return SplitTop(x.substr(fn.size() + 1, x.size() - fn.size() - 2));
}

// The start of the CASE expression that the "end" ending t closes, or npos.
size_t CaseStart(std::string_view t) {
  std::vector<size_t> open;
  size_t last_case = std::string_view::npos;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '\'') {
      i = SkipLiteral(t, i);
      continue;
    }
    if (IsWordChar(t[i]) && (i == 0 || !IsIdentChar(t[i - 1]))) {
      size_t e = i;
      while (e < t.size() && IsIdentChar(t[e])) ++e;
      std::string_view w = t.substr(i, e - i);
      if (EqualFoldASCII(w, "case")) open.push_back(i);
      if (EqualFoldASCII(w, "end") && !open.empty()) {
        last_case = e == t.size() ? open.back() : std::string_view::npos;
        open.pop_back();
      }
      i = e;
      continue;
    }
    ++i;
  }
  return last_case;
}

// Words that cannot be a table's alias.
constexpr std::array<std::string_view, 30> kNotAliases = {
    "where",  "join",    "left",   "right",     "inner",  "outer",     "cross",  "full",
    "on",     "using",   "group",  "order",     "limit",  "natural",   "union",  "set",
    "window", "except",  "offset", "intersect", "having", "returning", "values", "default",
    "select", "lateral", "as",     "for",       "and",    "or"};

// True when the expression text is a comparison or a logical expression at its top level: its
// value is a boolean.
bool IsBoolExpr(std::string_view x) {
  x = Unparen(x);
  if (WholeCall(x, "pg_bool")) return true;
  int depth = 0;
  int cases = 0;
  for (size_t i = 0; i < x.size();) {
    char c = x[i];
    char next = i + 1 < x.size() ? x[i + 1] : '\0';
    char prev = i > 0 ? x[i - 1] : '\0';
    if (c == '\'') {
      i = SkipLiteral(x, i);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && IsWordChar(c) && (i == 0 || !IsIdentChar(prev))) {
      size_t e = i;
      while (e < x.size() && IsIdentChar(x[e])) ++e;
      std::string_view w = x.substr(i, e - i);
      if (EqualFoldASCII(w, "case")) ++cases;
      if (EqualFoldASCII(w, "end") && cases > 0) --cases;
      if (cases == 0) {
        for (std::string_view b : {"and", "or", "not", "is", "in", "like", "between", "exists",
                                   "regexp", "glob", "isnull", "notnull"}) {
          if (EqualFoldASCII(w, b)) return true;
        }
      }
      i = e;
      continue;
    }
    if (depth == 0 && cases == 0) {
      if (c == '=' && next != '>') return true;
      if (c == '!' && next == '=') return true;
      if (c == '<' && next != '<' && next != '@' && prev != '<') return true;
      if (c == '>' && prev != '-' && prev != '>' && next != '>' && prev != '@') return true;
    }
    ++i;
  }
  return false;
}

// The start of the operand ending t, a chain of JSON -> steps included.
size_t JsonOperandStart(std::string_view t) {
  size_t start = OperandStart(t);
  for (int guard = 0; guard < 1000 && start > 0; ++guard) {
    std::string_view before = TrimRightBlanks(t.substr(0, start));
    if (before.size() < 2 || before.substr(before.size() - 2) != "->") break;
    std::string_view left = TrimRightBlanks(before.substr(0, before.size() - 2));
    if (left.empty()) break;
    start = OperandStart(left);
  }
  return start;
}

// The kind of an array type by its element type ("text[]", "bigint[]", "varchar(20)[]").
ColumnKind ArrayKind(std::string_view type) {
  std::string_view elem = base::text::TrimSpace(type.substr(0, type.find('[')));
  elem = elem.substr(0, elem.find('('));
  for (std::string_view t :
       {"int", "int2", "int4", "int8", "integer", "bigint", "smallint", "real", "float", "float4",
        "float8", "double precision", "numeric", "decimal", "bool", "boolean"}) {
    if (base::text::TrimSpace(elem) == t) return ColumnKind::kArray;
  }
  return ColumnKind::kTextArray;
}

class Rewriter {
 public:
  Rewriter(std::string_view src, const Schema* schema, int nesting = 0,
           int* derived_budget = nullptr)
      : src_(src),
        schema_(schema),
        nesting_(nesting),
        derived_budget_(derived_budget ? derived_budget : &own_budget_) {
    out_.reserve(src.size() + 32);
    if (schema_) FindTables();
  }

  // The first form met that this layer refuses, or "".
  const std::string& Refusal() const { return refusal_; }

  std::string Run() {
    while (pos_ < src_.size()) {
      if (!jumps_.empty() && pos_ == jumps_.back().first) {
        pos_ = jumps_.back().second;
        jumps_.pop_back();
        continue;
      }
      FlushLike();
      char c = src_[pos_];
      char next = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
      if (c == '\'') {
        size_t end = SkipLiteral(src_, pos_);
        out_.append(src_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (c == '-' && next == '-') {
        size_t nl = src_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? src_.size() : nl;
      } else if (c == '-' && src_.substr(pos_, 3) == "->>" && JsonText()) {
        // Written as a call that gives PostgreSQL's text.
      } else if (c == '-' && next == '>') {
        out_ += "->";
        pos_ += 2;
        if (pos_ < src_.size() && src_[pos_] == '>') {
          out_ += '>';
          ++pos_;
        }
      } else if (c == '-') {
        MinusLiteral();
        if (!DateArithmetic()) {
          out_ += c;
          ++pos_;
        }
      } else if (c == '+') {
        if (!DateArithmetic()) {
          out_ += c;
          ++pos_;
        }
      } else if (c == '/') {
        SumDivision();
        out_ += c;
        ++pos_;
      } else if (c == ',' && InJsonArgs()) {
        FinishJsonArg();
        if (OrderActive()) FinishOrderKey();
        out_ += c;
        ++pos_;
        json_frames_.back().arg_start = out_.size();
      } else if ((c == '<' || c == '>' || c == '=' || (c == '!' && next == '=')) && Comparison()) {
        // The operator is written; a time or JSON operand may have been wrapped.
      } else if (c == '|' && next == '|') {
        if (TrimRightBlanks(out_).size() == json_cast_end_ && json_cast_end_ > 0) {
          Refuse(json_cast_kind_ + " ||" + ConcatHint());
        }
        out_ += "||";
        pos_ += 2;
      } else if (c == ',' && OrderActive()) {
        FinishOrderKey();
        out_ += c;
        ++pos_;
      } else if (c == ';') {
        if (OrderActive()) FinishOrderKey();
        order_depths_.clear();
        set_depth_ = std::string_view::npos;
        out_ += c;
        ++pos_;
      } else if (c == ':' && next == ':') {
        Cast();
      } else if ((c == '~' || (c == '!' && next == '~')) && LikeOperator()) {
        // Written as LIKE.
      } else if (c == '~' || (c == '!' && next == '~')) {
        RegexOperator();
      } else if (c == ']' && array_depth_ > 0) {
        out_ += ')';
        --array_depth_;
        ++pos_;
      } else if (c == '(') {
        closers_.push_back(")");
        select_lists_[closers_.size()] = false;
        out_ += '(';
        ++pos_;
      } else if (c == ')') {
        if (InJsonArgs()) {
          FinishJsonArg();
          json_frames_.pop_back();
        }
        if (OrderActive()) FinishOrderKey();
        order_depths_.erase(Depth());
        aggregate_depths_.erase(Depth());
        ordered_aggregates_.erase(Depth());
        aggregate_keys_.erase(Depth());
        if (closers_.empty()) {
          out_ += ')';
        } else {
          out_ += closers_.back();
          closers_.pop_back();
        }
        ++pos_;
      } else if ((pos_ == 0 || !IsIdentChar(src_[pos_ - 1])) && OrderEnd()) {
        // The sort key before this word got its NULLS order; the word is handled next round.
      } else if ((pos_ == 0 || !IsIdentChar(src_[pos_ - 1])) && Keyword()) {
        // The rule wrote its output and moved pos_.
      } else {
        out_ += c;
        ++pos_;
      }
    }
    FlushLike();
    if (OrderActive()) FinishOrderKey();
    return std::move(out_);
  }

 private:
  void Refuse(std::string message) {
    if (refusal_.empty()) refusal_ = std::move(message);
  }

  // -------------------------------------------------------------------------------------------
  // Column kinds.

  // The tables the statement names after FROM, JOIN, UPDATE and INTO, by their aliases.
  void FindTables() {
    for (size_t i = 0; i < src_.size();) {
      if (src_[i] == '\'') {
        i = SkipLiteral(src_, i);
        continue;
      }
      if (WordAt(src_, i, "with")) {
        i = WithQueries(i);
        continue;
      }
      if (!(WordAt(src_, i, "from") || WordAt(src_, i, "join") || WordAt(src_, i, "update") ||
            WordAt(src_, i, "into"))) {
        ++i;
        continue;
      }
      size_t p = IdentRun(i);
      while (true) {
        p = SkipBlanks(p);
        if (p < src_.size() && src_[p] == '(') {
          // A subquery in FROM: its result columns have the kinds of its select items. The scan
          // goes on inside it, for the tables it names.
          size_t close = CloseParen(src_, p);
          if (close >= src_.size()) break;
          size_t a = SkipBlanks(close + 1);
          if (auto as = Words(a, {"as"})) a = SkipBlanks(*as);
          size_t ae = IdentRun(a);
          if (ae > a && IsWordChar(src_[a])) {
            std::string alias = base::text::ToLowerASCII(src_.substr(a, ae - a));
            bool keyword = false;
            for (std::string_view k : kNotAliases) keyword = keyword || alias == k;
            if (!keyword) AddDerived(alias, src_.substr(p + 1, close - p - 1), {});
          }
          break;
        }
        size_t e = IdentRun(p);
        if (e == p || (e < src_.size() && src_[e] == '(')) break;
        std::string table = base::text::ToLowerASCII(src_.substr(p, e - p));
        std::erase(table, '"');  // "media_files" is media_files
        if (size_t dot = table.rfind('.'); dot != std::string::npos) table = table.substr(dot + 1);
        aliases_[table] = table;
        p = SkipBlanks(e);
        if (auto as = Words(p, {"as"})) p = SkipBlanks(*as);
        size_t ae = IdentRun(p);
        if (ae > p && IsWordChar(src_[p])) {
          std::string alias = base::text::ToLowerASCII(src_.substr(p, ae - p));
          bool keyword = false;
          for (std::string_view k : kNotAliases) keyword = keyword || alias == k;
          if (!keyword) {
            aliases_[alias] = table;
            p = SkipBlanks(ae);
          }
        }
        if (p < src_.size() && src_[p] == ',') {
          ++p;
          continue;
        }
        break;
      }
      i = std::max(p, i + 1);
    }
  }

  // The queries a WITH names ("name [(columns)] AS [NOT] [MATERIALIZED] (query)", comma
  // separated): their result columns by name. Returns where the scan goes on (inside the first
  // query, for the tables it names).
  size_t WithQueries(size_t i) {
    size_t p = SkipBlanks(IdentRun(i));
    if (auto r = Words(p, {"recursive"})) p = SkipBlanks(*r);
    size_t resume = i + 1;
    while (true) {
      size_t e = IdentRun(p);
      if (e == p || !IsWordChar(src_[p])) break;
      std::string name = base::text::ToLowerASCII(src_.substr(p, e - p));
      p = SkipBlanks(e);
      std::vector<std::string> names;
      if (p < src_.size() && src_[p] == '(') {
        size_t close = CloseParen(src_, p);
        if (close >= src_.size()) break;
        for (const std::string& n : SplitTop(src_.substr(p + 1, close - p - 1))) {
          names.push_back(base::text::ToLowerASCII(n));
        }
        p = SkipBlanks(close + 1);
      }
      auto as = Words(p, {"as"});
      if (!as) break;
      p = SkipBlanks(*as);
      if (auto n = Words(p, {"not"})) p = SkipBlanks(*n);
      if (auto m = Words(p, {"materialized"})) p = SkipBlanks(*m);
      if (p >= src_.size() || src_[p] != '(') break;
      size_t close = CloseParen(src_, p);
      if (close >= src_.size()) break;
      AddDerived(name, src_.substr(p + 1, close - p - 1), names);
      aliases_[name] = name;
      p = SkipBlanks(close + 1);
      if (p >= src_.size() || src_[p] != ',') break;
      p = SkipBlanks(p + 1);
    }
    return resume;
  }

  // Records the result columns of a subquery or WITH query under its name (columns: the names
  // the WITH gives, else the select items' own). Nesting is bounded: a deeper subquery's
  // columns stay unknown.
  void AddDerived(const std::string& name, std::string_view query, std::vector<std::string> names) {
    // One budget for the whole statement, its subqueries' own scans included.
    if (nesting_ >= 3 || *derived_budget_ <= 0) return;
    --*derived_budget_;
    std::string_view q = base::text::TrimSpace(query);
    auto sel = WordAt(q, 0, "select") ? std::optional<size_t>(6) : std::nullopt;
    if (!sel) return;
    Rewriter sub(q, schema_, nesting_ + 1, derived_budget_);
    size_t h = sub.SkipBlanks(*sel);
    if (auto d = sub.Words(h, {"distinct", "on", "("})) {
      h = SkipBlanks(q, CloseParen(q, *d - 1) + 1);
    } else if (auto d2 = sub.Words(h, {"distinct"})) {
      h = *d2;
    } else if (auto a = sub.Words(h, {"all"})) {
      h = *a;
    }
    size_t l =
        FindTop(q, h, {"from", "union", "except", "intersect", "where", "group", "order", "limit"});
    Derived d;
    size_t n = 0;
    for (const std::string& text : SplitTop(q.substr(h, l - h))) {
      SelectItem it = ParseItem(text);
      if (it.star) {
        d.star = true;
        ++n;
        // The columns of the subquery's own derived tables come through "*".
        for (const auto& [alias, inner] : sub.derived_) {
          for (const auto& [col, kind] : inner.cols) d.cols.emplace(col, kind);
        }
        continue;
      }
      std::string col = n < names.size() ? names[n] : base::text::ToLowerASCII(it.name);
      ++n;
      if (col.empty()) continue;
      ColumnKind k = sub.ExprKind(it.expr);
      if (k != ColumnKind::kOther) d.cols[col] = k;
    }
    aliases_[name] = name;
    derived_[name] = std::move(d);
  }

  static size_t SkipBlanks(std::string_view s, size_t p) {
    while (p < s.size() && IsBlank(s[p])) ++p;
    return p;
  }

  // The kind of an expression's value where it follows from a column's: a column (quoted or
  // not, in parentheses or not), COALESCE, NULLIF, GREATEST and LEAST of columns, a CASE whose
  // branches give columns; a cast to json, jsonb or an array; JSON built by a call, an array
  // aggregated or constructed. kOther for anything else.
  ColumnKind ExprKind(std::string_view x) const {
    x = Unparen(x);
    if (x.empty() || !schema_) return ColumnKind::kOther;
    if (x.find('"') != std::string_view::npos) {
      std::string bare;
      for (char c : x) {
        if (c != '"') bare += c;
      }
      if (IsColumnName(bare)) return KindOf(bare);
    }
    if (IsColumnName(x)) return KindOf(x);
    std::string lx = base::text::ToLowerASCII(x);
    if (size_t cast = lx.rfind("::"); cast != std::string::npos && cast > 0) {
      std::string_view type = base::text::TrimSpace(std::string_view(lx).substr(cast + 2));
      bool plain = !type.empty();
      for (char c : type) plain = plain && (IsWordChar(c) || IsDigit(c) || c == '[' || c == ']');
      if (plain && type.ends_with("[]")) return ArrayKind(type);
      if (plain && (type == "json" || type == "jsonb")) return ColumnKind::kJson;
      if (plain) return ColumnKind::kOther;
    }
    for (std::string_view fn :
         {"pg_jsonb", "to_jsonb", "to_json", "json_object", "json_array", "json_build_object",
          "jsonb_build_object", "json_build_array", "jsonb_build_array", "json_agg", "jsonb_agg",
          "pg_json_agg", "jsonb_set", "jsonb_concat"}) {
      if (WholeCall(x, fn)) return ColumnKind::kJson;
    }
    for (std::string_view fn : {"array_agg", "pg_array", "array_remove", "array_append"}) {
      if (WholeCall(x, fn)) return ColumnKind::kArray;
    }
    if (lx.starts_with("array[") && lx.ends_with("]")) return ColumnKind::kArray;
    std::vector<std::string> parts;
    for (std::string_view fn : {"coalesce", "nullif", "greatest", "least"}) {
      if (WholeCall(x, fn)) {
        parts = CallArgs(x, fn);
        if (fn == "nullif" && parts.size() > 1) parts.resize(1);
      }
    }
    if (parts.empty() && WordAt(x, 0, "case") && x.size() > 3 && WordAt(x, x.size() - 3, "end")) {
      parts = CaseBranches(x);
    }
    std::optional<ColumnKind> kind;
    for (const std::string& part : parts) {
      ColumnKind k = ExprKind(part);
      if (k == ColumnKind::kOther) continue;
      if (kind && *kind != k) return ColumnKind::kOther;
      kind = k;
    }
    return kind.value_or(ColumnKind::kOther);
  }

  // The THEN and ELSE expressions of a whole CASE expression.
  static std::vector<std::string> CaseBranches(std::string_view x) {
    std::vector<std::string> out;
    int depth = 0, cases = 0;
    size_t branch = std::string_view::npos;
    auto close = [&](size_t at) {
      if (branch != std::string_view::npos) {
        out.emplace_back(base::text::TrimSpace(x.substr(branch, at - branch)));
      }
      branch = std::string_view::npos;
    };
    for (size_t i = 0; i < x.size();) {
      char c = x[i];
      if (c == '\'') {
        i = SkipLiteral(x, i);
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && IsWordChar(c) && (i == 0 || !IsIdentChar(x[i - 1]))) {
        if (WordAt(x, i, "case")) {
          ++cases;
        } else if (WordAt(x, i, "end")) {
          if (--cases == 0) close(i);
        } else if (cases == 1 && (WordAt(x, i, "when") || WordAt(x, i, "else"))) {
          close(i);
          if (WordAt(x, i, "else")) branch = i + 4;
        } else if (cases == 1 && WordAt(x, i, "then")) {
          branch = i + 4;
        }
        size_t e = i;
        while (e < x.size() && IsIdentChar(x[e])) ++e;
        i = e;
        continue;
      }
      ++i;
    }
    return out;
  }

  // The kind of a column reference (plain or qualified); kOther for any other expression.
  ColumnKind KindOf(std::string_view x) const {
    if (!schema_ || !IsColumnName(x)) return ColumnKind::kOther;
    std::string name = base::text::ToLowerASCII(x);
    std::string qual;
    if (size_t dot = name.find('.'); dot != std::string::npos) {
      qual = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    if (!qual.empty()) {
      if (auto a = aliases_.find(qual); a != aliases_.end()) {
        if (auto d = derived_.find(a->second); d != derived_.end()) {
          auto c = d->second.cols.find(name);
          if (c != d->second.cols.end()) return c->second;
          if (!d->second.star) return ColumnKind::kOther;
        } else if (auto t = schema_->tables.find(a->second); t != schema_->tables.end()) {
          auto c = t->second.find(name);
          return c == t->second.end() ? ColumnKind::kOther : c->second;
        }
      }
    } else {
      std::optional<ColumnKind> found;
      bool mixed = false;
      for (const auto& [alias, table] : aliases_) {
        if (auto d = derived_.find(table); d != derived_.end()) {
          auto c = d->second.cols.find(name);
          if (c == d->second.cols.end()) continue;
          if (found && *found != c->second) mixed = true;
          found = c->second;
          continue;
        }
        auto t = schema_->tables.find(table);
        if (t == schema_->tables.end()) continue;
        auto c = t->second.find(name);
        if (c == t->second.end()) continue;
        if (found && *found != c->second) mixed = true;
        found = c->second;
      }
      if (mixed) return ColumnKind::kMixed;
      if (found) return *found;
    }
    auto c = schema_->columns.find(name);
    return c == schema_->columns.end() ? ColumnKind::kOther : c->second;
  }

  // True when the column reference can never be NULL.
  bool NotNull(std::string_view x) const {
    if (!schema_ || !IsColumnName(x)) return false;
    std::string name = base::text::ToLowerASCII(x);
    if (size_t dot = name.find('.'); dot != std::string::npos) {
      auto a = aliases_.find(name.substr(0, dot));
      name = name.substr(dot + 1);
      if (a == aliases_.end()) return false;
      auto t = schema_->not_null.find(a->second);
      if (t == schema_->not_null.end()) return false;
      auto c = t->second.find(name);
      return c != t->second.end() && c->second;
    }
    bool any = false;
    for (const auto& [alias, table] : aliases_) {
      auto t = schema_->not_null.find(table);
      if (t == schema_->not_null.end()) continue;
      auto c = t->second.find(name);
      if (c == t->second.end()) continue;
      if (!c->second) return false;
      any = true;
    }
    return any;
  }

  void RefuseMixed(std::string_view x, std::string_view use) {
    Refuse(
        fmt::format("{} of column {}, whose type differs between tables (qualify it with its "
                    "table)",
                    use, x));
  }

  // -------------------------------------------------------------------------------------------
  // Points in time. A stored point in time is PostgreSQL's timestamp with time zone; AT TIME ZONE
  // turns one into a wall-clock time (a timestamp without time zone), and AT TIME ZONE of a
  // wall-clock time turns it back. Both are nanoseconds here, so the translation follows which
  // of the two an expression is.

  // True when x (output text) is a wall-clock time: AT TIME ZONE of a point in time, a cast to
  // timestamp without time zone, or date_trunc of either.
  bool IsLocalTime(std::string_view x) const {
    x = Unparen(x);
    if (WholeCall(x, "pg_at_tz")) return true;
    if (local_casts_.count(std::string(x))) return true;
    if (WholeCall(x, "date_trunc")) {
      std::vector<std::string> args = CallArgs(x, "date_trunc");
      return args.size() == 2 && IsLocalTime(args[1]);
    }
    return false;
  }

  // False when x (output text) cannot hold a double precision value: a column of another type,
  // a parameter, a literal.
  bool MayBeFloat(std::string_view x) const {
    if (IsColumnName(x)) {
      std::string lx = base::text::ToLowerASCII(x);
      return KindOf(x) == ColumnKind::kFloat && lx != "null";
    }
    if (IsValueToken(x)) return false;
    bool digits = !x.empty();
    for (char c : x) digits = digits && (IsDigit(c) || c == '-');
    return !digits;
  }

  // True when x (output text) is a point in time (timestamp with time zone).
  bool IsTimeValue(std::string_view x) const {
    x = Unparen(x);
    if (IsLocalTime(x)) return false;
    if (WholeCall(x, "pg_ts") || WholeCall(x, "pg_from_tz") || WholeCall(x, "date_trunc") ||
        EqualFoldASCII(x, "now()")) {
      return true;
    }
    return KindOf(x) == ColumnKind::kTimestamp;
  }

  // -------------------------------------------------------------------------------------------
  // JSON values.

  struct JsonFrame {
    size_t depth;      // the depth of the function's own parentheses
    size_t arg_start;  // where the current argument starts in out_
    int array_depth;   // ARRAY[ ] constructors open at the call
    int index = 0;
    bool pairs = false;  // key, value, key, value: only the values are JSON
  };

  bool InJsonArgs() const {
    return !json_frames_.empty() && json_frames_.back().depth == Depth() &&
           json_frames_.back().array_depth == array_depth_;
  }

  void OpenJsonArgs(bool pairs) {
    json_frames_.push_back({Depth(), out_.size(), array_depth_, 0, pairs});
  }

  // The argument just written becomes the JSON value PostgreSQL would put there: booleans as
  // true and false, JSON columns as JSON, arrays as JSON arrays, points in time as their text.
  void FinishJsonArg() {
    JsonFrame& f = json_frames_.back();
    bool key = f.pairs && f.index % 2 == 0;
    ++f.index;
    if (key || f.arg_start > out_.size()) return;
    std::string_view arg = std::string_view(out_).substr(f.arg_start);
    size_t lead = 0;
    while (lead < arg.size() && IsBlank(arg[lead])) ++lead;
    std::string_view body = TrimRightBlanks(arg.substr(lead));
    if (body.empty()) return;
    size_t body_start = f.arg_start + lead;
    std::string wrapped;
    if (array_cast_.start == body_start && array_cast_.end == body_start + body.size()) {
      wrapped = std::string(array_cast_.kind == ColumnKind::kArray ? "pg_array_json_value("
                                                                   : "pg_text_array_json(") +
                std::string(body) + ")";
    } else {
      wrapped = JsonValue(body);
    }
    if (wrapped.empty()) return;
    std::string tail = out_.substr(body_start + body.size());
    out_.resize(body_start);
    out_ += wrapped;
    out_ += tail;
  }

  std::string JsonValue(std::string_view body) {
    std::string x(body);
    std::string lx = base::text::ToLowerASCII(x);
    if (lx == "true" || lx == "false" || IsBoolExpr(x)) return "pg_bool_json(" + x + ")";
    bool whole = OperandStart(x) == 0 && x.back() == ')';
    if (whole && StartsWithFold(x, "pg_array(")) return "pg_array_values(" + x + ")";
    if (IsLocalTime(x)) return "pg_local_json(" + x + ")";
    if (IsTimeValue(x)) return "pg_ts_json(" + x + ")";
    if (whole && x.starts_with("pg_date(")) return "pg_date_text(" + x + ")";
    ColumnKind kind = KindOf(x);
    if (kind == ColumnKind::kOther) kind = ExprKind(x);
    switch (kind) {
      case ColumnKind::kBool:
        return "pg_bool_json(" + x + ")";
      case ColumnKind::kJson:
        return "json(" + x + ")";
      case ColumnKind::kArray:
        return "pg_array_json_value(" + x + ")";
      case ColumnKind::kTextArray:
        return "pg_text_array_json(" + x + ")";
      case ColumnKind::kDate:
        return "pg_date_text(" + x + ")";
      case ColumnKind::kMixed:
        RefuseMixed(x, "a JSON value");
        return "";
      default:
        return "";
    }
  }

  // "a ->> k": PostgreSQL's text of the member (true stays "true", a number its text).
  bool JsonText() {
    size_t p = SkipBlanks(pos_ + 3);
    if (p >= src_.size()) return false;
    size_t e = p;
    if (src_[p] == '\'') {
      e = SkipLiteral(src_, p);
    } else if (src_[p] == '$' || IsDigit(src_[p]) || IsWordChar(src_[p])) {
      e = IdentRun(p);
      if (e < src_.size() && src_[e] == '(') return false;
    }
    if (e == p) return false;
    std::string_view trimmed = TrimRightBlanks(out_);
    size_t start = JsonOperandStart(trimmed);
    if (start >= trimmed.size()) return false;
    std::string x(trimmed.substr(start));
    out_.resize(start);
    out_ += "pg_json_text(" + x + " -> ";
    out_.append(src_.substr(p, e - p));
    out_ += ')';
    pos_ = e;
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // Comparisons, arithmetic.

  // The end of a string literal or parameter at p, or npos.
  size_t ValueTokenEnd(size_t p) const {
    if (p >= src_.size()) return std::string_view::npos;
    if (src_[p] == '\'') return SkipLiteral(src_, p);
    if (src_[p] == '$') {
      size_t e = p + 1;
      while (e < src_.size() && IsDigit(src_[e])) ++e;
      if (e > p + 1 && (e >= src_.size() || !IsIdentChar(src_[e]))) return e;
    }
    return std::string_view::npos;
  }

  static bool IsValueToken(std::string_view x) {
    if (x.size() >= 2 && x.front() == '\'' && x.back() == '\'') return true;
    if (x.size() < 2 || x[0] != '$') return false;
    for (size_t i = 1; i < x.size(); ++i) {
      if (!IsDigit(x[i])) return false;
    }
    return true;
  }

  // A comparison of a point-in-time column with a text literal or parameter reads the text as
  // a point in time; one of a JSON column with a literal or parameter compares JSON values.
  bool Comparison() {
    std::string_view rest = src_.substr(pos_);
    for (std::string_view no : {"=>", "<<", ">>", "<@", "@>"}) {
      if (rest.starts_with(no)) return false;
    }
    if (pos_ > 0 && (src_[pos_ - 1] == '-' || src_[pos_ - 1] == '@' || src_[pos_ - 1] == '#')) {
      return false;
    }
    std::string_view op;
    for (std::string_view o : {"<=", ">=", "<>", "!=", "=", "<", ">"}) {
      if (rest.starts_with(o)) {
        op = o;
        break;
      }
    }
    if (op.empty() || !schema_) return false;
    std::string_view left_all = TrimRightBlanks(out_);
    size_t ls = OperandStart(left_all);
    std::string left(left_all.substr(ls));
    size_t after = pos_ + op.size();
    size_t p = SkipBlanks(after);
    size_t te = ValueTokenEnd(p);
    bool cast_follows = te != std::string_view::npos && src_.substr(SkipBlanks(te), 2) == "::";
    ColumnKind lk = KindOf(left);
    if (lk == ColumnKind::kMixed && te != std::string_view::npos) {
      RefuseMixed(left, "a comparison");
    }
    if (te != std::string_view::npos && !cast_follows) {
      std::string token(src_.substr(p, te - p));
      if (lk == ColumnKind::kTimestamp) {
        out_.append(op);
        out_.append(src_.substr(after, p - after));
        out_ += "pg_ts(" + token + ")";
        pos_ = te;
        return true;
      }
      // In an UPDATE's SET list "=" assigns.
      bool assigns = set_depth_ == Depth() && op == "=";
      if (lk == ColumnKind::kJson && !assigns && (op == "=" || op == "<>" || op == "!=")) {
        out_.resize(ls);
        out_ += (op == "=" ? "pg_jsonb_eq(" : "NOT pg_jsonb_eq(") + left + ", " + token + ")";
        pos_ = te;
        return true;
      }
    }
    if (IsValueToken(left)) {
      size_t ie = IdentRun(p);
      std::string_view name = src_.substr(p, ie - p);
      bool plain = ie > p && (ie >= src_.size() || (src_[ie] != '(' && src_[ie] != ':'));
      if (plain && IsColumnName(name) && KindOf(name) == ColumnKind::kTimestamp) {
        std::string blanks = out_.substr(left_all.size());
        out_.resize(ls);
        out_ += "pg_ts(" + left + ")" + blanks;
      }
    }
    out_.append(op);
    pos_ = after;
    return true;
  }

  // A date plus or minus a number of days stays a date; the days are counted in nanoseconds.
  bool DateArithmetic() {
    std::string_view left_all = TrimRightBlanks(out_);
    if (left_all.empty()) return false;
    size_t ls = OperandStart(left_all);
    std::string left(left_all.substr(ls));
    bool call = OperandStart(left) == 0 && !left.empty() && left.back() == ')';
    bool date = (call && left.starts_with("pg_date(")) || KindOf(left) == ColumnKind::kDate;
    if (!date) return false;
    const char* kDateDiff =
        "subtracting one date from another (compare them, or subtract their epochs)";
    size_t p = SkipBlanks(pos_ + 1);
    if (src_[pos_] == '-' && (Words(p, {"current_date"}) || src_.substr(p, 1) == "'")) {
      Refuse(kDateDiff);
      return false;
    }
    // The other operand: a date (refused), or a number of days (a literal or a parameter).
    size_t run = IdentRun(p);
    size_t after_run = SkipBlanks(run);
    if (run > p && src_.substr(after_run, 2) == "::") {
      size_t t = SkipBlanks(after_run + 2);
      if (Words(t, {"date"}) || Words(t, {"timestamp"}) || Words(t, {"timestamptz"})) {
        Refuse(kDateDiff);
        return false;
      }
      if (!(Words(t, {"int"}) || Words(t, {"integer"}) || Words(t, {"bigint"}) ||
            Words(t, {"int4"}) || Words(t, {"int8"}))) {
        return false;
      }
    }
    size_t e = p;
    while (e < src_.size() && (IsDigit(src_[e]) || (e == p && src_[e] == '$'))) ++e;
    if (e == p || (e < src_.size() && IsIdentChar(src_[e]))) return false;
    if (KindOf(left) == ColumnKind::kDate) {
      out_.resize(ls);
      out_ += "pg_date(" + left + ")";
    }
    out_ += src_[pos_];
    out_.append(src_.substr(pos_ + 1, p - pos_ - 1));
    if (p == pos_ + 1) out_ += ' ';
    out_ += "86400000000000 * ";
    pos_ = p;
    return true;
  }

  // PostgreSQL's sum of an integer column is numeric, so a division with a sum on either side
  // divides exactly, where SQLite's would divide integers. Numeric is REAL here: " * 1.0" before
  // the "/" makes the division a REAL one (same precedence, left to right, so nothing else moves).
  void SumDivision() {
    auto sum_of_float = [&](std::string_view arg) {
      return KindOf(base::text::TrimSpace(arg)) == ColumnKind::kFloat;
    };
    std::string_view left_all = TrimRightBlanks(out_);
    size_t ls = OperandStart(left_all);
    std::string_view left = left_all.substr(ls);
    bool real = StartsWithFold(left, "sum(") && OperandStart(left) == 0 && left.back() == ')' &&
                !sum_of_float(left.substr(4, left.size() - 5));
    size_t p = SkipBlanks(pos_ + 1);
    if (auto e = Words(p, {"sum", "("}); e && !real) {
      size_t open = *e - 1;
      size_t close = CloseParen(src_, open);
      real = close < src_.size() && !sum_of_float(src_.substr(open + 1, close - open - 1));
    }
    if (real) out_.insert(left_all.size(), " * 1.0");
  }

  std::string ConcatHint() const {
    return json_cast_kind_ == "jsonb" || json_cast_kind_ == "json"
               ? " (call jsonb_concat)"
               : " (build the array with array_append or a subquery)";
  }

  // "x - 'text'": PostgreSQL reads the literal as the other operand's type (a jsonb key, an
  // interval); here it would become the number 0 and the result would be silently wrong.
  void MinusLiteral() {
    size_t p = pos_ + 1;
    while (p < src_.size() && IsBlank(src_[p])) ++p;
    if (p >= src_.size() || src_[p] != '\'') return;
    size_t end = SkipLiteral(src_, p);
    while (end < src_.size() && IsBlank(src_[end])) ++end;
    if (src_.substr(end, 2) == "::") return;
    Refuse(
        "subtracting a text literal (jsonb - 'key', a time minus a text; use json_remove, or "
        "cast the literal as in interval '1 day')");
  }

  bool OrderActive() const { return order_depths_.count(Depth()) > 0; }

  // PostgreSQL sorts NULLs last ascending and first descending; SQLite the other way round.
  // Every sort key that names no NULLS order gets PostgreSQL's.
  void FinishOrderKey() {
    std::string_view t = TrimRightBlanks(out_);
    size_t keep = t.size();
    size_t b = t.size();
    while (b > 0 && IsLetter(t[b - 1])) --b;
    std::string_view w = t.substr(b);
    size_t b2 = b;
    while (b2 > 0 && IsBlank(t[b2 - 1])) --b2;
    size_t b3 = b2;
    while (b3 > 0 && IsLetter(t[b3 - 1])) --b3;
    std::string_view w2 = t.substr(b3, b2 - b3);
    if ((EqualFoldASCII(w, "first") || EqualFoldASCII(w, "last")) && EqualFoldASCII(w2, "nulls"))
      return;
    if (keep == 0 || (EqualFoldASCII(w, "by") && EqualFoldASCII(w2, "order"))) return;
    // A key that is a column which never holds NULL keeps its plain order (an index serves it).
    std::string_view key =
        (EqualFoldASCII(w, "asc") || EqualFoldASCII(w, "desc")) && b > 0 && IsBlank(t[b - 1])
            ? TrimRightBlanks(t.substr(0, b))
            : t;
    size_t ks = OperandStart(key);
    std::string_view before_key = TrimRightBlanks(key.substr(0, ks));
    if ((before_key.ends_with(",") || EndsWithWord(before_key, "by")) && NotNull(key.substr(ks))) {
      return;
    }
    std::string tail(out_.substr(keep));
    out_.resize(keep);
    out_ += EqualFoldASCII(w, "desc") ? " NULLS FIRST" : " NULLS LAST";
    out_ += tail;
  }

  bool OrderEnd() {
    if (!OrderActive() || !IsWordChar(src_[pos_])) return false;
    for (std::string_view w : kOrderEnds) {
      if (Words(pos_, {w})) {
        FinishOrderKey();
        order_depths_.erase(Depth());
        return false;
      }
    }
    return false;
  }

  void FlushLike() {
    // A LIKE inside another's right operand ends first: the latest queued end that is due is
    // written first.
    for (size_t k = like_ends_.size(); k-- > 0;) {
      if (pos_ < like_ends_[k].end) continue;
      if (like_ends_[k].close) out_ += ')';
      if (like_ends_[k].escape) out_ += " ESCAPE '\\'";
      like_ends_.erase(like_ends_.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }

  // The end of the words matched at `at`, or nothing.
  std::optional<size_t> Words(size_t at, std::initializer_list<std::string_view> words) const {
    size_t p = at;
    bool prev_wordish = false;
    bool first = true;
    for (std::string_view w : words) {
      bool wordish = IsWordChar(w[0]);
      if (!first) {
        size_t q = p;
        while (q < src_.size() && IsBlank(src_[q])) ++q;
        if (prev_wordish && wordish && q == p) return std::nullopt;
        p = q;
      }
      if (src_.size() - p < w.size() || !EqualFoldASCII(src_.substr(p, w.size()), w)) {
        return std::nullopt;
      }
      p += w.size();
      if (wordish && p < src_.size() && IsIdentChar(src_[p])) return std::nullopt;
      prev_wordish = wordish;
      first = false;
    }
    return p;
  }

  size_t SkipSpaces(size_t p) const {
    while (p < src_.size() && src_[p] == ' ') ++p;
    return p;
  }

  size_t SkipBlanks(size_t p) const {
    while (p < src_.size() && IsBlank(src_[p])) ++p;
    return p;
  }

  size_t IdentRun(size_t p) const {
    while (p < src_.size() && IsIdentChar(src_[p])) ++p;
    return p;
  }

  size_t Depth() const { return closers_.size(); }

  bool Keyword() {
    char c = src_[pos_];
    if (!IsWordChar(c)) return false;
    if (auto e = Words(pos_, {"select"})) {
      out_.append(src_.substr(pos_, *e - pos_));
      select_lists_[Depth()] = true;
      pos_ = *e;
      return true;
    }
    if (auto e = Words(pos_, {"set"})) {
      out_.append(src_.substr(pos_, *e - pos_));
      set_depth_ = Depth();
      pos_ = *e;
      return true;
    }
    if (set_depth_ == Depth() &&
        (Words(pos_, {"where"}) || Words(pos_, {"returning"}) || Words(pos_, {"from"}))) {
      set_depth_ = std::string_view::npos;
    }
    if (auto e = Words(pos_, {"from"})) {
      out_.append(src_.substr(pos_, *e - pos_));
      select_lists_[Depth()] = false;
      pos_ = *e;
      return true;
    }
    if (aggregate_keys_.count(Depth())) {
      // The sort keys of an ordered aggregate carry their directions in its first argument.
      for (std::initializer_list<std::string_view> words :
           {std::initializer_list<std::string_view>{"nulls", "first"},
            {"nulls", "last"},
            {"asc"},
            {"desc"}}) {
        if (auto e = Words(pos_, words)) {
          out_.resize(TrimRightBlanks(out_).size());
          pos_ = *e;
          return true;
        }
      }
    }
    if (auto e = Words(pos_, {"order", "by"})) {
      if (ordered_aggregates_.count(Depth())) {
        if (InJsonArgs()) {
          FinishJsonArg();
          json_frames_.pop_back();
        }
        out_.resize(TrimRightBlanks(out_).size());
        out_ += ", ";
        aggregate_keys_.insert(Depth());
        pos_ = SkipBlanks(*e);
        return true;
      }
      if (aggregate_depths_.count(Depth())) {
        Refuse("ORDER BY inside a call of this aggregate (json_agg and array_agg take one)");
      }
      if (OrderActive()) FinishOrderKey();
      out_.append(src_.substr(pos_, *e - pos_));
      order_depths_.insert(Depth());
      pos_ = *e;
      return true;
    }
    if (auto e = Words(pos_, {"between"}); e && schema_) {
      // BETWEEN bounds of a point-in-time column are read as points in time.
      std::string_view left_all = TrimRightBlanks(out_);
      std::string_view left = left_all.substr(OperandStart(left_all));
      if (KindOf(left) == ColumnKind::kTimestamp) {
        out_.append(src_.substr(pos_, *e - pos_));
        pos_ = *e;
        for (int bound = 0; bound < 2; ++bound) {
          size_t p = SkipBlanks(pos_);
          size_t te = ValueTokenEnd(p);
          if (te == std::string_view::npos || src_.substr(SkipBlanks(te), 2) == "::") break;
          out_.append(src_.substr(pos_, p - pos_));
          out_ += "pg_ts(";
          out_.append(src_.substr(p, te - p));
          out_ += ')';
          pos_ = te;
          if (bound == 0) {
            size_t q = SkipBlanks(pos_);
            auto a = Words(q, {"and"});
            if (!a) break;
            out_.append(src_.substr(pos_, *a - pos_));
            pos_ = *a;
          }
        }
        return true;
      }
    }
    if (auto e = Words(pos_, {"current_timestamp"})) {
      out_ += "now()";
      pos_ = *e;
      return true;
    }
    if (auto e = Words(pos_, {"current_date"})) {
      out_ += "pg_date(now())";
      pos_ = *e;
      return true;
    }
    // json_agg(x ORDER BY y), array_agg(x ORDER BY y): SQLite's grammar has no ORDER BY inside
    // a call, so an aggregate of our own sorts the rows of each group.
    for (std::string_view agg : {"json_agg", "jsonb_agg", "array_agg"}) {
      auto e = Words(pos_, {agg, "("});
      if (!e) continue;
      std::optional<std::string> dirs = AggregateOrder(*e - 1);
      if (!dirs) break;
      if (Words(SkipBlanks(*e), {"distinct"})) {
        Refuse("DISTINCT together with ORDER BY inside an aggregate call");
        break;
      }
      bool json = agg != "array_agg";
      out_ += fmt::format("pg_ordered('{} {}', ", json ? "json_agg" : "array_agg", *dirs);
      closers_.push_back(")");
      select_lists_[Depth()] = false;
      aggregate_depths_.insert(Depth());
      ordered_aggregates_.insert(Depth());
      if (json) OpenJsonArgs(false);
      pos_ = *e;
      return true;
    }
    for (std::string_view agg : {"array_agg", "string_agg"}) {
      if (auto e = Words(pos_, {agg, "("})) {
        out_.append(src_.substr(pos_, *e - pos_));
        closers_.push_back(")");
        select_lists_[Depth()] = false;
        aggregate_depths_.insert(Depth());
        pos_ = *e;
        return true;
      }
    }
    bool fold = false;
    std::optional<size_t> e = Words(pos_, {"ilike"});
    if (e) {
      fold = true;
    } else {
      e = Words(pos_, {"like"});
    }
    if (e) {
      StartLike(*e, fold);
      return true;
    }
    if (auto e3 = Words(pos_, {"for", "update", "of"})) {
      size_t p = SkipSpaces(*e3);
      size_t name_end = IdentRun(p);
      if (name_end > p) {
        size_t q = SkipSpaces(name_end);
        if (auto sl = Words(q, {"skip", "locked"})) {
          pos_ = *sl;
        } else {
          pos_ = name_end;
        }
        return true;
      }
    }
    if (auto e4 = Words(pos_, {"for", "update", "skip", "locked"})) {
      pos_ = *e4;
      return true;
    }
    if (auto e5 = Words(pos_, {"for", "update"})) {
      pos_ = *e5;
      return true;
    }
    if (auto e6 = Words(pos_, {"extract", "(", "epoch", "from"})) {
      out_ += "pg_epoch(";
      closers_.push_back(")");
      pos_ = *e6;
      return true;
    }
    if (auto e7 = Words(pos_, {"extract", "("})) {
      size_t p = SkipBlanks(*e7);
      size_t name_end = IdentRun(p);
      if (name_end > p) {
        size_t q = SkipBlanks(name_end);
        if (auto f = Words(q, {"from"})) {
          out_ += "pg_extract('" + base::text::ToLowerASCII(src_.substr(p, name_end - p)) + "', ";
          closers_.push_back(")");
          pos_ = *f;
          return true;
        }
      }
    }
    if (auto e8 = Words(pos_, {"make_interval", "("})) {
      size_t p = SkipBlanks(*e8);
      size_t name_end = IdentRun(p);
      if (name_end > p) {
        size_t q = SkipBlanks(name_end);
        if (auto f = Words(q, {"=>"})) {
          out_ +=
              "pg_make_interval('" + base::text::ToLowerASCII(src_.substr(p, name_end - p)) + "', ";
          closers_.push_back(")");
          pos_ = *f;
          return true;
        }
      }
    }
    if (auto e9 = Words(pos_, {"array", "["})) {
      out_ += "pg_array(";
      ++array_depth_;
      pos_ = *e9;
      return true;
    }
    if (auto e10 = Words(pos_, {"at", "time", "zone"})) {
      AtTimeZone(*e10);
      return true;
    }
    if (auto e11 = Words(pos_, {"percentile_cont", "("})) {
      if (PercentileCont(*e11 - 1)) return true;
    }
    if (auto e12 = Words(pos_, {"any", "("})) {
      AnyAll(*e12, true);
      return true;
    }
    if (auto e13 = Words(pos_, {"all", "("})) {
      AnyAll(*e13, false);
      return true;
    }
    if (auto e14 = Words(pos_, {"interval"})) {
      size_t p = SkipSpaces(*e14);
      if (p < src_.size() && src_[p] == '\'') {
        size_t close = src_.find('\'', p + 1);
        size_t end = close == std::string_view::npos ? src_.size() : close + 1;
        out_ += "pg_interval(";
        out_.append(src_.substr(p, end - p));
        out_ += ')';
        pos_ = end;
        return true;
      }
    }
    for (const Rename& r : kRenames) {
      if (auto e15 = Words(pos_, {r.from, "("})) {
        out_.append(r.to);
        out_ += '(';
        closers_.push_back(")");
        select_lists_[Depth()] = false;
        if (r.from.ends_with("_agg") && r.from.starts_with("json")) {
          aggregate_depths_.insert(Depth());
        }
        if (r.from.starts_with("json") || r.from.starts_with("to_json")) {
          OpenJsonArgs(r.from.ends_with("_object"));
        }
        pos_ = *e15;
        return true;
      }
    }
    return false;
  }

  // The sort directions of an aggregate call whose "(" stands at `open` and which has ORDER BY
  // at its own level; nothing for a call without.
  std::optional<std::string> AggregateOrder(size_t open) const {
    size_t close = CloseParen(src_, open);
    size_t o = FindTop(src_, open + 1, {"order"});
    if (o >= close) return std::nullopt;
    auto by = Words(o, {"order", "by"});
    if (!by) return std::nullopt;
    return Directions(src_.substr(*by, close - *by));
  }

  // One letter per sort key of an ORDER BY list: 'a' ascending and 'd' descending with
  // PostgreSQL's NULLs order (last ascending, first descending), 'A' and 'D' with the other.
  static std::string Directions(std::string_view list) {
    std::string dirs;
    for (const std::string& term : SplitTop(list)) {
      std::string tail = base::text::ToLowerASCII(SplitTerm(term).tail);
      bool desc = tail.find("desc") != std::string::npos;
      bool first = tail.find("nulls first") != std::string::npos;
      bool last = tail.find("nulls last") != std::string::npos;
      dirs += desc ? (last ? 'D' : 'd') : (first ? 'A' : 'a');
    }
    return dirs;
  }

  // percentile_cont(f) WITHIN GROUP (ORDER BY x): the median when f is 0.5 and x ascends plainly,
  // else the ordered aggregate with the fraction as its argument and x as its key. `open` is the
  // position of the "(" after the name; false when the call has no WITHIN GROUP.
  bool PercentileCont(size_t open) {
    size_t close = CloseParen(src_, open);
    if (close >= src_.size()) return false;
    auto group = Words(SkipBlanks(close + 1), {"within", "group", "("});
    if (!group) return false;
    auto by = Words(SkipBlanks(*group), {"order", "by"});
    if (!by) return false;
    size_t group_close = CloseParen(src_, *group - 1);
    std::string_view keys = src_.substr(*by, group_close - *by);
    std::string_view fraction = base::text::TrimSpace(src_.substr(open + 1, close - open - 1));
    std::vector<std::string> terms = SplitTop(keys);
    if (fraction == "0.5" && terms.size() == 1 && SplitTerm(terms[0]).tail.empty()) {
      out_ += "median(";
      closers_.push_back(")");
      pos_ = *by;
      return true;
    }
    out_ += fmt::format("pg_ordered('percentile_cont {}', ", Directions(keys));
    closers_.push_back(")");   // the group's parenthesis, which ends the call
    closers_.push_back(", ");  // the fraction's, after which the keys follow
    aggregate_keys_.insert(Depth() - 1);
    jumps_.push_back({close + 1, SkipBlanks(*by)});
    pos_ = open + 1;
    return true;
  }

  // The end of a LIKE's right operand starting at p, or nothing when the statement gives its
  // own ESCAPE.
  // LIKE or ILIKE (fold) whose right operand starts at `after`. The case-insensitive form marks
  // its pattern; the registered like() folds Unicode case for a marked pattern and compares
  // exactly otherwise, as PostgreSQL does.
  void StartLike(size_t after, bool fold) {
    out_ += fold ? "LIKE pg_ci(" : "LIKE";
    pos_ = after;
    bool own_escape = false;
    size_t end = LikeOperandEnd(pos_, own_escape);
    like_ends_.push_back({end, fold, !own_escape});
  }

  // The operator forms: ~~ is LIKE, ~~* ILIKE, !~~ and !~~* their negations.
  bool LikeOperator() {
    size_t p = pos_;
    bool negate = src_[p] == '!';
    if (negate) ++p;
    if (src_.substr(p, 2) != "~~") return false;
    p += 2;
    bool fold = p < src_.size() && src_[p] == '*';
    if (fold) ++p;
    out_ += negate ? " NOT " : " ";
    StartLike(p, fold);
    if (!fold) out_ += ' ';
    return true;
  }

  // The position after the END that closes the CASE at p (or the end of the text).
  size_t CaseEnd(size_t p) const {
    int cases = 0, depth = 0;
    size_t i = p;
    while (i < src_.size()) {
      char c = src_[i];
      if (c == '\'') {
        i = SkipLiteral(src_, i);
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) return i;
      if (depth == 0 && IsWordChar(c) && (i == 0 || !IsIdentChar(src_[i - 1]))) {
        size_t we = IdentRun(i);
        std::string_view w = src_.substr(i, we - i);
        if (EqualFoldASCII(w, "case")) ++cases;
        if (EqualFoldASCII(w, "end") && --cases == 0) return we;
        i = we;
        continue;
      }
      ++i;
    }
    return src_.size();
  }

  size_t LikeOperandEnd(size_t p, bool& own_escape) const {
    int depth = 0;
    size_t i = p;
    size_t end = p;
    while (i < src_.size()) {
      char c = src_[i];
      if (c == '\'') {
        i = SkipLiteral(src_, i);
        end = i;
        continue;
      }
      if (c == '(') {
        ++depth;
        ++i;
        end = i;
        continue;
      }
      if (c == ')') {
        if (depth == 0) break;
        --depth;
        ++i;
        end = i;
        continue;
      }
      if (depth == 0 && (c == ',' || c == ';')) break;
      if (depth == 0 && IsWordChar(c) && (i == 0 || !IsIdentChar(src_[i - 1]))) {
        size_t we = IdentRun(i);
        std::string_view w = src_.substr(i, we - i);
        if (EqualFoldASCII(w, "escape")) {
          own_escape = true;
          break;
        }
        if (EqualFoldASCII(w, "case")) {
          // CASE ... END is one operand: its WHEN, THEN and ELSE end nothing.
          i = CaseEnd(i);
          end = i;
          continue;
        }
        bool stop = false;
        for (std::string_view sw : kLikeStopWords) {
          if (EqualFoldASCII(w, sw)) {
            stop = true;
            break;
          }
        }
        if (stop) break;
        i = we;
        end = i;
        continue;
      }
      if (IsBlank(c)) {
        ++i;
        continue;
      }
      ++i;
      end = i;
    }
    return end;
  }

  void Cast() {
    pos_ += 2;
    pos_ = SkipBlanks(pos_);
    size_t p = pos_;
    while (p < src_.size() &&
           (IsLetter(src_[p]) || IsDigit(src_[p]) || src_[p] == '_' || src_[p] == '"')) {
      ++p;
    }
    std::string type = base::text::ToLowerASCII(src_.substr(pos_, p - pos_));
    pos_ = p;
    auto more = [&](std::initializer_list<std::string_view> words) {
      if (auto e = Words(SkipBlanks(pos_), words)) {
        pos_ = *e;
        return true;
      }
      return false;
    };
    if (type == "double") more({"precision"});
    if (type == "character") {
      type = more({"varying"}) ? "varchar" : "char";
    }
    // A type modifier: varchar(10), numeric(4,2), timestamp(3).
    std::vector<int64_t> mods;
    if (pos_ < src_.size() && src_[pos_] == '(') {
      size_t close = CloseParen(src_, pos_);
      for (const std::string& m : SplitTop(src_.substr(pos_ + 1, close - pos_ - 1))) {
        int64_t v = 0;
        for (char c : m) v = IsDigit(c) && v < 100000 ? v * 10 + (c - '0') : v;
        mods.push_back(v);
      }
      pos_ = std::min(src_.size(), close + 1);
    }
    bool without_zone = type == "timestamp";
    if (type == "timestamp" || type == "time") {
      if (more({"with", "time", "zone"})) {
        without_zone = false;
      } else {
        more({"without", "time", "zone"});
      }
    }
    bool is_array = false;
    if (src_.substr(pos_, 2) == "[]") {
      pos_ += 2;
      is_array = true;
    }
    std::string_view trimmed = TrimRightBlanks(out_);
    size_t start = OperandStart(trimmed);
    if (start == trimmed.size() || (trimmed.size() >= 3 && start == trimmed.size() - 3 &&
                                    EqualFoldASCII(trimmed.substr(start), "end"))) {
      if (size_t c = CaseStart(trimmed); c != std::string_view::npos) start = c;
    }
    std::string x(trimmed.substr(start));
    out_.resize(start);
    std::string_view before = TrimRightBlanks(out_);
    bool after_concat = before.size() >= 2 && before.substr(before.size() - 2) == "||";
    std::string_view sql_type;
    std::string fn;
    if (!is_array) {
      if (type == "int" || type == "int4" || type == "int8" || type == "integer" ||
          type == "bigint" || type == "smallint" || type == "int2") {
        // PostgreSQL rounds a fraction and refuses text that is not an integer.
        fn = "pg_int";
      } else if (type == "real" || type == "float4") {
        // Single precision: the value rounded as PostgreSQL rounds it; a select item that is
        // the cast alone reads as PostgreSQL's text of it reads.
        if (RealArithmetic(x)) return;
        fn = WholeSelectItem(before, pos_) ? "pg_float4_out" : "pg_float4";
      } else if (type == "float" || type == "float8" || type == "double") {
        sql_type = "REAL";
      } else if (type == "numeric" || type == "decimal") {
        if (mods.size() == 2) {
          out_ += fmt::format("round(CAST({} AS REAL), {})", x, mods[1]);
          return;
        }
        if (mods.size() == 1) {
          out_ += fmt::format("round(CAST({} AS REAL))", x);
          return;
        }
        sql_type = "REAL";
      } else if (type == "text" || type == "varchar" || type == "char") {
        std::string lx = base::text::ToLowerASCII(x);
        if (lx == "true" || lx == "false") {
          out_ += "'" + lx + "'";
          return;
        }
        ColumnKind kind = KindOf(x);
        if (kind == ColumnKind::kMixed) RefuseMixed(x, "::text");
        if (IsLocalTime(x)) {
          fn = "pg_local_text";
        } else if (IsTimeValue(x)) {
          fn = "pg_ts_text";
        } else if (kind == ColumnKind::kBool || IsBoolExpr(x)) {
          fn = "pg_bool_text";
        } else if (kind == ColumnKind::kJson) {
          fn = "pg_jsonb_text";
        } else if (WholeCall(Unparen(x), "pg_date") || kind == ColumnKind::kDate) {
          fn = "pg_date_text";
        } else if (WholeCall(Unparen(x), "pg_float4")) {
          // From the cast's own operand: a NaN does not survive as an SQLite value.
          std::string_view inner = Unparen(x);
          x = std::string(inner.substr(10, inner.size() - 11));
          fn = "pg_float4_text";
        } else if (!mods.empty() && type != "char") {
          out_ += fmt::format("substr({}({}{}), 1, {})", MayBeFloat(x) ? "pg_text" : "CAST", x,
                              MayBeFloat(x) ? "" : " AS TEXT", mods[0]);
          return;
        } else if (MayBeFloat(x)) {
          // A double precision value is written as PostgreSQL writes it.
          fn = "pg_text";
        } else {
          sql_type = "TEXT";
        }
      } else if (type == "bool" || type == "boolean") {
        fn = "pg_bool";
      } else if (type == "uuid") {
        // Any spelling PostgreSQL accepts (upper case, braces, no hyphens) compares as the
        // lower-case text the ids are stored in.
        fn = "pg_uuid";
      }
    }
    if (type == "json" || type == "jsonb" || is_array) {
      if (after_concat)
        Refuse((is_array ? "array" : type) + " ||" +
               (is_array ? std::string(" (build the array with a subquery)")
                         : std::string(" (call jsonb_concat)")));
      size_t q = SkipBlanks(pos_);
      if (src_.substr(q, 2) == "||") {
        Refuse((is_array ? "array" : type) + " ||" +
               (is_array ? std::string(" (build the array with a subquery)")
                         : std::string(" (call jsonb_concat)")));
      }
      json_cast_kind_ = is_array ? "array" : type;
    }
    if (!sql_type.empty() || !fn.empty()) {
      bool numeric_literal = !x.empty() && fn == "pg_int";
      for (char ch : x)
        numeric_literal = numeric_literal && (IsDigit(ch) || ch == '.' || ch == '-');
      numeric_literal = numeric_literal && x.find('.') != std::string::npos;
      if (numeric_literal) {
        out_ += fn + "(" + x + ", 1)";
      } else if (!fn.empty()) {
        out_ += fn + "(" + x + ")";
      } else {
        out_ += "CAST(" + x + " AS ";
        out_.append(sql_type);
        out_ += ')';
      }
      auto flag = select_lists_.find(Depth());
      std::string lx = base::text::ToLowerASCII(x);
      if (flag != select_lists_.end() && flag->second && IsColumnName(x) && lx != "null" &&
          lx != "true" && lx != "false" && EndsSelectItem(pos_)) {
        size_t dot = x.rfind('.');
        out_ += " AS ";
        out_ += dot == std::string::npos ? x : x.substr(dot + 1);
      }
      return;
    }
    if (!is_array && type == "date") {
      out_ += "pg_date(" + x + ")";
    } else if (!is_array && type == "interval") {
      out_ += "pg_interval(" + x + ")";
    } else if (!is_array && (type == "timestamp" || type == "timestamptz")) {
      out_ += "pg_ts(" + x + ")";
      if (without_zone) local_casts_.insert("pg_ts(" + x + ")");
    } else if (!is_array && (type == "json" || type == "jsonb") &&
               !EndsWithWord(before, "default")) {
      // A JSON value is checked and carried as JSON; equality compares values.
      std::string_view b = TrimRightBlanks(out_);
      std::string_view op;
      for (std::string_view o : {"<>", "!=", "="}) {
        if (b.ends_with(o)) {
          op = o;
          break;
        }
      }
      if (op == "=" && set_depth_ == Depth()) op = {};  // an assignment in a SET list
      if (!op.empty() &&
          !(op == "=" && b.size() >= 2 &&
            std::string_view("<>!=").find(b[b.size() - 2]) != std::string_view::npos)) {
        std::string_view lhs_all = TrimRightBlanks(b.substr(0, b.size() - op.size()));
        size_t ls = JsonOperandStart(lhs_all);
        std::string lhs(lhs_all.substr(ls));
        if (!lhs.empty()) {
          out_.resize(ls);
          out_ +=
              (op == "=" ? "pg_jsonb_eq(" : "NOT pg_jsonb_eq(") + lhs + ", pg_jsonb(" + x + "))";
          json_cast_end_ = out_.size();
          return;
        }
      }
      out_ += "pg_jsonb(" + x + ")";
    } else {
      if (is_array) {
        // The value is the operand's own; inside JSON it is an array of the type's elements.
        array_cast_ = {out_.size(), out_.size() + x.size(), ArrayKind(type + "[]")};
      }
      out_ += x;
    }
    if (type == "json" || type == "jsonb" || is_array) json_cast_end_ = out_.size();
  }

  // "a::real op b::real": PostgreSQL computes in single precision, so the result is rounded
  // again. Only where the operator binds its two operands alone (no operator of the same or a
  // higher precedence on either side); true when written.
  bool RealArithmetic(const std::string& x) {
    std::string_view b = TrimRightBlanks(out_);
    if (b.empty()) return false;
    char op = b.back();
    if (op != '*' && op != '/' && op != '+' && op != '-') return false;
    std::string_view lhs_all = TrimRightBlanks(b.substr(0, b.size() - 1));
    if (lhs_all.empty() ||
        std::string_view("+-*/%<>=!|~^&").find(lhs_all.back()) != std::string_view::npos) {
      return false;
    }
    size_t ls = OperandStart(lhs_all);
    std::string left(lhs_all.substr(ls));
    if (!WholeCall(Unparen(left), "pg_float4")) return false;
    std::string_view outer = TrimRightBlanks(lhs_all.substr(0, ls));
    char oc = outer.empty() ? '\0' : outer.back();
    bool mul = op == '*' || op == '/';
    if (oc == '*' || oc == '/' || oc == '%' || (!mul && (oc == '+' || oc == '-'))) return false;
    size_t q = SkipBlanks(pos_);
    if (!mul && q < src_.size() && (src_[q] == '*' || src_[q] == '/' || src_[q] == '%')) {
      return false;
    }
    bool whole = WholeSelectItem(outer, pos_);
    out_.resize(ls);
    out_ +=
        fmt::format("{}({} {} pg_float4({}))", whole ? "pg_float4_out" : "pg_float4", left, op, x);
    return true;
  }

  // True when the text before an operand (before) and after its cast (from p) make the operand
  // a whole select item, with or without an alias.
  bool WholeSelectItem(std::string_view before, size_t p) const {
    auto flag = select_lists_.find(Depth());
    if (flag == select_lists_.end() || !flag->second) return false;
    before = TrimRightBlanks(before);
    bool starts = before.ends_with(',') || EndsWithWord(before, "select") ||
                  EndsWithWord(before, "distinct") || EndsWithWord(before, "all");
    if (!starts) return false;
    p = SkipBlanks(p);
    if (auto as = Words(p, {"as"})) p = SkipBlanks(*as);
    size_t e = IdentRun(p);
    if (e > p && IsWordChar(src_[p]) && !Words(p, {"from"})) p = e;
    return EndsSelectItem(p);
  }

  bool EndsSelectItem(size_t p) const {
    while (p < src_.size() && IsBlank(src_[p])) ++p;
    if (p >= src_.size()) return true;
    if (src_[p] == ',' || src_[p] == ')') return true;
    return Words(p, {"from"}).has_value();
  }

  void RegexOperator() {
    bool negate = false;
    if (src_[pos_] == '!') {
      negate = true;
      ++pos_;
    }
    ++pos_;  // "~"
    bool fold = false;
    if (pos_ < src_.size() && src_[pos_] == '*') {
      fold = true;
      ++pos_;
    }
    out_ += negate ? " NOT REGEXP " : " REGEXP ";
    if (fold) out_ += "'(?i)' || ";
  }

  void AnyAll(size_t end, bool any) {
    std::string_view trimmed = TrimRightBlanks(out_);
    std::string_view op = any ? "=" : "<>";
    bool ne = !any && trimmed.size() >= 2 && trimmed.substr(trimmed.size() - 2) == "!=";
    if (ne || (trimmed.size() >= op.size() && trimmed.substr(trimmed.size() - op.size()) == op &&
               !(any && trimmed.size() >= 2 &&
                 (trimmed[trimmed.size() - 2] == '<' || trimmed[trimmed.size() - 2] == '>' ||
                  trimmed[trimmed.size() - 2] == '!')))) {
      std::string_view before =
          TrimRightBlanks(trimmed.substr(0, trimmed.size() - (ne ? 2 : op.size())));
      out_.resize(before.size());
      if (Words(SkipBlanks(end), {"select"})) {
        out_ += any ? " IN (" : " NOT IN (";
        closers_.push_back(")");
        pos_ = end;
        return;
      }
      // Elements keep their kind: a bare number stays a number, so 5 = any(array[1, 5]) holds.
      out_ += any ? " IN (SELECT value FROM json_each(pg_array_values("
                  : " NOT IN (SELECT value FROM json_each(pg_array_values(";
      closers_.push_back(")))");
    } else {
      out_.append(src_.substr(pos_, end - pos_));
      closers_.push_back(")");
    }
    pos_ = end;
  }

  void AtTimeZone(size_t end) {
    std::string_view trimmed = TrimRightBlanks(out_);
    size_t start = OperandStart(trimmed);
    std::string x(trimmed.substr(start));
    size_t p = SkipSpaces(end);
    size_t zend;
    if (p < src_.size() && src_[p] == '\'') {
      size_t close = src_.find('\'', p + 1);
      zend = close == std::string_view::npos ? p + 1 : close + 1;
    } else {
      zend = IdentRun(p);
      if (zend > p && zend < src_.size() && src_[zend] == '(') {
        zend = std::min(src_.size(), CloseParen(src_, zend) + 1);
      }
    }
    std::string z(src_.substr(p, zend - p));
    out_.resize(start);
    // A second AT TIME ZONE reads the local wall-clock time of the first as a time in its own
    // zone, which is the opposite conversion.
    out_ += (IsLocalTime(x) ? "pg_from_tz(" : "pg_at_tz(") + x + ", " + z + ")";
    pos_ = zend;
  }

  std::string_view src_;
  const Schema* schema_ = nullptr;
  std::map<std::string, std::string> aliases_;  // alias (or table name) -> table
  // The result columns of subqueries in FROM and of WITH queries, by their names.
  struct Derived {
    std::map<std::string, ColumnKind> cols;
    bool star = false;  // a "*" item: other names are the tables' own
  };
  std::map<std::string, Derived> derived_;
  int nesting_ = 0;
  int own_budget_ = 32;  // subqueries whose columns are looked at, per statement
  int* derived_budget_;
  std::vector<JsonFrame> json_frames_;
  size_t set_depth_ = std::string_view::npos;  // depth of an UPDATE's SET list being read
  size_t pos_ = 0;
  std::string out_;
  std::vector<std::string> closers_;
  int array_depth_ = 0;
  struct LikeEnd {
    size_t end;
    bool close;   // the pattern was opened as pg_ci(
    bool escape;  // write PostgreSQL's escape character
  };
  std::deque<LikeEnd> like_ends_;
  std::map<size_t, bool> select_lists_;
  std::set<size_t> order_depths_;        // depths inside an ORDER BY list
  std::set<size_t> aggregate_depths_;    // depths directly inside an aggregate's parentheses
  std::set<std::string> local_casts_;    // output texts of casts to timestamp without time zone
  std::set<size_t> ordered_aggregates_;  // depths inside pg_ordered( whose ORDER BY is to come
  std::set<size_t> aggregate_keys_;      // depths inside the sort keys of pg_ordered(
  std::vector<std::pair<size_t, size_t>> jumps_;  // source positions skipped: from, to
  struct ArrayCast {
    size_t start = std::string::npos, end = std::string::npos;  // the operand in out_
    ColumnKind kind = ColumnKind::kOther;
  };
  ArrayCast array_cast_;      // the latest cast to an array type whose operand stands unchanged
  size_t json_cast_end_ = 0;  // out_ size just after a json/jsonb/array cast
  std::string json_cast_kind_;
  std::string refusal_;
};

}  // namespace

std::string RewriteDistinctOn(std::string_view sql) {
  std::string text(sql);
  // Each round removes one DISTINCT ON but copies its key and order lists; the bounds keep a
  // pathological nesting from growing without end.
  const size_t limit = sql.size() * 16 + 4096;
  for (int round = 0; round < 64 && text.size() <= limit; ++round) {
    if (!RewriteOneDistinctOn(text)) break;
  }
  return text;
}

std::string Translate(std::string_view sql) { return TranslateChecked(sql).text; }

ColumnKind KindOfDecl(std::string_view decl) {
  std::string d = base::text::ToLowerASCII(base::text::TrimSpace(decl));
  if (d.ends_with("[]")) return ArrayKind(d);
  if (d == "timestamp" || d == "timestamptz" || d == "datetime" || d.starts_with("timestamp ")) {
    return ColumnKind::kTimestamp;
  }
  if (d == "date") return ColumnKind::kDate;
  if (d == "boolean" || d == "bool") return ColumnKind::kBool;
  if (d == "json" || d == "jsonb") return ColumnKind::kJson;
  if (d == "real" || d == "float" || d == "float4" || d == "float8" || d == "double" ||
      d == "double precision") {
    return ColumnKind::kFloat;
  }
  if (d == "integer" || d == "int" || d == "int4" || d == "smallint" || d == "int2") {
    return ColumnKind::kInteger;
  }
  return ColumnKind::kOther;
}

void Schema::Add(std::string table, std::string column, ColumnKind kind, bool never_null) {
  table = base::text::ToLowerASCII(table);
  column = base::text::ToLowerASCII(column);
  tables[table][column] = kind;
  not_null[table][column] = never_null;
  auto [nn, first] = column_not_null.emplace(column, never_null);
  if (!first) nn->second = nn->second && never_null;
  auto [it, fresh] = columns.emplace(column, kind);
  if (!fresh && it->second != kind) it->second = ColumnKind::kMixed;
  // FNV-1a over what was added, in order.
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      fingerprint ^= c;
      fingerprint *= 1099511628211ull;
    }
    fingerprint ^= 0xff;
    fingerprint *= 1099511628211ull;
  };
  if (fingerprint == 0) fingerprint = 14695981039346656037ull;
  mix(table);
  mix(column);
  mix(std::string(1, static_cast<char>('0' + static_cast<int>(kind) * 2 + never_null)));
}

Translation TranslateChecked(std::string_view sql, const Schema* schema) {
  std::string text = RewriteDistinctOn(sql);
  text = RewriteLateral(std::move(text));
  Rewriter r(text, schema);
  Translation t;
  t.text = r.Run();
  t.refusal = r.Refusal();
  if (t.refusal.empty() && HasWord(text, "lateral")) {
    t.refusal =
        "LATERAL of another shape than (SELECT ... FROM table WHERE ... ORDER BY ... LIMIT 1) "
        "alias ON true";
  }
  return t;
}

}  // namespace kavrin::pgsqlite
