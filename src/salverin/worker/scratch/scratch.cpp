/*
 * Maps steps to folders under one scratch root, finds and removes those folders, and tells whether
 * another process uses the root. Root cleans the base path that the rest builds on; Owner maps a
 * path up to its folder for Remove, while Dirs lists the folders for the sweep and the clean-up.
 * ClaimRoot and WaitAlone share no memory: they meet through flock on one file in the root, which
 * the kernel releases when its holder dies.
 */
#include "salverin/worker/scratch/scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/path.h"

namespace salverin::worker::scratch {

namespace {

namespace fs = std::filesystem;

// Owner and Dirs both rely on these names, so a change here alters what may be removed as well as
// what is listed.
constexpr std::string_view kStepDirs = "salverin";
constexpr std::string_view kOldDirs = "quorvel";
constexpr std::string_view kTranscodePrefix = "transcode-";

// Returns names rather than a live iterator, so callers can delete the entries without disturbing
// a directory walk. A folder that is missing or cannot be opened gives an empty list, and an error
// midway ends the list early.
std::vector<std::string> SortedEntries(const std::string& dir, bool transcode_dirs_only) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (transcode_dirs_only) {
      if (!name.starts_with(kTranscodePrefix)) continue;
      std::error_code sec;
      // is_directory follows links, so a link to a folder passes it and needs the second test to
      // be left out.
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    }
    names.push_back(name);
  }
  // The order is by bytes, not by number: "a.10" comes before "a.2".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Without '/' and the two dot names, an id cannot add a path level or climb out of the group
// folder.
bool ValidID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// An empty TMPDIR counts as unset. The result is cleaned in both cases because Owner compares it
// with a cleaned path as plain text.
std::string Root(const std::string& work_dir, const base::Env& env) {
  if (!work_dir.empty()) return base::path::Clean(work_dir);
  std::string tmp = env.Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return base::path::Clean(tmp);
}

base::Result<std::string> JobDir(const std::string& work_dir, std::string_view id, int attempts,
                                 const base::Env& env) {
  if (!ValidID(id))
    return base::Errorf("scratch dir: step id {} is not a plain name", base::Quote(id));
  // The attempt number is part of the name, so a retry gets its own folder: "abc" with attempts 2
  // ends in "salverin/abc.2".
  return base::path::Join({Root(work_dir, env), kStepDirs, fmt::format("{}.{}", id, attempts)});
}

base::Result<std::string> Owner(const std::string& work_dir, std::string_view path,
                                const base::Env& env) {
  std::string root = Root(work_dir, env);
  // Cleaning comes before the comparison, so "/w/salverin/../../etc" is judged as "/etc" and
  // refused for root "/w".
  std::string p = base::path::Clean(path);
  std::string rel;
  if (p == root) {
    // The slash after the root keeps "/wx/a" from matching root "/w". A root of "/" already ends
    // in one, so adding another would match nothing.
    rel = ".";
  } else if (root == "/" ? p.starts_with("/") : p.starts_with(root + "/")) {
    rel = p.substr(root == "/" ? 1 : root.size() + 1);
  } else {
    return ErrNotScratch;
  }
  if (rel == "." || rel == ".." || rel.starts_with("../")) return ErrNotScratch;
  // With root "/w", "/w/salverin/abc.2/out/movie.mkv" leaves "salverin/abc.2/out/movie.mkv"; first
  // is "salverin", second is "abc.2", and the owner is "/w/salverin/abc.2".
  size_t slash = rel.find('/');
  std::string first = rel.substr(0, slash);
  if (first == kStepDirs || first == kOldDirs) {
    // The group folder itself has no owner, since removing it would take the folders of other
    // steps along.
    if (slash == std::string::npos) return ErrNotScratch;
    std::string second = rel.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    if (second.empty()) return ErrNotScratch;
    return base::path::Join({root, first, second});
  }
  if (first.starts_with(kTranscodePrefix)) return base::path::Join({root, first});
  return ErrNotScratch;
}

// A dir that is already gone counts as success.
base::Status RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // removes a symbolic link itself, never what it points at
  if (ec) return base::Errorf("remove {}: {}", dir, ec.message());
  return base::Ok();
}

// Removal widens to the owner: naming one output file deletes the step's whole attempt folder.
void Remove(const logger::Logger& log, const std::string& work_dir, std::string_view path,
            const base::Env& env) {
  auto owner = Owner(work_dir, path, env);
  if (!owner) {
    log.Warn("refusing to remove non-scratch path",
             {{"path", std::string(path)}, {"error", owner.error().Message()}});
    return;
  }
  if (auto s = RemoveAll(*owner); !s) {
    log.Warn("remove scratch dir", {{"dir", *owner}, {"error", s.error().Message()}});
  }
}

std::vector<std::string> Dirs(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& name : SortedEntries(root, true)) out.push_back(base::path::Join({root, name}));
  for (std::string_view group : {kStepDirs, kOldDirs}) {
    std::string dir = base::path::Join({root, group});
    for (const auto& name : SortedEntries(dir, false)) {
      out.push_back(base::path::Join({dir, name}));
    }
  }
  return out;
}

// Adds up file lengths, not disk blocks. An entry that cannot be read adds nothing, and a walk
// that fails midway returns the sum so far.
int64_t DirSize(const std::string& dir) {
  struct stat top {};
  if (::lstat(dir.c_str(), &top) != 0) return 0;
  if (!S_ISDIR(top.st_mode)) return top.st_size;  // a link or a file counts as itself
  int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += st.st_size;
  }
  return total;
}

int SweepScratch(const logger::Logger& log, const std::string& work_dir, base::Duration max_age,
                 base::Time now, const base::Env& env) {
  base::Time cutoff = now - max_age;
  int removed = 0;
  for (const auto& dir : Dirs(Root(work_dir, env))) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    base::Time mod = base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A folder modified exactly at the cutoff stays. With a max_age of 24 hours, one 25 hours old
    // goes and one 23 hours old is kept.
    if (mod >= cutoff) continue;
    if (auto s = RemoveAll(dir); !s) {
      log.Warn("sweep scratch dir", {{"dir", dir}, {"error", s.error().Message()}});
      continue;
    }
    log.Info("removed abandoned scratch dir", {{"dir", dir}, {"modified", mod}});
    removed++;
  }
  return removed;
}

bool ClaimRoot(const logger::Logger& log, const std::string& work_dir, const base::Env& env) {
  const std::string path = base::path::Join({Root(work_dir, env), ".worker.lock"});
  // O_CREAT makes the file but not the root, so a missing root ends in the warning below.
  // O_CLOEXEC keeps started programs from inheriting the descriptor, which would hold the lock
  // after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Warn("mark the scratch folder in use", {{"path", path}, {"error", std::strerror(errno)}});
    return false;
  }
  // Alone when the exclusive lock is free; then shared, so that a later process knows this one
  // is here. The descriptor stays open for the life of the process.
  const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // This call may block, but just while another process holds the lock exclusively; shared holders
  // do not delay it.
  if (::flock(fd, LOCK_SH) != 0) {
    log.Warn("mark the scratch folder in use", {{"path", path}, {"error", std::strerror(errno)}});
    ::close(fd);
    return false;
  }
  return alone;
}

bool WaitAlone(const base::Context& ctx, const logger::Logger& log, const std::string& work_dir,
               const base::Env& env) {
  // Must be the same file that ClaimRoot locks, or the two would not see each other.
  const std::string path = base::path::Join({Root(work_dir, env), ".worker.lock"});
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Warn("look at the scratch folder's mark",
             {{"path", path}, {"error", std::strerror(errno)}});
    return false;
  }
  bool said = false;
  // The exclusive lock is refused as long as any process holds the shared one, so success means
  // that nobody is left.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means that the lock is held and EINTR that a signal interrupted the call; both
    // lead to another try.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      log.Warn("look at the scratch folder's mark",
               {{"path", path}, {"error", std::strerror(errno)}});
      ::close(fd);
      return false;
    }
    if (!said) {
      log.Info("an earlier worker of this folder is still running; waiting for it to stop",
               {{"path", path}});
      said = true;
    }
    if (!ctx.Sleep(std::chrono::milliseconds(100))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);  // releases the lock
  if (said) log.Info("the earlier worker of this folder stopped");
  return true;
}

CleanCounts CleanScratch(const logger::Logger& log, const std::string& work_dir,
                         const std::function<bool(const std::string&)>& in_use,
                         const base::Env& env) {
  CleanCounts c;
  std::string root = Root(work_dir, env);
  for (const auto& dir : Dirs(root)) {
    // An empty in_use is tested first, because calling an empty std::function throws.
    if (in_use && in_use(dir)) {
      c.skipped++;
      continue;
    }
    // The size has to be taken before the removal. A folder that then fails to go adds to none of
    // the counts.
    int64_t bytes = DirSize(dir);
    if (auto s = RemoveAll(dir); !s) {
      log.Warn("clean scratch dir", {{"dir", dir}, {"error", s.error().Message()}});
      continue;
    }
    log.Info("removed scratch dir on request", {{"dir", dir}, {"bytes", bytes}});
    c.removed++;
    c.bytes += bytes;
  }
  for (std::string_view group : {kStepDirs, kOldDirs}) {
    std::error_code ec;
    // fs::remove refuses a folder that still has entries, so a group with a skipped or failed
    // folder stays; the error is dropped on purpose.
    fs::remove(base::path::Join({root, group}), ec);  // only when empty
  }
  return c;
}

}  // namespace salverin::worker::scratch
