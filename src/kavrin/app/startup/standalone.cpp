/*
 * Works out where a server without configuration keeps its data and writes the answers into the
 * environment it is given. StandaloneDefaults runs the sequence: DataDir picks the folder and may
 * rename an earlier one into place, the folder is created, then cache paths and the worker token
 * are filled in. The folder has to exist before WorkerToken, which stores its file there.
 * StandaloneHealthAddr resolves the folder through DataDir too, so asking for the address can also
 * perform the rename. RedirectOutput only reads DATA_DIR, and needs it set by then when the log
 * path is relative.
 */
#include "kavrin/app/startup/standalone.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"

namespace kavrin::startup {

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

// "op path: reason" with the reason in lower case, as the system's messages read.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // "No such file" becomes "no such file"; a reason that opens with two capitals is taken for an
  // abbreviation and kept.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return base::Errorf("{} {}: {}", op, path, reason);
}

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. from must
  // not be empty, as an empty string matches at every position.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Whether something is at path, symbolic links not followed: true, false for "does not exist",
// or the error of looking.
base::Result<bool> PathPresent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. A parent that is a file (ENOTDIR) or a closed folder (EACCES) comes
  // back as an error, so no rename is attempted on a guess.
  if (errno == ENOENT) return false;
  return PathError("lstat", path, errno);
}

}  // namespace

std::string UserDataDir(std::string_view os, std::string_view home) {
  if (os == "darwin") return base::path::Join({home, "Library", "Application Support", "Kavrin"});
  return base::path::Join({home, ".local", "share", "kavrin"});
}

base::Result<std::string> DefaultDataDir(const base::Env& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) {
    // No HOME (a bare service environment): the account's own home folder.
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the account has no entry; found is then null. The strings of
    // pw lie in buf, so home takes its copy while buf is alive.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return base::Error("$HOME is not defined");
  return UserDataDir(kOS, home);
}

std::string PreviousDataDir(std::string_view path) {
  // Cleaning drops a trailing slash, without which Split would yield an empty last element and
  // nothing would be replaced.
  std::string clean = base::path::Clean(path);
  auto [dir, name] = base::path::Split(clean);
  name = ReplaceAll(std::move(name), "Kavrin", "Morlane");
  name = ReplaceAll(std::move(name), "kavrin", "morlane");
  return dir + name;
}

base::Status AdoptPreviousDataDir(const std::string& default_dir) {
  auto present = PathPresent(default_dir);
  if (!present) return present.error();
  if (*present) return base::Ok();
  std::string previous = PreviousDataDir(default_dir);
  auto earlier = PathPresent(previous);
  if (!earlier) return earlier.error();
  if (!*earlier) return base::Ok();
  if (::rename(previous.c_str(), default_dir.c_str()) != 0) {
    return PathError("rename " + previous, default_dir, errno);
  }
  return base::Ok();
}

DataDirResult DataDir(const base::Env& env) {
  if (env.IsSet("DATA_DIR")) return {env.Get("DATA_DIR"), base::Ok()};
  auto dir = DefaultDataDir(env);
  if (!dir) return {"", dir.error()};
  base::Status adopted = AdoptPreviousDataDir(*dir);
  return {*dir, adopted};
}

base::Result<std::string> WorkerToken(const std::string& data_dir) {
  std::string file = base::path::Join({data_dir, "worker-token"});
  auto content = base::fs::ReadFile(file);
  if (content) {
    std::string_view token = base::text::TrimSpace(*content);
    if (!token.empty()) return std::string(token);
  } else if (!base::Is(content.error(), base::fs::ErrNotExist)) {
    // An existing file that can't be read is reported, not replaced by a new token.
    return content.error();
  }
  auto token = base::RandomHex(32);
  if (!token) return base::Wrap(token.error(), "make worker token");
  // The token is returned only once it is stored, so the next start reads the same one.
  if (auto st = base::fs::WriteAtomic(file, *token + "\n", 0600); !st) return st.error();
  return *token;
}

void SetDefault(base::Env& env, std::string_view name, std::string_view value) {
  if (!env.IsSet(name)) env.Set(name, value);
}

base::Status StandaloneDefaults(base::Env& env) {
  DataDirResult data = DataDir(env);
  if (!data.status) return data.status;
  env.Set("DATA_DIR", data.path);
  if (auto st = base::fs::MkdirAll(data.path, 0700); !st) return st;
  SetDefault(env, "IMAGE_CACHE_DIR", base::path::Join({data.path, "cache", "images"}));
  SetDefault(env, "SUBTITLE_CACHE_DIR", base::path::Join({data.path, "cache", "subtitles"}));
  SetDefault(env, "PREVIEW_CACHE_DIR", base::path::Join({data.path, "cache", "previews"}));
  // SetDefault would not do here: its argument is evaluated first, which would create the token
  // file even when a token is given.
  if (!env.IsSet("WORKER_TOKEN")) {
    auto token = WorkerToken(data.path);
    if (!token) return token.error();
    env.Set("WORKER_TOKEN", *token);
  }
  return base::Ok();
}

std::string StandaloneHealthAddr(const base::Env& env, const ServerPortResolver& resolve_port) {
  if (env.IsSet("ADDR")) return env.Get("ADDR");
  DataDirResult data = DataDir(env);
  if (!data.status || !resolve_port) return std::string(kStandaloneHealthAddr);
  auto port = resolve_port(data.path);
  if (!port) return std::string(kStandaloneHealthAddr);
  return ":" + std::to_string(*port);
}

base::Status RedirectOutput(std::string_view path, const base::Env& env) {
  std::string file(path);
  if (!file.starts_with('/')) file = base::path::Join({env.Get("DATA_DIR"), path});
  if (auto st = base::fs::MkdirAll(base::path::Dir(file), 0700); !st) return st;

  struct stat st;
  // Exactly 10485760 bytes stay; one more is moved. A missing file fails stat and skips this. The
  // rename replaces an existing ".1", so one old log is kept.
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    std::string rotated = file + ".1";
    if (::rename(file.c_str(), rotated.c_str()) != 0) {
      return PathError("rename " + file, rotated, errno);
    }
  }

  // O_APPEND lets both streams and the children write to one file without overwriting each other.
  // O_CLOEXEC covers this descriptor only: the copies dup2 makes lack it, so children inherit
  // them.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", file, errno);

  // What is still buffered belongs to the old destination.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    int rc;
    do {
      rc = ::dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      return PathError(
          target == STDOUT_FILENO ? "redirect standard output to" : "redirect standard error to",
          file, err);
    }
  }
  ::close(fd);
  return base::Ok();
}

}  // namespace kavrin::startup
