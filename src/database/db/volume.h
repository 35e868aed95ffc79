// Whether a folder may hold an SQLite database: not on a network share and not on a volume
// formatted with a file system foreign to this computer (FAT, exFAT).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrin::db {

// One mounted file system.
struct Volume {
  std::string point;    // mount point
  std::string fs_type;  // file-system type name as the system reports it
  bool remote = false;  // the system does not mark it as local
};

enum class VolumeKind { kOK = 0, kNetworkShare = 1, kForeign = 2 };

struct VolumeVerdict {
  VolumeKind kind = VolumeKind::kOK;
  std::string path;   // the folder as asked
  std::string mount;  // mount point of the volume that holds it ("" when none does)
  std::string fs_type;
  bool remote = false;

  // Why the folder is unsuitable, or "" when it is fine.
  std::string Reason() const;
};

// Classifies the volume that holds path using this machine's mount table. When the table cannot
// be read the verdict has only path set (kind kOK) and the error says why.
std::pair<VolumeVerdict, std::optional<base::Error>> CheckVolume(std::string_view path);

// Classifies the volume that holds path among the given volumes. Follows the symbolic links of
// the nearest existing ancestor of path.
VolumeVerdict CheckVolumeIn(std::string_view path, const std::vector<Volume>& volumes);

// The machine's mount table.
base::Result<std::vector<Volume>> ReadVolumes();

}  // namespace kavrin::db
