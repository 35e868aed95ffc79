/*
 * Turns the bytes of an NFO document or a hint file into a plain record, sharing nothing between
 * calls but a set of compiled patterns. For an NFO, Reader builds a tree of Node from the first
 * "<" onward and FromDoc maps that tree to fields. Where there is no markup, or the tree cannot be
 * read, the text is searched for database page addresses instead, and text after the root element
 * is searched the same way to fill in missing ids. Hint files are read line by line, with later
 * lines overriding earlier ones for single values.
 */
#include "kavrin/services/metadata/local_files.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <deque>

#include "base/text.h"

namespace kavrin::metadata::local {
namespace {

namespace text = base::text;

// Documents larger than this are read only this far.
constexpr size_t kMaxDocument = 1 << 20;
// A hint file line, with its line end, must fit in this many bytes.
constexpr size_t kMaxHintLine = 65536;
// Elements nested deeper than this refuse the document. NFO documents nest four or five deep;
// the bound keeps the tree, and the recursion that frees it, small whatever the file holds.
constexpr size_t kMaxDepth = 64;

// The texts are matched byte by byte (Latin-1), so that bytes of other encodings match a
// pattern like any other character; every pattern is written in ASCII and classifies ASCII
// alone, the en dash of the hint files being spelt as its UTF-8 bytes.
RE2::Options PatternOptions(bool case_sensitive = true) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  RE2 tmdb{R"(themoviedb\.org/(movie|tv)/(\d+))", PatternOptions()};
  RE2 imdb{R"(imdb\.com/title/(tt\d+))", PatternOptions()};
  RE2 tvdb{R"(thetvdb\.com/(?:\?tab=series&id=|series/|dereferrer/series/)(\d+))",
           PatternOptions()};
  RE2 guid{R"(^(tmdb|imdb|tvdb)://([^?]+))", PatternOptions(false)};
  // The dash class holds the hyphen and the en dash; white space is the ASCII set ("\s" leaves
  // out the vertical tab).
  RE2 spec{R"(^[\s\v]*(?:[sS](\d+)[\s\v]*[eE](\d+)|(\d+)[\s\v]*[xX](\d+)|(\d+)))"
           R"((?:[\s\v]*(?:-|\xE2\x80\x93)[\s\v]*\d+)?[\s\v]*$)",
           PatternOptions()};
};

// The patterns are compiled on first use and then shared; the language makes that initialisation
// happen once even when several threads arrive together.
const Patterns& P() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Leftmost-first search; on a match m[i] is group i+1, empty with a null data pointer when the
// group took no part.
template <size_t N>
bool Find(const RE2& re, std::string_view text, std::array<std::string_view, N>& m) {
  // Slot 0 receives the whole match, hence one slot more than there are groups.
  std::array<re2::StringPiece, N + 1> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                pieces.data(), static_cast<int>(N + 1))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    m[i] = std::string_view(pieces[i + 1].data(), pieces[i + 1].size());
  }
  return true;
}

// Tells a group that took no part from one that matched empty text, which a test for emptiness
// could not do. It relies on Find passing the null pointer through.
bool Matched(std::string_view group) { return group.data() != nullptr; }

// Turns each run of white space into one space and drops it at both ends, so a title broken over
// indented lines becomes a single line.
std::string Clean(std::string_view s) {
  std::string out;
  for (std::string_view f : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The leading ASCII digits of the trimmed text, or 0.
long long Number(std::string_view s) {
  s = text::TrimSpace(s);
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Stops while n * 10 + 9 still fits, so a runaway string of digits yields a large number
    // instead of signed overflow, which is undefined. Text such as "120 min" gives 120, and "-5"
    // gives 0.
    if (n > (std::numeric_limits<long long>::max() - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Saturates instead of narrowing, since a plain cast of a larger value could come out as an
// unrelated, even negative, number.
int SmallNumber(std::string_view s) {
  long long n = Number(s);
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                             : static_cast<int>(n);
}

// A year as a title can have one; any other number (a typing slip, a runaway digit string) is no
// year at all, so that it neither sorts a title nor opens a decade of its own.
int Year(std::string_view s) {
  long long n = Number(s);
  return n >= kFirstYear && n <= kLastYear ? static_cast<int>(n) : 0;
}

std::string Date(std::string_view s) {
  s = text::TrimSpace(s);
  // The length test must come first, as it makes the two index reads valid. "2008-01-20T10:00" is
  // cut to "2008-01-20", while a bare four-character text such as "2008" gives an empty date.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') return std::string(s.substr(0, 10));
  if (s.size() == 4) return "";
  return std::string(s);
}

// Returns the first text that is not blank, untrimmed and as a view, so the text it came from must
// outlive the result.
std::string_view First(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!text::TrimSpace(t).empty()) return t;
  }
  return {};
}

std::optional<double> Float(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  // from_chars does not accept a leading plus sign, so it is removed here. The end check below
  // then demands that the whole text be a number: "7.5/10" gives none rather than 7.5.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    // In UTF-8 only ASCII takes a single byte, so a width of 1 on a byte from 0x80 up marks a
    // sequence that did not decode.
    if (r.width == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // Each Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9. The cast
  // matters: a negative char would turn into a huge code point.
  for (char c : s) text::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// ---- A small lenient XML reader ----
//
// It reads elements, attributes (quoted or not), character data, CDATA sections and the five
// predefined and numeric character references. Unknown or malformed references stay as written,
// an end tag closes the open element whatever its name, and a document type declaration is
// skipped whole: no entity it declares is read or expanded.

struct Node {
  std::string name;  // local name, without a namespace prefix
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // the element's own character data
  // Appending to a deque leaves references to earlier elements valid, so pointers into the tree
  // hold while it grows.
  std::deque<Node> children;

  // The first attribute of that name wins, compared with regard to case. Null means absent, which
  // callers must check; the pointer lives as long as the node.
  const std::string* Attr(std::string_view key) const {
    for (const auto& [k, v] : attrs) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // The text of the last child of that name.
  std::string_view Child(std::string_view n) const {
    const Node* found = nullptr;
    for (const Node& c : children) {
      if (c.name == n) found = &c;
    }
    // A missing child and an empty one both read as empty text.
    return found ? std::string_view(found->text) : std::string_view();
  }
};

// Bytes from 0x80 up count as name characters, so names in other scripts pass whatever their
// encoding. The cast keeps isalnum defined where char is signed.
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::string LocalName(std::string_view n) {
  size_t colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Copies the text up to each ampersand, then decodes the reference or emits the ampersand alone
// and resumes just behind it. That way "&foo;" comes out unchanged, and "&&lt;" still decodes its
// second half and gives "&<".
void AppendUnescaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    size_t semi = s.find(';', amp + 1);
    // A semicolon further off than this belongs to ordinary prose. The longest usual form,
    // "&#x10FFFF;", has it 9 bytes after the ampersand.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out += '&';
      i = amp + 1;
      continue;
    }
    std::string_view ref = s.substr(amp + 1, semi - amp - 1);
    bool done = true;
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // The number must use up all the digits and be a code point that can be encoded: zero,
      // surrogates and values above 0x10FFFF are refused, and such a reference stays as written.
      bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      if (ok) {
        text::AppendRune(out, cp);
      } else {
        done = false;
      }
    } else {
      done = false;
    }
    if (done) {
      i = semi + 1;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
}

// A cursor over text it does not own, meant for one call of Root. Nesting is tracked on an
// explicit stack rather than by recursion, so deep input cannot exhaust the call stack while it is
// read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads the first element; on success `rest` is what follows its end.
  base::Result<Node> Root(std::string_view& rest) {
    for (;;) {
      while (pos_ < s_.size() && s_[pos_] != '<') ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected EOF");
      // The comment test has to precede the one for "<!", or a comment would be skipped as a
      // declaration and end at the first ">" inside it.
      if (Starts("<?")) {
        if (!SkipPast("?>")) return Fail("unexpected EOF");
      } else if (Starts("<!--")) {
        if (!SkipPast("-->")) return Fail("unexpected EOF");
      } else if (Starts("<!")) {
        if (!SkipDeclaration()) return Fail("unexpected EOF");
      } else {
        break;
      }
    }
    std::deque<Node> root(1);
    std::vector<Node*> open;
    auto r = StartTag(root.front());
    if (!r) return r.error();
    // A self-closed root such as "<movie/>" has no content, so the loop is passed over and the
    // element is already complete.
    if (*r) {
      open.push_back(&root.front());
      while (!open.empty()) {
        Node& cur = *open.back();
        size_t lt = s_.find('<', pos_);
        if (lt == std::string_view::npos) return Fail("unexpected EOF");
        // Text goes to the innermost open element, so pieces on either side of a child are joined:
        // "a<b>x</b>c" leaves "ac" in the outer one.
        AppendUnescaped(cur.text, s_.substr(pos_, lt - pos_));
        pos_ = lt;
        // The specific openings are tested before the plain "<!", which also begins a CDATA
        // section; taken for a declaration, its text would be lost.
        if (Starts("</")) {
          if (!SkipPast(">")) return Fail("unexpected EOF");
          open.pop_back();
        } else if (Starts("<![CDATA[")) {
          size_t end = s_.find("]]>", pos_ + 9);
          if (end == std::string_view::npos) return Fail("unexpected EOF in CDATA section");
          // CDATA is appended without decoding, so "&amp;" inside it stays five characters. The 9
          // is the length of the opening mark.
          cur.text.append(s_.substr(pos_ + 9, end - pos_ - 9));
          pos_ = end + 3;
        } else if (Starts("<!--")) {
          if (!SkipPast("-->")) return Fail("unexpected EOF");
        } else if (Starts("<?")) {
          if (!SkipPast("?>")) return Fail("unexpected EOF");
        } else if (Starts("<!")) {
          if (!SkipDeclaration()) return Fail("unexpected EOF");
        } else {
          Node& child = cur.children.emplace_back();
          auto has_content = StartTag(child);
          if (!has_content) return has_content.error();
          if (*has_content) {
            // The stack holds the open ancestors, so a 65th nested element with content is
            // refused. An empty one there is still accepted, as it is never pushed.
            if (open.size() >= kMaxDepth) return TooDeep();
            open.push_back(&child);
          }
        }
      }
    }
    rest = s_.substr(pos_);
    return std::move(root.front());
  }

 private:
  base::Error Fail(std::string_view what) const {
    return base::Errorf("XML syntax error: {}", what);
  }
  static base::Error TooDeep() {
    return base::Errorf("XML document nests elements more than {} deep", kMaxDepth);
  }
  bool Starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  // Leaves the position untouched when the mark is not found.
  bool SkipPast(std::string_view p) {
    size_t end = s_.find(p, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + p.size();
    return true;
  }
  // Skips "<!...>", including a bracketed internal subset.
  bool SkipDeclaration() {
    // A ">" counts only outside quotes and brackets, so a document type with an internal subset is
    // skipped up to the ">" after its closing "]", not the first one inside.
    int depth = 0;
    char quote = 0;
    for (size_t i = pos_ + 2; i < s_.size(); ++i) {
      char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::string_view Name() {
    size_t start = pos_;
    while (pos_ < s_.size() && NameChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Reads "<name attrs...>" or "<name .../>" at pos_; true when the element has content.
  base::Result<bool> StartTag(Node& n) {
    ++pos_;  // '<'
    std::string_view name = Name();
    if (name.empty()) return Fail("expected element name after <");
    n.name = LocalName(name);
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected EOF");
      // Tested before names, because a slash is not a name character and would otherwise be
      // reported as a missing attribute name.
      if (Starts("/>")) {
        pos_ += 2;
        return false;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        return true;
      }
      std::string_view key = Name();
      // Each pass must consume something; an empty name would leave the position where it is and
      // loop forever, so it is an error.
      if (key.empty()) return Fail("expected attribute name in element");
      SkipSpace();
      std::string value;
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        SkipSpace();
        if (pos_ >= s_.size()) return Fail("unexpected EOF");
        char q = s_[pos_];
        if (q == '"' || q == '\'') {
          size_t end = s_.find(q, pos_ + 1);
          if (end == std::string_view::npos) return Fail("unexpected EOF");
          AppendUnescaped(value, s_.substr(pos_ + 1, end - pos_ - 1));
          pos_ = end + 1;
        } else {
          // An unquoted value runs to white space, ">" or "/>", so a slash inside it is kept:
          // a=x/y gives "x/y".
          size_t start = pos_;
          while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) &&
                 s_[pos_] != '>' && !Starts("/>")) {
            ++pos_;
          }
          AppendUnescaped(value, s_.substr(start, pos_ - start));
        }
      } else {
        value = std::string(key);  // a bare attribute names itself
      }
      n.attrs.emplace_back(LocalName(key), std::move(value));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The encoding named by a leading XML declaration, or empty.
std::string DeclaredEncoding(std::string_view doc) {
  if (!doc.starts_with("<?xml")) return "";
  size_t end = doc.find("?>");
  if (end == std::string_view::npos) return "";
  std::string_view decl = doc.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return "";
  // The value ends at the same kind of quote that opened it, so single and double quotes both
  // work.
  size_t qe = decl.find(decl[q], q + 1);
  if (qe == std::string_view::npos) return "";
  return std::string(decl.substr(q + 1, qe - q - 1));
}

// ---- NFO records ----

void FillIDs(NFO& into, const NFO& from) {
  // Fills gaps only: an id the document itself states wins over one found in the text behind it.
  if (into.tmdb_id == 0) into.tmdb_id = from.tmdb_id;
  if (into.imdb_id.empty()) into.imdb_id = from.imdb_id;
  if (into.tvdb_id == 0) into.tvdb_id = from.tvdb_id;
}

// The three searches are independent, so one text can supply several ids. An imdb address alone
// leaves the kind empty yet still counts as a result, because Empty also looks at the ids.
NFORead IDsFromText(std::string_view s) {
  NFORead out;
  std::array<std::string_view, 2> m;
  if (Find(P().tmdb, s, m)) {
    out.nfo.tmdb_id = Number(m[1]);
    out.nfo.kind = m[0] == "tv" ? "tvshow" : "movie";
  }
  std::array<std::string_view, 1> id;
  if (Find(P().imdb, s, id)) out.nfo.imdb_id = std::string(id[0]);
  if (Find(P().tvdb, s, id)) {
    out.nfo.tvdb_id = Number(id[0]);
    // A tvdb address implies a series, but does not override a kind already taken from a tmdb
    // address.
    if (out.nfo.kind.empty()) out.nfo.kind = "tvshow";
  }
  if (out.nfo.Empty()) out.err = ErrNotNFO.ToError();
  return out;
}

// Splits each text at "/" and keeps the cleaned, non-empty pieces.
void AppendSplit(std::vector<std::string>& out, std::string_view s) {
  // "Crime / Drama/" gives "Crime" and "Drama"; the empty piece after the last slash is dropped.
  size_t i = 0;
  for (;;) {
    size_t slash = s.find('/', i);
    std::string piece = Clean(s.substr(i, slash == std::string_view::npos ? s.npos : slash - i));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (slash == std::string_view::npos) return;
    i = slash + 1;
  }
}

// A rating marked default="true" wins at once. Otherwise one named themoviedb or tmdb replaces an
// earlier choice, so imdb 8.1 followed by themoviedb 7.9 gives 7.9; failing that the first
// non-zero value stands, and then the plain rating element.
double PickRating(const Node& root) {
  double chosen = 0;
  for (const Node& ratings : root.children) {
    if (ratings.name != "ratings") continue;
    for (const Node& r : ratings.children) {
      if (r.name != "rating") continue;
      std::optional<double> v = Float(r.Child("value"));
      if (!v) continue;
      const std::string* def = r.Attr("default");
      if (def && *def == "true") return *v;
      const std::string* name = r.Attr("name");
      std::string lname = name ? text::ToLowerASCII(*name) : "";
      if (chosen == 0 || lname == "themoviedb" || lname == "tmdb") chosen = *v;
    }
  }
  if (chosen == 0) chosen = Float(root.Child("rating")).value_or(0);
  return chosen;
}

NFO FromDoc(const Node& root) {
  NFO n;
  n.title = Clean(root.Child("title"));
  n.original_title = Clean(root.Child("originaltitle"));
  n.sort_title = Clean(root.Child("sorttitle"));
  n.tagline = Clean(root.Child("tagline"));
  n.mpaa = Clean(root.Child("mpaa"));
  n.status = Clean(root.Child("status"));
  n.year = Year(root.Child("year"));
  n.runtime = SmallNumber(root.Child("runtime"));
  n.season = SmallNumber(root.Child("season"));
  n.episode = SmallNumber(root.Child("episode"));
  n.released =
      Date(First({root.Child("premiered"), root.Child("releasedate"), root.Child("aired")}));
  n.aired = Date(root.Child("aired"));
  n.plot = Clean(First({root.Child("plot"), root.Child("outline")}));
  // Another root name leaves the kind empty, which ParseNFO reports as ErrNotNFO while keeping the
  // fields. The kind has to be set before the bare id is interpreted further down.
  std::string kind = text::ToLowerASCII(root.name);
  if (kind == "movie" || kind == "tvshow" || kind == "episodedetails") n.kind = kind;
  // Needs released to be set already: with no usable year element, "2008-01-20" supplies 2008.
  if (n.year == 0 && n.released.size() > 3) n.year = Year(n.released.substr(0, 4));

  for (const Node& c : root.children) {
    if (c.name == "genre") {
      AppendSplit(n.genres, c.text);
    } else if (c.name == "director") {
      AppendSplit(n.directors, c.text);
    } else if (c.name == "actor") {
      std::string name = Clean(c.Child("name"));
      // Skipped before either push, so that actors and roles keep matching positions; a named
      // actor without a role still adds an empty one.
      if (name.empty()) continue;
      n.actors.push_back(std::move(name));
      n.roles.push_back(Clean(c.Child("role")));
    }
  }
  n.rating = PickRating(root);

  for (const Node& c : root.children) {
    if (c.name != "uniqueid") continue;
    std::string value = Clean(c.text);
    const std::string* type = c.Attr("type");
    std::string t = type ? text::ToLowerASCII(*type) : "";
    const std::string* def = c.Attr("default");
    if (t == "imdb") {
      n.imdb_id = value;
    } else if (t == "tmdb" || t == "themoviedb") {
      // The first non-zero tmdb id stands unless a later one is marked as default. For imdb and
      // tvdb the last element wins.
      if (n.tmdb_id == 0 || (def && *def == "true")) n.tmdb_id = Number(value);
    } else if (t == "tvdb" || t == "thetvdb") {
      n.tvdb_id = Number(value);
    }
  }
  if (n.tmdb_id == 0) n.tmdb_id = Number(root.Child("tmdbid"));
  if (n.tvdb_id == 0) n.tvdb_id = Number(root.Child("tvdbid"));

  // The bare id element is ambiguous: "tt..." is taken as an imdb id if none is known, and any
  // other value is read as a tvdb id only for a series that still lacks one. A film's plain number
  // is ignored.
  std::string id = Clean(root.Child("id"));
  if (id.size() >= 2 && id.starts_with("tt") && n.imdb_id.empty()) {
    n.imdb_id = id;
  } else if (n.tvdb_id == 0 && n.kind == "tvshow") {
    n.tvdb_id = Number(id);
  }

  const Node* set = nullptr;
  for (const Node& c : root.children) {
    if (c.name == "set") set = &c;
  }
  // Accepts both the form with a nested name and the one with the name as direct text; the last
  // set element is the one used.
  if (set) n.collection = Clean(First({set->Child("name"), set->text}));

  for (const Node& c : root.children) {
    if (c.name != "namedseason") continue;
    const std::string* num = c.Attr("number");
    std::string name = Clean(c.text);
    // A name without a number attribute goes to season 0, and a later entry for the same season
    // replaces the earlier one.
    if (!name.empty()) n.named_seasons[num ? SmallNumber(*num) : 0] = std::move(name);
  }
  return n;
}

}  // namespace

// Other fields do not count, so a record with just a plot or a year is still empty. IDsFromText
// uses this to decide whether it found anything.
bool NFO::Empty() const {
  return kind.empty() && title.empty() && imdb_id.empty() && tmdb_id == 0 && tvdb_id == 0;
}

NFORead ParseNFO(std::string_view content) {
  // A document cut here usually loses its closing tags and fails in the reader, but the address
  // search further down can still find ids in the part kept.
  if (content.size() > kMaxDocument) content = content.substr(0, kMaxDocument);
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  content = text::TrimSpace(content);
  size_t lt = content.find('<');
  if (lt == std::string_view::npos) return IDsFromText(content);

  std::string_view doc = content.substr(lt);
  std::string converted;
  std::string enc = DeclaredEncoding(doc);
  // Converts only when another encoding is declared and the bytes are not valid UTF-8, so a file
  // with a wrong declaration but sound UTF-8 is left alone. Whatever the declared name, the bytes
  // are then read as Latin-1.
  if (!enc.empty() && !text::EqualFoldASCII(enc, "utf-8") && !ValidUTF8(doc)) {
    converted = Latin1ToUTF8(doc);
    // The view now points into converted, which is declared outside this block because the reader
    // and rest go on using it.
    doc = converted;
  }

  Reader reader(doc);
  std::string_view rest;
  base::Result<Node> root = reader.Root(rest);
  if (!root) {
    // Searches the whole content, including text before the first "<". The reader's error is
    // returned only when no id turns up there either.
    NFORead linked = IDsFromText(content);
    if (!linked.err) return linked;
    return {.nfo = {}, .err = root.error()};
  }
  NFORead out{.nfo = FromDoc(*root)};
  if (!text::TrimSpace(rest).empty()) {
    // Just the ids are taken from the trailing text; a kind found there is dropped, since the root
    // element decides it.
    NFORead trailing = IDsFromText(rest);
    FillIDs(out.nfo, trailing.nfo);
  }
  if (out.nfo.kind.empty()) out.err = ErrNotNFO.ToError();
  return out;
}

// Season is tested for presence, so an explicit season 0 makes the record non-empty.
bool PlexMatch::Empty() const {
  return title.empty() && imdb_id.empty() && guid.empty() && year == 0 && tmdb_id == 0 &&
         tvdb_id == 0 && !season && episodes.empty();
}

std::optional<EpisodeMap> PlexMatch::EpisodeFor(std::string_view name) const {
  std::string want = text::ToLower(text::TrimSpace(name));
  // The first matching entry wins. The whole text is compared, so an entry written with a folder
  // path does not match the bare file name.
  for (const EpisodeMap& e : episodes) {
    if (text::ToLower(e.file) == want) return e;
  }
  return std::nullopt;
}

PlexMatch ParsePlexMatch(std::string_view content) {
  PlexMatch pm;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  while (!content.empty()) {
    size_t nl = content.find('\n');
    size_t taken = nl == std::string_view::npos ? content.size() : nl + 1;
    // A line over the limit ends the reading instead of being skipped; the values gathered before
    // it are kept.
    if (taken > kMaxHintLine) break;
    std::string_view line = content.substr(0, nl == std::string_view::npos ? content.size() : nl);
    content.remove_prefix(taken);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = text::ToLower(text::TrimSpace(line.substr(0, colon)));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));
    if (key == "title" || key == "show") {
      pm.title = std::string(value);
    } else if (key == "year") {
      pm.year = Year(value);
    } else if (key == "tmdbid") {
      pm.tmdb_id = Number(value);
    } else if (key == "tvdbid") {
      pm.tvdb_id = Number(value);
    } else if (key == "imdbid") {
      pm.imdb_id = std::string(value);
    } else if (key == "guid") {
      pm.guid = std::string(value);
      std::array<std::string_view, 2> m;
      // A recognised guid also sets the matching id, so between it and a line such as "tmdbid" the
      // later one wins. An unrecognised guid is merely stored.
      if (Find(P().guid, value, m)) {
        std::string scheme = text::ToLowerASCII(m[0]);
        if (scheme == "imdb") {
          pm.imdb_id = std::string(m[1]);
        } else if (scheme == "tmdb") {
          pm.tmdb_id = Number(m[1]);
        } else {
          pm.tvdb_id = Number(m[1]);
        }
      }
    } else if (key == "season") {
      // Applies to bare episode numbers on the lines that follow; entries already read keep their
      // season.
      pm.season = SmallNumber(value);
    } else if (key == "ep" || key == "episode" || key == "sp" || key == "special") {
      // For "ep: S01E02: a.mkv" the value is "S01E02: a.mkv", and this colon parts the episode
      // from the file. Further colons stay in the file name.
      size_t c = value.find(':');
      if (c == std::string_view::npos) continue;
      std::string_view spec = value.substr(0, c);
      std::array<std::string_view, 5> m;
      if (!Find(P().spec, spec, m)) continue;
      EpisodeMap e{.file = std::string(text::TrimSpace(value.substr(c + 1)))};
      // The groups that took part show which form matched. A bare number takes the season set so
      // far, or 1 if there is none.
      if (Matched(m[0])) {
        e.season = SmallNumber(m[0]);
        e.episode = SmallNumber(m[1]);
      } else if (Matched(m[2])) {
        e.season = SmallNumber(m[2]);
        e.episode = SmallNumber(m[3]);
      } else {
        e.season = pm.season.value_or(1);
        e.episode = SmallNumber(m[4]);
      }
      // Runs last so that it overrides any season written in the line: "sp: S02E05: x.mkv" becomes
      // season 0, episode 5.
      if (key == "sp" || key == "special") e.season = 0;
      pm.episodes.push_back(std::move(e));
    }
  }
  return pm;
}

}  // namespace kavrin::metadata::local
