// The access module as its own sources see it: the handlers of its routes and the state they
// share (pairings waiting for approval, the limits on wrong passwords and PINs).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/access_routes.h"
#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/hub.h"

namespace kavrin::handler {

// One device waiting for an admin to approve its pairing code.
struct Pairing {
  std::string code;
  std::string poll;
  std::string name;
  base::Time expires{};
  std::optional<devices::Tokens> tokens;  // set once approved
  std::string device_id;
  std::string address;  // the remote host that started it
  std::string network;  // its network: the /24 of an IPv4 address, the /64 of an IPv6 one
};

// The body of a device sign-in or pairing request.
struct Credentials {
  std::string admin, password, name, code;
};

// Reads the credentials body; answers 400 and gives nullopt when it is not JSON.
std::optional<Credentials> ReadCredentials(base::http::ResponseWriter& w, base::http::Request& r);

// The network an address belongs to for the caps: the first three bytes of an IPv4 address,
// the first eight of an IPv6 one (a household's prefix); the address itself when it is neither.
std::string NetworkOf(const std::string& address);

// A device name as given: trimmed and cut to its first 60 bytes, never inside a character.
std::string DeviceName(std::string_view raw);

class AccessModule final : public Module {
 public:
  AccessModule(Gate& gate, AccessDeps deps);
  void Mount(Routes& routes) override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // Devices (devices.cpp).
  void HandleDeviceAdmins(W& w, R& r);
  void HandleJoinDevice(W& w, R& r);
  void HandleRefreshDevice(W& w, R& r);
  void HandleCurrentDevice(W& w, R& r);
  void HandleLeaveDevice(W& w, R& r);
  void HandleListDevices(W& w, R& r);
  void HandleRenameDevice(W& w, R& r);
  void HandleRemoveDevice(W& w, R& r);
  // Off a trusted network a device joins only a server with an owner; answers and gives false
  // otherwise.
  bool RequireOwnerForJoin(W& w, R& r);
  bool CheckAdminPassword(W& w, R& r, const std::string& admin_id, const std::string& password,
                          store::User& out);
  struct IssuedDevice {
    store::Device device;
    devices::Tokens tokens;
  };
  base::Result<IssuedDevice> NewDevice(const base::Context& ctx, std::string_view name,
                                       std::string_view joiner);
  void WriteJoined(W& w, R& r, const store::Device& d, const devices::Tokens& t);

  // Pairing codes (pairing.cpp).
  void HandleStartPair(W& w, R& r);
  void HandlePollPair(W& w, R& r);
  void HandleApprovePair(W& w, R& r);
  void PrunePairs(base::Time now);  // under pairs_mu_
  std::string LinkURL(const R& r) const;

  // Choosing and unlocking profiles (users.cpp).
  void HandleListUsers(W& w, R& r);
  void HandleUnlockUser(W& w, R& r);
  void WriteProfileToken(W& w, R& r, const std::string& user_id, int64_t pin_version);
  void CheckPIN(W& w, R& r, const std::string& pin, const store::User& u);
  void UnlockAdmin(W& w, R& r, const store::User& u);

  // Profile administration (users_admin.cpp).
  void HandleCreateUser(W& w, R& r);
  void HandleRenameUser(W& w, R& r);
  void HandleDeleteUser(W& w, R& r);
  void HandleSetUserRole(W& w, R& r);
  void HandleSetUserPassword(W& w, R& r);
  void HandleSetUserPIN(W& w, R& r);
  void HandleClearUserPIN(W& w, R& r);
  void HandleGetPreferences(W& w, R& r);
  void HandlePutPreferences(W& w, R& r);
  bool SavePassword(W& w, R& r, const std::string& id, const std::string& password);
  void WritePreferences(W& w, const std::string& up_next);

  // API keys (apikeys.cpp).
  void HandleListAPIKeys(W& w, R& r);
  void HandleCreateAPIKey(W& w, R& r);
  void HandleRevokeAPIKey(W& w, R& r);

  Gate& gate_;
  AccessDeps deps_;
  Accounts& accounts_;
  bool strict_;  // the gate's DevicesRequired

  std::mutex password_attempt_;  // one admin-password check at a time; guards what follows
  // Failed admin passwords by profile id and client address: wrong guesses from one address
  // never lock the profile out on another.
  std::unique_ptr<profiles::Limiter> passwords_;
  // Failed admin passwords of each profile within the last minute, from anywhere. Past a
  // ceiling, a wrong password from a device the server does not know holds its network for
  // that profile: the network's checks wait, while a right password from any other network
  // still gets through.
  std::map<std::string, std::deque<base::Time>> profile_fails_;
  // The networks held for each profile, and until when.
  std::map<std::string, std::map<std::string, base::Time>> held_networks_;
  // Past the ceiling, when each profile checks the next password from a device the server does
  // not know: such checks are spaced out for the profile as a whole, whatever network they come
  // from, so that fresh networks cannot each bring a guess of their own.
  std::map<std::string, base::Time> next_stranger_check_;
  // Approvals of a code that is not pending, by client address: codes cannot be tried in bulk.
  std::unique_ptr<profiles::Limiter> pair_guesses_;
  std::mutex pin_attempt_;                   // one PIN check at a time
  std::unique_ptr<profiles::Limiter> pins_;  // wrong PINs, by profile id

  // Refreshes one at a time, so that a rotation is recorded before a racing request with the
  // same token looks for it; guards what follows.
  std::mutex refresh_mu_;
  // The answers of the last grace period's rotations, by the hash of the refresh token each
  // replaced: the old token sent again within the grace gets the same answer once, never a new
  // one. `replayed` once it did; `shared` when the replaced token had itself been handed out
  // twice (by a rotation and by a replay of its predecessor), so that two holders may have it.
  struct Rotation {
    store::Device device;
    devices::Tokens tokens;
    base::Time at{};
    bool replayed = false;
    bool shared = false;
  };
  std::map<std::string, Rotation> rotations_;
  // The hashes of refresh tokens a replay handed out a second time, until they are rotated.
  std::set<std::string> shared_;
  // Signs the device out for a replaced refresh token used again, keeping its record.
  base::Status RevokeDevice(const store::Device& d, R& r);

  std::mutex pairs_mu_;  // guards what follows
  // Pending pairings, by code and by poll token.
  std::map<std::string, std::shared_ptr<Pairing>> codes_;
  std::map<std::string, std::shared_ptr<Pairing>> polls_;
  // Pairings started recently, by remote host: the times of the starts within the last minute.
  std::map<std::string, std::vector<base::Time>> starts_;
  // Makes room for a start from `address` in a full table: the oldest code of the network that
  // holds the most goes, when that network holds more than the starter's does. False when
  // there is none to take.
  bool EvictForLocked(const std::string& network);
  // Makes room for a start in its full network: the oldest pending code of the address there
  // that holds the most goes, when that address holds more than the starter's does.
  bool EvictInNetworkLocked(const Pairing& starter, size_t held_by_starter);
  // When the first of the codes `counts` picks expires (a minute from now when there is none).
  base::Time EarliestExpiryLocked(const std::function<bool(const Pairing&)>& counts) const;
};

}  // namespace kavrin::handler
