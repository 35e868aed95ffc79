// The farm session client: the server's one access point to playback sessions on farm workers.
// It opens a session at the coordinator, prepares it on the worker the coordinator placed it on,
// remembers each placement and the readers (viewers) that use it with the position each asked to
// start from, relays requests to the worker that holds a session, opens a session again before
// its grant runs out, asks the coordinator for another worker when the worker is lost, full or
// no longer holds the session and then moves every reader there, and closes readers on the
// worker and at the coordinator.
//
// The server never connects to a farm worker: each worker keeps a session link open to the
// server's session hub, and requests to it travel over that link (Workers).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/session/session.h"

namespace kavrin::farmsession {

namespace session = salverin::media::session;

// What the client needs of the coordinator. Open requests and placements are the session
// contract's records as JSON objects, passed whole.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<nlohmann::json> OpenSession(const base::Context& ctx,
                                                   const nlohmann::json& open) = 0;
  virtual base::Result<nlohmann::json> ReplaceSession(const base::Context& ctx,
                                                      std::string_view key,
                                                      std::string_view failed_worker) = 0;
  virtual base::Status CloseSessionReader(const base::Context& ctx, std::string_view key,
                                          std::string_view reader) = 0;
};

// The farm client as the session client's API.
std::shared_ptr<API> ClientAPI(std::shared_ptr<farmclient::Client> client);

// Reaches farm workers.
class Workers {
 public:
  virtual ~Workers() = default;
  // Sends req to the named worker, whatever the host of its URL. A worker without a live session
  // link fails with sessionhub::ErrNoLink.
  virtual base::Result<base::http::Response> Do(const base::Context& ctx, const std::string& worker,
                                                base::http::Request& req) = 0;
};

// The session hub's links as Workers; the hub must outlive what this returns.
std::shared_ptr<Workers> HubWorkers(const sessionhub::Hub& hub);

// Where the coordinator placed a session.
struct Placement {
  std::string key;
  std::string worker;    // the farm worker that serves the session
  base::Time expires{};  // when the grant to reach it runs out
  nlohmann::json raw;    // the placement as the coordinator sent it, every member kept
};
// The placement in the coordinator's answer. An answer that is not a placement (not an object,
// a member of the wrong type, a time that is not RFC 3339) or that names no worker is an error.
base::Result<Placement> DecodePlacement(nlohmann::json answer);

// A worker's answer with a status of 400 or more (other than 416). It is the payload of the
// error the client returns, which wraps the session contract's error for the status, so
// base::Is(err, session::ErrBusy) and the like hold through it. Find it with WorkerErrorOf.
struct WorkerError {
  std::string worker;
  int status = 0;
  // At most the first 512 bytes of the answer, surrounding white space removed.
  std::string body;
};
// "worker <w>: <status> <body>", or "worker <w>: <the contract's error>" without a body.
base::Error MakeWorkerError(std::string worker, int status, std::string body);
const WorkerError* WorkerErrorOf(const base::Error& err);

// Whether another worker should take the session: the worker has no live link, does not hold
// the session or has no room for it.
bool Moveable(const base::Error& err);
// What a session that could not be moved answers: the worker's refusal when a worker answered
// (another worker would have been asked in vain), else the failed move's error.
base::Error Unmoved(const base::Error& refusal, const base::Error& replace);

// "/sessions/v1/<key>", the key escaped as one path segment.
std::string SessionPath(std::string_view key);

class Client {
 public:
  // now null: the system clock.
  Client(std::shared_ptr<API> api, std::shared_ptr<Workers> workers, base::NowFunc now = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the session at the coordinator and prepares it on the placed worker (on another one
  // when that worker is lost or full), then remembers it with the request's reader.
  base::Result<farmsession::Placement> Open(const base::Context& ctx, const session::Open& open);
  // The remembered placement when it serves this request (same session, a known reader or none,
  // at least 30 minutes of grant left); otherwise Open.
  base::Result<farmsession::Placement> Ensure(const base::Context& ctx, const session::Open& open);
  // The remembered placement of the session, if any.
  std::optional<farmsession::Placement> Placement(std::string_view key) const;
  // GET path (with its query) on the session's worker with every field of header. A lost or
  // full worker makes the session move once, and the request goes to the new worker. A status
  // below 400, or 416, is returned as the response, which the caller reads and closes.
  base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view key,
                                         std::string_view path, const base::http::Header& header);
  // Moves the reader to start (seconds) and remembers that start.
  base::Status Move(const base::Context& ctx, std::string_view key, std::string_view reader,
                    double start);
  // Closes the reader on the worker and at the coordinator (at the coordinator also when the
  // session is not remembered); the session is forgotten with its last reader.
  base::Status Close(const base::Context& ctx, std::string_view key, std::string_view reader);
  // Closes the reader in every session that has it; the failures come joined, one a line.
  base::Status CloseReader(const base::Context& ctx, std::string_view reader);
  // Forgets the session; nothing is sent.
  void Forget(std::string_view key);
  // Forgets the session and deletes it on its worker; the coordinator is not told. The worker's
  // response belongs to the caller.
  base::Result<base::http::Response> Stop(const base::Context& ctx, std::string_view key);

 private:
  struct Placed {
    session::Open open;
    farmsession::Placement at;
    std::map<std::string, double, std::less<>> readers;  // reader -> the start it asked for
  };

  base::Time Now() const { return now_ ? now_() : base::Now(); }
  bool Fresh(const farmsession::Placement& at) const;

  // Requests to a worker: do returns the response of a status below 400 or 416, a WorkerError
  // for any other; send encodes body as JSON (none when null) and drains the answer.
  base::Result<base::http::Response> DoRequest(const base::Context& ctx, const std::string& worker,
                                               base::http::Request& req);
  base::Status Send(const base::Context& ctx, const std::string& worker, std::string_view method,
                    std::string_view path, const nlohmann::json* body);
  base::Result<base::http::Response> GetFrom(const base::Context& ctx, const std::string& worker,
                                             std::string_view path,
                                             const base::http::Header& header);
  // Hands the session to the placed worker.
  base::Status Prepare(const base::Context& ctx, const farmsession::Placement& at,
                       const session::Open& open);
  // Moves the session off failed_worker and every other reader with it.
  base::Result<farmsession::Placement> Replace(const base::Context& ctx,
                                               const std::string& failed_worker,
                                               const session::Open& open);

  std::shared_ptr<API> api_;
  std::shared_ptr<Workers> workers_;
  base::NowFunc now_;
  mutable std::mutex mu_;
  std::map<std::string, Placed, std::less<>> placed_;  // guarded by mu_
};

}  // namespace kavrin::farmsession
