// Local artwork: images that exist only beside the media (posters, logos and other art in the
// library folders, and stills grabbed from the video files). The file sits on a media worker's
// disk, so a connected worker supplies the bytes or the still; the result is scaled to the size
// and stored in the cache. Also the remote fetches of the cache, which reach the image service
// and, for local art named by an address, only public addresses.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/artwork/artwork.h"
#include "kavrin/services/artwork/image.h"
#include "kavrin/services/letterbox/letterbox.h"

namespace kavrin::artwork {

namespace {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr base::Duration kFetchTimeout = 30s;
constexpr int64_t kMaxSourceBytes = 32 << 20;

// At most one local image is decoded, scaled and encoded at a time in the whole process; a
// caller waiting for its turn gives up when its context ends.
class RenderSlot {
 public:
  bool Acquire(const base::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

RenderSlot& Slot() {
  static RenderSlot slot;
  return slot;
}

// Addresses a fetch for outside input may reach: not loopback, link-local, private, shared,
// multicast, reserved or unspecified.
bool PublicV4(const uint8_t* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;
  return true;
}

}  // namespace

bool PublicAddress(std::string_view ip) {
  std::string s(ip);
  uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return PublicV4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return PublicV4(b + 12);
  bool zero_head = std::all_of(b, b + 15, [](uint8_t v) { return v == 0; });
  if (zero_head && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // link-local
  if ((b[0] & 0xFE) == 0xFC) return false;                    // unique local
  if (b[0] == 0xFF) return false;                             // multicast
  return true;
}

namespace {

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Errorf("resolve {}: {}", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, addr, buf, sizeof(buf)) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Cache::Cache(Options opts, Repos repos, std::string dir, bool configured)
    : opts_(std::move(opts)),
      repos_(std::move(repos)),
      dir_(std::move(dir)),
      configured_(configured) {
  http_ = std::make_unique<http::Client>(http::ClientOptions{.timeout = kFetchTimeout});
  // The image service's host is reached as it resolves; any other host only at a public address,
  // dialled as resolved so that a second lookup cannot lead elsewhere.
  std::string trusted;
  if (auto u = http::ParseURL(opts_.image_base)) {
    auto hp = base::net::SplitHostPort(u->host);
    trusted = hp ? hp->first : u->host;
  }
  auto resolve = opts_.resolve ? opts_.resolve : SystemResolve;
  http::ClientOptions fetch{.timeout = kFetchTimeout};
  fetch.dial = [trusted, resolve](const base::Context& ctx,
                                  std::string_view address) -> base::Result<base::net::ConnPtr> {
    auto hp = base::net::SplitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    auto [host, port] = *hp;
    if (!trusted.empty() && host == trusted) return base::net::Dial(ctx, address, 30s);
    auto ips = resolve(host);
    if (!ips) return std::unexpected(ips.error());
    for (const auto& ip : *ips) {
      if (PublicAddress(ip)) return base::net::Dial(ctx, base::net::JoinHostPort(ip, port), 30s);
    }
    return base::Errorf("fetch from {}: not a public address", host);
  };
  fetch_ = std::make_unique<http::Client>(std::move(fetch));
}

base::Result<std::string> Cache::FetchRemote(const base::Context& ctx, const std::string& url) {
  auto resp = fetch_->Get(ctx, url);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200)
    return base::Errorf("image {}: {} {}", url, resp->status, resp->status_text);
  // A longer body is cut here without an error; its decoding fails later.
  std::string out;
  std::string buf(64 << 10, '\0');
  while (static_cast<int64_t>(out.size()) < kMaxFetchBytes) {
    size_t want = std::min<size_t>(buf.size(), kMaxFetchBytes - out.size());
    auto n = resp->body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF)) break;
      return std::unexpected(base::Wrap(n.error(), fmt::format("image {}", url)));
    }
    out.append(buf.data(), *n);
  }
  return out;
}

base::Result<std::string> Cache::FetchSource(const base::Context& ctx, const tunnel::Worker& worker,
                                             const store::LocalImage& img,
                                             const std::optional<wire::Rect>& crop) {
  if (img.path.starts_with("https://")) return FetchRemote(ctx, img.path);
  if (img.video)
    return workers::Thumbnail(ctx, worker, img.path, img.hdr, crop, StillTime(img.duration_s));
  return workers::ReadFile(ctx, worker, img.path, kMaxSourceBytes);
}

base::Status Cache::RenderLocal(const base::Context& ctx, const std::string& size,
                                const LocalName& local, const std::string& path) {
  auto img = repos_.local_metadata.LocalImage(ctx, opts_.media_root, local.prefix, local.id);
  if (!img) return std::unexpected(img.error());
  // A picture refused for its size is not read or decoded again while it is the source.
  const std::string refused = path + ".refused";
  if (auto was = base::fs::ReadFile(refused); was && *was == img->path) {
    return base::Error(fmt::format("render {}: refused before", img->path),
                       base::Join({ErrTooManyPixels.ToError(), ErrRefusedBefore.ToError()}));
  }
  if (!hub_) return tunnel::ErrNoWorker.ToError();
  auto worker = hub_->Pick();
  if (!worker) return std::unexpected(worker.error());
  std::optional<wire::Rect> crop;
  if (img->video && crops_ != nullptr) crop = crops_->For(ctx, img->file_id);
  auto src = FetchSource(ctx, **worker, *img, crop);
  if (!src) return std::unexpected(src.error());
  if (!Slot().Acquire(ctx)) return std::unexpected(ctx.Err().value_or(base::ErrCanceled.ToError()));
  auto out = ScaleImage(*src, SizeWidth(size), KeepsPNG(local.prefix));
  Slot().Release();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!out) {
    if (base::Is(out.error(), ErrTooManyPixels) && base::fs::MkdirAll(dir, 0755)) {
      (void)base::fs::WriteAtomic(refused, img->path, 0644);
    }
    return base::Wrap(out.error(), fmt::format("render {}", img->path));
  }
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  if (auto st = base::fs::WriteAtomic(path, *out, 0644); !st) return st;
  ::unlink(refused.c_str());
  return base::Ok();
}

}  // namespace kavrin::artwork
