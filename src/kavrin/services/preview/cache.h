// The local copy cache of farm-made artifacts: clips and sprite sheets that the farm leaves on
// the media share, copied on demand into a bounded folder and served from there.
//
// A request that misses starts one copy of the file, shared by every concurrent request for it,
// and waits a bounded time for it; after that it gives up with ErrStillFetching while the copy
// completes in the background for the next request. After every completed copy (and at start)
// the least recently used copies are evicted while the cache holds more than its byte budget or
// its volume has less than 5 % of its space available.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/store/subtitle_rows.h"

namespace kavrin::preview {

// A copy did not complete within the wait; it goes on in the background.
inline const base::Sentinel ErrStillFetching{"the sheet is still being fetched from the share"};
// A source that does not lie under the cache's allowed folders, or is not a regular file.
inline const base::Sentinel ErrSourceRefused{"the artifact is not a file of the media share"};

inline constexpr int64_t kDefaultCacheBudget = int64_t{20} << 30;
inline constexpr base::Duration kDefaultCacheDeadline = std::chrono::seconds(3);

// Bytes available to this process's user and the total size of a volume.
struct VolumeSpace {
  int64_t available = 0;
  int64_t total = 0;
};

// Every member is optional and read on every use.
struct CacheOptions {
  // The most the cache may hold; default 20 GiB.
  std::function<int64_t()> budget;
  // How long a request waits for a missing copy; default 3 s.
  std::function<base::Duration()> deadline;
  // The space of the volume holding the folder; default the file system's statistics.
  std::function<base::Result<VolumeSpace>(const std::string& dir)> free_space;
  // Copies source to destination; the bytes copied. Default: a plain file copy.
  std::function<base::Result<int64_t>(const std::string& source, const std::string& dest)> copy;
  base::NowFunc now;  // default the system clock
  // The folders a source must lie under, once cleaned and with its links resolved; unset
  // allows any regular file.
  std::function<std::vector<std::string>()> roots;
};

struct CacheStats {
  std::string dir;
  int64_t entries = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::json& j, const CacheStats& s);

// The key of an artifact's copy: "<file id>/v<content version>/<kind>@<op version>/<name>", the
// name being the last element of the remote path, or "<kind>.jpg" when that element is empty,
// "." or "..". A new farm version gets a new key; the old copy ages out. None for a file id that
// is not a canonical UUID.
std::optional<std::string> SheetKey(std::string_view file_id, std::string_view kind,
                                    const store::ArtifactRecord& rec);

// Whether text is a UUID in its canonical spelling (lower case, hyphenated), the only form a
// file id takes before it becomes part of a path.
bool IsFileID(std::string_view text);

// The source as a real path (cleaned, links resolved) when it is a regular file under one of the
// roots; ErrSourceRefused otherwise.
base::Result<std::string> ResolveSource(std::string_view source,
                                        const std::vector<std::string>& roots);

// The file-system statistics of the volume holding dir.
base::Result<VolumeSpace> FreeSpace(const std::string& dir);

class Cache {
 public:
  // Indexes the folder (deleting interrupted ".part" copies) and trims it to the budget. The
  // folder is not created here.
  Cache(std::string dir, CacheOptions opts);
  // Joins the copies under way.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The local copy of key, fetching it from source when missing and waiting at most the
  // deadline: ErrStillFetching when it passes, the context's error when ctx ends first, else
  // the copy's own error. Giving up never cancels the copy.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key,
                                std::string_view source);
  // Prefetch: waits at most 60 s, at most 4 callers waiting at once.
  base::Status Warm(std::string_view key, std::string_view source);
  // Copies in and waits without a limit.
  base::Status Fetch(std::string_view key, std::string_view source);
  // Drops every copy of one file; an id that is not a canonical UUID does nothing.
  void Forget(std::string_view file_id);

  CacheStats Stats() const;
  const std::string& Dir() const { return dir_; }

 private:
  struct Entry {
    int64_t size = 0;
    base::Time used{};
  };
  struct Flight;

  std::optional<std::string> Hit(std::string_view key);
  std::shared_ptr<Flight> StartFetch(std::string_view key, std::string_view source);
  void Run(std::string key, std::string source, std::shared_ptr<Flight> flight);
  base::Result<int64_t> CopyIn(const std::string& key, const std::string& source);
  void Index();
  void EvictLocked();
  void RemoveEmptyParents(const std::string& path);
  // Waits for the flight until the time (none: without limit) or ctx's end.
  base::Status Await(Flight& flight, std::optional<base::Time> until, const base::Context* ctx);

  const std::string dir_;
  CacheOptions opts_;
  base::Chan<bool> warm_{4};

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;                     // guarded by mu_
  int64_t total_ = 0;                                                     // guarded by mu_
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> inflight_;  // guarded by mu_

  // The copies under way.
  base::Tasks tasks_;
};

}  // namespace kavrin::preview
