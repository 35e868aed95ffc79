/*
 * Keeps file access inside the configured media folders and prepares the folders and marker files
 * of a store. SafePath judges a path by name, after links are resolved, while OpenBeneath and
 * MkdirBeneath work from an open folder descriptor and follow no links below it. OpenBeneath asks
 * the kernel to enforce this and walks the path itself only where openat2 is unavailable. The
 * functions that return a Status put the system's error text in it; OpenBeneath reports through
 * errno.
 */
#include "salverin/worker/media/media.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/path.h"

namespace salverin::worker::media {

namespace {

std::string ErrnoText(int code) {
  std::string r = std::strerror(code);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The added slash keeps "/media2/a" from counting as inside "/media". The root "/" needs its own
// case, as it would otherwise become "//".
bool Inside(const std::string& root, const std::string& p) {
  if (p == root) return true;
  if (root == "/") return p.starts_with("/");
  return p.starts_with(root + "/");
}

// Empty elements are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// openat2 where the kernel has it; -1 with ENOSYS where it does not.
int OpenAt2(int dir_fd, const std::string& rel, int flags, mode_t mode) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a nonzero mode when no file is to be created, whereas openat ignores it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof(how)));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// Works for paths that do not exist yet: it climbs to the deepest ancestor realpath accepts and
// appends the rest. If /media/in links to /data and new.mkv is missing, /media/in/new.mkv becomes
// /data/new.mkv.
std::string Resolve(std::string_view path) {
  std::string p(path);
  if (!base::path::IsAbs(p)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) p = std::string(cwd) + "/" + p;
  }
  p = base::path::Clean(p);
  std::string rest;
  for (std::string cur = p;;) {
    if (auto r = RealPath(cur)) return rest.empty() ? *r : base::path::Join({*r, rest});
    if (cur == "/") return p;
    std::string base = base::path::Base(cur);
    rest = rest.empty() ? base : base::path::Join({base, rest});
    cur = base::path::Dir(cur);
  }
}

base::Status SafePath(const std::vector<std::string>& roots, std::string_view path) {
  // No roots means nothing is allowed, not everything.
  if (roots.empty()) return ErrNoRoots;
  std::string p = Resolve(path);
  for (const auto& root : roots) {
    // An empty root would resolve to the working directory and admit whatever lies there.
    if (root.empty()) continue;
    if (Inside(Resolve(root), p)) return base::Ok();
  }
  return base::Errorf("path {} is outside configured media roots", base::Quote(path));
}

// A folder that is missing or cannot be opened counts as having no entries.
bool HasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}

base::Status EnsureStoreRoot(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Errorf("{} is not a folder", dir);
  }
  if (errno != ENOENT) return base::Errorf("stat {}: {}", dir, ErrnoText(errno));
  std::string parent = base::path::Dir(base::path::Clean(dir));
  // An empty parent is taken for a mount point with nothing mounted. Creating the folder there
  // would put the store on the local disk, hidden once the share is mounted.
  if (!HasEntries(parent)) {
    return base::Error(fmt::format("{} is missing or empty: {}", parent, ErrShareNotMounted.Text()),
                       ErrShareNotMounted);
  }
  // EEXIST means another process created it after the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir {}: {}", dir, ErrnoText(errno));
  }
  return base::Ok();
}

base::Status EnsureMarker(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as an existing marker.
  if (::lstat(path.c_str(), &st) == 0) return base::Ok();
  // Without O_TRUNC or O_EXCL, a marker that appears in the meantime is opened and keeps its
  // content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return base::Ok();
  }
  int err = errno;
  if ((err == EBUSY || err == EEXIST || err == ELOOP) && ::lstat(path.c_str(), &st) == 0) {
    return base::Ok();
  }
  return base::Errorf("open {}: {}", path, ErrnoText(err));
}

int OpenBeneath(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  std::string r(rel);
  int fd = OpenAt2(dir_fd, r, flags | O_CLOEXEC, mode);
  if (fd >= 0 || errno != ENOSYS) return fd;
  // The walk: every element opened without following a link, ".." refused.
  auto elems = Elements(rel);
  if (elems.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The walk closes cur at each step, so it starts from a duplicate and leaves the caller's dir_fd
  // open.
  int cur = ::dup(dir_fd);
  if (cur < 0) return -1;
  for (size_t i = 0; i < elems.size(); i++) {
    if (elems[i] == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == elems.size();
    int f =
        last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(cur, elems[i].c_str(), f, mode);
    // Saved because close may change errno, which the caller reads.
    int err = errno;
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

// Goes from the top down: for "a/b" it opens or creates "a", then "a/b". Each missing folder is
// made through a descriptor of its parent, so no link is followed on the way.
base::Status MkdirBeneath(int dir_fd, std::string_view rel, mode_t mode) {
  std::string done;
  for (const auto& e : Elements(rel)) {
    done = done.empty() ? e : done + "/" + e;
    int fd = OpenBeneath(dir_fd, done, O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return base::Errorf("open {}: {}", done, ErrnoText(errno));
    std::string parent = base::path::Dir(done);
    // A first-level element has "." as its parent, which is dir_fd itself; the duplicate lets both
    // cases be closed alike.
    int pfd =
        parent == "." ? ::dup(dir_fd) : OpenBeneath(dir_fd, parent, O_RDONLY | O_DIRECTORY, 0);
    if (pfd < 0) return base::Errorf("open {}: {}", parent, ErrnoText(errno));
    int rc = ::mkdirat(pfd, base::path::Base(done).c_str(), mode);
    int err = errno;
    ::close(pfd);
    if (rc != 0 && err != EEXIST) return base::Errorf("mkdir {}: {}", done, ErrnoText(err));
  }
  return base::Ok();
}

}  // namespace salverin::worker::media
