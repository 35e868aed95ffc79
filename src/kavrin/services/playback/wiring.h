// How the server's start-up plugs the playback service into its neighbours: the catalogue store,
// the worker tunnel, a registry of play sessions, and the media API's play routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavrin/data/contract/playback.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::tunnel {
class Hub;
}
namespace kavrin::farmsession {
class Client;
}

namespace kavrin::playback {

// The repositories the playback service's catalogue reads and writes.
struct CatalogueRepos {
  store::Files files;
  store::Titles titles;
  store::Progress progress;
  store::PlaySessions play_sessions;
  store::ProfileState profile_state;
  store::Derived derived;
};

std::unique_ptr<Catalogue> StoreCatalogue(CatalogueRepos repos);
// The devices a worker last reported (the now-playing tracker keeps them); absent when unknown.
using DeviceReports = std::function<std::optional<workers::DeviceReport>(std::string_view worker)>;
// The connected workers; their capabilities follow their device reports when `reports` knows
// them, else the words they advertised. A direct play that finds no worker connected at all waits
// up to first_wait for one that can read its file.
std::shared_ptr<Workers> TunnelWorkers(std::shared_ptr<tunnel::Hub> hub,
                                       DeviceReports reports = nullptr,
                                       base::Duration first_wait = base::Duration::zero());
// The farm session client as the farm playback engine's sessions.
std::shared_ptr<FarmSessions> ClientSessions(std::shared_ptr<farmsession::Client> client);

// The play sessions handed out, kept for the gate of the byte routes (a request that names a
// session streaming the file passes without its own device credential) until they have been
// idle for `idle`. Worker load questions get the neutral answer.
class Plays : public Tracker, public contract::SessionTracker {
 public:
  explicit Plays(base::NowFunc now = base::Now, base::Duration idle = std::chrono::hours(4));
  double PressureOf(std::string_view) override { return 0.5; }
  bool Saturated(std::string_view) override { return false; }
  std::optional<int64_t> GPUTranscodes(std::string_view) override { return std::nullopt; }
  void Start(const PlayStart& p) override;
  void Warming(std::string_view, std::string_view) override {}
  void AddTransfer(std::string_view session_id, const Transfer& t) override;
  bool Streaming(std::string_view session_id, std::string_view file_id) override;
  // The sessions seen within the idle time.
  int64_t Watching() override;

 private:
  struct Play {
    std::string file_id;
    std::string mode;
    base::Time seen{};
  };
  base::NowFunc now_;
  base::Duration idle_;
  std::mutex mu_;
  std::map<std::string, Play, std::less<>> plays_;
};

// The media API's view of the service.
std::shared_ptr<contract::Playback> Routes(Service* s);

}  // namespace kavrin::playback
