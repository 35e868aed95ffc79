// The credential folder on disk.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "media/credential/credential.h"

namespace salverin::media::credential {

namespace {

constexpr std::array<const char*, 3> kFiles = {"key.pem", "ca.pem", "cert.pem"};
constexpr std::string_view kNewInfix = ".new-";
constexpr std::string_view kPrevSuffix = ".prev";

// "op path: reason", the reason in lower case as file errors read elsewhere in the system.
base::Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string msg = fmt::format("{} {}: {}", op, path, reason);
  if (err == ENOENT) return base::Error(std::move(msg), base::fs::ErrNotExist.ToError());
  return base::Error(std::move(msg));
}

// Closes a descriptor when it goes.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in a folder, "." and ".." left out.
base::Result<std::vector<std::string>> Names(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return PathError("open", dir, err);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The whole content of the file `name` in the open folder; errors name the file by `path`.
base::Result<std::string> ReadIn(int dir_fd, const char* name, const std::string& path) {
  FdCloser f{::openat(dir_fd, name, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Removes a folder this package made (a fresh save folder, or a replaced credential folder) with
// the files in it. A symbolic link in its place is removed itself, never followed.
void RemoveSaveFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) ::unlink(dir.c_str());
    return;
  }
  FdCloser closer{fd};
  if (auto names = Names(dir)) {
    for (const std::string& name : *names) ::unlinkat(fd, name.c_str(), 0);
  }
  ::rmdir(dir.c_str());
}

void SyncFolder(const std::string& dir) {
  FdCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

// Whether something is at path itself (a symbolic link counts, even a dangling one).
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A save replaces the whole folder, so a folder holding anything but a credential (and the
// ".tmp" files of an interrupted write) is left alone rather than swept away with it.
base::Status CheckOnlyCredential(const std::string& dir) {
  auto names = Names(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    bool ours = false;
    for (const char* file : kFiles) {
      ours = ours || name == file || name == std::string(file) + ".tmp";
    }
    if (!ours) {
      return base::Errorf("{} holds {} besides the credential; choose a folder of its own", dir,
                          base::Quote(name));
    }
  }
  return base::Ok();
}

// Puts the fresh folder in place of dir. One rename when nothing is at dir, or when the file
// system swaps the two folders in one step; otherwise the old folder is moved aside to
// "<dir>.prev" first, where Load finds it should the second rename never happen.
base::Status PutInPlace(const std::string& fresh, const std::string& dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  int err = errno;
  if (err == EEXIST) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveSaveFolder(fresh);  // now the old credential
      return base::Ok();
    }
    err = errno;
  }
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    return PathError("rename", fresh + " " + dir, err);
  }
  const std::string prev = dir + std::string(kPrevSuffix);
  if (Present(dir)) {
    RemoveSaveFolder(prev);
    if (::rename(dir.c_str(), prev.c_str()) != 0) return PathError("rename", dir, errno);
  }
  if (::rename(fresh.c_str(), dir.c_str()) != 0) return PathError("rename", fresh, errno);
  return base::Ok();
}

// The folder a load reads: the credential folder, or the previous one that a save which had
// to move it aside and stopped before the new one was in place left in "<folder>.prev".
std::string FolderToRead(const std::string& path) {
  std::string prev = base::path::Clean(path) + std::string(kPrevSuffix);
  return !Present(path) && Present(prev) ? prev : path;
}

// Whether the open folder is still the one at path.
bool StillInPlace(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Marks a load that lost a race with a save and may be run again.
struct Replaced {};

base::Result<CredentialPtr> LoadFolder(const std::string& path, bool may_retry) {
  const std::string dir = FolderToRead(path);
  // The three files are read through one open folder, so a save that swaps the folder meanwhile
  // cannot pair a file of the old credential with one of the new.
  FdCloser folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int open_err = errno;
  std::array<std::string, 3> text;
  const std::array<const char*, 3> order = {"ca.pem", "cert.pem", "key.pem"};
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string file = base::path::Join({dir, order[i]});
    if (folder.fd < 0) {
      base::Error err = PathError("open", file, open_err);
      // Moved aside (or back) between the look and the open.
      if (may_retry && open_err == ENOENT && FolderToRead(path) != dir) {
        return base::Error::WithPayload(err.Message(), Replaced{}, err);
      }
      return err;
    }
    auto data = ReadIn(folder.fd, order[i], file);
    if (!data) {
      if (may_retry && !StillInPlace(folder.fd, dir)) {
        return base::Error::WithPayload(data.error().Message(), Replaced{}, data.error());
      }
      return data.error();
    }
    text[i] = std::move(*data);
  }
  auto key = ParseKey(text[2]);
  if (!key) return base::Wrap(key.error(), "key.pem");
  return Credential::New(std::move(text[0]), std::move(text[1]), std::move(*key));
}

}  // namespace

base::Status WriteFile(const std::string& path, std::string_view data) {
  return base::fs::WriteAtomic(path, data, 0600);
}

base::Result<CredentialPtr> Dir::Load() const {
  // A save that swaps the folder while it is read empties the folder it replaced; a read that
  // finds a file gone from a folder no longer in place starts again on the new one.
  for (int attempt = 0;; ++attempt) {
    auto cred = LoadFolder(path_, attempt < 3);
    if (cred || base::As<Replaced>(cred.error()) == nullptr) return cred;
  }
}

base::Status Dir::Save(const Credential& cred) const {
  std::string dir = base::path::Clean(path_);
  // A folder reached through a symbolic link is replaced where it really is, so the link stays.
  if (struct stat st{}; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::array<char, PATH_MAX> real{};
    if (::realpath(dir.c_str(), real.data()) == nullptr) return PathError("resolve", dir, errno);
    dir = real.data();
  }
  const std::string parent = base::path::Dir(dir);
  const std::string name = base::path::Base(dir);
  if (auto st = base::fs::MkdirAll(parent, 0700); !st) return st;
  if (Present(dir)) {
    if (auto st = CheckOnlyCredential(dir); !st) return st;
  }
  auto key_pem = EncodeKey(cred.PrivateKey());
  if (!key_pem) return key_pem.error();

  // Fresh folders of saves that never finished hold a key nobody uses; a ".prev" folder beside
  // a complete one is a save whose last step did not run.
  if (auto names = Names(parent)) {
    for (const std::string& entry : *names) {
      bool stale = (entry.starts_with(name + std::string(kNewInfix)) &&
                    entry.size() == name.size() + kNewInfix.size() + 6) ||
                   (entry == name + std::string(kPrevSuffix) && Present(dir));
      if (stale) RemoveSaveFolder(base::path::Join({parent, entry}));
    }
  }

  std::string tmpl = dir + std::string(kNewInfix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return PathError("mkdir", tmpl, errno);
  const std::string fresh = tmpl;
  const std::array<std::string_view, 3> data = {*key_pem, cred.CAPEM(), cred.CertPEM()};
  for (size_t i = 0; i < kFiles.size(); ++i) {
    if (auto st = WriteFile(base::path::Join({fresh, kFiles[i]}), data[i]); !st) {
      RemoveSaveFolder(fresh);
      return st;
    }
  }
  if (auto st = PutInPlace(fresh, dir); !st) {
    RemoveSaveFolder(fresh);
    return st;
  }
  RemoveSaveFolder(dir + std::string(kPrevSuffix));
  SyncFolder(parent);
  return base::Ok();
}

}  // namespace salverin::media::credential
