// How the media worker may transcode right now: the device it encodes on, the folder for session
// files, how many transcodes of each kind may run at once, and the computer-wide slot ledger.
// The server changes these with a settings push; until then the worker runs on what it detected
// and on its environment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/data/wire/config.h"
#include "kavrin/data/wire/records.h"
#include "kavrin/localworker/worker/hardware.h"
#include "media/ffexec/ffexec.h"
#include "media/slots/slots.h"

namespace kavrin::worker {

inline const base::Sentinel ErrBusy{
    "the worker is already running its maximum number of transcodes"};

// The transcoder settings the server pushes, and the device choice both sides make from them.
using Config = wire::Config;
using DeviceChoice = wire::DeviceChoice;
using wire::SelectDevice;

// Whether a run of the session description encodes on the encoder's hardware.
bool UsesHardware(const hls::SessionSpec& spec, const Encoder& enc);

// Gives an admitted transcode's count back; only the first call has an effect.
using Release = std::function<void()>;

struct Admission {
  worker::Encoder encoder;  // the one to use: the software encoder after a fallback
  worker::Release release;
};

class Runtime {
 public:
  Runtime(Hardware hw, std::string env_dir);

  // Applies a settings push; problems are reported in the status's "config_error".
  void Apply(const std::string& device, int64_t max_gpu, int64_t max_cpu,
             const std::string& work_dir,
             const std::optional<std::vector<std::string>>& roots = std::nullopt);
  // The folders of the media root the server allows reading from; absent: all of it.
  std::optional<std::vector<std::string>> Roots() const;
  // Waits up to within for the first settings push (or OpenRoots); whether one came.
  bool WaitRoots(base::Duration within) const;
  // The whole media root is readable before any push: for a worker no server configures.
  void OpenRoots();

  worker::Encoder Encoder() const;
  std::string Device() const;
  std::string WorkDir() const;
  void SetLedger(salverin::media::slots::Ledger ledger);
  salverin::media::slots::Ledger Ledger() const;

  // A viewer's slot of the class "hardware" or "software", waiting at most wait; without one
  // in time a lease that holds nothing (the caller transcodes anyway). Never null.
  std::unique_ptr<salverin::media::slots::Lease> ViewerLease(
      const base::Context& ctx, bool gpu, const std::string& owner,
      std::chrono::milliseconds wait = std::chrono::seconds(2)) const;

  // Counts one transcode of the kind in; ErrBusy at the pushed limit.
  base::Result<worker::Release> Acquire(bool gpu);
  base::Result<Admission> Admit(const hls::SessionSpec& spec);
  base::Result<Admission> AdmitOn(const worker::Encoder& enc, const hls::SessionSpec& spec);

  // The "transcoder" object of the worker's status.
  nlohmann::ordered_json Status() const;

 private:
  const Hardware hw_;
  const std::string env_dir_;

  mutable std::mutex mu_;
  mutable std::condition_variable roots_cv_;
  Config cfg_;
  bool applied_ = false;
  bool roots_known_ = false;
  std::string work_dir_;
  std::string cfg_err_;
  std::string device_;
  int64_t gpu_ = 0;
  int64_t cpu_ = 0;
  salverin::media::slots::Ledger ledger_;
};

}  // namespace kavrin::worker
