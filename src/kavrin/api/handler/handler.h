// The media API as the start-up builds it: the names every route shares, the collaborators the
// hub's modules call, and Options, the one record the start-up fills, from which the hub
// builds its own and each module's collaborators (see hub.h and the *_routes.h headers).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/access_routes.h"
#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/activity_routes.h"
#include "kavrin/api/handler/admin_routes.h"
#include "kavrin/api/handler/catalogue_routes.h"
#include "kavrin/api/handler/farm_admin_routes.h"
#include "kavrin/api/handler/farm_jobs_routes.h"
#include "kavrin/api/handler/guide_routes.h"
#include "kavrin/api/handler/home_routes.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/image_routes.h"
#include "kavrin/api/handler/item_routes.h"
#include "kavrin/api/handler/jobs_routes.h"
#include "kavrin/api/handler/join_routes.h"
#include "kavrin/api/handler/library_link_routes.h"
#include "kavrin/api/handler/library_routes.h"
#include "kavrin/api/handler/library_status_routes.h"
#include "kavrin/api/handler/livetv_routes.h"
#include "kavrin/api/handler/online_subtitle_routes.h"
#include "kavrin/api/handler/playback.h"
#include "kavrin/api/handler/playback_routes.h"
#include "kavrin/api/handler/plex_routes.h"
#include "kavrin/api/handler/recording_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/session_routes.h"
#include "kavrin/api/handler/stats_routes.h"
#include "kavrin/api/handler/status_routes.h"
#include "kavrin/api/handler/storage_routes.h"
#include "kavrin/api/handler/trash_routes.h"
#include "kavrin/api/handler/trickplay_routes.h"
#include "kavrin/api/handler/update_routes.h"
#include "kavrin/api/handler/worker_routes.h"
#include "kavrin/data/config/server.h"
#include "kavrin/data/contract/errors.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/devices/devices.h"
#include "kavrin/data/profiles/profiles.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/wire/worker.h"

namespace kavrin::settings {
class Service;
}  // namespace kavrin::settings
namespace kavrin::metadata {
class Registry;
}
namespace kavrin::recording {
class Recorder;
}

namespace kavrin::handler {

// The farm coordinator failed or is missing for a farm-backed action.
inline const base::Sentinel ErrSalverin{"salverin"};
// No media worker is connected to answer for the media share.
using contract::ErrNoWorker;

// Access-control operations served by the catalogue's profiles and devices.
std::shared_ptr<Accounts> StoreAccounts(store::Profiles profiles);

// The connected media workers and the now-playing tracker, as the API sees them.
using WorkerInfo = wire::WorkerInfo;
using WorkerHub = wire::WorkerHub;
using SessionTracker = contract::SessionTracker;

// Every collaborator of the hub and its modules in one record, as the start-up fills it.
// Server(Options) hands the gate and each module the members it uses (compose.cpp); a module
// whose collaborator is absent is left out, as its routes were.
struct Options {
  std::shared_ptr<Accounts> accounts;
  // The settings service; must outlive the hub. Its current document is read afresh on every
  // request (trusted networks, the server's name). When absent no network is trusted.
  kavrin::settings::Service* settings = nullptr;
  std::shared_ptr<WorkerHub> hub;        // may be absent
  std::shared_ptr<SessionTracker> live;  // may be absent
  // Proxies whose forwarding headers name the client; any other peer is the client itself.
  std::vector<settings::Prefix> trusted_proxies;
  std::shared_ptr<Playback> playback;       // may be absent
  std::shared_ptr<UpdateChecker> updates;   // may be absent
  std::shared_ptr<WorkflowSync> workflows;  // may be absent
  std::shared_ptr<LiveTV> tv;               // may be absent
  // The live TV service behind the live TV and tuner routes (with the catalogue repositories);
  // the routes exist only when given. When tv is absent, settings changes reset its caches.
  std::shared_ptr<livetv::Service> live_tv;
  // The recorder behind the recording routes (with the catalogue repositories); may be absent.
  std::shared_ptr<recording::Recorder> recorder;
  ServerControl* control = nullptr;  // may be absent; must outlive the hub
  // The server's database mover: the database routes, and the database facts of the settings
  // and the storage report. May be absent.
  std::shared_ptr<db::Mover> database_mover;
  handler::Environment env;
  // POST "/libraries/{id}/scan" of the library service, which API keys with the scope
  // "library:scan" may call; the route exists only when given.
  base::http::Handler scan_library;
  base::http::Handler web;  // the web application; may be absent
  std::string version;
  std::string token;  // the worker token
  std::function<void()> kick;
  bool require_devices = true;
  bool open_join = false;
  std::string notice;
  std::string web_url;
  base::NowFunc now;  // the system clock when absent
  // One line per request; null logs at debug level.
  std::function<void(const base::http::AccessEntry&)> access_log;
  // The repositories behind the catalogue and progress routes, and the libraries behind the
  // library routes; when absent those routes are not served. Their database must outlive the hub.
  std::optional<CatalogueRepos> catalogue_repos;
  std::optional<store::Libraries> libraries;
  // The hover-clip index of the preview service; when absent it is read from the store.
  std::function<base::Result<store::ClipIndex>(const base::Context&)> clips;
  // The metadata agents; may be absent, and library views then describe no agent.
  metadata::Registry* agents = nullptr;
  // Asks the indexer for a pass that includes the library soon; may be absent.
  std::function<void(std::string_view library_id)> trigger_library;
  // Whether the indexer feeds the library from the farm instead of walking it; may be absent.
  std::function<bool(const store::Library&)> projected;
  std::shared_ptr<LibraryLinker> linker;  // may be absent
  // Lists a folder of the media share on a connected media worker, which resolves it under its
  // media root and refuses one that leads outside; ErrNoWorker when none is connected. When
  // absent, folder browsing answers ErrNoWorker.
  std::function<base::Result<FolderListing>(const base::Context&, std::string_view path)>
      list_folder;
  // The subtitle summary of a file for the file view ({"tracks", "forced", "sdh", "status",
  // "label"}); none leaves the key out. May be absent.
  std::function<std::optional<nlohmann::json>(const base::Context&, const store::MediaFile&)>
      subtitle_summary;
  // Serves a preview clip of the file ("hevc" codec: the HEVC copy); false, with nothing
  // written, when there is none, which the route answers with the API's 404. The preview routes
  // exist only when given.
  std::function<bool(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view codec)>
      previews;
  // Serves a hover or spotlight clip of the file (codec "hevc" or empty, kind "spotlight" or
  // empty), or redirects to the clip mirror; false, with nothing written, when there is none. The
  // clip routes exist only when given.
  std::function<bool(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view codec, std::string_view kind)>
      clip_files;
  // The frame cache over the media workers; when absent the Home renders no pause frames.
  std::shared_ptr<recommend::Frames> frames;
  // The stored framing of artwork pictures behind the spotlight's focus points; may be absent.
  Framing framing;
  // Serves "/images/{size}/{name}" from the artwork cache; the route exists only when given.
  ImageFunc images;
  // Serves "/images/crop/{aspect}/{width}/{name}" (framed crops); the route exists only when
  // given together with images.
  ImageCropFunc image_crops;
  // The item management routes (with the catalogue repositories): the matcher behind refresh
  // and matching, and the on-demand job requests behind analysis; each may be absent.
  match::Service* matcher = nullptr;
  std::shared_ptr<JobRequests> job_requests;
  // The online subtitle routes exist only when given (with the catalogue repositories).
  subtitles::Service* online_subtitles = nullptr;
  // The sprite sheets, BIF and I-frame files of the preview service; the routes exist only when
  // its sheet member is given.
  TrickplayDeps trickplay;
  // Title pages and play information.
  // Fetches the trick-play and chapter sheets of the files into the local cache ahead of
  // playback; returns at once. Absent: nothing is warmed.
  std::function<void(const std::vector<std::string>& file_ids)> warm_sheets;
  // Whether the preview service can serve the file's preview clip in that codec ("hevc", or
  // empty for H.264). Absent: the catalogue's ready preview is offered as it is, without an HEVC
  // twin.
  std::function<bool(std::string_view file_id, std::string_view codec)> preview_has;
  // The phrase naming a device from its stored name and the request's User-Agent. Absent: the
  // device name itself.
  std::function<std::string(std::string_view name, std::string_view user_agent)> device_phrase;
  // The storage report: the database mover's status (absent: the database's size is not known),
  // the preview service's sheet cache, the artwork cache's folder and the farm's output stores;
  // each may be absent. The report exists only with the catalogue repositories.
  std::function<DatabaseInfo()> database;
  std::function<SheetCacheStats()> sheet_cache;
  std::string artwork_dir;
  std::function<std::optional<nlohmann::ordered_json>(const base::Context&)> salverin_outputs;
  // Worker-node enrolment; the node routes exist only when given, together with the store of
  // join keys and nodes. drop_worker closes the tunnel registered for a node, by node id (may
  // be absent).
  std::shared_ptr<JoinControl> join;
  std::optional<store::Profiles> join_store;
  std::function<void(std::string_view name)> drop_worker;
  // The library status and its on-demand passes (with the catalogue repositories): the parts the
  // services report, whether indexing and matching run, the index pass over every library and
  // the re-render of the preview clips (the route exists only when given). Each may be absent.
  StatusPart artwork_status;
  StatusPart preview_status;
  StatusPart intro_status;
  std::function<nlohmann::json()> subtitle_status;
  std::function<bool()> indexing;
  std::function<bool()> matching;
  std::function<void()> index_all;
  std::function<base::Result<int64_t>(const base::Context&)> rerender;
  // The farm library links (with the libraries); absent: no farm. Must outlive the hub.
  std::shared_ptr<linker::Linker> links;
  // Deletion into the trash and the trash routes (with the catalogue repositories); may be
  // absent. Must outlive the hub.
  trash::Service* trash = nullptr;
  // The background-job views (with the catalogue repositories): the job service behind the job
  // list, overview and queue actions (it also serves the item analysis requests when
  // job_requests is absent), and the progress tracker behind /tasks; each may be absent. Both
  // must outlive the hub.
  jobs::Service* jobs = nullptr;
  progress::Tracker* tasks = nullptr;
  // The job service's live view of the farm's steps, relayed to administrators as server-sent
  // events; absent when the server has no farm (the relay then answers 404).
  std::shared_ptr<jobs::View> farm_jobs;
  // The farm relay of the administration pages: the farm client that carries the server's admin
  // credential. Absent: the relay answers that this server has no Salverin.
  std::shared_ptr<farmclient::Client> farm_admin;
  // The TV-listings and geocoding client of the guide routes (with the catalogue repositories);
  // absent: no guide routes. Must outlive the hub.
  listings::Client* listings = nullptr;
  // The Plex client, the importer and the profiles that keep the Plex sign-ins; the Plex routes
  // exist only when all three are given. The client and the importer must outlive the hub.
  plex::Client* plex_client = nullptr;
  plex::Importer* plex_importer = nullptr;
  std::optional<store::Profiles> plex_profiles;
};

// Builds the hub from the record (Server(Options)). Never fails and starts no concurrent work.
std::unique_ptr<Server> New(Options opts);

}  // namespace kavrin::handler
