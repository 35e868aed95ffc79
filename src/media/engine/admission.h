// Encode admission: which encoder a session's run may use, hardware on one of the worker's
// devices, software, or none because the worker is full.
//
// Admission keeps its own count of the encodes sessions run on each device and in software,
// bounded by the two limits the coordinator sends with every heartbeat reply. Separately, each
// run takes a slot of the machine-wide encode-slot ledger; that slot is a courtesy to the other
// encoding processes of the computer: a run that gets none within 2 s starts anyway.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/hwaccel/hwaccel.h"
#include "media/slots/slots.h"
#include "media/stream/encoder.h"
#include "media/stream/vod.h"

namespace salverin::media::engine {

// Gives an admitted encode's place back. The first call counts the encode off; every further
// call, from any thread, does nothing.
using Release = std::function<void()>;

struct Admission {
  stream::Encoder encoder;
  engine::Release release;
};

struct LiveAdmission {
  bool hardware = false;
  stream::Encoder encoder;
  engine::Release release;
};

// How long a session run waits for a ledger slot before it runs without one.
inline constexpr base::Duration kLeaseWait = std::chrono::seconds(2);

// The ledger priorities of session encodes and of recording conversions.
inline constexpr slots::Priority kSessionPriority = 2;
inline constexpr slots::Priority kRecordPriority = 1;

class Encoders {
 public:
  // Both limits start at 0 (no bound) and nothing is counted.
  Encoders(std::vector<hwaccel::Device> nodes, bool simd, slots::Ledger ledger);

  // The most hardware and software encodes sessions may run at once; 0 means no bound, and a
  // negative hardware limit admits no hardware encode. Applies to the next admission.
  void SetLimits(int hardware, int software);

  // The encoder for one on-demand run. A run without video, or whose video is copied, is
  // admitted at once without counting anything. HEVC output is never encoded in software.
  // Refusals wrap session::ErrBusy and change no count.
  base::Result<Admission> Admit(const stream::VOD& vod);
  // The encoder for a live ladder: any usable device while hardware has room, else software.
  base::Result<LiveAdmission> AdmitLive();

  // Hardware encodes (every device) and software encodes running now.
  std::pair<int, int> InUse() const;

  // A ledger slot of the class ("hardware" when the flag is set) at session priority, or, when
  // none comes within kLeaseWait or the ledger cannot be used, a lease that holds nothing.
  // Never fails; may block up to kLeaseWait.
  std::unique_ptr<slots::Lease> Lease(bool hardware, const std::string& owner) const;
  // The same, given up at once (holding nothing) when parent ends first.
  std::unique_ptr<slots::Lease> Lease(const base::Context& parent, bool hardware,
                                      const std::string& owner) const;
  // The same for a recording's conversion: software, recording priority.
  std::unique_ptr<slots::Lease> RecordLease(const std::string& owner) const;

 private:
  struct Counts;
  // The device with the fewest encodes, the first on equal counts; null when none is usable
  // (or, filtered, none has HEVC Main10). Called with the lock held.
  const hwaccel::Device* Choose(bool hevc10) const;
  bool HardwareRoom() const;
  bool SoftwareRoom() const;
  // Counts one encode under the key (a device path, or "" for software). Lock held.
  engine::Release Hold(const std::string& key);
  std::unique_ptr<slots::Lease> Take(const base::Context& parent, const slots::Request& req) const;

  std::vector<hwaccel::Device> nodes_;
  bool simd_ = false;
  slots::Ledger ledger_;
  std::shared_ptr<Counts> counts_;
};

// Owner texts of the ledger slots sessions take.
std::string SessionOwner(const std::string& client, const std::string& key);
std::string LiveOwner(const std::string& client, const std::string& key);
std::string RecordOwner(const std::string& key);

}  // namespace salverin::media::engine
