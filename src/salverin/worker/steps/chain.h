// The file steps of a transcode run: copy the source to this worker, encode it inside a host
// encode slot (frozen, not killed, while a viewer needs the slot or encoding is paused), check
// and score the encode, place it beside the original, cut a review clip, and finally promote it
// with a backup of the original, undo a run, or purge the backup.
//
// Files that others may see are written beside their final name and renamed into place; an
// existing backup or an unrelated file at a target is never written over.
#pragma once

#include <cstdint>
#include <functional>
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
#include "base/time.h"
#include "media/ffexec/ffexec.h"
#include "media/slots/slots.h"
#include "media/verify/verify.h"
#include "media/vmaf/vmaf.h"
#include "salverin/worker/client/client.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/logger/logger.h"
#include "salverin/worker/mediacheck/mediacheck.h"
#include "salverin/worker/steps/steps.h"

namespace salverin::worker::steps {

// ---- encode holds ----

// One encode's hold over its host slot, the operator's pause and the freezing of ffmpeg.
class EncodeHold {
 public:
  struct Options {
    ::salverin::media::slots::Ledger ledger;
    base::Duration every{};                // poll interval; zero or less: 1 s
    std::function<bool()> paused;          // encoding is paused
    std::function<void(std::string)> log;  // the step's log at "info"
    std::function<void(int)> on_held;      // +1 when a wait for resume begins, -1 at its end
  };
  explicit EncodeHold(Options o);

  // Waits while encoding is paused; (whether it waited, the context's error).
  std::pair<bool, base::Status> WaitResumed(const base::Context& ctx, const std::string& msg);
  // WaitResumed with the pause message, logging "encoding resumed" after a wait.
  base::Status WaitWhilePaused(const base::Context& ctx);
  // Records the lease and its request; a request without an arrival takes the lease's, so a
  // reacquire keeps the encode's place among the waiters.
  void SetLease(std::shared_ptr<::salverin::media::slots::Lease> lease,
                ::salverin::media::slots::Request req);
  // Releases the lease and forgets it.
  void Release();
  // The lease while it holds a slot.
  std::shared_ptr<::salverin::media::slots::Lease> Active() const;
  // Gives the held slot up, keeping the request for Reacquire; whether one was held.
  bool ReleaseSlot();
  std::pair<bool, base::Status> Reacquire(const base::Context& ctx);
  // Freezes ffmpeg until the pause ends or the slot is back; false when supervision must stop.
  bool Freeze(const base::Context& ctx, ::salverin::media::ffexec::Cmd& cmd, bool by_pause);
  // The supervisor of a running encode for ffexec::Run.
  ::salverin::media::ffexec::SupervisorHook Supervise(const base::Context& ctx);

  base::Duration Every() const { return every_; }
  const ::salverin::media::slots::Ledger& Ledger() const { return o_.ledger; }

 private:
  Options o_;
  base::Duration every_;
  mutable std::mutex mu_;
  std::shared_ptr<::salverin::media::slots::Lease> lease_;  // guarded by mu_
  ::salverin::media::slots::Request req_;                   // guarded by mu_
};

// The hold of a step on this runner.
std::unique_ptr<EncodeHold> NewEncodeHold(job::Runner& r, const client::Job& job);

// A host slot of the class for the step at priority 0: at once, or after "waiting for a free %s
// slot on this host".
base::Result<std::shared_ptr<::salverin::media::slots::Lease>> HostSlot(job::Runner& r,
                                                                        const base::Context& ctx,
                                                                        const std::string& cls,
                                                                        const client::Job& job);

// Whether a VMAF window may run beside the encodes: at most 1920 x 1080 pixels.
bool ScoresBesideEncode(const ::salverin::media::vmaf::Window& w);
// The slots of the class the host's ledger has idle now; 0 when it is disabled.
int64_t IdleSlots(const ::salverin::media::slots::Ledger& ledger, const std::string& cls);
// The batch function of a score step: waits while paused, takes a software slot for large
// windows, and scores the windows that read the same stretch of the files in one run; windows
// that may run beside the encodes are scored in runs of their own side by side while encode
// slots are idle.
::salverin::media::vmaf::BatchFunc SlotBatch(job::Runner& r, const client::Job& job);
// How many decode runs a verify (or score runs a score) may run side by side now: with encode
// slots idle, one more than them; else one.
::salverin::media::verify::AtOnceFunc IdleDecodeRuns(job::Runner& r);

// ---- transcode ----

// The value after the first "-c:v", or empty.
std::string CodecOf(const std::vector<std::string>& args);
// The encode slot class for the codec asked for and the one the command line really uses:
// none for a copy, software when they agree or the command names no codec, else hardware.
std::string SlotClassFor(std::string_view requested, std::string_view used);
// The progress percentage of one ffmpeg sample; never above 99.
double TranscodePct(const ::salverin::media::ffexec::Progress& p, double duration_s, double fps);
// The message for a step that asked for hardware but encodes in software, when one is due.
std::optional<std::string> HWFallbackMessage(std::string_view accel, std::string_view policy,
                                             std::string_view requested, std::string_view used,
                                             bool gpu_busy);
// The command line for the step on the accelerator, for the ffmpeg release ffmpeg.
std::vector<std::string> TranscodeArgs(const ::salverin::media::probe::MediaInfo* info,
                                       const std::string& source_codec, const std::string& accel,
                                       const job::Runner::Accel& hw, const client::Job& job,
                                       ::salverin::media::encode::FFmpegVersion ffmpeg);
// The encode's file name: the last element of dst, or "output.mp4".
std::string OutputName(std::string_view dst);

base::Result<nlohmann::json> Transcode(job::Runner& r, const base::Context& ctx,
                                       const client::Job& job,
                                       const std::vector<std::string>& roots);

// ---- localize and place ----

base::Result<nlohmann::json> Localize(const base::Context& ctx, client::Client* api,
                                      const std::string& work_dir, mediacheck::Activity* activity,
                                      const logger::Logger& log, const client::Job& job);
base::Result<nlohmann::json> OutputLocation(const base::Context& ctx, const logger::Logger& log,
                                            const std::vector<std::string>& roots,
                                            mediacheck::Activity* activity,
                                            const std::string& work_dir, const client::Job& job);
// The path relative to the first root holding it, else its last element.
std::string LibraryRelative(const std::string& path, const std::vector<std::string>& roots);
// The name with ".staged" before its extension.
std::string StagedName(const std::string& path);
// Where output_location puts its input.
base::Result<std::string> PlacementTarget(const std::string& input, const std::string& original,
                                          const std::vector<std::string>& roots,
                                          const client::Job& job);

struct SyncedCopy {
  int64_t bytes = 0;
  int syncs = 0;
};
// Copies from fd_in to fd_out until the end, flushing to stable storage every 64 MiB and at the
// end.
base::Result<SyncedCopy> CopySynced(const base::Context& ctx, int fd_out, int fd_in,
                                    const std::string& part, mediacheck::Activity* activity);
// Copies src to dst through dst + ".part", renamed into place; the copy must have the length
// the source had when it was opened and still has.
base::Result<SyncedCopy> CopyFileAtomic(const base::Context& ctx, const std::string& src,
                                        const std::string& dst, mediacheck::Activity* activity);

// ---- verify, score, preview ----

base::Result<double> MeasurePacketDuration(const base::Context& ctx, const std::string& ffprobe,
                                           const std::string& path);
// at_once: how many decode runs the check may run side by side when it begins to decode.
base::Result<nlohmann::json> Verify(const base::Context& ctx, const std::string& ffmpeg,
                                    const std::string& ffprobe, const ProbeFunc& probe,
                                    const ::salverin::media::verify::DecodeFunc& decode,
                                    const std::string& work_dir,
                                    const std::vector<std::string>& roots, const client::Job& job,
                                    const ::salverin::media::verify::AtOnceFunc& at_once = {});
// at_once: how many of the score's runs (batches of windows) may go side by side.
base::Result<nlohmann::json> Score(const base::Context& ctx, const std::string& vmaf_ffmpeg,
                                   const std::string& ffprobe, const ProbeFunc& probe,
                                   const ::salverin::media::vmaf::BatchFunc& batch,
                                   const std::string& work_dir,
                                   const std::vector<std::string>& roots, const client::Job& job,
                                   bool estimated = false,
                                   const ::salverin::media::verify::AtOnceFunc& at_once = {});
std::vector<std::string> PreviewArgs(const std::string& in, const std::string& out, int64_t start,
                                     int64_t length);
base::Status Preview(const base::Context& ctx, const std::string& ffmpeg,
                     const std::vector<std::string>& roots, const client::Job& job);

// ---- finalize, restore, purge ----

// Why a result of result_bytes does not replace an original of original_bytes: it is not smaller,
// or not by min_saving_percent (0 to 100) of the original. Empty when it may replace it.
std::string KeepReason(int64_t original_bytes, int64_t result_bytes, double min_saving_percent);
// Why a scored result does not replace the original: its "vmaf_score" parameter lies below its
// "min_vmaf" floor. Empty when there is no floor or no score.
std::string BelowFloor(const nlohmann::json& params);
// KeepReason against the original's size on the share; empty when the original is gone.
base::Result<std::string> KeepOriginal(const std::string& original, int64_t result_bytes,
                                       double min_saving_percent);
// The final name of a staged path and whether it is one.
std::pair<std::string, bool> FinalPathFor(const std::string& staged);
// The first free "stem_N.ext", N from 2.
base::Result<std::string> NextFreeName(const std::string& path);
// The first free backup name: O.bak, then O.bak.1, O.bak.2, ...
base::Result<std::string> FreeBackupName(const std::string& original);

base::Result<nlohmann::json> Finalize(const base::Context& ctx, const std::string& ffprobe,
                                      const std::vector<std::string>& roots, const ProbeFunc& probe,
                                      const client::Job& job, base::Time start);
base::Status Restore(const std::vector<std::string>& roots, const client::Job& job);
base::Result<nlohmann::json> PurgeBackup(const base::Context& ctx, const std::string& ffprobe,
                                         const std::vector<std::string>& roots,
                                         const ProbeFunc& probe, const client::Job& job);

// ---- parameters ----

// A text parameter; empty when absent or not text.
std::string ParamText(const nlohmann::json& params, const char* key);
// A number parameter; 0 when absent or not a number.
double ParamNumber(const nlohmann::json& params, const char* key);
// A flag parameter; false when absent or not a flag.
bool ParamFlag(const nlohmann::json& params, const char* key);
// A path a step was given: inside this worker's scratch space or under one of the roots;
// else "<key> path unsafe: ...".
base::Status ScratchOrSafe(const std::string& work_dir, const std::vector<std::string>& roots,
                           const std::string& key, const std::string& path);

// Plugs the steps of the transcode chain into the runner's step table.
void RegisterChain(job::Runner& runner);

}  // namespace salverin::worker::steps
