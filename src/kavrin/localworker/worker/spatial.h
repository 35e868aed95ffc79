// The spatial-audio pipeline of one run: a demux ffmpeg that copies the video and the
// object-audio stream out of the source, the renderer that turns the object audio into 12
// channels of PCM, and a packaging ffmpeg that writes the run folder. The worker relays the
// video and the PCM to the packager through buffers of its own, reads the renderer's log for
// its start time and its errors, and ties the three lives together: when one process fails,
// all are killed.
//
// The renderer, as the pipeline uses it: no arguments; a Matroska stream holding the
// object-audio track on its standard input; interleaved f32le PCM, 48000 Hz, 12 channels on
// its standard output (bed FL FR FC LFE SL SR BL BR, then heights FL FR BL BR); text lines on
// its standard error, of which "start=<seconds>" gives the time on its input's timeline of the
// first sample (within kSpatialStartWait of its start) and "error=<text>" reports a failure.
// It exits 0 once its input ended and its output is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "media/engine/runs.h"
#include "media/ffexec/ffexec.h"
#include "media/stream/spatial.h"

namespace kavrin::worker {

inline constexpr auto kSpatialStartWait = std::chrono::seconds(15);
// Each relay holds at most this many chunks of kSpatialChunkBytes.
inline constexpr size_t kSpatialRelayChunks = 512;
inline constexpr size_t kSpatialChunkBytes = 64 * 1024;

class SpatialRun {
 public:
  // Starts the demux and the renderer; their error output (and the packager's) is kept in the
  // run's error tail.
  static base::Result<std::unique_ptr<SpatialRun>> New(
      const std::string& ffmpeg, const std::string& renderer, int start,
      const salverin::media::stream::SpatialInput& in,
      std::chrono::milliseconds start_wait = kSpatialStartWait,
      const base::Context& parent = base::Context::Background());
  ~SpatialRun();
  SpatialRun(const SpatialRun&) = delete;
  SpatialRun& operator=(const SpatialRun&) = delete;

  // The renderer's start time, once it reported one.
  base::Result<double> Start();
  // Starts the packager on the relayed video and PCM; gives its process (progress on its
  // standard output).
  base::Result<base::Process*> StartPackage(std::vector<std::string> args);
  // Waits for the whole pipeline; the same result on every call. None when it ended well or
  // was stopped.
  std::optional<base::Error> Wait();
  // Kills the pipeline and waits for it; records no error.
  void Stop();
  // Sends the signal to the packager, then the demux and the renderer (pausing, resuming).
  void Signal(int sig);
  // What the processes wrote to their error output, the last kStderrTailBytes.
  std::string ErrorTail() const;
  int DemuxPid() const;

 private:
  SpatialRun();
  void WaitFor(const std::string& name, base::Process* p);
  void Relay(int from, int to);
  void ReadLog(int from);

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::CancelRegistration on_cancel_;
  std::atomic<bool> stopped_{false};
  salverin::media::ffexec::StderrTail tail_{salverin::media::ffexec::kStderrTailBytes};
  std::string ffmpeg_;
  std::chrono::milliseconds start_wait_{};

  std::unique_ptr<base::Process> demux_, render_, pack_;
  int video_ = -1, audio_ = -1;  // the packager's ends, until it starts

  std::vector<std::thread> relays_;
  std::vector<std::thread> waits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<double> start_;
  std::optional<std::string> render_err_;
  std::optional<base::Error> failure_;

  std::once_flag wait_once_;
  std::optional<base::Error> err_;
};

// A spatial-audio run as the session engine starts it: the pipeline, its start time, then the
// packager writing the run folder. Ending ctx kills every process.
std::unique_ptr<salverin::media::engine::RunProcess> NewSpatialProcess(
    const base::Context& ctx, std::string ffmpeg, std::string renderer, int start,
    std::string folder, salverin::media::stream::SpatialInput in, std::string session);

// Whether the renderer works: it renders one second of generated 5.1 audio (made with ffmpeg)
// into PCM of 12 channels, gives its start time and exits 0.
base::Status CheckRenderer(const std::string& ffmpeg, const std::string& renderer);

// The spatial run of a session description's video and object-audio stream.
salverin::media::stream::SpatialInput SpatialFromVOD(const salverin::media::stream::VOD& vod,
                                                     int audio_index);

}  // namespace kavrin::worker
