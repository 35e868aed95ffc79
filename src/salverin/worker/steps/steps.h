// The farm worker's analysis steps that look at one media file: trick-play and chapter-card sprite
// sheets, the probe, a still frame, letterbox detection and the source-health scan.
//
// The sheet steps grab small JPEG frames with ffmpeg (several at a time, each its own process),
// tile them into one picture in the step's scratch folder and publish that folder into the
// output store. Every command they start waits while a viewer watches on this host or the
// submitting client is paused, and reports movement to the share watchdog when it ends.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/catalogue/params.h"
#include "media/crop/crop.h"
#include "media/ffexec/ffexec.h"
#include "media/probe/probe.h"
#include "media/sheet/sheet.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/job/job.h"

namespace salverin::worker::steps {

// The probe of one file: (context, ffprobe, path).
using ProbeFunc = std::function<base::Result<::salverin::media::probe::MediaInfo>(
    const base::Context&, const std::string&, const std::string&)>;
// The chapters of one file: (context, ffprobe, path).
using ChaptersFunc = std::function<base::Result<std::vector<catalogue::Chapter>>(
    const base::Context&, const std::string&, const std::string&)>;

// The file's probe under a 30-second limit.
base::Result<::salverin::media::probe::MediaInfo> ProbeMedia(const base::Context& ctx,
                                                             const std::string& ffprobe,
                                                             const std::string& path);

// A probe that answers for path from the probe the farm stored for that file (handed:
// {"size", "mtime" in Unix seconds, "media_info"}, as the coordinator hands it with a claim) while
// the file still has that size and modification time; any other path, a changed or unreadable
// file, or a missing or unreadable copy goes to fallback.
ProbeFunc StoredProbe(const nlohmann::json& handed, const std::string& path, ProbeFunc fallback);

// The file's probe and the JSON it came from, with the chapters listed, under the same limit.
base::Result<::salverin::media::probe::WithChapters> ProbeMediaWithChapters(
    const base::Context& ctx, const std::string& ffprobe, const std::string& path);

// What this worker has read of a file while the file stays the same (path, size, modification
// time and inode): its chapters, where its video ends and its letterbox, so that the steps that
// follow on the same file start no second ffprobe or crop detection for them. Bounded (kept
// entries, 8192 by default); the oldest entries go first. Kept in a file as well (KeepIn), a
// restarted worker knows what it read before the restart.
class FileFacts {
 public:
  using CropFound = base::Result<std::optional<::salverin::media::crop::Rect>>;

  explicit FileFacts(size_t kept = 8192);
  ~FileFacts();
  FileFacts(const FileFacts&) = delete;
  FileFacts& operator=(const FileFacts&) = delete;

  // The file's identity now; none when it cannot be read.
  static std::optional<std::string> KeyOf(const std::string& path);
  // Reads the facts an earlier worker kept in the file at path (a missing file, unreadable lines
  // and a torn last line count as none), writes them back bounded, then adds every new fact to
  // it. A file that cannot be written keeps the facts in memory only. Called once, at start.
  void KeepIn(const std::string& path);
  void SetChapters(const std::string& key, std::vector<catalogue::Chapter> chapters);
  std::optional<std::vector<catalogue::Chapter>> Chapters(const std::string& key) const;
  void SetVideoEnd(const std::string& key, double end_s);
  std::optional<double> VideoEnd(const std::string& key) const;
  // The file's letterbox as detect finds it, detected once: a step that asks while another step
  // detects waits for that answer (or for its own context to end). An answer, or too few frames
  // to tell, is kept; any other failure is not, and the next step detects again.
  CropFound Crop(const base::Context& ctx, const std::string& key,
                 const std::function<CropFound()>& detect);

 private:
  struct Entry;
  Entry& At(const std::string& key);
  std::shared_ptr<Entry> Shared(const std::string& key);
  const Entry* Find(const std::string& key) const;
  // Adds one fact's line to the kept file (mu_ held), writing the file anew from memory once it
  // holds four times the kept entries' lines.
  void Append(const nlohmann::json& line);
  void Rewrite();

  const size_t kept_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::deque<std::string> order_;
  std::string path_;  // the kept file; empty: memory only
  int fd_ = -1;       // open for appending
  size_t lines_ = 0;  // lines in the kept file
};
// The worker's one set of file facts.
FileFacts& Facts();

// A letterbox answer known without detecting it: the crop, or none for no bars.
using KnownLetterbox = std::optional<std::optional<::salverin::media::crop::Rect>>;

// The letterbox answer the coordinator handed with a claim (handed "letterbox": {"crop": a
// rectangle or null, "width", "height"}, beside the stored probe's "size" and "mtime"), for the
// file at path while it keeps that size and modification time and its picture is width x height;
// a rectangle must be a plausible picture area of that frame. None otherwise.
KnownLetterbox HandedCrop(const nlohmann::json& handed, const std::string& path, int width,
                          int height);

// crop::DetectWithin on the file at path, answered from the worker's file facts while the file
// is unchanged; a known answer is taken as the file's without detecting (unless the facts hold
// one already).
FileFacts::CropFound KnownCrop(const base::Context& ctx, const std::string& ffmpeg,
                               const std::string& path, int width, int height, double duration_s,
                               const ::salverin::media::crop::RunFunc& run,
                               const KnownLetterbox& known = std::nullopt);

// ReadChapters, answered from the worker's file facts while the file is unchanged.
base::Result<std::vector<catalogue::Chapter>> KnownChapters(const base::Context& ctx,
                                                            const std::string& ffprobe,
                                                            const std::string& path);

// The file's chapters as ffprobe lists them, under a 30-second limit, unfiltered and unsorted.
base::Result<std::vector<catalogue::Chapter>> ReadChapters(const base::Context& ctx,
                                                           const std::string& ffprobe,
                                                           const std::string& path);
// ffprobe's "-show_chapters" JSON; unreadable times count as 0.
base::Result<std::vector<catalogue::Chapter>> ParseChapters(std::string_view output);

// The chapters of a file worth a card: those that end after they start, times rounded to the
// millisecond, titles trimmed.
std::vector<::salverin::media::sheet::Chapter> OwnChapters(
    const std::vector<catalogue::Chapter>& chapters);

// A source ready for frame grabs.
struct Source {
  std::string path;
  double duration_s = 0;  // the usable length
  bool hdr = false;       // PQ or HLG transfer
  std::string matrix;     // the video's colour space
  std::optional<::salverin::media::crop::Rect> area;
  bool crop_detected = false;  // the letterbox check ran and could tell
  int width = 0;
  int height = 0;
  std::string codec;
  std::optional<int> audio;  // stream index of the chosen audio stream
  // A PQ picture's brightest light from its HDR10 light levels, in units of 100 cd/m²
  // (probe::Stream::HDR10Peak); 0: not known or not PQ.
  double peak = 0;
};

// The ffmpeg arguments of one sheet frame on standard output.
std::vector<std::string> GrabArgs(int width, bool keyframes_only, bool simd, double at_s,
                                  const Source& src);
// The ffmpeg arguments of one still frame (quality 3, accurate seeking) on standard output.
std::vector<std::string> StillArgs(const std::string& path, int width, bool hdr, bool simd,
                                   double at_s);

// Refuses, as invalid parameters, a sheet of count tiles of tile_w x tile_h in columns whose
// sides would pass 65535 pixels or whose area would pass 64 million pixels.
base::Status CheckSheetSize(std::string_view op, int tile_w, int tile_h, int columns, int count);

// Tiles the pictures, encodes the sheet and writes it to dir/name through a ".part" twin.
base::Result<::salverin::media::sheet::Sprite> WriteSheet(
    const std::string& dir, const std::string& name,
    const std::vector<std::optional<::salverin::media::sheet::Image>>& pictures, int columns);

// The CPU niceness of the ffmpeg runs of derived media: on a busy machine they take what the
// farm's encodes, the runs' own checks and the viewers' streams leave.
inline constexpr int kDerivedNice = 19;
// The CPU niceness of a run's checks of its finished encode (verify and score): on a busy
// machine they take mostly what the encodes of the next films leave, so that those run as fast
// as they would alone, and still go before derived media. With no encode running they take the
// CPU whole.
inline constexpr int kCheckNice = 15;
// Gives a started run of derived media that niceness, before it reads its input, so that the
// threads it starts take it too. A niceness that cannot be set leaves the run as it is.
void AsDerived(const ::salverin::media::ffexec::Cmd& cmd);

// The toolbox of one analysis step: tools, readers, holds, progress, scratch folder and the
// worker's identity. A plain value; copies share the functions.
struct SheetEnv {
  std::string ffmpeg;
  std::string ffprobe;
  bool simd = false;  // tone-map with the vectorised filter
  ProbeFunc probe;
  ChaptersFunc chapters;
  std::function<bool()> held;         // grabs must wait now; absent: never
  std::function<void(bool)> on_hold;  // told true when a wait begins, false when it ends
  std::function<void(const nlohmann::json&)> progress;
  base::Duration poll{};  // how often a held wait looks again; 0 or less: 1 s
  std::string scratch;
  std::string worker_id;
  // The letterbox answer known for the file at path with a picture of width x height; absent:
  // none is known, and the letterbox is detected.
  std::function<KnownLetterbox(const std::string& path, int width, int height)> known_crop;

  // The known letterbox answer of the file, if any.
  KnownLetterbox KnownCropOf(const std::string& path, int width, int height) const;

  // Returns once no hold applies, or the context's error.
  base::Status Wait(const base::Context& ctx) const;
  // Waits for holds, then runs the command to its end at the niceness of derived media (its
  // standard output into out when given) and marks movement on the step's share watch.
  base::Status Run(const base::Context& ctx, ::salverin::media::ffexec::Cmd& cmd,
                   std::string* out = nullptr) const;
  void Progress(const nlohmann::json& p) const;

  // Probes the file, finds its usable length, audio stream and, when asked, its letterbox.
  base::Result<Source> Prepare(const base::Context& ctx, std::string_view op,
                               const std::string& path, const catalogue::SheetParams& p) const;
  // The seconds of video the file plays, from its first and last packets; 0 when unknown.
  double PlayableEnd(const base::Context& ctx, const std::string& path) const;
  // One frame at at_s, scaled to width.
  base::Result<::salverin::media::sheet::Image> Frame(const base::Context& ctx, int width,
                                                      bool keyframes_only, double at_s,
                                                      const Source& src) const;
  // Frame with fallbacks: accurate seeking, then the very first frame for an early time.
  base::Result<::salverin::media::sheet::Image> Grab(const base::Context& ctx, int width,
                                                     bool keyframes_only, double at_s,
                                                     const Source& src) const;
  // Frames at every time, concurrency at once. Up to a quarter may fail (their slots stay
  // empty); on_frame gets the number done every 10 frames and at the last.
  base::Result<std::vector<std::optional<::salverin::media::sheet::Image>>> GrabAll(
      const base::Context& ctx, const std::vector<double>& times, int width, bool keyframes_only,
      int concurrency, const std::function<void(int)>& on_frame, const Source& src) const;
};

// Checks a step's parameters against version 1 of the operation (keys it does not declare are
// dropped first) and decodes them into out. Refusals are the catalogue's; decoding failures
// "<op>: params: ...".
base::Result<nlohmann::json> DeclaredParams(std::string_view op, const nlohmann::json& params);
template <typename T>
base::Status StepParams(std::string_view op, const nlohmann::json& params, T& out) {
  auto kept = DeclaredParams(op, params);
  if (!kept) return kept.error();
  if (auto st = catalogue::Decode(*kept, out); !st) {
    return base::Wrap(st.error(), std::string(op) + ": params");
  }
  return base::Ok();
}

// The steps. Each returns the step's result object.
base::Result<nlohmann::json> Trickplay(const base::Context& ctx, const std::string& src,
                                       const std::string& dst, const nlohmann::json& params,
                                       const SheetEnv& env);
base::Result<nlohmann::json> ChapterCards(const base::Context& ctx, const std::string& src,
                                          const std::string& dst, const nlohmann::json& params,
                                          const SheetEnv& env);
base::Result<nlohmann::json> ProbeStep(const base::Context& ctx, const std::string& ffprobe,
                                       const client::Job& job);
base::Result<nlohmann::json> FrameStill(const base::Context& ctx, const std::string& ffmpeg,
                                        const std::string& ffprobe, bool simd,
                                        const ProbeFunc& probe, const client::Job& job);
base::Result<nlohmann::json> CropDetect(const base::Context& ctx, const std::string& src,
                                        const nlohmann::json& params, const SheetEnv& env);
base::Result<nlohmann::json> SourceHealth(const base::Context& ctx, const std::string& ffprobe,
                                          const client::Job& job);

// The environment the runner gives one step: its tools, the holds of this host (a fresh
// playback marker, a paused client), progress to the coordinator and the step's scratch folder.
SheetEnv EnvFor(job::Runner& runner, const client::Job& job);

// Plugs the steps of this package into the runner's step table.
void Register(job::Runner& runner);

}  // namespace salverin::worker::steps
