/*
 * Publishes the marker by writing the count to a temporary file and renaming it over the path, so
 * a reader meets the old marker or the new one, not half of one. Active looks only at the
 * modification time, so each Publish with a positive count starts the 15 seconds anew.
 */
#include "media/playback/playback.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/path.h"

namespace salverin::media::playback {

namespace {

base::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Turns "No such file" into "no such file", as the text follows a colon.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return base::Errorf("{} {}: {}", op, path, text);
}

}  // namespace

base::Status Publish(const std::string& path, int64_t count) {
  if (path.empty()) return base::Ok();
  if (count <= 0) {
    // A marker that is already gone counts as removed, so publishing 0 repeatedly succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
    return base::Ok();
  }
  // The temporary file shares the marker's folder because rename cannot cross file systems.
  std::string tmpl = base::path::Join({base::path::Dir(path), ".playback-XXXXXX"});
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return ErrnoError("open", tmpl, errno);
  // Callers pass errno in as a value, since close and unlink may change it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return ErrnoError(op, tmpl, err);
  };
  std::string body = fmt::format("{}\n", count);
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with 0600.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError("close", tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return ErrnoError("rename", tmpl, err);
  }
  return base::Ok();
}

bool Active(const std::string& path, base::Time now) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  base::Time mod = base::Time(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return now - mod < kFresh;
}

}  // namespace salverin::media::playback
