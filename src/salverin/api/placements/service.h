// Streaming-session placement: a client asks where one of its sessions should run; the service
// picks a fit worker that links to the client, remembers the placement, and answers with a
// grant signed by the farm's authority that covers exactly the open as the worker will see it.
// It also moves a session off a worker the client could not reach, drops readers, and forgets
// placements a worker no longer holds.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/session/session.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/placements/repository.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::placements {

inline const base::Sentinel ErrInvalidSession{"invalid session"};
inline const base::Sentinel ErrNoSessionEndpoint{"client has no session endpoint"};
inline const base::Sentinel ErrSessionNotFound{"session not found"};
// No worker can take the session; the error carries a NoWorker payload.
inline const base::Sentinel ErrNoSessionWorker{"no worker can take the session"};

// How long a grant lasts, the freshest heartbeat a fit worker needs, and how long a placement
// survives without its worker reporting its key.
inline constexpr base::Duration kGrantLifetime = std::chrono::hours(6);
inline constexpr base::Duration kFreshHeartbeat = std::chrono::seconds(30);
inline constexpr base::Duration kPlacementIdle = std::chrono::minutes(5);

// Why each worker was passed over, by worker id.
struct NoWorker {
  std::map<std::string, std::string> reasons;
};
// "no worker can take the session: no workers are registered", or "no worker can take the
// session (a: reason; b: reason)" in worker-id order; Is(…, ErrNoSessionWorker) and As<NoWorker>.
base::Error NoWorkerError(std::map<std::string, std::string> reasons);

struct ServiceOptions {
  // The coordinator's media root: library paths are put under it.
  std::string media_root;
  // The folder a client's recordings are written to, in the coordinator's view; none (or an
  // empty one) refuses every record session of that client.
  std::function<std::optional<std::string>(std::string_view client)> recordings_folder;
  std::function<base::Time()> now = base::Now;
};

// The repositories the session service reads.
struct Repos {
  std::shared_ptr<store::ClientStore> clients;
  std::shared_ptr<store::WorkerStore> workers;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ClientLibraryStore> client_libraries;
};

class SessionService {
 public:
  // signer may be null: then every placement fails with identity::ErrNoAuthority.
  SessionService(Repos st, std::shared_ptr<SessionStore> sessions,
                 std::shared_ptr<identity::GrantSigner> signer, ServiceOptions opts);

  base::Result<media::session::Placement> Open(const base::Context& ctx, std::string_view client,
                                               const media::session::Open& open);
  // Places the stored session again without its reader, away from the failed worker.
  base::Result<media::session::Placement> Replace(const base::Context& ctx, std::string_view client,
                                                  std::string_view key,
                                                  std::string_view failed_worker);
  base::Status CloseReader(const base::Context& ctx, std::string_view client, std::string_view key,
                           std::string_view reader);
  base::Result<std::vector<SessionPlacement>> List(const base::Context& ctx);
  // After a worker's session report was stored: forgets its placements idle for more than
  // kPlacementIdle whose key the report does not list as cached ("prune worker sessions: ...").
  base::Status WorkerReported(const base::Context& ctx, std::string_view worker_id,
                              const std::optional<store::SessionReport>& report);

  // The index of the key lock of a client's session: FNV-1a of client, a zero byte and key.
  static size_t LockIndex(std::string_view client, std::string_view key);

 private:
  base::Result<store::Client> CheckClient(const base::Context& ctx, std::string_view client,
                                          bool need_endpoint);
  base::Status CheckPaths(const base::Context& ctx, std::string_view client,
                          const media::session::Open& open);
  base::Result<media::session::Placement> Place(const base::Context& ctx, std::string_view client,
                                                const media::session::Open& open,
                                                std::string_view preferred,
                                                std::string_view excluded);

  Repos st_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<identity::GrantSigner> signer_;
  ServiceOptions opts_;
  std::array<std::mutex, 64> locks_;
};

}  // namespace salverin::api::placements
