/*
 * Serves preview videos, keeps track of a media file's generated artifacts on disk and in the
 * catalogue, and maintains a short-lived index of playable clips. A preview request looks first
 * for the farm's copy on the media share, read through a local cache, and falls back to the
 * service's own folder. File ids are checked before they become paths in the artifact, removal and
 * serving calls. One mutex guards the share roots and the mirror, another the clip index;
 * background warming is tracked so that destruction can wait for it. The catalogue and the
 * settings are optional, and methods that need them return early without them.
 */
#include "kavrin/services/preview/preview.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "kavrin/data/settings/service.h"

namespace kavrin::preview {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;

// The cache lies inside the preview folder. Shard names have at most two characters, so no shard
// can take this name.
constexpr std::string_view kCacheFolder = "store";
constexpr std::string_view kOneDay = "public, max-age=86400";
constexpr auto kClipIndexAge = std::chrono::seconds(60);

// "ab12" gives "ab". substr shortens itself for a one-character or empty id, so this does not
// throw.
std::string Shard(std::string_view file_id) { return std::string(file_id.substr(0, 2)); }

// The file name of a preview clip of the codec; anything but "hevc" is H.264.
std::string PreviewName(std::string_view file_id, std::string_view codec) {
  return std::string(file_id) + (codec == "hevc" ? ".hevc.mp4" : ".mp4");
}

// The file name of a clip: the id, ".clip", ".spot" for a spotlight clip, ".hevc" for HEVC.
std::string ClipName(std::string_view file_id, std::string_view clip_kind, std::string_view codec) {
  // The id "ab12" with "spotlight" and "hevc" gives "ab12.clip.spot.hevc.mp4". The ".clip" part
  // keeps clips apart from the previews in the same shard folder.
  std::string name = std::string(file_id) + ".clip";
  if (clip_kind == "spotlight") name += ".spot";
  if (codec == "hevc") name += ".hevc";
  return name + ".mp4";
}

// Bytes of the paths that are regular files (links followed); a path that cannot be examined
// counts 0.
int64_t SizeOf(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const auto& p : paths) {
    // Errors are taken through the code and not as exceptions, so one vanished file does not end
    // the sum.
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto n = fs::file_size(p, ec);
    if (!ec) total += static_cast<int64_t>(n);
  }
  return total;
}

}  // namespace

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{{"enabled", s.enabled},
                     {"total", s.total},
                     {"ready", s.ready},
                     {"failed", s.failed},
                     {"building", s.building}};
}

void to_json(nlohmann::json& j, const JobProgress& p) {
  // "done" and "total" are written even when zero. The other fields are left out at their
  // defaults, and from_json fills those same defaults in again.
  j = nlohmann::json::object();
  if (!p.stage.empty()) j["stage"] = p.stage;
  j["done"] = p.done;
  j["total"] = p.total;
  if (!p.detail.empty()) j["detail"] = p.detail;
  if (p.speed != 0) j["speed"] = p.speed;
  if (p.fps != 0) j["fps"] = p.fps;
  if (p.waiting) j["waiting"] = true;
  if (p.paused) j["paused"] = true;
}

void from_json(const nlohmann::json& j, JobProgress& p) {
  // Reset first, so that a reused object keeps nothing of its earlier progress.
  p = JobProgress{};
  // Calling value() on something other than an object throws, so null or an array is read as empty
  // progress.
  if (!j.is_object()) return;
  p.stage = j.value("stage", "");
  p.done = j.value("done", int64_t{0});
  p.total = j.value("total", int64_t{0});
  p.detail = j.value("detail", "");
  p.speed = j.value("speed", 0.0);
  p.fps = j.value("fps", 0.0);
  p.waiting = j.value("waiting", false);
  p.paused = j.value("paused", false);
}

Service::Service(std::string dir, std::optional<Repos> repos, settings::Service* settings,
                 base::NowFunc now)
    : dir_(std::move(dir)),
      repos_(std::move(repos)),
      settings_(settings),
      now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

base::Result<std::unique_ptr<Service>> Service::New(std::string dir, std::optional<Repos> repos,
                                                    settings::Service* settings,
                                                    CacheOptions opts) {
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) {
    return std::unexpected(base::Wrap(st.error(), "create preview cache dir"));
  }
  // opts.now is copied and not moved, because opts goes on to the cache below with its clock still
  // in it.
  std::unique_ptr<Service> svc(
      new Service(base::path::Clean(dir), std::move(repos), settings, opts.now));
  // Values supplied by the caller win. The lambdas read the settings on each call, so a changed
  // budget or deadline applies without a restart, and the settings must outlive the service.
  if (settings != nullptr && !opts.budget) {
    opts.budget = [settings] { return settings->Current().playback.cache_budget_bytes; };
  }
  if (settings != nullptr && !opts.deadline) {
    opts.deadline = [settings] { return settings->Current().playback.CacheMissDeadline(); };
  }
  // The raw pointer stays good because the service is on the heap and keeps its address when the
  // unique_ptr moves to the caller. Roots are looked up per call, so SetShareRoots also takes
  // effect after New.
  opts.roots = [s = svc.get()] { return s->Roots(); };
  svc->cache_ =
      std::make_unique<Cache>(base::path::Join({svc->dir_, kCacheFolder}), std::move(opts));
  return svc;
}

Service::~Service() {
  // Set before the waits, so that a running Warm job skips the files it has left instead of
  // holding up destruction.
  stopping_ = true;
  warming_.Wait();
  builds_.Wait();
  // The cache's copies read the roots through this service: end them first.
  cache_.reset();
}

void Service::SetShareRoots(std::function<std::vector<std::string>()> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

// The function is copied under the lock and called after it is released, so a slow callback, or
// one that calls back into this service, does not block or deadlock on mu_.
std::vector<std::string> Service::Roots() const {
  std::function<std::vector<std::string>()> fn;
  {
    std::lock_guard lock(mu_);
    fn = roots_;
  }
  return fn ? fn() : std::vector<std::string>{};
}

// All trailing slashes go: "m//" is stored as "m", so a path can be appended with one slash. An
// empty result means that there is no mirror.
void Service::SetMirror(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  std::lock_guard lock(mu_);
  mirror_ = std::string(url);
}

std::string Service::Mirror() const {
  std::lock_guard lock(mu_);
  return mirror_;
}

// Previews and clips lie in <dir>/<shard>, the other kinds in a folder of their own above the
// shard. An invalid id gives an empty map, which keeps an id like "../x" from becoming a path.
std::map<std::string, std::vector<std::string>, std::less<>> Service::ArtifactPaths(
    std::string_view file_id) const {
  if (!IsFileID(file_id)) return {};
  const std::string xx = Shard(file_id);
  const std::string id(file_id);
  auto in = [&](std::string_view folder, const std::string& name) {
    return folder.empty() ? base::path::Join({dir_, xx, name})
                          : base::path::Join({dir_, folder, xx, name});
  };
  // An I-frame set is three files that count as one artifact. The BIF file is its own kind but
  // lies in the I-frame folder, so RemoveIFrames deletes it too.
  return {
      {std::string(kPreview), {in("", PreviewName(id, ""))}},
      {std::string(kPreviewHEVC), {in("", PreviewName(id, "hevc"))}},
      {std::string(kHover), {in("", ClipName(id, "hover", ""))}},
      {std::string(kHoverHEVC), {in("", ClipName(id, "hover", "hevc"))}},
      {std::string(kSpotlight), {in("", ClipName(id, "spotlight", ""))}},
      {std::string(kSpotlightHEVC), {in("", ClipName(id, "spotlight", "hevc"))}},
      {std::string(kTrickplay), {in(kTrickplay, id + ".jpg")}},
      {std::string(kChapters), {in(kChapters, id + ".jpg")}},
      {std::string(kIFrames),
       {in(kIFrames, id + ".mp4"), in(kIFrames, id + ".m3u8"), in(kIFrames, id + ".inf")}},
      {std::string(kBIF), {in(kIFrames, id + ".bif")}},
  };
}

std::map<std::string, int64_t> Service::ArtifactSizes(std::string_view file_id) const {
  std::map<std::string, int64_t> out;
  for (const auto& [kind, paths] : ArtifactPaths(file_id)) {
    // Kinds without bytes are left out, so an empty file looks the same as a missing one.
    if (int64_t n = SizeOf(paths); n > 0) out[kind] = n;
  }
  return out;
}

void Service::RecordArtifact(const base::Context& ctx, std::string_view file_id,
                             std::string_view kind) {
  if (!repos_) return;
  auto paths = ArtifactPaths(file_id);
  auto it = paths.find(kind);
  if (it == paths.end()) return;
  // The size is measured afresh, so recording after a deletion stores 0. The empty remote path
  // marks a local artifact, which RemoteVideo passes over.
  auto st =
      repos_->artifacts.RecordFileArtifact(ctx, file_id, kind, SizeOf(it->second), "", 0, 0, "");
  if (!st) {
    base::log::Warn("record artifact size",
                    {{"file", file_id}, {"kind", kind}, {"err", st.error()}});
  }
}

// Files go first and the catalogue rows last. Failed unlinks are ignored, since a file usually
// lacks some of the kinds, and the cached copies are dropped even without a catalogue.
void Service::ForgetFile(std::string_view file_id) {
  if (!IsFileID(file_id)) return;
  for (const auto& [kind, paths] : ArtifactPaths(file_id)) {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
  // Also catches files in the I-frame folder whose endings ArtifactPaths does not list.
  RemoveIFrames(file_id);
  cache_->Forget(file_id);
  if (!repos_) return;
  if (auto st = repos_->artifacts.DeleteFileArtifacts(base::Context::Background(), file_id); !st) {
    base::log::Warn("forget artifact sizes", {{"file", file_id}, {"err", st.error()}});
  }
}

void Service::ForgetDerived(std::string_view file_id) {
  if (!IsFileID(file_id)) return;
  RemoveIFrames(file_id);
  if (!repos_) return;
  // The rows are set to size 0 and not deleted, so the file's other artifacts keep their records.
  for (std::string_view kind : {kIFrames, kBIF}) {
    auto st = repos_->artifacts.RecordFileArtifact(base::Context::Background(), file_id, kind, 0,
                                                   "", 0, 0, "");
    if (!st) {
      base::log::Warn("forget derived artifact",
                      {{"file", file_id}, {"kind", kind}, {"err", st.error()}});
    }
  }
}

void Service::RemoveIFrames(std::string_view file_id) const {
  if (!IsFileID(file_id)) return;
  const std::string folder = base::path::Join({dir_, kIFrames, Shard(file_id)});
  // The dot ends the id, so "ab1" does not match "ab12.mp4".
  const std::string prefix = std::string(file_id) + ".";
  std::error_code ec;
  // Matches are collected before anything is removed, because changing a folder while iterating
  // over it can affect which entries are seen.
  std::vector<fs::path> matches;
  // A folder that does not exist sets ec, so the loop ends at once and nothing is removed.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) matches.push_back(it->path());
  }
  for (const auto& p : matches) fs::remove(p, ec);
}

std::string Service::CodecPath(std::string_view file_id, std::string_view codec) const {
  return base::path::Join({dir_, Shard(file_id), PreviewName(file_id, codec)});
}

std::optional<std::string> Service::RemoteVideo(const base::Context& ctx, std::string_view file_id,
                                                std::string_view kind) {
  if (!repos_ || !IsFileID(file_id)) return std::nullopt;
  auto rec = repos_->artifacts.FileArtifact(ctx, file_id, kind);
  // A record without a remote path or without bytes describes no farm copy, and the caller then
  // tries the preview folder.
  if (!rec || rec->remote_path.empty() || rec->bytes <= 0) return std::nullopt;
  // The share copy is read only from the share's own folders, whether copied or served as is.
  auto source = ResolveSource(rec->remote_path, Roots());
  if (!source) {
    base::log::Warn("refuse a generated clip outside the media share",
                    {{"file", file_id}, {"kind", kind}, {"err", source.error()}});
    return std::nullopt;
  }
  auto key = SheetKey(file_id, kind, *rec);
  if (!key) return std::nullopt;
  // The resolved path is handed on here, not the recorded one, so what is copied is what was
  // checked against the roots.
  auto cached = cache_->Get(ctx, *key, *source);
  if (cached) return *cached;
  // A failed copy does not cost the viewer the video: the checked share file is returned instead.
  base::log::Warn("cache a generated clip; serving it from the share",
                  {{"file", file_id}, {"kind", kind}, {"err", cached.error()}});
  return *source;
}

bool Service::ServeHTTP(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                        std::string_view codec) {
  if (!IsFileID(file_id)) return false;
  std::string_view kind = codec == "hevc" ? kPreviewHEVC : kPreview;
  // ServeVideo returns false without writing when the path has gone, so the local preview can
  // still answer the same request.
  if (auto remote = RemoteVideo(r.Ctx(), file_id, kind); remote && ServeVideo(w, r, *remote)) {
    return true;
  }
  return ServeVideo(w, r, CodecPath(file_id, codec));
}

// False means that the response is untouched, so a caller may try another path. The header is set
// only once the file is known to exist, and before ServeFile starts the reply.
bool Service::ServeVideo(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  auto info = base::fs::Stat(path);
  if (!info || info->is_dir) return false;
  w.Headers().Set("Cache-Control", kOneDay);
  http::ServeFile(w, r, path);
  return true;
}

// Follows the order of ServeHTTP, share copy first and local file second, but opens nothing and
// does not fill the cache.
bool Service::HasCodec(std::string_view file_id, std::string_view codec) {
  if (!IsFileID(file_id)) return false;
  if (repos_) {
    auto rec = repos_->artifacts.FileArtifact(base::Context::Background(), file_id,
                                              codec == "hevc" ? kPreviewHEVC : kPreview);
    // The farm's copy counts while it is on the share; a cached copy of one that went does not.
    if (rec && !rec->remote_path.empty() && rec->bytes > 0 &&
        ResolveSource(rec->remote_path, Roots())) {
      return true;
    }
  }
  auto info = base::fs::Stat(CodecPath(file_id, codec));
  return info && !info->is_dir;
}

// Returns "" without a catalogue as well as after a failed lookup; only the failure is logged.
std::string Service::MovieFileID(const base::Context& ctx, std::string_view movie_id) {
  if (!repos_) return "";
  auto id = repos_->derived.MoviePreviewFile(ctx, movie_id);
  if (!id) {
    base::log::Warn("look up preview", {{"movie", movie_id}, {"err", id.error()}});
    return "";
  }
  return *id;
}

base::Result<preview::Status> Service::PreviewStatus(const base::Context& ctx) {
  if (!repos_) return std::unexpected(base::Error("preview status needs the catalogue"));
  auto counts = repos_->derived.PreviewCounts(ctx);
  if (!counts) return std::unexpected(counts.error());
  return preview::Status{
      .enabled = settings_ != nullptr && settings_->Current().previews.enabled,
      .total = counts->total,
      .ready = counts->ready,
      .failed = counts->failed,
      .building = counts->building,
  };
}

base::Result<int64_t> Service::Rerender(const base::Context& ctx) {
  if (!repos_) return std::unexpected(base::Error("rerender needs the catalogue"));
  auto previews = repos_->derived.MarkPreviewsStale(ctx);
  if (!previews) return std::unexpected(previews.error());
  auto clips = repos_->media_records.MarkClipsStale(ctx);
  // Called before the error check, so the index is reloaded even if marking the clips failed. The
  // previews marked earlier stay stale in that case.
  ForgetClips();
  if (!clips) return std::unexpected(clips.error());
  return *previews + *clips;
}

std::string Service::ClipPath(std::string_view file_id, std::string_view codec,
                              std::string_view kind) const {
  // Mind the order: this method takes codec before kind, while ClipName takes kind before codec.
  // Both are strings, so a swap would compile.
  return base::path::Join({dir_, Shard(file_id), ClipName(file_id, kind, codec)});
}

bool Service::ClipExists(std::string_view file_id, std::string_view codec,
                         std::string_view kind) const {
  std::error_code ec;
  return fs::is_regular_file(ClipPath(file_id, codec, kind), ec);
}

// Used with a mirror, where only copies already in the preview folder count. An owner whose hover
// clip is absent is dropped whole, even if its spotlight clip exists.
store::ClipIndex Service::Mirrored(const store::ClipIndex& index) const {
  auto filter = [&](const std::map<std::string, store::ClipFile>& in) {
    std::map<std::string, store::ClipFile> out;
    for (const auto& [owner, clip] : in) {
      const std::string& id = clip.file_id;
      if (id.size() < 2 || !ClipExists(id, "", "")) continue;
      out[owner] = store::ClipFile{
          .file_id = id,
          .hevc = clip.hevc && ClipExists(id, "hevc", ""),
          .spotlight = clip.spotlight && ClipExists(id, "", "spotlight"),
          .spotlight_hevc = clip.spotlight_hevc && ClipExists(id, "hevc", "spotlight"),
      };
    }
    return out;
  };
  return {filter(index.movies), filter(index.shows), filter(index.episodes)};
}

// Needs repos_, which Clips has checked before calling. Records are fetched per kind for all ids
// at once, so the number of queries stays at four however many clips there are.
base::Result<store::ClipIndex> Service::Playable(const base::Context& ctx,
                                                 const store::ClipIndex& index) {
  std::vector<std::string> ids;
  for (const auto* clips : {&index.movies, &index.shows, &index.episodes}) {
    for (const auto& [owner, clip] : *clips) ids.push_back(clip.file_id);
  }
  std::ranges::sort(ids);
  // unique only drops neighbours, hence the sort before it: a, b, a becomes a, a, b and then a, b.
  // One file can be listed under several owners.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string_view, std::map<std::string, store::ArtifactRecord>> records;
  for (std::string_view kind : {kHover, kHoverHEVC, kSpotlight, kSpotlightHEVC}) {
    auto got = repos_->artifacts.FileArtifactsOf(ctx, kind, ids);
    // One failed query gives up the whole check; Clips then keeps the unchecked rows.
    if (!got) return std::unexpected(got.error());
    records[kind] = std::move(*got);
  }
  // Read once for the pass, so every clip is judged against the same roots.
  const std::vector<std::string> roots = Roots();
  // As ServeClip finds it: the farm's copy on the share, else the preview folder's.
  auto there = [&](const std::string& id, std::string_view kind, std::string_view codec,
                   std::string_view clip_kind) {
    const auto& of_kind = records[kind];
    if (auto it = of_kind.find(id); it != of_kind.end() && !it->second.remote_path.empty() &&
                                    it->second.bytes > 0 &&
                                    ResolveSource(it->second.remote_path, roots)) {
      return true;
    }
    return ClipExists(id, codec, clip_kind);
  };
  auto filter = [&](const std::map<std::string, store::ClipFile>& in) {
    std::map<std::string, store::ClipFile> out;
    for (const auto& [owner, clip] : in) {
      const std::string& id = clip.file_id;
      if (!IsFileID(id) || !there(id, kHover, "", "")) continue;
      // A variant is kept only if the catalogue lists it and its file can be found. A missing
      // variant clears its own flag; a missing hover clip drops the entry.
      out[owner] = store::ClipFile{
          .file_id = id,
          .hevc = clip.hevc && there(id, kHoverHEVC, "hevc", ""),
          .spotlight = clip.spotlight && there(id, kSpotlight, "", "spotlight"),
          .spotlight_hevc = clip.spotlight_hevc && there(id, kSpotlightHEVC, "hevc", "spotlight"),
      };
    }
    return out;
  };
  return store::ClipIndex{filter(index.movies), filter(index.shows), filter(index.episodes)};
}

// The lock is held while loading, so callers that arrive meanwhile wait and reuse the result. mu_
// is taken inside it through Mirror and Roots, so code holding mu_ must not ask for clip_mu_.
store::ClipIndex Service::Clips(const base::Context& ctx) {
  std::lock_guard lock(clip_mu_);
  const base::Time now = now_();
  // An index loaded at second 100 is reused at 159 and loaded again at 160. A zero time marks an
  // index that was forgotten.
  if (clips_ && clips_at_ != base::Time{} && now - clips_at_ < kClipIndexAge) return *clips_;
  if (!repos_) return clips_.value_or(store::ClipIndex{});
  auto loaded = repos_->media_records.Clips(ctx);
  if (!loaded) {
    base::log::Warn("load hover clips", {{"err", loaded.error()}});
    // The last good index is returned and clips_at_ stays as it was, so the next call tries the
    // catalogue again.
    return clips_.value_or(store::ClipIndex{});
  }
  if (!Mirror().empty()) {
    clips_ = Mirrored(*loaded);
  } else if (auto playable = Playable(ctx, *loaded)) {
    clips_ = std::move(*playable);
  } else {
    // The catalogue's rows as they are, rather than no clips at all.
    base::log::Warn("check hover clips", {{"err", playable.error()}});
    clips_ = std::move(*loaded);
  }
  // Set for the unchecked rows too, so a failed check is not repeated on every call but once the
  // index ages out.
  clips_at_ = now;
  return *clips_;
}

void Service::ForgetClips() {
  std::lock_guard lock(clip_mu_);
  // Only the time is cleared. The old index stays as the fallback should the next load fail.
  clips_at_ = base::Time{};
}

void Service::Warm(const std::vector<std::string>& file_ids) {
  if (!repos_ || file_ids.empty()) return;
  // The ids are copied into the job because it may still run after the caller's vector is gone.
  warming_.Go([this, ids = file_ids] {
    const auto bg = base::Context::Background();
    for (const auto& id : ids) {
      for (std::string_view kind : {kTrickplay, kChapters}) {
        // This leaves only the inner loop; the remaining ids each stop here at once, so the job
        // still ends quickly.
        if (stopping_) break;
        auto rec = repos_->artifacts.FileArtifact(bg, id, kind);
        if (!rec || rec->remote_path.empty()) continue;
        auto key = SheetKey(id, kind, *rec);
        if (!key) continue;
        // A sheet that fails to warm is logged and the job goes on with the next one.
        if (auto st = cache_->Warm(*key, rec->remote_path); !st) {
          base::log::Debug("warm sheet", {{"file", id}, {"kind", kind}, {"err", st.error()}});
        }
      }
    }
  });
}

}  // namespace kavrin::preview
