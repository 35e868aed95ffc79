// The sidecar listing: the files beside the media in one folder, with the text of the small
// metadata files among them so the server needs no second request to read them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kavrin/fleet/workers/names.h"
#include "kavrin/localworker/worker/server.h"

namespace kavrin::worker {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kMaxInlineFile = 1 << 20;
constexpr int64_t kMaxInlineTotal = 4 << 20;

bool InlineSidecar(std::string_view name) {
  std::string lower = base::text::ToLowerASCII(name);
  return lower == ".plexmatch" || lower.ends_with(".nfo");
}

// Reads a regular file of the folder, refusing links and special files, and at most limit bytes;
// none when it cannot be read whole within the limit.
std::optional<std::string> ReadSmall(int dir, const char* name, int64_t limit) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

void Server::HandleSidecars(http::ResponseWriter& w, http::Request& r) {
  std::string want = r.url.Query().Get("path");
  size_t b = want.find_first_not_of('/');
  want = b == std::string::npos ? "" : want.substr(b);
  while (!want.empty() && want.back() == '/') want.pop_back();
  std::string folder = cfg_.media_root;
  if (!want.empty()) {
    auto path = Resolve(want);
    if (!path) return WriteError(w, 400, path.error());
    auto real = Confine(*path);
    if (!real) return WriteError(w, 404, "folder not found");
    folder = *real;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir >= 0 ? ::fdopendir(dir) : nullptr;
  if (d == nullptr) {
    if (dir >= 0) ::close(dir);
    return WriteError(w, 404, "folder not found");
  }
  struct Entry {
    std::string name;
    int64_t size;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    entries.push_back({std::move(name), static_cast<int64_t>(st.st_size)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  ordered_json contents = ordered_json::object();
  int64_t total = 0;
  for (const Entry& e : entries) {
    if (!InlineSidecar(e.name) || e.size > kMaxInlineFile || total + e.size > kMaxInlineTotal) {
      continue;
    }
    // The size may have grown since it was read: the read is bounded by what is still allowed.
    std::optional<std::string> text =
        ReadSmall(dir, e.name.c_str(), std::min(kMaxInlineFile, kMaxInlineTotal - total));
    if (!text) continue;
    total += static_cast<int64_t>(text->size());
    contents[workers::EscapeName(e.name)] = std::move(*text);
  }
  ::closedir(d);

  // By name ignoring case, names equal so in their byte order: each name is folded once, as a
  // folder may hold tens of thousands of films.
  std::vector<std::pair<std::string, const Entry*>> folded;
  folded.reserve(entries.size());
  for (const Entry& e : entries) folded.emplace_back(base::text::ToLower(e.name), &e);
  std::stable_sort(folded.begin(), folded.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json files = ordered_json::array();
  for (const auto& [lower, e] : folded) {
    files.push_back({{"name", workers::EscapeName(e->name)}, {"size", e->size}});
  }
  ordered_json j;
  j["path"] = want;
  j["files"] = std::move(files);
  j["contents"] = std::move(contents);
  WriteJSON(w, 200, j);
}

}  // namespace kavrin::worker
