// UTF-8 text helpers: decoding, Unicode white space, case mapping.
//
// Text is UTF-8 but may hold bytes of other encodings (names read from disk, tags written by
// other programs). Each byte that does not start a valid UTF-8 sequence (a stray byte, a cut
// sequence, an overlong form, a surrogate) is read as one character U+FFFD of width 1, which is
// neither a letter, a number nor white space; the helpers keep such bytes as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value = kReplacementChar;
  size_t width = 0;  // bytes taken from the text; 0 only for empty text
};

// The first and the last character of `s`.
Rune DecodeRune(std::string_view s);
Rune DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of `r`.
void AppendRune(std::string& out, char32_t r);

// White space as Unicode defines it (the Z categories' spaces plus the ASCII controls
// \t \n \v \f \r and U+0085).
bool IsSpace(char32_t r);

// Simple case mapping of every character; other bytes are copied unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Case mapping of the ASCII letters only; every other byte is copied unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of white space.
std::vector<std::string_view> Fields(std::string_view s);

// The characters in `s`, each byte that starts no valid sequence counting as one.
size_t RuneCount(std::string_view s);

// Writes all of `s` to the descriptor (standard output or error of a command), again after an
// interrupted write; a failed write drops the rest, as there is nowhere left to say so.
void WriteAll(int fd, std::string_view s);

}  // namespace base::text
