#include "kavrin/app/startup/advertise.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/net.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/fleet/discovery/discovery.h"

namespace kavrin::startup {

namespace {

// The address (without its trailing "/") a client on the network should use, for a server
// listening on listen_addr: with an unspecified listener, the local address local the client's
// question came in on, else the first LAN address. Never "localhost", which names the client
// itself: empty when nothing better is known.
std::string ClientURL(const std::string& listen_addr, const std::string& local) {
  auto hp = base::net::SplitHostPort(listen_addr);
  if (!hp) return "";
  const auto& [host, port] = *hp;
  const bool every = host.empty() || host == "0.0.0.0" || host == "::";
  std::string url;
  if (every && !local.empty()) {
    const std::string scheme =
        base::ProcessEnv().IsSet("SERVER_CERT_FILE") ? "https://" : "http://";
    url = scheme + base::net::JoinHostPort(local, port);
  } else {
    auto urls = ServerURLs(listen_addr, true);
    if (!urls.empty()) url = urls.front();
    if (url.ends_with('/')) url.pop_back();
    if (every && url.ends_with("://localhost:" + port)) url.clear();
  }
  return url;
}

// The advertisement of a settings document: its server name, the HTTP port, the server's first
// address and the version.
discovery::Service ServiceOf(const settings::Settings& doc, const std::string& listen_addr,
                             int port, const std::string& version) {
  return {doc.server.name, port, ClientURL(listen_addr, ""), version};
}

// The broadcast answer to a question that came in on local: only what finding the server needs
// (its name, port and the address the client reached it at), not the version.
discovery::Service AnswerOf(const settings::Settings& doc, const std::string& listen_addr, int port,
                            const std::string& local) {
  return {doc.server.name, port, ClientURL(listen_addr, local), ""};
}

}  // namespace

std::function<void()> Advertise(settings::Service* settings, const std::string& listen_addr,
                                const std::string& version) {
  auto hp = base::net::SplitHostPort(listen_addr);
  int port = 0;
  if (hp) {
    const std::string& p = hp->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  }
  if (port <= 0) return [] {};

  auto current = [settings, listen_addr, port, version] {
    return ServiceOf(settings->Current(), listen_addr, port, version);
  };
  auto answer = [settings, listen_addr, port](const std::string& local) {
    return AnswerOf(settings->Current(), listen_addr, port, local);
  };
  std::shared_ptr<discovery::Responder> responder;
  auto r = discovery::Responder::Respond(":" + std::to_string(discovery::kResponderPort), answer);
  if (!r) {
    base::log::Info("broadcast discovery unavailable", {{"err", r.error()}});
  } else {
    responder = std::move(*r);
    base::log::Info("answering discovery broadcasts", {{"port", discovery::kResponderPort}});
  }

  auto advertiser = std::make_shared<discovery::Advertiser>();
  discovery::Service first = current();
  if (auto st = advertiser->Register(first); !st) {
    base::log::Info("bonjour advertising unavailable", {{"err", st.error()}});
    return [responder] {
      if (responder) responder->Close();
    };
  }
  // The listener stays with the settings service after the stop, so the stop is recorded for it.
  struct Shared {
    std::mutex mu;
    bool stopped = false;
  };
  auto shared = std::make_shared<Shared>();
  settings->OnChange(
      [shared, advertiser, listen_addr, port, version](const settings::Settings& doc) {
        std::lock_guard lock(shared->mu);
        if (shared->stopped) return;
        if (auto st = advertiser->Update(ServiceOf(doc, listen_addr, port, version)); !st) {
          base::log::Info("bonjour advertising stopped", {{"err", st.error()}});
        }
      });
  base::log::Info("advertising over bonjour",
                  {{"name", discovery::DisplayName(first)}, {"port", port}});
  return [shared, advertiser, responder] {
    {
      std::lock_guard lock(shared->mu);
      shared->stopped = true;
    }
    advertiser->Shutdown();
    if (responder) responder->Close();
  };
}

std::string PlexClientID(const std::string& worker_token) {
  return "kavrin-" + base::Sha256Hex("kavrin-plex:" + worker_token).substr(0, 16);
}

}  // namespace kavrin::startup
