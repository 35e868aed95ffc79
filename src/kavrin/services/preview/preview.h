// The preview service: owns every derived media file the server keeps for a media file (preview
// clips, hover and spotlight clips, trick-play and chapter sheets, the BIF and I-frame files),
// finds each one either through its artifact record (a farm-made copy on the media share, served
// through the local copy cache) or in its own preview folder, serves preview clips, keeps the
// catalogue's artifact sizes current and forgets a file's derived media.
//
// Layout of the preview folder, <xx> being the first two characters of the file id:
//   <xx>/<id>.mp4, <xx>/<id>.hevc.mp4                  preview clips (H.264, HEVC)
//   <xx>/<id>.clip[.spot][.hevc].mp4                   hover and spotlight clips
//   trickplay/<xx>/<id>.jpg, chapters/<xx>/<id>.jpg    sprite sheets
//   iframes/<xx>/<id>.{mp4,m3u8,inf,bif}               I-frame track, playlist, template, BIF
//   store/                                             the local copy cache
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/services/preview/cache.h"
#include "kavrin/services/preview/trickplay.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::preview {

// The preview state of the library.
struct Status {
  bool enabled = false;
  int64_t total = 0;
  int64_t ready = 0;
  int64_t failed = 0;
  int64_t building = 0;
};
void to_json(nlohmann::json& j, const Status& s);

// The progress document of a background job, as its heartbeats write it.
struct JobProgress {
  std::string stage;  // left out when empty
  int64_t done = 0;
  int64_t total = 0;
  std::string detail;  // left out when empty
  double speed = 0;    // left out when 0
  double fps = 0;      // left out when 0
  bool waiting = false;
  bool paused = false;
};
void to_json(nlohmann::json& j, const JobProgress& p);
void from_json(const nlohmann::json& j, JobProgress& p);

// The artifact kinds, as the catalogue's artifact records name them.
inline constexpr std::string_view kPreview = "preview";
inline constexpr std::string_view kPreviewHEVC = "preview_hevc";
inline constexpr std::string_view kHover = "hover";
inline constexpr std::string_view kHoverHEVC = "hover_hevc";
inline constexpr std::string_view kSpotlight = "spotlight";
inline constexpr std::string_view kSpotlightHEVC = "spotlight_hevc";
inline constexpr std::string_view kTrickplay = "trickplay";
inline constexpr std::string_view kChapters = "chapters";
inline constexpr std::string_view kIFrames = "iframes";
inline constexpr std::string_view kBIF = "bif";

// The repositories the service reads and writes.
struct Repos {
  store::Artifacts artifacts;
  store::Derived derived;
  store::MediaRecords media_records;
  // The analyses of the files (chapters and sheet geometry); without it no file has one.
  std::optional<store::Titles> titles;
};

class Service {
 public:
  // Creates the preview folder (mode 0755) and the cache in its "store" folder, which is indexed
  // and trimmed at once. repos may be absent and settings null; the repositories' database and
  // the settings must outlive the service; without
  // settings the cache keeps its default budget and deadline. Members set in cache_opts are used
  // as given (the roots always come from SetShareRoots); its clock is the service's too.
  static base::Result<std::unique_ptr<Service>> New(std::string dir, std::optional<Repos> repos,
                                                    settings::Service* settings,
                                                    CacheOptions cache_opts = {});
  // Waits for the warming task.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The folders a farm-made artifact may be read from (the share's folder as the server sees
  // it, the libraries' output folders). A remote path elsewhere is neither copied nor served.
  void SetShareRoots(std::function<std::vector<std::string>()> roots);
  // The clip mirror's base URL; trailing "/" removed.
  void SetMirror(std::string_view url);
  std::string Mirror() const;

  const std::string& Dir() const { return dir_; }
  Cache& SheetCache() { return *cache_; }
  preview::CacheStats SheetCacheStats() const { return cache_->Stats(); }

  // Kind → local paths of every kind; empty for an id that is not a file id.
  std::map<std::string, std::vector<std::string>, std::less<>> ArtifactPaths(
      std::string_view file_id) const;
  // Kind → bytes of the local files of that kind, kinds with none left out.
  std::map<std::string, int64_t> ArtifactSizes(std::string_view file_id) const;
  // Writes the local size of one built kind into the catalogue (0 deletes its record).
  void RecordArtifact(const base::Context& ctx, std::string_view file_id, std::string_view kind);
  // Drops every derived file and artifact record of the file.
  void ForgetFile(std::string_view file_id);
  // Drops the BIF and I-frame files of the file and their records.
  void ForgetDerived(std::string_view file_id);

  // Serves the preview clip ("hevc" codec: the HEVC copy) with byte ranges and conditional
  // requests; false, with nothing written, when there is none (the caller answers 404).
  bool ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                 std::string_view codec);
  // Where to serve a farm-made video of that kind from: the cached copy, or the share copy
  // itself when the cache cannot have it in time; none without a usable record.
  std::optional<std::string> RemoteVideo(const base::Context& ctx, std::string_view file_id,
                                         std::string_view kind);
  // The local preview path of the codec.
  std::string CodecPath(std::string_view file_id, std::string_view codec) const;
  // Whether a preview clip of that codec exists and can be served: a farm-made one must still be
  // on the share, within its folders.
  bool HasCodec(std::string_view file_id, std::string_view codec);
  // The file whose preview stands for the film; empty when none.
  std::string MovieFileID(const base::Context& ctx, std::string_view movie_id);
  base::Result<preview::Status> PreviewStatus(const base::Context& ctx);
  // Marks every ready preview and hover clip stale; how many.
  base::Result<int64_t> Rerender(const base::Context& ctx);

  // The hover-clip index (film, series and episode maps), loaded from the catalogue at most once
  // a minute, sooner after ForgetClips. A failing load is logged and the last index (or an empty
  // one) is served instead. Only clips that can be served are listed: an entry needs its H.264
  // hover clip (on the share within its folders, or in the preview folder; with a mirror, in the
  // preview folder), and each further variant counts only when present.
  store::ClipIndex Clips(const base::Context& ctx);
  // Has the next Clips call reload; the current index stays as the fallback of a failed load.
  void ForgetClips();
  // Serves one hover or spotlight clip (codec "hevc" or H.264, kind "spotlight" or hover). With a
  // mirror the clip is published first and the player sent to the mirror's copy with 302. False,
  // with nothing written, when there is no such clip (the caller answers 404).
  bool ServeClip(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                 std::string_view codec, std::string_view kind);
  // Publishes every ready clip into the preview folder at once and then every minute, until ctx
  // ends; returns at once without a mirror or a catalogue.
  void RunMirror(const base::Context& ctx);
  // One publishing pass over the catalogue's clips; the number of files copied.
  int64_t PublishClips(const base::Context& ctx);
  // Copies one farm-made clip from the media share into the preview folder unless the copy there
  // is already as large and as new; whether a file was copied.
  bool PublishClip(const base::Context& ctx, std::string_view file_id, std::string_view codec,
                   std::string_view kind);

  // Prefetches the trick-play and chapter sheets of the files into the cache, in the background,
  // one after the other.
  void Warm(const std::vector<std::string>& file_ids);

  // ---- sprite sheets, BIF and I-frame trick-play ----

  // The local path of the file's sheet of that kind ("trickplay" or "chapters") ready to send:
  // the cached copy of a farm-made sheet, else the sheet in the preview folder. A kind or id
  // that has no sheet gives base::fs::ErrNotExist.
  base::Result<std::string> SheetPath(const base::Context& ctx, std::string_view file_id,
                                      std::string_view kind);
  // Whether the file has a sheet of that kind: a recorded size, else a local sheet.
  bool HasSheet(const base::Context& ctx, std::string_view kind, std::string_view file_id);
  bool HasImage(std::string_view kind, std::string_view file_id) const;
  // The reply for a sheet that cannot be sent: 404 for one that does not exist, else 503 with
  // "Retry-After: 2" (still being copied, or the copy failed).
  static void WriteSheetError(base::http::ResponseWriter& w, const base::Error& err);
  // The file's ready analysis, its sheets left out when they cannot be served; none without one.
  std::optional<StoredAnalysis> Analysis(const base::Context& ctx, std::string_view file_id);
  // Serves a sheet of that kind with a one-day public cache lifetime.
  void ServeImage(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                  std::string_view kind);
  // Serves the file's BIF, built from the trick-play sheet first when it is older than the sheet.
  void ServeBIF(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id);
  // The master playlist's I-frame stream line for the file, naming uri; empty while there is no
  // fresh I-frame track, in which case a background build is started when none runs yet.
  std::string IFrameStream(const base::Context& ctx, std::string_view file_id,
                           std::string_view uri);
  // Serves "iframes.m3u8" or "iframes.mp4" of a fresh I-frame track; builds nothing.
  void ServeIFrames(base::http::ResponseWriter& w, base::http::Request& r, std::string_view file_id,
                    std::string_view name);
  // Waits for the I-frame builds under way.
  void WaitBuilds();

 private:
  Service(std::string dir, std::optional<Repos> repos, settings::Service* settings,
          base::NowFunc now);
  std::vector<std::string> Roots() const;
  // False, with nothing written, when path is not a file.
  bool ServeVideo(base::http::ResponseWriter& w, base::http::Request& r, const std::string& path);
  void RemoveIFrames(std::string_view file_id) const;
  // The local path of a clip variant: codec "hevc" or H.264, kind "spotlight" or hover.
  std::string ClipPath(std::string_view file_id, std::string_view codec,
                       std::string_view kind) const;
  bool ClipExists(std::string_view file_id, std::string_view codec, std::string_view kind) const;
  store::ClipIndex Mirrored(const store::ClipIndex& index) const;
  // The entries of the index whose clips can be served, each variant only when it can be.
  base::Result<store::ClipIndex> Playable(const base::Context& ctx, const store::ClipIndex& index);
  // The trick-play files of a file in iframes/<xx>: "<id>" followed by the extension.
  std::string IFramesPath(std::string_view file_id, std::string_view ext) const;
  bool BIFFresh(const std::string& file_id, const std::string& sheet) const;
  bool IFramesFresh(const std::string& file_id, const std::string& sheet) const;
  base::Status BuildBIF(const std::string& file_id, const std::string& sheet,
                        const salverin::media::sheet::Sprite& geometry);
  void BuildIFramesAsync(const std::string& file_id, const std::string& sheet,
                         const salverin::media::sheet::Sprite& geometry);
  base::Status BuildIFrames(const std::string& file_id, const std::string& sheet,
                            const salverin::media::sheet::Sprite& geometry);

  const std::string dir_;
  std::optional<Repos> repos_;
  settings::Service* const settings_;
  const base::NowFunc now_;
  std::unique_ptr<Cache> cache_;

  mutable std::mutex mu_;
  std::string mirror_;                               // guarded by mu_
  std::function<std::vector<std::string>()> roots_;  // guarded by mu_

  // Held through a load, so that concurrent callers wait for the one load instead of each
  // querying the catalogue.
  std::mutex clip_mu_;
  std::optional<store::ClipIndex> clips_;  // guarded by clip_mu_
  base::Time clips_at_;                    // guarded by clip_mu_; the zero time means reload

  std::atomic<bool> stopping_{false};
  base::Tasks warming_;

  // The files whose I-frame track is being built, one build per file at a time.
  std::mutex build_mu_;
  std::set<std::string, std::less<>> building_;  // guarded by build_mu_
  base::Tasks builds_;
};

}  // namespace kavrin::preview
