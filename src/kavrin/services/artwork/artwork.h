// The artwork cache: serves the catalogue's images (posters, backdrops, episode stills, logos,
// landscape art) at a fixed set of sizes. An image name is either the name of an image on the
// film database's image service or a local image id that stands for artwork found beside the
// media (see local.cpp). The cache keeps one file per size and name, fetches a missing one on
// first request, and, with caching switched off, fetches an image-service image for each request
// without keeping it; clients never load an image from the service themselves.
// Prewarm downloads every size the catalogue is likely to ask for.
//
// Layout of the cache folder:
//   <size>/<name>                     images of the image service
//   local-c<version>/<size>/<name>    local images, rendered by the given renderer version
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/wire/records.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::progress {
class Tracker;
}
namespace kavrin::tunnel {
class Hub;
class Worker;
}  // namespace kavrin::tunnel
namespace kavrin::letterbox {
class Resolver;
}

namespace kavrin::artwork {

// The sizes served: the image service's own size segments.
inline constexpr std::string_view kKnownSizes[] = {"w185",  "w300",  "w342", "w500",
                                                   "w1280", "w1920", "h632"};
// The version of the local renderer's output; a change makes a fresh folder.
inline constexpr int kLocalVersion = 3;
// At most this much of a remote body is read.
inline constexpr int64_t kMaxFetchBytes = 32 << 20;
// The film database's image service.
inline constexpr std::string_view kImageBase = "https://image.tmdb.org/t/p";

inline const base::Sentinel ErrDownloadFailed{"download failed"};

// The cache's state for the library status.
struct Status {
  bool enabled = false;
  int64_t cached = 0;
  int64_t total = 0;
  bool running = false;
};
void to_json(nlohmann::json& j, const Status& s);

// The repositories the cache reads.
struct Repos {
  store::Browsing browsing;
  store::LocalMetadata local_metadata;
};

struct Options {
  // The image cache folder. Empty: a fresh private folder in the temporary folder, and caching
  // counts as not configured.
  std::string dir;
  // The image service's base address (before the size segment).
  std::string image_base = std::string(kImageBase);
  // The media share's folder, under which local art sources resolve.
  std::string media_root;
  // Resolves a host name for remote fetches of local artwork; the system's resolver when absent.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve;
};

// Whether the name is a local image id: its prefix and id.
struct LocalName {
  std::string prefix;
  std::string id;
};
std::optional<LocalName> LocalImage(std::string_view name);
// Whether local images of the prefix are logos, stored as PNG; all others are JPEG.
bool KeepsPNG(std::string_view prefix);
// Whether the name may be served or cached: letters, digits, "_" and "-", then ".jpg", ".jpeg",
// ".png" or ".webp".
bool ValidName(std::string_view name);
bool KnownSize(std::string_view size);
// The width a size is made at; 0 for sizes kept at the source's own width.
int SizeWidth(std::string_view size);
// When a still is taken from a video of that duration: 15 % in, between 1 and 600 seconds; 10
// seconds when the duration is not known.
double StillTime(double duration_s);
// Whether a fetch for outside input may reach the address: not loopback, link-local, private,
// shared, multicast, reserved or unspecified.
bool PublicAddress(std::string_view ip);

class Cache {
 public:
  // Makes or checks the cache folder: a configured folder is created with mode 0700, and one
  // that exists must belong to this process's user and have mode 0700. settings, tracker and
  // crops may be null, hub absent; the repositories' database and the pointees must outlive the
  // cache.
  static base::Result<std::unique_ptr<Cache>> New(Options opts, Repos repos,
                                                  settings::Service* settings,
                                                  std::shared_ptr<tunnel::Hub> hub,
                                                  progress::Tracker* tracker,
                                                  letterbox::Resolver* crops);
  // Removes the temporary fallback folder.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& Dir() const { return dir_; }
  bool Configured() const { return configured_; }

  // GET "/images/{size}/{name}": the cached file, the image service's image fetched for this
  // request (caching off), or a short plain-text failure.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r, std::string_view size,
                 std::string_view name);
  // One pass that downloads every missing size of the catalogue's artwork, on the caller's
  // thread and 4 helpers; returns at once while another pass runs or caching is off.
  void Prewarm(const base::Context& ctx);
  // The state for the library status; a failed listing comes with zero counts.
  std::pair<artwork::Status, base::Status> Status(const base::Context& ctx);

  // The image service's address of that size segment ("original" included) and name.
  std::string ImageURL(std::string_view size, std::string_view name) const;
  // Where the file of that size and name lies in the cache.
  std::string LocalPath(std::string_view size, std::string_view name) const;
  // The cached file of that size and name, made first when missing.
  base::Result<std::string> Ensure(const base::Context& ctx, std::string_view size,
                                   std::string_view name);
  // Makes the file at path with fn unless it exists, with at most one producer per key at a
  // time; callers that arrive meanwhile wait for it (or for their context).
  base::Status Produce(const base::Context& ctx, const std::string& key, const std::string& path,
                       const std::function<base::Status()>& fn);
  // A remote image, at most kMaxFetchBytes of it.
  base::Result<std::string> FetchRemote(const base::Context& ctx, const std::string& url);

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  struct Asset {
    std::string size;
    std::string name;
  };

  Cache(Options opts, Repos repos, std::string dir, bool configured);
  bool Enabled() const;
  base::Status Download(const base::Context& ctx, const std::string& size, const std::string& name,
                        const std::string& path);
  base::Status DownloadScaled(const base::Context& ctx, const std::string& size,
                              const std::string& name, const std::string& path);
  base::Status RenderLocal(const base::Context& ctx, const std::string& size,
                           const LocalName& local, const std::string& path);
  base::Result<std::string> FetchSource(const base::Context& ctx, const tunnel::Worker& worker,
                                        const store::LocalImage& img,
                                        const std::optional<wire::Rect>& crop);
  base::Result<std::vector<Asset>> Wanted(const base::Context& ctx);

  const Options opts_;
  Repos repos_;
  const std::string dir_;
  const bool configured_;
  settings::Service* settings_ = nullptr;
  std::shared_ptr<tunnel::Hub> hub_;
  progress::Tracker* tracker_ = nullptr;
  letterbox::Resolver* crops_ = nullptr;
  std::unique_ptr<base::http::Client> http_;   // sized downloads
  std::unique_ptr<base::http::Client> fetch_;  // remote sources, public addresses only

  std::mutex mu_;
  bool running_ = false;                                                  // guarded by mu_
  std::map<std::string, std::shared_ptr<Signal>, std::less<>> inflight_;  // guarded by mu_
};

}  // namespace kavrin::artwork
