// Single file-system calls on a media share, each run through the process-wide watchdog
// (Shares) with its limit, so that a dropped share gives an error instead of a hung step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace salverin::worker::mediacheck {

// Examines path: op "stat" follows a final symbolic link, "lstat" does not.
base::Result<struct stat> ShareInfo(std::string_view op, const std::string& path);
// Removes one file or one empty folder.
base::Status ShareRemove(const std::string& path);
// Renames a path, replacing an existing file at the target.
base::Status ShareRename(const std::string& from, const std::string& to);
// Creates a folder with its parents.
base::Status ShareMkdirAll(const std::string& path, mode_t mode);

// What giving path another file's owner, group and permission bits did.
struct Ownership {
  bool owner = false;  // the owner is the other file's
  bool group = false;  // the group is the other file's
  bool mode = false;   // the permission bits are the other file's
  std::string note;    // what could not be kept and why; empty when everything was
};
// Gives path the owner, group and permission bits (setuid, setgid and sticky included) of like.
// A process that may not give a file away (not the superuser) keeps what it may: the group when
// it is one of its own groups, and the bits in any case; the note says what stayed the worker's.
// The error is only for a path that cannot be examined or changed at all.
base::Result<Ownership> ShareKeepOwnership(const std::string& path, const struct stat& like);

// The system error number of err when it is, or wraps, one that means the connection to the
// share dropped (ECONNABORTED, ECONNRESET, ENOTCONN, EHOSTDOWN, EHOSTUNREACH, ENETDOWN,
// ENETUNREACH, ETIMEDOUT, ESTALE).
std::optional<int> ShareDropped(const base::Error& err);

}  // namespace salverin::worker::mediacheck
