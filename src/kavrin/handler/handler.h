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
#include "kavrin/config/server.h"
#include "kavrin/devices/devices.h"
#include "kavrin/handler/playback.h"
#include "kavrin/profiles/profiles.h"
#include "kavrin/store/files.h"
#include "kavrin/store/libraries.h"
#include "kavrin/store/media_records.h"
#include "kavrin/store/profiles.h"
#include "kavrin/store/titles.h"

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
inline const base::Sentinel ErrNoWorker{"no worker connected"};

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

// One media worker connected through the tunnel.
struct WorkerInfo {
  std::string name;
  base::Time connected_at{};
  std::vector<std::string> capabilities;
  std::string version;  // left out when empty
};

// The registry of media workers connected through the tunnel.
class WorkerHub {
 public:
  virtual ~WorkerHub() = default;
  virtual std::vector<WorkerInfo> Workers() = 0;
  // Admits a request carrying the worker token; 401 "unauthorized" otherwise.
  virtual void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) = 0;
};

// The now-playing tracker, as far as the device gate and the status ask it.
class SessionTracker {
 public:
  virtual ~SessionTracker() = default;
  // Whether the play session plays (or recently played) the file.
  virtual bool Streaming(std::string_view session_id, std::string_view file_id) = 0;
  // The number of sessions playing now, from one snapshot.
  virtual int64_t Watching() = 0;
};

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
  std::string Kind;
  std::string Location;
  bool Followable = false;
};

// Start-up facts shown beside the settings; the live members are filled for each answer.
struct Environment {
  std::string Addr;
  std::string Database;
  std::string DatabaseKind;
  bool DatabaseMovable = false;
  std::optional<handler::SalverinDatabase> SalverinDatabase;
  std::string ImageCacheDir;
  std::string SubtitleCacheDir;
  std::string PreviewCacheDir;
  std::string LogDir;            // not shown
  std::string TMDBKeyFixed;      // "TMDB_API_KEY" when that variable fixes the key
  std::string UpdateCheckFixed;  // "KAVRIN_UPDATE_CHECK=0" when update checks are off
  bool TMDBKeySet = false;
  bool OpenSubtitlesKey = false;  // OPENSUBTITLES_API_KEY is set
  bool SalverinLinked = false;
};

// The server's own settings ("server.json") and its restart, as the server-settings endpoints
// read and change them. Built by the start-up; may be absent.
struct ServerControl {
  std::string DataDir;
  config::Server Current;  // guarded by mu while the server runs
  // Restarts the server; without it no change can be accepted.
  std::function<void()> Restart;
  // Checks that a farm coordinator answers at an address.
  std::function<base::Status(const base::Context&, std::string_view)> Probe;
  std::string Service;  // KAVRIN_SERVICE
  // The server's addresses once its listener is up; empty before.
  std::function<std::vector<std::string>()> URLs;
  std::mutex mu;  // serialises reads and changes of Current

  // A change as asked for; an absent member keeps its setting.
  struct Change {
    std::optional<int64_t> Port;
    std::optional<std::string> Salverin;
    std::optional<bool> LocalWorker;
    std::optional<sharepath::Map> ShareMap;
  };
  struct Applied {
    bool changed = false;
    config::Server next;
  };
  // Validates a change against Current (held by the caller under mu) without changing it. Every
  // refusal wraps settings::ErrRejectedSettings.
  base::Result<Applied> apply(const base::Context& ctx, const Change& change) const;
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
  std::shared_ptr<WorkerHub> hub;              // may be absent
  std::shared_ptr<SessionTracker> live;        // may be absent
  std::shared_ptr<Playback> playback;          // may be absent
  std::shared_ptr<UpdateChecker> updates;      // may be absent
  std::shared_ptr<WorkflowSync> workflows;     // may be absent
  std::shared_ptr<LiveTV> tv;                  // may be absent
  ServerControl* control = nullptr;            // may be absent; must outlive the hub
  handler::Environment env;
  // POST "/libraries/{id}/scan" of the library service, which API keys with the scope
  // "library:scan" may call; the route exists only when given.
  base::http::Handler scan_library;
  base::http::Handler web;  // the web application; may be absent
  std::string version;
  std::string token;  // the worker token
  std::function<void()> kick;
  bool RequireDevices = true;
  bool OpenJoin = false;
  std::string Notice;
  std::string WebURL;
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
  base::http::Handler requireDevice(base::http::Handler next);
  base::http::Handler withProfile(base::http::Handler next);
  base::http::Handler requireAdmin(base::http::Handler next);
  // Routes that read a JSON body: 415 for a body of any other type.
  base::http::Handler requireJSON(base::http::Handler next);
  base::http::Handler requireOwner(base::http::Handler next);
  base::http::Handler selfOrAdmin(base::http::Handler next);
  base::http::Handler selfOrOwner(base::http::Handler next);
  base::http::Handler unlockedTarget(base::http::Handler next);

  // Values the access checks put on the request.
  static std::string deviceFrom(const base::http::Request& r);
  static std::optional<store::User> profileFrom(const base::http::Request& r);
  static std::optional<store::User> adminFrom(const base::http::Request& r);
  static std::optional<store::APIKey> apiKeyOf(const base::http::Request& r);

  // The requested profile: "X-Kavrin-User" when it names a profile, else the default one.
  base::Result<store::User> requestedUser(const base::http::Request& r);
  // Whether the profile may act with the token on this request.
  base::Result<bool> allows(const base::http::Request& r, std::string_view token,
                            const store::User& u);
  // The profile of the request: the one a guard resolved, else the requested and unlocked one.
  std::string userID(const base::http::Request& r);
  bool trustedNetwork(const base::http::Request& r);
  bool joinRequired(const base::http::Request& r);
  bool devicesRequired() const { return strict_; }

 private:
  struct Route;
  struct DeviceAuth;
  struct ProfileAuth;
  struct APIKeyAuth;

  // Routes of the "/kavrin/v1" group, in table order.
  std::vector<Route> routes();

  // Device gate.
  base::Result<std::shared_ptr<devices::Signer>> deviceSigner(const base::Context& ctx);
  base::Result<std::shared_ptr<profiles::Signer>> profileSigner(const base::Context& ctx);
  std::string deviceToken(const base::http::Request& r) const;
  struct Resolved {
    std::string device;
    bool expired = false;
  };
  base::Result<Resolved> resolveDevice(const base::http::Request& r);
  base::Result<bool> deviceKnown(const base::Context& ctx, const std::string& id);
  void forgetDevice(const std::string& id);
  base::Result<bool> ownerExists(const base::Context& ctx);
  bool workerRequest(const base::http::Request& r, std::string_view path) const;
  bool streamingSession(const base::http::Request& r, std::string_view path);
  bool requireOwnerForJoin(base::http::ResponseWriter& w, base::http::Request& r);
  void serveAPIKey(base::http::ResponseWriter& w, base::http::Request& r, std::string_view key,
                   const base::http::Handler& next);
  bool keyRouteAllowed(const base::http::Request& r);

  // Profiles.
  bool resolveUnlocked(base::http::ResponseWriter& w, base::http::Request& r, store::User& out);
  bool checkAdminPassword(base::http::ResponseWriter& w, base::http::Request& r,
                          const std::string& admin_id, const std::string& password,
                          store::User& out);
  void writeProfileToken(base::http::ResponseWriter& w, base::http::Request& r,
                         const std::string& user_id, int64_t pin_version);
  void checkPIN(base::http::ResponseWriter& w, base::http::Request& r, const std::string& pin,
                const store::User& u);
  void unlockAdmin(base::http::ResponseWriter& w, base::http::Request& r, const store::User& u);
  struct NewDevice {
    store::Device device;
    devices::Tokens tokens;
  };
  base::Result<NewDevice> newDevice(const base::Context& ctx, std::string_view name,
                                    std::string_view joiner);
  void writeJoined(base::http::ResponseWriter& w, base::http::Request& r, const store::Device& d,
                   const devices::Tokens& t);

  // Handlers.
  void handleHealth(base::http::ResponseWriter& w, base::http::Request& r);
  void handleWorkers(base::http::ResponseWriter& w, base::http::Request& r);
  void handleWorkerConnect(base::http::ResponseWriter& w, base::http::Request& r);
  void handleDeviceAdmins(base::http::ResponseWriter& w, base::http::Request& r);
  void handleJoinDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRefreshDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleCurrentDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleLeaveDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleListDevices(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRenameDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRemoveDevice(base::http::ResponseWriter& w, base::http::Request& r);
  void handleListUsers(base::http::ResponseWriter& w, base::http::Request& r);
  void handleUnlockUser(base::http::ResponseWriter& w, base::http::Request& r);
  void handlePlayInfo(base::http::ResponseWriter& w, base::http::Request& r);
  void handleMasterPlaylist(base::http::ResponseWriter& w, base::http::Request& r);
  void handleMediaPlaylist(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSegment(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSubtitle(base::http::ResponseWriter& w, base::http::Request& r);
  void handleStream(base::http::ResponseWriter& w, base::http::Request& r);
  void fallback(base::http::ResponseWriter& w, base::http::Request& r);

  // Status, client configuration and settings.
  void handleStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void handleConfig(base::http::ResponseWriter& w, base::http::Request& r);
  void handleGetSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void handlePutSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void handleDeleteTMDBKey(base::http::ResponseWriter& w, base::http::Request& r);
  void handleDeleteOpenSubtitles(base::http::ResponseWriter& w, base::http::Request& r);
  void handleGetServerSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void handlePutServerSettings(base::http::ResponseWriter& w, base::http::Request& r);
  // Saves next (made from previous under settings_mu_) and answers; the lock is released once
  // the document is stored.
  void saveSettings(base::http::ResponseWriter& w, base::http::Request& r,
                    std::unique_lock<std::mutex> lock, const settings::Settings& next,
                    const settings::Settings& previous);
  void writeSettings(base::http::ResponseWriter& w, bool linked,
                     const std::vector<std::string>& warnings, const settings::Settings& doc);

  // Pairing codes.
  void handleStartPair(base::http::ResponseWriter& w, base::http::Request& r);
  void handlePollPair(base::http::ResponseWriter& w, base::http::Request& r);
  void handleApprovePair(base::http::ResponseWriter& w, base::http::Request& r);
  void prunePairs(base::Time now);  // under devices_->mu
  std::string linkURL(const base::http::Request& r) const;

  // Profile administration.
  void handleCreateUser(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRenameUser(base::http::ResponseWriter& w, base::http::Request& r);
  void handleDeleteUser(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSetUserRole(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSetUserPassword(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSetUserPIN(base::http::ResponseWriter& w, base::http::Request& r);
  void handleClearUserPIN(base::http::ResponseWriter& w, base::http::Request& r);
  void handleGetPreferences(base::http::ResponseWriter& w, base::http::Request& r);
  void handlePutPreferences(base::http::ResponseWriter& w, base::http::Request& r);
  bool savePassword(base::http::ResponseWriter& w, base::http::Request& r, const std::string& id,
                    const std::string& password);
  void writePreferences(base::http::ResponseWriter& w, const std::string& up_next);

  // API keys.
  void handleListAPIKeys(base::http::ResponseWriter& w, base::http::Request& r);
  void handleCreateAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRevokeAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  base::http::Handler requireAdminOrScope(std::string scope, base::http::Handler next);
  // Catalogue lists.
  base::Result<store::LibrarySort> kindSort(const base::Context& ctx, std::string_view kind);
  base::Result<store::Browse> browseFor(base::http::Request& r, std::string_view page,
                                        const std::string& sort, const std::string& order);
  store::ClipIndex clipIndex(const base::Context& ctx);
  void handleMovies(base::http::ResponseWriter& w, base::http::Request& r);
  void handleShows(base::http::ResponseWriter& w, base::http::Request& r);

  // Watch progress and watched state.
  void handleProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void handleMovieWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void handleEpisodeWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void handleShowWatched(base::http::ResponseWriter& w, base::http::Request& r);
  void handleClearMovieProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void handleClearEpisodeProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void handleClearShowProgress(base::http::ResponseWriter& w, base::http::Request& r);

  // Editions.
  base::Result<std::string> selectedEdition(const base::Context& ctx, std::string_view user_id,
                                            std::string_view title_id,
                                            const std::vector<store::EditionOption>& options);
  void setTitleEdition(base::http::ResponseWriter& w, base::http::Request& r,
                       std::string_view kind);
  void handleSetEdition(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSetMovieEdition(base::http::ResponseWriter& w, base::http::Request& r);
  void handleSetShowEdition(base::http::ResponseWriter& w, base::http::Request& r);

  // The file view.
  nlohmann::json toFileView(const base::Context& ctx, const store::MediaFile& f);

  // Folder browsing.
  void handleBrowseFolders(base::http::ResponseWriter& w, base::http::Request& r);
  void handleLibraryVideos(base::http::ResponseWriter& w, base::http::Request& r);

  // Library administration.
  kavrin::settings::Settings settingsNow() const;
  nlohmann::json libraryView(const store::Library& lib, const kavrin::settings::Settings& s,
                             base::Time now);
  base::Status rematchLibrary(const base::Context& ctx, const std::string& id);
  void writeLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void handleListLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void handleCreateLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void handleUpdateLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void handleDeleteLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void handleRematchLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void handleOrderLibraries(base::http::ResponseWriter& w, base::http::Request& r);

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
