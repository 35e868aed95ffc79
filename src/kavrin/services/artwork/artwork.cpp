/*
 * Serves artwork from a folder on disk and fills it on demand. Requests and the Prewarm pass both
 * go through Ensure, where Produce lets one caller per image do the work while others wait.
 * Download then renders a local image, scales an original or streams a file from the image
 * service. mu_ guards the table of running productions and the prewarm flag. Wanted lists the
 * images that Prewarm fetches and Status counts.
 */
#include "kavrin/services/artwork/artwork.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::artwork {

namespace {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr base::Duration kHTTPTimeout = 30s;
constexpr int kPrewarmThreads = 4;

// Sizes the image service does not serve: the cache makes them from its "original".
bool Scaled(std::string_view size) { return size == "w1920"; }

// The local image prefixes, in the order they are tried.
constexpr std::string_view kLocalPrefixes[] = {"lf",  "ls",  "lb",  "lm",  "lmb", "lsp", "lml",
                                               "lmw", "lmn", "lsl", "lsw", "lsn", "lmk", "lsk"};

// The folder for a configured cache: made with mode 0700, or, when it exists, accepted only as
// a folder of this process's user with mode 0700, since other users must neither read nor
// plant files there.
base::Status PrepareDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // The error is not read here: if the parent is still missing, the mkdir below fails and reports
  // it.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // An existing path passes this step and has to meet the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Errorf("create image cache folder {}: {}", dir, std::strerror(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Errorf("image cache folder {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("image cache folder {}: not a folder", dir);
  if (st.st_uid != ::geteuid())
    return base::Errorf("image cache folder {}: owned by another user", dir);
  // The mask takes in the setuid, setgid and sticky bits, so mode 02700 is refused as well.
  if ((st.st_mode & 07777) != 0700)
    return base::Errorf("image cache folder {}: mode {:04o}, want 0700", dir, st.st_mode & 07777);
  return base::Ok();
}

// A fresh private folder in the temporary folder.
base::Result<std::string> TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = base::path::Join({tmp && *tmp ? tmp : "/tmp", "kavrin-images-XXXXXX"});
  // mkdtemp creates the folder with mode 0700 and writes the final name into tmpl in place.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Errorf("create image cache folder: {}", std::strerror(errno));
  return tmpl;
}

// Writes data to path through a ".tmp" sibling, making the folder first.
base::Status Place(const std::string& path, std::string_view data) {
  auto dir = std::filesystem::path(path).parent_path().string();
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  return base::fs::WriteAtomic(path, data, 0644);
}

// A cached file counts only when it has bytes.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Waits until the signal fires or the context ends; false when the context ended.
bool WaitFor(const base::Context& ctx, const std::shared_ptr<std::mutex>& mu,
             const std::shared_ptr<std::condition_variable>& cv,
             const std::function<bool()>& done) {
  auto reg = ctx.OnCancel([mu, cv] {
    // Taking the lock keeps the notify from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lock(*mu);
    cv->notify_all();
  });
  std::unique_lock lock(*mu);
  cv->wait(lock, [&] { return done() || ctx.Done(); });
  // Asked again after waking, so work that finished just as the context ended still counts as
  // done.
  return done();
}

}  // namespace

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{
      {"enabled", s.enabled}, {"cached", s.cached}, {"total", s.total}, {"running", s.running}};
}

bool KnownSize(std::string_view size) {
  return std::find(std::begin(kKnownSizes), std::end(kKnownSizes), size) != std::end(kKnownSizes);
}

// Zero stands for a size without a fixed width here, such as "original".
int SizeWidth(std::string_view size) {
  if (size == "w300") return 300;
  if (size == "w342") return 342;
  if (size == "w500") return 500;
  if (size == "w1280") return 1280;
  if (size == "w1920") return 1920;
  return 0;
}

// The name becomes part of a file path and a URL, so one dot before a lowercase extension is
// allowed and slashes are not: "../x.jpg", "a.b.jpg" and "a.JPG" all fail.
bool ValidName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext != "jpg" && ext != "jpeg" && ext != "png" && ext != "webp") return false;
  return std::all_of(name.begin(), name.begin() + dot, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Splits "lmb-42.jpg" into "lmb" and "42". The dash must follow the prefix directly, so "lm"
// doesn't match that name although it is tried first. Prefixes that keep PNG need ".png", the
// others ".jpg".
std::optional<LocalName> LocalImage(std::string_view name) {
  for (std::string_view prefix : kLocalPrefixes) {
    std::string_view ext = KeepsPNG(prefix) ? ".png" : ".jpg";
    // Leaves room for an id of at least one character and keeps the index into name below within
    // bounds.
    if (name.size() <= prefix.size() + 1 + ext.size()) continue;
    if (!name.starts_with(prefix) || name[prefix.size()] != '-' || !name.ends_with(ext)) continue;
    std::string_view id = name.substr(prefix.size() + 1);
    id.remove_suffix(ext.size());
    return LocalName{std::string(prefix), std::string(id)};
  }
  return std::nullopt;
}

bool KeepsPNG(std::string_view prefix) { return prefix == "lml" || prefix == "lsl"; }

// Takes the point at 15 percent, held between 1 second and 10 minutes: 2400 s gives 360, 7200 s
// gives 600 instead of 1080, and 5 s gives 1. Without a known duration it is 10 seconds.
double StillTime(double duration_s) {
  if (duration_s <= 0) return 10;
  return std::clamp(duration_s * 0.15, 1.0, 600.0);
}

// Uses the configured folder, which outlives the cache, or makes a temporary one that the
// destructor removes. A folder that can't be prepared fails the call, with no fallback to a
// temporary one.
base::Result<std::unique_ptr<Cache>> Cache::New(Options opts, Repos repos,
                                                settings::Service* settings,
                                                std::shared_ptr<tunnel::Hub> hub,
                                                progress::Tracker* tracker,
                                                letterbox::Resolver* crops) {
  std::string dir = opts.dir;
  bool configured = !dir.empty();
  if (configured) {
    if (auto st = PrepareDir(dir); !st) return std::unexpected(st.error());
  } else {
    auto tmp = TempDir();
    if (!tmp) return std::unexpected(tmp.error());
    dir = *tmp;
  }
  // dir was copied out of opts earlier, so moving opts here doesn't empty it.
  std::unique_ptr<Cache> c(new Cache(std::move(opts), std::move(repos), dir, configured));
  c->settings_ = settings;
  c->hub_ = std::move(hub);
  c->tracker_ = tracker;
  c->crops_ = crops;
  return c;
}

Cache::~Cache() {
  if (configured_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A temporary folder never counts as enabled, though local and scaled images are still stored in
// it. The setting is read on each call, so a change applies to the next request.
bool Cache::Enabled() const {
  return configured_ && settings_ != nullptr && settings_->Current().metadata.cache_artwork;
}

std::string Cache::ImageURL(std::string_view size, std::string_view name) const {
  return fmt::format("{}/{}/{}", opts_.image_base, size, name);
}

// Local images live under a versioned folder: with kLocalVersion at 3, "local-c3/w342/lm-7.jpg".
// Raising the version makes them render afresh, since the old paths are no longer looked up.
std::string Cache::LocalPath(std::string_view size, std::string_view name) const {
  if (LocalImage(name))
    return base::path::Join({dir_, fmt::format("local-c{}", kLocalVersion), size, name});
  return base::path::Join({dir_, size, name});
}

void Cache::ServeHTTP(http::ResponseWriter& w, http::Request& r, std::string_view size,
                      std::string_view name) {
  // Must come first, because size and name go into paths and URLs below.
  if (!KnownSize(size) || !ValidName(name)) return http::WriteError(w, "unknown image", 404);
  bool local = LocalImage(name).has_value();
  // Every image comes from this origin (the pages allow no other image source): with caching
  // off an image-service image is fetched for the request and kept nowhere.
  if (!Enabled() && !local && !Scaled(size)) {
    auto data = FetchRemote(r.Ctx(), ImageURL(size, name));
    if (!data) {
      base::log::Warn("fetch artwork", {{"size", size}, {"name", name}, {"err", data.error()}});
      return http::WriteError(w, "image unavailable", 404);
    }
    w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
    auto src = http::StringSource(std::move(*data));
    return http::ServeContent(w, r, {.name = std::string(name)}, *src);
  }
  // Reached with caching on, and for local and scaled images even with it off, since those have to
  // be made on disk first.
  auto path = Ensure(r.Ctx(), size, name);
  if (!path) {
    // This error is answered with the same 404 but leaves no log line.
    if (!base::Is(path.error(), ErrRefusedBefore)) {
      base::log::Warn("fetch artwork", {{"size", size}, {"name", name}, {"err", path.error()}});
    }
    return http::WriteError(w, "image unavailable", 404);
  }
  // A local image keeps its name while its rendering can change with kLocalVersion, so browsers
  // hold it for a day; the others may be kept for a year.
  w.Headers().Set("Cache-Control",
                  local ? "public, max-age=86400" : "public, max-age=31536000, immutable");
  // Scaled sizes are always made as JPEG, whatever the name's extension says.
  if (!local && Scaled(size)) w.Headers().Set("Content-Type", "image/jpeg");
  http::ServeFile(w, r, *path);
}

base::Result<std::string> Cache::Ensure(const base::Context& ctx, std::string_view size,
                                        std::string_view name) {
  std::string path = LocalPath(size, name);
  std::string s(size);
  std::string n(name);
  // The lambda can capture by reference because Produce runs it, if at all, before returning. The
  // key, such as "w500/abc.jpg", is what ties simultaneous callers together.
  auto st = Produce(ctx, fmt::format("{}/{}", size, name), path,
                    [&] { return Download(ctx, s, n, path); });
  if (!st) return std::unexpected(st.error());
  return path;
}

// The first caller for a key runs fn on its own thread; later ones wait for its signal and then
// look for the file. fn must leave a non-empty file at path, or the waiters report a failure.
base::Status Cache::Produce(const base::Context& ctx, const std::string& key,
                            const std::string& path, const std::function<base::Status()>& fn) {
  if (Exists(path)) return base::Ok();
  std::shared_ptr<Signal> signal;
  bool producer = false;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(key);
    if (it == inflight_.end()) {
      signal = std::make_shared<Signal>();
      // Lookup and insert share one lock, so two callers can't both become producer for the same
      // entry.
      inflight_.emplace(key, signal);
      producer = true;
    } else {
      signal = it->second;
    }
  }
  if (producer) {
    base::Status st = fn();
    {
      std::lock_guard lock(mu_);
      // Removed whether fn worked or not, so a later call can try a failed image again.
      inflight_.erase(key);
    }
    {
      std::lock_guard lock(signal->mu);
      // Set under the signal's own mutex, so a waiter either sees it in its check or is already
      // asleep when the notify comes.
      signal->fired = true;
    }
    signal->cv.notify_all();
    return st;
  }
  // The waiter shares the signal's mutex and condition through aliasing pointers, so that the
  // cancel callback can wake it however the signal's owners come and go.
  std::shared_ptr<std::mutex> mu(signal, &signal->mu);
  std::shared_ptr<std::condition_variable> cv(signal, &signal->cv);
  // Ending the waiter's context stops its wait alone; the producer carries on.
  if (!WaitFor(ctx, mu, cv, [&] { return signal->fired; })) {
    return std::unexpected(ctx.Err().value_or(base::ErrCanceled.ToError()));
  }
  // The signal carries no status, so the file itself tells whether the producer succeeded.
  if (Exists(path)) return base::Ok();
  return ErrDownloadFailed.ToError();
}

// The plain case streams the body into a temporary file and renames it at the end, so readers find
// either no file or a whole one at path.
base::Status Cache::Download(const base::Context& ctx, const std::string& size,
                             const std::string& name, const std::string& path) {
  if (auto local = LocalImage(name)) return RenderLocal(ctx, size, *local, path);
  if (Scaled(size)) return DownloadScaled(ctx, size, name, path);
  auto resp = http_->Get(ctx, ImageURL(size, name));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return base::Errorf("tmdb image: {} {}", resp->status, resp->status_text);
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  // Kept in the target's folder so that the rename stays within one filesystem, and given a random
  // ending so that writers don't share a file.
  std::string tmp = base::path::Join({dir, "." + name + ".XXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("create {}: {}", tmp, std::strerror(errno));
  auto fail = [&](base::Error err) -> base::Status {
    // A negative fd means the file is closed already, which avoids closing it twice.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      if (base::Is(n.error(), http::ErrEOF)) break;
      return fail(base::Wrap(n.error(), "read image"));
    }
    std::string_view chunk(buf.data(), *n);
    // write may take part of the chunk, so the rest is offered again until nothing is left.
    while (!chunk.empty()) {
      ssize_t wrote = ::write(fd, chunk.data(), chunk.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return fail(base::Errorf("write {}: {}", tmp, std::strerror(errno)));
      }
      chunk.remove_prefix(static_cast<size_t>(wrote));
    }
  }
  // mkstemp creates the file with mode 0600; this gives it the 0644 that Place uses too. close is
  // checked because a write error can surface there.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    int err = errno;
    fd = -1;
    return fail(base::Errorf("close {}: {}", tmp, std::strerror(err)));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", tmp, std::strerror(err));
  }
  return base::Ok();
}

// Holds the original and the result in memory, unlike the streamed download, because scaling needs
// the whole image.
base::Status Cache::DownloadScaled(const base::Context& ctx, const std::string& size,
                                   const std::string& name, const std::string& path) {
  auto data = FetchRemote(ctx, ImageURL("original", name));
  if (!data) return std::unexpected(data.error());
  auto scaled = ScaleImage(*data, SizeWidth(size), false);
  if (!scaled) return base::Wrap(scaled.error(), fmt::format("scale {}", name));
  return Place(path, *scaled);
}

base::Result<std::vector<Cache::Asset>> Cache::Wanted(const base::Context& ctx) {
  auto art = repos_.browsing.Artwork(ctx);
  if (!art) return std::unexpected(art.error());
  std::vector<Asset> out;
  auto add = [&](const std::optional<std::string>& p,
                 std::initializer_list<std::string_view> sizes) {
    if (!p || p->empty()) return;
    // Stored paths may have a leading slash or folders: "/abc.jpg" becomes "abc.jpg". The view
    // points into the listing, so the name is copied into each Asset.
    std::string_view name(*p);
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    // Names starting with "lf-" are left out, so they are neither prewarmed nor counted; other
    // local images are kept.
    if (!ValidName(name) || name.starts_with("lf-")) return;
    // One asset per size: a poster adds two, so totals count image files, not titles.
    for (std::string_view s : sizes) out.push_back(Asset{std::string(s), std::string(name)});
  };
  for (const auto& a : *art) {
    add(a.poster_path, {"w342", "w500"});
    add(a.backdrop_path, {"w1280"});
    add(a.still_path, {"w300"});
    add(a.logo_path, {"w500"});
    add(a.landscape_path, {"w1280"});
  }
  return out;
}

// Runs one pass at a time and blocks until it is over; a call during a running pass returns at
// once.
void Cache::Prewarm(const base::Context& ctx) {
  if (!Enabled()) return;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  // Resets the flag on each way out, early returns included; otherwise later passes would be
  // turned away.
  struct Clear {
    Cache* c;
    ~Clear() {
      std::lock_guard lock(c->mu_);
      c->running_ = false;
    }
  } clear{this};

  auto wanted = Wanted(ctx);
  if (!wanted) {
    base::log::Error("list artwork", {{"err", wanted.error()}});
    return;
  }
  std::vector<Asset> missing;
  for (const auto& a : *wanted) {
    if (!Exists(LocalPath(a.size, a.name))) missing.push_back(a);
  }
  if (missing.empty()) return;
  base::log::Info("artwork prewarm", {{"missing", missing.size()}, {"total", wanted->size()}});
  std::optional<progress::Handle> task;
  if (tracker_ != nullptr) {
    task = tracker_->Start("artwork", "Fetching artwork", "images");
    task->Set(0, static_cast<int64_t>(missing.size()));
  }

  std::mutex pass_mu;
  size_t next = 0;  // guarded by pass_mu
  int64_t fetched = 0;
  int64_t failed = 0;
  auto work = [&] {
    for (;;) {
      Asset a;
      {
        std::lock_guard lock(pass_mu);
        // The hand-out stops once the context has ended.
        if (next >= missing.size() || ctx.Done()) return;
        a = missing[next++];
      }
      // Called without pass_mu, so the threads download side by side; the lock is taken again just
      // for the counters and the task.
      auto path = Ensure(ctx, a.size, a.name);
      std::lock_guard lock(pass_mu);
      (path ? fetched : failed)++;
      if (task) task->Set(fetched + failed, static_cast<int64_t>(missing.size()));
      // Failures after the context has ended come from stopping and are not logged.
      if (!path && !ctx.Done() && !base::Is(path.error(), ErrRefusedBefore))
        base::log::Warn("fetch artwork",
                        {{"size", a.size}, {"name", a.name}, {"err", path.error()}});
    }
  };
  {
    // Leaving this block joins the threads, so the counters can be read below without the lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPrewarmThreads; ++i) threads.emplace_back(work);
  }
  if (task) task->End(ctx.Err());
  base::log::Info("artwork prewarm done", {{"fetched", fetched}, {"failed", failed}});
}

// Checks the same list and files as Prewarm, so total minus cached is what a pass would still
// fetch. With caching off the counts stay zero and nothing is listed.
std::pair<artwork::Status, base::Status> Cache::Status(const base::Context& ctx) {
  artwork::Status s;
  {
    std::lock_guard lock(mu_);
    s.running = running_;
  }
  s.enabled = Enabled();
  if (!s.enabled) return {s, base::Ok()};
  auto wanted = Wanted(ctx);
  // The flags already read are returned along with the error.
  if (!wanted) return {s, std::unexpected(wanted.error())};
  s.total = static_cast<int64_t>(wanted->size());
  for (const auto& a : *wanted) {
    if (Exists(LocalPath(a.size, a.name))) ++s.cached;
  }
  return {s, base::Ok()};
}

}  // namespace kavrin::artwork
