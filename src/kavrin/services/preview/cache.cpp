/*
 * Copies files from a source path into a local folder and keeps that folder within a byte budget
 * and a free-space floor. Callers ask by key: a hit answers from the index in memory, a miss joins
 * or starts one background copy for the key and waits on its Flight. The copy lands under a
 * temporary name, is renamed into place, and is then entered in the index, which may evict the
 * longest unused files. The index, the byte total and the copies in flight share mu_, while each
 * Flight has its own mutex, so waiting for a copy does not hold up the index.
 */
#include "kavrin/services/preview/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "base/uuid.h"

namespace kavrin::preview {
namespace {

namespace fs = std::filesystem;

// A hit renews an entry's time of use only when the stored one is at least this old. Used at 0 s,
// a hit at 59 s leaves it and a hit at 60 s moves it.
constexpr base::Duration kStampEvery = std::chrono::seconds(60);
constexpr base::Duration kWarmWait = std::chrono::seconds(60);
constexpr std::string_view kPartSuffix = ".part";

// The error number is a parameter because a caller may have to save errno before a clean-up call
// overwrites it.
base::Error Sys(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Copies source to dest (created or truncated, mode 0644).
base::Result<int64_t> CopyFile(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(Sys("open", source, errno));
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, since closing the input may change errno.
    int e = errno;
    ::close(in);
    return std::unexpected(Sys("open", dest, e));
  }
  int64_t copied = 0;
  std::optional<base::Error> err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Sys("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest of the buffer is offered again: of 1000
    // bytes with 600 taken, the next call starts at offset 600.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Sys("write", dest, errno);
        break;
      }
      off += w;
      copied += w;
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  // The result of close counts, as some file systems report a failed write only there. An earlier
  // read or write error takes precedence over it.
  int close_err = ::close(out) == 0 ? 0 : errno;
  ::close(in);
  if (err) return std::unexpected(*err);
  if (close_err != 0) return std::unexpected(Sys("close", dest, close_err));
  return copied;
}

}  // namespace

// The shared outcome of one copy. The task and its waiters hold it by shared_ptr, so it outlives a
// waiter that gives up early.
struct Cache::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;               // guarded by mu
  std::optional<base::Error> err;  // guarded by mu; set before done

  void Finish(std::optional<base::Error> e) {
    {
      std::lock_guard lock(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};

void to_json(nlohmann::json& j, const CacheStats& s) {
  j = nlohmann::json{{"dir", s.dir}, {"entries", s.entries}, {"bytes", s.bytes}};
}

// Text must equal its own parsed form, so another spelling that parses to the same UUID is
// refused. This keeps one folder per file, which Forget relies on when it removes by prefix.
bool IsFileID(std::string_view text) {
  auto u = base::ParseUUID(text);
  return u && *u == text;
}

// Builds the relative path of a sheet. With content version 3, kind "k", op version 2 and remote
// path "/a/b.jpg/", the key is "<file_id>/v3/k@2/b.jpg"; a remote path of "" or "/" gives "k.jpg"
// as the name. Both versions are in the key, so a new version misses the cache instead of finding
// the old copy.
std::optional<std::string> SheetKey(std::string_view file_id, std::string_view kind,
                                    const store::ArtifactRecord& rec) {
  if (!IsFileID(file_id)) return std::nullopt;
  std::string_view remote = rec.remote_path;
  // The last element; a trailing "/" leaves the element before it.
  while (remote.size() > 1 && remote.back() == '/') remote.remove_suffix(1);
  auto slash = remote.rfind('/');
  std::string name(slash == std::string_view::npos ? remote : remote.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    name = std::string(kind) + ".jpg";
  }
  return fmt::format("{}/v{}/{}@{}/{}", file_id, rec.content_version, kind, rec.op_version, name);
}

// Returns the source with its symbolic links resolved, provided it is a regular file within one of
// the roots. Both sides are resolved before comparing: a link inside a root that leads outside is
// refused, while a root that is itself a link still matches. An empty list of roots refuses every
// source.
base::Result<std::string> ResolveSource(std::string_view source,
                                        const std::vector<std::string>& roots) {
  const std::string wanted = base::path::Clean(source);
  auto refuse = [&] {
    return std::unexpected(base::WithDetail(ErrSourceRefused, base::Quote(wanted)));
  };
  if (!base::path::IsAbs(wanted)) return refuse();
  std::error_code ec;
  fs::path real = fs::canonical(wanted, ec);
  if (ec) {
    std::string message = fmt::format("resolve {}: {}", wanted, ec.message());
    // A share file that is gone is missing, not merely late.
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(base::Error(std::move(message), base::fs::ErrNotExist));
    }
    return std::unexpected(base::Error(std::move(message)));
  }
  if (!fs::is_regular_file(real, ec)) return refuse();
  for (const std::string& root : roots) {
    if (root.empty() || !base::path::IsAbs(root)) continue;
    fs::path real_root = fs::canonical(base::path::Clean(root), ec);
    // A root that can't be resolved is passed over, so the others still count.
    if (ec) continue;
    if (base::path::Within(real_root.string(), real.string())) return real.string();
  }
  return refuse();
}

base::Result<VolumeSpace> FreeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(Sys("statfs", dir, errno));
  return VolumeSpace{
      .available = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bavail),
      .total = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_blocks),
  };
}

// Unset options get defaults here, before Index, because the eviction at its end already calls
// them. An unset roots option stays unset, and CopyIn tests for that.
Cache::Cache(std::string dir, CacheOptions opts)
    : dir_(base::path::Clean(dir)), opts_(std::move(opts)) {
  if (!opts_.budget) opts_.budget = [] { return kDefaultCacheBudget; };
  if (!opts_.deadline) opts_.deadline = [] { return kDefaultCacheDeadline; };
  if (!opts_.free_space) opts_.free_space = FreeSpace;
  if (!opts_.copy) opts_.copy = CopyFile;
  if (!opts_.now) opts_.now = base::Now;
  std::lock_guard lock(mu_);
  Index();
}

// Running copies use this object, so they must end before its members go.
Cache::~Cache() { tasks_.Wait(); }

// Rebuilds the index from the folder at start; needs mu_ held. A folder that can't be opened gives
// an empty index.
void Cache::Index() {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    // Separate from ec, so that trouble with one entry doesn't end the walk.
    std::error_code sec;
    if (e.is_directory(sec)) continue;
    const std::string path = e.path().string();
    // Left by a copy that never reached its rename.
    if (path.ends_with(kPartSuffix)) {
      fs::remove(e.path(), sec);
      continue;
    }
    auto st = e.symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto info = base::fs::Stat(path);
    if (!info) continue;
    std::string key = fs::relative(e.path(), dir_, sec).generic_string();
    if (sec || key.empty()) continue;
    // Times of use are kept in memory only, so after a restart the file's modification time stands
    // in for them.
    entries_[key] = Entry{.size = info->size, .used = info->mod_time};
    total_ += info->size;
  }
  EvictLocked();
}

std::optional<std::string> Cache::Hit(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  base::Time now = opts_.now();
  if (now - it->second.used >= kStampEvery) it->second.used = now;
  return base::path::Join({dir_, key});
}

// Lets one copy run per key: later callers get the same flight, and their source is not used. The
// checks of inflight_ and entries_ and the insertion happen under one lock, so two callers can't
// both start a copy.
std::shared_ptr<Cache::Flight> Cache::StartFetch(std::string_view key, std::string_view source) {
  std::lock_guard lock(mu_);
  if (auto it = inflight_.find(key); it != inflight_.end()) return it->second;
  auto flight = std::make_shared<Flight>();
  if (entries_.contains(key)) {
    // A copy finished since the caller's hit test.
    flight->Finish(std::nullopt);
    return flight;
  }
  inflight_.emplace(std::string(key), flight);
  // The views are copied into strings because the task may outlive the caller's text.
  tasks_.Go([this, k = std::string(key), s = std::string(source), flight] { Run(k, s, flight); });
  return flight;
}

void Cache::Run(std::string key, std::string source, std::shared_ptr<Flight> flight) {
  auto copied = CopyIn(key, source);
  {
    std::lock_guard lock(mu_);
    // Leaves inflight_ under the same lock that adds the entry, so StartFetch can't find the key
    // in neither place after a successful copy.
    inflight_.erase(key);
    if (copied) {
      // A replaced entry's size comes off first, or the total would count the key twice.
      if (auto it = entries_.find(key); it != entries_.end()) total_ -= it->second.size;
      entries_[key] = Entry{.size = *copied, .used = opts_.now()};
      total_ += *copied;
      EvictLocked();
    }
  }
  flight->Finish(copied ? std::nullopt : std::optional<base::Error>(copied.error()));
}

base::Result<int64_t> Cache::CopyIn(const std::string& key, const std::string& source) {
  std::string from = source;
  if (opts_.roots) {
    auto resolved = ResolveSource(source, opts_.roots());
    if (!resolved) return std::unexpected(resolved.error());
    from = *resolved;
  }
  const std::string dest = base::path::Join({dir_, key});
  if (auto st = base::fs::MkdirAll(base::path::Dir(dest), 0755); !st) {
    return std::unexpected(st.error());
  }
  // The temporary file sits beside its destination, so the rename stays in one directory and
  // readers never see a half-written file under the final name.
  const std::string part = dest + std::string(kPartSuffix);
  auto copied = opts_.copy(from, part);
  if (copied && ::rename(part.c_str(), dest.c_str()) != 0) {
    copied = std::unexpected(Sys("rename", part, errno));
  }
  if (!copied) {
    ::unlink(part.c_str());
    return std::unexpected(copied.error());
  }
  return *copied;
}

// Waits for the flight's end, the time limit or cancellation, whichever comes first. Giving up
// doesn't stop the copy, which still enters the cache for later callers.
base::Status Cache::Await(Flight& flight, std::optional<base::Time> until,
                          const base::Context* ctx) {
  base::CancelRegistration reg;
  if (ctx != nullptr) {
    reg = ctx->OnCancel([&flight] {
      // Taking the mutex keeps the wake-up from falling between a waiter's test of Done and its
      // wait, where it would be lost.
      std::lock_guard lock(flight.mu);
      flight.cv.notify_all();
    });
  }
  std::unique_lock lock(flight.mu);
  for (;;) {
    if (flight.done) {
      if (flight.err) return std::unexpected(*flight.err);
      return base::Ok();
    }
    if (ctx != nullptr && ctx->Done()) return std::unexpected(*ctx->Err());
    if (until) {
      // If the copy finished just as the time ran out, the loop goes round and returns its result.
      if (flight.cv.wait_until(lock, *until) == std::cv_status::timeout && !flight.done) {
        if (ctx != nullptr && ctx->Done()) return std::unexpected(*ctx->Err());
        return std::unexpected(ErrStillFetching.ToError());
      }
    } else {
      flight.cv.wait(lock);
    }
  }
}

base::Result<std::string> Cache::Get(const base::Context& ctx, std::string_view key,
                                     std::string_view source) {
  if (auto path = Hit(key)) return *path;
  auto flight = StartFetch(key, source);
  // Uses the real clock, not opts_.now, which only stamps entries.
  base::Time until = base::Clock::now() + opts_.deadline();
  if (auto st = Await(*flight, until, &ctx); !st) return std::unexpected(st.error());
  return base::path::Join({dir_, key});
}

// Holds an element in warm_ from before the fetch starts until its wait ends, with success or not.
// After kWarmWait it returns ErrStillFetching while the copy goes on.
base::Status Cache::Warm(std::string_view key, std::string_view source) {
  if (Hit(key)) return base::Ok();
  const auto bg = base::Context::Background();
  warm_.Send(bg, true);
  auto flight = StartFetch(key, source);
  auto st = Await(*flight, base::Clock::now() + kWarmWait, nullptr);
  warm_.TryRecv();
  return st;
}

// Waits without a time limit or cancellation, so it returns only once the copy has ended.
base::Status Cache::Fetch(std::string_view key, std::string_view source) {
  if (Hit(key)) return base::Ok();
  auto flight = StartFetch(key, source);
  return Await(*flight, std::nullopt, nullptr);
}

void Cache::Forget(std::string_view file_id) {
  if (!IsFileID(file_id)) return;
  // The slash closes the id, so the ordered range from lower_bound holds exactly this file's keys.
  const std::string prefix = std::string(file_id) + "/";
  std::lock_guard lock(mu_);
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.starts_with(prefix);) {
    total_ -= it->second.size;
    it = entries_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(base::path::Join({dir_, file_id}), ec);
}

CacheStats Cache::Stats() const {
  std::lock_guard lock(mu_);
  return CacheStats{.dir = dir_, .entries = static_cast<int64_t>(entries_.size()), .bytes = total_};
}

// Needs mu_ held; the budget and free_space options are called under it. Removes files, oldest use
// first, until the total is within budget and at least 5% of the volume is free. With a budget of
// 100 and a total of 120, removing files of 15 and 10 gives 95 and stops. If free space can't be
// read, only the budget counts.
void Cache::EvictLocked() {
  const int64_t budget = opts_.budget();
  auto space = opts_.free_space(dir_);
  int64_t available = space ? space->available : 0;
  const int64_t floor = space ? static_cast<int64_t>(0.05 * static_cast<double>(space->total)) : 0;
  auto over = [&] { return total_ > budget || (space && available < floor); };
  if (!over()) return;

  std::vector<std::pair<base::Time, std::string_view>> order;
  order.reserve(entries_.size());
  for (const auto& [key, e] : entries_) order.emplace_back(e.used, key);
  std::sort(order.begin(), order.end());  // oldest first, then by key byte-wise
  std::vector<std::string> gone;
  for (const auto& [used, key] : order) {
    if (!over()) break;
    const std::string path = base::path::Join({dir_, key});
    // A file already gone still leaves the index; one that can't be removed stays counted, and the
    // next is tried.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
    auto it = entries_.find(key);
    total_ -= it->second.size;
    // Free space is estimated by adding the sizes removed, not measured again.
    available += it->second.size;
    gone.emplace_back(key);
    RemoveEmptyParents(path);
  }
  // Erased only now because order holds views of the map's keys.
  for (const auto& key : gone) entries_.erase(key);
}

void Cache::RemoveEmptyParents(const std::string& path) {
  std::string folder = base::path::Dir(path);
  while (folder != dir_ && folder.starts_with(dir_)) {
    // rmdir fails on a folder that isn't empty, which ends the climb; the cache folder itself is
    // never removed.
    if (::rmdir(folder.c_str()) != 0) return;
    folder = base::path::Dir(folder);
  }
}

}  // namespace kavrin::preview
