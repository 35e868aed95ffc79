/*
 * Checks the trash from both ends. TrashTest starts a worker on a temporary media root, sends
 * requests through the workers client functions and then looks at the folders on disk. MoveTest
 * calls MoveFile directly between two file systems, where a rename cannot work and the copy must
 * run. Tests that need a mount or a second file system skip themselves when the machine does not
 * offer one.
 */
#include "kavrin/localworker/worker/trash.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kavrin/fleet/workers/workers.h"
#include "kavrin/localworker/worker/server.h"
#include "kavrin/localworker/worker/testing.h"

namespace kavrin::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// worker can look at it.
void PutFile(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A missing file reads as an empty string, so a match with non-empty text also proves that the
// file exists.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp writes the final name over the X's, so the template must be a writable string.
fs::path MakeTempDir(const fs::path& base, const char* name) {
  std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// A tmpfs of the given size at dir; false when this process may not mount.
bool MountTmpfs(const fs::path& dir, const char* size) {
  fs::create_directories(dir);
  std::string opts = std::string("size=") + size;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

class TrashTest : public ::testing::Test, protected testing::FleetWorker {
 protected:
  void SetUp() override { OpenWorkerFolder("trash-test"); }
  void TearDown() override {
    StopWorker();
    // Mounts go after the worker has stopped and before its folder is closed. MNT_DETACH detaches
    // even a mount that is still in use.
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    CloseWorkerFolder();
  }

  base::Result<workers::TrashResult> Trash(const std::string& id, const std::string& path,
                                           const std::string& stop = "") {
    return workers::Trash(ctx_, *worker_, {id, path, stop});
  }

  // Gives 0 for success, the HTTP status when the worker answered with an error, and -1 for an
  // error that carries no reply status.
  static int Status(const base::Status& st) {
    if (st) return 0;
    const auto* rs = base::As<workers::ReplyStatus>(st.error());
    return rs ? rs->status : -1;
  }
  template <typename T>
  static int Status(const base::Result<T>& r) {
    if (r) return 0;
    const auto* rs = base::As<workers::ReplyStatus>(r.error());
    return rs ? rs->status : -1;
  }

  base::Context ctx_ = base::Context::Background();
  // What TearDown unmounts. A test adds its mount right after making it, so that a later failed
  // assertion does not leave it behind.
  std::vector<fs::path> mounts_;
};

TEST_F(TrashTest, MovesFileAndItsSidecarsAndTidiesFolders) {
  fs::path film = root_ / "Films" / "Movie (2020)";
  // The last three must stay: "Movie.jpg" is no thumbnail, "movie.srt" differs in case and
  // "Other.srt" has another stem.
  for (const char* n : {"Movie.mkv", "Movie.en.srt", "Movie-thumb.jpg", "Movie.nfo", "Movie.jpg",
                        "movie.srt", "Other.srt"}) {
    PutFile(film / n, n);
  }
  PutFile(root_ / "Films" / "keep.mkv", "k");
  StartWorker();
  const std::string id = "0b6f3c1e-5d7a-4a4e-9c1f-2f0d6d2c9a11";
  auto res = Trash(id, "Films/Movie (2020)/Movie.mkv", "Films");
  ASSERT_TRUE(res) << res.error().Message();
  // "Films" appears twice: first as the folder that holds the trash, then as the start of the path
  // kept inside the entry.
  EXPECT_EQ(res->trash_path, "Films/.kavrin-trash/" + id + "/Films/Movie (2020)/Movie.mkv");
  // Name order compares bytes, and "-" sorts before ".", so the thumbnail comes first.
  EXPECT_EQ(res->sidecars, (std::vector<std::string>{"Films/Movie (2020)/Movie-thumb.jpg",
                                                     "Films/Movie (2020)/Movie.en.srt",
                                                     "Films/Movie (2020)/Movie.nfo"}));
  // Each file holds its own name, and "Movie.mkv" has 9 characters.
  EXPECT_EQ(res->size, 9);
  fs::path entry = root_ / "Films" / ".kavrin-trash" / id;
  EXPECT_EQ(FileText(entry / "Films" / "Movie (2020)" / "Movie.mkv"), "Movie.mkv");
  EXPECT_TRUE(fs::exists(entry / "Films" / "Movie (2020)" / "Movie.nfo"));
  for (const char* n : {"Movie.jpg", "movie.srt", "Other.srt"}) {
    EXPECT_TRUE(fs::exists(film / n)) << n;
  }
  EXPECT_FALSE(fs::exists(film / "Movie.mkv"));

  // Once the folder holds nothing else it goes; the library folder stays.
  for (const char* n : {"Movie.jpg", "movie.srt", "Other.srt"}) fs::remove(film / n);
  auto second = Trash("second", "Films/keep.mkv", "Films");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->sidecars, std::vector<std::string>{});
  // Pruning starts at the stop folder itself here, so it removes nothing.
  EXPECT_TRUE(fs::is_directory(root_ / "Films"));
}

TEST_F(TrashTest, EmptiedFolderIsRemovedUpToStop) {
  PutFile(root_ / "Films" / "Movie (2020)" / "Movie.mkv", "m");
  StartWorker();
  ASSERT_TRUE(Trash("a1", "Films/Movie (2020)/Movie.mkv", "Films"));
  EXPECT_FALSE(fs::exists(root_ / "Films" / "Movie (2020)"));
  EXPECT_TRUE(fs::is_directory(root_ / "Films"));

  // Without a library folder the trash is the media root's and pruning stops there.
  PutFile(root_ / "Shows" / "S1" / "e1.mkv", "e");
  auto res = Trash("a2", "Shows/S1/e1.mkv");
  ASSERT_TRUE(res) << res.error().Message();
  // The root's trash has no folder in front of it, unlike the entries kept under "Films".
  EXPECT_EQ(res->trash_path, ".kavrin-trash/a2/Shows/S1/e1.mkv");
  // "S1" is removed first, which empties "Shows" and lets it go as well.
  EXPECT_FALSE(fs::exists(root_ / "Shows"));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(TrashTest, LongerStemKeepsItsOwnSidecars) {
  fs::path f = root_ / "Films" / "M";
  for (const char* n : {"Movie.mkv", "Movie-Extended.mkv", "Movie-Extended.en.srt", "Movie.en.srt",
                        "Movie-Extended-thumb.jpg"}) {
    PutFile(f / n, n);
  }
  StartWorker();
  auto res = Trash("x", "Films/M/Movie.mkv", "Films");
  ASSERT_TRUE(res) << res.error().Message();
  // The stem "Movie" claims all three sidecars, but the longer "Movie-Extended" takes two of them
  // back.
  EXPECT_EQ(res->sidecars, std::vector<std::string>{"Films/M/Movie.en.srt"});
  EXPECT_TRUE(fs::exists(f / "Movie-Extended.en.srt"));
  EXPECT_TRUE(fs::exists(f / "Movie-Extended-thumb.jpg"));
}

TEST_F(TrashTest, RestoreRefusesOccupiedPathThenPutsBack) {
  PutFile(root_ / "Films" / "Movie (2020)" / "Movie.mkv", "film");
  PutFile(root_ / "Films" / "Movie (2020)" / "Movie.en.srt", "subs");
  StartWorker();
  auto res = Trash("r1", "Films/Movie (2020)/Movie.mkv", "Films");
  ASSERT_TRUE(res) << res.error().Message();
  // The folder was pruned, so the later restore has to create it again.
  ASSERT_FALSE(fs::exists(root_ / "Films" / "Movie (2020)"));

  // Occupies the original path, so the restore must be refused and both files must keep their
  // content.
  PutFile(root_ / "Films" / "Movie (2020)" / "Movie.mkv", "blocker");
  auto st = workers::Restore(ctx_, *worker_, "r1", "Films/Movie (2020)/Movie.mkv", res->sidecars);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), workers::ErrRestoreConflict)) << st.error().Message();
  fs::path entry = root_ / "Films" / ".kavrin-trash" / "r1";
  EXPECT_EQ(FileText(entry / "Films" / "Movie (2020)" / "Movie.mkv"), "film");
  EXPECT_EQ(FileText(root_ / "Films" / "Movie (2020)" / "Movie.mkv"), "blocker");

  fs::remove_all(root_ / "Films" / "Movie (2020)");
  st = workers::Restore(ctx_, *worker_, "r1", "Films/Movie (2020)/Movie.mkv", res->sidecars);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(FileText(root_ / "Films" / "Movie (2020)" / "Movie.mkv"), "film");
  EXPECT_EQ(FileText(root_ / "Films" / "Movie (2020)" / "Movie.en.srt"), "subs");
  EXPECT_FALSE(fs::exists(entry));
  struct stat folder {};
  ASSERT_EQ(::stat((root_ / "Films" / "Movie (2020)").c_str(), &folder), 0);
  // The folder is made anew by the restore, so this is the mode MakeFolders sets.
  EXPECT_EQ(folder.st_mode & 0777, 0755u);

  // The entry is gone: a second restore finds nothing.
  fs::remove(root_ / "Films" / "Movie (2020)" / "Movie.mkv");
  // The restored file had to be removed first: an occupied path is checked before the entry is
  // searched for and would give a conflict, not 404.
  st = workers::Restore(ctx_, *worker_, "r1", "Films/Movie (2020)/Movie.mkv", {});
  EXPECT_EQ(Status(st), 404);
}

TEST_F(TrashTest, Errors) {
  PutFile(root_ / "Films" / "a.mkv", "a");
  fs::create_directories(root_ / "Films" / "folder");
  // Gives the "already in the trash" case a real file to point at, so that the refusal does not
  // come from a missing one.
  PutFile(root_ / "Films" / ".kavrin-trash" / "old" / "Films" / "b.mkv", "b");
  StartWorker();
  struct Case {
    std::string id, path;
    int status;
    std::string message;
  } cases[] = {
      {"a_b", "Films/a.mkv", 400, "bad trash request: invalid trash id"},
      {"", "Films/a.mkv", 400, "bad trash request: invalid trash id"},
      {std::string(65, 'a'), "Films/a.mkv", 400, "bad trash request: invalid trash id"},
      {"ok", "Films/folder", 400, "bad trash request: only files can be deleted"},
      {"ok", "Films/.kavrin-trash/old/Films/b.mkv", 400,
       "bad trash request: the file is already in the trash"},
      {"ok", "", 400, "bad trash request: path is required"},
      {"ok", "Films/missing.mkv", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = Trash(c.id, c.path, "Films");
    ASSERT_FALSE(res) << c.id << " " << c.path;
    EXPECT_EQ(Status(res), c.status) << c.path << ": " << res.error().Message();
    // An empty message means that only the status is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(res.error().Message(), "worker w1: " + c.message);
    }
  }
  EXPECT_TRUE(fs::exists(root_ / "Films" / "a.mkv"));
  // 64 characters is the longest id allowed, one fewer than the refused case above. It also shows
  // that the refused requests left the file usable.
  auto longest = Trash(std::string(64, 'a'), "Films/a.mkv", "Films");
  EXPECT_TRUE(longest) << longest.error().Message();

  struct PurgeCase {
    std::string id, path;
    int status;
  } purges[] = {
      {"no-such-entry", "", 0},
      {"no-such-entry", "Films/x.mkv", 0},
      {"bad_id", "", 400},
  };
  // Purging an unknown entry succeeds with or without a path; only a malformed id is refused.
  for (const auto& p : purges) {
    EXPECT_EQ(Status(workers::Purge(ctx_, *worker_, p.id, p.path)), p.status) << p.id;
  }
}

TEST_F(TrashTest, PurgeRemovesTheEntry) {
  PutFile(root_ / "Films" / "D" / "a.mkv", "a");
  PutFile(root_ / "Films" / "D" / "a.srt", "s");
  StartWorker();
  ASSERT_TRUE(Trash("p1", "Films/D/a.mkv", "Films"));
  fs::path entry = root_ / "Films" / ".kavrin-trash" / "p1";
  ASSERT_TRUE(fs::exists(entry / "Films" / "D" / "a.srt"));
  // The path is needed: the entry lies in the trash of "Films", and without a path only the root's
  // trash would be searched.
  ASSERT_TRUE(workers::Purge(ctx_, *worker_, "p1", "Films/D/a.mkv"));
  EXPECT_FALSE(fs::exists(entry));
}

// A library folder that holds another file system's mount: the trash of a file on the mount is
// at the mount point, so the move stays a rename.
TEST_F(TrashTest, TrashStaysOnTheFilesOwnFileSystem) {
  fs::path mnt = root_ / "Films" / "nas";
  // Mounted before any file is written, or the files would end up hidden underneath the mount.
  if (!MountTmpfs(mnt, "4m")) GTEST_SKIP() << "cannot mount a tmpfs here";
  mounts_.push_back(mnt);
  PutFile(mnt / "M" / "m.mkv", "m");
  StartWorker();
  auto res = Trash("d1", "Films/nas/M/m.mkv", "Films");
  ASSERT_TRUE(res) << res.error().Message();
  // "Films" is on another file system, so Home climbs from "M" to "nas" and stops there. The kept
  // path still starts at the media root.
  EXPECT_EQ(res->trash_path, "Films/nas/.kavrin-trash/d1/Films/nas/M/m.mkv");
  EXPECT_TRUE(fs::exists(mnt / ".kavrin-trash" / "d1" / "Films" / "nas" / "M" / "m.mkv"));
  // The request does not name the mount; the entry is found by walking up from the original path.
  auto st = workers::Restore(ctx_, *worker_, "d1", "Films/nas/M/m.mkv", {});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(FileText(mnt / "M" / "m.mkv"), "m");
  ASSERT_TRUE(Trash("d2", "Films/nas/M/m.mkv", "Films"));
  ASSERT_TRUE(workers::Purge(ctx_, *worker_, "d2", "Films/nas/M/m.mkv"));
  EXPECT_FALSE(fs::exists(mnt / ".kavrin-trash" / "d2"));
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    shm_ = MakeTempDir("/dev/shm", "move-test");
    disk_ = MakeTempDir(fs::temp_directory_path(), "move-test");
    struct stat a {
    }, b{};
    // On one file system the rename would succeed and the copy would never be tested.
    if (::stat(shm_.c_str(), &a) != 0 || ::stat(disk_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
    }
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    // TearDown also runs after a skip in SetUp, when the folders may not have been made.
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    if (!disk_.empty()) fs::remove_all(disk_, ec);
  }
  fs::path shm_, disk_;
  std::vector<fs::path> mounts_;
};

TEST_F(MoveTest, AcrossFileSystemsKeepsBytesModeAndTime) {
  std::string data(3 << 20, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values before repeating, so data shifted
  // by 1 to 255 bytes would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  fs::path src = shm_ / "a.mkv";
  PutFile(src, data);
  // Differs from the 0600 that the ".part" file is created with, so the check below proves that
  // the mode was copied.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // The access time comes first, then the modification time. The odd nanoseconds show that no
  // precision is lost.
  timespec times[2] = {{1600000000, 5}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  // With this mask, mkdir alone would leave 0700, so the 0755 below depends on the extra chmod.
  // The mask belongs to the whole process and is put back before any assertion can leave the test.
  mode_t old = ::umask(077);
  fs::path dst = disk_ / "x" / "y" / "a.mkv";
  auto st = MoveFile(src.string(), dst.string());
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dst.string() + ".part"));
  EXPECT_EQ(FileText(dst), data);
  struct stat out {};
  ASSERT_EQ(::stat(dst.c_str(), &out), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
  EXPECT_EQ(out.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(out.st_mtim.tv_nsec, 123456789);
  struct stat folder {};
  ASSERT_EQ(::stat((disk_ / "x" / "y").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
}

TEST_F(MoveTest, FailedCopyKeepsSourceAndLeavesNoPart) {
  fs::path full = disk_ / "full";
  // 64 KiB of space for a 1 MiB source makes the copy run out of room partway.
  if (!MountTmpfs(full, "64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
  mounts_.push_back(full);
  fs::path src = shm_ / "big.mkv";
  PutFile(src, std::string(1 << 20, 'x'));
  auto st = MoveFile(src.string(), (full / "big.mkv").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(fs::file_size(src), 1u << 20);
  // The failed copy removes its temporary file, and the final name never appears because the
  // rename is not reached.
  EXPECT_FALSE(fs::exists(full / "big.mkv.part"));
  EXPECT_FALSE(fs::exists(full / "big.mkv"));
}

}  // namespace
}  // namespace kavrin::worker
