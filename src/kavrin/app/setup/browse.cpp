/*
 * Turns a requested path into a folder under the media root, then either lists that folder or
 * walks it to guess whether it holds films or shows. List and Detect both go through ResolveReal,
 * which first applies the lexical rules of Resolve and then compares real paths. Detect hands its
 * limits to a Walk, whose Entry and Folder call each other and share one set of counters and a
 * stop flag. File system failures travel as errors carrying errno, which FolderErrorFor turns into
 * a status and message.
 */
#include "kavrin/app/setup/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/text.h"
#include "kavrin/services/index/classify.h"
#include "kavrin/services/match/names.h"

namespace kavrin::setup {

// Both lists stay arrays when empty, so an empty folder is sent as [] and not null.
void to_json(nlohmann::json& j, const Listing& l) {
  j = nlohmann::json{
      {"path", l.path}, {"dirs", nlohmann::json(l.dirs)}, {"files", nlohmann::json(l.files)}};
  if (l.dirs.empty()) j["dirs"] = nlohmann::json::array();
  if (l.files.empty()) j["files"] = nlohmann::json::array();
}

void to_json(nlohmann::json& j, const Detection& d) {
  j = nlohmann::json{
      {"kind", d.kind},
      {"count", d.count},
      {"bytes", d.bytes},
      {"samples", d.samples.empty() ? nlohmann::json::array() : nlohmann::json(d.samples)},
      {"truncated", d.truncated}};
}

namespace {

// Builds text such as "open /media/x: permission denied" and keeps the number as payload for
// FolderErrorFor. Taking err as an argument means errno is read before the formatting here can
// change it.
base::Error SysErr(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return base::Error::WithPayload(fmt::format("{} {}: {}", op, path, reason), SysError{err});
}

// Names differing only in ASCII case compare equal and keep the order in which they were read.
void SortFold(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    return base::text::ToLowerASCII(a) < base::text::ToLowerASCII(b);
  });
}

// The real path of p, or nothing (with errno) when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& p) {
  // realpath requires a buffer of at least PATH_MAX bytes when the caller supplies one.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

bool SkippedDir(std::string_view name) {
  // Guards the name[0] reads below.
  if (name.empty()) return false;
  if (name[0] == '.' || name[0] == '@' || name[0] == '#') return true;
  std::string l = base::text::ToLowerASCII(name);
  return l == "lost+found" || l == "$recycle.bin";
}

// With root "/media", "/media/films" and "films" both give {"/media/films", "films"}. Nothing on
// disk is touched, so links are left to ResolveReal.
base::Result<std::pair<std::string, std::string>> Resolve(std::string_view root,
                                                          std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return base::Error(ErrBadPath);
  std::string req(requested);
  std::replace(req.begin(), req.end(), '\\', '/');
  // The added leading slash anchors the path, so ".." stops at the top: "../../etc" becomes "/etc"
  // and ends up as "etc" under the media root.
  std::string rel = base::path::Clean("/" + req);
  std::string clean_root = base::path::Clean(root.empty() ? kDefaultRoot : root);
  // A full path that names a folder inside the media root is that folder.
  if (clean_root != "/" && req.starts_with('/') &&
      (rel == clean_root || rel.starts_with(clean_root + "/"))) {
    rel.erase(0, clean_root.size());
  }
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::string full = rel.empty() ? clean_root : base::path::Join({clean_root, rel});
  // The root "/" already ends in a slash; adding another would give "//", which no full path
  // starts with.
  std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  if (full != clean_root && !full.starts_with(prefix)) return base::Error(ErrOutsideRoot);
  return std::pair{full, rel};
}

base::Result<std::pair<std::string, std::string>> ResolveReal(std::string_view root,
                                                              std::string_view requested) {
  auto r = Resolve(root, requested);
  if (!r) return r;
  std::string clean_root = base::path::Clean(root.empty() ? kDefaultRoot : root);
  // The root is resolved too, because it may itself be a link; comparing a real folder with an
  // unresolved root would refuse everything under it.
  auto real_root = RealPath(clean_root);
  if (!real_root) return SysErr("lstat", clean_root, errno);
  auto real = RealPath(r->first);
  if (!real) {
    // errno is copied at once, before another call can overwrite it.
    int err = errno;
    // A missing folder is reported as such by whoever opens it next.
    if (err == ENOENT || err == ENOTDIR) return r;
    return SysErr("lstat", r->first, err);
  }
  // Catches a link that lies inside the root but points out of it.
  if (!base::path::Within(*real_root, *real)) return base::Error(ErrOutsideRoot);
  // The lexical pair is returned, not the real path, so a folder reached through a link keeps the
  // name the user picked.
  return r;
}

base::Result<Listing> List(std::string_view root, std::string_view requested) {
  auto r = ResolveReal(root, requested);
  if (!r) return r.error();
  const auto& [full, rel] = *r;
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return SysErr("open", full, errno);
  Listing out;
  out.path = rel;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are not followed, so a link to a folder appears among the files. An entry whose
    // fstatat fails lands there as well.
    bool is_dir =
        ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (!SkippedDir(name)) out.dirs.push_back(name);
    } else if (!name.starts_with(".")) {
      out.files.push_back(name);
    }
  }
  ::closedir(d);
  // readdir gives no useful order, so both lists are sorted for display.
  SortFold(out.dirs);
  SortFold(out.files);
  return out;
}

namespace {

// The state of one Detect call. Entry counts each visit and sends folders to Folder, which calls
// Entry again for the children; stopped unwinds the recursion once a limit is hit.
struct Walk {
  base::Context ctx;
  int limit = 0;
  int visited = 0;
  int episodes = 0;
  bool stopped = false;
  Detection det;
  std::string start;

  // Visits the entry at full (relative path rel); false stops the walk.
  void Entry(const std::string& full, const std::string& rel, const struct stat& st) {
    if (stopped) return;
    // The starting folder counts as a visit: with a limit of 3, it and two entries are visited and
    // the next one sets truncated. Done covers both the time limit and cancellation by the caller.
    if (++visited > limit || ctx.Done()) {
      det.truncated = true;
      stopped = true;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // An empty rel is the starting folder, which is entered whatever its name, since the user
      // chose it.
      if (!rel.empty() && SkippedDir(base::path::Base(rel))) return;
      Folder(full, rel);
      return;
    }
    auto c = index::Classify(rel, "movies");
    auto ep = match::ParseEpisode(rel);
    // An episode number or an air date is enough, so dated programmes count too.
    const bool episode = ep.episode > 0 || ep.air_date;
    // Read as films, "Show (1975)/Season 01/Show S01E01.mkv" is an extra of a title folder; a
    // file named as an episode counts as one.
    if (!c.ok || (c.kind == "extra" && !episode)) return;
    det.count++;
    det.bytes += st.st_size;
    if (episode) episodes++;
    if (det.samples.size() < 3) det.samples.push_back(base::path::Base(rel));
  }

  // All names are read and the handle closed before going deeper, so nesting does not pile up open
  // directories.
  void Folder(const std::string& full, const std::string& rel) {
    DIR* d = ::opendir(full.c_str());
    if (d == nullptr) return;  // an unreadable sub-folder is not entered
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    // Sorting makes the samples, and the part covered by a truncated walk, repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (stopped) return;
      std::string child = full == "/" ? "/" + name : full + "/" + name;
      struct stat st;
      // lstat reports a link as a link, so linked folders are not entered and cannot cause a loop.
      // An entry that has vanished is passed over without counting as a visit.
      if (::lstat(child.c_str(), &st) != 0) continue;
      Entry(child, rel.empty() ? name : rel + "/" + name, st);
    }
  }
};

}  // namespace

base::Result<Detection> Detect(const base::Context& ctx, std::string_view root,
                               std::string_view requested, int entry_limit,
                               base::Duration time_limit) {
  auto r = ResolveReal(root, requested);
  if (!r) return r.error();
  const std::string& full = r->first;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return SysErr("stat", full, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error(ErrNotFolder);
  auto [wctx, cancel] = base::WithTimeout(ctx, time_limit);
  Walk w{.ctx = wctx, .limit = entry_limit};
  struct stat lst;
  if (::lstat(full.c_str(), &lst) != 0) return SysErr("lstat", full, errno);
  if (S_ISDIR(lst.st_mode)) {
    // The starting folder itself must be readable.
    DIR* d = ::opendir(full.c_str());
    // Folder ignores a directory it can't open, so without this test an unreadable start would
    // look like an empty one.
    if (d == nullptr) return SysErr("open", full, errno);
    ::closedir(d);
  }
  if (!S_ISDIR(lst.st_mode)) {
    // A link as the starting point is an entry like a file: it is counted as visited only.
    ++w.visited;
  } else {
    w.Entry(full, "", lst);
  }
  cancel();
  Detection det = std::move(w.det);
  // More than half must be episodes: 3 of 5 gives 5 < 6 and "shows", while 2 of 4 gives 4 < 4 and
  // stays "movies".
  if (det.count > 0 && det.count < 2 * static_cast<int64_t>(w.episodes)) det.kind = "shows";
  return det;
}

// Matches the known errors first, then errno. Only the 403 answer carries a code, "permission".
// ErrNotFolder and other system errors fall through to 422 with their own message.
FolderError FolderErrorFor(const base::Error& err) {
  if (base::Is(err, ErrOutsideRoot)) return {400, std::string(ErrOutsideRoot.Text()), ""};
  if (base::Is(err, ErrBadPath)) return {400, std::string(ErrBadPath.Text()), ""};
  if (const SysError* s = base::As<SysError>(err)) {
    if (s->err == ENOENT || s->err == ENOTDIR) return {404, "folder not found", ""};
    if (s->err == EACCES || s->err == EPERM) {
      return {403, "Kavrin isn't allowed to read that folder", "permission"};
    }
  }
  return {422, err.Message(), ""};
}

}  // namespace kavrin::setup
