#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/path.h"

namespace base::fs {
namespace {

// "op path: reason", which Is ErrNotExist when the reason is a missing file.
Error PathError(std::string_view op, const std::string& path, int err) {
  // The system's reason in lower case, as messages are written here ("no such file or directory").
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string msg = std::string(op) + " " + path + ": " + reason;
  if (err == ENOENT) return Error(std::move(msg), ErrNotExist.ToError());
  return Error(std::move(msg));
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteTemp(const std::string& tmp, std::string_view data, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Fd f{::open(tmp.c_str(), kFlags, 0600)};
  if (f.fd < 0 && errno == EEXIST) {
    // Left by a process that ended mid-write and had this one's number.
    ::unlink(tmp.c_str());
    f.fd = ::open(tmp.c_str(), kFlags, 0600);
  }
  if (f.fd < 0) return PathError("open", tmp, errno);
  if (auto st = WriteAll(f.fd, data, tmp); !st) return st;
  if (::fchmod(f.fd, mode) != 0) return PathError("chmod", tmp, errno);
  if (::fsync(f.fd) != 0) return PathError("sync", tmp, errno);
  if (::close(f.Release()) != 0) return PathError("close", tmp, errno);
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return PathError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A temporary file of this write's own: two writers of one file (two threads, or the server
  // and a command) never write into each other's, so the file is always one of them whole.
  static std::atomic<uint64_t> writes{0};
  std::string tmp =
      path + "." + std::to_string(::getpid()) + "." + std::to_string(++writes) + ".tmp";
  if (auto st = WriteTemp(tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // What an earlier build, which wrote through one fixed temporary name, left when it was killed.
  ::unlink((path + ".tmp").c_str());
  // Make the rename itself durable; a folder that cannot be synced is not worth failing over.
  std::string dir = path::Dir(path);
  if (Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) ::fsync(d.fd);
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(trimmed.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Somebody else may have made it meanwhile.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.is_dir = S_ISDIR(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.mod_time = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

}  // namespace base::fs
