// The server's choice of playback engine and its session hub: when the server is joined to a
// farm, its farm workers dial back to the session hub, and playback, live TV and recordings can
// move onto them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/sessionhub/certificates.h"
#include "kavrin/fleet/sessionhub/registrar.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"

namespace kavrin::farmclient {
class Client;
}
namespace salverin::media::credential {
class Holder;
}

namespace kavrin::startup {

// The session hub serving its endpoint on its own TLS port until it is destroyed.
class SessionHubPort {
 public:
  ~SessionHubPort();
  SessionHubPort(const SessionHubPort&) = delete;
  SessionHubPort& operator=(const SessionHubPort&) = delete;

  sessionhub::Hub& Hub() { return *hub_; }
  // The bound address.
  std::string Addr() const;

 private:
  friend std::unique_ptr<SessionHubPort> StartSessionHub(
      const base::Context&, const farmclient::Client*, const salverin::media::credential::Holder*,
      const config::API&, const std::function<void(const base::Context&, std::string)>&,
      sessionhub::ListCertificates);
  SessionHubPort() = default;

  std::shared_ptr<sessionhub::FarmCertificates> certificates_;
  std::unique_ptr<sessionhub::Hub> hub_;
  // Closes the links of workers whose certificates the farm revokes, until the port goes.
  base::CancelFunc stop_checking_;
  std::thread checking_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread serving_;
  // Closes the links, then the server, when the run ends.
  base::CancelRegistration closer_;
};

// Tells the farm where its workers reach the session hub, from now until run ends (the farm
// sessions registrar).
using SessionRegistrar = std::function<void(const base::Context& run, std::string endpoint)>;

// The farm client as the registrar's coordinator; the client must outlive it.
std::unique_ptr<sessionhub::RegisterAPI> FarmRegistration(farmclient::Client* farm);

// The address the coordinator is told for the session hub: url, with the hub's bound port in
// place of its usual one when the hub had to take another port and url names the usual one.
std::string LinkURLFor(const std::string& url, const std::string& usual_addr,
                       const std::string& bound_addr);

// The hub's own address on this computer for a hub listening on addr ("host:port"):
// "https://127.0.0.1:<port>", or the listener's host when it names one.
std::string LoopbackLinkURL(const std::string& addr);

// Where the session hub listens: SALVERIN_LINK_ADDR as set; on its default (no host), the
// address the farm's workers are told (SALVERIN_LINK_URL) when that names an IP address or
// localhost, loopback when they are told nothing, else every address.
std::string SessionHubAddr(const config::API& api);

// Opens the session hub on SessionHubAddr over the farm credential's TLS, when the server has
// a farm client and a credential holder; otherwise, or when the port cannot be opened (logged),
// nothing. While the holder is empty every handshake fails ("this client has not joined
// Salverin"); the credential it gets later is used by the next handshake. When SALVERIN_LINK_ADDR
// is not set and its default port is taken, the hub listens on a free port of the same host. With
// certificates, a worker links only with a certificate the farm still honours, and its links close
// once the farm revokes it.
std::unique_ptr<SessionHubPort> StartSessionHub(
    const base::Context& run, const farmclient::Client* farm,
    const salverin::media::credential::Holder* holder, const config::API& api,
    const SessionRegistrar& registrar = nullptr,
    sessionhub::ListCertificates certificates = nullptr);

// Moves playback, live TV and recordings onto the hub's workers (the farm sessions engine).
using FarmPlayback = std::function<void(sessionhub::Hub& hub)>;

// Applies PLAYBACK_ENGINE once, before any request is served: "kavrin" (or empty) keeps the
// server's own workers, "salverin" moves onto farm sessions when there is a hub; anything else
// is logged and changes nothing.
void UsePlaybackEngine(sessionhub::Hub* hub, const FarmPlayback& farm, const config::API& api);

}  // namespace kavrin::startup
