/*
 * Decides whether a path lies on a volume fit for a database by matching it against mount points.
 * CheckVolume reads the mount table and hands it to CheckVolumeIn, which resolves links in the
 * path, picks the deepest mount point above it and classifies that volume by type name and remote
 * flag. Taking the volumes as an argument lets CheckVolumeIn run on a made-up table. No state is
 * kept between calls apart from the constant type sets.
 */
#include "database/db/volume.h"

#include <fmt/format.h>
#include <mntent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

namespace kavrin::db {

namespace {

namespace fs = std::filesystem;

const std::set<std::string, std::less<>>& NetworkTypes() {
  static const std::set<std::string, std::less<>> kK = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "webdav", "9p", "fuse.sshfs"};
  return kK;
}

const std::set<std::string, std::less<>>& ForeignTypes() {
  static const std::set<std::string, std::less<>> kK = {"vfat", "msdos", "exfat"};
  return kK;
}

// The absolute path with the links of its nearest existing ancestor resolved.
std::string ExistingPath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  fs::path cur = abs;
  // Climbs until something exists, since only an existing path can have its links resolved. With
  // /a/link present, /a/link/x/y stops at /a/link, and x/y is put back after the link's target.
  while (!fs::exists(cur, ec)) {
    fs::path parent = cur.parent_path();
    if (parent == cur || parent.empty()) return abs.string();
    cur = parent;
  }
  fs::path resolved = fs::canonical(cur, ec);
  if (ec) return abs.string();
  fs::path rest = abs.lexically_relative(cur);
  if (rest.empty() || rest == ".") return resolved.string();
  return (resolved / rest).string();
}

// Gives paths and mount points one spelling, so that "/mnt/nas/" and "/mnt/nas" compare equal; "/"
// itself keeps its slash.
std::string Clean(std::string_view p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::string VolumeVerdict::Reason() const {
  switch (kind) {
    case VolumeKind::kNetworkShare:
      return fmt::format(
          "{} is on a network share ({}, mounted at {}). A database on a network share can be "
          "corrupted; choose a folder on a local disk.",
          path, fs_type, mount);
    case VolumeKind::kForeign:
      return fmt::format(
          "{} is on a {} volume (mounted at {}), which cannot hold a database safely; choose a "
          "folder on a disk formatted for this computer.",
          path, fs_type, mount);
    case VolumeKind::kOK:
      break;
  }
  return "";
}

VolumeVerdict CheckVolumeIn(std::string_view path, const std::vector<Volume>& volumes) {
  VolumeVerdict v;
  v.path = std::string(path);
  std::string p = Clean(ExistingPath(path));
  const Volume* best = nullptr;
  size_t best_len = 0;
  for (const Volume& vol : volumes) {
    std::string mp = Clean(vol.point);
    // The root's prefix is empty so that adding "/" gives "/" and not "//", which would match no
    // path. The added slash also keeps /Volumes/Stick from claiming /Volumes/Sticky.
    std::string prefix = mp == "/" ? "" : mp;
    bool match = p == mp || p.starts_with(prefix + "/");
    // The longest mount point wins, and on equal length the later entry, because a later mount on
    // the same point hides the earlier one.
    if (match && (best == nullptr || mp.size() >= best_len)) {
      best = &vol;
      best_len = mp.size();
    }
  }
  if (best == nullptr) return v;
  v.mount = best->point;
  v.fs_type = best->fs_type;
  v.remote = best->remote;
  // Tested before the network types, so a remote exfat volume is reported as foreign.
  if (ForeignTypes().contains(best->fs_type)) {
    v.kind = VolumeKind::kForeign;
  } else if (NetworkTypes().contains(best->fs_type) || best->remote) {
    v.kind = VolumeKind::kNetworkShare;
  }
  return v;
}

base::Result<std::vector<Volume>> ReadVolumes() {
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (f == nullptr) f = setmntent("/etc/mtab", "r");
  if (f == nullptr) return base::Errorf("read mount table: {}", std::strerror(errno));
  std::vector<Volume> out;
  mntent ent;
  // The entry's strings point into this buffer and are overwritten by the next read, so each
  // Volume takes its own copies.
  char buf[4096];
  while (getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    // Linux does not record whether a file system is local; the type name decides.
    out.push_back(Volume{ent.mnt_dir, ent.mnt_type, false});
  }
  endmntent(f);
  return out;
}

std::pair<VolumeVerdict, std::optional<base::Error>> CheckVolume(std::string_view path) {
  auto vols = ReadVolumes();
  if (!vols) {
    VolumeVerdict v;
    v.path = std::string(path);
    return {v, vols.error()};
  }
  return {CheckVolumeIn(path, *vols), std::nullopt};
}

}  // namespace kavrin::db
