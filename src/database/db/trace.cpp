/*
 * Reduces SQL text to a short name and puts that name on telemetry spans. Words splits the text,
 * StatementName picks the operation and table from the result, and StartStatement cuts the
 * finished name apart again to fill the span's attributes. PlainName stands between the text and
 * the name, so that quoted or odd text does not get through. The start functions do not ask
 * whether tracing is on; the inline wrappers in the header do that before calling them.
 */
#include "database/db/trace.h"

#include <cctype>

#include "database/db/db.h"

namespace kavrin::db::trace {

namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words of a statement outside strings, quoted names, comments and brackets, each in lower
// case with its bracket depth; quoted names are kept (without their quotes) so that a table
// written "media_files" is found.
struct Word {
  std::string text;
  // 0 is the statement's own level. An unmatched closing bracket takes it below 0, and such words
  // count as nested too, since callers compare with 0.
  int depth = 0;
};

// Reads the text once from left to right and stops after limit words, not bytes. Text that is cut
// off inside a string, comment or quoted name is no error: the words found so far are returned.
std::vector<Word> Words(std::string_view sql, size_t limit) {
  std::vector<Word> out;
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n && out.size() < limit) {
    char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '\'') {
      for (++i; i < n; ++i) {
        if (sql[i] == '\'') {
          // A doubled quote is part of the string: in 'it''s' the scan steps over both middle
          // quotes and ends at the last one.
          if (i + 1 < n && sql[i + 1] == '\'') {
            ++i;
            continue;
          }
          break;
        }
      }
      // Steps past the closing quote. When there is none, i becomes n + 1, which still ends the
      // outer loop.
      ++i;
    } else if (c == '$' && i + 1 < n && !std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      // A dollar-quoted text: $tag$ ... $tag$.
      size_t close = sql.find('$', i + 1);
      if (close == std::string_view::npos) break;
      // The tag keeps both dollar signs, so a text opened by $q$ ends only at the next $q$,
      // whatever else it holds. Placeholders such as $1 do not come here, because a digit follows
      // the sign.
      std::string_view tag = sql.substr(i, close - i + 1);
      size_t end = sql.find(tag, close + 1);
      i = end == std::string_view::npos ? n : end + tag.size();
    } else if (c == '"') {
      size_t end = sql.find('"', i + 1);
      if (end == std::string_view::npos) break;
      out.push_back({std::string(sql.substr(i + 1, end - i - 1)), depth});
      i = end + 1;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (WordChar(c)) {
      size_t start = i;
      while (i < n && (WordChar(sql[i]) || sql[i] == '.')) ++i;
      std::string w(sql.substr(start, i - start));
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({std::move(w), depth});
    } else {
      ++i;
    }
  }
  return out;
}

// Also refuses blanks, which StartStatement relies on: it splits a name at its first blank.
bool PlainName(const std::string& s) {
  if (s.empty() || s.size() > 63 || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!WordChar(c) && c != '.') return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string StatementName(std::string_view sql) {
  // A statement names its table within its first few hundred words; a long one is not read on.
  std::vector<Word> words = Words(sql, 400);
  // Skips bracketed words and numbers to reach the first keyword at the statement's own level.
  size_t first = 0;
  while (first < words.size() && (words[first].depth != 0 ||
                                  std::isdigit(static_cast<unsigned char>(words[first].text[0]))))
    ++first;
  if (first >= words.size()) return "statement";
  const std::string& op = words[first].text;
  // Stays empty for other operations, such as "with" or "begin", whose name is then the operation
  // alone.
  std::string_view after;
  if (op == "insert") after = "into";
  if (op == "select" || op == "delete") after = "from";
  std::string table;
  if (op == "update" && first + 1 < words.size()) {
    size_t t = first + 1;
    if (words[t].text == "only" && t + 1 < words.size()) ++t;
    table = words[t].text;
  } else if (!after.empty()) {
    for (size_t i = first + 1; i + 1 < words.size(); ++i) {
      // The depth check passes over subqueries: in "select (select max(x) from inner_t) as m from
      // outer_t" the first from has depth 1, so outer_t is taken.
      if (words[i].depth == 0 && words[i].text == after) {
        table = words[i + 1].text;
        if (table == "only" && i + 2 < words.size()) table = words[i + 2].text;
        break;
      }
    }
  }
  std::string name = PlainName(op) ? Upper(op) : "statement";
  if (PlainName(table)) name += " " + table;
  return name;
}

std::string CopyName(std::string_view table) {
  std::string t(table);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return PlainName(t) ? "COPY " + t : "COPY";
}

base::telemetry::Span StartStatement(const base::Context& ctx, std::string_view system,
                                     std::string_view sql) {
  std::string name = StatementName(sql);
  base::telemetry::Span span(ctx, name, 3);
  span.Attr("db.system.name", system);
  // "SELECT plays" gives the operation SELECT and the collection plays. "BEGIN" has no blank, so
  // it is the operation whole and no collection is set.
  std::string op = name.substr(0, name.find(' '));
  span.Attr("db.operation.name", op);
  if (size_t blank = name.find(' '); blank != std::string::npos) {
    span.Attr("db.collection.name", std::string_view(name).substr(blank + 1));
  }
  return span;
}

base::telemetry::Span StartNamed(const base::Context& ctx, std::string_view system,
                                 std::string name) {
  base::telemetry::Span span(ctx, std::move(name), 3);
  span.Attr("db.system.name", system);
  return span;
}

void Failed(base::telemetry::Span& span, const base::Error& err) {
  if (!span) return;
  // A database error without a code falls through to the plain "error" below, like an error of
  // another kind.
  if (const DatabaseError* e = AsDatabaseError(err); e != nullptr && !e->code.empty()) {
    span.Attr("db.response.status_code", e->code);
    span.Fail(e->code);
    return;
  }
  span.Fail("error");
}

}  // namespace kavrin::db::trace
