// Path rules of the farm worker: whether a path lies inside the media roots, store roots that
// are made only on a mounted share, marker files, and opening files beneath a folder without
// following any symbolic link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::worker::media {

inline const base::Sentinel ErrShareNotMounted{"share is not mounted"};
inline const base::Sentinel ErrNoRoots{"no media roots configured yet"};

// The marker files kept in every output store root.
inline const std::vector<std::string> kStoreMarkers = {".plexignore", ".ignore", ".nomedia"};

// The path with symbolic links resolved: its longest existing ancestor is resolved and the rest
// appended in cleaned form. Relative paths are taken from the working folder.
std::string Resolve(std::string_view path);

// Nothing when path lies at or beneath one of roots (both resolved), else an error. No roots at
// all is ErrNoRoots.
base::Status SafePath(const std::vector<std::string>& roots, std::string_view path);

// Creates an output store root, but only when its parent holds entries (an empty parent is an
// unmounted share: ErrShareNotMounted).
base::Status EnsureStoreRoot(const std::string& dir);

// Creates an empty marker file unless something is there already (never through a link).
base::Status EnsureMarker(const std::string& path);

// Whether dir opens as a folder and holds at least one entry.
bool HasEntries(const std::string& dir);

// Opens rel beneath the folder dir_fd without passing any symbolic link or leaving the folder
// (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, else a walk with O_NOFOLLOW). Returns the
// descriptor or -1 with errno set.
int OpenBeneath(int dir_fd, std::string_view rel, int flags, mode_t mode);
// Creates the folder rel (and its missing parents) beneath dir_fd the same way.
base::Status MkdirBeneath(int dir_fd, std::string_view rel, mode_t mode);

}  // namespace salverin::worker::media
