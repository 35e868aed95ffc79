/*
 * Keeps the settings behind a reader/writer lock and hands them out as copies, so no caller holds
 * a reference into guarded state. Apply stores the whole reply first, then swaps and closes the
 * abort signal, then posts on the channels, so whoever wakes reads the new values. A step keeps a
 * shared pointer to the signal it started with, which stays valid after the swap.
 */
#include "salverin/worker/runtime/runtime.h"

#include <utility>

namespace salverin::worker::runtime {

void Signal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::Wait(const base::Context& ctx) const {
  // The callback takes mu_ before it notifies, so its wake-up cannot fall between the predicate
  // check and the sleep below and be lost. reg is declared before lock, so mu_ is released before
  // the registration ends.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

Config::Config() : abort_ch_(std::make_shared<Signal>()) {}

bool Config::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

int Config::Concurrency() const {
  std::shared_lock lock(mu_);
  return concurrency_;
}

SlotCounts Config::Slots() const {
  std::shared_lock lock(mu_);
  return SlotCounts{software_, hardware_};
}

std::vector<std::string> Config::MediaRoots() const {
  std::shared_lock lock(mu_);
  return media_roots_;
}

std::vector<std::string> Config::OutputRoots() const {
  std::shared_lock lock(mu_);
  return output_roots_;
}

std::string Config::MediaError() const {
  std::shared_lock lock(mu_);
  return media_error_;
}

bool Config::Updating() const {
  std::shared_lock lock(mu_);
  return updating_;
}

Target Config::Target() const {
  std::shared_lock lock(mu_);
  return target_;
}

UpdateState Config::LocalUpdateState() const {
  std::shared_lock lock(mu_);
  return local_update_;
}

SignalPtr Config::AbortCh() const {
  std::lock_guard lock(abort_mu_);
  return abort_ch_;
}

void Config::SetSlots(int software, int hardware) {
  std::unique_lock lock(mu_);
  software_ = software;
  hardware_ = hardware;
}

void Config::SetMediaRoots(std::vector<std::string> roots) {
  std::unique_lock lock(mu_);
  media_roots_ = std::move(roots);
}

void Config::SetOutputRoots(std::vector<std::string> roots) {
  std::unique_lock lock(mu_);
  output_roots_ = std::move(roots);
}

void Config::SetMediaError(std::string reason) {
  std::unique_lock lock(mu_);
  media_error_ = std::move(reason);
}

void Config::SetUpdating(bool updating) {
  std::unique_lock lock(mu_);
  updating_ = updating;
}

void Config::SetLocalUpdateState(std::string state, std::string error) {
  std::unique_lock lock(mu_);
  local_update_ = UpdateState{std::move(state), std::move(error)};
}

void Config::Apply(bool enabled, int concurrency, bool abort, std::string target_version,
                   std::string target_asset_url, std::string target_sha256) {
  std::string previous;
  bool was_enabled = false;
  {
    std::unique_lock lock(mu_);
    was_enabled = std::exchange(enabled_, enabled);
    concurrency_ = concurrency;
    // The version is copied, not moved like the other two strings, because it is compared with
    // previous below.
    previous = std::exchange(target_.version, target_version);
    target_.asset_url = std::move(target_asset_url);
    target_.sha256 = std::move(target_sha256);
  }
  if (abort) {
    SignalPtr old;
    {
      std::lock_guard lock(abort_mu_);
      // The swap comes before the close, so a waiter that wakes and asks AbortCh again gets the
      // open signal, not the one being closed.
      old = std::exchange(abort_ch_, std::make_shared<Signal>());
    }
    old->Close();
  }
  if (target_version.empty() && !previous.empty()) {
    std::unique_lock lock(mu_);
    local_update_ = UpdateState{};
  }
  // Going from "1.2.0" to "1.3.0" posts; "1.2.0" again does not, even with another asset URL or
  // digest.
  if (!target_version.empty() && target_version != previous) target_changed_.TrySend(true);
  if (enabled && !was_enabled) enabled_changed_.TrySend(true);
}

}  // namespace salverin::worker::runtime
