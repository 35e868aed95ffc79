/*
 * Runs a producer in a scratch folder and puts what it made into an output store. The files are
 * first copied to a temporary path beside their target, so that the last step is a rename within
 * one folder. Publish does this in one of two ways: Stage and the swap replace the output folder
 * whole, while PutShared renames the listed files in one by one. Both copy from the scratch folder
 * again after a lost race, so it has to last until Publish returns. Store markers and the journal
 * come after the output is in place.
 */
#include "salverin/worker/publish/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/scratch/scratch.h"

namespace salverin::worker::publish {

namespace {

namespace fs = std::filesystem;

// How many times a publication is made when it loses a race to a concurrent one or a clean-up.
constexpr int kAttempts = 3;

// Lowers the first letter of the system's text, as callers put it behind a prefix: ENOENT reads
// "open x: no such file or directory".
std::string ErrnoText(int code) {
  std::string r = std::strerror(code);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies one regular file durably to rel beneath the staging folder.
base::Status CopyFile(const std::string& src, int staging_fd, const std::string& rel) {
  Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return base::Errorf("open {}: {}", src, ErrnoText(errno));
  Fd out{media::OpenBeneath(staging_fd, rel, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  if (out.fd < 0) return base::Errorf("open {}: {}", rel, ErrnoText(errno));
  // In-kernel copy where the file systems allow it; byte copying for what is left.
  for (;;) {
    // With null offsets the call uses the descriptors' own positions and moves them on, so the
    // read loop below continues exactly where this one stopped. End of file and an error such as
    // EXDEV both end this loop; the read loop finds out whether anything is left.
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", src, ErrnoText(errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Errorf("write {}: {}", rel, ErrnoText(errno));
      off += w;
    }
  }
  // The content has to be on disk before the caller renames the copy into place, or a crash could
  // leave the new name with missing data.
  if (::fsync(out.fd) != 0) return base::Errorf("sync {}: {}", rel, ErrnoText(errno));
  // Closed by hand because close can report a late write error, which Fd would drop. Setting
  // out.fd to -1 first keeps the destructor from closing the same number again.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return base::Errorf("close {}: {}", rel, ErrnoText(errno));
  return base::Ok();
}

// Copies the scratch tree into the staging folder (folders and regular files; links and other
// special files are left out) and fills in the sizes of the listed files.
base::Result<std::vector<catalogue::File>> Stage(const std::string& scratch,
                                                 const std::string& staging,
                                                 std::vector<catalogue::File> files) {
  auto fail = [&](const base::Error& e) { return base::Wrapf(e, "stage {}", staging); };
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return fail(base::Errorf("mkdir {}: {}", staging, ErrnoText(errno)));
  }
  Fd dir{::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return fail(base::Errorf("open {}: {}", staging, ErrnoText(errno)));
  std::error_code ec;
  fs::recursive_directory_iterator it(scratch, ec), end;
  // The walk gives a folder before its contents, so each parent is there when its children are
  // copied. An error makes increment end the walk early, which is why ec is looked at again after
  // the loop.
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), scratch, ec).string();
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      return fail(base::Errorf("stat {}: {}", it->path().string(), ErrnoText(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto s = media::MkdirBeneath(dir.fd, rel, 0755); !s) return fail(s.error());
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = CopyFile(it->path().string(), dir.fd, rel); !s) return fail(s.error());
    }
  }
  if (ec) return fail(base::Errorf("walk {}: {}", scratch, ec.message()));
  // Opening each listed file in the staging folder proves that it was copied, and the size is that
  // of the copy. An empty rel is reported as ENOENT.
  for (auto& f : files) {
    Fd fd{media::OpenBeneath(dir.fd, f.rel, O_RDONLY, 0)};
    struct stat st {};
    if (f.rel.empty() || fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
      return base::Errorf("published file {}: {}", f.rel,
                          ErrnoText(f.rel.empty() ? ENOENT : errno));
    }
    f.bytes = st.st_size;
  }
  return files;
}

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Best effort: the output is already in place when Publish calls this, so a failure is logged and
// not returned. A source without a usable library id or time gets no marker.
void Journal(const std::string& root, const std::string& file_id, const catalogue::Source& src) {
  auto marker = JournalMarkerOf(root, file_id, src);
  if (!marker) return;
  std::string month = base::path::Dir(*marker);
  std::error_code ec;
  fs::create_directories(month, ec);
  if (ec) {
    base::log::Warn("journal: create month", {{"path", month}, {"error", ec.message()}});
    return;
  }
  if (auto s = media::EnsureMarker(*marker); !s) {
    base::log::Warn("journal: mark identity", {{"path", *marker}, {"error", s.error()}});
  }
}

// A file name that stays in the folder it is put in.
bool PlainName(std::string_view name) {
  // Refusing a leading dot covers "." and ".." and also keeps listed names apart from the worker's
  // temporary ones, which begin with a dot.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos;
}

// One pass of a shared publication: each listed file is written beside its name (a name that
// begins with the worker's staging prefix, so that a sweep takes a left-over one) and renamed over
// it, then the owned files not made again are removed.
base::Result<std::vector<catalogue::File>> PutSharedOnce(
    const std::string& scratch, const std::string& out_dir, const std::string& version_dir,
    const std::string& temp, const std::optional<catalogue::Source>& source,
    std::vector<catalogue::File> files, const Shared& shared) {
  if (source) {
    if (auto s = catalogue::WriteSource(version_dir, *source); !s) {
      return base::Wrapf(s.error(), "write {}",
                         base::path::Join({version_dir, catalogue::kSourceName}));
    }
  }
  Fd dir{::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return base::Errorf("open {}: {}", out_dir, ErrnoText(errno));
  std::set<std::string, std::less<>> made;
  for (auto& f : files) {
    auto token = base::RandomHex(6);
    if (!token) return base::Wrap(token.error(), "publish");
    const std::string part = temp + "." + *token + "." + f.rel;
    auto drop = [&] { (void)::unlinkat(dir.fd, part.c_str(), 0); };
    if (auto s = CopyFile(base::path::Join({scratch, f.rel}), dir.fd, part); !s) {
      drop();
      return base::Wrapf(s.error(), "published file {}", f.rel);
    }
    // The size is taken before the rename; afterwards the name could already hold another
    // publication's file.
    struct stat st {};
    if (::fstatat(dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Saved first, because the unlink in drop may overwrite errno.
      const int code = errno;
      drop();
      return base::Errorf("published file {}: {}", f.rel, ErrnoText(code));
    }
    if (::renameat(dir.fd, part.c_str(), dir.fd, f.rel.c_str()) != 0) {
      const int code = errno;
      drop();
      return base::Errorf("publish {}: {}", base::path::Join({out_dir, f.rel}), ErrnoText(code));
    }
    f.bytes = st.st_size;
    made.insert(f.rel);
  }
  // Runs once every listed file is in place. With owns {preview.mp4, preview.hevc.mp4} and only
  // preview.mp4 made, preview.hevc.mp4 is removed; ENOENT is fine, as an owned file need not have
  // existed.
  for (const std::string& name : shared.owns) {
    if (!PlainName(name) || made.contains(name)) continue;
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Errorf("remove {}: {}", base::path::Join({out_dir, name}), ErrnoText(errno));
    }
  }
  // CopyFile synced only the contents; this makes the renames and removals in the folder durable.
  if (::fsync(dir.fd) != 0) return base::Errorf("sync {}: {}", out_dir, ErrnoText(errno));
  return files;
}

// Publishes into a shared output folder, again when a clean-up took the folder away meanwhile.
base::Result<std::vector<catalogue::File>> PutShared(const std::string& scratch,
                                                     const std::string& out_dir,
                                                     const std::string& temp,
                                                     const std::optional<catalogue::Source>& source,
                                                     const std::vector<catalogue::File>& files,
                                                     const Shared& shared) {
  // All names are checked before the folder is created or touched, so one bad name leaves the
  // shared output unchanged.
  for (const auto& f : files) {
    if (!PlainName(f.rel)) {
      return base::Errorf("published file {}: a shared output folder takes plain names only",
                          f.rel);
    }
  }
  const std::string version_dir = base::path::Dir(out_dir);
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return base::Errorf("create {}: {}", out_dir, ec.message());
    auto put = PutSharedOnce(scratch, out_dir, version_dir, temp, source, files, shared);
    // A failure with the folder still there is returned at once. Only a vanished folder leads to
    // another pass, and there are at most three.
    if (put || Present(out_dir) || attempt >= kAttempts) return put;
  }
}

}  // namespace

// The flags make the kernel check what exists claims. RENAME_EXCHANGE needs both paths and leaves
// the old output at staging for the caller to remove; RENAME_NOREPLACE fails with EEXIST if dst
// has appeared. An outdated look thus gives an error, and dst keeps its content.
base::Status Swap(const std::string& staging, const std::string& dst, bool exists) {
  if (exists) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) != 0) {
      return base::Errorf("exchange {}: {}", staging, ErrnoText(errno));
    }
    return base::Ok();
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Errorf("rename {}: {}", staging, ErrnoText(errno));
  }
  return base::Ok();
}

base::Result<std::string> OutputRoot(const std::string& dst) {
  std::string p = base::path::Clean(dst);
  auto parsed = catalogue::ParseOutputDir(p);
  if (!parsed || parsed->root == "/" || parsed->root == "." || parsed->file_id.size() <= 3) {
    return base::WithDetail(ErrNotOutputStore, p);
  }
  // Builds the path again from its parsed parts and compares, so that only the exact spelling
  // OutputDir produces is accepted.
  auto again = catalogue::OutputDir(parsed->root, parsed->file_id, parsed->content_version,
                                    parsed->op, parsed->op_version);
  if (!again || *again != p) return base::WithDetail(ErrNotOutputStore, p);
  return parsed->root;
}

std::optional<std::string> JournalMarkerOf(const std::string& root, const std::string& file_id,
                                           const catalogue::Source& src) {
  if (!scratch::ValidID(src.library_id) || src.created.empty()) return std::nullopt;
  auto created = base::ParseRFC3339(src.created);
  if (!created) return std::nullopt;
  auto marker = catalogue::JournalMarker(root, src.library_id, file_id, *created);
  if (!marker) return std::nullopt;
  return *marker;
}

base::Result<nlohmann::json> Publish(const std::string& scratch, const std::string& dst,
                                     const std::string& worker_id, const nlohmann::json& params,
                                     const Producer& produce, const Options& opts) {
  // Comes before the scratch folder is made and the producer runs, so a refused dst costs no work
  // and leaves nothing behind.
  auto root = OutputRoot(dst);
  if (!root) return root.error();
  if (scratch.empty()) return base::Errorf("publish: no scratch directory");
  std::string out_dir = base::path::Clean(dst);
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) return base::Errorf("create {}: {}", scratch, ec.message());
  // Removes the scratch folder when Publish returns and not earlier, since each attempt stages
  // from it afresh.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { scratch::RemoveAll(dir); }
  } cleanup{scratch};

  auto result = produce(scratch);
  if (!result) return result.error();
  // A result that is not an object becomes an empty one, so that "files" can be set on it at the
  // end.
  nlohmann::json res = result->is_object() ? *result : nlohmann::json::object();
  std::vector<catalogue::File> files;
  if (auto it = res.find("files"); it != res.end() && it->is_array()) {
    try {
      files = it->get<std::vector<catalogue::File>>();
    } catch (const nlohmann::json::exception&) {
      files.clear();
    }
  }

  // Has to precede the create_directories calls below: they make all missing parents and would
  // build a store on the bare mount point of an unmounted share.
  if (auto s = media::EnsureStoreRoot(*root); !s) return base::Wrap(s.error(), "output store");
  std::optional<catalogue::Source> source;
  if (params.is_object() && params.contains("source")) {
    try {
      source = params.at("source").get<catalogue::Source>();
    } catch (const nlohmann::json::exception& e) {
      return base::Errorf("source: {}", e.what());
    }
  }
  auto temp = catalogue::TempDir(worker_id);
  if (!temp) return base::Wrap(temp.error(), "publish");
  const std::string version_dir = base::path::Dir(out_dir);
  const auto swap = opts.swap ? opts.swap : Swap;
  std::vector<catalogue::File> staged;
  if (opts.shared) {
    auto put = PutShared(scratch, out_dir, *temp, source, files, *opts.shared);
    if (!put) return put.error();
    staged = std::move(*put);
  }
  for (int attempt = 1; !opts.shared; ++attempt) {
    fs::create_directories(version_dir, ec);
    if (ec) return base::Errorf("create {}: {}", version_dir, ec.message());
    // A staging folder of this publication alone: the worker may publish other outputs of the
    // same content version, or this one again, at the same time.
    auto token = base::RandomHex(6);
    if (!token) return base::Wrap(token.error(), "publish");
    const std::string staging = base::path::Join({version_dir, *temp + "." + *token});
    auto drop_staging = [&] { scratch::RemoveAll(staging); };
    // Stage takes files by value, so each attempt starts from the producer's list and the original
    // stays as it was.
    auto got = Stage(scratch, staging, files);
    if (!got) {
      drop_staging();
      // A clean-up that took the version folder away meanwhile is a race lost too.
      if (!Present(version_dir) && attempt < kAttempts) continue;
      return got.error();
    }
    // Written after staging has worked and before the swap, so the record is there by the time the
    // new output can be seen.
    if (source) {
      if (auto s = catalogue::WriteSource(version_dir, *source); !s) {
        drop_staging();
        if (!Present(version_dir) && attempt < kAttempts) continue;
        return base::Wrapf(s.error(), "write {}",
                           base::path::Join({version_dir, catalogue::kSourceName}));
      }
    }
    const bool exists = Present(out_dir);
    if (auto s = swap(staging, out_dir, exists); !s) {
      // Lost to a concurrent publication or clean-up of the same folders: the staging folder
      // went, or the output came or went between the look and the swap. Either way the old
      // output stays as it was, and the publication is made again from the scratch folder.
      const bool lost = !Present(staging) || Present(out_dir) != exists;
      drop_staging();
      if (!lost || attempt >= kAttempts) return base::Wrapf(s.error(), "publish {}", out_dir);
      base::log::Info("publish: the output folder changed meanwhile; publishing again",
                      {{"path", out_dir}, {"attempt", attempt}, {"error", s.error()}});
      continue;
    }
    if (exists) drop_staging();  // the previous output, now at the staging path
    staged = std::move(*got);
    break;
  }

  for (const auto& name : media::kStoreMarkers) {
    if (auto s = media::EnsureMarker(base::path::Join({*root, name})); !s) {
      return base::Wrapf(s.error(), "mark {}", *root);
    }
  }
  // The file id is the folder above the version folder: abcdef12 for /store/ab/cd/abcdef12/v3.
  if (source) Journal(*root, base::path::Base(base::path::Dir(version_dir)), *source);
  // Replaces the producer's list with the one that carries sizes; with nothing listed it is an
  // empty array.
  res["files"] = std::move(staged);
  return res;
}

}  // namespace salverin::worker::publish
