/*
 * Checks Format against a table of fixed inputs, then checks that Current agrees with String and
 * names a system and processor, whose values vary by build.
 */
#include "salverin/worker/version/version.h"

#include <gtest/gtest.h>

namespace salverin::worker::version {
namespace {

TEST(VersionTest, Format) {
  struct Case {
    std::string version, revision;
    bool dirty;
    std::string want;
  };
  // The first row shows a release version ignoring both revision and flag; the second, that the
  // flag adds nothing without a revision.
  const Case cases[] = {
      {"1.4.2", "0123456789abcdef", true, "1.4.2"},
      {"dev", "", true, "dev"},
      {"", "", false, "dev"},
      {"dev", "0123456789abcdef", false, "dev+0123456"},
      {"dev", "0123456789abcdef", true, "dev+0123456-dirty"},
      {"dev", "abc", false, "dev+abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.version, c.revision, c.dirty), c.want) << c.version << " " << c.revision;
  }
}

TEST(VersionTest, CurrentNamesTheBuild) {
  BuildInfo b = Current();
  EXPECT_EQ(b.version, String());
  EXPECT_FALSE(b.os.empty());
  EXPECT_FALSE(b.arch.empty());
}

}  // namespace
}  // namespace salverin::worker::version
