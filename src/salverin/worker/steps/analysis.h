// The farm worker's analysis steps that find what players offer to skip, turn subtitle streams
// into SRT files and make preview clips: audio fingerprints of a file's opening and closing
// minutes, the intro or credits shared by a season's episodes, end credits seen in a trick-play
// sheet, text subtitles extracted in one read, picture subtitles read with tesseract, and a short
// highlight clip of the best moments of a video.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/catalogue/params.h"
#include "media/catalogue/store.h"
#include "media/crop/crop.h"
#include "media/highlight/highlight.h"
#include "media/hwaccel/hwaccel.h"
#include "media/probe/probe.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

// ---- fingerprints, intro and credits ----

// The sample rate of the fingerprinted audio.
inline constexpr int kFingerprintRate = 11025;

// Fingerprints length_s seconds from start_s of one audio stream into out (raw 32-bit values,
// little-endian, nothing else).
base::Result<catalogue::FingerprintWindow> Fingerprint(const base::Context& ctx,
                                                       const SheetEnv& env,
                                                       const std::string& media, int stream,
                                                       const std::string& out, double start_s,
                                                       double length_s);

base::Result<nlohmann::json> AudioFingerprint(const base::Context& ctx, const std::string& src,
                                              const std::string& dst, const nlohmann::json& params,
                                              const SheetEnv& env);
// roots: the folders the episodes' fingerprint files must lie in (media and output roots).
base::Result<nlohmann::json> IntroMatch(const base::Context& ctx, const nlohmann::json& params,
                                        const std::vector<std::string>& roots, const SheetEnv& env);
// src is the trick-play sheet.
base::Result<nlohmann::json> CreditsVisual(const base::Context& ctx, const std::string& src,
                                           const nlohmann::json& params, const SheetEnv& env);

// ---- subtitles ----

// The error of a read that stopped moving.
inline const base::Sentinel ErrNothingMoved{"nothing moved"};

// Watches one long read: when Touch has not been called for the limit, the watch's context is
// cancelled and Stalled names the cause. Stopped by Stop or the destructor.
class StallWatch {
 public:
  StallWatch(const base::Context& ctx, base::Duration limit);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  const base::Context& Ctx() const { return ctx_; }
  void Touch();
  void Stop();
  // "nothing moved for <limit>" when the watch ended the read and step is still alive.
  std::optional<base::Error> Stalled(const base::Context& step) const;

 private:
  StallWatch(std::pair<base::Context, base::CancelFunc> derived, base::Duration limit);
  void Watch();

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Duration limit_;
  std::atomic<int64_t> last_;  // steady nanoseconds of the last progress
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;              // guarded by mu_
  std::optional<base::Error> cause_;  // guarded by mu_
  std::thread watcher_;
};

// The bytes of an SRT file and its number of cues (lines holding " --> ").
struct SRTStats {
  int64_t bytes = 0;
  int cues = 0;
};
base::Result<SRTStats> ReadSRTStats(const std::string& path);

// The toolbox of the subtitle steps.
struct SubtitleEnv {
  std::string ffmpeg;
  std::string ffprobe;
  std::string tesseract;  // empty: this worker reads no picture subtitles
  ProbeFunc probe;
  std::function<void(const nlohmann::json&)> progress;
  std::string scratch;
  std::string worker_id;
  base::Duration stall_limit{};  // 0 or less: 10 minutes

  base::Duration StallLimit() const;
  void Progress(const nlohmann::json& p) const;
  // Reads the whole source once with ffmpeg and args (outputs included), copying one audio (else
  // video) stream to a null output, reporting progress under label; stopped when nothing moves
  // for the stall limit.
  base::Status ReadSource(const base::Context& ctx, const ::salverin::media::probe::MediaInfo& info,
                          std::string_view label, std::vector<std::string> args) const;
};

base::Result<nlohmann::json> SubtitleExtract(const base::Context& ctx, const std::string& src,
                                             const std::string& dst, const nlohmann::json& params,
                                             const SubtitleEnv& env);
base::Result<nlohmann::json> SubtitleOCR(const base::Context& ctx, const std::string& src,
                                         const std::string& dst, const nlohmann::json& params,
                                         const SubtitleEnv& env);

SubtitleEnv SubtitleEnvFor(job::Runner& runner, const client::Job& job);

// ---- preview clips ----

inline const base::Sentinel ErrShortDecode{
    "the source decoded to far less than the clip asked for"};
inline const base::Sentinel ErrDamagedFrames{
    "the source's frames are too damaged for any filter to take"};

// The analysis environment plus the VAAPI render node the clip may use.
struct ClipEnv {
  SheetEnv sheet;
  std::optional<::salverin::media::hwaccel::Device> gpu;
};

// One chosen moment of the clip.
struct ClipMoment {
  ::salverin::media::highlight::Pick pick;
  std::optional<::salverin::media::crop::Rect> crop;
};
void to_json(nlohmann::json& j, const ClipMoment& m);

// Collects a process's standard output up to a limit; beyond it, marks itself over and drops
// what comes.
struct LimitedBuffer {
  std::string data;
  size_t limit = 0;
  bool over = false;
  size_t Write(std::string_view chunk);
};

// Little-endian 16-bit samples of a PCM file; none for an empty path, a read error or a file of
// fewer than 2 bytes.
std::vector<int16_t> ReadPCM(const std::string& path);

// The render node to decode codec on: the node's path when it is usable and lists the codec
// among its decoders (or lists none, or the codec is unknown), else empty.
std::string DecodeDevice(const ClipEnv& env, std::string_view codec);

// Samples every window (at most 3 at once); more than half failing is an error.
base::Status SampleWindows(const base::Context& ctx, const ClipEnv& env, const Source& src,
                           const catalogue::PreviewClipParams& p, const std::string& dir,
                           std::vector<::salverin::media::highlight::Window>& windows);

// Renders the moments at height into dir; the files made, with roles role and hevc_role.
base::Result<std::vector<catalogue::File>> RenderClip(
    const base::Context& ctx, const std::vector<ClipMoment>& moments, int height,
    const std::string& dir, const ClipEnv& env, const Source& src,
    const catalogue::PreviewClipParams& p, std::string_view role, std::string_view hevc_role);

base::Result<nlohmann::json> PreviewClip(const base::Context& ctx, const std::string& src,
                                         const std::string& dst, const nlohmann::json& params,
                                         const ClipEnv& env);

ClipEnv ClipEnvFor(job::Runner& runner, const client::Job& job);

// Plugs the steps above into the runner's step table.
void RegisterAnalysis(job::Runner& runner);

}  // namespace salverin::worker::steps
