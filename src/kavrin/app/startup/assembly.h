// The media server's composition root. The configuration is read once (Config); Build makes every
// component in one fixed order, each with the collaborators it needs, and the HTTP handler of the
// whole port; Start binds the port (TLS and plain HTTP on one port) and starts the loops, the
// serving and the local media worker; Stop ends them all and joins every thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/tasks.h"
#include "base/telemetry/telemetry.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/app/startup/config.h"
#include "kavrin/app/startup/loops.h"
#include "kavrin/app/startup/playengine.h"
#include "kavrin/app/startup/repositories.h"
#include "kavrin/data/config/server.h"
#include "kavrin/data/listings/listings.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/fleet/pki/pki.h"
#include "kavrin/fleet/workers/local_files.h"
#include "kavrin/services/jobs/farm_view.h"
#include "kavrin/services/jobs/jobs.h"
#include "kavrin/services/match/guide.h"
#include "kavrin/services/plex/importer.h"
#include "kavrin/services/plex/plex.h"
#include "kavrin/services/workflows/workflows.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::db {
class Switch;
}
namespace kavrin::metadata {
class Registry;
}
namespace kavrin::match {
class Service;
}
namespace kavrin::tunnel {
class Hub;
}
namespace kavrin::update {
class Checker;
}
namespace kavrin::live {
class Tracker;
class SessionStore;
}  // namespace kavrin::live
namespace kavrin::recording {
class Recorder;
}
namespace kavrin::livetv {
class Service;
}
namespace kavrin::index {
class Service;
}
namespace kavrin::subtitles {
class Service;
}
namespace kavrin::playback {
class Service;
class Catalogue;
class Tracker;
class Prioritizer;
}  // namespace kavrin::playback
namespace kavrin::preview {
class Service;
}
namespace kavrin::letterbox {
class Resolver;
}
namespace kavrin::artwork {
class Cache;
}
namespace kavrin::framing {
class Crops;
}
namespace kavrin::trash {
class Service;
}
namespace kavrin::linker {
class Linker;
}

namespace kavrin::startup {

class Farm;

// The media API's handle on the server's own settings and life.
using ServerControl = handler::ServerControl;

// Worker-node enrolment state.
struct JoinControl {
  // The certificate authority: a joined node may open a tunnel with its certificate, and the
  // port speaks TLS beside plain HTTP. Absent: neither.
  std::shared_ptr<const pki::Authority> authority;
  std::string unavailable;
  bool local = false;
  std::function<std::string()> lan_url;
  std::string release;
  // Hands the built-in coordinator the folders its farm folders must lie in (the server's media
  // folders in the farm's view, asked at each check), and an empty function before the server's
  // libraries go. Absent when the coordinator is not built in.
  std::function<void(std::function<base::Result<std::vector<std::string>>(const base::Context&)>)>
      farm_folders;
  // Hands the built-in coordinator the folder the server's recordings are written to (in the
  // farm's view, asked at each record session's placement), and an empty function before the
  // server's libraries go. Absent when the coordinator is not built in.
  std::function<void(std::function<std::optional<std::string>()>)> recordings_folder;
};

// Called once with the bound listener's address, before requests are served.
using ListenFunc = std::function<void(const std::string& addr)>;

class PlaybackSubtitles;
class PlaybackProber;
class JobSubtitles;

class App {
 public:
  // Migrates and opens the database and builds every service, the loops' passes and the HTTP
  // handler; nothing runs until Start. control and join must outlive the App. ctx bounds the
  // start-up's own work.
  static base::Result<std::unique_ptr<App>> Build(const base::Context& ctx, Config cfg,
                                                  std::string version, ServerControl& control,
                                                  const JoinControl& join);
  ~App();  // Stop
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the port and starts everything: the loops, the serving of the port (on_listen gets
  // its address first) and the local media worker. Once only; when the port cannot be opened,
  // only the farm's session hub has started (Stop ends it) and nothing else runs.
  base::Status Start(const ListenFunc& on_listen = nullptr);
  // Waits until ctx ends or the serving stops by itself: that serving failure, or none.
  base::Status Wait(const base::Context& ctx);
  // Ends the run: loops, tunnels and the local worker are told to stop, the port shuts down
  // (requests in flight get 10 s) and every thread is joined. Later calls do nothing. Start,
  // Wait and Stop are the owner's, called from one thread.
  void Stop();

  // The HTTP handler of the whole port.
  const base::http::Handler& Handler() const { return handler_; }
  // The bound address once started.
  std::string Addr() const;
  // The server's figures for telemetry's gauges; they read the app, which must outlive them.
  base::telemetry::ServerGauges Gauges() const;

 private:
  App(Config cfg, std::string version, ServerControl& control, const JoinControl& join);
  // Runs the builders below in their order, then tells what is not available.
  base::Status Assemble(const base::Context& ctx);
  // One builder per subsystem, each from the ones built before it: the database and the
  // catalogue's repositories; the settings, metadata agents and matcher; the media workers'
  // tunnels, load tracker and indexer; subtitles; playback; previews; the background jobs and
  // the trash; the farm and the library links; letterbox crops and the artwork cache.
  base::Status OpenDatabase(const base::Context& ctx);
  base::Status BuildCatalogue(const base::Context& ctx);
  void BuildWorkers();
  // The live TV service over the tunnel hub, placing channels by the tracker's load.
  void BuildLiveTV();
  base::Status BuildSubtitles();
  base::Status BuildPlayback();
  base::Status BuildPreviews();
  void BuildJobs();
  // The listings client (also the matcher's guide source) and the guide synchroniser, which
  // becomes the job service's guide job.
  void BuildGuide();
  void BuildFarm();
  base::Status BuildArtwork();
  // The media API and the HTTP server of the port: the hub over the route modules, which one
  // builder per area of the API appends, in the order of the route table, each from the
  // subsystems built before.
  void BuildAPI();
  // What the areas of the API share: the hub's own collaborators, whose gate's accounts and
  // now-playing tracker serve the modules too, the start-up facts, the catalogue's repositories,
  // the playback routes' service and the hover-clip index.
  struct APIShared {
    handler::HubDeps hub;
    handler::Environment env;
    handler::CatalogueRepos repos;
    std::shared_ptr<handler::Playback> playback;
    std::function<base::Result<store::ClipIndex>(const base::Context&)> clips;
  };
  using APIModules = std::vector<handler::ModuleFactory>;
  APIShared APIBase();
  // Accounts and devices, the server's status, its settings and its updates.
  void APIServer(const APIShared& api, APIModules& modules);
  // The viewing statistics and the storage report.
  void APIReports(const APIShared& api, APIModules& modules);
  // Titles and their pages, the home screen and the management of items.
  void APICatalogue(const APIShared& api, APIModules& modules);
  // The libraries' settings and scans, their status with the on-demand passes, and their links
  // to the farm.
  void APILibraries(APIModules& modules);
  // Live TV, the trash, the background jobs, the farm's administration relay and the media
  // workers.
  void APIServices(const APIShared& api, APIModules& modules);
  // Playback with its previews and clips, the online subtitles, the trick-play images, the
  // sessions, the activity and the artwork images.
  void APIMedia(const APIShared& api, APIModules& modules);
  // Worker nodes that join through the server's own authority; none without it.
  void APIJoin(APIModules& modules);
  // The guide and the recordings, the farm's job steps and the Plex watch-history import.
  void APISchedule(const APIShared& api, APIModules& modules);
  // Logs the one line that names what this server does not have yet.
  void TellNotAvailable();
  void BuildUpdates();
  // One pass of the match-and-enrich loop.
  void MatchAndEnrich(const base::Context& ctx);
  // Registers the farm workflows on a task of its own (once a library is linked).
  void EnsureWorkflows(const base::Context& run);
  // The farm playback engine and the session hub, before the port opens (Start's first step).
  void StartPlaybackEngine();
  // Binds the port (TLS beside plain HTTP), marks the server started and records the address.
  base::Status OpenPort();
  // The background loops, each ended by the run.
  void StartLoops();
  // Serves the port (on_listen gets its address first), advertises it and starts local workers.
  void StartServing(const ListenFunc& on_listen);

  const Config cfg_;
  const std::string version_;
  ServerControl& control_;
  const JoinControl& join_;

  // The run: its end stops every loop, the tunnels and the local worker.
  std::pair<base::Context, base::CancelFunc> run_;
  // The local workers' run, ended before the server's own so that they stop first.
  std::pair<base::Context, base::CancelFunc> children_run_;

  // The components, in the order they are built (and the reverse of the order they go).
  struct Database {
    std::shared_ptr<db::Switch> pool;  // every query goes through it
    // Moves the database from its SQLite file into PostgreSQL while the server runs.
    std::shared_ptr<db::Mover> mover;
    ~Database();  // closes it, after everything else has gone
  } db_;
  std::unique_ptr<Repositories> repos_;
  std::unique_ptr<settings::Service> settings_;
  base::MapEnv agent_env_;  // what the agents read of the environment: TMDB_API_KEY
  std::unique_ptr<metadata::Registry> agents_;
  Kicks kicks_;
  progress::Tracker tasks_;
  std::unique_ptr<match::Service> matcher_;
  std::shared_ptr<tunnel::Hub> hub_;
  std::unique_ptr<live::Tracker> tracker_;
  std::shared_ptr<update::Checker> updates_;  // none without a data folder
  std::unique_ptr<live::SessionStore> sessions_;
  std::shared_ptr<livetv::Service> tv_;            // after the hub and tracker: dropped before them
  std::shared_ptr<recording::Recorder> recorder_;  // after live TV: dropped before it
  std::unique_ptr<index::Service> indexer_;
  std::unique_ptr<subtitles::Service> subtitles_;
  std::unique_ptr<PlaybackSubtitles> playback_subtitles_;
  std::unique_ptr<PlaybackProber> playback_prober_;
  std::unique_ptr<playback::Catalogue> catalogue_;
  std::unique_ptr<playback::Tracker> plays_;
  // Hands the player's sheet requests to jobs_; outlives the player.
  std::unique_ptr<playback::Prioritizer> job_prioritizer_;
  // The files that this computer's media worker hands over for direct play.
  std::unique_ptr<workers::LocalFiles> local_files_;
  std::unique_ptr<playback::Service> player_;
  std::unique_ptr<preview::Service> previews_;
  std::unique_ptr<letterbox::Resolver> crops_;
  std::unique_ptr<artwork::Cache> artwork_;
  std::unique_ptr<framing::Crops> framed_;  // after the cache: dropped before it
  std::string artwork_dir_;                 // the cache's folder; empty when caching is off
  std::unique_ptr<trash::Service> trash_;
  std::unique_ptr<Farm> farm_;  // null without a farm
  std::shared_ptr<linker::Linker> links_;
  // The subtitle service as the jobs see it, the farm side of them included.
  std::shared_ptr<JobSubtitles> job_subtitles_;
  std::unique_ptr<jobs::Service> jobs_;
  std::unique_ptr<listings::Client> listings_;
  std::unique_ptr<match::GuideSource> guide_series_;
  // The Plex client and the watch-history importer; the importer's runs end before the client.
  std::unique_ptr<plex::Client> plex_;
  std::unique_ptr<plex::Importer> plex_import_;
  // The farm workflows' registrar and the sheet settings sync; null without a farm.
  std::unique_ptr<workflows::Sync> sheet_sync_;
  std::unique_ptr<workflows::Registrar> registrar_;
  // The live view of the farm's steps for the job pages; null without a farm.
  std::shared_ptr<jobs::View> farm_view_;
  std::mutex workflows_mu_;  // no registration task starts once the loops are being joined
  bool workflows_stopped_ = false;
  std::unique_ptr<handler::Server> api_;
  base::http::Handler handler_;
  std::unique_ptr<base::http::Server> http_;

  // What Start starts.
  std::unique_ptr<SessionHubPort> session_hub_;
  base::net::ListenerPtr listener_;
  base::Tasks loops_;
  std::unique_ptr<base::Tasks> children_;
  std::pair<base::Context, base::CancelFunc> served_;  // ends when the serving stops
  std::optional<base::Error> serve_err_;               // written before served_ ends
  std::function<void()> stop_discovery_;               // the LAN discovery's stop
  bool started_ = false;
  bool stopped_ = false;
};

// Builds the server from the process environment and serves until ctx ends (SIGINT and SIGTERM
// end it too). Nothing after an orderly stop; otherwise the first start-up error or the serving
// error.
base::Status Serve(const std::string& version, const base::Context& ctx,
                   const ListenFunc& on_listen, ServerControl& control, const JoinControl& join);

// The "Unavailable" sentence of JoinControl for a farm mode.
std::string JoinUnavailable(const std::string& farm_mode);

}  // namespace kavrin::startup
