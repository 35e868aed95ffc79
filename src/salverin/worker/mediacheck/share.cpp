/*
 * Runs file-system calls on shares under the watchdog of Shares(), each with its limit. The
 * closures own copies of what they use and hand results back through a shared_ptr, so a call that
 * outlasts its caller's wait never touches a dead stack frame. Errors made with PathErrno keep
 * their errno, which ShareDropped reads to tell a lost connection from an ordinary failure.
 */
#include "salverin/worker/mediacheck/share.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "salverin/worker/mediacheck/mediacheck.h"

namespace salverin::worker::mediacheck {

// Follows symbolic links unless op is "lstat"; op also names the call in the error.
base::Result<struct stat> ShareInfo(std::string_view op, const std::string& path) {
  auto st = std::make_shared<struct stat>();
  bool follow = op != "lstat";
  auto s = Shares().Do(op, path, Shares().Limit(), [st, path, follow, op = std::string(op)] {
    int rc = follow ? ::stat(path.c_str(), st.get()) : ::lstat(path.c_str(), st.get());
    if (rc != 0) return base::Status(PathErrno(op, path, errno));
    return base::Ok();
  });
  if (!s) return s.error();
  return *st;
}

// Takes a file or an empty folder; a folder with entries fails.
base::Status ShareRemove(const std::string& path) {
  return Shares().Do("remove", path, Shares().Limit(), [path] {
    if (::remove(path.c_str()) != 0) return base::Status(PathErrno("remove", path, errno));
    return base::Ok();
  });
}

// Replaces an existing target file, and fails across file systems, as rename does not copy.
base::Status ShareRename(const std::string& from, const std::string& to) {
  return Shares().Do("rename", from, Shares().Limit(), [from, to] {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Status(PathErrno("rename", from + " " + to, errno));
    }
    return base::Ok();
  });
}

base::Status ShareMkdirAll(const std::string& path, mode_t mode) {
  return Shares().Do("mkdir", path, Shares().Limit(),
                     [path, mode] { return base::fs::MkdirAll(path, mode); });
}

// A refusal to change the owner (EPERM) is no error: the flags and the note tell what was kept.
// Other failures are returned.
base::Result<Ownership> ShareKeepOwnership(const std::string& path, const struct stat& like) {
  auto out = std::make_shared<Ownership>();
  auto s = Shares().Do("chown", path, Shares().Limit(), [out, path, like] {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return base::Status(PathErrno("stat", path, errno));
    out->owner = now.st_uid == like.st_uid;
    out->group = now.st_gid == like.st_gid;
    std::string refused;
    if (!out->owner || !out->group) {
      if (::chown(path.c_str(), like.st_uid, like.st_gid) == 0) {
        out->owner = out->group = true;
      } else {
        // Saved at once, as the second chown may overwrite errno and the note must give the first
        // refusal.
        int code = errno;
        if (code != EPERM) return base::Status(PathErrno("chown", path, code));
        // Not allowed to give the file away: the group alone may still be one of ours.
        if (!out->group && ::chown(path.c_str(), static_cast<uid_t>(-1), like.st_gid) == 0) {
          out->group = true;
        }
        refused = ::strerror(code);
      }
    }
    // After the owner, since giving a file away clears its setuid and setgid bits.
    constexpr mode_t kBits = 07777;
    if (::chmod(path.c_str(), like.st_mode & kBits) != 0) {
      return base::Status(PathErrno("chmod", path, errno));
    }
    out->mode = true;
    if (!out->owner || !out->group) {
      out->note = fmt::format(
          "the worker (user {}) may not give the file to {}:{} ({}); it stays {}:{} with the "
          "original's mode {:o}",
          ::geteuid(), like.st_uid, like.st_gid, refused, out->owner ? like.st_uid : now.st_uid,
          out->group ? like.st_gid : now.st_gid, like.st_mode & kBits);
    }
    return base::Ok();
  });
  if (!s) return s.error();
  return *out;
}

// Returns the errno when it means the connection or the file handle is gone. Others, such as
// ENOENT, give nullopt, as does an error without an errno.
std::optional<int> ShareDropped(const base::Error& err) {
  auto code = ErrnoOf(err);
  if (!code) return std::nullopt;
  switch (*code) {
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ESTALE:
      return code;
    default:
      return std::nullopt;
  }
}

}  // namespace salverin::worker::mediacheck
