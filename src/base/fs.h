// Files on disk.
//
// Errors name the operation and the path and carry the system's reason:
// "open /x/y: no such file or directory". Errors for a missing file are Is(err, ErrNotExist).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base::fs {

inline const Sentinel ErrNotExist{"file does not exist"};

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data so readers see the old or the new content, never a part: writes
// a temporary sibling of its own ("<path>.<pid>.<n>.tmp"), syncs it, sets mode, renames it over
// path and syncs the folder. The temporary file is removed when anything fails; concurrent
// writers of one path each leave it whole, the last rename standing.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates path and any missing parents with mode (the umask applies to folders it creates, as
// with mkdir). A folder that already exists is fine; a file in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// True when something exists at path (symbolic links followed).
bool Exists(const std::string& path);

struct FileInfo {
  int64_t size = 0;
  bool is_dir = false;
  mode_t mode = 0;  // permission bits only
  Time mod_time;
};

// Facts about the file at path (symbolic links followed).
Result<FileInfo> Stat(const std::string& path);

}  // namespace base::fs
