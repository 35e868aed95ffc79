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

// The system error number of err when it is, or wraps, one that means the connection to the
// share dropped (ECONNABORTED, ECONNRESET, ENOTCONN, EHOSTDOWN, EHOSTUNREACH, ENETDOWN,
// ENETUNREACH, ETIMEDOUT, ESTALE).
std::optional<int> ShareDropped(const base::Error& err);

}  // namespace salverin::worker::mediacheck
