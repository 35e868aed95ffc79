// File sessions: the bytes of one file on this worker, served with ranges for as long as the
// grant allows. Nothing is converted or cached; every request opens the file anew.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "media/engine/engine.h"

namespace salverin::media::engine {
namespace {

// Opens rel (a relative path without links) read-only beneath the folder dir_fd, passing no
// symbolic link and never leaving the folder: openat2 where the kernel has it, else a walk that
// opens each element without following a link. -1 with errno set on failure.
int OpenInside(int dir_fd, const std::string& rel) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#ifdef SYS_openat2
  // The braces zero every field; openat2 refuses a non-zero mode when no file is being created.
  struct open_how how {};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof(how)));
  // Only ENOSYS, a kernel without the call, leads to the walk. Any other failure is the answer, so
  // a path refused for a link or for leaving the folder is not tried a second way.
  if (fd >= 0 || errno != ENOSYS) return fd;
#endif
  // The walk closes each folder it has passed, so it starts on a duplicate and dir_fd stays open
  // for the caller. If dup fails, the loop is skipped and its errno stands.
  int cur = ::dup(dir_fd);
  size_t i = 0;
  while (cur >= 0) {
    size_t j = rel.find('/', i);
    bool last = j == std::string::npos;
    std::string elem = rel.substr(i, last ? std::string::npos : j - i);
    // An empty element comes from a leading, trailing or doubled slash, as in "a//b". It is
    // refused like "..", with EXDEV, the error openat2 gives for a path that leaves the folder.
    if (elem.empty() || elem == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    // For "a/b.mp4" the first pass opens "a", which must be a folder, and the second opens "b.mp4"
    // with kFlags. O_NOFOLLOW covers just the final element of a path, hence one openat per
    // element.
    int next =
        ::openat(cur, elem.c_str(),
                 last ? kFlags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so the reason openat failed is kept and put back.
    int err = errno;
    ::close(cur);
    if (next < 0) errno = err;
    if (last || next < 0) return next;
    cur = next;
    i = j + 1;
  }
  return -1;
}

}  // namespace

File::File(int fd, int64_t size, std::string name, base::Time mod_time,
           std::shared_ptr<FileSession> s, std::string reader)
    : fd_(fd),
      size_(size),
      name_(std::move(name)),
      mod_time_(mod_time),
      s_(std::move(s)),
      reader_(std::move(reader)) {}

File::~File() { Close(); }

void File::Attach(std::shared_ptr<FileSession> s, std::string reader) {
  s_ = std::move(s);
  reader_ = std::move(reader);
}

// Resetting fd_ makes a second call harmless, which the destructor relies on after an explicit
// Close. The session stays attached.
void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads at an absolute offset without moving a file position. It may return fewer bytes than
// asked, and 0 at the end of the file.
base::Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  if (fd_ < 0) return base::Error("read of a closed file");
  ssize_t n;
  do {
    n = ::pread(fd_, buf.data(), buf.size(), off);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errorf("read {}: {}", name_, std::strerror(errno));
  if (n > 0 && s_) {
    base::Time now = base::Now();
    // Each File writes to the shared session at most once per kFileRefresh, so that small reads
    // don't all contend for its mutex. SweepFilesHeld sees times up to that much out of date, so
    // kFileRefresh must stay well below kFileReaderIdle and cfg_.keep.
    if (now - touched_ >= kFileRefresh) {
      touched_ = now;
      std::lock_guard lock(s_->mu);
      s_->last_access = now;
      if (!reader_.empty()) s_->readers[reader_] = now;
    }
  }
  return static_cast<size_t>(n);
}

std::string ContentType(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.mp4/clip" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string ext = base::text::ToLowerASCII(name.substr(dot));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mkv") return "video/x-matroska";
  return "application/octet-stream";
}

void Manager::PrepareFile(const std::string& client, const session::Prepare& p) {
  std::string id = client + "/" + p.open.key;
  const std::string& path = p.open.file->path;
  // Gathers work while mu_ is held; it runs once mu_ is released.
  Cleanup later;
  std::shared_ptr<FileSession> s;
  {
    std::lock_guard lock(mu_);
    ClearOthers(id, session::kKindFile, later);
    auto it = files_.find(id);
    // Preparing the same path again keeps the session with its readers. A different path under the
    // same key gets a new session, while Files already open hold on to the old one through their
    // shared_ptr.
    if (it != files_.end() && it->second->path == path) {
      s = it->second;
    } else {
      s = std::make_shared<FileSession>();
      s->key = p.open.key;
      // Set before the session enters files_ and not changed here afterwards, which lets OpenFile
      // read it without the session's mutex.
      s->path = path;
      files_[id] = s;
    }
  }
  later.Run();
  std::lock_guard lock(s->mu);
  // A grant can only extend a session: one ending at 90 leaves an expiry of 100 as it is.
  if (p.grant.expires > s->expires) s->expires = p.grant.expires;
  s->last_access = base::Now();
  if (!p.open.reader.empty()) s->readers[p.open.reader] = s->last_access;
}

// Resolves path and each root to real paths, then reopens the file from the first root that
// contains it. That root decides: a failure beneath it is returned, and later roots are not tried.
base::Result<std::unique_ptr<File>> Manager::OpenRooted(const std::string& path) const {
  auto fail = [&](int err) {
    return base::WithDetail(session::ErrNotFound,
                            fmt::format("open {}: {}", path, std::strerror(err)));
  };
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(errno);
  std::string resolved(real);
  std::free(real);
  std::vector<std::string> roots;
  if (cfg_.media_roots) roots = cfg_.media_roots();
  for (const std::string& root : roots) {
    // Relative roots and roots that can't be resolved are skipped, so one missing folder doesn't
    // block the others.
    if (!base::path::IsAbs(root)) continue;
    char* r = ::realpath(root.c_str(), nullptr);
    if (r == nullptr) continue;
    std::string rr(r);
    std::free(r);
    if (!base::path::Within(rr, resolved)) continue;
    // Drops the root and its slash: "/media" and "/media/a/b.mp4" give "a/b.mp4", cut at 7. The
    // root "/" already ends in its slash, so the cut is at 1.
    std::string rel = resolved == rr ? "." : resolved.substr(rr == "/" ? 1 : rr.size() + 1);
    int dir_fd = ::open(rr.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(errno);
    // Not blocking: a named pipe must not hold the request; it is refused below.
    int fd = rel == "." ? ::dup(dir_fd) : OpenInside(dir_fd, rel);
    int err = errno;
    ::close(dir_fd);
    if (fd < 0) return fail(err);
    struct stat st {};
    // Checked on the open descriptor, so type, size and time describe the very file that will be
    // read. A path equal to the root ends here too, being a folder.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::WithDetail(session::ErrNotFound, path + " is not a file");
    }
    // The File now owns fd. It has no session yet, so its reads refresh nothing until OpenFile
    // attaches one.
    return std::make_unique<File>(fd, static_cast<int64_t>(st.st_size), base::path::Base(path),
                                  base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), nullptr,
                                  "");
  }
  return base::WithDetail(session::ErrNotFound,
                          base::Quote(path) + " is not inside the worker's media roots");
}

base::Result<std::unique_ptr<File>> Manager::OpenFile(const std::string& client,
                                                      const std::string& key,
                                                      const std::string& reader) {
  std::shared_ptr<FileSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(client + "/" + key);
    if (it == files_.end()) return session::ErrNotFound.ToError();
    s = it->second;
  }
  {
    std::lock_guard lock(s->mu);
    base::Time now = base::Now();
    // A grant is over at the very moment it expires. The check comes before the access time is
    // touched, so refused requests don't keep a session alive.
    if (!(now < s->expires)) return session::ErrNotPlaced.ToError();
    s->last_access = now;
    if (!reader.empty()) s->readers[reader] = now;
  }
  // The path is resolved again for every request and opened beneath its media root without
  // passing a link: a link placed after the session was prepared must not lead out of the roots.
  auto f = OpenRooted(s->path);
  if (!f) return f.error();
  (*f)->Attach(std::move(s), reader);
  return f;
}

// Null if there is no such session. The pointer outlives removal from files_; the times and
// readers in it are guarded by the session's own mutex.
std::shared_ptr<FileSession> Manager::FileSessionOf(const std::string& client,
                                                    const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = files_.find(client + "/" + key);
  return it == files_.end() ? nullptr : it->second;
}

bool Manager::HasFile(const std::string& client, const std::string& key) {
  std::lock_guard lock(mu_);
  return files_.contains(client + "/" + key);
}

// Forgets the reader but closes no File. True means the session exists, even if the reader was
// unknown.
bool Manager::CloseFileReader(const std::string& client, const std::string& key,
                              const std::string& reader) {
  std::shared_ptr<FileSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(client + "/" + key);
    if (it == files_.end()) return false;
    s = it->second;
  }
  std::lock_guard lock(s->mu);
  s->readers.erase(reader);
  return true;
}

void Manager::SweepFiles(base::Time now) {
  std::lock_guard lock(mu_);
  SweepFilesHeld(now);
}

// The caller must hold mu_. Session mutexes are taken inside it, so code holding a session's mutex
// must never wait for mu_.
void Manager::SweepFilesHeld(base::Time now) {
  for (auto it = files_.begin(); it != files_.end();) {
    FileSession& s = *it->second;
    // Declared outside the block so that the session's mutex is released before erase, which may
    // destroy the session along with it.
    bool idle;
    {
      std::lock_guard lock(s.mu);
      for (auto r = s.readers.begin(); r != s.readers.end();) {
        r = now - r->second > kFileReaderIdle ? s.readers.erase(r) : std::next(r);
      }
      // Only the last access counts: neither remaining readers nor an unexpired grant keeps an
      // idle session.
      idle = now - s.last_access > cfg_.keep;
    }
    it = idle ? files_.erase(it) : std::next(it);
  }
}

}  // namespace salverin::media::engine
