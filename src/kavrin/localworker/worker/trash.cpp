/*
 * Handles deleting, restoring and purging media files by moving them into and out of one folder
 * per entry. Each handler gets its request, runs the matching Do method, and turns a returned
 * error into an HTTP status through TrashStatus. DoTrash picks the trash folder with Home, while
 * restore and a purge with a path find it again by walking up from the original path in FindEntry,
 * so nothing is remembered between requests. The main file moves first and decides the outcome;
 * its sidecars follow, and a failure there is only logged.
 */
#include "kavrin/localworker/worker/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::worker {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kTrashBodyLimit = 1 << 20;
constexpr size_t kMaxTrashID = 64;
constexpr size_t kMoveChunk = 1 << 20;

// Both tables hold lower-case extensions with their dot. Lookups lower-case the name first, so
// "Movie.SRT" matches ".srt".
constexpr std::array<std::string_view, 8> kSidecarExts = {".srt", ".ass", ".ssa", ".vtt",
                                                          ".sub", ".idx", ".sup", ".nfo"};
constexpr std::array<std::string_view, 9> kVideoExts = {".mkv", ".mp4",  ".m4v", ".mov", ".avi",
                                                        ".ts",  ".m2ts", ".wmv", ".webm"};

// The system's reason for a failed call, kept so the reply's status can tell a missing file.
struct SysErrno {
  int code = 0;
};

// Takes the errno value as an argument so that a caller can save it before a close or unlink
// overwrites it. The payload is what TrashStatus later reads.
base::Error TrashSysError(std::string_view op, const std::string& path, int err) {
  return base::Error::WithPayload(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                                  SysErrno{err});
}

base::Error BadTrash(std::string_view detail) {
  return base::WithDetail(ErrBadTrashRequest, detail);
}

bool InTable(auto const& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// The name's extension: from its last "." on, or empty.
std::string_view NameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Cuts only the last extension: "Movie.en.mkv" gives "Movie.en". A name without a dot is its own
// stem.
std::string_view NameStem(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The name must be longer than the stem, which also keeps the index of the separator in range.
// With stem "Movie", "Movie.en.srt" is claimed, but "Movie2.srt" and "movie.srt" are not.
bool Claims(std::string_view stem, std::string_view name) {
  return name.size() > stem.size() && name.substr(0, stem.size()) == stem &&
         (name[stem.size()] == '.' || name[stem.size()] == '-');
}

// Whether a path relative to the media root passes through a trash folder.
bool InTrash(std::string_view rel) {
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    // Whole path components are compared, so a folder whose name merely contains the trash name
    // does not match. Without a slash, substr takes the rest of the path.
    if (rel.substr(0, slash) == kTrashDir) return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// path equal to folder or inside it (both clean and absolute).
bool UnderFolder(std::string_view path, std::string_view folder) {
  return path == folder || Within(path, folder);
}

// lstat does not follow links, so a symbolic link to a folder does not count as a folder here. A
// failed call also gives false.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushing the folder itself makes a rename inside it durable; flushing the file alone does not
// cover its name.
base::Status SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(TrashSysError("open", folder, errno));
  int rc = ::fsync(fd);
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(TrashSysError("sync", folder, err));
  return base::Ok();
}

// Makes folder and its missing parents 0755 whatever the process's file-creation mask.
base::Status MakeFolders(const std::string& folder) {
  if (folder.empty() || IsFolder(folder)) return base::Ok();
  std::string parent = base::path::Dir(folder);
  // A folder that is its own parent ends the recursion. Otherwise parents are made first, since
  // mkdir creates just one level.
  if (parent != folder) {
    if (auto st = MakeFolders(parent); !st) return st;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    // Someone else may have made the folder after the check above. That is fine as long as it is a
    // folder and not a file of that name.
    if (errno == EEXIST && IsFolder(folder)) return base::Ok();
    return std::unexpected(TrashSysError("mkdir", folder, errno));
  }
  // mkdir's mode is reduced by the mask: under 077 it would leave 0700. Folders that already
  // existed keep their mode.
  if (::chmod(folder.c_str(), 0755) != 0)
    return std::unexpected(TrashSysError("chmod", folder, errno));
  return base::Ok();
}

// Copies every byte of in to out.
base::Status CopyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool plain = false;
  std::vector<char> buf;
  while (true) {
    if (!plain) {
      // The null offsets make the call use and advance both descriptors' own positions, so plain
      // reads can later take over exactly where it stopped. One call asks for at most 64 MiB and
      // may copy less.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kMoveChunk * 64, 0);
      if (n > 0) continue;
      if (n == 0) return base::Ok();
      if (errno == EINTR) continue;
      // These four codes mean that the call cannot serve this pair of files. Other errors, such as
      // a full disk, would hit plain writes too and end the copy.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(TrashSysError("copy to", dst, errno));
      }
      // Nothing was copied yet by this call: go on with plain reads and writes.
      plain = true;
      // The buffer is allocated only when the fallback is needed.
      buf.resize(kMoveChunk);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TrashSysError("read", src, errno));
    }
    if (n == 0) return base::Ok();
    // write may take fewer bytes than asked. If 4096 of 1048576 are written, the next round starts
    // at offset 4096 with the rest.
    for (ssize_t done = 0; done < n;) {
      ssize_t m = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (m < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(TrashSysError("write", dst, errno));
      }
      done += m;
    }
  }
}

// The copy half of a move between file systems.
base::Status CopyAcross(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(TrashSysError("open", src, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(TrashSysError("stat", src, err));
  }
  // The temporary name sits in dst's own folder, so the final rename stays on one file system and
  // dst never shows a half-written file.
  std::string part = dst + ".part";
  // O_TRUNC drops the content of an earlier ".part" file. The mode stays private until the
  // source's mode is applied below.
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(TrashSysError("create", part, err));
  }
  // Shared exit for failures from here up to the rename. Arguments are evaluated before the call,
  // so errno is read before the cleanup can change it.
  auto fail = [&](base::Error err) -> base::Status {
    if (out >= 0) ::close(out);
    ::close(in);
    ::unlink(part.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto c = CopyBytes(in, out, src, dst); !c) return fail(c.error());
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail(TrashSysError("chmod", part, errno));
  // The times are set after the last byte is written, since writing would change the modification
  // time again.
  std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
  if (::futimens(out, times.data()) != 0) return fail(TrashSysError("set times of", part, errno));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out) != 0) return fail(TrashSysError("sync", part, errno));
  // close can still report a delayed write error on some file systems, so its result counts as
  // part of the copy.
  int rc = ::close(out);
  // Tells fail that the descriptor is gone. Closing it twice could hit a descriptor another thread
  // has opened since.
  out = -1;
  if (rc != 0) return fail(TrashSysError("close", part, errno));
  if (::rename(part.c_str(), dst.c_str()) != 0) return fail(TrashSysError("rename", part, errno));
  // The copy must be on disk under its name before the source goes.
  if (auto sync = SyncFolder(base::path::Dir(dst)); !sync) {
    ::close(in);
    ::unlink(dst.c_str());
    return sync;
  }
  ::close(in);
  if (::unlink(src.c_str()) != 0) return std::unexpected(TrashSysError("remove", src, errno));
  return base::Ok();
}

// The trash's three operations for one server.
class Trash {
 public:
  // The root is cleaned because Rel, Home and FindEntry compare paths as text.
  explicit Trash(const Server& s) : s_(s), root_(base::path::Clean(s.Config().media_root)) {}

  void HandleTrash(http::ResponseWriter& w, http::Request& r);
  void HandleRestore(http::ResponseWriter& w, http::Request& r);
  void HandlePurge(http::ResponseWriter& w, http::Request& r);

 private:
  base::Result<workers::TrashResult> DoTrash(const workers::TrashRequest& req);
  base::Status DoRestore(const workers::RestoreRequest& req);
  base::Status DoPurge(std::string_view id, std::string_view path);

  // A path from the server as a local path; a bad one is a bad request.
  base::Result<std::string> Resolve(std::string_view path) const;
  // The local path relative to the media root; its last name when it is not inside.
  std::string Rel(const std::string& local) const;
  // Refuses a folder whose real path leaves the share, enters the data folder or lies outside
  // the library folders.
  base::Status Confine(const std::string& folder) const;
  // The folder whose trash takes a file in folder on file system dev: the library folder when
  // the file is on its file system, else the highest folder of that file system between the file
  // and the media root. Never "/".
  base::Result<std::string> Home(const std::string& folder, const std::string& stop,
                                 dev_t dev) const;
  // The entry folder of id on the way from path up to the media root; empty when none.
  std::string FindEntry(std::string_view id, const std::string& path) const;
  // Removes folder and its emptied parents, never the limit (stop or the media root).
  void Prune(const std::string& folder, const std::string& stop) const;

  // Only a reference: the server must outlive the routes that share this object.
  const Server& s_;
  std::string root_;
};

// Whatever the reason for the failure, it becomes a bad request and so a 400.
base::Result<std::string> Trash::Resolve(std::string_view path) const {
  auto local = s_.Resolve(path);
  if (!local) return std::unexpected(BadTrash(local.error().Message()));
  return local;
}

std::string Trash::Rel(const std::string& local) const {
  // Root "/" already ends in the slash, so only one character is cut: "/a/b" gives "a/b". The next
  // line cuts the root and a slash: "/media/Films/a.mkv" under "/media" gives "Films/a.mkv".
  if (root_ == "/" && local.size() > 1 && local.front() == '/') return local.substr(1);
  if (Within(local, root_)) return local.substr(root_.size() + 1);
  return base::path::Base(local);
}

base::Status Trash::Confine(const std::string& folder) const {
  if (auto real = s_.Confine(folder); !real) {
    // Only these two refusals are the caller's mistake. Other errors pass unchanged, so
    // TrashStatus can sort them.
    if (base::Is(real.error(), ErrPathEscapes) || base::Is(real.error(), ErrOutsideLibraries)) {
      return std::unexpected(BadTrash(real.error().Message()));
    }
    return std::unexpected(real.error());
  }
  return base::Ok();
}

base::Result<std::string> Trash::Home(const std::string& folder, const std::string& stop,
                                      dev_t dev) const {
  // A folder that cannot be examined counts as being on another file system.
  auto same_fs = [dev](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_dev == dev;
  };
  if (!stop.empty() && stop != "/" && UnderFolder(folder, stop) && same_fs(stop)) return stop;
  std::string home;
  // Climbs while the device stays the same and keeps the last match. With root /m and a mount at
  // /m/Films/nas, a file in /m/Films/nas/M passes M and nas, fails at /m/Films, and gets
  // /m/Films/nas.
  for (std::string cur = folder; cur != "/" && UnderFolder(cur, root_) && same_fs(cur);
       cur = base::path::Dir(cur)) {
    home = cur;
    if (cur == root_) break;
  }
  if (home.empty()) return std::unexpected(BadTrash("no trash folder on the file's file system"));
  return home;
}

std::string Trash::FindEntry(std::string_view id, const std::string& path) const {
  // Starts at the parent, since the file itself is usually gone, and the nearest match wins. For
  // /m/Films/D/a.mkv it looks in the trash of /m/Films/D, then /m/Films, then /m, so the caller
  // need not know which folder Home chose.
  for (std::string cur = base::path::Dir(path); UnderFolder(cur, root_);
       cur = base::path::Dir(cur)) {
    if (cur != "/") {
      std::string entry = base::path::Join({cur, kTrashDir, id});
      if (IsFolder(entry)) return entry;
    }
    if (cur == root_) break;
  }
  return "";
}

void Trash::Prune(const std::string& folder, const std::string& stop) const {
  std::string limit = stop.empty() ? root_ : stop;
  for (std::string cur = folder; cur != limit && cur != root_ && Within(cur, limit);
       cur = base::path::Dir(cur)) {
    // rmdir refuses a folder that still holds something, and that refusal is what ends the climb.
    if (::rmdir(cur.c_str()) != 0) return;
  }
}

base::Result<workers::TrashResult> Trash::DoTrash(const workers::TrashRequest& req) {
  if (!ValidTrashID(req.id)) return std::unexpected(BadTrash("invalid trash id"));
  auto file = Resolve(req.path);
  if (!file) return std::unexpected(file.error());
  std::string rel = Rel(*file);
  // Without this check, trashing an entry's file would nest one entry inside another.
  if (InTrash(rel)) return std::unexpected(BadTrash("the file is already in the trash"));
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::unexpected(TrashSysError("stat", *file, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(BadTrash("only files can be deleted"));
  struct stat link {};
  // The stat above follows links, so it refuses a link to a folder and gives the target's size.
  // This one describes the link itself, because a rename moves the link and its device is the one
  // that matters to Home.
  if (::lstat(file->c_str(), &link) != 0)
    return std::unexpected(TrashSysError("stat", *file, errno));
  std::string folder = base::path::Dir(*file);
  if (auto c = Confine(folder); !c) return std::unexpected(c.error());

  std::string stop;
  if (!req.stop.empty()) {
    // An unusable library folder is ignored, not refused: Home and Prune then work up to the media
    // root.
    if (auto s = s_.Resolve(req.stop); s) stop = *s;
  }
  auto home = Home(folder, stop, link.st_dev);
  if (!home) return std::unexpected(home.error());
  std::string entry = base::path::Join({*home, kTrashDir, req.id});

  // The full relative path is rebuilt below the entry, so restore can compute the same place from
  // the original path alone. A failure here ends the request before any sidecar is touched.
  if (auto m = MoveFile(*file, base::path::Join({entry, rel})); !m) {
    return std::unexpected(m.error());
  }
  workers::TrashResult res;
  // The main file has already moved, which does no harm: the search needs only its folder and
  // name.
  for (const auto& sc : TrashSidecars(*file)) {
    std::string sc_rel = Rel(sc);
    if (auto m = MoveFile(sc, base::path::Join({entry, sc_rel})); !m) {
      base::log::Warn("move sidecar to trash", {{"path", sc}, {"err", m.error().Message()}});
      // The sidecar stays where it is and out of the reply, which lists just what was moved.
      continue;
    }
    res.sidecars.push_back(sc_rel);
  }
  // Runs after the sidecars have moved, as they would keep the folder from being empty.
  Prune(folder, stop);
  // The entry's home comes before the trash folder, and is empty for the root: home "Films" gives
  // "Films/.kavrin-trash/a1/Films/D/a.mkv".
  std::string home_rel = *home == root_ ? "" : Rel(*home) + "/";
  res.trash_path = home_rel + std::string(kTrashDir) + "/" + req.id + "/" + rel;
  res.size = static_cast<int64_t>(st.st_size);
  return res;
}

base::Status Trash::DoRestore(const workers::RestoreRequest& req) {
  if (!ValidTrashID(req.id)) return std::unexpected(BadTrash("invalid trash id"));
  auto file = Resolve(req.path);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  // lstat also finds a link whose target is missing, so such a name counts as occupied. MoveFile
  // would replace an existing file, so this check must come first.
  if (::lstat(file->c_str(), &st) == 0) return std::unexpected(ErrTrashConflict.ToError());
  std::string entry = FindEntry(req.id, *file);
  if (entry.empty()) {
    // Built with ENOENT so that TrashStatus answers 404.
    return std::unexpected(TrashSysError("trash entry", req.id, ENOENT));
  }
  // The nearest folder that still exists must lie inside the share.
  std::string existing = base::path::Dir(*file);
  while (existing != "/" && !IsFolder(existing)) existing = base::path::Dir(existing);
  if (auto c = Confine(existing); !c) return c;

  if (auto m = MoveFile(base::path::Join({entry, Rel(*file)}), *file); !m) return m;
  for (const auto& path : req.sidecars) {
    auto sc = s_.Resolve(path);
    if (!sc) continue;
    struct stat sst {};
    if (::lstat(sc->c_str(), &sst) == 0) continue;
    if (auto m = MoveFile(base::path::Join({entry, Rel(*sc)}), *sc); !m) {
      base::log::Warn("restore sidecar", {{"path", *sc}, {"err", m.error().Message()}});
    }
  }
  std::error_code ec;
  // The file is back already, so an error while removing the entry does not fail the restore.
  std::filesystem::remove_all(entry, ec);
  return base::Ok();
}

base::Status Trash::DoPurge(std::string_view id, std::string_view path) {
  if (!ValidTrashID(id)) return std::unexpected(BadTrash("invalid trash id"));
  // Without a path, only the media root's own trash is looked at. An entry kept in a library
  // folder or on a mount is found only with its path.
  std::string entry = base::path::Join({root_, kTrashDir, id});
  if (!path.empty()) {
    auto file = Resolve(path);
    if (!file) return std::unexpected(file.error());
    entry = FindEntry(id, *file);
    // A missing entry counts as success, so a purge can be repeated. remove_all treats a missing
    // folder the same way.
    if (entry.empty()) return base::Ok();
  }
  std::error_code ec;
  std::filesystem::remove_all(entry, ec);
  if (ec) return std::unexpected(base::Errorf("remove {}: {}", entry, ec.message()));
  return base::Ok();
}

// Invalid JSON and fields of the wrong type both throw the library's base exception, caught here
// and returned as an error that the handlers answer with 400.
template <typename T>
base::Result<T> DecodeTrashBody(http::Request& r) {
  auto body = http::ReadAll(*r.body, kTrashBodyLimit);
  if (!body) return std::unexpected(body.error());
  try {
    return nlohmann::json::parse(*body).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

void Trash::HandleTrash(http::ResponseWriter& w, http::Request& r) {
  auto req = DecodeTrashBody<workers::TrashRequest>(r);
  if (!req) return WriteError(w, 400, req.error());
  auto res = DoTrash(*req);
  if (!res) return WriteError(w, TrashStatus(res.error()), res.error());
  base::log::Info(
      "file moved to trash",
      {{"path", req->path}, {"trash", res->trash_path}, {"sidecars", res->sidecars.size()}});
  // The ordered type writes the keys in the order they are set.
  ordered_json j;
  j["trash_path"] = res->trash_path;
  j["sidecars"] = res->sidecars;
  j["size"] = res->size;
  WriteJSON(w, 200, j);
}

void Trash::HandleRestore(http::ResponseWriter& w, http::Request& r) {
  auto req = DecodeTrashBody<workers::RestoreRequest>(r);
  if (!req) return WriteError(w, 400, req.error());
  if (auto st = DoRestore(*req); !st) return WriteError(w, TrashStatus(st.error()), st.error());
  w.WriteHeader(204);
}

void Trash::HandlePurge(http::ResponseWriter& w, http::Request& r) {
  if (auto st = DoPurge(r.PathValue("id"), r.url.Query().Get("path")); !st) {
    return WriteError(w, TrashStatus(st.error()), st.error());
  }
  w.WriteHeader(204);
}

}  // namespace

// Neither "/" nor "." can pass, so an id is always one path component and never "..". The
// spelled-out ASCII ranges do not depend on the locale.
bool ValidTrashID(std::string_view id) {
  if (id.empty() || id.size() > kMaxTrashID) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string> TrashSidecars(const std::string& file) {
  std::string folder = base::path::Dir(file);
  std::string name = base::path::Base(file);
  std::string_view stem = NameStem(name);
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  // Collected first because the names are gone through twice and a directory iterator can be
  // walked just once.
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  for (const auto& e : it) {
    std::error_code dec;
    entries.emplace_back(e.path().filename().string(), e.is_directory(dec));
  }
  // Directory order is unspecified; sorting the pairs gives the name order of the result.
  std::sort(entries.begin(), entries.end());
  // The stems of the other videos that are longer than this file's and claim a name too.
  std::vector<std::string> longer;
  for (const auto& [n, dir] : entries) {
    if (dir || n == name || !InTable(kVideoExts, base::text::ToLowerASCII(NameExt(n)))) continue;
    std::string_view other = NameStem(n);
    // For "Movie.mkv" beside "Movie-Extended.mkv" this keeps "Movie-Extended", and
    // "Movie-Extended.en.srt" is then left out below though "Movie" claims it too.
    if (other.size() > stem.size() && Claims(stem, other)) longer.emplace_back(other);
  }
  std::vector<std::string> out;
  for (const auto& [n, dir] : entries) {
    if (dir || n == name || !Claims(stem, n)) continue;
    std::string lower = base::text::ToLowerASCII(n);
    // Only pictures ending in "-thumb.jpg" travel along: "Movie-thumb.jpg" does, "Movie.jpg" does
    // not.
    if (!InTable(kSidecarExts, NameExt(lower)) && !lower.ends_with("-thumb.jpg")) continue;
    if (std::any_of(longer.begin(), longer.end(),
                    [&](const std::string& o) { return Claims(o, n); })) {
      continue;
    }
    out.push_back(base::path::Join({folder, n}));
  }
  return out;
}

base::Status MoveFile(const std::string& src, const std::string& dst) {
  if (auto st = MakeFolders(base::path::Dir(dst)); !st) return st;
  if (::rename(src.c_str(), dst.c_str()) == 0) return base::Ok();
  // EXDEV is the one error that copying can get round; others are returned with the source in
  // place.
  if (errno != EXDEV) return std::unexpected(TrashSysError("rename", src, errno));
  return CopyAcross(src, dst);
}

int TrashStatus(const base::Error& err) {
  // ENOTDIR counts as missing too: some parent in the path is a file, so nothing can exist below
  // it.
  if (const auto* e = base::As<SysErrno>(err); e && (e->code == ENOENT || e->code == ENOTDIR)) {
    return 404;
  }
  if (base::Is(err, ErrTrashConflict)) return 409;
  if (base::Is(err, ErrBadTrashRequest)) return 400;
  return 500;
}

void AddTrashRoutes(http::Router& r, const Server& s) {
  // Each handler holds a share of the object, which therefore lives as long as any of the routes.
  auto t = std::make_shared<Trash>(s);
  r.Post("/trash", [t](http::ResponseWriter& w, http::Request& req) { t->HandleTrash(w, req); });
  r.Post("/trash/restore",
         [t](http::ResponseWriter& w, http::Request& req) { t->HandleRestore(w, req); });
  r.Delete("/trash/{id}",
           [t](http::ResponseWriter& w, http::Request& req) { t->HandlePurge(w, req); });
}

}  // namespace kavrin::worker
