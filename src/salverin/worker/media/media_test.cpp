/*
 * Runs the path rules against real folders, files and symbolic links in a temporary folder of each
 * test's own. The link and store root tests look at what is on disk as well as at the returned
 * status, because a refused call must also leave nothing behind.
 */
#include "salverin/worker/media/media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing.h"

namespace salverin::worker::media {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("wmedia") {}
};

TEST(SafePathTest, Table) {
  TempDir d;
  // media2 begins with the same letters as media, so a plain prefix comparison would accept
  // media2/a.mkv; a root may match only at a path separator.
  fs::create_directories(d / "media/films");
  fs::create_directories(d / "media2");
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", d / "media/escape");
  fs::create_directory_symlink(d / "media", d / "medialink");
  std::vector<std::string> roots = {d / "media"};
  struct Case {
    std::string path;
    bool ok;
  };
  // The .mkv files are never created. A path that does not exist is judged by its longest existing
  // ancestor, so media/escape/new.mkv becomes outside/new.mkv and is refused. The name ..x only
  // begins with two dots and is an ordinary entry of media.
  std::vector<Case> cases = {
      {d / "media", true},
      {d / "media/", true},
      {d / "media/..x", true},
      {d / "media/films/new.mkv", true},
      {d / "medialink/films/new.mkv", true},  // reached through a link, lands inside
      {d / "media2/a.mkv", false},
      {d / "media/../media2", false},
      {d / "media/escape/new.mkv", false},
      {d / "media/escape", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto s = SafePath(roots, c.path);
    EXPECT_EQ(s.has_value(), c.ok) << c.path;
    // The message can be read only from a failed call; a path accepted by mistake is reported by
    // the check above.
    if (!c.ok && !s) {
      EXPECT_EQ(s.error().Message(),
                "path " + base::Quote(c.path) + " is outside configured media roots");
    }
  }
  auto none = SafePath({}, d / "media/a");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoRoots));
  // A root given through a link covers the folder it leads to.
  EXPECT_TRUE(SafePath({d / "medialink"}, d / "media/films/x.mkv"));
}

TEST(StoreRootTest, MadeOnlyOnAMountedShare) {
  TempDir d;
  fs::create_directories(d / "empty");
  auto s = EnsureStoreRoot(d / "empty/store");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrShareNotMounted));
  EXPECT_FALSE(fs::exists(d / "empty/store"));

  fs::create_directories(d / "mounted");
  // A single hidden file is enough for the parent to count as mounted.
  std::ofstream(d / "mounted/.hidden") << "x";
  EXPECT_TRUE(EnsureStoreRoot(d / "mounted/store"));
  EXPECT_TRUE(fs::is_directory(d / "mounted/store"));
  EXPECT_TRUE(EnsureStoreRoot(d / "mounted/store"));

  auto file = EnsureStoreRoot(d / "mounted/.hidden");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), (d / "mounted/.hidden") + " is not a folder");
}

TEST(MarkerTest, KeepsWhatIsThere) {
  TempDir d;
  std::ofstream(d / "m") << "data";
  ASSERT_TRUE(EnsureMarker(d / "m"));
  // The word data is four bytes long, so this size shows that the file was not emptied.
  EXPECT_EQ(fs::file_size(d / "m"), 4u);
  ASSERT_TRUE(EnsureMarker(d / "new"));
  EXPECT_EQ(fs::file_size(d / "new"), 0u);
  // The link dangles, as target does not exist; an ordinary create would follow it and make
  // target.
  fs::create_symlink(d / "target", d / "link");
  ASSERT_TRUE(EnsureMarker(d / "link"));
  EXPECT_FALSE(fs::exists(d / "target"));  // never created through the link
}

TEST(BeneathTest, RefusesLinksAndEscapes) {
  TempDir d;
  fs::create_directories(d / "base/sub");
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", d / "base/link");
  int dir = ::open((d / "base").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  int fd = OpenBeneath(dir, "sub/a.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(OpenBeneath(dir, "link/a.txt", O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_LT(OpenBeneath(dir, "../outside/b.txt", O_WRONLY | O_CREAT, 0644), 0);
  // Neither x nor x/y exists, so one call has to make three folders.
  EXPECT_TRUE(MkdirBeneath(dir, "x/y/z", 0755));
  EXPECT_TRUE(fs::is_directory(d / "base/x/y/z"));
  EXPECT_FALSE(MkdirBeneath(dir, "link/new", 0755));
  ::close(dir);
  // A call could fail after it had already created something, so the folder behind the link is
  // examined too.
  EXPECT_TRUE(fs::is_empty(d / "outside"));
}

}  // namespace
}  // namespace salverin::worker::media
