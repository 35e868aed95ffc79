// The hub built from Options: the gate's and each module's collaborators taken from the one
// record, and the modules whose collaborators are there.
#include "kavrin/api/handler/handler.h"
#include "kavrin/services/linker/linker.h"
#include "kavrin/services/livetv/livetv.h"

namespace kavrin::handler {

namespace {

// A settings change drops the live TV service's cached lineups and tuner detection.
class LiveTVReset final : public LiveTV {
 public:
  // Shares ownership, so the service lives at least as long as this adapter. The pointer must not
  // be null, because Invalidate uses it unchecked; LiveTVOf tests it before building one.
  explicit LiveTVReset(std::shared_ptr<livetv::Service> tv) : tv_(std::move(tv)) {}
  void Invalidate() override { tv_->Invalidate(); }

 private:
  std::shared_ptr<livetv::Service> tv_;
};

std::shared_ptr<LiveTV> LiveTVOf(const Options& o) {
  // An explicit tv wins over live_tv. With neither set this returns the null o.tv, so callers can
  // receive null; the adapter is built only when tv is null and live_tv is not.
  if (o.tv || !o.live_tv) return o.tv;
  return std::make_shared<LiveTVReset>(o.live_tv);
}

HubDeps HubOf(const Options& o) {
  // Reads the options without changing them, since ModulesOf needs the same record. The clock goes
  // through as given and may be empty here, unlike the one NowOf returns.
  return HubDeps{
      .gate = GateDeps{.accounts = o.accounts,
                       .settings = o.settings,
                       .trusted_proxies = o.trusted_proxies,
                       .live = o.live,
                       .token = o.token,
                       .require_devices = o.require_devices,
                       .now = o.now},
      .web = o.web,
      .version = o.version,
      .access_log = o.access_log,
  };
}

// The job requests the item and guide routes queue through: the ones given, else the job
// service's.
std::shared_ptr<JobRequests> JobRequestsOf(const Options& o) {
  // The given object is returned as it is, even when a job service is also set. With neither, the
  // result is null and goes on to the item or guide routes in that state. ServiceRequests runs
  // afresh on each call, so those two modules don't get one shared object from it.
  if (o.job_requests) return o.job_requests;
  return o.jobs ? ServiceRequests(o.jobs) : nullptr;
}

// The clock of the routes that need one whatever the options say.
base::NowFunc NowOf(const Options& o) { return o.now ? o.now : base::NowFunc(base::Now); }

// Accounts and access, the server's status, its administration and its updates.
void AddServerModules(const Options& o, std::vector<ModuleFactory>& modules) {
  // The four modules of this function are added whatever the options hold, so their collaborators
  // may be null or empty.
  modules.push_back(AccessRoutes({.accounts = o.accounts,
                                  .settings = o.settings,
                                  .open_join = o.open_join,
                                  .web_url = o.web_url}));
  // Stays an empty function when there is no control, which lets the status routes tell "no source
  // of URLs" from a source that returns an empty list.
  std::function<std::vector<std::string>()> urls;
  if (ServerControl* c = o.control) {
    // Captures the raw control pointer by value, not the options, which are gone once the server
    // is built. The control must therefore outlive the modules. Its urls member is tested on each
    // call, so one set after construction is picked up, and until then the list is empty.
    urls = [c] { return c->urls ? c->urls() : std::vector<std::string>{}; };
  }
  modules.push_back(StatusRoutes({.settings = o.settings,
                                  .updates = o.updates,
                                  .live = o.live,
                                  .workers = o.hub,
                                  .urls = std::move(urls),
                                  .agents = o.agents,
                                  .version = o.version,
                                  .notice = o.notice,
                                  .open_join = o.open_join}));
  // The tv collaborator comes from LiveTVOf, so a hub given only live_tv still has something the
  // admin routes can call Invalidate on.
  modules.push_back(AdminRoutes({.settings = o.settings,
                                 .accounts = o.accounts,
                                 .agents = o.agents,
                                 .subtitles = o.online_subtitles,
                                 .env = o.env,
                                 .workflows = o.workflows,
                                 .tv = LiveTVOf(o),
                                 .kick = o.kick,
                                 .control = o.control,
                                 .mover = o.database_mover}));
  modules.push_back(UpdateRoutes({.updates = o.updates, .version = o.version}));
}

// The catalogue and the libraries: statistics, storage, titles, the home screen, items, the
// library settings, their status and their links to the farm.
void AddLibraryModules(const Options& o, std::vector<ModuleFactory>& modules) {
  if (o.catalogue_repos) {
    // A non-owning pointer to the database behind the files repository. Every store built in this
    // block takes it, so they all work on the same database, which has to outlive the modules. It
    // can only be read after the catalogue_repos check above.
    store::DB* db = &o.catalogue_repos->files.Db();
    modules.push_back(StatsRoutes({.viewing = o.catalogue_repos->viewing}));
    modules.push_back(StorageRoutes({.storage = store::Storage(db),
                                     .artifacts = store::Artifacts(db),
                                     .libraries = o.catalogue_repos->libraries,
                                     .env = o.env,
                                     .database = o.database,
                                     .sheet_cache = o.sheet_cache,
                                     .artwork_dir = o.artwork_dir,
                                     .salverin_outputs = o.salverin_outputs,
                                     .now = o.now}));
    modules.push_back(CatalogueRoutes({.repos = *o.catalogue_repos,
                                       .settings = o.settings,
                                       .clips = o.clips,
                                       .agents = o.agents,
                                       .playback = o.playback,
                                       .warm_sheets = o.warm_sheets,
                                       .preview_has = o.preview_has,
                                       .subtitle_summary = o.subtitle_summary}));
    modules.push_back(HomeRoutes({.repos = *o.catalogue_repos,
                                  .profile_state = store::ProfileState(db),
                                  .features = store::Features(db),
                                  .prefs = store::HomePrefs(db),
                                  .settings = o.settings,
                                  .agents = o.agents,
                                  .clips = o.clips,
                                  .frames = o.frames,
                                  .framing = o.framing,
                                  .now = o.now}));
    modules.push_back(ItemRoutes({.repos = *o.catalogue_repos,
                                  .matcher = o.matcher,
                                  .subtitles = o.online_subtitles,
                                  .settings = o.settings,
                                  .jobs = JobRequestsOf(o),
                                  .kick = o.kick}));
  }
  // Either collaborator is enough, so the module can be created with a null libraries when only
  // scan_library is given, or with no scan_library when only libraries is.
  if (o.libraries || o.scan_library) {
    modules.push_back(LibraryRoutes({.libraries = o.libraries,
                                     .settings = o.settings,
                                     .agents = o.agents,
                                     .linker = o.linker,
                                     .trigger_library = o.trigger_library,
                                     .projected = o.projected,
                                     .kick = o.kick,
                                     .list_folder = o.list_folder,
                                     .scan_library = o.scan_library}));
  }
  // The same condition as the first block, tested again so that the status module lands after
  // LibraryRoutes. Merging the two blocks would change the order of the list.
  if (o.catalogue_repos) {
    modules.push_back(LibraryStatusRoutes({.files = o.catalogue_repos->files,
                                           .artwork = o.artwork_status,
                                           .previews = o.preview_status,
                                           .intros = o.intro_status,
                                           .subtitles = o.subtitle_status,
                                           .indexing = o.indexing,
                                           .matching = o.matching,
                                           .matcher = o.matcher,
                                           .agents = o.agents,
                                           .workers = o.hub,
                                           .scan_held = ScanHeld(o.links),
                                           .index_all = o.index_all,
                                           .kick = o.kick,
                                           .rerender = o.rerender,
                                           .now = o.now}));
  }
  // Stricter than the LibraryRoutes condition: with scan_library alone that module is added, but
  // this one is not.
  if (o.libraries) {
    modules.push_back(LibraryLinkRoutes({.library = {.libraries = o.libraries,
                                                     .settings = o.settings,
                                                     .agents = o.agents,
                                                     .linker = o.linker,
                                                     .projected = o.projected},
                                         .links = o.links,
                                         .now = o.now}));
  }
}

// Live TV, the trash, the jobs and the farm, playback with its subtitles, trick-play images and
// sessions, the activity and the images.
void AddPlaybackModules(const Options& o, std::vector<ModuleFactory>& modules) {
  // Both are required: the service for the tuner side, and the repositories for the database the
  // channel and profile stores are built on.
  if (o.catalogue_repos && o.live_tv) {
    store::DB* db = &o.catalogue_repos->files.Db();
    modules.push_back(LiveTVRoutes({.tv = o.live_tv,
                                    .channels = store::TVChannels(db),
                                    .profiles = store::ProfileState(db),
                                    .settings = o.settings}));
  }
  if (o.catalogue_repos && o.trash) {
    modules.push_back(TrashRoutes({.trash = o.trash, .db = &o.catalogue_repos->files.Db()}));
  }
  // The database is essential, but one of jobs and tasks will do. With only tasks set, for
  // example, the module is added and its jobs collaborator is null.
  if (o.catalogue_repos && (o.jobs || o.tasks)) {
    store::DB* db = &o.catalogue_repos->files.Db();
    modules.push_back(JobRoutes({.store = store::Jobs(db),
                                 .titles = o.catalogue_repos->titles,
                                 .jobs = o.jobs,
                                 .tasks = o.tasks}));
  }
  // Added without a check, so farm_admin may be null when it reaches the module.
  modules.push_back(FarmAdminRoutes({.farm = o.farm_admin}));
  if (o.hub) modules.push_back(WorkerRoutes({.hub = o.hub}));
  // One of the three is enough, and the others are passed on unset. A hub with only clip_files
  // still gets this module, which is the set-up the clip route test uses.
  if (o.playback || o.previews || o.clip_files) {
    modules.push_back(PlaybackRoutes({.playback = o.playback,
                                      .previews = o.previews,
                                      .clip_files = o.clip_files,
                                      .accounts = o.accounts,
                                      .device_phrase = o.device_phrase}));
  }
  if (o.catalogue_repos && o.online_subtitles) {
    modules.push_back(OnlineSubtitleRoutes({.files = o.catalogue_repos->files,
                                            .subtitles = o.online_subtitles,
                                            .settings = o.settings}));
  }
  // trickplay is a record held by value, so its sheet member decides whether the feature is
  // present.
  if (o.trickplay.sheet) modules.push_back(TrickplayRoutes(o.trickplay));
  if (o.live) modules.push_back(SessionRoutes({.live = o.live}));
  if (o.catalogue_repos) {
    modules.push_back(ActivityRoutes(
        {.sessions = store::PlaySessions(&o.catalogue_repos->files.Db()), .now = o.now}));
  }
  // Only images decides; image_crops is passed along whether or not it is set.
  if (o.images) modules.push_back(ImageRoutes({.images = o.images, .crops = o.image_crops}));
}

// Joining computers, the guide and the recordings, the farm's jobs and the watch-history import.
void AddScheduleModules(const Options& o, std::vector<ModuleFactory>& modules) {
  // The order of the tests matters: join is checked before its authority is read, and join_store
  // before it is dereferenced below. A join control without an authority adds no module.
  if (o.join && o.join->authority && o.join_store) {
    modules.push_back(JoinRoutes({.control = o.join,
                                  .profiles = *o.join_store,
                                  .settings = o.settings,
                                  .hub = o.hub,
                                  .drop = o.drop_worker,
                                  .version = o.version}));
  }
  // Needs listings as well as the database. The job requests may still be null, but NowOf
  // guarantees a clock.
  if (o.catalogue_repos && o.listings) {
    modules.push_back(GuideRoutes({.db = &o.catalogue_repos->files.Db(),
                                   .settings = o.settings,
                                   .listings = o.listings,
                                   .jobs = JobRequestsOf(o),
                                   .kick = o.kick,
                                   .now = NowOf(o)}));
  }
  // The repositories alone are enough, so the recorder can be null here.
  if (o.catalogue_repos) {
    modules.push_back(RecordingRoutes(
        {.db = &o.catalogue_repos->files.Db(), .recorder = o.recorder, .now = NowOf(o)}));
  }
  modules.push_back(FarmJobRoutes({.view = o.farm_jobs}));
  // All three are needed; if one is missing, the import has no routes at all.
  if (o.plex_client && o.plex_importer && o.plex_profiles) {
    modules.push_back(PlexRoutes({.client = o.plex_client,
                                  .importer = o.plex_importer,
                                  .profiles = o.plex_profiles,
                                  .now = NowOf(o)}));
  }
}

// The modules in the order of the route table.
std::vector<ModuleFactory> ModulesOf(const Options& o) {
  // Each helper only appends, so the order of these calls and of the pushes inside them is the
  // order of the list. A new module belongs at its place in the route table, not simply at the
  // end.
  std::vector<ModuleFactory> modules;
  AddServerModules(o, modules);
  AddLibraryModules(o, modules);
  AddPlaybackModules(o, modules);
  AddScheduleModules(o, modules);
  return modules;
}

}  // namespace

// Both calls take opts by const reference, so it doesn't matter which argument is evaluated first.
// Moving opts into either could leave the other reading an emptied record. opts dies when
// construction ends, so a module must not keep a reference to it.
Server::Server(Options opts) : Server(HubOf(opts), ModulesOf(opts)) {}

// The constructor takes its options by value, so the move passes the record on without a second
// copy.
std::unique_ptr<Server> New(Options opts) { return std::make_unique<Server>(std::move(opts)); }

}  // namespace kavrin::handler
