/*
 * Converts bytes to and from hex and four forms of base64, which differ in alphabet and padding.
 * IsURL and IsPadded reduce the form to those two choices, so one encoder and one decoder serve
 * them all. Decoders return an Error at the first bad input and never a partial result. The code
 * keeps no state between calls except two lookup tables, built on the first decode and only read
 * afterwards.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 enc) { return enc == Base64::kURL || enc == Base64::kRawURL; }
bool IsPadded(Base64 enc) { return enc == Base64::kStd || enc == Base64::kURL; }

// Inverts an alphabet: the entry for a character is its 6-bit value, or -1 when it is not in the
// alphabet. "=", line feed and carriage return are -1 too, so the decoder must deal with them
// before looking up.
std::array<int8_t, 256> DecodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// The offset is zero-based and counts skipped line breaks; it equals the text's size when the text
// ended too early.
Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]);
    int lo = value(text[i + 1]);
    if (hi < 0) return Errorf("encoding/hex: invalid byte: {}", Quote(text.substr(i, 1)));
    if (lo < 0) return Errorf("encoding/hex: invalid byte: {}", Quote(text.substr(i + 1, 1)));
    out += static_cast<char>(hi << 4 | lo);
  }
  // The loop has left i on the unpaired last character. A bad digit there is reported ahead of the
  // odd length: "abc" gives the length error, "abz" names "z".
  if (text.size() % 2 == 1) {
    if (value(text[i]) < 0)
      return Errorf("encoding/hex: invalid byte: {}", Quote(text.substr(i, 1)));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64 enc) {
  const char* a = IsURL(enc) ? kURLAlphabet : kStdAlphabet;
  bool pad = IsPadded(enc);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "foo" is 0x666f6f,
    // giving 25, 38, 61 and 47, so "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, placed at the top with zero bits below. For "f", v is 0x660000 and
  // the indexes are 25 and 32, so "Zg", then "==" if padded.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += a[v >> 18 & 63];
  out += a[v >> 12 & 63];
  if (rest == 2) {
    out += a[v >> 6 & 63];
  } else if (pad) {
    out += '=';
  }
  if (pad) out += '=';
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 enc) {
  static const auto kStd = DecodeTable(kStdAlphabet);
  static const auto kURL = DecodeTable(kURLAlphabet);
  const auto& table = IsURL(enc) ? kURL : kStd;
  bool padded = IsPadded(enc);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int nbits = 0;
  size_t ndigits = 0;  // alphabet characters read
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    // Old bits fall off the top of acc, which does no harm: fewer than 8 bits are still unwritten
    // after each step.
    acc = acc << 6 | static_cast<uint32_t>(v);
    nbits += 6;
    ++ndigits;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>(acc >> nbits & 0xff);
    }
  }
  // Two characters left over carry one byte and need two "="; three carry two bytes and need one.
  size_t rem = ndigits % 4;
  if (rem == 1) return Illegal(i);  // one character cannot hold a byte
  if (i < text.size()) {
    // Padding: only for padded encodings, exactly enough to complete the quantum, then nothing.
    if (!padded || rem == 0) return Illegal(i);
    size_t need = 4 - rem;
    size_t j = i;
    for (size_t k = 0; k < need; ++k) {
      while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
      if (j >= text.size() || text[j] != '=') return Illegal(j >= text.size() ? text.size() : j);
      ++j;
    }
    while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
    // Nothing but line breaks may follow the padding: "Zg==Zg==" fails at byte 4.
    if (j < text.size()) return Illegal(j);
  } else if (padded && rem != 0) {
    return Illegal(text.size());
  }
  return out;
}

}  // namespace base
