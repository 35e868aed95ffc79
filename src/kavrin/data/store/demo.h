// Returning a public demonstration server to a clean state: what visitors did in a profile, and
// the devices that joined without approval.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

class DemoOps : public virtual StoreBase {
 public:
  // Deletes the profile's watch progress, plays, play sessions (with their stream samples),
  // watchlist, hidden continue-watching entries and ratings, then empties its preferences. Each
  // statement stands alone and the first failure stops the rest; a missing profile is not an
  // error. The profile row, its devices, admin marks and Plex links stay.
  base::Status ResetProfileState(const base::Context& ctx, std::string_view user_id);
  // Deletes the devices that no profile joined and that were created before cutoff (their admin
  // marks first); the number of devices deleted.
  base::Result<int64_t> PruneOpenDevices(const base::Context& ctx, base::Time cutoff);
};

}  // namespace kavrin::store
