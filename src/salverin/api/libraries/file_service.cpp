/*
 * Looks up single files and deletes files of a library, either softly in the store alone or hard,
 * rows first and then the files on disk. Delete checks the mode, the library and the ids before it
 * changes anything. Both modes supersede a file's outputs and announce its removal through the
 * event service. On disk the work goes through RemoveBeneath, which reaches the parent folder by
 * descriptor and follows no link below the library folder. When single files fail in a hard
 * delete, they are collected in the result and the others go on.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "salverin/api/libraries/libraries.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::libraries {

void to_json(nlohmann::ordered_json& j, const DeleteFailure& f) {
  j = nlohmann::ordered_json{{"file_id", f.file_id}, {"rel_path", f.rel_path}, {"error", f.error}};
}

void to_json(nlohmann::ordered_json& j, const DeleteResult& r) {
  j = nlohmann::ordered_json::object();
  j["deleted"] = r.deleted;
  j["failed"] = nlohmann::ordered_json::array();
  for (const DeleteFailure& f : r.failed) j["failed"].push_back(f);
  j["missing"] = r.missing;
}

namespace {

// Closes a descriptor when it leaves scope.
struct Fd {
  // A negative value means no descriptor, so the outcome of an open can be wrapped first and
  // checked afterwards. Copying is deleted because two owners would close the same number twice.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// ENOENT is wrapped as ErrNotExist so that Delete can tell a file that is already gone from one
// that could not be removed.
base::Error ErrnoError(std::string_view action, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", action, path, std::strerror(err));
  if (err == ENOENT) return base::Error(std::move(message), base::fs::ErrNotExist.ToError());
  return base::Error(std::move(message));
}

// openat2 beneath dir_fd without symbolic links; -1 with ENOSYS where the kernel lacks it.
int OpenAt2Beneath(int dir_fd, const std::string& rel, int flags) {
#ifdef SYS_openat2
  // Zeroed because openat2 refuses a nonzero mode when no file is to be created. The size passed
  // below tells the kernel which form of the struct it gets.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // The first flag fails any path that would leave dir_fd, the second any path with a symbolic
  // link in it, the last component included.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof(how)));
#else
  (void)dir_fd;
  (void)rel;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// The folder rel (clean, relative, without "..") beneath dir_fd: openat2, else one component at
// a time with O_NOFOLLOW so that no link is followed.
int OpenFolderBeneath(int dir_fd, const std::string& rel) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = OpenAt2Beneath(dir_fd, rel, kFlags);
  // Only ENOSYS leads on to the walk below. Any other error, such as ELOOP for a link, is the
  // answer and must not be tried again another way.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // The walk closes cur at every step, so it starts from a duplicate and leaves the caller's
  // dir_fd open.
  int cur = ::dup(dir_fd);
  if (cur < 0) return -1;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(start, slash - start);
    // O_NOFOLLOW covers only the last component of a path, hence one component per call: a/b/c
    // opens a, then b beneath it, then c.
    int next = ::openat(cur, part.c_str(), kFlags | O_NOFOLLOW);
    // close may change errno, so the value from openat is kept for the caller.
    const int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
    start = slash + 1;
  }
  return cur;
}

// Whether rel is a path a hard delete may remove: relative, already clean, inside the folder.
bool SafeRelPath(std::string_view rel) {
  // A NUL byte would cut the path short once it is passed as a C string, and a different name
  // would be removed than the one checked.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  // A path that cleaning would change is refused, not repaired. A clean path can still climb out
  // at its front, so ".." and "../x" are refused on the next line.
  if (pathmap::Clean(rel) != rel) return false;
  return rel != "." && rel != ".." && !rel.starts_with("../");
}

}  // namespace

base::Status RemoveBeneath(std::string_view root, std::string_view rel) {
  if (!SafeRelPath(rel)) {
    return base::Errorf("{} is not a clean path inside the library folder", base::Quote(rel));
  }
  // The folder itself may be reached through links (a mounted share); what lies below it may
  // not.
  // Folders and files are named in their text form here; the file system wants the bytes.
  const std::string root_text = base::UnescapeName(root);
  // Given a null buffer, realpath allocates its result; it is copied and freed at once, before any
  // later return could leak it.
  char* real = ::realpath(root_text.c_str(), nullptr);
  if (real == nullptr) return ErrnoError("resolve library folder", root, errno);
  const std::string canonical(real);
  std::free(real);
  Fd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return ErrnoError("open library folder", canonical, errno);

  const std::string rel_text = base::UnescapeName(rel);
  const size_t slash = rel_text.rfind('/');
  const std::string name = slash == std::string::npos ? rel_text : rel_text.substr(slash + 1);
  // For a/b/c.mkv the parent is a/b and the name c.mkv. A file directly in the library folder uses
  // a duplicate of root_fd, so that each Fd closes a descriptor of its own.
  Fd parent(slash == std::string::npos ? ::dup(root_fd.fd)
                                       : OpenFolderBeneath(root_fd.fd, rel_text.substr(0, slash)));
  const std::string full = canonical + "/" + rel_text;
  if (parent.fd < 0) return ErrnoError("remove", full, errno);
  // With flags 0 this removes a file entry and fails on a folder. If the name is a symbolic link,
  // the link goes and its target stays.
  if (::unlinkat(parent.fd, name.c_str(), 0) != 0) return ErrnoError("remove", full, errno);
  return base::Ok();
}

FileService::FileService(FileRepos st, std::string media_root,
                         std::shared_ptr<journal::FileEventService> events, base::NowFunc now)
    : st_(std::move(st)),
      media_root_(std::move(media_root)),
      events_(std::move(events)),
      now_(std::move(now)) {}

// An unknown id gives an empty optional, not an error. Health is filled in only when there is a
// store for it, but a failing read of it fails the whole call.
base::Result<std::optional<FileDetail>> FileService::GetByID(const base::Context& ctx,
                                                             std::string_view id) {
  auto f = st_.files->GetByID(ctx, id);
  if (!f) return std::unexpected(f.error());
  if (!*f) return std::optional<FileDetail>();
  FileDetail d{std::move(**f), std::nullopt};
  if (st_.file_health) {
    auto h = st_.file_health->Get(ctx, id);
    if (!h) return std::unexpected(h.error());
    d.health = std::move(*h);
  }
  return std::optional<FileDetail>(std::move(d));
}

// f is a copy, so setting deleted_at does not touch the caller's row. That row was read before the
// deletion; one that was already deleted keeps its earlier time.
void FileService::Announce(const base::Context& ctx, store::File f, base::Time at) {
  if (!events_) return;
  if (!f.deleted_at) f.deleted_at = at;
  events_->Record(ctx, journal::kKindRemoved, &f);
}

// A failure is only logged, so it does not stop the deletion.
void FileService::Supersede(const base::Context& ctx, const store::File& f, base::Time at) {
  if (!st_.file_outputs) return;
  if (auto st = st_.file_outputs->SupersedeAll(ctx, f.id, at); !st) {
    base::log::Warn("supersede file outputs", {{"file_id", f.id}, {"error", st.error()}});
  }
}

base::Result<DeleteResult> FileService::Delete(const base::Context& ctx,
                                               std::string_view library_id,
                                               const std::vector<std::string>& ids,
                                               std::string_view mode) {
  DeleteResult out;
  if (ids.empty()) return out;
  if (mode != kDeleteSoft && mode != kDeleteHard) {
    return base::Error(fmt::format("invalid mode {}: must be soft or hard", base::Quote(mode)),
                       ErrInvalid.ToError());
  }
  // The library first: a hard delete needs its folder before anything is removed.
  auto lib = st_.libraries->GetByID(ctx, library_id);
  if (!lib) return base::Wrap(lib.error(), "get library");
  if (!*lib) return ErrLibraryNotFound;

  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    // Duplicates have to go before the count check below: a, a, b becomes two ids, and two rows
    // match them. Compared with three, one would seem to be missing.
    if (seen.insert(id).second) unique.push_back(id);
  }
  auto files = st_.files->GetManyByIDs(ctx, library_id, unique);
  if (!files) return base::Wrap(files.error(), "fetch files");
  // One unknown id refuses the whole request before anything is deleted, and the error's payload
  // lists every id that was not found.
  if (files->size() < unique.size()) {
    FileNotInLibrary missing;
    std::set<std::string, std::less<>> found;
    for (const store::File& f : *files) found.insert(f.id);
    for (const std::string& id : unique) {
      if (!found.contains(id)) missing.missing_ids.push_back(id);
    }
    missing.missing_count = static_cast<int64_t>(missing.missing_ids.size());
    return base::Error::WithPayload(
        fmt::format("{} requested file(s) not found in this library", missing.missing_count),
        std::move(missing), ErrFileNotInLibrary.ToError());
  }
  const base::Time now = std::chrono::floor<std::chrono::seconds>(now_());

  if (mode == kDeleteSoft) {
    std::vector<std::string> live_ids;
    std::vector<const store::File*> live;
    for (const store::File& f : *files) {
      // Files deleted earlier are neither counted nor announced again.
      if (f.deleted_at) continue;
      live_ids.push_back(f.id);
      live.push_back(&f);
    }
    for (const store::File* f : live) Supersede(ctx, *f, now);
    auto n = st_.files->SoftDelete(ctx, live_ids);
    if (!n) return std::unexpected(n.error());
    out.deleted = *n;
    // Announced only after the store call succeeded, so a failed soft delete sends no removal
    // event.
    for (const store::File* f : live) Announce(ctx, *f, now);
    return out;
  }

  // Hard: a row whose path could not be removed safely keeps its row and its file; the others'
  // rows go first (all or none), then their files.
  const std::string folder = pathmap::Join(media_root_, (*lib)->path);
  std::vector<const store::File*> removable;
  std::vector<std::string> removable_ids;
  for (const store::File& f : *files) {
    if (!SafeRelPath(f.rel_path)) {
      DeleteFailure fail{
          f.id, f.rel_path,
          fmt::format("{} is not a clean path inside the library folder", base::Quote(f.rel_path))};
      base::log::Warn("hard delete: could not remove file from disk",
                      {{"path", f.rel_path}, {"error", fail.error}});
      out.failed.push_back(std::move(fail));
      continue;
    }
    removable.push_back(&f);
    removable_ids.push_back(f.id);
  }
  // An error here returns before any file on disk is touched.
  auto n = st_.files->HardDelete(ctx, removable_ids);
  if (!n) return std::unexpected(n.error());
  for (const store::File* f : removable) {
    Supersede(ctx, *f, now);
    // The row is gone whatever happens on disk, so the removal is announced before the file is
    // tried.
    Announce(ctx, *f, now);
    auto removed = RemoveBeneath(folder, f->rel_path);
    if (removed) {
      ++out.deleted;
    } else if (base::Is(removed.error(), base::fs::ErrNotExist)) {
      // A file already absent from disk counts as deleted and is also listed in missing. One
      // removed, one absent and one that fails give deleted 2, one id in missing and one entry in
      // failed.
      ++out.deleted;
      out.missing.push_back(f->id);
    } else {
      base::log::Warn("hard delete: could not remove file from disk",
                      {{"path", folder + "/" + f->rel_path}, {"error", removed.error()}});
      out.failed.push_back({f->id, f->rel_path, removed.error().Message()});
    }
  }
  return out;
}

}  // namespace salverin::api::libraries
