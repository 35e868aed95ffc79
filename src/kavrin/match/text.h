// Unicode-aware text helpers for names read from disk.
//
// Names are UTF-8 but may hold bytes of other encodings. Each byte that does not start a valid
// UTF-8 sequence is read as one character (U+FFFD) of width 1, which is neither a letter, a
// number nor white space; the helpers keep such bytes as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavrin::match {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value = kReplacementChar;
  size_t width = 0;  // bytes taken from the text; 0 only for empty text
};

// The first and the last character of `s`.
Rune DecodeRune(std::string_view s);
Rune DecodeLastRune(std::string_view s);

// White space as Unicode defines it (the Z categories' spaces plus the ASCII controls
// \t \n \v \f \r and U+0085).
bool IsSpace(char32_t r);
// A character of the Unicode categories L (letters) or N (numbers).
bool IsLetterOrNumber(char32_t r);

// Simple case mapping of every character; other bytes are copied unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace kavrin::match
