// Access control over the catalogue store.
#include <nlohmann/json.hpp>
#include <utility>

#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/store/preferences.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::handler {
namespace {

// Adapts the Accounts interface to the catalogue store, so that callers holding an Accounts
// pointer need not know store::Profiles. Most calls go straight to the one Profiles object held
// here, with arguments, results and errors passed on unchanged; no rule or check is added on the
// way. The preference and recommendation calls instead use free store functions on the database
// that the same object exposes. The up-next pair does work of its own: it keeps one JSON value
// under a key of the user's wider preferences document. StoreAccounts at the end is the way in,
// since the class is local to this file.
class StoreBacked final : public Accounts {
 public:
  explicit StoreBacked(store::Profiles profiles) : s_(std::move(profiles)) {}

  base::Result<std::vector<store::User>> ListUsers(const Ctx& c) override {
    return s_.ListUsers(c);
  }
  base::Result<std::optional<store::User>> GetUser(const Ctx& c, std::string_view id) override {
    return s_.GetUser(c, id);
  }
  base::Result<std::string> DefaultUserID(const Ctx& c) override { return s_.DefaultUserID(c); }
  base::Result<std::string> UserPINHash(const Ctx& c, std::string_view id) override {
    return s_.UserPINHash(c, id);
  }
  base::Result<std::string> UserPasswordHash(const Ctx& c, std::string_view id) override {
    return s_.UserPasswordHash(c, id);
  }
  base::Result<std::string> ProfileKey(const Ctx& c) override { return s_.ProfileKey(c); }
  base::Result<bool> OwnerExists(const Ctx& c) override { return s_.OwnerExists(c); }
  // Name, joiner and hash share one type, so the compiler would not notice two of them swapped;
  // keep the order the same here and in the call below.
  base::Result<store::Device> CreateDevice(const Ctx& c, std::string_view name,
                                           std::string_view joiner,
                                           std::string_view hash) override {
    return s_.CreateDevice(c, name, joiner, hash);
  }
  // Lookups of this shape have three outcomes: an error when the store fails, an empty optional
  // when it reports no match, and the device itself. Callers must test the result before the
  // optional.
  base::Result<std::optional<store::Device>> DeviceByRefresh(const Ctx& c,
                                                             std::string_view hash) override {
    return s_.DeviceByRefresh(c, hash);
  }
  // The cutoff is handed on as given; no clock is read here, so how far back a match may lie is up
  // to the caller.
  base::Result<std::optional<store::Device>> DeviceByPreviousRefresh(const Ctx& c,
                                                                     std::string_view hash,
                                                                     base::Time after) override {
    return s_.DeviceByPreviousRefresh(c, hash, after);
  }
  base::Result<std::optional<store::Device>> DeviceByLastRefresh(const Ctx& c,
                                                                 std::string_view hash,
                                                                 base::Time after) override {
    return s_.DeviceByLastRefresh(c, hash, after);
  }
  // The caller supplies both the old and the new hash, and the answer separates a store failure
  // (an error) from the store's own yes or no (the bool).
  base::Result<bool> RotateRefresh(const Ctx& c, std::string_view id, std::string_view old_hash,
                                   std::string_view new_hash, base::Time at) override {
    return s_.RotateRefresh(c, id, old_hash, new_hash, at);
  }
  base::Result<bool> DeviceExists(const Ctx& c, std::string_view id) override {
    return s_.DeviceExists(c, id);
  }
  base::Result<std::optional<store::DeviceInfo>> GetDevice(const Ctx& c,
                                                           std::string_view id) override {
    return s_.GetDevice(c, id);
  }
  base::Result<std::vector<store::DeviceInfo>> ListDevices(const Ctx& c) override {
    return s_.ListDevices(c);
  }
  base::Status RenameDevice(const Ctx& c, std::string_view id, std::string_view name) override {
    return s_.RenameDevice(c, id, name);
  }
  base::Status DeleteDevice(const Ctx& c, std::string_view id) override {
    return s_.DeleteDevice(c, id);
  }
  base::Status RevokeDevice(const Ctx& c, std::string_view id, std::string_view dead_hash,
                            base::Time at) override {
    return s_.RevokeDevice(c, id, dead_hash, at);
  }
  base::Status TouchDevice(const Ctx& c, std::string_view id, base::Time at) override {
    return s_.TouchDevice(c, id, at);
  }
  // Both ids are plain string views; this call and AdminVerified must take them in the same order,
  // or a mark written by one would not be found by the other.
  base::Status MarkAdminVerified(const Ctx& c, std::string_view d, std::string_view u) override {
    return s_.MarkAdminVerified(c, d, u);
  }
  base::Result<bool> AdminVerified(const Ctx& c, std::string_view d, std::string_view u) override {
    return s_.AdminVerified(c, d, u);
  }
  base::Result<std::optional<store::APIKey>> APIKeyByHash(const Ctx& c,
                                                          std::string_view hash) override {
    return s_.APIKeyByHash(c, hash);
  }
  base::Status TouchAPIKey(const Ctx& c, std::string_view id, base::Time at) override {
    return s_.TouchAPIKey(c, id, at);
  }
  base::Result<store::APIKey> CreateAPIKey(const Ctx& c, std::string_view name,
                                           std::string_view prefix, std::string_view key_hash,
                                           const std::vector<std::string>& scopes,
                                           std::string_view created_by) override {
    return s_.CreateAPIKey(c, name, prefix, key_hash, scopes, created_by);
  }
  base::Result<std::vector<store::APIKey>> ListAPIKeys(const Ctx& c) override {
    return s_.ListAPIKeys(c);
  }
  base::Status RevokeAPIKey(const Ctx& c, std::string_view id, base::Time at) override {
    return s_.RevokeAPIKey(c, id, at);
  }
  base::Result<std::string> CreateUser(const Ctx& c, std::string_view name) override {
    return s_.CreateUser(c, name);
  }
  base::Status RenameUser(const Ctx& c, std::string_view id, std::string_view name) override {
    return s_.RenameUser(c, id, name);
  }
  base::Status DeleteUser(const Ctx& c, std::string_view id) override {
    return s_.DeleteUser(c, id);
  }
  base::Status SetUserRole(const Ctx& c, std::string_view id, std::string_view role) override {
    return s_.SetUserRole(c, id, role);
  }
  // An absent hash reaches the store as such and is not turned into an empty string, so the two
  // stay distinct.
  base::Status SetUserPassword(const Ctx& c, std::string_view id,
                               const std::optional<std::string>& hash) override {
    return s_.SetUserPassword(c, id, hash);
  }
  base::Result<int64_t> SetUserPIN(const Ctx& c, std::string_view id,
                                   const std::optional<std::string>& hash) override {
    return s_.SetUserPIN(c, id, hash);
  }
  // Returns the up_next value as compact JSON text, or the text null when there is none. With
  // {"up_next": {"a": 1}, "b": 2} stored, the result is {"a":1}.
  base::Result<std::string> UpNextPreference(const Ctx& c, std::string_view id) override {
    auto prefs = store::UserPreferencesText(c, s_.Db(), id);
    // A failed read stays an error; it must not look like a user without a preference.
    if (!prefs) return std::unexpected(prefs.error());
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which is no object and so falls into the null answer below.
    auto j = nlohmann::json::parse(*prefs, nullptr, false);
    if (!j.is_object() || !j.contains("up_next")) return std::string("null");
    return j["up_next"].dump();
  }
  base::Status SaveUpNextPreference(const Ctx& c, std::string_view id,
                                    std::string_view json) override {
    nlohmann::json obj;
    // The argument must be valid JSON, because this parse, unlike the one in the getter, throws on
    // malformed text. The value is nested, not stored as a string: true becomes {"up_next":true}.
    obj["up_next"] = nlohmann::json::parse(json);
    // Only the up_next key is handed to the merge, so this method needs no knowledge of the user's
    // other preferences.
    return store::MergeUserPreferences(c, s_.Db(), id, obj.dump());
  }
  base::Status ClearRecommendationSnapshots(const Ctx& c) override {
    return store::ClearRecommendationSnapshots(c, s_.Db());
  }

 private:
  // Held by value and moved in by the constructor; its Db() also serves the free functions, so
  // both paths work on the same database.
  store::Profiles s_;
};

}  // namespace

std::shared_ptr<Accounts> StoreAccounts(store::Profiles profiles) {
  return std::make_shared<StoreBacked>(std::move(profiles));
}

}  // namespace kavrin::handler
