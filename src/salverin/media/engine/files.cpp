// File sessions: the bytes of one file on this worker, served with ranges for as long as the
// grant allows. Nothing is converted or cached; every request opens the file anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "salverin/media/engine/engine.h"

namespace salverin::media::engine {

// Takes over fd, which is closed by Close or the destructor. The shared session pointer keeps the
// session valid for ReadAt even after a sweep has dropped it from the manager's map.
File::File(int fd, int64_t size, std::string name, base::Time mod_time,
           std::shared_ptr<FileSession> s, std::string reader)
    : fd_(fd),
      size_(size),
      name_(std::move(name)),
      mod_time_(mod_time),
      s_(std::move(s)),
      reader_(std::move(reader)) {}

File::~File() { Close(); }

// May be called more than once. Setting fd_ to -1 keeps a second call from closing a number the
// system has since given to another file, and lets ReadAt refuse.
void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads at an absolute offset with pread, so no file position is kept between calls. The count may
// be less than the buffer, and 0 means the end of the file.
base::Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) {
  if (fd_ < 0) return base::Error("read of a closed file");
  ssize_t n;
  do {
    n = ::pread(fd_, buf.data(), buf.size(), off);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Errorf("read {}: {}", name_, std::strerror(errno));
  if (n > 0) {
    base::Time now = base::Now();
    // A long transfer has to count as use, or the sweep would see the session as idle. Refreshing
    // at most once per kFileRefresh spares the session lock on the reads between.
    if (now - touched_ >= kFileRefresh) {
      touched_ = now;
      std::lock_guard lock(s_->mu);
      s_->last_access = now;
      if (!reader_.empty()) s_->readers[reader_] = now;
    }
  }
  return static_cast<size_t>(n);
}

// Goes by the last extension, ignoring ASCII case: "Film.MP4" becomes ".mp4" and gives video/mp4.
std::string ContentType(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/film" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mkv") return "video/x-matroska";
  return "application/octet-stream";
}

// Preparing the same path again keeps the session and its readers. A different path under the same
// key gets a new session, while files already open hold on to the old one. p.open.file must be
// set.
void Manager::PrepareFile(const std::string& client, const session::Prepare& p) {
  std::string id = client + "/" + p.open.key;
  const std::string& path = p.open.file->path;
  // Declared outside the locked block because it is filled under mu_ but run only after mu_ is
  // released.
  Cleanup later;
  std::shared_ptr<FileSession> s;
  {
    std::lock_guard lock(mu_);
    ClearOthers(id, session::kKindFile, later);
    auto it = files_.find(id);
    if (it != files_.end() && it->second->path == path) {
      s = it->second;
    } else {
      s = std::make_shared<FileSession>();
      // Key and path are set before the session enters the map and stay as they are, which is why
      // OpenFile can read the path without the session's lock.
      s->key = p.open.key;
      s->path = path;
      files_[id] = s;
    }
  }
  later.Run();
  std::lock_guard lock(s->mu);
  // The expiry only moves forward, so a shorter grant that arrives late does not cut off a longer
  // one.
  if (p.grant.expires > s->expires) s->expires = p.grant.expires;
  s->last_access = base::Now();
  if (!p.open.reader.empty()) s->readers[p.open.reader] = s->last_access;
}

// Resolves links in both the path and each root before comparing, since a link inside a root may
// point outside it. Returns the resolved path, which is the one to open.
base::Result<std::string> Manager::RootedFile(const std::string& path) const {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string resolved(real);
  std::free(real);
  std::vector<std::string> roots;
  // Asked anew on each call, so changed roots count from the next open. With no roots every path
  // is refused.
  if (cfg_.media_roots) roots = cfg_.media_roots();
  for (const std::string& root : roots) {
    // A relative root would be resolved against the process's working folder, so it is passed
    // over, as is a root that cannot be resolved.
    if (!base::path::IsAbs(root)) continue;
    char* r = ::realpath(root.c_str(), nullptr);
    if (r == nullptr) continue;
    std::string rr(r);
    std::free(r);
    if (base::path::Within(rr, resolved)) return resolved;
  }
  return base::Errorf("{} is not inside the worker's media roots", base::Quote(path));
}

// Takes mu_ for the lookup and the session's lock afterwards, never both. The sweep holds mu_
// while it locks a session, so code holding a session's lock must not ask for mu_.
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
    // The moment of expiry itself is already too late.
    if (!(now < s->expires)) return session::ErrNotPlaced.ToError();
    s->last_access = now;
    if (!reader.empty()) s->readers[reader] = now;
  }
  // The path is resolved again for every request: a link placed after the session was
  // prepared must not lead out of the media roots.
  auto resolved = RootedFile(s->path);
  if (!resolved) return base::WithDetail(session::ErrNotFound, resolved.error().Message());
  // Not blocking: a named pipe must not hold the request; it is refused below.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return base::WithDetail(session::ErrNotFound,
                            fmt::format("open {}: {}", s->path, std::strerror(errno)));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // will be read. Folders can be opened read-only and are turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::WithDetail(session::ErrNotFound, s->path + " is not a file");
  }
  return std::make_unique<File>(fd, static_cast<int64_t>(st.st_size), base::path::Base(s->path),
                                base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), s, reader);
}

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

// The result tells whether the session exists; an unknown reader still gives true.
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

// The caller must hold mu_. Sessions are dropped by the time of last access alone, whether or not
// readers are still listed.
void Manager::SweepFilesHeld(base::Time now) {
  for (auto it = files_.begin(); it != files_.end();) {
    FileSession& s = *it->second;
    bool idle;
    {
      // This lock must end before the erase below, which may destroy the session together with its
      // mutex.
      std::lock_guard lock(s.mu);
      for (auto r = s.readers.begin(); r != s.readers.end();) {
        r = now - r->second > kFileReaderIdle ? s.readers.erase(r) : std::next(r);
      }
      idle = now - s.last_access > cfg_.keep;
    }
    it = idle ? files_.erase(it) : std::next(it);
  }
}

}  // namespace salverin::media::engine
