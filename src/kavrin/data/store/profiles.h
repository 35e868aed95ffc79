// Profiles, the profile signing key, devices with their refresh tokens and admin verifications,
// API keys, node join keys and joined nodes, and the stored Plex sign-ins.
//
// The store keeps only hashes of tokens, passwords and PINs. The two secrets it must keep
// readable (the profile signing key and the Plex access tokens) are encrypted with AES-256-GCM
// under the key in the secret-key file (see SecretKey) and decrypted only in memory;
// they are never part of a JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/wire/node.h"

namespace kavrin::store {

// One profile. The PIN and password hashes are never part of it.
struct User {
  std::string id;
  std::string name;
  std::optional<std::string> plex_id;
  std::optional<std::string> plex_username;
  std::optional<std::string> avatar_url;
  bool has_pin = false;
  int64_t pin_version = 0;
  std::string role = "member";
  bool has_password = false;
  bool owner = false;
  base::Time created_at{};
};

// One API key; its hash and revocation time are never loaded.
struct APIKey {
  std::string id;
  std::string name;
  std::string prefix;
  std::vector<std::string> scopes;
  std::optional<std::string> created_by;
  base::Time created_at{};
  std::optional<base::Time> last_used_at;
};

struct Device {
  std::string id;
  std::string name;
  std::optional<std::string> joined_by;
};

// A device with the name of the profile that joined it.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::optional<std::string> joined_by;
  std::optional<std::string> joiner_name;
  base::Time created_at{};
  std::optional<base::Time> last_seen;
  std::optional<base::Time> revoked_at;  // signed out: none of its tokens works
};

struct JoinKey {
  std::string id;
  std::string secret_hash;  // never sent
  std::optional<std::string> created_by;
  std::optional<std::string> creator_name;
  bool once = false;
  int64_t uses = 0;
  base::Time expires_at{};
  base::Time created_at{};
};

// A joined worker node, the record the worker tunnel looks up.
using Node = wire::Node;

// The server's own Plex sign-in.
struct PlexAccount {
  std::string id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string token;  // never sent
  base::Time created_at{};
};

// A profile's personal Plex sign-in.
struct PlexLink {
  std::string user_id;  // never sent
  std::string plex_id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::string token;  // never sent
  base::Time created_at{};
};

void to_json(nlohmann::json& j, const User& v);
void to_json(nlohmann::ordered_json& j, const User& v);
void to_json(nlohmann::json& j, const APIKey& v);
void to_json(nlohmann::ordered_json& j, const APIKey& v);
void to_json(nlohmann::json& j, const Device& v);
void to_json(nlohmann::ordered_json& j, const Device& v);
void to_json(nlohmann::json& j, const DeviceInfo& v);
void to_json(nlohmann::ordered_json& j, const DeviceInfo& v);
void to_json(nlohmann::json& j, const JoinKey& v);
void to_json(nlohmann::ordered_json& j, const JoinKey& v);
void to_json(nlohmann::json& j, const PlexAccount& v);
void to_json(nlohmann::ordered_json& j, const PlexAccount& v);
void to_json(nlohmann::json& j, const PlexLink& v);
void to_json(nlohmann::ordered_json& j, const PlexLink& v);

// Profiles, passwords and the owner, devices, API keys, join keys, nodes and Plex sign-ins.
class Profiles {
 public:
  // key encrypts the secrets kept in the database; without one the calls that read or write a
  // secret fail with ErrNoSecretKey. Copies share the key.
  explicit Profiles(DB* db, std::shared_ptr<SecretKey> key = nullptr)
      : db_(db), key_(std::move(key)) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction); the key stays.
  void BindTo(DB* db) { db_ = db; }

  // Profiles.
  base::Result<std::vector<User>> ListUsers(const base::Context& ctx);
  base::Result<std::optional<User>> GetUser(const base::Context& ctx, std::string_view id);
  // The oldest profile; creates "Home" as admin when there is none.
  base::Result<std::string> DefaultUserID(const base::Context& ctx);
  base::Result<std::string> CreateUser(const base::Context& ctx, std::string_view name);
  base::Result<std::string> UpsertPlexUser(const base::Context& ctx, std::string_view plex_id,
                                           std::string_view name, std::string_view plex_username,
                                           const std::optional<std::string>& avatar_url,
                                           bool admin);
  // ErrLastAdmin when the change would leave no admin; "unknown role" for another role.
  base::Status SetUserRole(const base::Context& ctx, std::string_view id, std::string_view role);
  base::Status RenameUser(const base::Context& ctx, std::string_view id, std::string_view name);
  // ErrLastProfile for the only profile, ErrLastAdmin for the only admin.
  base::Status DeleteUser(const base::Context& ctx, std::string_view id);
  base::Result<std::string> UserPINHash(const base::Context& ctx, std::string_view id);
  // Stores the hash (none clears the PIN) and gives the new PIN version.
  base::Result<int64_t> SetUserPIN(const base::Context& ctx, std::string_view id,
                                   const std::optional<std::string>& hash);
  // The 32-byte key that signs profile and device tokens; made by the first caller.
  base::Result<std::string> ProfileKey(const base::Context& ctx);

  // Passwords and the owner.
  // Stores the hash (none clears it), raises pin_version and drops the profile's admin
  // verifications, all or nothing.
  base::Status SetUserPassword(const base::Context& ctx, std::string_view id,
                               const std::optional<std::string>& hash);
  base::Result<std::string> UserPasswordHash(const base::Context& ctx, std::string_view id);
  // Makes the profile the one owner, with role admin.
  base::Status MakeOwner(const base::Context& ctx, std::string_view id);
  base::Result<bool> OwnerExists(const base::Context& ctx);

  // Devices.
  base::Result<Device> CreateDevice(const base::Context& ctx, std::string_view name,
                                    std::string_view joiner_id, std::string_view refresh_hash);
  base::Result<std::optional<Device>> DeviceByRefresh(const base::Context& ctx,
                                                      std::string_view hash);
  // The device that rotated this refresh hash away (any it ever gave up), strictly after `after`.
  base::Result<std::optional<Device>> DeviceByPreviousRefresh(const base::Context& ctx,
                                                              std::string_view hash,
                                                              base::Time after);
  // The device whose last rotation gave up this refresh hash, strictly after `after`: a hash
  // whose successor was itself rotated away is not found.
  base::Result<std::optional<Device>> DeviceByLastRefresh(const base::Context& ctx,
                                                          std::string_view hash, base::Time after);
  // Compare-and-swap of the refresh hash: true only for the caller that rotated.
  base::Result<bool> RotateRefresh(const base::Context& ctx, std::string_view id,
                                   std::string_view old_hash, std::string_view new_hash,
                                   base::Time at);
  base::Result<bool> DeviceExists(const base::Context& ctx, std::string_view id);
  base::Result<std::optional<DeviceInfo>> GetDevice(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<DeviceInfo>> ListDevices(const base::Context& ctx);
  base::Status RenameDevice(const base::Context& ctx, std::string_view id, std::string_view name);
  base::Status DeleteDevice(const base::Context& ctx, std::string_view id);
  // Signs a device out, keeping its record: its refresh hash becomes dead_hash (one nobody
  // holds), the tokens it gave up and its verified-admin marks go, and it no longer exists for
  // its access tokens. ErrNotFound when there is no such device.
  base::Status RevokeDevice(const base::Context& ctx, std::string_view id,
                            std::string_view dead_hash, base::Time at);
  base::Status TouchDevice(const base::Context& ctx, std::string_view id, base::Time at);
  base::Status MarkAdminVerified(const base::Context& ctx, std::string_view device_id,
                                 std::string_view user_id);
  base::Result<bool> AdminVerified(const base::Context& ctx, std::string_view device_id,
                                   std::string_view user_id);

  // API keys.
  base::Result<APIKey> CreateAPIKey(const base::Context& ctx, std::string_view name,
                                    std::string_view prefix, std::string_view key_hash,
                                    const std::vector<std::string>& scopes,
                                    std::string_view created_by);
  base::Result<std::optional<APIKey>> APIKeyByHash(const base::Context& ctx,
                                                   std::string_view key_hash);
  base::Result<std::vector<APIKey>> ListAPIKeys(const base::Context& ctx);
  base::Status RevokeAPIKey(const base::Context& ctx, std::string_view id, base::Time at);
  base::Status TouchAPIKey(const base::Context& ctx, std::string_view id, base::Time at);

  // Join keys.
  base::Status CreateJoinKey(const base::Context& ctx, const JoinKey& key);
  // Keys still usable at `now`.
  base::Result<std::vector<JoinKey>> ListJoinKeys(const base::Context& ctx, base::Time now);
  base::Result<std::optional<JoinKey>> GetJoinKey(const base::Context& ctx, std::string_view id);
  // Counts one use while the key is unexpired and reusable or unused; true when it counted.
  base::Result<bool> UseJoinKey(const base::Context& ctx, std::string_view id, base::Time now);
  base::Status DeleteJoinKey(const base::Context& ctx, std::string_view id);

  // Nodes.
  base::Status UpsertNode(const base::Context& ctx, const Node& node);
  base::Result<std::vector<Node>> ListNodes(const base::Context& ctx);
  base::Result<std::optional<Node>> NodeBySerial(const base::Context& ctx, std::string_view serial);
  // An empty address keeps the stored one.
  base::Status TouchNode(const base::Context& ctx, std::string_view id, std::string_view address,
                         base::Time at);
  base::Status DeleteNode(const base::Context& ctx, std::string_view id);

  // Plex sign-ins.
  base::Status SavePlexAccount(const base::Context& ctx, std::string_view username,
                               std::string_view email, std::string_view token);
  base::Result<std::optional<PlexAccount>> GetPlexAccount(const base::Context& ctx);
  base::Status DeletePlexAccount(const base::Context& ctx);
  base::Status SavePlexLink(const base::Context& ctx, std::string_view user_id,
                            std::string_view plex_id, std::string_view username,
                            std::string_view email, std::string_view token);
  base::Result<std::optional<PlexLink>> GetPlexLink(const base::Context& ctx,
                                                    std::string_view user_id);
  base::Status DeletePlexLink(const base::Context& ctx, std::string_view user_id);
  // Binds the Plex identity unless another profile holds it; true when the profile changed.
  base::Result<bool> LinkUserPlex(const base::Context& ctx, std::string_view user_id,
                                  std::string_view plex_id, std::string_view plex_username);

  // Deletes the devices that no profile joined and that were created before cutoff (their admin
  // marks first); the number of devices deleted.
  base::Result<int64_t> PruneOpenDevices(const base::Context& ctx, base::Time cutoff);

 private:
  DB* db_ = nullptr;
  std::shared_ptr<SecretKey> key_;
};

}  // namespace kavrin::store
