// The worker tunnel: media workers never listen on a port. A worker dials the server, upgrades to
// a WebSocket on "/kavrin/v1/worker/connect", runs the stream multiplexer over it and serves its
// HTTP routes on the streams the server opens. The server keeps the connected workers in a Hub
// and talks to each with an ordinary HTTP client whose connections are tunnel streams.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/time.h"
#include "kavrin/data/wire/node.h"
#include "kavrin/data/wire/worker.h"
#include "kavrin/fleet/tunnel/mux.h"

namespace kavrin::tunnel {

inline constexpr std::string_view kConnectPath = "/kavrin/v1/worker/connect";
// The host of every request sent through a tunnel; it is never resolved.
inline constexpr std::string_view kWorkerURL = "http://worker";
// The subprotocol a worker offers on a plain (not TLS) connection: once the server chose it, the
// multiplexer runs straight on the connection from the end of the handshake, without WebSocket
// messages, so that file bytes can go into it by sendfile and out of it by splice. A side that
// does not know it speaks WebSocket messages as before.
inline constexpr std::string_view kDirectProtocol = "kavrin-mux-direct";
// The subprotocol a server prefers to kDirectProtocol: the same straight connection, and the
// server takes lanes beside it. A lane is one more straight connection of the same worker (its
// upgrade names the tunnel's worker and carries kLaneHeader with the lane's number, 1 to
// kMaxLanes): the server opens relay streams (OpenStream) on the tunnel and its lanes in turn, so
// that many large answers at once go over several connections, each with its own threads at both
// ends. A worker opens lanes only while its tunnel runs on this subprotocol, so that no server
// that does not know them ever takes one for a tunnel.
inline constexpr std::string_view kLanesProtocol = "kavrin-mux-direct-lanes";
inline constexpr std::string_view kLaneHeader = "X-Worker-Lane";
inline constexpr int kMaxLanes = 8;
// Neither side takes a WebSocket message longer than this.
inline constexpr uint64_t kMaxMessage = 4 << 20;

inline const base::Sentinel ErrNoWorker{"no worker connected"};

// The multiplexer settings both sides use.
mux::Config MuxConfig();

// The token check of a worker's upgrade: "Authorization" must be exactly "Bearer " and the token
// (compared in constant time over SHA-256 digests). An empty token admits nobody.
bool Authorized(const base::http::Request& r, std::string_view token);

// The names of a capabilities header: split at ",", trimmed, empty parts dropped.
std::vector<std::string> ParseCapabilities(std::string_view header);

// ---- server side ----

// How a worker answered lately, shared by its clients and the hub's health checks (defined with
// the hub).
struct AnswerState;

// One connected tunnel. Shared by the registry and every caller that picked it; nothing in it
// changes after it was registered but its lanes.
class Worker {
 public:
  std::string name;
  base::Time connected_at{};
  std::vector<std::string> capabilities;
  std::string version;

  // How it answered lately: not asked yet, began its answers in time, let one pass its deadline.
  enum Answers { kUnknown = 0, kAnswering = 1, kSilent = 2 };

  // Exact, case-sensitive membership in capabilities.
  bool Has(std::string_view capability) const;
  // Whether it is a joined node (identified by its node certificate, not the worker token).
  bool Joined() const { return identity_.starts_with("node:"); }
  // While the tunnel has not shut down.
  bool Live() const;
  // Whether its last health check or request went unanswered within its deadline.
  bool Silent() const;
  // Marks it silent: a request sent on a stream of its own (OpenStream) went unanswered. A
  // worker whose request went unanswered is passed over for the hub's missed-answer hold (twice
  // as long after each further miss, up to an hour) before its health checks may bring it back;
  // an answer to a request brings it back at once.
  void Unanswered() const;
  // Whether path (a file's path as the server stores it) lies in one of the folders it may read
  // (Hub::SetRoots). Before any were set, the server's own workers reach every path and a joined
  // node none: a node never learns the paths of files it was not given.
  bool Reaches(std::string_view path) const;
  // The HTTP client whose connections are new streams of this tunnel (address requests to
  // kWorkerURL and the worker's route). It also serves as a reverse proxy's transport. The
  // answer to each request must start within the hub's answer timeout (10 minutes).
  std::shared_ptr<base::http::Client> Client() const { return client_; }
  // Sends one request on a stream of its own whose answer may start as late as answer_within
  // after the request was written, for routes that answer only once their work is done.
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request& req,
                                        base::Duration answer_within) const;

  // A new stream of this tunnel, for a caller that speaks HTTP on it itself: a relay that waits
  // for the answer without a thread watches the stream's descriptor (WatchFd) instead. Streams
  // go to the tunnel and its live lanes in turn.
  base::Result<base::net::ConnPtr> OpenStream() const;
  // Its live lanes (see kLanesProtocol).
  size_t Lanes() const;

  // The four public fields, as the worker list shows them.
  wire::WorkerInfo Info() const;

 private:
  friend class Hub;
  std::shared_ptr<mux::Session> session_;
  std::shared_ptr<base::http::Client> client_;
  // What identified the tunnel: "token", or "node:" and the node id.
  std::string identity_;
  // Whether it may read any folder at all (see Reaches).
  bool ReachesAny() const;
  // Registration order: the hub lists and picks workers by it, longest connected first.
  uint64_t seq_ = 0;
  // Its Answers value and missed-answer hold, kept up to date by its requests and the hub's
  // health checks.
  std::shared_ptr<AnswerState> answers_;
  // Its lanes by number; closed once the tunnel ended, after which none is added.
  struct LaneSet {
    std::mutex mu;
    bool closed = false;
    std::map<int, std::shared_ptr<mux::Session>> by_number;
    uint64_t next = 0;
  };
  std::shared_ptr<LaneSet> lanes_ = std::make_shared<LaneSet>();
  // Adds the lane (a live one of the same number is closed); false once the tunnel ended.
  bool AddLane(int number, const std::shared_ptr<mux::Session>& s) const;
  void RemoveLane(int number, const std::shared_ptr<mux::Session>& s) const;
  void CloseLanes() const;
  // The folders it may read, once the server set them (absent: not set, or its whole media root).
  struct Roots {
    std::mutex mu;
    bool set = false;
    std::optional<std::vector<std::string>> folders;
  };
  std::shared_ptr<Roots> roots_ = std::make_shared<Roots>();
};

// Finds the joined node behind a certificate serial (lower-case hex), or nothing.
using NodeLookup = std::function<base::Result<std::optional<wire::Node>>(const base::Context& ctx,
                                                                         std::string_view serial)>;

struct HubOptions {
  // The worker token; empty admits nobody by token.
  std::string token;
  // Joined worker nodes may open a tunnel with their client certificate instead of the token:
  // the authority certificate (DER) it must chain to, and the node rows it must match.
  std::string authority_der;
  NodeLookup nodes;
  // How soon the answer to a request of a worker's Client must start after the request was
  // written, so a worker that never answers cannot hold a caller for ever.
  base::Duration answer_timeout = std::chrono::seconds(600);
  // How long a worker whose request went unanswered is passed over before its health checks may
  // bring it back (see Worker::Unanswered): a worker that answers its health checks but not its
  // requests costs one request its wait, not every one.
  base::Duration missed_hold = std::chrono::seconds(60);
};

// The registry of the media workers connected through the tunnel. One per server process.
class Hub : public wire::WorkerHub {
 public:
  explicit Hub(HubOptions opts);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of "/kavrin/v1/worker/connect": the token (or node certificate) check, then
  // Accept. Refused upgrades get 401 "unauthorized". A tunnel's name comes from what identified
  // it: a holder of the worker token (the server's own workers) names itself in X-Worker-Name, a
  // joined node is named by its node id.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;
  // Upgrades the request and registers the worker under name for the identity that proved
  // itself ("token", or "node:" and the node id); returns when the tunnel ended. A live tunnel of
  // another identity keeps the name: the newcomer is refused with 409 before any upgrade.
  void Accept(base::http::ResponseWriter& w, base::http::Request& r, const std::string& name,
              const std::string& identity);

  // One live worker that answers, or ErrNoWorker: none that let its health check or a request
  // pass unanswered, nor a joined node that may read no folder; the server's
  // own workers (token) before joined nodes, then the one connected longest, so a newcomer never
  // takes over the work of the workers already there (whatever its name).
  base::Result<std::shared_ptr<const Worker>> Pick() const;
  // The live workers that answer and reach path (Worker::Reaches), in the order of choice: the
  // server's own workers first, then the one connected longest. Empty when none does.
  std::vector<std::shared_ptr<const Worker>> For(std::string_view path) const;
  // The first of For(path), or ErrNoWorker.
  base::Result<std::shared_ptr<const Worker>> PickFor(std::string_view path) const;
  // The folders the named live worker may read, as the server gave them to it (absent: its whole
  // media root, which only the server's own workers are taken at their word for).
  void SetRoots(std::string_view name, const std::optional<std::vector<std::string>>& roots);
  // Called once for every worker that connects, before its first health check: the server gives
  // it its settings there, so that it knows what it may read before its first request.
  void OnConnect(std::function<void(const std::shared_ptr<const Worker>&)> fn);
  // One live worker, waiting for one to connect; the context's error when it ends first. Chosen
  // as Pick does, though a silent one is given when it is the only one.
  base::Result<std::shared_ptr<const Worker>> Wait(const base::Context& ctx);
  // Every registered worker, live or not (a tunnel that just died stays until it is unregistered).
  std::vector<wire::WorkerInfo> Workers() override;
  // Every live worker, longest connected first.
  std::vector<std::shared_ptr<const Worker>> All() const;
  // Closes the named worker's tunnel and forgets it; unknown names are ignored.
  void Drop(std::string_view name);
  // Closes every tunnel and refuses new ones (the server is stopping).
  void Close();

 private:
  // An upgrade that carries kLaneHeader: a lane of the live tunnel of the same name and identity,
  // served until it or the tunnel ends; refused with 400 (a bad number, or TLS) or 409 (no such
  // tunnel) before any upgrade.
  void AcceptLane(base::http::ResponseWriter& w, base::http::Request& r, const std::string& name,
                  const std::string& identity, std::string_view number);
  // Registers w; false when a live tunnel of another identity holds its name (w is closed).
  bool Add(const std::shared_ptr<Worker>& w);
  // Whether a live tunnel of another identity holds the name.
  bool Taken(const std::string& name, const std::string& identity) const;
  // The live workers in registration order (mu_ held).
  std::vector<std::shared_ptr<const Worker>> LiveLocked() const;
  // What Pick chooses (silent_too: or a silent one when no other is there), or null (mu_ held).
  std::shared_ptr<const Worker> ChoiceLocked(bool silent_too) const;
  void Remove(const std::shared_ptr<const Worker>& w);
  // The id of the joined node behind the request's client certificate.
  std::optional<std::string> NodeID(const base::http::Request& r) const;

  HubOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Worker>, std::less<>> workers_;
  std::vector<std::shared_ptr<base::Chan<bool>>> waiters_;
  std::function<void(const std::shared_ptr<const Worker>&)> on_connect_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;
};

// ---- worker side ----

// The worker's identity on the tunnel.
struct Options {
  std::string name;
  std::vector<std::string> capabilities;
  std::string version;
  // TLS for an https server address (a joined node's certificate); null uses the defaults.
  std::shared_ptr<const base::net::TLSConfig> tls;
  // Whether the worker offers kDirectProtocol (tests turn it off to speak as an older one).
  bool offer_direct = true;
  // Lanes kept beside the tunnel while the server takes them (see kLanesProtocol), at most
  // kMaxLanes; each is dialled again like the tunnel when it ends.
  int lanes = 0;

  // For tests: how the wait between tunnels passes (false ends Serve) and the clock that
  // measures a tunnel's life. Null: the context's Sleep and the system clock.
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;
  base::NowFunc now;
};

// The tunnel address for a server address: "http(s)://" becomes "ws(s)://", trailing "/" go,
// and the connect path is appended.
std::string WebSocketURL(std::string_view server);

// Keeps a tunnel to the server open and serves handler over it until ctx ends, reconnecting
// after 1 s, doubling up to 30 s; a tunnel that lived 30 s starts the delays over.
void Serve(const base::Context& ctx, std::string_view server, std::string_view token,
           base::http::Handler handler, Options opts);

}  // namespace kavrin::tunnel
