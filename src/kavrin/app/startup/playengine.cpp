/*
 * Runs the TLS endpoint that farm workers dial, and switches playback onto those workers when the
 * configuration asks for it. StartSessionHub picks a listen address, binds it, builds the hub and
 * its threads, and then gives the registrar the address workers should use. The returned
 * SessionHubPort owns all of this; its threads and cancel callback hold plain pointers to it, so
 * its destructor must stop them before the members go. UsePlaybackEngine is a separate step that
 * takes the hub, if there is one, and hands it to the farm playback function.
 */
#include "kavrin/app/startup/playengine.h"

#include <arpa/inet.h>

#include <utility>

#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/text.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "media/credential/credential.h"
#include "media/credential/link.h"

namespace kavrin::startup {
namespace {

namespace credential = salverin::media::credential;

// Hands out accepted connections as the server end of TLS; the handshake runs on the thread
// that serves the connection.
class TLSListener : public base::net::Listener {
 public:
  TLSListener(base::net::ListenerPtr l, std::shared_ptr<const base::net::TLSConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  base::Result<base::net::ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return base::net::ConnPtr(base::net::TLSServer(std::move(*c), cfg_));
  }
  base::Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  base::net::ListenerPtr l_;
  std::shared_ptr<const base::net::TLSConfig> cfg_;
};

class Registration : public sessionhub::RegisterAPI {
 public:
  // Keeps a plain pointer and doesn't own the client.
  explicit Registration(farmclient::Client* c) : c_(c) {}
  base::Status RegisterSessions(const base::Context& ctx, std::string_view endpoint,
                                std::span<const std::string> tuners) override {
    return c_->RegisterSessions(ctx, endpoint, tuners);
  }

 private:
  farmclient::Client* c_;
};

}  // namespace

std::unique_ptr<sessionhub::RegisterAPI> FarmRegistration(farmclient::Client* farm) {
  return std::make_unique<Registration>(farm);
}

// The order matters. The checking thread uses hub_ and certificates_, so it is stopped and joined
// first. Releasing closer_ gives up the run's callback, which also uses hub_ and server_. Closing
// the server then lets Serve return, so that the serving thread can be joined before the hub
// closes.
SessionHubPort::~SessionHubPort() {
  stop_checking_();
  if (checking_.joinable()) checking_.join();
  closer_.Release();
  if (server_) server_->Close();
  if (serving_.joinable()) serving_.join();
  if (hub_) hub_->Close();
}

std::string SessionHubPort::Addr() const { return listener_->Addr(); }

std::string LinkURLFor(const std::string& url, const std::string& usual_addr,
                       const std::string& bound_addr) {
  auto usual = base::net::SplitHostPort(usual_addr);
  auto bound = base::net::SplitHostPort(bound_addr);
  // An address that can't be split, or an unchanged port, leaves url exactly as configured.
  if (!usual || !bound || usual->second == bound->second) return url;
  auto parsed = base::http::ParseURL(url);
  if (!parsed || parsed->scheme.empty()) return url;
  // Only an address that names the usual port follows the hub to its new one; any other port
  // is a forward the household set up.
  auto host = base::net::SplitHostPort(parsed->host);
  // A url without a port fails the split and is returned unchanged too.
  if (!host || host->second != usual->second) return url;
  parsed->host = base::net::JoinHostPort(host->first, bound->second);
  std::string out = parsed->String();
  // The rebuilt URL may end in a slash that url didn't have; dropping it leaves the port as the
  // difference.
  if (out.ends_with('/') && !url.ends_with('/')) out.pop_back();
  return out;
}

std::string LoopbackLinkURL(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return "";
  const std::string& host = hp->first;
  const bool every = host.empty() || host == "0.0.0.0" || host == "::";
  return "https://" + base::net::JoinHostPort(every ? "127.0.0.1" : host, hp->second);
}

std::string SessionHubAddr(const config::API& api) {
  auto hp = base::net::SplitHostPort(api.salverin_link_addr);
  // An address that was set, can't be split or already names a host is used as it stands; the rest
  // applies to a bare ":port".
  if (api.salverin_link_addr_set || !hp || !hp->first.empty()) return api.salverin_link_addr;
  if (api.salverin_link_url.empty()) return base::net::JoinHostPort("127.0.0.1", hp->second);
  auto url = base::http::ParseURL(api.salverin_link_url);
  if (!url) return api.salverin_link_addr;
  std::string host = url->host;
  // A host without a port fails this split and is kept whole. Brackets around IPv6 come off below
  // because inet_pton refuses them and JoinHostPort puts them back.
  if (auto h = base::net::SplitHostPort(host)) host = h->first;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::text::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  in6_addr any{};
  // inet_pton takes numeric addresses only, so a name such as box.lan falls back to listening on
  // every address. The parsed bytes in any aren't used.
  if (::inet_pton(AF_INET, host.c_str(), &any) != 1 &&
      ::inet_pton(AF_INET6, host.c_str(), &any) != 1) {
    return api.salverin_link_addr;
  }
  return base::net::JoinHostPort(host, hp->second);
}

std::unique_ptr<SessionHubPort> StartSessionHub(const base::Context& run,
                                                const farmclient::Client* farm,
                                                const credential::Holder* holder,
                                                const config::API& api,
                                                const SessionRegistrar& registrar,
                                                sessionhub::ListCertificates certificates) {
  if (farm == nullptr || holder == nullptr) return nullptr;
  auto failed = [&](const base::Error& err) {
    base::log::Error("session hub not started; Salverin workers cannot reach Kavrin",
                     {{"addr", api.salverin_link_addr}, {"err", err}});
    return nullptr;
  };
  auto tls = credential::HubTLS(*holder);
  if (!tls) return failed(tls.error());
  const std::string addr = SessionHubAddr(api);
  auto raw = base::net::Listen(addr);
  // An address that was set explicitly gets no substitute; its failure is reported below.
  if (!raw && !api.salverin_link_addr_set) {
    // The usual port is taken, by another server on this computer for instance: the hub takes a
    // free one, and the coordinator is told the address with that port.
    if (auto hp = base::net::SplitHostPort(addr); hp) {
      auto other = base::net::Listen(hp->first.empty() ? ":0" : hp->first + ":0");
      if (other) {
        base::log::Warn("the session hub's usual port is taken; it listens on another one",
                        {{"usual", addr}, {"addr", (*other)->Addr()}, {"err", raw.error()}});
        // Replaced only on success: if the second attempt fails as well, raw still holds the first
        // error, which is the one logged.
        raw = std::move(other);
      }
    }
  }
  if (!raw) return failed(raw.error());
  // The constructor is private and open to this friend function, so std::make_unique can't be
  // used.
  std::unique_ptr<SessionHubPort> port(new SessionHubPort());
  credential::LiveCheck live;
  if (certificates) {
    port->certificates_ = std::make_shared<sessionhub::FarmCertificates>(std::move(certificates));
    // The shared pointer is captured by value, so the check keeps the certificate list alive for
    // as long as the hub's authorizer holds it. Without certificates live stays empty.
    live = [certs = port->certificates_](const base::http::Request& r,
                                         const credential::Identity& worker) {
      return certs->Check(r.Ctx(), worker.serial, worker.name);
    };
  }
  port->hub_ = std::make_unique<sessionhub::Hub>(credential::HubAuthorizer(*holder, live));
  if (port->certificates_) {
    auto [checking, stop] = base::WithCancel(run);
    port->stop_checking_ = std::move(stop);
    // Starts only once hub_ exists, since the thread uses it. The plain pointer holds because the
    // destructor joins the thread before any member goes.
    port->checking_ =
        std::thread([p = port.get(), ctx = checking] { p->certificates_->Run(ctx, *p->hub_); });
  }
  port->listener_ = std::make_unique<TLSListener>(std::move(*raw), *tls);
  port->server_ = std::make_unique<base::http::Server>(port->hub_->Handler());
  port->serving_ = std::thread([p = port.get()] { (void)p->server_->Serve(*p->listener_); });
  // Closes but doesn't join; the threads are joined in the destructor.
  port->closer_ = run.OnCancel([p = port.get()] {
    p->hub_->Close();
    p->server_->Close();
  });
  base::log::Info("session hub listening", {{"addr", port->Addr()}});
  if (api.salverin_link_url.empty()) {
    base::log::Warn(
        "SALVERIN_LINK_URL is not set, so Salverin is not told where its workers "
        "reach Kavrin");
  } else if (registrar) {
    // Passes the address really bound, so a hub that moved to a free port is announced with that
    // port.
    registrar(run, LinkURLFor(api.salverin_link_url, api.salverin_link_addr, port->Addr()));
  }
  return port;
}

void UsePlaybackEngine(sessionhub::Hub* hub, const FarmPlayback& farm, const config::API& api) {
  const std::string& engine = api.playback_engine;
  if (engine.empty() || engine == "kavrin") return;
  // The comparison is exact: "Salverin" with a capital counts as unknown.
  if (engine != "salverin") {
    base::log::Warn(
        "unknown PLAYBACK_ENGINE; playback, live TV and recordings stay on Kavrin's own workers",
        {{"engine", engine}});
    return;
  }
  if (hub == nullptr || !farm) {
    base::log::Warn(
        "PLAYBACK_ENGINE=salverin needs Kavrin joined to Salverin; playback, live TV and "
        "recordings stay on Kavrin's own workers");
    return;
  }
  farm(*hub);
  base::log::Info("films, episodes, live TV and recordings play on Salverin's workers");
}

}  // namespace kavrin::startup
