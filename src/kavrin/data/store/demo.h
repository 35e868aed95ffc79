// Transitional names that the start-up's demo-reset command still builds its store from; remove
// them once it takes Profiles and ProfileState. The command's store derives from both, and gives
// StoreBase the database they share.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::store {

// The database of the command's store; holds nothing else, so the store copies and moves as a
// plain value.
class StoreBase {
 public:
  explicit StoreBase(DB* db) : db_(db) {}

 protected:
  StoreBase() = default;
  DB* StoreDB() const { return db_; }

 private:
  DB* db_ = nullptr;
};

// Profiles over the command's database.
class ProfileOps : public virtual StoreBase, public Profiles {
 protected:
  ProfileOps() : Profiles(StoreDB()) {}
};

// ProfileState::ResetProfileState and Profiles::PruneOpenDevices over the command's database.
class DemoOps : public virtual StoreBase {
 public:
  base::Status ResetProfileState(const base::Context& ctx, std::string_view user_id) {
    return ProfileState(StoreDB()).ResetProfileState(ctx, user_id);
  }
  base::Result<int64_t> PruneOpenDevices(const base::Context& ctx, base::Time cutoff) {
    return Profiles(StoreDB()).PruneOpenDevices(ctx, cutoff);
  }

 protected:
  DemoOps() = default;
};

}  // namespace kavrin::store
