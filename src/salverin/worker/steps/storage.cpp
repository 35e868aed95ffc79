// The trash steps and the output sweep of the farm worker.
#include "salverin/worker/steps/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/path.h"
#include "base/time.h"
#include "media/catalogue/store.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/publish/publish.h"
#include "salverin/worker/steps/scan.h"

namespace salverin::worker::steps {

namespace {

// A descriptor closed when it leaves scope.
class Fd {
 public:
  // Owns the descriptor it wraps; -1 stands for none. Declaring the move operations removes the
  // copies, so two objects cannot end up closing the same number.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Swapping hands the old descriptor to the expiring right-hand object, whose destructor closes
    // it. Assigning to an empty Fd closes nothing, which leaves errno as the failed open set it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A path as its root and the clean relative rest ("." for the root itself).
struct Beneath {
  std::string root;
  std::string rel;
};

// The root among roots that lexically holds the cleaned path; none outside every root.
std::optional<Beneath> Locate(const std::vector<std::string>& roots, std::string_view path) {
  const std::string p = base::path::Clean(path);
  for (const std::string& r : roots) {
    const std::string root = base::path::Clean(r);
    if (p == root) return Beneath{root, "."};
    // The trailing slash makes the match stop at a folder boundary: /media holds /media/a but not
    // /media2/a. The root / already ends in one and must not get a second.
    const std::string prefix = root == "/" ? root : root + "/";
    if (p.starts_with(prefix)) return Beneath{root, p.substr(prefix.size())};
  }
  return std::nullopt;
}

// The folder at rel beneath the root folder fd, no link followed; "." is the root itself.
Fd OpenDirBeneath(int root_fd, const std::string& rel) {
  // A duplicate is returned, not root_fd itself, because the caller's Fd closes what it receives
  // while root_fd belongs to someone else.
  if (rel == "." || rel.empty()) return Fd(::dup(root_fd));
  return Fd(media::OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY, 0));
}

// One path reached through descriptors: its parent folder and its last name.
struct Handle {
  Fd root;
  Fd parent;
  std::string name;
  std::string path;  // for messages
  std::string rel;
};

// Opens the parent of path beneath its root. A missing parent leaves parent closed with errno
// ENOENT; other failures are errors.
base::Result<Handle> Reach(const std::vector<std::string>& roots, std::string_view path) {
  auto at = Locate(roots, path);
  // The root itself is refused along with outside paths, as it has no parent within the roots.
  // Hence no step here can move or remove a root.
  if (!at || at->rel == ".") return mediacheck::PathErrno("open", path, EXDEV);
  Handle h;
  h.path = std::string(path);
  h.rel = at->rel;
  h.root = Fd(::open(at->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!h.root.ok()) return mediacheck::PathErrno("open", at->root, errno);
  const std::string dir = base::path::Dir(at->rel);
  h.name = base::path::Base(at->rel);
  h.parent = OpenDirBeneath(h.root.get(), dir);
  // A missing parent is not an error here because callers read it differently: Exists takes it as
  // absent, PurgeTrash as already gone, and the rename in MoveFile as a failure.
  if (!h.parent.ok() && errno != ENOENT) return mediacheck::PathErrno("open", path, errno);
  return h;
}

// Runs fn through the common Shares() guard with its limit, passing op and path along. File system
// work on the media roots in the trash steps goes through here.
base::Status ShareCall(std::string_view op, const std::string& path,
                       std::function<base::Status()> fn) {
  return mediacheck::Shares().Do(op, path, mediacheck::Shares().Limit(), std::move(fn));
}

// Whether the path exists, without following a final link.
base::Result<bool> Exists(const std::vector<std::string>& roots, const std::string& path) {
  bool found = false;
  auto st = ShareCall("lstat", path, [&]() -> base::Status {
    auto h = Reach(roots, path);
    if (!h) return h.error();
    // With no parent folder the entry cannot exist, so found stays false and the call still
    // succeeds.
    if (!h->parent.ok()) return base::Ok();
    struct stat sb {};
    if (::fstatat(h->parent.get(), h->name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
      found = true;
      return base::Ok();
    }
    if (errno == ENOENT || errno == ENOTDIR) return base::Ok();
    return mediacheck::PathErrno("lstat", path, errno);
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

// Shared by trashing and restoring. Callers must have run CheckTrashPaths first, since this
// function knows only the roots and not which side belongs in the trash.
base::Result<nlohmann::json> MoveFile(std::string_view label, const std::vector<std::string>& roots,
                                      const std::string& src, const std::string& dst) {
  auto from = Exists(roots, src);
  if (!from) return base::Wrap(from.error(), std::string(label) + ": stat source");
  auto to = Exists(roots, dst);
  if (!to) return base::Wrap(to.error(), std::string(label) + ": stat destination");
  // Source gone and destination present reads as a move already done, so a job run a second time
  // succeeds with moved false. The order matters: after this test, a missing source is a real
  // error, and so is an existing destination.
  if (!*from && *to) return nlohmann::json{{"moved", false}};
  if (!*from) return base::Errorf("{}: {} is missing", label, base::Quote(src));
  if (*to) return base::Errorf("{}: {} already exists", label, base::Quote(dst));

  auto at = Locate(roots, dst);
  if (!at) return base::Errorf("{}: create folder: outside the media roots", label);
  auto made = ShareCall("mkdir", base::path::Dir(dst), [&]() -> base::Status {
    Fd root(::open(at->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return mediacheck::PathErrno("open", at->root, errno);
    const std::string dir = base::path::Dir(at->rel);
    // A destination directly beneath the root, such as /media/a.mkv with the root /media, has the
    // parent "." and needs no folder. The root is opened, never created, so an absent root fails
    // the step.
    if (dir == ".") return base::Ok();
    return media::MkdirBeneath(root.get(), dir, 0755);
  });
  if (!made) return base::Wrap(made.error(), std::string(label) + ": create folder");
  auto moved = ShareCall("rename", src, [&]() -> base::Status {
    // Both ends are reached anew here, after the folders were made; the earlier Exists calls kept
    // no descriptors. A parent that vanished in between is reported as ENOENT for its own path.
    auto a = Reach(roots, src);
    if (!a) return a.error();
    auto b = Reach(roots, dst);
    if (!b) return b.error();
    if (!a->parent.ok()) return mediacheck::PathErrno("rename", src, ENOENT);
    if (!b->parent.ok()) return mediacheck::PathErrno("rename", dst, ENOENT);
    // The move never overwrites: a target that appeared meanwhile fails it.
    if (::renameat2(a->parent.get(), a->name.c_str(), b->parent.get(), b->name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      return mediacheck::PathErrno("rename", src, errno);
    }
    return base::Ok();
  });
  if (!moved) return base::Wrap(moved.error(), std::string(label) + ": move");
  return nlohmann::json{{"moved", true}};
}

}  // namespace

// Compares whole path components, so a folder whose name merely contains kTrashFolder does not
// count. The last component counts too, which makes the trash folder itself "in trash"; PurgeTrash
// relies on that to remove it.
bool InTrash(std::string_view path) {
  const std::string clean = base::path::Clean(path);
  size_t start = 0;
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    // The last component has no slash after it. Using the end of the string moves start to size +
    // 1 below, which ends the loop.
    if (slash == std::string::npos) slash = clean.size();
    if (std::string_view(clean).substr(start, slash - start) == kTrashFolder) return true;
    start = slash + 1;
  }
  return false;
}

// The gate before any trash step touches the disk. Each path must be non-empty, accepted by
// media::SafePath and on the side of the trash its in_trash flag names. The first failing path
// decides the error, and nothing has been changed by then.
base::Status CheckTrashPaths(std::string_view label, const std::vector<std::string>& roots,
                             const std::vector<TrashPath>& paths) {
  for (const TrashPath& p : paths) {
    if (p.path.empty()) return base::Errorf("{}: empty path", label);
    // No roots at all refuses as well: a destructive step never runs unchecked.
    if (auto st = media::SafePath(roots, p.path); !st) {
      return base::Wrap(st.error(), std::string(label) + ": path unsafe");
    }
    if (p.in_trash && !InTrash(p.path)) {
      return base::Errorf("{}: {} is not inside a {} folder", label, base::Quote(p.path),
                          kTrashFolder);
    }
    if (!p.in_trash && InTrash(p.path)) {
      return base::Errorf("{}: {} is inside a {} folder", label, base::Quote(p.path), kTrashFolder);
    }
  }
  return base::Ok();
}

base::Result<nlohmann::json> TrashFile(const std::vector<std::string>& roots,
                                       const client::Job& job) {
  std::vector<TrashPath> paths{{job.dst_path, true}};
  if (job.src_path != job.dst_path) paths.insert(paths.begin(), {job.src_path, false});
  if (auto st = CheckTrashPaths("trash", roots, paths); !st) return st.error();
  return MoveFile("trash", roots, job.src_path, job.dst_path);
}

// The mirror image of TrashFile: the source must lie in a trash folder and the destination outside
// one, so a restore cannot shuffle files within the trash.
base::Result<nlohmann::json> RestoreFile(const std::vector<std::string>& roots,
                                         const client::Job& job) {
  if (auto st = CheckTrashPaths("restore", roots, {{job.src_path, true}, {job.dst_path, false}});
      !st) {
    return st.error();
  }
  return MoveFile("restore", roots, job.src_path, job.dst_path);
}

// Deletes one trashed entry for good, then tidies the folders above it. An entry or parent folder
// that is already gone counts as purged, so the job can be repeated.
base::Result<nlohmann::json> PurgeTrash(const std::vector<std::string>& roots,
                                        const client::Job& job) {
  if (auto st = CheckTrashPaths("purge trash", roots, {{job.src_path, true}}); !st) {
    return st.error();
  }
  auto removed = ShareCall("remove", job.src_path, [&]() -> base::Status {
    auto h = Reach(roots, job.src_path);
    if (!h) return h.error();
    if (!h->parent.ok()) return base::Ok();
    if (::unlinkat(h->parent.get(), h->name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
    // Unlinking a folder without AT_REMOVEDIR fails with EISDIR on Linux and EPERM under POSIX.
    // The second attempt removes an empty folder only; a folder with contents makes the step fail.
    if (errno == EISDIR || errno == EPERM) {
      if (::unlinkat(h->parent.get(), h->name.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
    }
    return mediacheck::PathErrno("remove", job.src_path, errno);
  });
  if (!removed) return base::Wrap(removed.error(), "purge trash");
  // The folders it leaves empty go too, up to and including the trash folder itself.
  std::string dir = base::path::Dir(base::path::Clean(job.src_path));
  // For an entry in x/y beneath the trash folder this tries y, x and the trash folder, then stops
  // at the trash folder's parent, where InTrash turns false.
  while (InTrash(dir)) {
    auto st = ShareCall("remove", dir, [&]() -> base::Status {
      auto h = Reach(roots, dir);
      if (!h) return h.error();
      if (!h->parent.ok() || ::unlinkat(h->parent.get(), h->name.c_str(), AT_REMOVEDIR) != 0) {
        return mediacheck::PathErrno("remove", dir, errno);
      }
      return base::Ok();
    });
    // Usually a folder that still holds other entries. Whatever the cause, the climb ends and the
    // purge still succeeds, because the entry itself is gone.
    if (!st) break;
    dir = base::path::Dir(dir);
  }
  return nlohmann::json{{"purged", true}};
}

// ---- the output sweep ----

namespace {

// Whole milliseconds, with the remainder cut off: 5 s and 250,999,999 ns give 5250.
int64_t MtimeMS(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The names in the folder fd (without "." and ".."), by name.
std::vector<std::string> NamesAt(int dir_fd) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, so it gets a duplicate and dir_fd stays open. The
  // duplicate shares its read position with dir_fd: a second listing of the same descriptor would
  // carry on at the end. Callers therefore list each opened descriptor once.
  int fd = ::dup(dir_fd);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Folders (not links) among the names in dir_fd.
std::vector<std::pair<std::string, struct stat>> DirsAt(int dir_fd) {
  std::vector<std::pair<std::string, struct stat>> out;
  for (const std::string& n : NamesAt(dir_fd)) {
    struct stat st {};
    // Entries that vanish between the listing and this call are dropped silently.
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      out.emplace_back(n, st);
    }
  }
  return out;
}

bool TempName(std::string_view n) { return n.starts_with(".tmp-"); }

// Bytes of the regular files beneath the entry name of dir_fd, never through a link.
int64_t SizeBeneath(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.ok()) return 0;
  int64_t total = 0;
  for (const std::string& n : NamesAt(sub.get())) total += SizeBeneath(sub.get(), n);
  return total;
}

// Removes the entry name of dir_fd with everything beneath it, never through a link.
base::Status RemoveTree(int dir_fd, const std::string& name) {
  // Tried first without looking at the type: it removes files, and a link itself rather than its
  // target. Only the folder errors lead on to the recursion.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::Errorf("{}", std::strerror(errno));
  Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.ok()) return base::Errorf("{}", std::strerror(errno));
  for (const std::string& n : NamesAt(sub.get())) {
    // The first failure stops the removal, leaving the tree partly deleted. Each level of depth
    // holds one descriptor open until its children are done.
    if (auto st = RemoveTree(sub.get(), n); !st) return st;
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Errorf("{}", std::strerror(errno));
  }
  return base::Ok();
}

// Walks the output root, reports what it finds in batches and deletes the paths the reporter
// answers with. List must run first, then Flush for the remainder. It borrows ctx, reporter and
// root_fd, which must outlive it.
class Sweeper {
 public:
  Sweeper(const base::Context& ctx, SweepReporter& reporter, std::string id, std::string root,
          int root_fd)
      : ctx_(ctx),
        reporter_(reporter),
        id_(std::move(id)),
        root_(std::move(root)),
        root_fd_(root_fd) {}

  base::Status List() {
    auto shards = DirsAt(root_fd_);
    for (const auto& [s1, st1] : shards) {
      Fd d1(::openat(root_fd_, s1.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d1.ok()) continue;
      for (const auto& [s2, st2] : DirsAt(d1.get())) {
        Progress(s1 + "/" + s2, false);
        Fd d2(::openat(d1.get(), s2.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!d2.ok()) continue;
        for (const auto& [name, st] : DirsAt(d2.get())) {
          if (ctx_.Err()) return std::unexpected(*ctx_.Err());
          mediacheck::Beat(ctx_);
          // An identity folder repeats its shard names at the front: abcd12 belongs in ab/cd.
          // Other folders at this depth are neither reported nor deletable.
          if (!name.starts_with(s1 + s2)) continue;
          batch_.push_back(ListID(d2.get(), s1 + "/" + s2 + "/" + name, name, st));
          ++listed_;
          // Full batches go out during the walk, which bounds the memory for batch_ and known_.
          // Deleting now does not disturb the loop, as DirsAt has already collected the names.
          if (batch_.size() >= kSweepBatch) {
            if (auto f = Flush(); !f) return f;
          }
        }
      }
    }
    return base::Ok();
  }

  // One round trip: the entries go out and the reply names the paths to delete. A failed report
  // ends the sweep with nothing from this batch deleted, while a failed deletion is only recorded.
  base::Status Flush() {
    if (batch_.empty()) return base::Ok();
    auto paths = reporter_.ReportSweepEntries(ctx_, id_, batch_);
    if (!paths) return base::Wrap(paths.error(), "report entries");
    for (const std::string& p : *paths) Remove(p);
    batch_ = nlohmann::json::array();
    // Clearing ties permission to one batch: a path listed earlier is refused if a later reply
    // names it.
    known_.clear();
    return base::Ok();
  }

  void Progress(const std::string& shard, bool forced) {
    auto now = std::chrono::steady_clock::now();
    // Calls come once per second-level shard, so they are thinned to about one report a second.
    // The forced call at the end gets past this and delivers the final counts.
    if (!forced && now - last_progress_ <= std::chrono::nanoseconds(999'999'999)) return;
    last_progress_ = now;
    nlohmann::json p{{"listed", listed_}, {"deleted", deleted_}};
    if (!shard.empty()) p["shard"] = shard;
    (void)reporter_.ReportProgress(ctx_, id_, p);
  }

  nlohmann::json Result() const {
    return nlohmann::json{
        {"listed", listed_}, {"deleted", deleted_}, {"freed_bytes", freed_}, {"errors", errors_}};
  }

 private:
  // Describes one identity folder with its versions and temporary entries, entering each reported
  // path in known_. Other names are left out of the report and can disappear only together with
  // the whole folder.
  nlohmann::json ListID(int shard_fd, const std::string& rel, const std::string& name,
                        const struct stat& st) {
    known_.insert(rel);
    nlohmann::json e{{"id", name},
                     {"mtime_ms", MtimeMS(st)},
                     {"versions", nlohmann::json::array()},
                     {"tmp", nlohmann::json::array()}};
    Fd dir(::openat(shard_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return e;
    for (const std::string& n : NamesAt(dir.get())) {
      struct stat sb {};
      if (::fstatat(dir.get(), n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Tested before the version parse, and for files and folders alike, so temporary leftovers
      // of either kind are reported.
      if (TempName(n)) {
        known_.insert(rel + "/" + n);
        e["tmp"].push_back({{"name", n}, {"mtime_ms", MtimeMS(sb)}});
        continue;
      }
      auto v = catalogue::ParseVersionDir(n);
      if (!v || !S_ISDIR(sb.st_mode)) continue;
      known_.insert(rel + "/" + n);
      e["versions"].push_back(ListVersion(dir.get(), rel + "/" + n, n, *v, sb));
    }
    return e;
  }

  // Does for a version folder what ListID does for an identity: operation folders go to ops,
  // temporary entries to tmp. rel must be relative to the output root, since Resolve compares
  // against exactly that form.
  nlohmann::json ListVersion(int id_fd, const std::string& rel, const std::string& name, int n,
                             const struct stat& st) {
    nlohmann::json v{{"n", n},
                     {"mtime_ms", MtimeMS(st)},
                     {"ops", nlohmann::json::array()},
                     {"tmp", nlohmann::json::array()}};
    Fd dir(::openat(id_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return v;
    for (const std::string& entry : NamesAt(dir.get())) {
      struct stat sb {};
      if (::fstatat(dir.get(), entry.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (TempName(entry)) {
        known_.insert(rel + "/" + entry);
        v["tmp"].push_back({{"name", entry}, {"mtime_ms", MtimeMS(sb)}});
        continue;
      }
      auto op = catalogue::ParseOpDir(entry);
      if (!op || !S_ISDIR(sb.st_mode)) continue;
      known_.insert(rel + "/" + entry);
      v["ops"].push_back({{"op", op->op}, {"v", op->version}, {"mtime_ms", MtimeMS(sb)}});
    }
    return v;
  }

  // The cleaned path when it is an entry of this batch, else the refusal.
  base::Result<std::string> Resolve(const std::string& path) const {
    const std::string clean = base::path::Clean(path);
    if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/") ||
        path.starts_with("/")) {
      return base::Errorf("outside the output root");
    }
    if (!known_.contains(clean)) return base::Errorf("not an entry of this batch");
    return clean;
  }

  // Failures are added to errors_ and the sweep goes on. A path already gone is passed over
  // without an error or a count, for instance a version named after its identity was deleted in
  // the same batch.
  void Remove(const std::string& path) {
    auto rel = Resolve(path);
    if (!rel) {
      errors_.push_back(path + ": " + rel.error().Message());
      return;
    }
    // The parent is reached beneath the root without following any link, so a shard or
    // identity folder swapped for a link leads nowhere.
    Fd parent = OpenDirBeneath(root_fd_, base::path::Dir(*rel));
    const std::string name = base::path::Base(*rel);
    if (!parent.ok()) {
      if (errno != ENOENT) errors_.push_back(path + ": " + std::strerror(errno));
      return;
    }
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errors_.push_back(path + ": " + std::strerror(errno));
      return;
    }
    // Size and marker must both be taken before RemoveTree: the one measures the tree and the
    // other reads a manifest inside it.
    const int64_t size = SizeBeneath(parent.get(), name);
    std::optional<std::string> marker = JournalMarker(*rel);
    if (auto r = RemoveTree(parent.get(), name); !r) {
      errors_.push_back(path + ": " + r.error().Message());
      return;
    }
    // The marker goes only after its tree has been removed completely. If deleting the marker
    // fails, the error is recorded but the entry still counts as deleted, with its bytes.
    if (marker) {
      Fd mdir = OpenDirBeneath(root_fd_, base::path::Dir(*marker));
      if (mdir.ok() && ::unlinkat(mdir.get(), base::path::Base(*marker).c_str(), 0) != 0 &&
          errno != ENOENT) {
        errors_.push_back(path + ": journal: " + std::strerror(errno));
      }
    }
    mediacheck::Beat(ctx_);
    ++deleted_;
    freed_ += size;
  }

  // The root-relative journal marker of a whole identity (s1/s2/id), from its newest manifest.
  std::optional<std::string> JournalMarker(const std::string& rel) const {
    // Two slashes mean s1/s2/id. Versions and temporary entries lie deeper, with three or more,
    // and removing them leaves the marker alone.
    if (std::count(rel.begin(), rel.end(), '/') != 2) return std::nullopt;
    auto m = LatestManifest(root_ + "/" + rel, base::path::Base(rel));
    if (!m) return std::nullopt;
    auto marker = publish::JournalMarkerOf(root_, m->id, m->source);
    if (!marker) return std::nullopt;
    const std::string clean = base::path::Clean(*marker);
    // The marker must lie beneath the root, because Remove deletes it relative to root_fd_. The
    // comparison needs root_ in cleaned form, which SweepStep provides.
    if (!clean.starts_with(root_ + "/")) return std::nullopt;
    return clean.substr(root_.size() + 1);
  }

  const base::Context& ctx_;
  SweepReporter& reporter_;
  std::string id_;
  std::string root_;
  int root_fd_;
  nlohmann::json batch_ = nlohmann::json::array();
  // Root-relative paths reported in the current batch, the only ones Resolve lets through.
  std::set<std::string> known_;
  int64_t listed_ = 0;
  int64_t deleted_ = 0;
  int64_t freed_ = 0;
  // One text per failed deletion, returned in the result; these do not make the step fail.
  std::vector<std::string> errors_;
  std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace

base::Result<nlohmann::json> SweepStep(const base::Context& ctx, SweepReporter& reporter,
                                       const std::vector<std::string>& output_roots,
                                       const client::Job& job) {
  if (job.src_path.empty()) return base::Errorf("sweep: no src_path");
  if (job.params.is_object()) {
    for (const char* key : {"grace_s", "tmp_grace_s"}) {
      // A key that is absent or null passes; 3.5 or a quoted "60" is refused before the disk is
      // touched.
      auto it = job.params.find(key);
      if (it != job.params.end() && !it->is_null() && !it->is_number_integer() &&
          !it->is_number_unsigned()) {
        return base::Errorf("sweep: params: {} must be a whole number", key);
      }
    }
  } else if (!job.params.is_null()) {
    return base::Errorf("sweep: params: not an object");
  }
  const std::string root = base::path::Clean(job.src_path);
  if (auto st = media::SafePath(output_roots, root); !st) return base::Wrap(st.error(), "sweep");
  // Declared before the Sweeper, which only borrows the descriptor, so it is closed after the
  // Sweeper is gone.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.ok()) {
    return base::Wrap(mediacheck::PathErrno("read output root", root, errno), "sweep");
  }
  Sweeper s(ctx, reporter, job.id, root, root_fd.get());
  if (auto st = s.List(); !st) return base::Wrap(st.error(), "sweep");
  // Sends the last, partly filled batch, which List leaves behind. If the batch size were 100, 250
  // identities would go out as 100 and 100 during the walk and 50 here; an empty rest sends
  // nothing.
  if (auto st = s.Flush(); !st) return base::Wrap(st.error(), "sweep");
  s.Progress("", true);
  return s.Result();
}

}  // namespace salverin::worker::steps
