// The farm worker's job runner: takes one claimed step from its claim to its completion or its
// hand-back. It checks the step's paths against the worker's roots, keeps the step's lease alive
// with a task heartbeat, runs the step's kind from the step table (inside the share watchdog for
// the kinds that work on the share), turns an out-of-memory kill into a clear failure, and then
// completes the step or, when the failure lies with the worker rather than the step, hands it
// back to the queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "media/encode/encode.h"
#include "media/hwaccel/hwaccel.h"
#include "media/slots/slots.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/logger/logger.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/scratch/scratch.h"

namespace salverin::worker::job {

class Runner;

// What a step function returns: its result object, or none.
using StepResult = base::Result<std::optional<nlohmann::json>>;
// A step function: the runner, the step's context, a copy of the step and the media roots.
using StepFunc = std::function<StepResult(Runner&, const base::Context&, const client::Job&,
                                          const std::vector<std::string>& roots)>;

// One entry of the step table: the operation version this worker runs and its function.
struct Operation {
  int version = 0;
  StepFunc run;
};

// The step table: the 26 kinds a farm worker runs, each at its version. A kind whose step
// function is not built into this worker fails its steps with a clear error.
const std::map<std::string, Operation, std::less<>>& Steps();
// Whether a kind works on the media share and so runs inside the share watchdog.
bool ShareWatched(std::string_view kind);
// The kinds that change files on a share or in a store; they never run without roots.
bool Destructive(std::string_view kind);
// The kinds whose src_path names a media file they read.
bool ReadsSource(std::string_view kind);
// What the worker heartbeat advertises: every kind with the list of its version.
nlohmann::json AdvertisedOperations();

// Why the source a step names (in its text form) cannot be opened, when that is the file's own
// matter (missing, not readable, a broken path) rather than the worker's; none when it opens or
// the failure says nothing about the file.
std::optional<std::string> SourceProblem(std::string_view src_path);

// The text in Unicode normalisation form C.
std::string Composed(std::string_view text);

// The transcode step's error when a hardware encode failed and no software slot is free.
inline const base::Sentinel ErrSoftwareSlotBusy{
    "hardware encode failed and no software slot is free on this worker"};

// The out-of-memory kill count of the control group this process runs in, read beneath root
// ("/" in production); none where it cannot be read.
std::optional<uint64_t> ServiceOOMKills(const std::string& root);
// The out-of-memory error for a step error, when the kill count rose and the step was killed.
std::optional<base::Error> OutOfMemory(const base::Error& err, std::optional<uint64_t> before,
                                       std::optional<uint64_t> after);
bool IsOutOfMemory(const base::Error& err);

// How many times a worker hands back one step whose ffmpeg was killed (by the out-of-memory
// killer or anything else outside the step) before the next such kill fails the step.
inline constexpr int kKilledHandBacks = 2;

struct HeldCounts {
  int software = 0;
  int hardware = 0;
  int light = 0;
};

struct CleanReport {
  scratch::CleanCounts counts;
  int running = 0;
};

class Runner {
 public:
  Runner(client::Client* api, std::string work_dir, logger::Logger log);

  // Set by the agent before the first claim.
  std::function<std::optional<uint64_t>()> oom_kills;
  std::function<std::string(const std::string&)> media_gate;
  mediacheck::Activity* activity = nullptr;
  mediacheck::Calls* shares = &mediacheck::Shares();
  base::Duration stall_after{};  // zero or less: 10 minutes
  base::Duration heartbeat_every = std::chrono::seconds(30);
  base::Duration release_limit = std::chrono::seconds(10);
  std::string ffmpeg_bin = "ffmpeg";
  std::string ffprobe_bin = "ffprobe";
  // The release of ffmpeg_bin, read at start; the zero release: commands suit releases before 7.
  ::salverin::media::encode::FFmpegVersion ffmpeg_version;
  std::string tesseract_bin;  // empty: no picture subtitles are read on this worker
  // The playback marker of this host: while it is fresh, frame grabs wait.
  std::string playback_signal;
  base::Duration hold_poll = std::chrono::seconds(1);  // how often a held step looks again

  // The host's encode-slot ledger (set once at start); the zero ledger grants slots at once.
  ::salverin::media::slots::Ledger ledger;

  // The accelerator this worker encodes on ("" or "sw": none), what detection found and the
  // ffmpeg that can score with VMAF (empty: none). Set by the agent, read by the encode steps.
  void SetHW(std::string hw) {
    std::unique_lock lock(mu_);
    hw_ = std::move(hw);
  }
  void SetCaps(std::map<std::string, ::salverin::media::hwaccel::Capabilities> caps) {
    std::unique_lock lock(mu_);
    caps_ = std::move(caps);
  }
  void SetDevices(::salverin::media::hwaccel::Devices devices) {
    std::unique_lock lock(mu_);
    devices_ = std::move(devices);
  }
  // The VAAPI render node the preview clips may decode and encode on; none without one.
  void SetRenderNode(std::optional<::salverin::media::hwaccel::Device> node) {
    std::unique_lock lock(mu_);
    render_node_ = std::move(node);
  }
  std::optional<::salverin::media::hwaccel::Device> RenderNode() const {
    std::shared_lock lock(mu_);
    return render_node_;
  }
  // estimated: the program has no libvmaf and scores by the SSIM estimate.
  void SetVMAFBin(std::string bin, bool estimated = false) {
    std::unique_lock lock(mu_);
    vmaf_bin_ = std::move(bin);
    vmaf_estimated_ = estimated;
  }
  bool VMAFEstimated() const {
    std::shared_lock lock(mu_);
    return vmaf_estimated_;
  }
  struct Accel {
    std::string hw;
    std::map<std::string, ::salverin::media::hwaccel::Capabilities> caps;
    ::salverin::media::hwaccel::Devices devices;
  };
  Accel Accelerator() const {
    std::shared_lock lock(mu_);
    return {hw_, caps_, devices_};
  }
  std::string VMAFBin() const {
    std::shared_lock lock(mu_);
    return vmaf_bin_;
  }

  // Replaces the function of a kind of the table (step functions plug in here).
  void SetStep(std::string_view kind, StepFunc run);

  void SetOutputRoots(const std::vector<std::string>& roots);
  std::vector<std::string> MediaRoots() const;
  std::vector<std::string> OutputRoots() const;
  void SetPaused(bool paused) { paused_ = paused; }
  bool TranscodesPaused() const { return paused_; }
  // Whether ffmpeg can tone-map with its vectorised filter.
  void SetToneMapSIMD(bool simd);
  bool ToneMapSIMD() const;
  // The clients (a step's source) whose frame grabs wait; readers never lock.
  void SetPausedClients(std::vector<std::string> names);
  bool ClientPaused(std::string_view source) const;

  // Claims the steps that fit the free slots; stores the reply's roots when they are not empty.
  // Whether the last claim answered that nothing more fitted the room it offered.
  bool LastClaimDrained() const { return last_claim_drained_.load(); }
  base::Result<std::vector<client::Job>> Claim(const base::Context& ctx,
                                               const std::optional<client::FreeSlots>& free);
  // A channel closed when the coordinator takes the step back.
  std::shared_ptr<base::Chan<bool>> Lost(const std::string& id);
  // Runs a claimed step to its end.
  void Execute(const base::Context& ctx, const client::Job& job);
  HeldCounts Held() const;
  CleanReport CleanScratch();

  // Services for the steps.
  void JobLog(const std::string& id, std::string_view level, const std::string& text);
  // The lines with the step's "claimed" line first when it was held back.
  std::vector<client::LogLine> WithClaimLine(const std::string& id,
                                             std::vector<client::LogLine> lines);
  void AddHeld(const std::string& slot, int n);
  std::function<void()> HoldDirs(const std::vector<std::string>& dirs);
  client::Client* API() const { return api_; }
  const std::string& WorkDir() const { return work_dir_; }
  const logger::Logger& Log() const { return log_; }

 private:
  StepResult RunSteps(const base::Context& ctx, const client::Job& job);
  StepResult Dispatch(const base::Context& ctx, const std::vector<std::string>& roots,
                      const client::Job& job);
  void Heartbeat(const base::Context& ctx, const std::string& id, const base::CancelFunc& cancel);
  std::optional<std::string> HandBackReason(const base::Context& ctx, const base::Error& err,
                                            const client::Job& job) const;
  void HandBack(const std::string& reason, const base::Error& err, const client::Job& job);
  // For a step whose ffmpeg was killed from outside (err, already turned into the out-of-memory
  // error where the control group says so): the hand-back reason while this worker has handed
  // the step back fewer than kKilledHandBacks times for it; then none, and err becomes the
  // failure's sentence.
  std::optional<std::string> KilledHandBack(base::Error& err, const client::Job& job);
  // The step's "/complete" call with its last log lines (the "claimed" line first when it was
  // held back); a failure is logged and nothing more is done.
  void CompleteStep(const std::string& id, bool success, const std::string& error,
                    const nlohmann::json& result, bool hw_fallback,
                    std::vector<client::LogLine> lines);
  // Sends the completions in one call where the coordinator takes several, else one by one.
  std::vector<base::Status> SendCompletions(const std::vector<client::Client::Completion>& batch);
  std::vector<std::string> BusyDirs(const client::Job& job) const;
  void CleanupFailedJob(const client::Job& job);
  void MarkLost(const std::string& id);
  bool IsLost(const std::string& id) const;
  void ForgetLost(const std::string& id);

  client::Client* api_;
  std::string work_dir_;
  logger::Logger log_;
  std::map<std::string, Operation, std::less<>> steps_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> media_roots_;                                  // guarded by mu_
  std::vector<std::string> output_roots_;                                 // guarded by mu_
  bool tone_map_simd_ = false;                                            // guarded by mu_
  std::string hw_;                                                        // guarded by mu_
  std::map<std::string, ::salverin::media::hwaccel::Capabilities> caps_;  // guarded by mu_
  std::optional<::salverin::media::hwaccel::Device> render_node_;         // guarded by mu_
  ::salverin::media::hwaccel::Devices devices_;                           // guarded by mu_
  std::string vmaf_bin_;                                                  // guarded by mu_
  bool vmaf_estimated_ = false;                                           // guarded by mu_
  std::atomic<bool> paused_{false};
  std::atomic<std::shared_ptr<const std::vector<std::string>>> paused_clients_;

  mutable std::mutex busy_mu_;
  int running_ = 0;                                                // guarded by busy_mu_
  std::map<std::string, int> busy_dirs_;                           // guarded by busy_mu_
  std::map<std::string, int> held_;                                // guarded by busy_mu_
  std::map<std::string, std::shared_ptr<base::Chan<bool>>> lost_;  // guarded by busy_mu_
  std::map<std::string, bool> lost_closed_;                        // guarded by busy_mu_
  // The "claimed" line of a quick step, sent with its last lines in one call.
  std::map<std::string, client::LogLine> claim_lines_;  // guarded by busy_mu_
  // The steps handed back after their ffmpeg was killed, with how many times.
  std::map<std::string, int> killed_;  // guarded by busy_mu_

  // Completions that wait while another is sent; the next sender takes them all in one call.
  struct PendingCompletion {
    client::Client::Completion completion;
    std::optional<base::Status> status;
  };
  std::mutex complete_mu_;
  std::condition_variable complete_cv_;
  std::vector<PendingCompletion*> complete_queue_;  // guarded by complete_mu_
  bool completing_ = false;                         // guarded by complete_mu_
  std::atomic<bool> one_per_call_{false};
  std::atomic<bool> last_claim_drained_{false};
};

}  // namespace salverin::worker::job
