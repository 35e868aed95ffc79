#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "salverin/worker/agent/agent.h"

namespace salverin::worker::agent {

namespace {

namespace fs = std::filesystem;

// The modification time of the entry itself (a symbolic link is not followed).
std::optional<base::Time> ModTime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return base::Time(std::chrono::duration_cast<base::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool IsDirNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

int SweepScratch(const logger::Logger& log, const std::string& work_dir, const base::Env& env,
                 base::Duration max_age, base::Time now) {
  std::string root = work_dir;
  if (root.empty()) root = env.Get("TMPDIR");
  if (root.empty()) root = "/tmp";

  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string().starts_with("transcode-") && IsDirNoFollow(p)) {
      candidates.push_back(p);
    }
  }
  for (const char* sub : {"salverin", "quorvel"}) {
    fs::path dir = fs::path(root) / sub;
    if (!IsDirNoFollow(dir)) continue;
    std::error_code sec;
    for (fs::directory_iterator it(dir, sec), end; !sec && it != end; it.increment(sec)) {
      candidates.push_back(it->path());
    }
  }

  int removed = 0;
  base::Time cutoff = now - max_age;
  for (const auto& p : candidates) {
    auto mod = ModTime(p);
    if (!mod || *mod >= cutoff) continue;
    std::error_code rec;
    fs::remove_all(p, rec);  // removes a symbolic link itself, never what it points at
    if (rec) {
      log.Warn("sweep scratch dir", {{"dir", p.string()}, {"error", rec.message()}});
      continue;
    }
    log.Info("removed abandoned scratch dir", {{"dir", p.string()}, {"modified", *mod}});
    removed++;
  }
  return removed;
}

}  // namespace salverin::worker::agent
