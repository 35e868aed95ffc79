// Headers, URLs, cookies, reply helpers and server-sent events.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"

namespace base::http {
namespace {

// Returns the value of a hex digit in either case, or -1 for another character, which Unescape
// takes as a broken escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in a single pass, so "%2541" becomes "%41" and is not decoded again. A
// malformed escape fails the whole string. plus_is_space separates query text, where '+' stands
// for a space, from paths, where it is a plain character.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. In "a%4" i is 1, and 1 + 2 >= 3 reports the cut-off
      // escape instead of reading past the end.
      if (i + 2 >= s.size()) {
        return Errorf("invalid URL escape {}", Quote(s.substr(i)));
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i steps past the '%'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(char c) {
  // The cast matters: std::isalnum is undefined for negative values, which bytes above 127 have
  // where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

// Percent-encodes bytes outside the permitted set. Query mode keeps just the unreserved characters
// and writes a space as '+'. Path mode also keeps '/' and the listed punctuation, so "/a b?"
// becomes "/a%20b%3F".
std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || (!query && (c == '/' || c == ':' || c == '@' || c == '!' || c == '$' ||
                                     c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                                     c == '+' || c == ',' || c == ';' || c == '='))) {
      out.push_back(c);
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      // Unsigned, so the shift gives a table index from 0 to 15. For '/' (0x2F) in query mode, u
      // >> 4 is 2 and u & 15 is 15, giving "%2F".
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// Formats in UTC, as the literal GMT suffix requires. The Unix epoch comes out as "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string HTTPDate(Time t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// Hands out the string in pieces as large as buf allows, with off_ marking what was consumed. The
// end is reported as ErrEOF by the call after the last bytes, not along with them; an empty string
// gives it at once.
Result<size_t> StringReader::Read(std::span<char> buf) {
  if (off_ >= s_.size()) return ErrEOF.ToError();
  size_t n = std::min(buf.size(), s_.size() - off_);
  std::copy_n(s_.data() + off_, n, buf.data());
  off_ += n;
  return n;
}

// Reads until ErrEOF, which counts as success here. Another error drops what was read so far. A
// negative limit means no limit.
Result<std::string> ReadAll(Reader& r, int64_t limit) {
  r.ReadingWhole();
  std::string out;
  char buf[32 << 10];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    // Tested before appending, so out never grows past the limit. With a limit of 10 and 8 bytes
    // held, a read of 2 is accepted and a read of 3 gives ErrBodyTooLarge.
    if (limit >= 0 && static_cast<int64_t>(out.size() + *n) > limit) {
      return ErrBodyTooLarge.ToError();
    }
    out.append(buf, *n);
  }
}

bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

// Returns the first entry whose name matches without regard to case. An absent header and one with
// an empty value both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, name); });
}

// Replaces every entry of that name with a single one, which moves to the end of the list. The
// arguments must not view text stored in this Header, because Del releases it before Add reads it.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Line breaks would let a value start a header of its own.
  std::string v(value);
  std::replace_if(
      v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  entries_.emplace_back(std::string(name), std::move(v));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

// Gives the first value for the key. Unlike header names, keys are matched exactly, including
// case.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}
std::vector<std::string> Values::All(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}
bool Values::Has(std::string_view key) const { return m_.contains(std::string(key)); }
void Values::Set(std::string_view key, std::string_view value) {
  m_[std::string(key)] = {std::string(value)};
}
void Values::Add(std::string_view key, std::string_view value) {
  m_[std::string(key)].emplace_back(value);
}
void Values::Del(std::string_view key) { m_.erase(std::string(key)); }

// Writes one key=value pair per value, so a key with two values appears twice and a key with an
// empty list not at all.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      // An empty out reliably means the first pair, since even an empty key and value leave "="
      // behind.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Splits at '&' before decoding, so an escaped "%26" stays part of its value. "a=1&&b" gives a="1"
// and b="": the empty part is skipped, and a part without '=' is a key with an empty value.
Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    auto val = Unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    // A bad escape drops its own pair; the rest of the query is still parsed.
    if (!k || !val) continue;
    v.Add(*k, *val);
  }
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// Builds the target for a request line. raw_path wins over path so that escapes go out as they
// were received; an empty path becomes "/".
std::string URL::RequestURI() const {
  std::string out = raw_path.empty() ? PathEscape(path) : raw_path;
  if (out.empty()) out = "/";
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

// Without a scheme the host is left out too, and the result is just the request URI.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://" + host;
  return out + RequestURI();
}

// Accepts an absolute URL, a path starting with '/', "*" or an empty string. Other text without a
// scheme, such as "host/path", is an error. The host keeps its port, and a fragment is cut off and
// not stored.
Result<URL> ParseURL(std::string_view s) {
  URL u;
  auto hash = s.find('#');
  if (hash != std::string_view::npos) s = s.substr(0, hash);
  auto scheme_end = s.find("://");
  if (scheme_end != std::string_view::npos &&
      s.substr(0, scheme_end).find('/') == std::string_view::npos) {
    u.scheme = text::ToLowerASCII(s.substr(0, scheme_end));
    s = s.substr(scheme_end + 3);
    auto slash = s.find_first_of("/?");
    u.host = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    if (u.host.empty()) return Errorf("parse {}: missing host", Quote(s));
  } else if (!s.empty() && s.front() != '/' && s != "*") {
    return Errorf("parse {}: invalid URI for request", Quote(s));
  }
  // The query is split off before the path is decoded; otherwise an escaped "%3F" in the path
  // would look like the start of a query.
  auto q = s.find('?');
  std::string_view path = s.substr(0, q);
  if (q != std::string_view::npos) u.raw_query = std::string(s.substr(q + 1));
  auto p = PathUnescape(path);
  if (!p) return Wrapf(p.error(), "parse {}", Quote(s));
  u.path = std::move(*p);
  // raw_path is kept only when encoding the decoded path doesn't give back the original. "/a%2Fb"
  // decodes to "/a/b", which encodes to "/a/b", so the original form has to be remembered for
  // RequestURI.
  if (PathEscape(u.path) != path) u.raw_path = std::string(path);
  if (u.path.empty() && !u.scheme.empty()) u.path = "/";
  return u;
}

// Succeeds for https with a host, and for http only if the caller permits it and the host is
// loopback. A URL that can't be parsed or has no host fails first.
Status RequireHTTPS(std::string_view url, bool allow_loopback_http) {
  auto u = ParseURL(url);
  if (!u || u->host.empty()) return Errorf("{} isn't an address", url);
  if (u->scheme == "https") return Ok();
  if (u->scheme == "http" && allow_loopback_http) {
    std::string host = u->host;
    // SplitHostPort succeeds when there is a port to take off; otherwise the host is tested as it
    // stands.
    if (auto hp = net::SplitHostPort(host)) host = hp->first;
    if (net::IsLoopbackHost(host)) return Ok();
  }
  return Errorf("{} isn't an https address", url);
}

// Builds the value of a Set-Cookie header. Name and value are written without escaping, so they
// must already be valid cookie text.
std::string Cookie::String() const {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + HTTPDate(*expires);
  // Negative ages are written as 0, which tells the client to drop the cookie at once. An unset
  // max_age writes no attribute.
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    // Writes no attribute, which leaves the choice to the browser.
    case SameSite::kDefault:
      break;
  }
  return out;
}

// Builds the context on first use and brings it up to date on later calls. It changes the request
// although it is const, so concurrent calls on one request need outside locking.
const Context& Request::Ctx() const {
  if (on_context_use) {
    // The callback is taken out and cleared before it runs, so it runs once even if it calls Ctx
    // itself. It comes first so that changes it makes to the request are seen below.
    auto f = std::move(const_cast<Request*>(this)->on_context_use);
    const_cast<Request*>(this)->on_context_use = nullptr;
    f();
  }
  if (!ctx_) ctx_ = Context::Background();
  // Comparing with the ID last stored adds a layer only when the ID changed; otherwise repeated
  // calls would wrap the context deeper and deeper. The trace parent below works the same way.
  if (request_id != ctx_request_id_) {
    ctx_ = WithValue(*ctx_, RequestID{request_id});
    ctx_request_id_ = request_id;
  }
  if (traceparent != ctx_traceparent_) {
    ctx_ = WithValue(*ctx_, TraceParent{traceparent});
    ctx_traceparent_ = traceparent;
  }
  return *ctx_;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Collects cookies from all Cookie headers in order, keeping duplicates. For `a=1; =x; b="2"` it
// returns a=1 and b=2: parts without a name or without '=' are skipped, and one pair of
// surrounding quotes is removed.
std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& line : header.Values("Cookie")) {
    std::string_view s = line;
    while (!s.empty()) {
      auto semi = s.find(';');
      std::string_view part = text::TrimSpace(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.push_back(Cookie{.name = std::string(part.substr(0, eq)), .value = std::string(v)});
    }
  }
  return out;
}

// With duplicate names the first wins. Every call parses the headers again.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& c : Cookies()) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& v) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  std::string body = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body.push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  // Measured after the newline was added, so that it matches the bytes written.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  (void)w.Write(text);
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.Headers().Del("Content-Length");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  WriteText(w, status, std::string(message) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request&, std::string_view location, int status) {
  w.Headers().Set("Location", location);
  w.WriteHeader(status);
}

// A missing body and an empty one fail differently: no body object gives "empty body", while zero
// bytes give "invalid JSON body". Once parsing is reached, out is overwritten even on failure.
Status ReadJSON(Request& r, nlohmann::json& out, int64_t limit) {
  if (!r.body) return Error("empty body");
  auto body = ReadAll(*r.body, limit);
  if (!body) return body.error();
  // The false argument turns exceptions off; a syntax error then shows up as a discarded value.
  out = nlohmann::json::parse(*body, nullptr, false);
  if (out.is_discarded()) return Error("invalid JSON body");
  return Ok();
}

// Add, not Set, because every cookie needs its own Set-Cookie line; Set would remove those added
// earlier.
void SetCookie(ResponseWriter& w, const Cookie& c) { w.Headers().Add("Set-Cookie", c.String()); }

// Sends the status and headers at once, so the client sees the stream open before the first event.
// Other headers must be set before this is constructed. The writer is held by reference and must
// outlive this object.
EventWriter::EventWriter(ResponseWriter& w) : w_(w) {
  w_.Headers().Set("Content-Type", "text/event-stream");
  w_.Headers().Set("Cache-Control", "no-cache");
  // Asks nginx, when it is the proxy in front, not to buffer the stream, which would delay events.
  w_.Headers().Set("X-Accel-Buffering", "no");
  w_.Headers().Del("Content-Length");
  w_.WriteHeader(200);
  (void)w_.Flush();
}

Status EventWriter::Send(const Event& e) {
  std::string out;
  // id and event take one line each; a line break inside them would start another field or end the
  // event early.
  auto clean = [](std::string_view s) {
    std::string v(s);
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return v;
  };
  if (!e.id.empty()) out += "id: " + clean(e.id) + "\n";
  if (!e.event.empty()) out += "event: " + clean(e.event) + "\n";
  if (e.retry_ms) out += "retry: " + std::to_string(*e.retry_ms) + "\n";
  std::string_view data = e.data;
  // Line breaks in data are carried as several data lines: "a\nb" becomes "data: a" and "data: b",
  // which the reader joins again. Being a do-while, it writes one data line even for empty data.
  do {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += "\n";
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  } while (!data.empty());
  // The blank line ends the event; without it the receiver would go on collecting fields.
  out += "\n";
  if (auto st = w_.Write(out); !st) return st;
  return w_.Flush();
}

// Writes a line starting with ':', which receivers skip. EventReader::Next passes over both it and
// the blank line after it, so no event results.
Status EventWriter::Comment(std::string_view text) {
  std::string line = ": ";
  line += text;
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  line += "\n\n";
  if (auto st = w_.Write(line); !st) return st;
  return w_.Flush();
}

// Returns the next line without its ending, reading more when buf_ holds no complete one. Text
// from off_ on is unconsumed. At the end of the stream an unterminated last line is still
// returned, and calls after that give ErrEOF.
Result<std::string> EventReader::Line() {
  for (;;) {
    auto nl = buf_.find('\n', off_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(off_, nl - off_);
      off_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_) {
      if (off_ < buf_.size()) {
        std::string line = buf_.substr(off_);
        off_ = buf_.size();
        return line;
      }
      return ErrEOF.ToError();
    }
    // Drops consumed text only when more must be read, so taking many short lines out of one read
    // doesn't shift the buffer each time.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    // At this point buf_ holds one unfinished line, so this bounds its memory. The check precedes
    // the read, so the buffer can pass 1 MiB by up to 8192 bytes.
    if (buf_.size() > (1 << 20)) return Error("event stream: line too long");
    char tmp[8192];
    auto n = r_.Read(tmp);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) return n.error();
      eof_ = true;
      // Goes round again so that the eof_ branch can hand out what is left in the buffer.
      continue;
    }
    buf_.append(tmp, *n);
  }
}

// Collects fields up to a blank line. Blank lines before the first field and comment lines are
// skipped. If the stream ends after at least one field, the event so far is returned, and the next
// call reports ErrEOF.
Result<Event> EventReader::Next() {
  Event e;
  bool any = false, has_data = false;
  for (;;) {
    auto line = Line();
    if (!line) {
      if (Is(line.error(), ErrEOF) && any) return e;
      return line.error();
    }
    if (line->empty()) {
      if (any) return e;
      continue;
    }
    if ((*line)[0] == ':') continue;
    any = true;
    std::string_view l = *line;
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    // A line without a colon is a field name with an empty value.
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    // Takes off one space only, so further leading spaces stay part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "id") {
      e.id = value;
    } else if (field == "event") {
      e.event = value;
    } else if (field == "data") {
      // has_data rather than e.data.empty() decides, since an empty first data line still counts:
      // "data:" followed by "data: x" gives "\nx".
      if (has_data) e.data.push_back('\n');
      e.data += value;
      has_data = true;
    } else if (field == "retry") {
      // std::stoll throws on text that isn't a number or is out of range; the field is then
      // ignored and the event goes on.
      try {
        e.retry_ms = std::stoll(std::string(value));
      } catch (...) {
      }
    }
  }
}

// Looks up the type by the text from the last dot, ignoring case, so "a/B.JPG" gives "image/jpeg".
// Unknown extensions give "", leaving the fallback to the caller.
std::string ContentTypeByExtension(std::string_view path) {
  auto dot = path.rfind('.');
  // A '/' after the last dot means the dot belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  std::string ext = text::ToLowerASCII(path.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".m4s", "video/iso.segment"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".ts", "video/mp2t"},
      {".m2ts", "video/mp2t"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".srt", "application/x-subrip"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".bif", "application/octet-stream"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// Gives the standard reason phrase, or "" for a code not listed here. The views point at string
// literals, so they stay valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace base::http
