// The now-playing tracker as the media API asks it: the device gate, the status, the players'
// session routes and the activity view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kavrin::contract {

// The now-playing tracker, as far as the device gate and the status ask it.
class SessionTracker {
 public:
  virtual ~SessionTracker() = default;
  // Whether the play session plays (or recently played) the file.
  virtual bool Streaming(std::string_view session_id, std::string_view file_id) = 0;
  // The number of sessions playing now, from one snapshot.
  virtual int64_t Watching() = 0;

  // The players' session routes and the activity view. The defaults know no session.
  enum class Access { kUnknown, kAllowed, kForbidden };
  // Whether the profile on the device may report on the session (an administrator may act for
  // another profile).
  virtual Access SessionAccess(std::string_view session_id, std::string_view user_id,
                               std::string_view device_id, bool admin) {
    (void)session_id, (void)user_id, (void)device_id, (void)admin;
    return Access::kUnknown;
  }
  // Applies a heartbeat body: nothing when it does not decode, false for an unknown or ended
  // session.
  virtual std::optional<bool> Heartbeat(const base::Context& ctx, std::string_view session_id,
                                        std::string_view body) {
    (void)ctx, (void)session_id, (void)body;
    return false;
  }
  virtual void End(const base::Context& ctx, std::string_view session_id) {
    (void)ctx, (void)session_id;
  }
  // The activity snapshot as JSON text.
  virtual std::string Activity() { return "{}"; }
};

}  // namespace kavrin::contract
