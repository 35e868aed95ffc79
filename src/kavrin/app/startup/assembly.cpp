#include "kavrin/app/startup/assembly.h"

#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/telemetry/telemetry.h"
#include "database/db/open.h"
#include "database/db/switch.h"
#include "kavrin/api/webui/webui.h"
#include "kavrin/app/builtin/builtin.h"
#include "kavrin/app/startup/adapters.h"
#include "kavrin/app/startup/advertise.h"
#include "kavrin/app/startup/children.h"
#include "kavrin/app/startup/farm.h"
#include "kavrin/app/startup/firstrun.h"
#include "kavrin/app/startup/updater.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/recordings.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/tlsmux/tlsmux.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/artwork/artwork.h"
#include "kavrin/services/framing/crops.h"
#include "kavrin/services/guide/guide.h"
#include "kavrin/services/index/service.h"
#include "kavrin/services/letterbox/letterbox.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/live/describe.h"
#include "kavrin/services/live/tracker.h"
#include "kavrin/services/live/wiring.h"
#include "kavrin/services/livetv/livetv.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/server.h"
#include "kavrin/services/outputs/backfill.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/wiring.h"
#include "kavrin/services/preview/markers.h"
#include "kavrin/services/preview/preview.h"
#include "kavrin/services/recording/recorder.h"
#include "kavrin/services/subtitles/opensubtitles.h"
#include "kavrin/services/subtitles/subtitles.h"
#include "kavrin/services/trash/trash.h"
#include "kavrin/services/update/update.h"
#include "kavrin/services/update/version.h"
#include "media/credential/credential.h"
#include "salverin/worker/identity/identity.h"

namespace kavrin::startup {

namespace http = base::http;

// The subtitle service as the job planner asks it for work, and as the farm side of the jobs
// marks its tracks.
class JobSubtitles final : public jobs::Subtitles, public jobs::LinkedSubtitles {
 public:
  explicit JobSubtitles(subtitles::Service* s) : s_(s) {}
  base::Status Candidates(const base::Context& ctx, const std::set<std::string>& excluded,
                          int64_t limit, std::vector<store::JobCandidate>* out) override {
    return s_->Candidates(ctx, excluded, limit, out);
  }
  std::string Waiting() override { return s_->Waiting(); }
  base::Status Extract(const base::Context& ctx, std::string_view target,
                       const jobs::ProgressFunc& report) override {
    return s_->Extract(ctx, target, [&report](const subtitles::JobProgress& p) {
      report({.stage = p.stage, .done = p.done, .total = p.total, .detail = p.detail});
    });
  }
  base::Status CandidatesIn(const base::Context& ctx, std::string_view cursor,
                            const std::set<std::string>& excluded, int64_t limit,
                            std::vector<store::JobCandidate>* out) override {
    return s_->CandidatesIn(ctx, cursor, excluded, limit, out);
  }
  base::Status FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                         std::string_view sentence) override {
    return s_->FailTrack(ctx, file_id, index, sentence);
  }
  base::Status MarkRequested(const base::Context& ctx, std::string_view file_id,
                             int64_t index) override {
    return s_->MarkRequested(ctx, file_id, index);
  }
  base::Status Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                     std::string_view path) override {
    return s_->Adopt(ctx, file_id, index, path);
  }

 private:
  subtitles::Service* s_;
};

namespace {

// The listings client as the matcher's source of series records.
class GuideSeries final : public match::GuideSource {
 public:
  explicit GuideSeries(listings::Client* c) : c_(c) {}
  base::Result<match::GuideSeries> Series(const base::Context& ctx,
                                          std::string_view series_id) override {
    auto s = c_->Series(ctx, series_id);
    if (!s) return std::unexpected(s.error());
    return match::GuideSeries{.title = s->title,
                              .description = s->description,
                              .image = s->image,
                              .backdrop = s->backdrop,
                              .genres = s->genres};
  }

 private:
  listings::Client* c_;
};

// How long requests in flight may take once the server stops.
constexpr base::Duration kShutdownGrace = std::chrono::seconds(10);
// A restart's: the requests still running are ended soon, so the server is back within seconds.
constexpr base::Duration kRestartGrace = std::chrono::seconds(2);
// How long a folder check or a direct play waits for the server's own media worker to connect.
constexpr base::Duration kLocalWorkerWait = std::chrono::seconds(20);

// What this server does not have yet. The start-up tells them in one line, and the builder that
// would wire each one leaves its collaborator absent with a comment that points here.
struct NotAvailable {
  const char* feature;
  const char* meaning;
};
constexpr NotAvailable kNotAvailable[] = {
    {"installing the menu-bar application's updates",
     "a Mac's application bundle is replaced by hand"},
};

// The update checker as the media API asks it.
class CheckerAPI final : public handler::UpdateChecker {
 public:
  explicit CheckerAPI(std::shared_ptr<update::Checker> c) : c_(std::move(c)) {}
  bool Available() override { return c_->Available(); }
  updates::Status Status() override { return c_->Status(); }
  updates::Status Check(const base::Context& ctx) override { return c_->Check(ctx); }
  base::Result<updates::Prefs> SetPrefs(std::string_view channel, bool auto_install) override {
    return c_->SetPrefs(channel, auto_install);
  }
  base::Status Install(const base::Context& ctx) override { return c_->Install(ctx); }

 private:
  std::shared_ptr<update::Checker> c_;
};

// The update preferences of the data folder's "server.json", with the environment's overrides.
class ServerPrefs final : public update::PrefStore {
 public:
  explicit ServerPrefs(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  base::Result<updates::Prefs> Load() override { return config::LoadUpdatePrefs(data_dir_); }
  base::Status Save(std::string_view channel, bool auto_install) override {
    return config::SaveUpdatePrefs(data_dir_, channel, auto_install);
  }

 private:
  std::string data_dir_;
};

// The job service as the player's prioritiser of sheets; the service is made after the player.
class JobPrioritizer : public playback::Prioritizer {
 public:
  explicit JobPrioritizer(std::unique_ptr<jobs::Service>* jobs) : jobs_(jobs) {}
  base::Status Prioritize(const base::Context& ctx,
                          const std::vector<std::string>& file_ids) override {
    return *jobs_ ? (*jobs_)->Prioritize(ctx, file_ids) : base::Ok();
  }

 private:
  std::unique_ptr<jobs::Service>* jobs_;
};

// The farm client as the job service's canceller of farm tasks.
class JobFarm : public jobs::Salverin {
 public:
  explicit JobFarm(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Status Cancel(const base::Context& ctx, std::string_view external_id) override {
    return c_->Cancel(ctx, external_id);
  }
  bool Connected() override { return c_->Connected(); }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// The farm client as the job service's runner of workflows.
class JobWorkflows : public jobs::WorkflowRunner {
 public:
  explicit JobWorkflows(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<farmclient::RunOutcome> RunWorkflow(const base::Context& ctx, std::string_view name,
                                                   const std::vector<std::string>& file_ids,
                                                   int64_t priority, bool force) override {
    return c_->RunWorkflow(ctx, name, file_ids, priority, force);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// The job service as the subtitle service's road to the farm for files of linked libraries;
// the farm's files are taken from the library's output store as the server sees it.
class SubtitlesRemote : public subtitles::Remote {
 public:
  SubtitlesRemote(jobs::Service* j, Farm* farm) : j_(j), farm_(farm) {}
  bool CanOCR(const base::Context& ctx, std::string_view language) override {
    return j_->CanOCR(ctx, language);
  }
  bool Linked(const base::Context& ctx, const store::MediaFile& file) override {
    return j_->Linked(ctx, file);
  }
  base::Status RequestTrack(const base::Context& ctx, const store::MediaFile& file,
                            int64_t index) override {
    return j_->RequestTrack(ctx, file, index);
  }
  base::Result<std::string> OutputStore(const base::Context& ctx,
                                        const store::MediaFile& file) override {
    return farm_->OutputRoot(ctx, file);
  }

 private:
  jobs::Service* j_;
  Farm* farm_;
};

// The farm's libraries and workers as picture-subtitle recognition reads them.
class JobFarmInfo : public jobs::SalverinInfo {
 public:
  explicit JobFarmInfo(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<farmclient::Library> GetLibrary(const base::Context& ctx,
                                               std::string_view id) override {
    return c_->GetLibrary(ctx, id);
  }
  base::Result<std::vector<farmclient::Worker>> Workers(const base::Context& ctx) override {
    return c_->Workers(ctx);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// The farm client as the job service's single tasks.
class JobOperations : public jobs::Operations {
 public:
  explicit JobOperations(std::shared_ptr<farmclient::Client> c) : c_(std::move(c)) {}
  base::Result<farmclient::Task> EnqueueOperation(const base::Context& ctx,
                                                  const farmclient::Operation& op) override {
    return c_->EnqueueOperation(ctx, op);
  }
  base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return c_->List(ctx, ids);
  }

 private:
  std::shared_ptr<farmclient::Client> c_;
};

// The job service as the letterbox resolver's detector for files of linked libraries.
class CropRemote : public letterbox::Remote {
 public:
  explicit CropRemote(jobs::Service* j) : j_(j) {}
  base::Result<letterbox::RemoteCrop> DetectCrop(const base::Context& ctx,
                                                 const store::MediaFile& file) override {
    auto got = j_->DetectCrop(ctx, file);
    if (!got) return std::unexpected(got.error());
    return letterbox::RemoteCrop{.crop = got->crop, .detected = got->detected};
  }
  bool LinkedFile(const base::Context& ctx, const store::MediaFile& file) override {
    return j_->LinkedFile(ctx, file);
  }

 private:
  jobs::Service* j_;
};

// The sheet settings sync behind the settings routes.
class SheetSync : public handler::WorkflowSync {
 public:
  explicit SheetSync(workflows::Sync* s) : s_(s) {}
  std::pair<bool, base::Status> Pull(const base::Context& ctx) override {
    workflows::Outcome o = s_->Pull(ctx);
    return {o.linked, o.status};
  }
  std::pair<bool, base::Status> Push(const base::Context& ctx, const settings::Settings& previous,
                                     const settings::Settings& next) override {
    workflows::Outcome o = s_->Push(ctx, previous, next);
    return {o.linked, o.status};
  }

 private:
  workflows::Sync* s_;
};

// A settings change drops the live TV service's cached lineups and tuner detection.
class LiveTVReset final : public handler::LiveTV {
 public:
  explicit LiveTVReset(std::shared_ptr<livetv::Service> tv) : tv_(std::move(tv)) {}
  void Invalidate() override { tv_->Invalidate(); }

 private:
  std::shared_ptr<livetv::Service> tv_;
};

// Sends the worker its settings now through the tracker (one push at a time to each worker, with
// the settings as they are when it is sent), within 10 s.
base::Status PushSettings(const base::Context& ctx, live::Tracker& tracker,
                          const tunnel::Worker& w) {
  auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto st = tracker.PushConfig(pctx, w);
  cancel();
  return st;
}

}  // namespace

std::string JoinUnavailable(const std::string& farm_mode) {
  if (farm_mode == "off") {
    return "Converting is off, so another computer would have nothing to do. Turn converting on "
           "in Settings → Server first.";
  }
  if (farm_mode == "builtin") return "";
  return "Converting runs on another Salverin server. Add computers to that server instead.";
}

App::Database::~Database() {
  if (pool) pool->Close();
}

App::App(Config cfg, std::string version, ServerControl& control, const JoinControl& join)
    : cfg_(std::move(cfg)),
      version_(std::move(version)),
      control_(control),
      join_(join),
      run_(base::WithCancel(base::Context::Background())),
      children_run_(base::WithCancel(base::Context::Background())),
      served_(base::WithCancel(base::Context::Background())) {}

App::~App() { Stop(); }

base::Result<std::unique_ptr<App>> App::Build(const base::Context& ctx, Config cfg,
                                              std::string version, ServerControl& control,
                                              const JoinControl& join) {
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(version), control, join));
  if (auto st = app->Assemble(ctx); !st) return st.error();
  return app;
}

base::Status App::Assemble(const base::Context& ctx) {
  // Each builder makes one subsystem from the ones built before it.
  if (auto st = OpenDatabase(ctx); !st) return st;
  if (auto st = BuildCatalogue(ctx); !st) return st;
  BuildWorkers();
  BuildLiveTV();
  if (auto st = BuildSubtitles(); !st) return st;
  if (auto st = BuildPlayback(); !st) return st;
  if (auto st = BuildPreviews(); !st) return st;
  BuildJobs();
  BuildGuide();
  BuildFarm();
  if (auto st = BuildArtwork(); !st) return st;
  BuildAPI();
  TellNotAvailable();
  return base::Ok();
}

base::Status App::OpenDatabase(const base::Context& ctx) {
  const config::API& api = cfg_.api;
  // Migrations, then the pool every query goes through.
  if (auto st = db::Migrate(ctx, api.database_url, store::Migrations()); !st) {
    return base::Wrap(st.error(), "migrate");
  }
  auto pool = db::Open(ctx, api.database_url);
  if (!pool) return pool.error();
  db_.pool = db::Switch::New(*pool);
  db_.mover = std::make_shared<db::Mover>(db::MoverOptions{
      .pool = db_.pool,
      .url = api.database_url,
      .fixed = api.database_fixed,
      .save = [dir = api.data_dir](
                  const std::string& url) { return config::SaveDatabaseURL(dir, url); },
      .migrations = store::Migrations()});
  // The catalogue's repositories.
  repos_ = std::make_unique<Repositories>(db_.pool.get());
  repos_->SetSecretKeyFile(base::path::Join({api.data_dir, store::kSecretKeyFileName}));
  return base::Ok();
}

base::Status App::BuildCatalogue(const base::Context& ctx) {
  const config::API& api = cfg_.api;
  // Settings, with a film-database key kept in server.json moved into them.
  settings_ = std::make_unique<settings::Service>(&repos_->settings,
                                                  settings::Defaults(api.index_interval));
  if (auto st = settings_->Load(ctx); !st) return base::Wrap(st.error(), "load settings");
  if (auto st = metadata::AdoptTMDBKey(ctx, *settings_, control_.data_dir, &control_.current,
                                       !cfg_.tmdb_api_key.empty());
      !st) {
    return st;
  }
  // The metadata agents: the key, the chosen agent and the local-assets default follow the
  // settings at every lookup; TMDB_BASE_URL points the film database at a stand-in.
  if (!cfg_.tmdb_api_key.empty()) agent_env_.Set("TMDB_API_KEY", cfg_.tmdb_api_key);
  agents_ =
      metadata::NewRegistry(metadata::SettingsSources(*settings_, agent_env_), cfg_.tmdb_base_url);
  // The matcher, woken by the kick.
  matcher_ = std::make_unique<match::Service>(match::Repos{.files = repos_->files,
                                                           .libraries = repos_->libraries,
                                                           .titles = repos_->titles,
                                                           .features = repos_->features,
                                                           .lookups = repos_->lookups},
                                              agents_.get(), &tasks_);
  return base::Ok();
}

void App::BuildWorkers() {
  const config::API& api = cfg_.api;
  // The media workers' tunnels; a joined node may open one with its certificate.
  tunnel::HubOptions hub_opts{.token = api.worker_token};
  if (join_.authority) {
    hub_opts.authority_der = join_.authority->ca_der;
    hub_opts.nodes = [profiles = repos_->profiles](const base::Context& c,
                                                   std::string_view serial) mutable {
      return profiles.NodeBySerial(c, serial);
    };
  }
  hub_ = std::make_shared<tunnel::Hub>(std::move(hub_opts));
  // Web and folder videos are read through the workers; the guide source follows in
  // BuildGuide.
  matcher_->SetWorkers(hub_);
  // The workers' load and the settings push; the local worker may read only the library folders,
  // whatever its media root.
  tracker_ = std::make_unique<live::Tracker>(db_.pool.get(), hub_);
  sessions_ = live::StoreSessions({.titles = repos_->titles,
                                   .play_sessions = repos_->play_sessions,
                                   .viewing = repos_->viewing});
  tracker_->SetStore(sessions_.get());
  tracker_->SetLimits([svc = settings_.get()] {
    settings::Background b = svc->Current().background;
    return live::Limits{b.reserve_transcodes, b.max_pressure};
  });
  // The hub chooses for a file only a worker given its folder. The local worker and joined
  // nodes read the library folders alone; the hub gives a joined node none of them, since its
  // computer may see the household's folders under other paths or not at all.
  auto worker_config = [svc = settings_.get(), libraries = repos_->libraries,
                        local = LocalWorkerName(), run = run_.first,
                        hub = std::weak_ptr<tunnel::Hub>(hub_)](std::string_view worker) mutable {
    workers::Config c = svc->Current().transcoder.Worker(worker);
    auto h = hub.lock();
    bool node = false;
    if (h) {
      for (const auto& w : h->All()) {
        if (w->name == worker) node = w->Joined();
      }
    }
    if ((!local.empty() && worker == local) || node) c.roots = LibraryRoots(run, libraries);
    if (h) h->SetRoots(worker, node ? std::nullopt : c.roots);
    return c;
  };
  tracker_->SetWorkerConfig(worker_config);
  // A worker that connects learns its settings (and what it may read) before its first request.
  hub_->OnConnect(
      [tracker = tracker_.get(), run = run_.first](const std::shared_ptr<const tunnel::Worker>& w) {
        auto st = PushSettings(run, *tracker, *w);
        if (!st && !run.Done()) {
          base::log::Warn("push transcoder settings", {{"worker", w->name}, {"err", st.error()}});
        }
      });
  // The index service, whose probe passes wait for the tracker's gate.
  // Where it runs a worker of its own, the server sees the library folders too: a walk's files
  // are checked there.
  indexer_ = std::make_unique<index::Service>(
      index::Repos{.files = repos_->files, .libraries = repos_->libraries}, hub_, settings_.get(),
      &tasks_,
      index::ServiceOptions{.media_root = control_.current.local_worker ? api.media_root : ""});
  indexer_->SetGate(tracker_.get());
  // A walk may follow a library added a moment ago: the worker learns its folder first.
  indexer_->SetPrepare([tracker = tracker_.get()](const base::Context& c, const tunnel::Worker& w) {
    return PushSettings(c, *tracker, w);
  });
}

base::Status App::BuildSubtitles() {
  const config::API& api = cfg_.api;
  // The subtitle service: embedded tracks extracted and read on the workers, kept in its cache.
  // The hub set below tells which workers can read picture subtitles.
  auto subs = subtitles::Service::New(
      api.subtitle_cache_dir, subtitles::Repos{.files = repos_->files, .derived = repos_->derived},
      /*workers=*/nullptr, settings_.get());
  if (!subs) return subs.error();
  subtitles_ = std::move(*subs);
  subtitles_->SetHub(hub_);
  subtitles_->SetGate(tracker_.get());
  // The one online subtitle source; its credentials are read from the settings on every call.
  subtitles_->SetProviders(std::make_shared<subtitles::provider::Registry>(
      std::vector<std::shared_ptr<subtitles::provider::Provider>>{
          std::make_shared<subtitles::opensubtitles::Provider>(
              "", version_, [settings = settings_.get(), env_key = api.open_subtitles_key] {
                auto os = settings->Current().metadata.open_subtitles;
                return subtitles::opensubtitles::Credentials{
                    .username = os.username,
                    .password = os.password,
                    .api_key = os.api_key.empty() ? env_key : os.api_key};
              })}));
  playback_subtitles_ = std::make_unique<PlaybackSubtitles>(subtitles_.get());
  return base::Ok();
}

base::Status App::BuildPlayback() {
  const config::API& api = cfg_.api;
  // The playback service: play information, playlists and the byte relay through the workers. A
  // file missing on the worker has the indexer rescan its folder.
  std::string mirror_key;
  if (!cfg_.media_mirror.empty()) {
    auto key = playback::LoadMirrorKey(api.data_dir);
    if (!key) return key.error();
    mirror_key = std::move(*key);
  }
  catalogue_ = playback::StoreCatalogue({.files = repos_->files,
                                         .titles = repos_->titles,
                                         .progress = repos_->progress,
                                         .play_sessions = repos_->play_sessions,
                                         .profile_state = repos_->profile_state,
                                         .derived = repos_->derived});
  plays_ = live::ForPlayback(tracker_.get());
  playback_prober_ = std::make_unique<PlaybackProber>(hub_, repos_->files);
  job_prioritizer_ = std::make_unique<JobPrioritizer>(&jobs_);
  // This computer's media worker hands over the files of direct play through a socket of the
  // data folder; without it, their bytes are relayed.
  auto local_files =
      workers::LocalFiles::Listen(workers::LocalFilesSocket(api.data_dir), api.worker_token);
  if (local_files) {
    local_files_ = std::move(*local_files);
  } else {
    base::log::Warn("direct play relays the local worker's bytes",
                    {{"err", local_files.error().Message()}});
  }
  player_ = std::make_unique<playback::Service>(playback::Options{
      .catalogue = catalogue_.get(),
      // The planner reads each worker's devices from its last status, as the tracker keeps it.
      // A direct play right after the server starts waits for its own worker, as a folder
      // check does.
      .workers = playback::TunnelWorkers(
          hub_, [t = tracker_.get()](std::string_view w) { return t->DeviceReport(w); },
          control_.current.local_worker ? kLocalWorkerWait : base::Duration::zero()),
      .settings = [svc = settings_.get()] { return svc->Current(); },
      .live = plays_.get(),
      .subtitles = playback_subtitles_.get(),
      .prober = playback_prober_.get(),
      // The job service is made below and lives as long as the player.
      .jobs = job_prioritizer_.get(),
      .warm_sheets = [this](const std::vector<std::string>& ids) { previews_->Warm(ids); },
      .mirror = cfg_.media_mirror,
      .mirror_key = mirror_key,
      // The preview service is made below and lives as long as the player.
      .iframes =
          [this](const base::Context& ctx, std::string_view id, std::string_view uri) {
            return previews_ ? previews_->IFrameStream(ctx, id, uri) : std::string();
          },
      .local_files = local_files_.get(),
  });
  player_->SetRescan([indexer = indexer_.get()](std::string_view library, std::string_view path) {
    indexer->TriggerPath(library, path);
  });
  return base::Ok();
}

base::Status App::BuildPreviews() {
  const config::API& api = cfg_.api;
  // The preview service: the derived media of the files and the local copies of farm-made ones,
  // which are read only from the media share as the server sees it.
  auto previews = preview::Service::New(cfg_.preview_dir,
                                        preview::Repos{.artifacts = repos_->artifacts,
                                                       .derived = repos_->derived,
                                                       .media_records = repos_->media_records,
                                                       .titles = repos_->titles},
                                        settings_.get());
  if (!previews) return previews.error();
  previews_ = std::move(*previews);
  previews_->SetShareRoots([share = api.salverin_share.kavrin, media = api.media_root] {
    std::vector<std::string> roots{media};
    if (!share.empty()) roots.push_back(share);
    return roots;
  });
  if (!cfg_.media_mirror.empty()) previews_->SetMirror(cfg_.media_mirror);
  return base::Ok();
}

void App::BuildJobs() {
  // The background jobs: planned every 30 s and on every kick; running jobs reserve headroom on
  // their worker.
  job_subtitles_ = std::make_shared<JobSubtitles>(subtitles_.get());
  jobs_ = std::make_unique<jobs::Service>(db_.pool.get(), settings_.get(), job_subtitles_);
  kicks_.SetJobs([j = jobs_.get()] { j->Nudge(); });
  tracker_->SetReservations(
      [j = jobs_.get()](std::string_view worker) { return j->Reserved(worker); });
  // The trash: purged files take their previews and subtitles with them.
  trash_ = std::make_unique<trash::Service>(
      db_.pool.get(), hub_.get(), settings_.get(),
      std::vector<trash::Forgetter>{
          [p = previews_.get()](std::string_view id) { p->ForgetFile(id); },
          [s = subtitles_.get()](std::string_view id) { s->ForgetFile(id); }});
}

void App::BuildGuide() {
  // One listings client for the guide job, the matcher and the guide routes; the KAVRIN_GUIDE_*
  // and KAVRIN_GEOCODER_URL addresses point it at stand-ins.
  listings_ = std::make_unique<listings::Client>(listings::Addresses{
      .listings = cfg_.guide_url, .images = cfg_.guide_images_url, .geocoder = cfg_.geocoder_url});
  // Recordings are matched to the guide, their times local to the schedule's zone; series
  // records come from the listings service.
  guide_series_ = std::make_unique<GuideSeries>(listings_.get());
  matcher_->SetGuide(guide_series_.get(),
                     [s = settings_.get()] { return s->Current().schedule.Location(); });
  jobs_->SetGuide(
      std::make_shared<guide::GuideSync>(db_.pool.get(), settings_.get(), listings_.get()));
  // The Plex client, known to Plex by an identifier derived from the worker token, and the
  // importer of Plex watch history; KAVRIN_PLEX_URL and KAVRIN_PLEX_SIGNIN_URL point them at
  // stand-ins.
  plex_ = plex::NewAt(PlexClientID(cfg_.api.worker_token), cfg_.plex_url, cfg_.plex_sign_in_url);
  plex_import_ = std::make_unique<plex::Importer>(plex_.get(),
                                                  plex::Repos{.files = repos_->files,
                                                              .titles = repos_->titles,
                                                              .lookups = repos_->lookups,
                                                              .progress = repos_->progress,
                                                              .viewing = repos_->viewing,
                                                              .profiles = repos_->profiles},
                                                  agents_.get(), run_.first);
  const settings::LiveTV live = settings_->Current().live_tv;
  if (auto [ready, note] = guide::Readiness(live); !ready) {
    base::log::Info("guide data is not synchronised", {{"reason", note}});
  }
}

void App::BuildFarm() {
  const config::API& api = cfg_.api;
  // The farm: its client, the library linker and the projection of its files with their
  // workflow results; nothing when the server has no farm.
  farm_ = Farm::Open(api, Farm::Deps{.db = db_.pool.get(),
                                     .previews = previews_.get(),
                                     .subtitles = subtitles_.get(),
                                     .indexer = indexer_.get(),
                                     .kick = kicks_.Func()});

  // The links of the libraries to the farm's: the farm's own linker, or without a farm one that
  // reports every library unlinked and refuses to link.
  links_ = farm_ ? farm_->SharedLinker()
                 : std::make_shared<linker::Linker>(
                       repos_->libraries, linker::Options{.media_root = api.media_root,
                                                          .override_map = api.salverin_share,
                                                          .builtin = api.salverin_builtin});

  // The built-in coordinator checks farm folders against this server's own media folders.
  if (join_.farm_folders) {
    join_.farm_folders([links = links_](const base::Context& c) { return links->FarmFolders(c); });
  }

  // The farm side of the jobs and the farm workflows: registered at start, after each change of
  // the links and after each reconnection to the coordinator.
  if (farm_) {
    jobs_->SetSalverin(std::make_shared<JobFarm>(farm_->Client()), api.salverin_web_url,
                       [links = links_](const base::Context& c) { return links->Map(c); });
    jobs_->SetMediaRoot(api.media_root);
    jobs_->SetWorkflows(std::make_shared<JobWorkflows>(farm_->Client()));
    jobs_->SetOperations(std::make_shared<JobOperations>(farm_->Client()));
    // Subtitles of farm-linked libraries are extracted by the farm's subtitle workflow, picture
    // tracks recognised in farm tasks that the collector picks up.
    jobs_->SetLinkedSubtitles(job_subtitles_);
    jobs_->SetSalverinInfo(std::make_shared<JobFarmInfo>(farm_->AdminClient()));
    // Intro and credits requests of farm-linked targets go to the farm's marker steps.
    jobs_->SetLinkedMarkers([jobs = jobs_.get()](const base::Context& c, std::string_view kind,
                                                 const std::vector<std::string>& targets) {
      return jobs->RequestLinkedMarkers(c, targets, kind);
    });
    subtitles_->SetRemote(std::make_shared<SubtitlesRemote>(jobs_.get(), farm_.get()));
    auto farm_api = workflows::ClientAPI(farm_->Client());
    sheet_sync_ = std::make_unique<workflows::Sync>(farm_api, db_.pool.get(), settings_.get());
    registrar_ = std::make_unique<workflows::Registrar>(farm_api, db_.pool.get(), settings_.get(),
                                                        sheet_sync_.get());
    farm_->OnLinksChanged([this] { EnsureWorkflows(run_.first); });
    farm_view_ = std::make_shared<jobs::View>();
  }
}

base::Status App::BuildArtwork() {
  const config::API& api = cfg_.api;
  // Letterbox crops of the files, detected on the media workers, and the artwork cache under the
  // data folder; a cache folder that cannot be used leaves caching off in a private temporary one.
  crops_ = std::make_unique<letterbox::Resolver>(
      letterbox::Repos{.files = repos_->files, .media_records = repos_->media_records}, hub_,
      farm_ ? std::make_shared<CropRemote>(jobs_.get()) : nullptr, nullptr, run_.first);
  artwork::Options art{.dir = api.image_cache_dir.empty() ? config::ImageCacheDir(api.data_dir)
                                                          : api.image_cache_dir,
                       .media_root = api.media_root};
  if (!cfg_.tmdb_image_base_url.empty()) art.image_base = cfg_.tmdb_image_base_url;
  artwork::Repos art_repos{.browsing = repos_->browsing, .local_metadata = repos_->local_metadata};
  auto cache = artwork::Cache::New(art, art_repos, settings_.get(), hub_, &tasks_, crops_.get());
  if (!cache) {
    base::log::Warn("image cache folder refused; artwork is not cached", {{"err", cache.error()}});
    art.dir.clear();
    cache = artwork::Cache::New(art, art_repos, settings_.get(), hub_, &tasks_, crops_.get());
    if (!cache) return cache.error();
  }
  artwork_ = std::move(*cache);
  // Framed crops of the artwork, kept in the cache's folder.
  framed_ = std::make_unique<framing::Crops>(artwork_.get(), repos_->media_records);
  artwork_dir_ = art.dir;
  return base::Ok();
}

void App::BuildUpdates() {
  const config::API& api = cfg_.api;
  base::Env& env = base::ProcessEnv();
  if (api.data_dir.empty()) return;
  const ReleaseTrust trust = BuildTrust();
  updates::Install install =
      update::DetectInstall([&env](const std::string& k) { return env.Get(k); },
                            [](const std::string& p) { return base::fs::Exists(p); });
  std::string dir = base::path::Join({api.data_dir, "update"});
  update::Options o;
  o.current = version_;
  o.url = env.Get("KAVRIN_UPDATE_URL");
  o.enabled = [&env, settings = settings_.get()] {
    return env.Get("KAVRIN_UPDATE_CHECK") != "0" && settings->Current().server.check_for_updates;
  };
  o.install = install;
  o.prefs = std::make_shared<ServerPrefs>(api.data_dir);
  o.dir = dir;
  o.key = trust.key;
  o.allow_loopback_http = trust.allow_loopback_http;
  o.installer = NewUpdateInstaller(install, api.data_dir, version_, control_.restart);
  // A copy of the database goes beside the release before it is installed; a failed copy stops
  // the install.
  o.prepare = [url = api.database_url, dir](const base::Context& ctx) -> base::Status {
    auto done = db::Backup(ctx, url, base::path::Join({dir, "backup.db"}));
    if (!done) return base::Wrap(done.error(), "back up the database");
    return base::Ok();
  };
  // Someone watching, or a recording running or about to start: installing now would stop the
  // playback or cut the recording (an install and its restart take a minute or two).
  o.busy = [t = tracker_.get(), db = db_.pool.get()](const base::Context& ctx) {
    if (t->Watching() > 0) return true;
    base::Time now = base::Now();
    auto soon = store::Recordings(db).ActiveBetween(ctx, now, now + std::chrono::minutes(10));
    return !soon || !soon->empty();
  };
  updates_ = std::make_shared<update::Checker>(std::move(o));
}

void App::BuildAPI() {
  BuildUpdates();
  // The media API, with the web application answering every path it does not route.
  if (!cfg_.require_devices) {
    base::log::Warn("devices are not required: anyone on the network can use the server",
                    {{"variable", "KAVRIN_REQUIRE_DEVICES=0"}});
  }
  if (cfg_.open_join) {
    base::log::Warn("devices can join without the owner's password",
                    {{"variable", "KAVRIN_OPEN_JOIN=1"}});
  }
  if (!control_.probe) control_.probe = handler::ProbeSalverin;

  // Each builder appends the modules of its area, in the order of the route table.
  const APIShared api = APIBase();
  APIModules modules;
  APIServer(api, modules);
  APIReports(api, modules);
  APICatalogue(api, modules);
  APILibraries(modules);
  APIServices(api, modules);
  APIMedia(api, modules);
  APIJoin(modules);
  APISchedule(api, modules);
  api_ = handler::New(api.hub, std::move(modules));
  // Traced and measured when telemetry is set up; the very handler otherwise.
  handler_ = base::telemetry::Handler("api", api_->Router());
  // The reverse proxies in front of the server carry many clients each: not capped as one.
  http::ServerOptions so{.read_header_timeout = std::chrono::seconds(10)};
  for (const auto& p : cfg_.trusted_proxies) so.proxy_addrs.push_back(p.String());
  // The household's joined devices keep room when strangers fill the connections.
  so.known_client = [api = api_.get()](const http::Request& r) { return api->KnownClient(r); };
  http_ = std::make_unique<http::Server>(handler_, std::move(so));
}

App::APIShared App::APIBase() {
  const config::API& api = cfg_.api;
  std::optional<http::Handler> web = webui::Handler(handler::kPrefix);
  if (!web) base::log::Warn("the web application is missing; serving the API only");
  handler::Environment env{.addr = api.addr,
                           .database = DatabaseLabel(api.database_url),
                           .image_cache_dir = api.image_cache_dir,
                           .subtitle_cache_dir = api.subtitle_cache_dir,
                           .preview_cache_dir = cfg_.preview_dir,
                           .log_dir = cfg_.log_dir,
                           .open_subtitles_key = cfg_.open_subtitles_key};
  if (auto paths = config::StorePaths(api.data_dir)) env.store_paths = std::move(*paths);
  if (!cfg_.tmdb_api_key.empty()) env.tmdb_key_fixed = "TMDB_API_KEY";
  if (cfg_.update_check_off) env.update_check_fixed = "KAVRIN_UPDATE_CHECK=0";
  return APIShared{
      .hub = {.gate = {.accounts = handler::StoreAccounts(repos_->profiles),
                       .settings = settings_.get(),
                       .trusted_proxies = cfg_.trusted_proxies,
                       .live = live::ForAPI(tracker_.get()),
                       .token = api.worker_token,
                       .require_devices = cfg_.require_devices},
              .web = web ? *web : http::Handler(),
              .version = version_},
      .env = std::move(env),
      .repos = {.files = repos_->files,
                .libraries = repos_->libraries,
                .titles = repos_->titles,
                .progress = repos_->progress,
                .viewing = repos_->viewing,
                .derived = repos_->derived,
                .browsing = repos_->browsing,
                .media_records = repos_->media_records,
                .lookups = repos_->lookups},
      .playback = playback::Routes(player_.get()),
      .clips = [p = previews_.get()](const base::Context& c) { return p->Clips(c); },
  };
}

void App::APIServer(const APIShared& api, APIModules& modules) {
  const handler::GateDeps& gate = api.hub.gate;
  modules.push_back(handler::AccessRoutes({.accounts = gate.accounts,
                                           .settings = settings_.get(),
                                           .open_join = cfg_.open_join,
                                           .web_url = cfg_.web_url}));
  std::shared_ptr<handler::UpdateChecker> updates;
  if (updates_) updates = std::make_shared<CheckerAPI>(updates_);
  modules.push_back(handler::StatusRoutes(
      {.settings = settings_.get(),
       .updates = updates,
       .live = gate.live,
       .workers = hub_,
       // The server's addresses, known once its listener is up.
       .urls = [c = &control_] { return c->urls ? c->urls() : std::vector<std::string>{}; },
       .agents = agents_.get(),
       .version = version_,
       .notice = cfg_.demo_notice,
       .open_join = cfg_.open_join}));
  handler::AdminDeps admin{.settings = settings_.get(),
                           .accounts = gate.accounts,
                           .agents = agents_.get(),
                           .subtitles = subtitles_.get(),
                           .env = api.env,
                           .kick = kicks_.Func(),
                           .control = &control_,
                           .mover = db_.mover};
  // The farm's copy of the sheet switches follows the settings; a settings change drops the live
  // TV service's cached lineups and tuner detection.
  if (sheet_sync_) admin.workflows = std::make_shared<SheetSync>(sheet_sync_.get());
  admin.tv = std::make_shared<LiveTVReset>(tv_);
  modules.push_back(handler::AdminRoutes(std::move(admin)));
  modules.push_back(handler::UpdateRoutes({.updates = std::move(updates), .version = version_}));
}

void App::APIReports(const APIShared& api, APIModules& modules) {
  store::DB* db = &api.repos.files.Db();
  modules.push_back(handler::StatsRoutes({.viewing = api.repos.viewing}));
  // The storage report: the database, the sheet cache, the artwork folder and the farm's output
  // stores it measures.
  handler::StorageDeps storage{.storage = store::Storage(db),
                               .artifacts = store::Artifacts(db),
                               .libraries = api.repos.libraries,
                               .env = api.env,
                               .database =
                                   [mover = db_.mover] {
                                     db::MoveStatus st = mover->Status();
                                     return handler::DatabaseInfo{st.kind, st.location};
                                   },
                               .sheet_cache =
                                   [p = previews_.get()] {
                                     preview::CacheStats s = p->SheetCacheStats();
                                     return handler::SheetCacheStats{s.dir, s.entries, s.bytes};
                                   },
                               .artwork_dir = artwork_dir_};
  if (farm_) {
    storage.salverin_outputs =
        [links = farm_->SharedLinker()](
            const base::Context& ctx) -> std::optional<nlohmann::ordered_json> {
      auto got = links->Outputs(ctx);
      if (!got) return std::nullopt;
      return nlohmann::ordered_json(*got);
    };
  }
  modules.push_back(handler::StorageRoutes(std::move(storage)));
}

void App::APICatalogue(const APIShared& api, APIModules& modules) {
  store::DB* db = &api.repos.files.Db();
  modules.push_back(handler::CatalogueRoutes(
      {.repos = api.repos,
       .settings = settings_.get(),
       .clips = api.clips,
       .agents = agents_.get(),
       .playback = api.playback,
       .warm_sheets = [p = previews_.get()](const std::vector<std::string>& ids) { p->Warm(ids); },
       .preview_has = [p = previews_.get()](
                          std::string_view id,
                          std::string_view codec) { return p->HasCodec(id, codec); },
       // The subtitle summary of each file view.
       .subtitle_summary = [s = subtitles_.get()](const base::Context&, const store::MediaFile& f)
           -> std::optional<nlohmann::json> {
         auto summary = s->Summary(f);
         if (!summary) return std::nullopt;
         return nlohmann::json(*summary);
       }}));
  // Still frames rendered by the media workers without the letterbox bars, and the spotlight's
  // focus points from the framed crops' analyses.
  modules.push_back(
      handler::HomeRoutes({.repos = api.repos,
                           .profile_state = store::ProfileState(db),
                           .features = store::Features(db),
                           .prefs = store::HomePrefs(db),
                           .settings = settings_.get(),
                           .agents = agents_.get(),
                           .clips = api.clips,
                           .frames = std::make_shared<recommend::Frames>(
                               WorkerFrames(hub_),
                               [crops = crops_.get()](const base::Context& c, std::string_view id) {
                                 return crops->For(c, id);
                               }),
                           .framing = SpotlightFraming(framed_.get(), run_.first)}));
  // The item analysis requests go to the job service.
  modules.push_back(handler::ItemRoutes({.repos = api.repos,
                                         .matcher = matcher_.get(),
                                         .subtitles = subtitles_.get(),
                                         .settings = settings_.get(),
                                         .jobs = handler::ServiceRequests(jobs_.get()),
                                         .kick = kicks_.Func()}));
}

void App::APILibraries(APIModules& modules) {
  auto projected = [indexer = indexer_.get()](const store::Library& lib) {
    return indexer->Projected(lib);
  };
  auto trigger_library = [indexer = indexer_.get()](std::string_view id) {
    indexer->TriggerLibrary(id);
  };
  // What a library's view shows, in the library routes and in the farm link report.
  handler::LibraryDeps view{.libraries = repos_->libraries,
                            .settings = settings_.get(),
                            .agents = agents_.get(),
                            .linker = farm_ ? farm_->RouteLinker() : nullptr,
                            .projected = projected};
  handler::LibraryDeps library = view;
  library.trigger_library = trigger_library;
  library.kick = kicks_.Func();
  library.folders_changed = [hub = hub_, tracker = tracker_.get()](const base::Context& c) {
    if (tracker == nullptr) return;
    for (const auto& w : hub->All()) {
      if (auto st = PushSettings(c, *tracker, *w); !st && !c.Done()) {
        base::log::Warn("push library folders", {{"worker", w->name}, {"err", st.error()}});
      }
    }
  };
  // Folders of the media share, listed on a connected media worker. Right after the server
  // starts its own worker may not have connected yet (longer on a busy machine): a folder is
  // then checked once it connects, rather than taken unchecked.
  base::Duration local_wait =
      control_.current.local_worker ? kLocalWorkerWait : base::Duration::zero();
  library.list_folder = [hub = hub_, local_wait](
                            const base::Context& c,
                            std::string_view path) -> base::Result<handler::FolderListing> {
    auto l = ListFolder(c, *hub, path, local_wait);
    const auto* reply = l ? nullptr : base::As<workers::ReplyStatus>(l.error());
    if (reply && reply->status == 404) return handler::ErrFolderNotFound.ToError();
    if (reply && reply->status == 400) return handler::ErrFolderRefused.ToError();
    return l;
  };
  // The scan of one library, which a farm-fed library hands to the farm.
  library.scan_library = handler::LibraryScan({
      .libraries = repos_->libraries,
      .projected = projected,
      .rescan = [links = links_](const base::Context& c, const store::Library& lib,
                                 std::string_view folder) { return links->Rescan(c, lib, folder); },
      .trigger_library = trigger_library,
  });
  modules.push_back(handler::LibraryRoutes(std::move(library)));
  // The library status and the on-demand passes.
  modules.push_back(handler::LibraryStatusRoutes({
      .files = repos_->files,
      .artwork = [a = artwork_.get()](const base::Context& c) -> base::Result<nlohmann::json> {
        auto [status, st] = a->Status(c);
        if (!st) return std::unexpected(st.error());
        return nlohmann::json(status);
      },
      .previews = [p = previews_.get()](const base::Context& c) -> base::Result<nlohmann::json> {
        auto status = p->PreviewStatus(c);
        if (!status) return std::unexpected(status.error());
        return nlohmann::json(*status);
      },
      .intros = [this](const base::Context& c) -> base::Result<nlohmann::json> {
        preview::Markers markers(repos_->derived, store::FarmTasks(db_.pool.get()),
                                 settings_.get());
        auto status = markers.IntroStatus(c);
        if (!status) return std::unexpected(status.error());
        return nlohmann::json(*status);
      },
      .subtitles = [s = subtitles_.get()] { return nlohmann::json(s->Status()); },
      .indexing = [indexer = indexer_.get()] { return indexer->Running(); },
      .matching = [m = matcher_.get()] { return m->Running(); },
      .matcher = matcher_.get(),
      .agents = agents_.get(),
      .workers = hub_,
      .scan_held = handler::ScanHeld(links_),
      .index_all = [indexer = indexer_.get()] { indexer->Trigger(); },
      .kick = kicks_.Func(),
      .rerender = [p = previews_.get()](const base::Context& c) { return p->Rerender(c); },
  }));
  modules.push_back(handler::LibraryLinkRoutes({.library = std::move(view), .links = links_}));
}

void App::APIServices(const APIShared& api, APIModules& modules) {
  store::DB* db = &api.repos.files.Db();
  modules.push_back(handler::LiveTVRoutes({.tv = tv_,
                                           .channels = store::TVChannels(db),
                                           .profiles = store::ProfileState(db),
                                           .settings = settings_.get()}));
  modules.push_back(handler::TrashRoutes({.trash = trash_.get(), .db = db}));
  // The job views and queue actions, and the progress tasks behind /tasks.
  modules.push_back(handler::JobRoutes({.store = store::Jobs(db),
                                        .titles = api.repos.titles,
                                        .jobs = jobs_.get(),
                                        .tasks = &tasks_}));
  // The administration pages reach the farm's rules, runs and workers through the relay.
  modules.push_back(handler::FarmAdminRoutes({.farm = farm_ ? farm_->AdminClient() : nullptr}));
  modules.push_back(handler::WorkerRoutes({.hub = hub_}));
}

void App::APIMedia(const APIShared& api, APIModules& modules) {
  modules.push_back(handler::PlaybackRoutes(
      {.playback = api.playback,
       .previews = [p = previews_.get()](
                       http::ResponseWriter& w, http::Request& r, std::string_view id,
                       std::string_view codec) { return p->ServeHTTP(w, r, id, codec); },
       .clip_files = [p = previews_.get()](
                         http::ResponseWriter& w, http::Request& r, std::string_view id,
                         std::string_view codec,
                         std::string_view kind) { return p->ServeClip(w, r, id, codec, kind); },
       .accounts = api.hub.gate.accounts,
       .device_phrase =
           [](std::string_view name, std::string_view user_agent) {
             return live::DevicePhrase(name, user_agent);
           }}));
  modules.push_back(handler::OnlineSubtitleRoutes(
      {.files = repos_->files, .subtitles = subtitles_.get(), .settings = settings_.get()}));
  modules.push_back(handler::TrickplayRoutes({
      .sheet = [p = previews_.get()](http::ResponseWriter& w, http::Request& r, std::string_view id,
                                     std::string_view kind) { p->ServeImage(w, r, id, kind); },
      .bif = [p = previews_.get()](http::ResponseWriter& w, http::Request& r,
                                   std::string_view id) { p->ServeBIF(w, r, id); },
      .iframes = [p = previews_.get()](http::ResponseWriter& w, http::Request& r,
                                       std::string_view id,
                                       std::string_view name) { p->ServeIFrames(w, r, id, name); },
  }));
  modules.push_back(handler::SessionRoutes({.live = api.hub.gate.live}));
  modules.push_back(
      handler::ActivityRoutes({.sessions = store::PlaySessions(&api.repos.files.Db())}));
  modules.push_back(handler::ImageRoutes({
      .images = [a = artwork_.get()](http::ResponseWriter& w, http::Request& r,
                                     std::string_view size,
                                     std::string_view name) { a->ServeHTTP(w, r, size, name); },
      .crops = [c = framed_.get()](
                   http::ResponseWriter& w, http::Request& r, std::string_view aspect,
                   std::string_view width,
                   std::string_view name) { c->ServeCrop(w, r, aspect, width, name); },
  }));
}

void App::APIJoin(APIModules& modules) {
  if (!join_.authority) return;
  const config::API& api = cfg_.api;
  // Worker nodes join through the server's own authority; with the farm's admin client, the node
  // list shows the farm's facts, and the farm workers of joined or removed nodes are admitted
  // and removed.
  auto control = std::make_shared<handler::JoinControl>();
  control->authority = join_.authority;
  control->unavailable = join_.unavailable;
  control->local = join_.local;
  // This computer's farm worker id, which no joining computer may take over.
  if (join_.local) {
    control->local_id = salverin::worker::identity::Wait(run_.first, base::Duration::zero());
  }
  control->lan_url = join_.lan_url;
  // A computer of another platform gets its build from the release of this version (the
  // release server's folder beside the update index), once the signature is verified.
  if (update::ValidVersion(version_)) {
    base::Env& env = base::ProcessEnv();
    std::string index = env.Get("KAVRIN_UPDATE_URL");
    if (index.empty()) index = std::string(update::kDefaultIndex);
    const ReleaseTrust trust = BuildTrust();
    if (index.rfind('/') != std::string::npos) {
      const std::string v(update::WithoutV(version_));
      control->release = joinrelease::Source{.base = index.substr(0, index.rfind('/')) + "/" + v,
                                             .version = v,
                                             .key = trust.key,
                                             .allow_loopback_http = trust.allow_loopback_http};
    }
  }
  if (farm_ && farm_->AdminClient()) {
    control->farm = [admin = farm_->AdminClient()](const std::string&) {
      return std::make_shared<NodeFarm>(admin);
    };
  }
  // Worker nodes reach the built-in coordinator through the server's filtered proxy, which
  // signs their calls with the server's admin credential.
  if (api.salverin_builtin && api.salverin_api_url.ends_with("/salverin/v1")) {
    control->salverin = api.salverin_api_url.substr(0, api.salverin_api_url.size() - 12);
    auto admin =
        salverin::media::credential::Dir(config::FarmAdminCredentialDir(api.data_dir)).Load();
    if (admin) {
      control->proxy_credential =
          std::make_shared<const salverin::media::credential::Holder>(*admin);
    } else {
      base::log::Warn("worker node proxy without the admin credential", {{"err", admin.error()}});
    }
  }
  modules.push_back(
      handler::JoinRoutes({.control = std::move(control),
                           .profiles = repos_->profiles,
                           .settings = settings_.get(),
                           .hub = hub_,
                           .drop = [hub = hub_](std::string_view name) { hub->Drop(name); },
                           .version = version_}));
}

void App::APISchedule(const APIShared& api, APIModules& modules) {
  store::DB* db = &api.repos.files.Db();
  modules.push_back(handler::GuideRoutes({.db = db,
                                          .settings = settings_.get(),
                                          .listings = listings_.get(),
                                          .jobs = handler::ServiceRequests(jobs_.get()),
                                          .kick = kicks_.Func()}));
  modules.push_back(handler::RecordingRoutes({.db = db, .recorder = recorder_}));
  // The live view of the farm's steps; absent without a farm.
  modules.push_back(handler::FarmJobRoutes({.view = farm_view_}));
  modules.push_back(handler::PlexRoutes(
      {.client = plex_.get(), .importer = plex_import_.get(), .profiles = repos_->profiles}));
}

void App::TellNotAvailable() {
  std::string features;
  for (const NotAvailable& n : kNotAvailable) {
    features += (features.empty() ? "" : "; ") + std::string(n.feature) + ": " + n.meaning;
  }
  base::log::Info("not available in this server", {{"features", features}});
}

void App::MatchAndEnrich(const base::Context& ctx) {
  matcher_->MatchAndEnrich(ctx);
  // Series artwork that names a video file which has gone points at one that is there.
  auto repointed = repos_->local_metadata.RepointStaleShowArt(ctx);
  if (!repointed) {
    if (!ctx.Done()) base::log::Warn("repoint show artwork", {{"err", repointed.error()}});
  } else if (*repointed > 0) {
    base::log::Info("repointed show artwork", {{"shows", *repointed}});
  }
  // Every size the catalogue is likely to ask for, fetched ahead.
  artwork_->Prewarm(ctx);
}

base::Status App::Start(const ListenFunc& on_listen) {
  if (started_) return base::Error("the server was started already");
  StartPlaybackEngine();
  if (auto st = OpenPort(); !st) return st;
  StartLoops();
  StartServing(on_listen);
  return base::Ok();
}

void App::StartPlaybackEngine() {
  // The session hub and the playback engine, before the port opens. The hub opens only for the
  // farm playback engine, with the farm client and its credential; otherwise playback stays on
  // the server's own workers.
  const config::API& api = cfg_.api;
  farmclient::Client* farm = farm_ ? farm_->Client().get() : nullptr;
  // The registrar tells the coordinator where workers reach the hub and which tuners the server
  // uses (the live TV service's: those of the settings, else the ones its workers detected). It
  // looks every 30 seconds, so that a tuner added in the settings or found on the network reaches
  // the farm's workers soon; an unchanged registration is still sent only every 10 minutes.
  auto registrar = [this, farm](const base::Context& run, std::string endpoint) {
    auto api = std::shared_ptr<sessionhub::RegisterAPI>(FarmRegistration(farm));
    auto tuners = [tv = tv_](const base::Context& ctx) {
      auto list = tv->Tuners(ctx).first;
      // Asked before the media workers connect, none is found: that answer is not kept, so the
      // next look asks the workers again.
      if (list.empty()) tv->Invalidate();
      return list;
    };
    auto reg = std::make_shared<sessionhub::Registrar>(
        sessionhub::RegistrarOptions{.api = api.get(),
                                     .endpoint = std::move(endpoint),
                                     .tuners = std::move(tuners),
                                     .every = std::chrono::seconds(30),
                                     .resend_after = 20});
    // A settings change (a tuner added or removed) is registered at once.
    settings_->OnChange(
        [weak = std::weak_ptr<sessionhub::Registrar>(reg)](const settings::Settings&) {
          if (auto r = weak.lock()) r->Nudge();
        });
    loops_.Go([api, reg, run] { reg->Run(run); });
  };
  // Links only from workers whose certificates the farm still honours (asked with the admin
  // credential, which can read the farm's certificate records).
  sessionhub::ListCertificates certificates;
  if (farm_) {
    certificates = [admin = farm_->AdminClient()](const base::Context& ctx) {
      return admin->Certificates(ctx);
    };
  }
  // With the built-in coordinator its workers run on this computer: unless told otherwise, they
  // reach the hub at its own loopback address.
  config::API hub_api = api;
  if (hub_api.salverin_link_url.empty() && join_.recordings_folder) {
    hub_api.salverin_link_url = LoopbackLinkURL(api.salverin_link_addr);
  }
  // Only farm sessions use the hub: without them it opens no port at all.
  if (api.playback_engine == "salverin") {
    session_hub_ =
        StartSessionHub(run_.first, farm, farm ? farm->CredentialHolder().get() : nullptr, hub_api,
                        registrar, std::move(certificates));
  }
  // The farm playback engine: segments from farm sessions reached over the hub's links, files
  // named as the farm sees them, and a viewer's farm sessions closed when its play ends.
  auto farm_playback = [this](sessionhub::Hub& hub) {
    auto sessions = std::make_shared<farmsession::Client>(farmsession::ClientAPI(farm_->Client()),
                                                          farmsession::HubWorkers(hub));
    // Live channels become farm sessions of kind "live" on the same client.
    tv_->UseSalverin(livetv::FarmSessions(sessions));
    // Recordings become farm sessions of kind "record", written where a media worker would.
    if (recorder_) {
      recorder_->UseSalverin(recording::FarmRecordSessions(sessions),
                             [links = links_](const base::Context& ctx, std::string_view path) {
                               return links->ToSalverin(ctx, path);
                             });
      // The built-in coordinator lets them write into the recordings library alone.
      if (join_.recordings_folder) {
        join_.recordings_folder(
            [recorder = recorder_, links = links_]() -> std::optional<std::string> {
              auto [ctx, cancel] =
                  base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
              auto lib = recorder->Library(ctx);
              auto folder = lib ? links->ToSalverin(ctx, lib->path)
                                : base::Result<std::string>(std::unexpected(lib.error()));
              cancel();
              if (!folder) return std::nullopt;
              return *folder;
            });
      }
    }
    player_->SetFarm(playback::ClientSessions(std::move(sessions)),
                     [links = links_](const base::Context& ctx, std::string_view path) {
                       return links->ToSalverin(ctx, path);
                     });
    tracker_->OnEnd([p = player_.get()](const base::Context&, std::string_view reader) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      p->CloseReader(ctx, reader);
    });
  };
  UsePlaybackEngine(session_hub_ ? &session_hub_->Hub() : nullptr, farm_playback, api);
}

base::Status App::OpenPort() {
  const config::API& api = cfg_.api;
  auto raw = base::net::Listen(api.addr);
  if (!raw) return raw.error();
  base::net::ListenerPtr listener = std::move(*raw);
  // TLS and plain HTTP on the same port.
  if (join_.authority) {
    auto pub = pki::LoadPublic(api.server_cert_file, api.server_key_file);
    if (!pub) return pub.error();
    std::optional<base::net::Certificate> user;
    if (*pub) {
      user = (*pub)->pair;
      std::string names;
      for (const auto& n : (*pub)->info.dns_names) names += (names.empty() ? "" : ",") + n;
      base::log::Info("serving your certificate",
                      {{"names", names}, {"expires", (*pub)->info.not_after}});
    }
    auto tls = join_.authority->ServerTLSFor(user);
    if (!tls) return tls.error();
    listener = tlsmux::Listener::New(std::move(listener), *tls);
  }
  listener_ = std::move(listener);
  started_ = true;
  if (auto st = SaveListenAddress(api.data_dir, listener_->Addr()); !st) {
    base::log::Warn("record the listening address", {{"err", st.error()}});
  }
  return base::Ok();
}

void App::StartLoops() {
  const base::Context& run = run_.first;
  // The loops, each ended by the run.
  if (updates_) loops_.Go([this, run] { updates_->Run(run); });
  loops_.Go([this, run] { tracker_->Run(run); });
  loops_.Go([this, run] { recorder_->Run(run); });
  loops_.Go([this, run] { trash_->Run(run); });
  if (farm_) farm_->Start(run, loops_);
  loops_.Go([this, run] { jobs_->Run(run); });
  // Recognised picture subtitles are collected from the farm every 5 s.
  if (farm_) loops_.Go([this, run] { jobs_->CollectSubtitles(run); });
  if (registrar_) EnsureWorkflows(run);
  // One follower of the farm's client stream for the whole run: it feeds the job view, and
  // every new connection starts with a snapshot, so a restarted coordinator gets the workflows
  // again.
  if (farm_) {
    auto follower = std::make_shared<farmclient::EventFollower>(farm_->Client());
    if (farm_view_) {
      follower->Add([v = farm_view_](const farmclient::Event& e) { v->Apply(e); });
    }
    if (registrar_) {
      follower->Add([this, run](const farmclient::Event& e) {
        if (e.type == "CLIENT_SNAPSHOT") EnsureWorkflows(run);
      });
    }
    loops_.Go([follower, run] { follower->Run(run); });
  }
  // Seeds the artifact sizes of files made before those were recorded; once per database.
  loops_.Go([this, run] {
    auto got = outputs::Backfill(
        run, repos_->artifacts,
        {[p = previews_.get()](std::string_view id) { return p->ArtifactSizes(id); },
         [s = subtitles_.get()](std::string_view id) { return s->ArtifactSizes(id); }});
    if (!got.status) {
      base::log::Warn("backfill artifact sizes", {{"err", got.status.error()}});
    } else if (got.files > 0) {
      base::log::Info("artifact sizes backfilled", {{"files", got.files}});
    }
  });
  // The lists and Home read ahead what their first requests would read, beside the requests.
  loops_.Go([this, run] { api_->Warm(run); });
  loops_.Go([this, run] { indexer_->Loop(run, [this](const base::Context&) { kicks_.Kick(); }); });
  loops_.Go([this, run] {
    WakeLoop(run, kicks_.Match(), [this](const base::Context& c) { MatchAndEnrich(c); });
  });
  loops_.Go([this, run] {
    WakeLoop(run, kicks_.Probe(), [this](const base::Context& c) {
      indexer_->ProbePending(c);
      kicks_.KickJobs();
    });
  });
  // The clip mirror's publishing, only when a mirror is set.
  if (!cfg_.media_mirror.empty()) loops_.Go([this, run] { previews_->RunMirror(run); });
  // A worker that connects wakes matching and probing at once, and again every 30 s while one
  // stays.
  loops_.Go([this, run] {
    WorkerKickLoop(
        run, [this](const base::Context& c) { return hub_->Wait(c).has_value(); },
        [this] { kicks_.Kick(); });
  });
}

void App::StartServing(const ListenFunc& on_listen) {
  base::log::Info("api listening", {{"addr", cfg_.api.addr}});
  if (on_listen) on_listen(listener_->Addr());
  loops_.Go([this] {
    auto served = http_->Serve(*listener_);
    if (!served && !base::Is(served.error(), http::ErrServerClosed)) serve_err_ = served.error();
    served_.second();
  });
  if (cfg_.discovery) stop_discovery_ = Advertise(settings_.get(), listener_->Addr(), version_);
  // The local media worker, once the port listens; it stops with the run.
  children_ = StartLocalWorkers(children_run_.first, cfg_, listener_->Addr(),
                                control_.current.local_worker);
}

base::Status App::Wait(const base::Context& ctx) {
  base::Chan<bool> ended(2);
  auto on_ctx = ctx.OnCancel([&ended] { ended.TrySend(true); });
  auto on_served = served_.first.OnCancel([&ended] { ended.TrySend(true); });
  ended.Recv(base::Context::Background());
  if (served_.first.Done() && serve_err_) return *serve_err_;
  return base::Ok();
}

void App::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_discovery_) stop_discovery_();
  // The libraries the coordinator's folder checks read go with the server.
  if (join_.farm_folders) join_.farm_folders(nullptr);
  if (join_.recordings_folder) join_.recordings_folder(nullptr);
  // The local workers stop first, while the server and the coordinator still answer them: a farm
  // worker hands its running steps back instead of leaving them to their leases.
  children_run_.second();
  if (children_) children_->Wait();
  run_.second();
  if (hub_) hub_->Close();
  session_hub_.reset();
  if (started_) {
    auto [ctx, cancel] = base::WithTimeout(
        base::Context::Background(), control_.restarting.load() ? kRestartGrace : kShutdownGrace);
    (void)http_->Shutdown(ctx);
    cancel();
  }
  {
    std::lock_guard lock(workflows_mu_);
    workflows_stopped_ = true;
  }
  loops_.Wait();
  if (player_) player_->WaitPrioritizing();
}

void App::EnsureWorkflows(const base::Context& run) {
  if (!registrar_ || run.Done()) return;
  std::lock_guard lock(workflows_mu_);
  if (workflows_stopped_) return;
  loops_.Go([this, run] {
    auto st = registrar_->EnsureLinked(run);
    if (!st && !run.Done()) {
      base::log::Warn("workflows not registered with salverin; retrying when a link changes",
                      {{"err", st.error()}});
    }
  });
}

std::string App::Addr() const { return listener_ ? listener_->Addr() : ""; }

base::telemetry::ServerGauges App::Gauges() const {
  return {.version = version_,
          .sessions = [t = tracker_.get()] { return t ? t->Watching() : 0; },
          .workers = [h = hub_] { return h ? static_cast<int64_t>(h->All().size()) : 0; },
          .connections =
              [pool = db_.pool] {
                db::PoolCounts c = pool ? db::Connections(*pool) : db::PoolCounts{};
                return std::pair<int64_t, int64_t>{c.in_use, c.idle};
              }};
}

base::Status Serve(const std::string& version, const base::Context& ctx,
                   const ListenFunc& on_listen, ServerControl& control, const JoinControl& join) {
  // Logger: JSON records on standard output.
  base::log::SetFormat(base::log::Format::kJson);
  base::log::SetSink({});
  auto cfg = LoadConfig(base::ProcessEnv());
  if (!cfg) return cfg.error();
  base::log::SetLevel(cfg->debug_log ? base::log::Level::kDebug : base::log::Level::kInfo);
  // The run, also ended by SIGINT or SIGTERM.
  auto [run, cancel_run] = base::WithCancel(ctx);
  auto signals = base::SignalContext().OnCancel([c = cancel_run] { c(); });

  // Telemetry, before anything logs through it; its exporters are flushed when the run is over,
  // for at most 10 s so that a collector that is down does not hold the stop.
  auto telemetry = base::telemetry::Setup(run, "kavrin-api", version, base::ProcessEnv());
  if (!telemetry) return base::Wrap(telemetry.error(), "telemetry");
  struct FlushTelemetry {
    base::telemetry::Telemetry* t;
    ~FlushTelemetry() {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      if (auto st = t->Shutdown(ctx); !st) {
        base::log::Warn("telemetry shutdown", {{"err", st.error()}});
      }
      cancel();
    }
  } flush{telemetry->get()};
  if ((*telemetry)->Enabled()) {
    base::log::Info("telemetry enabled", {{"service", (*telemetry)->Service()}});
  }

  auto app = App::Build(run, std::move(*cfg), version, control, join);
  if (!app) return app.error();
  // The server's gauges, read at collection time while the server lives.
  base::telemetry::Registration gauges;
  if ((*telemetry)->Enabled() || (*telemetry)->Scrapes()) {
    auto observed = base::telemetry::ObserveServer((*app)->Gauges());
    if (!observed) return base::Wrap(observed.error(), "telemetry");
    gauges = std::move(*observed);
  }
  auto scrape = (*telemetry)->ServeScrape(run);
  if (!scrape) return scrape.error();
  if (!scrape->empty()) {
    base::log::Info("metrics endpoint listening", {{"addr", *scrape}, {"path", "/metrics"}});
  }
  if (auto st = (*app)->Start(on_listen); !st) return st;
  auto served = (*app)->Wait(run);
  (*app)->Stop();
  cancel_run();
  return served;
}

}  // namespace kavrin::startup
