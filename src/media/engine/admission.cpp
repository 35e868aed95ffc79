/*
 * Decides whether an encode may start and on which encoder, by checking per-device running counts
 * against two limits. Admit and AdmitLive check the limits, pick a device and count the encode
 * under one hold of the mutex, so two callers cannot both take the last place. The caller gets an
 * encoder and a release callback, and the place stays counted until that callback runs. Ledger
 * leases follow a separate path through Take, which neither reads nor changes these counts.
 */
#include "media/engine/admission.h"

#include <atomic>

#include "media/session/session.h"

namespace salverin::media::engine {

// The limits and the running encodes; shared with every release operation, so a release that
// outlives the admission object stays harmless.
struct Encoders::Counts {
  std::mutex mu;
  int max_hardware = 0;
  int max_software = 0;
  std::map<std::string, int> running;  // device path -> encodes; "" -> software encodes

  // Sums every key but the empty one, so one hardware limit covers all devices together. Call with
  // mu held.
  int Hardware() const {
    int n = 0;
    for (const auto& [key, count] : running) {
      if (!key.empty()) n += count;
    }
    return n;
  }
  int Software() const {
    auto it = running.find("");
    return it == running.end() ? 0 : it->second;
  }
  int On(const std::string& key) const {
    auto it = running.find(key);
    return it == running.end() ? 0 : it->second;
  }
};

Encoders::Encoders(std::vector<hwaccel::Device> nodes, bool simd, slots::Ledger ledger)
    : nodes_(std::move(nodes)),
      simd_(simd),
      ledger_(std::move(ledger)),
      counts_(std::make_shared<Counts>()) {}

// Running encodes are not stopped by a lower limit: with 3 counted and a new limit of 2,
// admissions resume once the count falls to 1.
void Encoders::SetLimits(int hardware, int software) {
  std::lock_guard lock(counts_->mu);
  counts_->max_hardware = hardware;
  counts_->max_software = software;
}

bool Encoders::HardwareRoom() const {
  return counts_->max_hardware == 0 || counts_->Hardware() < counts_->max_hardware;
}

// A negative limit means unbounded here, unlike in HardwareRoom, where a count of 0 is already not
// below -1.
bool Encoders::SoftwareRoom() const {
  return counts_->max_software <= 0 || counts_->Software() < counts_->max_software;
}

const hwaccel::Device* Encoders::Choose(bool hevc10) const {
  const hwaccel::Device* best = nullptr;
  int best_count = 0;
  for (const hwaccel::Device& d : nodes_) {
    if (!d.usable || (hevc10 && !d.hevc10)) continue;
    int n = counts_->On(d.path);
    // The strict comparison keeps the earlier device on a tie: counts of 2, 1, 1 select the second
    // device.
    if (best == nullptr || n < best_count) {
      best = &d;
      best_count = n;
    }
  }
  return best;
}

Release Encoders::Hold(const std::string& key) {
  ++counts_->running[key];
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A weak pointer lets the counts die with their owner; the callback then finds nothing to lock
  // and returns.
  std::weak_ptr<Counts> weak = counts_;
  return [weak, key, done] {
    // The atomic exchange lets one call through, so a repeated release cannot take away another
    // encode's place on the same key.
    if (done->exchange(true)) return;
    auto counts = weak.lock();
    if (!counts) return;
    std::lock_guard lock(counts->mu);
    auto it = counts->running.find(key);
    if (it == counts->running.end()) return;
    if (--it->second <= 0) counts->running.erase(it);
  };
}

base::Result<Admission> Encoders::Admit(const stream::VOD& vod) {
  stream::Encoder software = stream::FromDevice(hwaccel::Device{}, simd_);
  // The release is an empty function rather than a null one, so callers can invoke it without a
  // check.
  if (!vod.video || vod.video->encode.copy) return Admission{software, [] {}};

  std::lock_guard lock(counts_->mu);
  bool hevc = vod.video->encode.codec == "hevc";
  bool ten_bit = vod.video->encode.ten_bit;
  if (HardwareRoom()) {
    if (const hwaccel::Device* d = Choose(ten_bit)) {
      stream::Encoder enc = stream::FromDevice(*d, simd_);
      // Only the chosen device is tried: when the run cannot use it, it is not on hardware.
      if (stream::OnDevice(vod, enc)) return Admission{enc, Hold(d->path)};
    }
  }
  // Reached when hardware has no room, no device fits or the chosen one cannot take the run; HEVC
  // must stop here, before the software fallback.
  if (hevc) {
    bool main10 = false;
    for (const hwaccel::Device& d : nodes_) main10 = main10 || (d.usable && d.hevc10);
    // The detail is added only when no usable device has Main10, which waiting for a free place
    // would not change.
    if (ten_bit && !main10) {
      return base::WithDetail(session::ErrBusy, "no usable HEVC Main10 encoder on this worker");
    }
    return session::ErrBusy.ToError();
  }
  if (!SoftwareRoom()) return session::ErrBusy.ToError();
  return Admission{software, Hold("")};
}

base::Result<LiveAdmission> Encoders::AdmitLive() {
  std::lock_guard lock(counts_->mu);
  if (HardwareRoom()) {
    if (const hwaccel::Device* d = Choose(false)) {
      return LiveAdmission{true, stream::FromDevice(*d, simd_), Hold(d->path)};
    }
  }
  if (!SoftwareRoom()) return session::ErrBusy.ToError();
  return LiveAdmission{false, stream::FromDevice(hwaccel::Device{}, simd_), Hold("")};
}

// Both numbers are read under one lock, so they describe the same moment.
std::pair<int, int> Encoders::InUse() const {
  std::lock_guard lock(counts_->mu);
  return {counts_->Hardware(), counts_->Software()};
}

std::unique_ptr<slots::Lease> Encoders::Take(const base::Context& parent,
                                             const slots::Request& req) const {
  // The timeout derives from the parent, so the wait ends at whichever comes first, the parent's
  // end or kLeaseWait.
  auto [ctx, cancel] = base::WithTimeout(parent, kLeaseWait);
  auto lease = ledger_.Acquire(ctx, req);
  cancel();
  if (lease) return std::move(*lease);
  // No slot in time, or the ledger folder cannot be used: run without a slot.
  return std::make_unique<slots::Lease>(slots::Ledger{}, req);
}

std::unique_ptr<slots::Lease> Encoders::Lease(bool hardware, const std::string& owner) const {
  return Lease(base::Context::Background(), hardware, owner);
}

std::unique_ptr<slots::Lease> Encoders::Lease(const base::Context& parent, bool hardware,
                                              const std::string& owner) const {
  return Take(parent, {hardware ? slots::kHardware : slots::kSoftware, kSessionPriority, owner});
}

std::unique_ptr<slots::Lease> Encoders::RecordLease(const std::string& owner) const {
  return Take(base::Context::Background(), {slots::kSoftware, kRecordPriority, owner});
}

// The differing prefixes keep a session and a live run with the same client and key apart as
// ledger owners.
std::string SessionOwner(const std::string& client, const std::string& key) {
  return "salverin:session:" + client + "/" + key;
}

std::string LiveOwner(const std::string& client, const std::string& key) {
  return "salverin:live:" + client + "/" + key;
}

std::string RecordOwner(const std::string& key) { return "salverin:record:" + key; }

}  // namespace salverin::media::engine
