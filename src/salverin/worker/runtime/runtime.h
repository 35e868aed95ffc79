// The farm worker's live settings: what the coordinator's latest worker heartbeat reply said,
// the worker's own media verdict, its local self-update state and a few shared counters.
//
// The heartbeat loop writes the settings; the claim loop, the self-updater and the session engine
// read them from their own threads. Readers take a shared lock for the copy and writers an
// exclusive one; the abort signal has a lock of its own, and no operation holds two locks at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace salverin::worker::runtime {

// A signal that is closed once and then stays closed; every waiter wakes when it closes.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // True when the signal closed, false when the context ended first.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

using SignalPtr = std::shared_ptr<Signal>;

struct SlotCounts {
  int software = 0;
  int hardware = 0;
  bool operator==(const SlotCounts&) const = default;
};

struct Target {
  std::string version;
  std::string asset_url;
  std::string sha256;
  bool operator==(const Target&) const = default;
};

struct UpdateState {
  std::string state;
  std::string error;
  bool operator==(const UpdateState&) const = default;
};

class Config {
 public:
  // Disabled, concurrency 2, no slots, no roots, no target, an open abort signal.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool Enabled() const;
  int Concurrency() const;
  SlotCounts Slots() const;
  std::vector<std::string> MediaRoots() const;
  std::vector<std::string> OutputRoots() const;
  std::string MediaError() const;
  bool Updating() const;
  runtime::Target Target() const;
  UpdateState LocalUpdateState() const;
  // The current abort signal. A step takes it when it starts and is aborted when it closes.
  SignalPtr AbortCh() const;

  void SetSlots(int software, int hardware);
  void SetMediaRoots(std::vector<std::string> roots);
  void SetOutputRoots(std::vector<std::string> roots);
  void SetMediaError(std::string reason);
  void SetUpdating(bool updating);
  void SetLocalUpdateState(std::string state, std::string error);

  // Takes one heartbeat reply's settings. With abort set, the current abort signal closes and a
  // new open one takes its place. A withdrawn target clears the local update state; a new target
  // version posts on TargetChanged without waiting (a pending post absorbs it).
  void Apply(bool enabled, int concurrency, bool abort, std::string target_version,
             std::string target_asset_url, std::string target_sha256);

  // Posted when a new target version arrives; the self-updater waits on it.
  base::Chan<bool>& TargetChanged() { return target_changed_; }
  // Posted when a reply enables a worker that was not enabled; the claim loop waits on it.
  base::Chan<bool>& EnabledChanged() { return enabled_changed_; }
  // Steps running on this worker.
  std::atomic<int32_t>& ActiveJobs() { return active_jobs_; }
  // The coordinator's last "claimed_steps" plus 1; 0 until a reply carried it.
  std::atomic<int32_t>& ServerClaimed() { return server_claimed_; }
  // The rules pause.
  std::atomic<bool>& TranscodesPaused() { return transcodes_paused_; }

 private:
  mutable std::shared_mutex mu_;
  bool enabled_ = false;                   // guarded by mu_
  int concurrency_ = 2;                    // guarded by mu_
  int software_ = 0;                       // guarded by mu_
  int hardware_ = 0;                       // guarded by mu_
  bool updating_ = false;                  // guarded by mu_
  runtime::Target target_;                 // guarded by mu_
  UpdateState local_update_;               // guarded by mu_
  std::vector<std::string> media_roots_;   // guarded by mu_
  std::vector<std::string> output_roots_;  // guarded by mu_
  std::string media_error_;                // guarded by mu_

  mutable std::mutex abort_mu_;
  SignalPtr abort_ch_;  // guarded by abort_mu_

  base::Chan<bool> target_changed_{1};
  base::Chan<bool> enabled_changed_{1};
  std::atomic<int32_t> active_jobs_{0};
  std::atomic<int32_t> server_claimed_{0};
  std::atomic<bool> transcodes_paused_{false};
};

}  // namespace salverin::worker::runtime
