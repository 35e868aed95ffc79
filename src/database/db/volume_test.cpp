/*
 * Checks the classification against invented mount tables, the exact wording of the reasons, the
 * following of links on a real temporary folder, and finally the mount table of the machine
 * running the test. Only the last test depends on what is mounted there.
 */
#include "database/db/volume.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/db/testing.h"

namespace kavrin::db {
namespace {

TEST(VolumeTest, Classification) {
  // /mnt/dup is listed twice to show that the later mount decides, and weirdfs is in neither type
  // set, so only its remote flag can make it a network share.
  const std::vector<Volume> vols = {
      {"/", "apfs", false},
      {"/Volumes/Stick", "msdos", false},
      {"/Volumes/Share", "smbfs", true},
      {"/Volumes/Other", "weirdfs", true},
      {"/Volumes/Fat", "exfat", true},
      {"/mnt/nas", "nfs4", false},
      {"/mnt/dup", "ext4", false},
      {"/mnt/dup", "cifs", false},
  };
  struct Case {
    const char* path;
    VolumeKind kind;
    const char* mount;
  };
  for (const Case& c : {
           Case{"/Volumes/Stick/db", VolumeKind::kForeign, "/Volumes/Stick"},
           Case{"/Volumes/Sticky", VolumeKind::kOK, "/"},
           Case{"/Volumes/Share/kavrin", VolumeKind::kNetworkShare, "/Volumes/Share"},
           Case{"/Volumes/Other/x", VolumeKind::kNetworkShare, "/Volumes/Other"},
           Case{"/Volumes/Fat/x", VolumeKind::kForeign, "/Volumes/Fat"},
           Case{"/mnt/nas", VolumeKind::kNetworkShare, "/mnt/nas"},
           Case{"/mnt/dup/a", VolumeKind::kNetworkShare, "/mnt/dup"},
       }) {
    VolumeVerdict v = CheckVolumeIn(c.path, vols);
    EXPECT_EQ(v.kind, c.kind) << c.path;
    EXPECT_EQ(v.mount, c.mount) << c.path;
    EXPECT_EQ(v.path, c.path);
  }
  // With no volumes nothing matches, and the verdict keeps its defaults apart from the path.
  VolumeVerdict none = CheckVolumeIn("/x", {});
  EXPECT_EQ(none.kind, VolumeKind::kOK);
  EXPECT_EQ(none.mount, "");
  EXPECT_EQ(none.fs_type, "");
  EXPECT_EQ(none.Reason(), "");
}

TEST(VolumeTest, Sentences) {
  // Filled by position, so the order of VolumeVerdict's fields matters here: kind, path, mount,
  // fs_type, remote.
  VolumeVerdict share{VolumeKind::kNetworkShare, "/n/db", "/n", "smbfs", true};
  EXPECT_EQ(share.Reason(),
            "/n/db is on a network share (smbfs, mounted at /n). A database on a network share "
            "can be corrupted; choose a folder on a local disk.");
  VolumeVerdict fat{VolumeKind::kForeign, "/f/db", "/f", "exfat", false};
  EXPECT_EQ(fat.Reason(),
            "/f/db is on a exfat volume (mounted at /f), which cannot hold a database safely; "
            "choose a folder on a disk formatted for this computer.");
}

TEST(VolumeTest, MissingFolderUnderALinkFollowsTheLink) {
  std::string skip;
  auto t = TestDatabase::New(Engine::kSqlite, &skip, /*open_pool=*/false);
  ASSERT_TRUE(t) << skip;
  // Made canonical first because CheckVolumeIn compares resolved paths; a link above the temporary
  // folder would otherwise keep the nas mount point from matching.
  std::filesystem::path root = std::filesystem::canonical(t->Dir());
  std::filesystem::create_directories(root / "nas");
  std::filesystem::create_symlink(root / "nas", root / "link");
  std::vector<Volume> vols = {{"/", "ext4", false}, {(root / "nas").string(), "nfs", false}};
  // The nearest existing ancestor is link, which resolves to nas, so the path compared is
  // nas/not/yet. Without following the link only "/" would match and the verdict would be kOK.
  VolumeVerdict v = CheckVolumeIn((root / "link" / "not" / "yet").string(), vols);
  EXPECT_EQ(v.kind, VolumeKind::kNetworkShare);
  EXPECT_EQ(v.mount, (root / "nas").string());
}

TEST(VolumeTest, RealMountTableHoldsRoot) {
  auto [v, err] = CheckVolume("/");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(v.mount, "/");
  EXPECT_FALSE(v.fs_type.empty());
  EXPECT_EQ(v.path, "/");
}

}  // namespace
}  // namespace kavrin::db
