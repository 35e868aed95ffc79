// The coordinator's outside clients: the registry that creates, changes and deletes them and
// checks every field a caller may set, the fleet-wide views derived from them (tuners to probe,
// session endpoints to dial, paused clients), and the live step streams through which a client
// watches its own steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/session/session.h"
#include "salverin/api/events/events.h"
#include "salverin/api/store/client_steps.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/workers/tasks.h"

namespace salverin::api::clients {

// The most tuners one client may lend.
inline constexpr size_t kMaxTuners = 32;

// ---- fleet feed ----

// The fleet feed's event as far as clients publish it: "CLIENTS_UPDATED" with every client.
// JSON: "type", then "clients" (left out when empty).
struct FleetEvent {
  std::string type;
  std::vector<store::Client> clients;
};
void to_json(nlohmann::ordered_json& j, const FleetEvent& e);
// The fleet feed's broker; everything goes to the topic events::kAllTopic.
using FleetBroker = events::Broker<FleetEvent>;

// ---- registry ----

struct ClientUpdate {
  std::optional<bool> paused;
  std::optional<std::string> display_name;
  std::optional<std::string> session_endpoint;
  std::optional<std::vector<std::string>> tuners;
  bool Empty() const { return !paused && !display_name && !session_endpoint && !tuners; }
};

class ClientStreams;

struct Options {
  // Tuner hosts an administrator lends although they are neither on this computer nor on the
  // local network (TUNER_HOSTS, as media::session::TunerHosts reads it).
  std::vector<std::string> tuner_hosts;
};

// Every refusal of the registry wraps identity::ErrInvalidClient ("invalid client"); store
// errors (ErrClientExists, ErrClientNotFound, ErrClientBuiltin, ErrClientBusy) pass unchanged.
class ClientService {
 public:
  // fleet and streams may be null.
  ClientService(std::shared_ptr<store::ClientStore> clients, std::shared_ptr<FleetBroker> fleet,
                std::shared_ptr<ClientStreams> streams, Options opts = {});

  base::Result<store::Client> Create(const base::Context& ctx, std::string_view name,
                                     std::string_view display_name, std::string_view step_prefix,
                                     std::string_view capability);
  base::Result<store::Client> Update(const base::Context& ctx, std::string_view name,
                                     const ClientUpdate& update);
  base::Status Delete(const base::Context& ctx, std::string_view name);
  // Builtin first, then by name.
  base::Result<std::vector<store::Client>> List(const base::Context& ctx);

 private:
  void Publish(const base::Context& ctx);

  const std::shared_ptr<store::ClientStore> clients_;
  const std::shared_ptr<FleetBroker> fleet_;
  const std::shared_ptr<ClientStreams> streams_;
  const Options opts_;
};

// A session endpoint as stored: trimmed; empty clears it; otherwise an https URL (or http on a
// loopback host) with a host, without user information, query or fragment, its scheme in lower
// case and its path kept.
base::Result<std::string> SessionEndpoint(std::string_view text);
// Tuner addresses as stored: at most kMaxTuners as sent, each "scheme://host[:port]" (the
// scheme's default port dropped, the host in lower case) that the tuner rule of the media worker
// and the farm allows with allowed_hosts (media::session::AllowedTunerURL); repeats dropped, the
// first kept. With refused, an address that is refused is left out and its reason put there;
// without, it refuses the whole list.
base::Result<std::vector<std::string>> ClientTuners(const std::vector<std::string>& tuners,
                                                    const std::vector<std::string>& allowed_hosts,
                                                    std::vector<base::Error>* refused = nullptr);

// What every worker's heartbeat answer carries of the clients.
struct FleetViews {
  // Every client's tuners, each once, sorted.
  std::vector<std::string> tuners;
  // One per client with a session endpoint, in list order.
  std::vector<media::session::Endpoint> session_endpoints;
  // The paused clients in list order.
  std::vector<std::string> paused_clients;
  // At least one client encodes and every client that encodes is paused.
  bool transcodes_paused = false;
};
// From one listing of the clients; a null store gives empty views. The store's error unchanged.
base::Result<FleetViews> ViewsOf(const base::Context& ctx, store::ClientStore* clients);
// The same from a list already read.
FleetViews ViewsOf(const std::vector<store::Client>& clients);

// ---- step streams ----

// The progress a worker reported, as far as the stream shows it.
struct StepProgress {
  std::string stage;
  std::optional<double> done, total, pct, fps, speed;
  std::string detail;
  std::optional<bool> paused;
};

struct StepWorker {
  std::string id;
  std::string hostname;
};

// One step as a client sees it.
struct ClientStep {
  std::string id;
  std::string external_id;
  std::string step_type;
  std::string title;
  std::string state;
  std::string error;
  std::string group;
  std::optional<StepProgress> progress;
  bool held = false;
  std::optional<StepWorker> worker;
  std::string slot;
  int64_t priority = 0;
  base::Time created_at{};
  std::optional<base::Time> started_at;
  base::Time updated_at{};
  std::string pause_mode;  // kept, not sent
};
void to_json(nlohmann::ordered_json& j, const ClientStep& s);

inline constexpr char kClientSnapshot[] = "CLIENT_SNAPSHOT";
inline constexpr char kStepUpdated[] = "STEP_UPDATED";
inline constexpr char kClientUpdated[] = "CLIENT_UPDATED";

struct ClientEvent {
  std::string type;
  store::Client client;           // snapshot, client updated
  std::vector<ClientStep> steps;  // snapshot
  ClientStep step;                // step updated
  std::string cursor;             // snapshot, step updated; empty for a progress push
};
// "CLIENT_SNAPSHOT" {type, client, steps, cursor}, "STEP_UPDATED" {type, step, cursor}, any
// other type {type, client}.
void to_json(nlohmann::ordered_json& j, const ClientEvent& e);
using ClientEventPtr = std::shared_ptr<const ClientEvent>;

// Events a subscriber's buffer holds; the one more closes the subscription.
inline constexpr size_t kSubscriberBuffer = 64;
// Finished steps a fresh snapshot shows at most, and the page of every read of the feed.
inline constexpr int64_t kFeedPage = 500;

// One reader of a client's stream. C is closed when the subscription is closed (unsubscribed,
// fallen behind, the client deleted); what was queued before stays readable.
class ClientSubscription {
 public:
  base::Chan<ClientEventPtr>& C() { return buffer_; }

 private:
  friend class ClientStreams;
  struct Stream;
  explicit ClientSubscription(std::shared_ptr<Stream> s)
      : buffer_(kSubscriberBuffer), stream_(std::move(s)) {}
  base::Chan<ClientEventPtr> buffer_;
  std::shared_ptr<Stream> stream_;
  bool closed_ = false;  // guarded by the stream's lock
};
using ClientSubscriptionPtr = std::shared_ptr<ClientSubscription>;

struct StreamOptions {
  base::Duration interval = std::chrono::seconds(1);
  base::NowFunc now = base::Now;
};

// The live step streams of all clients: one poll task per client with subscribers, whatever
// their number, fed also by progress pushes and client changes.
class ClientStreams {
 public:
  ClientStreams(std::shared_ptr<store::ClientStepStore> steps,
                std::shared_ptr<store::ClientStore> clients, StreamOptions opts = {});
  ~ClientStreams();
  ClientStreams(const ClientStreams&) = delete;
  ClientStreams& operator=(const ClientStreams&) = delete;

  // The snapshot and a live subscription. since is a cursor text this stream sent, or empty.
  // Errors: ErrInvalidCursor, ErrClientNotFound, a store error.
  struct Opened {
    ClientEvent snapshot;
    ClientSubscriptionPtr sub;
  };
  base::Result<Opened> Subscribe(const base::Context& ctx, std::string_view client,
                                 std::string_view since);
  // Closes the subscription (when still open) and releases its stream; the last release stops
  // the client's poll task.
  void Unsubscribe(const ClientSubscriptionPtr& sub);
  // A worker's progress report on a step: pushed at once to the stream that knows the step.
  void Progress(std::string_view task_id, std::string_view progress_json);
  // The client record changed.
  void ClientChanged(const store::Client& c);
  // The client is gone: every subscription of its stream is closed.
  void ClientDeleted(std::string_view name);

  // The number of client streams with their poll task running.
  size_t Running() const;

 private:
  using Stream = ClientSubscription::Stream;
  base::Status Snapshot(const base::Context& ctx, Stream& s, const store::Cursor& since,
                        const ClientSubscriptionPtr& sub, ClientEvent& out);
  void Poll(const base::Context& ctx, Stream& s);
  void Release(const std::shared_ptr<Stream>& s);
  std::shared_ptr<Stream> Find(std::string_view name) const;

  const std::shared_ptr<store::ClientStepStore> steps_;
  const std::shared_ptr<store::ClientStore> clients_;
  const StreamOptions opts_;

  mutable std::mutex mu_;  // guards streams_ and each stream's refs
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
};

// The progress of steps reported through tasks reaches the step streams too.
std::shared_ptr<workers::TaskProtocol> ReportingProgress(
    std::shared_ptr<workers::TaskProtocol> tasks, std::shared_ptr<ClientStreams> streams);

}  // namespace salverin::api::clients
