// The media API's hub: the one object behind "/kavrin/v1" that carries the services the API
// fronts, decides who may call it (devices, profiles, API keys, workers) and answers in one
// reply format.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/playback.h"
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

namespace kavrin::store {
class Store;
struct Browse;
}  // namespace kavrin::store
namespace kavrin::settings {
class Service;
struct Settings;
}  // namespace kavrin::settings
namespace kavrin::metadata {
class Registry;
}

namespace kavrin::handler {

inline constexpr std::string_view kPrefix = "/kavrin/v1";

// The malformed-request failure of every handler; wrapped as "bad request: <detail>".
inline const base::Sentinel ErrBadRequest{"bad request"};
// The farm coordinator failed or is missing for a farm-backed action.
inline const base::Sentinel ErrSalverin{"salverin"};
// No media worker is connected to answer for the media share.
using contract::ErrNoWorker;

// One folder of the media share as a media worker lists it: path relative to the media root.
struct FolderListing {
  std::string path;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// What access control reads and writes in the catalogue store.
class Accounts {
 public:
  virtual ~Accounts() = default;
  using Ctx = base::Context;

  virtual base::Result<std::vector<store::User>> ListUsers(const Ctx& ctx) = 0;
  virtual base::Result<std::optional<store::User>> GetUser(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> DefaultUserID(const Ctx& ctx) = 0;
  virtual base::Result<std::string> UserPINHash(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> UserPasswordHash(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::string> ProfileKey(const Ctx& ctx) = 0;
  virtual base::Result<bool> OwnerExists(const Ctx& ctx) = 0;

  virtual base::Result<store::Device> CreateDevice(const Ctx& ctx, std::string_view name,
                                                   std::string_view joiner_id,
                                                   std::string_view refresh_hash) = 0;
  virtual base::Result<std::optional<store::Device>> DeviceByRefresh(const Ctx& ctx,
                                                                     std::string_view hash) = 0;
  virtual base::Result<std::optional<store::Device>> DeviceByPreviousRefresh(const Ctx& ctx,
                                                                             std::string_view hash,
                                                                             base::Time after) = 0;
  virtual base::Result<bool> RotateRefresh(const Ctx& ctx, std::string_view id,
                                           std::string_view old_hash, std::string_view new_hash,
                                           base::Time at) = 0;
  virtual base::Result<bool> DeviceExists(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<store::DeviceInfo>> GetDevice(const Ctx& ctx,
                                                                   std::string_view id) = 0;
  virtual base::Result<std::vector<store::DeviceInfo>> ListDevices(const Ctx& ctx) = 0;
  virtual base::Status RenameDevice(const Ctx& ctx, std::string_view id, std::string_view name) = 0;
  virtual base::Status DeleteDevice(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Status TouchDevice(const Ctx& ctx, std::string_view id, base::Time at) = 0;
  virtual base::Status MarkAdminVerified(const Ctx& ctx, std::string_view device_id,
                                         std::string_view user_id) = 0;
  virtual base::Result<bool> AdminVerified(const Ctx& ctx, std::string_view device_id,
                                           std::string_view user_id) = 0;

  virtual base::Result<std::optional<store::APIKey>> APIKeyByHash(const Ctx& ctx,
                                                                  std::string_view hash) = 0;
  virtual base::Status TouchAPIKey(const Ctx& ctx, std::string_view id, base::Time at) = 0;
  virtual base::Result<store::APIKey> CreateAPIKey(const Ctx& ctx, std::string_view name,
                                                   std::string_view prefix,
                                                   std::string_view key_hash,
                                                   const std::vector<std::string>& scopes,
                                                   std::string_view created_by) = 0;
  virtual base::Result<std::vector<store::APIKey>> ListAPIKeys(const Ctx& ctx) = 0;
  virtual base::Status RevokeAPIKey(const Ctx& ctx, std::string_view id, base::Time at) = 0;

  // Profile administration.
  virtual base::Result<std::string> CreateUser(const Ctx& ctx, std::string_view name) = 0;
  virtual base::Status RenameUser(const Ctx& ctx, std::string_view id, std::string_view name) = 0;
  virtual base::Status DeleteUser(const Ctx& ctx, std::string_view id) = 0;
  virtual base::Status SetUserRole(const Ctx& ctx, std::string_view id, std::string_view role) = 0;
  virtual base::Status SetUserPassword(const Ctx& ctx, std::string_view id,
                                       const std::optional<std::string>& hash) = 0;
  virtual base::Result<int64_t> SetUserPIN(const Ctx& ctx, std::string_view id,
                                           const std::optional<std::string>& hash) = 0;
  // The profile's stored "up_next" preference: the JSON text, "null" when unset.
  virtual base::Result<std::string> UpNextPreference(const Ctx& ctx, std::string_view id) = 0;
  // Stores the "up_next" preference ("null" to unset); ErrNotFound for an unknown profile.
  virtual base::Status SaveUpNextPreference(const Ctx& ctx, std::string_view id,
                                            std::string_view json) = 0;

  // Drops every profile's stored Home rows, so each is rebuilt on its next visit.
  virtual base::Status ClearRecommendationSnapshots(const Ctx& ctx) = 0;
};

// Access-control operations served by the catalogue store itself.
std::shared_ptr<Accounts> StoreAccounts(store::Store* s);

// The connected media workers and the now-playing tracker, as the API sees them.
using WorkerInfo = wire::WorkerInfo;
using WorkerHub = wire::WorkerHub;
using SessionTracker = contract::SessionTracker;

// The update checker, as far as the status asks it.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Whether a release newer than the running one is known.
  virtual bool Available() = 0;
};

// The farm's copy of the trick-play and chapter switches.
class WorkflowSync {
 public:
  virtual ~WorkflowSync() = default;
  // Takes the farm's switches into the settings when they differ; true when a library is linked
  // to the farm. On an error the flag is still meaningful.
  virtual std::pair<bool, base::Status> Pull(const base::Context& ctx) = 0;
  // Sends the switches that changed between the two documents; true when a library is linked.
  virtual std::pair<bool, base::Status> Push(const base::Context& ctx,
                                             const settings::Settings& previous,
                                             const settings::Settings& next) = 0;
};

// Live TV, as far as a settings change concerns it.
class LiveTV {
 public:
  virtual ~LiveTV() = default;
  // Drops the cached tuner lineups and the tuner detection.
  virtual void Invalidate() = 0;
};

// The built-in farm coordinator's database, as the settings show it.
struct SalverinDatabase {
  std::string kind;
  std::string location;
  bool followable = false;
};

// Start-up facts shown beside the settings; the live members are filled for each answer.
struct Environment {
  std::string addr;
  std::string database;
  std::string database_kind;
  bool database_movable = false;
  std::optional<handler::SalverinDatabase> salverin_database;
  std::string image_cache_dir;
  std::string subtitle_cache_dir;
  std::string preview_cache_dir;
  std::string log_dir;             // not shown
  std::string tmdb_key_fixed;      // "TMDB_API_KEY" when that variable fixes the key
  std::string update_check_fixed;  // "KAVRIN_UPDATE_CHECK=0" when update checks are off
  bool tmdb_key_set = false;
  bool open_subtitles_key = false;  // OPENSUBTITLES_API_KEY is set
  bool salverin_linked = false;
};

// The server's own settings ("server.json") and its restart, as the server-settings endpoints
// read and change them. Built by the start-up; may be absent.
struct ServerControl {
  std::string data_dir;
  config::Server current;  // guarded by mu while the server runs
  // Restarts the server; without it no change can be accepted.
  std::function<void()> restart;
  // Checks that a farm coordinator answers at an address.
  std::function<base::Status(const base::Context&, std::string_view)> probe;
  std::string service;  // KAVRIN_SERVICE
  // The server's addresses once its listener is up; empty before.
  std::function<std::vector<std::string>()> urls;
  std::mutex mu;  // serialises reads and changes of Current

  // A change as asked for; an absent member keeps its setting.
  struct Change {
    std::optional<int64_t> port;
    std::optional<std::string> salverin;
    std::optional<bool> local_worker;
    std::optional<sharepath::Map> share_map;
  };
  struct Applied {
    bool changed = false;
    config::Server next;
  };
  // Validates a change against Current (held by the caller under mu) without changing it. Every
  // refusal wraps settings::ErrRejectedSettings.
  base::Result<Applied> Apply(const base::Context& ctx, const Change& change) const;
};

// GETs "<address>/config"; any status below 300 is an answer.
base::Status ProbeSalverin(const base::Context& ctx, std::string_view address);

// The link between a library and its farm library. A failure never fails the library's own
// change: the linker keeps it and tells it by Error.
class LibraryLinker {
 public:
  virtual ~LibraryLinker() = default;
  // Links a new library to the farm library salverin_id, or to one it finds or creates when
  // that is empty; gives the library as stored afterwards.
  virtual base::Result<store::Library> Create(const base::Context& ctx, const store::Library& lib,
                                              std::string_view salverin_id) = 0;
  // Follows a rename or move on the farm.
  virtual void Updated(const base::Context& ctx, const store::Library& before,
                       const store::Library& after) = 0;
  // Deletes the farm library when this server made it; forgets the library's link error.
  virtual void Deleted(const base::Context& ctx, const store::Library& lib) = 0;
  // The last link failure of the library; empty when none.
  virtual std::string Error(std::string_view library_id) = 0;
};

// The construction record of New.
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
  ServerControl* control = nullptr;         // may be absent; must outlive the hub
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
  // The catalogue store behind the catalogue, progress and library routes; when absent those
  // routes are not served. Must outlive the hub.
  store::Store* store = nullptr;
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
  // Serves a preview clip of the file ("hevc" codec: the HEVC copy) with its own plain-text
  // failures; the preview routes exist only when given.
  std::function<void(base::http::ResponseWriter&, base::http::Request&, std::string_view file_id,
                     std::string_view codec)>
      previews;
  // Title pages and play information.
  // Fetches the trick-play and chapter sheets of the files into the local cache ahead of
  // playback; returns at once. Absent: nothing is warmed.
  std::function<void(const std::vector<std::string>& file_ids)> warm_sheets;
  // Whether the preview service has an HEVC twin of the file's preview. Absent: never.
  std::function<bool(std::string_view file_id)> preview_hevc;
  // The phrase naming a device from its stored name and the request's User-Agent. Absent: the
  // device name itself.
  std::function<std::string(std::string_view name, std::string_view user_agent)> device_phrase;
};

class Server;
using Guard = base::http::Handler (Server::*)(base::http::Handler);

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The HTTP handler of the whole port. The handler refers to this Server and must not outlive
  // it. Calling it again builds a second, independent handler.
  base::http::Handler Router();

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

 private:
  struct Route;
  struct DeviceAuth;
  struct ProfileAuth;
  struct APIKeyAuth;

  // Routes of the "/kavrin/v1" group, in table order.
  std::vector<Route> Routes();

  // Device gate.
  base::Result<std::shared_ptr<devices::Signer>> DeviceSigner(const base::Context& ctx);
  base::Result<std::shared_ptr<profiles::Signer>> ProfileSigner(const base::Context& ctx);
  std::string DeviceToken(const base::http::Request& r) const;
  struct Resolved {
    std::string device;
    bool expired = false;
  };
  base::Result<Resolved> ResolveDevice(const base::http::Request& r);
  base::Result<bool> DeviceKnown(const base::Context& ctx, const std::string& id);
  void ForgetDevice(const std::string& id);
  base::Result<bool> OwnerExists(const base::Context& ctx);
  bool WorkerRequest(const base::http::Request& r, std::string_view path) const;
  bool StreamingSession(const base::http::Request& r, std::string_view path);
  bool RequireOwnerForJoin(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeAPIKey(base::http::ResponseWriter& w, base::http::Request& r, std::string_view key,
                   const base::http::Handler& next);
  bool KeyRouteAllowed(const base::http::Request& r);

  // Profiles.
  bool ResolveUnlocked(base::http::ResponseWriter& w, base::http::Request& r, store::User& out);
  bool CheckAdminPassword(base::http::ResponseWriter& w, base::http::Request& r,
                          const std::string& admin_id, const std::string& password,
                          store::User& out);
  void WriteProfileToken(base::http::ResponseWriter& w, base::http::Request& r,
                         const std::string& user_id, int64_t pin_version);
  void CheckPIN(base::http::ResponseWriter& w, base::http::Request& r, const std::string& pin,
                const store::User& u);
  void UnlockAdmin(base::http::ResponseWriter& w, base::http::Request& r, const store::User& u);
  struct IssuedDevice {
    store::Device device;
    devices::Tokens tokens;
  };
  base::Result<IssuedDevice> NewDevice(const base::Context& ctx, std::string_view name,
                                       std::string_view joiner);
  void WriteJoined(base::http::ResponseWriter& w, base::http::Request& r, const store::Device& d,
                   const devices::Tokens& t);

  // Handlers.
  void HandleHealth(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWorkers(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWorkerConnect(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeviceAdmins(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleJoinDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRefreshDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCurrentDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLeaveDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListDevices(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRenameDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRemoveDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListUsers(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUnlockUser(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePlayInfo(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleMasterPlaylist(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleMediaPlaylist(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSegment(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSubtitle(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleStream(base::http::ResponseWriter& w, base::http::Request& r);
  // Play sessions and activity.
  void HandleHeartbeat(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleEndSession(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleActivity(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleActivityStream(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePreview(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleHEVCPreview(base::http::ResponseWriter& w, base::http::Request& r);
  void Fallback(base::http::ResponseWriter& w, base::http::Request& r);

  // Status, client configuration and settings.
  void HandleStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleConfig(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteTMDBKey(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteOpenSubtitles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetServerSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutServerSettings(base::http::ResponseWriter& w, base::http::Request& r);
  // Saves next (made from previous under settings_mu_) and answers; the lock is released once
  // the document is stored.
  void SaveSettings(base::http::ResponseWriter& w, base::http::Request& r,
                    std::unique_lock<std::mutex> lock, const settings::Settings& next,
                    const settings::Settings& previous);
  void WriteSettings(base::http::ResponseWriter& w, bool linked,
                     const std::vector<std::string>& warnings, const settings::Settings& doc);

  // Pairing codes.
  void HandleStartPair(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePollPair(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleApprovePair(base::http::ResponseWriter& w, base::http::Request& r);
  void PrunePairs(base::Time now);  // under devices_->mu
  std::string LinkURL(const base::http::Request& r) const;

  // Profile administration.
  void HandleCreateUser(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRenameUser(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteUser(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetUserRole(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetUserPassword(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetUserPIN(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClearUserPIN(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetPreferences(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutPreferences(base::http::ResponseWriter& w, base::http::Request& r);
  bool SavePassword(base::http::ResponseWriter& w, base::http::Request& r, const std::string& id,
                    const std::string& password);
  void WritePreferences(base::http::ResponseWriter& w, const std::string& up_next);

  // API keys.
  void HandleListAPIKeys(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRevokeAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  base::http::Handler RequireAdminOrScope(std::string scope, base::http::Handler next);
  // Catalogue lists.
  base::Result<store::LibrarySort> KindSort(const base::Context& ctx, std::string_view kind);
  base::Result<store::Browse> BrowseFor(base::http::Request& r, std::string_view page,
                                        const std::string& sort, const std::string& order);
  store::ClipIndex ClipIndex(const base::Context& ctx);
  void HandleMovies(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleShows(base::http::ResponseWriter& w, base::http::Request& r);

  // Title pages.
  void HandleMovieDetails(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleShowDetails(base::http::ResponseWriter& w, base::http::Request& r);
  std::string AgentName(std::string_view agent) const;
  void WarmSheets(const std::vector<store::MediaFile>& files);
  // The phrase naming the paired device of the request; empty when nothing is known.
  std::string DevicePhrase(const base::http::Request& r);

  // Watch progress and watched state.
  void HandleProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleMovieWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleEpisodeWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleShowWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClearMovieProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClearEpisodeProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClearShowProgress(base::http::ResponseWriter& w, base::http::Request& r);

  // Editions.
  base::Result<std::string> SelectedEdition(const base::Context& ctx, std::string_view user_id,
                                            std::string_view title_id,
                                            const std::vector<store::EditionOption>& options);
  void SetTitleEdition(base::http::ResponseWriter& w, base::http::Request& r,
                       std::string_view kind);
  void HandleSetEdition(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetMovieEdition(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetShowEdition(base::http::ResponseWriter& w, base::http::Request& r);

  // The file view.
  nlohmann::json ToFileView(const base::Context& ctx, const store::MediaFile& f);

  // Folder browsing.
  void HandleBrowseFolders(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLibraryVideos(base::http::ResponseWriter& w, base::http::Request& r);

  // Library administration.
  kavrin::settings::Settings SettingsNow() const;
  nlohmann::json LibraryView(const store::Library& lib, const kavrin::settings::Settings& s,
                             base::Time now);
  base::Status RematchLibrary(const base::Context& ctx, const std::string& id);
  void WriteLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUpdateLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRematchLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleOrderLibraries(base::http::ResponseWriter& w, base::http::Request& r);

  Options opts_;
  base::NowFunc now_;
  bool strict_;
  bool open_;
  std::unique_ptr<DeviceAuth> devices_;
  std::unique_ptr<ProfileAuth> profiles_;
  std::unique_ptr<APIKeyAuth> keys_;
  // One settings change at a time, from the copy of the current document to its storing.
  std::mutex settings_mu_;
  std::mutex routers_mu_;
  std::vector<std::unique_ptr<base::http::Router>> routers_;
};

// Builds the hub. Never fails and starts no concurrent work.
std::unique_ptr<Server> New(Options opts);

}  // namespace kavrin::handler
