/*
 * Builds error values as trees of shared nodes and searches them. Each node holds a message and
 * its direct causes; Wrap, WithDetail and Join add a node on top, and Is walks down to find a
 * sentinel. Messages are put together in full when the error is made, so reading one never visits
 * the causes. Quote stands apart and makes text printable for use in messages.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(std::string message, Error cause) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->causes.push_back(std::move(cause));
}

// Each call makes a new node, but all of them point to this same Sentinel, and that address is
// what Is compares. The Sentinel must therefore outlive the errors made from it.
Error Sentinel::ToError() const {
  auto node = std::make_shared<Error::Node>();
  node->message = std::string(text_);
  node->sentinel = this;
  return Error(std::move(node));
}

// Depth-first search by address: two sentinels with the same text are still different.
bool Is(const Error& err, const Sentinel& target) {
  if (err.AsSentinel() == &target) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view action) {
  return Error(fmt::format("{}: {}", action, cause.Message()), cause);
}

Error WithDetail(const Sentinel& sentinel, std::string_view detail) {
  return Error(fmt::format("{}: {}", sentinel.Text(), detail), sentinel.ToError());
}

// An empty list gives an error with an empty message and no causes, not a success.
Error Join(std::vector<Error> errs) {
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) node->message += '\n';
    node->message += errs[i].Message();
  }
  // The move comes after the loop because the loop still reads the messages from errs.
  node->causes = std::move(errs);
  return Error(std::move(node));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is written byte by byte as \xNN.
    int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // The lead byte gives its low 5, 4 or 3 bits, and each following byte adds 6: e2 80 a8 starts
    // at 2, becomes 0x80, then 0x2028.
    char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values past the Unicode range. Bytes c0 80 decode
      // to 0, below the two-byte minimum of 0x80, so they are written as \xc0\x80.
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only the lead byte is consumed, so decoding resumes at the very next byte and a valid
      // character there is kept.
      ++i;
      continue;
    }
    // Go keeps printable runes as they are and escapes the rest; the non-printable ranges that
    // matter in practice are the C1 controls and the line and paragraph separators.
    if (cp < 0xa0 || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(cp))
                          : fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace base
