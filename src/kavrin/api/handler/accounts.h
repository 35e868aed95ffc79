// Profiles, devices and API keys as the gate and the access routes read and change them: a narrow
// interface over the catalogue store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::handler {

// What access control reads and writes in the catalogue store.
class Accounts {
 public:
  // Virtual, so that an implementation can be destroyed through a pointer to this interface.
  virtual ~Accounts() = default;
  using Ctx = base::Context;

  virtual base::Result<std::vector<store::User>> ListUsers(const Ctx& ctx) = 0;
  // Two layers to check: the Result tells whether the read worked, the optional inside it whether
  // there is such a profile. Testing the Result alone and then using the profile would break on an
  // unknown id.
  virtual base::Result<std::optional<store::User>> GetUser(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> DefaultUserID(const Ctx& ctx) = 0;
  virtual base::Result<std::string> UserPINHash(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> UserPasswordHash(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> ProfileKey(const Ctx& ctx) = 0;
  // The Result itself tests true whenever the lookup succeeded, even if the answer is false, so
  // callers need both `has` and `*has`, as RequireOwnerForJoin does.
  virtual base::Result<bool> OwnerExists(const Ctx& ctx) = 0;

  // Takes the hash of the refresh token, not the token. Whoever issues the tokens must keep them
  // for the reply, since the returned device is a separate value from them.
  virtual base::Result<store::Device> CreateDevice(const Ctx& ctx, std::string_view name,
                                                   std::string_view joiner_id,
                                                   std::string_view refresh_hash) = 0;
  virtual base::Result<std::optional<store::Device>> DeviceByRefresh(const Ctx& ctx,
                                                                     std::string_view hash) = 0;
  // Unlike DeviceByRefresh, this lookup and DeviceByLastRefresh also take a time bound, so the
  // caller decides how far back a replaced token still counts.
  virtual base::Result<std::optional<store::Device>> DeviceByPreviousRefresh(const Ctx& ctx,
                                                                             std::string_view hash,
                                                                             base::Time after) = 0;
  virtual base::Result<std::optional<store::Device>> DeviceByLastRefresh(const Ctx& ctx,
                                                                         std::string_view hash,
                                                                         base::Time after) = 0;
  // Both hashes are passed, so the caller must know the one being replaced as well as its
  // successor. A bool comes back besides the error: a call that did not fail can still answer
  // false, and new tokens should not be handed out before both are looked at.
  virtual base::Result<bool> RotateRefresh(const Ctx& ctx, std::string_view id,
                                           std::string_view old_hash, std::string_view new_hash,
                                           base::Time at) = 0;
  virtual base::Result<bool> DeviceExists(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<store::DeviceInfo>> GetDevice(const Ctx& ctx,
                                                                   std::string_view id) = 0;
  virtual base::Result<std::vector<store::DeviceInfo>> ListDevices(const Ctx& ctx) = 0;
  virtual base::Status RenameDevice(const Ctx& ctx, std::string_view id, std::string_view name) = 0;
  virtual base::Status DeleteDevice(const Ctx& ctx, std::string_view id) = 0;
  // Separate from DeleteDevice: the access module uses revocation to sign a device out while its
  // record stays.
  virtual base::Status RevokeDevice(const Ctx& ctx, std::string_view id, std::string_view dead_hash,
                                    base::Time at) = 0;
  virtual base::Status TouchDevice(const Ctx& ctx, std::string_view id, base::Time at) = 0;
  // The mark is for a device and a profile together, and AdminVerified asks with the same pair, so
  // both ids must be given in the same order. They are both plain strings, and the compiler will
  // not notice a swap.
  virtual base::Status MarkAdminVerified(const Ctx& ctx, std::string_view device_id,
                                         std::string_view user_id) = 0;
  virtual base::Result<bool> AdminVerified(const Ctx& ctx, std::string_view device_id,
                                           std::string_view user_id) = 0;

  virtual base::Result<std::optional<store::APIKey>> APIKeyByHash(const Ctx& ctx,
                                                                  std::string_view hash) = 0;
  virtual base::Status TouchAPIKey(const Ctx& ctx, std::string_view id, base::Time at) = 0;
  // The key itself is not a parameter, only its prefix and hash. The caller has to hash it first
  // and hold on to the full key for as long as it needs to show it.
  virtual base::Result<store::APIKey> CreateAPIKey(const Ctx& ctx, std::string_view name,
                                                   std::string_view prefix,
                                                   std::string_view key_hash,
                                                   const std::vector<std::string>& scopes,
                                                   std::string_view created_by) = 0;
  virtual base::Result<std::vector<store::APIKey>> ListAPIKeys(const Ctx& ctx) = 0;
  virtual base::Status RevokeAPIKey(const Ctx& ctx, std::string_view id, base::Time at) = 0;

  // Profile administration.
  virtual base::Result<std::string> CreateUser(const Ctx& ctx, std::string_view name) = 0;
  virtual base::Status RenameUser(const Ctx& ctx, std::string_view id, std::string_view name) = 0;
  virtual base::Status DeleteUser(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Status SetUserRole(const Ctx& ctx, std::string_view id, std::string_view role) = 0;
  // An absent hash is a different value from an empty string, so callers must pass nullopt, not
  // "", when there is no password to store. A password has to be hashed before the call.
  virtual base::Status SetUserPassword(const Ctx& ctx, std::string_view id,
                                       const std::optional<std::string>& hash) = 0;
  // Reports a number on success, where SetUserPassword reports only a status.
  virtual base::Result<int64_t> SetUserPIN(const Ctx& ctx, std::string_view id,
                                           const std::optional<std::string>& hash) = 0;
  // The profile's stored "up_next" preference: the JSON text, "null" when unset.
  virtual base::Result<std::string> UpNextPreference(const Ctx& ctx, std::string_view id) = 0;
  // Stores the "up_next" preference ("null" to unset); ErrNotFound for an unknown profile.
  virtual base::Status SaveUpNextPreference(const Ctx& ctx, std::string_view id,
                                            std::string_view json) = 0;

  // Drops every profile's stored Home rows, so each is rebuilt on its next visit.
  virtual base::Status ClearRecommendationSnapshots(const Ctx& ctx) = 0;
};

}  // namespace kavrin::handler
