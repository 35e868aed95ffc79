/*
 * Runs TabWriter over a table of inputs, comparing the whole output, and then checks when buffered
 * text reaches a stream. Each row goes through two fresh writers, once in a single Write and once
 * byte by byte, so the result cannot depend on how the input is split. Both runs end in Flush,
 * because a case such as "no newline" leaves its last line in the buffer.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

TEST(TabWriter, Aligns) {
  struct Case {
    const char* name;
    int minwidth, tabwidth, padding;
    char padchar;
    const char* in;
    const char* want;
  } cases[] = {
      {"columns", 0, 8, 1, ' ', "a\tb\tc\naaa\tbbbb\tc\n", "a   b    c\naaa bbbb c\n"},
      {"tabs", 0, 8, 0, '\t', "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n",
       "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n"},
      {"tabs without width", 0, 0, 0, '\t', "a\tb\n", "ab\n"},
      {"min width", 10, 8, 1, ' ', "a\tb\n", "a         b\n"},
      {"pad char", 0, 8, 2, '.', "x\ty\nlong\tz\n", "x.....y\nlong..z\n"},
      {"empty cells", 0, 8, 1, ' ', "\tb\nccc\td\n", "    b\nccc d\n"},
      {"utf8 width", 0, 8, 1, ' ', "\xc3\xa9\tx\nab\tx\n", "\xc3\xa9  x\nab x\n"},
      {"block ends", 0, 8, 1, ' ', "a\tb\nxxxxx\n\ncc\td\n", "a b\nxxxxx\n\ncc d\n"},
      {"ragged", 0, 8, 1, ' ', "a\tb\tc\nx\ty\nlonger\tz\tw\n",
       "a      b c\nx      y\nlonger z w\n"},
      {"no newline", 0, 8, 1, ' ', "a\tb", "a b"},
      {"no tabs", 0, 8, 1, ' ', "just text\n", "just text\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    TabWriter w(&out, c.minwidth, c.tabwidth, c.padding, c.padchar);
    w.Write(c.in);
    w.Flush();
    EXPECT_EQ(out, c.want) << c.name;

    // Writing a byte at a time gives the same result.
    std::string out2;
    TabWriter w2(&out2, c.minwidth, c.tabwidth, c.padding, c.padchar);
    // This splits the two-byte character of the "utf8 width" case between two calls.
    for (const char* p = c.in; *p; ++p) w2.Write(std::string_view(p, 1));
    w2.Flush();
    EXPECT_EQ(out2, c.want) << c.name << " (byte by byte)";
  }
}

TEST(TabWriter, LineWithoutTabFlushesEarlyAndStream) {
  std::ostringstream os;
  TabWriter w(os, 0, 8, 1, ' ');
  w.Write("NAME\tSIZE\nx\t1\n");
  EXPECT_EQ(os.str(), "");
  w.Write("total\n");
  EXPECT_EQ(os.str(), "NAME SIZE\nx    1\ntotal\n");
  w.Write("y\t2\n");
  w.Flush();
  // The tabless "total" line ended the first block, so y is padded to 2 here, not to the 5 of
  // NAME.
  EXPECT_EQ(os.str(), "NAME SIZE\nx    1\ntotal\ny 2\n");
}

}  // namespace
}  // namespace base
