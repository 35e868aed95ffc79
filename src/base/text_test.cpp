/*
 * Feeds fixed text and byte strings to the UTF-8 helpers and compares exact results, with much of
 * the weight on bytes that start no valid sequence. The tests are independent of one another and
 * share no state. The last one needs a real pipe and a second thread, as it follows a large write
 * from one end to the other.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace base::text {
namespace {

TEST(Text, DecodeRune) {
  // Both ends are kept per row because a cut sequence must also be refused when read backwards:
  // "\xe2\x82" gives width 1 from either side, not 2.
  struct Row {
    std::string text;
    char32_t first;
    size_t first_width;
    char32_t last;
    size_t last_width;
  };
  const std::vector<Row> rows = {
      {"a", 'a', 1, 'a', 1},
      {"é", 0xE9, 2, 0xE9, 2},
      {"a€", 'a', 1, 0x20AC, 3},
      {"😀x", 0x1F600, 4, 'x', 1},
      {"x😀", 'x', 1, 0x1F600, 4},
      // Bytes that start no valid sequence are one replacement character each.
      {"\xff", kReplacementChar, 1, kReplacementChar, 1},
      {"\xc3", kReplacementChar, 1, kReplacementChar, 1},
      {"\xa9\xa9", kReplacementChar, 1, kReplacementChar, 1},
      {"\xc0\xaf", kReplacementChar, 1, kReplacementChar, 1},      // overlong "/"
      {"\xed\xa0\x80", kReplacementChar, 1, kReplacementChar, 1},  // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, kReplacementChar, 1},
      {"\xe2\x82", kReplacementChar, 1, kReplacementChar, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    const Rune first = DecodeRune(row.text);
    EXPECT_EQ(first.value, row.first);
    EXPECT_EQ(first.width, row.first_width);
    const Rune last = DecodeLastRune(row.text);
    EXPECT_EQ(last.value, row.last);
    EXPECT_EQ(last.width, row.last_width);
  }
  // Width 0 tells empty text apart from a bad byte, which has width 1.
  EXPECT_EQ(DecodeRune("").width, 0u);
  EXPECT_EQ(DecodeLastRune("").width, 0u);
}

TEST(Text, Space) {
  EXPECT_TRUE(IsSpace(0xA0));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_TRUE(IsSpace('\v'));
  EXPECT_FALSE(IsSpace(0x200B));  // zero width space is no white space
  // An overlong form of a space is a stray byte, not a space.
  const std::string overlong =
      "\xc0\xa0"
      "a"
      "\xe0\x80\xa0";
  EXPECT_EQ(TrimSpace(overlong), overlong);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xa0 escape.
  const std::string joined =
      "a\xc0\xa0"
      "b";
  EXPECT_EQ(Fields(joined), (std::vector<std::string_view>{joined}));
}

TEST(Text, CaseAndSpace) {
  EXPECT_EQ(ToLower("ÉCOLE Ÿ ΣΑ \xff"), "école ÿ σα \xff");
  EXPECT_EQ(ToUpper("élan"), "ÉLAN");
  EXPECT_EQ(TrimSpace("\u00a0 a b \u3000"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(Fields(" a\u2003b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields("  ").empty());
}

TEST(Text, ASCII) {
  EXPECT_EQ(ToLowerASCII("MKV É x264"), "mkv É x264");
  EXPECT_EQ(ToUpperASCII("hevc é"), "HEVC é");
  EXPECT_TRUE(EqualFoldASCII("Matroska", "mATROSKA"));
  EXPECT_FALSE(EqualFoldASCII("É", "é"));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
}

TEST(Text, RuneCount) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"école", 5},
      {"\U0001F600x", 2},
      {"\xc3", 1},          // a cut sequence
      {"\x80\x80", 2},      // stray continuation bytes
      {"\xc0\xaf", 2},      // an overlong form
      {"\xed\xa0\x80", 3},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.text), c.want) << c.text;
}

TEST(Text, WriteAll) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a Linux pipe holds by default (65536 bytes), so the write cannot finish until the
  // main thread reads; writing and reading on one thread would hang.
  const std::string big(100000, 'x');
  std::thread writer([&] {
    WriteAll(fds[1], big);
    ::close(fds[1]);
  });
  std::string got;
  char buf[4096];
  // read returns 0 only after the writer has closed its end, so that close is what ends the loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace base::text
