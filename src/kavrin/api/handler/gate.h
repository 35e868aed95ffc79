// Who may call the "/kavrin/v1" group: the device gate every request of the group passes, the
// guards a route adds (a profile, an administrator, the owner, a JSON body, an API key's scope),
// and the values they leave on the request for the handlers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/accounts.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/devices/devices.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::handler {

using SessionTracker = contract::SessionTracker;

// The gate's collaborators.
struct GateDeps {
  std::shared_ptr<Accounts> accounts;  // required
  // The settings service; must outlive the hub. Its trusted networks are read afresh on every
  // request. When absent no network is trusted.
  kavrin::settings::Service* settings = nullptr;
  // Proxies whose forwarding headers name the client; any other peer is the client itself.
  std::vector<settings::Prefix> trusted_proxies;
  // The now-playing tracker: a play session's id admits its player's stream requests. May be
  // absent.
  std::shared_ptr<SessionTracker> live;
  std::string token;  // the worker token
  bool require_devices = true;
  base::NowFunc now;  // the system clock when absent
};

class Gate {
 public:
  explicit Gate(GateDeps deps);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Guards (route middlewares).
  base::http::Handler RequireDevice(base::http::Handler next);
  base::http::Handler WithProfile(base::http::Handler next);
  base::http::Handler RequireAdmin(base::http::Handler next);
  // Routes that read a JSON body: 415 for a body of any other type.
  base::http::Handler RequireJSON(base::http::Handler next);
  base::http::Handler RequireOwner(base::http::Handler next);
  base::http::Handler SelfOrAdmin(base::http::Handler next);
  base::http::Handler SelfOrOwner(base::http::Handler next);
  base::http::Handler UnlockedTarget(base::http::Handler next);
  // An administrator, or an API key that holds the scope.
  base::http::Handler RequireAdminOrScope(std::string scope, base::http::Handler next);

  // Values the access checks put on the request.
  static std::string DeviceFrom(const base::http::Request& r);
  static std::optional<store::User> ProfileFrom(const base::http::Request& r);
  static std::optional<store::User> AdminFrom(const base::http::Request& r);
  static std::optional<store::APIKey> ApiKeyOf(const base::http::Request& r);

  // The requested profile: "X-Kavrin-User" when it names a profile, else the default one.
  base::Result<store::User> RequestedUser(const base::http::Request& r);
  // Whether the profile may act with the token on this request.
  base::Result<bool> Allows(const base::http::Request& r, std::string_view token,
                            const store::User& u);
  // The profile of the request: the one a guard resolved, else the requested and unlocked one.
  std::string UserID(const base::http::Request& r);
  bool TrustedNetwork(const base::http::Request& r);
  bool JoinRequired(const base::http::Request& r);
  bool DevicesRequired() const { return strict_; }
  // The client's address: the peer's host, or what a trusted proxy forwarded.
  std::string RemoteAddr(const base::http::Request& r) const;
  base::Time Now() const { return now_(); }

  // The signers of device and profile tokens, made from the stored key on first use.
  base::Result<std::shared_ptr<devices::Signer>> DeviceSigner(const base::Context& ctx);
  base::Result<std::shared_ptr<profiles::Signer>> ProfileSigner(const base::Context& ctx);
  // Whether the server has an owner; a "no" is asked again after a few seconds.
  base::Result<bool> OwnerExists(const base::Context& ctx);
  // The joined device whose live token the request carries, or "" (none, or an error).
  std::string KnownDevice(const base::http::Request& r);
  // Drops a device the gate confirmed lately, so its next request asks the store again.
  void ForgetDevice(const std::string& id);

  // The routes API keys may call (method empty: any; path with the group prefix), as the
  // router being built registers them.
  void ClearKeyRoutes();
  void AllowKeyRoute(std::string method, std::string path);

  // Recognises a joined worker node by the request's client certificate; the node's media worker
  // then passes the device check on the worker paths. Cleared with an empty function.
  using NodeCheck = std::function<bool(const base::http::Request&)>;
  void SetNodeCheck(NodeCheck check);

 private:
  std::string DeviceToken(const base::http::Request& r) const;
  struct Resolved {
    std::string device;
    bool expired = false;
  };
  base::Result<Resolved> ResolveDevice(const base::http::Request& r);
  base::Result<bool> DeviceKnown(const base::Context& ctx, const std::string& id);
  bool WorkerRequest(const base::http::Request& r, std::string_view path) const;
  bool StreamingSession(const base::http::Request& r, std::string_view path);
  void ServeAPIKey(base::http::ResponseWriter& w, base::http::Request& r, std::string_view key,
                   const base::http::Handler& next);
  bool KeyRouteAllowed(const base::http::Request& r);
  bool ResolveUnlocked(base::http::ResponseWriter& w, base::http::Request& r, store::User& out);

  GateDeps deps_;
  base::NowFunc now_;
  bool strict_;

  std::mutex devices_mu_;  // guards what follows
  std::shared_ptr<devices::Signer> device_signer_;
  std::map<std::string, base::Time> known_;  // device id -> last confirmed in the store
  bool owner_ = false;
  base::Time owner_checked_{};

  std::mutex profiles_mu_;  // guards profile_signer_
  std::shared_ptr<profiles::Signer> profile_signer_;

  mutable std::mutex node_mu_;  // guards node_check_
  NodeCheck node_check_;

  std::mutex keys_mu_;  // guards what follows
  struct KeyRoute {
    std::string method;
    std::string path;  // full path with the group prefix
  };
  std::vector<KeyRoute> key_routes_;
  std::map<std::string, base::Time> keys_touched_;  // key id -> use last recorded
};

}  // namespace kavrin::handler
