#include "base/names.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"

namespace base {
namespace {

TEST(Names, EscapedFormsAndDisplay) {
  struct Case {
    std::string bytes, text, display;
  } cases[] = {
      {"Film (2001).mkv", "Film (2001).mkv", "Film (2001).mkv"},
      {"Caf\xC3\xA9.mkv", "Caf\xC3\xA9.mkv", "Caf\xC3\xA9.mkv"},
      // Latin-1 e-acute: one escaped byte.
      {"Caf\xE9.mkv", "Caf\xEF\x9F\xA9.mkv", "Caf\xEF\xBF\xBD.mkv"},
      // A cut sequence and an overlong form: every byte on its own, one mark for the run.
      {"a\xE2\x82"
       "b",
       "a\xEF\x9F\xA2\xEF\x9E\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\x9F\x80\xEF\x9E\xAF", "\xEF\xBF\xBD"},
      // A name that holds a character of the escape block itself stays apart from the escape.
      {"x\xEF\x9F\xA9", "x\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xA9", "x\xEF\xBF\xBD"},
      // The replacement character written on disk is an ordinary character.
      {"\xEF\xBF\xBD.mkv", "\xEF\xBF\xBD.mkv", "\xEF\xBF\xBD.mkv"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ValidText(c.text)) << c.bytes;
    EXPECT_EQ(EscapeName(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(UnescapeName(c.text), c.bytes) << c.bytes;
    EXPECT_EQ(DisplayName(c.text), c.display) << c.bytes;
  }
}

TEST(Names, ValidText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Caf\xC3\xA9", true},
      {"\xEF\xBF\xBD", true},  // the replacement character itself
      {"Caf\xE9", false},
      {"a\xE2\x82", false},  // cut short
      {"\xC0\xAF", false},   // overlong
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidText(text), valid) << text;
}

TEST(Names, EveryByteStringRoundTripsThroughValidText) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 24), byte(1, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string b;
    for (int n = len(rng); n > 0; --n) b.push_back(static_cast<char>(byte(rng)));
    std::string t = EscapeName(b);
    ASSERT_EQ(UnescapeName(t), b);
    // The text form is valid UTF-8: JSON and the catalogue take it as it is.
    for (std::string_view rest = t; !rest.empty();) {
      auto r = base::text::DecodeRune(rest);
      ASSERT_FALSE(r.value == base::text::kReplacementChar && r.width == 1) << b;
      rest.remove_prefix(r.width);
    }
  }
}

}  // namespace
}  // namespace base
