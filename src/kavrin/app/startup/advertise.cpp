#include "kavrin/app/startup/advertise.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/log.h"
#include "base/net/net.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/fleet/discovery/discovery.h"

namespace kavrin::startup {

namespace {

// The advertisement of a settings document: its server name, the HTTP port and the server's
// first address without its trailing "/".
discovery::Service ServiceOf(const settings::Settings& doc, const std::string& listen_addr,
                             int port, const std::string& version) {
  auto urls = ServerURLs(listen_addr, true);
  std::string url = urls.empty() ? "" : urls.front();
  if (url.ends_with('/')) url.pop_back();
  return {doc.server.name, port, url, version};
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
  std::shared_ptr<discovery::Responder> responder;
  auto r = discovery::Responder::Respond(":" + std::to_string(discovery::kResponderPort), current);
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
