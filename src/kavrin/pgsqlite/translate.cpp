// Statement translation from PostgreSQL's dialect to SQLite's: the DISTINCT ON rewrite, the
// LATERAL pass and one left-to-right token pass.
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '$' || c == '.' || c == '"';
}
bool IsWordChar(char c) { return IsLetter(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The result is a view into s, so it lasts only as long as the text behind it. Form feed and
// vertical tab go too, which IsBlank does not cover.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsBlank(s[b]) || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\f' || s[e - 1] == '\v')) --e;
  return s.substr(b, e - b);
}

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
      // A doubled quote is stepped over as a pair: in 'it''s' the scan passes both middle quotes
      // and ends after the last one.
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  // An unterminated literal runs to the end of the text, so the callers' loops simply finish.
  return s.size();
}

// ---------------------------------------------------------------------------------------------
// DISTINCT ON.

bool WordAt(std::string_view s, size_t pos, std::string_view word) {
  // The first test guards the subtraction in the second, which would wrap round if pos lay past
  // the end.
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  if (pos > 0 && IsIdentChar(s[pos - 1])) return false;
  if (!EqualFold(s.substr(pos, word.size()), word)) return false;
  size_t after = pos + word.size();
  return after >= s.size() || !IsIdentChar(s[after]);
}

// Gives the index of the ")" that balances the "(" at pos, or s.size() when it is never closed.
// Parentheses inside literals do not count.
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

// Finds the first of the words outside nested parentheses and literals. A top-level ";" also ends
// the search, and s.size() means nothing was found, so a result can serve directly as the end of a
// slice.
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
      // This ")" closes a parenthesis opened before start, so a DISTINCT ON inside a subquery is
      // never matched with clauses of the outer statement.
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
  // The candidates run from i - 6, where the word would end exactly at i, down to 0. Decrementing
  // inside the test keeps the unsigned p from wrapping.
  for (size_t p = i - 6 + 1; p-- > 0;) {
    if (EqualFold(s.substr(p, 6), "select")) return p;
  }
  return std::string_view::npos;
}

size_t FindFold(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t p = 0; p + needle.size() <= s.size(); ++p) {
    if (EqualFold(s.substr(p, needle.size()), needle)) return p;
  }
  return std::string_view::npos;
}

// One DISTINCT ON rewritten; false when there is none (or its form cannot be rewritten).
bool RewriteOneDistinctOn(std::string& text) {
  // s and the slices taken from it point into text, so the result is built in a separate string
  // and text is replaced only as the last step.
  std::string_view s = text;
  size_t i = FindDistinctOn(s);
  if (i == std::string_view::npos) return false;
  size_t e = s.find('(', i);
  if (e == std::string_view::npos) return false;
  size_t f = CloseParen(s, e);
  // An unclosed key list leaves the text as it was, and the false result ends the caller's loop.
  if (f >= s.size()) return false;
  std::string keys(Trim(s.substr(e + 1, f - e - 1)));
  size_t h = f + 1;
  // The statement is cut at l (FROM), o (ORDER) and m (the set operation, LIMIT, OFFSET or end of
  // the subquery). An ORDER found beyond m belongs to something later and is ignored.
  size_t l = FindTop(s, h, {"from"});
  size_t m = FindTop(s, l, {"union", "except", "intersect", "limit", "offset"});
  size_t o = FindTop(s, l, {"order"});
  std::string order;
  std::string_view body;
  bool has_order = o < m;
  if (has_order) {
    std::string_view ord = Trim(s.substr(o, m - o));
    // Looking for BY separately allows any spacing between ORDER and BY.
    if (size_t by = FindFold(ord, "by"); by != std::string_view::npos) {
      ord = Trim(ord.substr(by + 2));
    }
    order = std::string(ord);
    body = s.substr(l, o - l);
  } else {
    body = s.substr(l, m - l);
  }
  std::string_view select_list = Trim(s.substr(h, l - h));
  size_t start = LastSelectBefore(s, i);
  if (start == std::string_view::npos) start = i;

  // Numbering the rows within each key group and keeping number 1 picks the row DISTINCT ON would.
  // For SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, c LIMIT 5, the keys are "a", the order is
  // "a, c", the body is "FROM t", and LIMIT 5 is put back after the outer WHERE.
  std::string window = "row_number() OVER (PARTITION BY " + keys;
  if (has_order) window += " ORDER BY " + order;
  window += ") AS pg_distinct_on";
  std::string inner = "SELECT ";
  inner.append(select_list);
  inner += ", " + window + " ";
  inner.append(TrimRightBlanks(body));
  if (has_order) inner += " ORDER BY " + order;

  std::string out(s.substr(0, start));
  out += "SELECT * FROM (";
  out += inner;
  out += ") WHERE pg_distinct_on = 1 ";
  out.append(s.substr(m));
  text = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// LATERAL.

const RE2& LateralPattern() {
  // Compiled once on first use and never destroyed, so it stays usable during static destruction.
  // Only one shape matches: a single table with WHERE, ORDER BY and LIMIT 1, joined ON true, with
  // parentheses at most one level deep in its conditions.
  static const RE2* re = new RE2(
      R"((?is)\blateral\s*\(\s*select\s+[\w\s,.]+?\s+from\s+(\w+)\s+where\s+((?:[^()]|\([^()]*\))+?)\s+order\s+by\s+((?:[^()]|\([^()]*\))+?)\s+limit\s+1\s*\)\s*(\w+)\s+on\s+true\b)");
  return *re;
}

std::string RewriteLateral(std::string text) {
  // This cheap search spares statements without the word the regular expression.
  if (FindFold(text, "lateral") == std::string::npos) return text;
  // JOIN LATERAL (SELECT x FROM t WHERE t.a = m.id ORDER BY t.b LIMIT 1) p ON true becomes JOIN t
  // p ON p.rowid = (SELECT rowid FROM t WHERE t.a = m.id ORDER BY t.b LIMIT 1). LATERAL in any
  // other shape is left alone.
  RE2::GlobalReplace(&text, LateralPattern(),
                     R"(\1 \4 ON \4.rowid = (SELECT rowid FROM \1 WHERE \2 ORDER BY \3 LIMIT 1))");
  return text;
}

// ---------------------------------------------------------------------------------------------
// Token pass.

constexpr std::array<std::string_view, 22> kLikeStopWords = {
    "and",   "or",     "then",      "when",   "else",      "end",   "order", "group",
    "limit", "union",  "where",     "from",   "as",        "is",    "on",    "join",
    "left",  "having", "returning", "except", "intersect", "window"};

struct Rename {
  std::string_view from, to;
};
// SQLite keeps booleans as 0 and 1, so the largest value is 1 when any row is true and the
// smallest is 1 when all are.
constexpr std::array<Rename, 4> kRenames = {{{"json_agg", "json_group_array"},
                                             {"json_build_object", "json_object"},
                                             {"bool_or", "max"},
                                             {"bool_and", "min"}}};

// The start of the operand that ends t.
size_t OperandStart(std::string_view t) {
  // The loop goes round again only to step over a FILTER or OVER clause. With "a, count(*) FILTER
  // (WHERE x)", the first turn cuts t to "a, count(*)" and the second returns 3, the start of
  // count.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (t.empty()) return 0;
    char last = t.back();
    if (last == '\'') {
      size_t i = t.size() - 1;
      while (i > 0) {
        --i;
        if (t[i] == '\'') {
          // Going backwards, two adjacent quotes are an escaped quote inside the literal, so both
          // are passed.
          if (i > 0 && t[i - 1] == '\'') {
            --i;
            continue;
          }
          return i;
        }
      }
      return 0;
    }
    // A bare name, number or parameter is the trailing run of identifier characters. If t ends in
    // a blank the run is empty, so text with trailing blanks must be trimmed by the caller.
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
    if (EqualFold(word, "filter") || EqualFold(word, "over")) {
      size_t r = q;
      while (r > 0 && (t[r - 1] == ' ' || t[r - 1] == '\t' || t[r - 1] == '\n')) --r;
      if (r > 0 && t[r - 1] == ')') {
        t = t.substr(0, r);
        continue;
      }
    }
    // A word touching the "(" is a function name and belongs to the operand, as in lower(x). A
    // word separated by a blank, as in AND (x), does not.
    if (!word.empty() && word_end == p) return q;
    return p;
  }
  return 0;
}

// Accepts a plain name or one qualified once, such as id or t.id. Numbers, quoted names,
// parameters and t.a.b are refused.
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

// Reads src_ from left to right and appends to out_. Operators whose left operand has already been
// written (casts, ANY and ALL, AT TIME ZONE) cut it back off the end of out_ and wrap it, so that
// operand is already translated. src_ is only a view and out_ is moved out at the end, so the text
// must outlive the object and Run is good for one call.
class Rewriter {
 public:
  explicit Rewriter(std::string_view src) : src_(src) { out_.reserve(src.size() + 32); }

  std::string Run() {
    while (pos_ < src_.size()) {
      // Checked before each token, so that a pending ESCAPE lands right at the end of its operand
      // and before whatever follows.
      FlushLike();
      char c = src_[pos_];
      char next = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
      if (c == '\'') {
        size_t end = SkipLiteral(src_, pos_);
        out_.append(src_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (c == '-' && next == '-') {
        // The comment is dropped but its newline is kept, so the tokens on either side do not
        // join.
        size_t nl = src_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? src_.size() : nl;
      } else if (c == ':' && next == ':') {
        Cast();
      } else if (c == '~' || (c == '!' && next == '~')) {
        RegexOperator();
      } else if (c == ']' && array_depth_ > 0) {
        // Closes a pg_array( opened by the ARRAY[ rule; outside such an array a "]" is copied as
        // it stands.
        out_ += ')';
        --array_depth_;
        ++pos_;
      } else if (c == '(') {
        closers_.push_back(")");
        // Clears what an earlier parenthesis at the same depth left behind, so that a select list
        // there is not taken to be still open.
        select_lists_[closers_.size()] = false;
        out_ += '(';
        ++pos_;
      } else if (c == ')') {
        if (closers_.empty()) {
          out_ += ')';
        } else {
          out_ += closers_.back();
          closers_.pop_back();
        }
        ++pos_;
      } else if ((pos_ == 0 || !IsIdentChar(src_[pos_ - 1])) && Keyword()) {
        // The rule wrote its output and moved pos_.
      } else {
        out_ += c;
        ++pos_;
      }
    }
    // Covers a LIKE whose operand reaches the end of the statement, where the loop stops before it
    // can flush.
    FlushLike();
    return std::move(out_);
  }

 private:
  // PostgreSQL takes backslash as LIKE's escape character by default, while SQLite has none unless
  // told. So name LIKE 'a%' AND b becomes name LIKE 'a%' ESCAPE '\' AND b.
  void FlushLike() {
    while (!like_ends_.empty() && pos_ >= like_ends_.front()) {
      out_ += " ESCAPE '\\'";
      like_ends_.pop_front();
    }
  }

  // The end of the words matched at `at`, or nothing.
  std::optional<size_t> Words(size_t at, std::initializer_list<std::string_view> words) const {
    // Blanks may stand between entries, but not before the first. Neighbouring words need at least
    // one, while punctuation may touch, so both "extract(" and "extract (" match.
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
      if (src_.size() - p < w.size() || !EqualFold(src_.substr(p, w.size()), w)) {
        return std::nullopt;
      }
      p += w.size();
      // A word must end here, so "selected" does not match "select".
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

  size_t IdentRun(size_t p) const {
    while (p < src_.size() && IsIdentChar(src_[p])) ++p;
    return p;
  }

  size_t Depth() const { return closers_.size(); }

  // Tries the rules in order at the start of a word. True means that pos_ has moved on, which Run
  // relies on to make progress; false means neither out_ nor pos_ was touched, and Run copies the
  // character.
  bool Keyword() {
    char c = src_[pos_];
    if (!IsWordChar(c)) return false;
    if (auto e = Words(pos_, {"select"})) {
      out_.append(src_.substr(pos_, *e - pos_));
      select_lists_[Depth()] = true;
      pos_ = *e;
      return true;
    }
    if (auto e = Words(pos_, {"from"})) {
      out_.append(src_.substr(pos_, *e - pos_));
      select_lists_[Depth()] = false;
      pos_ = *e;
      return true;
    }
    // SQLite has no ILIKE, but its LIKE ignores ASCII case by default.
    std::optional<size_t> e = Words(pos_, {"ilike"});
    if (!e) e = Words(pos_, {"like"});
    if (e) {
      out_ += "LIKE";
      pos_ = *e;
      if (auto end = LikeOperandEnd(pos_)) like_ends_.push_back(*end);
      return true;
    }
    // SQLite has no row locks, so these clauses vanish from the output. The longer forms come
    // first, since a plain FOR UPDATE would match too and leave OF or SKIP LOCKED behind.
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
    // Must precede the general EXTRACT rule, which would also match epoch. Like the other rules
    // that swallow a "(", it pushes a closer so that the matching ")" finds its entry.
    if (auto e6 = Words(pos_, {"extract", "(", "epoch", "from"})) {
      out_ += "pg_epoch(";
      closers_.push_back(")");
      pos_ = *e6;
      return true;
    }
    // EXTRACT(YEAR FROM d) becomes pg_extract('year', d). Without a field name and FROM, nothing
    // has been written yet and the later rules get their turn.
    if (auto e7 = Words(pos_, {"extract", "("})) {
      size_t p = SkipSpaces(*e7);
      size_t name_end = IdentRun(p);
      if (name_end > p) {
        size_t q = SkipSpaces(name_end);
        if (auto f = Words(q, {"from"})) {
          out_ += "pg_extract('" + ToLower(src_.substr(p, name_end - p)) + "', ";
          closers_.push_back(")");
          pos_ = *f;
          return true;
        }
      }
    }
    if (auto e8 = Words(pos_, {"make_interval", "("})) {
      size_t p = SkipSpaces(*e8);
      size_t name_end = IdentRun(p);
      if (name_end > p) {
        size_t q = SkipSpaces(name_end);
        if (auto f = Words(q, {"=>"})) {
          out_ += "pg_make_interval('" + ToLower(src_.substr(p, name_end - p)) + "', ";
          closers_.push_back(")");
          pos_ = *f;
          return true;
        }
      }
    }
    // The closing bracket is counted in array_depth_ and not in closers_, because it is a "]" that
    // ends the array.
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
    // The median is the 0.5 percentile, so only that fraction is matched. The first pair of
    // parentheses is consumed whole and just the one after GROUP stays open, hence a single
    // closer.
    if (auto e11 = Words(
            pos_, {"percentile_cont", "(", "0.5", ")", "within", "group", "(", "order", "by"})) {
      out_ += "median(";
      closers_.push_back(")");
      pos_ = *e11;
      return true;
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
      // Only a literal makes this an interval value; a column called interval is copied unchanged.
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
        pos_ = *e15;
        return true;
      }
    }
    return false;
  }

  // The end of a LIKE's right operand starting at p, or nothing when the statement gives its
  // own ESCAPE.
  std::optional<size_t> LikeOperandEnd(size_t p) const {
    // end trails i and marks the last non-blank piece, so blanks before a stop word fall after the
    // added ESCAPE. In LIKE $1 || '%' ORDER BY x, the operand runs through the concatenation and
    // ends just after '%'.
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
      // Stop words count only at depth 0, so the FROM of a subquery used as the pattern does not
      // end the operand.
      if (depth == 0 && IsWordChar(c) && (i == 0 || !IsIdentChar(src_[i - 1]))) {
        size_t we = IdentRun(i);
        std::string_view w = src_.substr(i, we - i);
        if (EqualFold(w, "escape")) return std::nullopt;
        bool stop = false;
        for (std::string_view sw : kLikeStopWords) {
          if (EqualFold(w, sw)) {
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

  // Turns x::type into a call or CAST by taking x back off out_. Chains work from the inside out:
  // x::date::text first gives pg_date(x), which then becomes the operand of CAST(... AS TEXT).
  void Cast() {
    pos_ += 2;
    size_t p = pos_;
    while (p < src_.size() &&
           (IsLetter(src_[p]) || IsDigit(src_[p]) || src_[p] == '_' || src_[p] == '"')) {
      ++p;
    }
    std::string type = ToLower(src_.substr(pos_, p - pos_));
    pos_ = p;
    if (type == "double") {
      if (auto e = Words(SkipSpaces(pos_), {"precision"})) pos_ = *e;
    }
    bool is_array = false;
    if (src_.substr(pos_, 2) == "[]") {
      pos_ += 2;
      is_array = true;
    }
    size_t start = OperandStart(out_);
    std::string x = out_.substr(start);
    out_.resize(start);
    std::string_view sql_type;
    bool cast_form = false;
    if (!is_array) {
      if (type == "int" || type == "int4" || type == "int8" || type == "integer" ||
          type == "bigint" || type == "smallint") {
        sql_type = "INTEGER";
      } else if (type == "real" || type == "float" || type == "float8" || type == "double" ||
                 type == "numeric") {
        sql_type = "REAL";
      } else if (type == "text" || type == "varchar") {
        sql_type = "TEXT";
      }
      cast_form = !sql_type.empty();
    }
    if (cast_form) {
      out_ += "CAST(" + x + " AS ";
      out_.append(sql_type);
      out_ += ')';
      // PostgreSQL names a cast column after the column itself, while SQLite would use the
      // expression's text. So in SELECT t.id::text, n the output is CAST(t.id AS TEXT) AS id.
      auto flag = select_lists_.find(Depth());
      std::string lx = ToLower(x);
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
    } else {
      // Arrays and types without a rule lose the cast and keep the operand: $1::uuid becomes $1.
      out_ += x;
    }
  }

  // An alias is valid only if the cast is the whole select item. A following operator, a second
  // cast or an explicit AS makes this false.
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
    // SQLite evaluates REGEXP through a function named regexp that the application must register.
    out_ += negate ? " NOT REGEXP " : " REGEXP ";
    // "||" binds tighter than REGEXP, so the case-folding prefix joins the pattern before
    // matching.
    if (fold) out_ += "'(?i)' || ";
  }

  // id = ANY($1) becomes id IN (SELECT value FROM json_each(pg_array_json($1))), and <> ALL
  // becomes NOT IN in the same way. Anything else, such as UNION ALL (SELECT ...), is copied with
  // an ordinary closer.
  void AnyAll(size_t end, bool any) {
    std::string_view trimmed = TrimRightBlanks(out_);
    std::string_view op = any ? "=" : "<>";
    if (trimmed.size() >= op.size() && trimmed.substr(trimmed.size() - op.size()) == op) {
      std::string_view before = TrimRightBlanks(trimmed.substr(0, trimmed.size() - op.size()));
      out_.resize(before.size());
      out_ += any ? " IN (SELECT value FROM json_each(pg_array_json("
                  : " NOT IN (SELECT value FROM json_each(pg_array_json(";
      // One ")" each for IN, json_each and pg_array_json, all written when the source's single ")"
      // arrives.
      closers_.push_back(")))");
    } else {
      out_.append(src_.substr(pos_, end - pos_));
      closers_.push_back(")");
    }
    pos_ = end;
  }

  void AtTimeZone(size_t end) {
    // The blank before AT is already in out_ and would make OperandStart return an empty operand.
    std::string_view trimmed = TrimRightBlanks(out_);
    size_t start = OperandStart(trimmed);
    // This has to be a copy, because out_ is cut and appended to below.
    std::string x(trimmed.substr(start));
    size_t p = SkipSpaces(end);
    size_t zend;
    if (p < src_.size() && src_[p] == '\'') {
      size_t close = src_.find('\'', p + 1);
      zend = close == std::string_view::npos ? p + 1 : close + 1;
    } else {
      zend = IdentRun(p);
    }
    std::string z(src_.substr(p, zend - p));
    out_.resize(start);
    out_ += "pg_at_tz(" + x + ", " + z + ")";
    pos_ = zend;
  }

  std::string_view src_;
  size_t pos_ = 0;
  std::string out_;
  // The text to write for each open parenthesis when its ")" comes, innermost last. Its size is
  // the nesting depth.
  std::vector<std::string> closers_;
  int array_depth_ = 0;
  // Positions in src_, not in out_, where an ESCAPE is due.
  std::deque<size_t> like_ends_;
  // For each depth, whether the scan is between SELECT and FROM, where Cast may add an alias.
  std::map<size_t, bool> select_lists_;
};

}  // namespace

std::string RewriteDistinctOn(std::string_view sql) {
  std::string text(sql);
  // Each round removes one DISTINCT ON but copies its key and order lists; the bounds keep a
  // pathological nesting from growing without end.
  const size_t limit = sql.size() * 16 + 4096;
  // For a statement of 100 bytes the limit is 5696. It is tested before each round, so the last
  // round may pass it, and a DISTINCT ON still left then stays in the text.
  for (int round = 0; round < 64 && text.size() <= limit; ++round) {
    if (!RewriteOneDistinctOn(text)) break;
  }
  return text;
}

std::string Translate(std::string_view sql) {
  // Both rewrites copy pieces of PostgreSQL text, such as keys containing casts, so they must run
  // before the token pass, which then translates every copy.
  std::string text = RewriteDistinctOn(sql);
  text = RewriteLateral(std::move(text));
  return Rewriter(text).Run();
}

}  // namespace kavrin::pgsqlite
