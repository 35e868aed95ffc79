// The worker's streaming sessions as the heartbeat drives them: for every client that registered
// a session endpoint the worker dials out and keeps session links open, over which the client
// sends its requests to the session engine; the engine is built when the first endpoint arrives.
// The links also publish the number of viewers to the playback marker, and a prober finds which
// of the clients' network tuners answer.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/tasks.h"
#include "media/session/session.h"
#include "media/sessionlink/sessionlink.h"
#include "salverin/worker/logger/logger.h"

namespace salverin::worker::sessions {

// How often the viewer count is published, how often tuners are probed again, and how long one
// tuner may take to answer.
inline constexpr base::Duration kPublishEvery = std::chrono::seconds(5);
inline constexpr base::Duration kProbeEvery = std::chrono::seconds(60);
inline constexpr base::Duration kTunerTimeout = std::chrono::seconds(3);

// What the links use of the session engine.
class Engine {
 public:
  virtual ~Engine() = default;
  // Encode slots: hardware, then software.
  virtual void SetLimits(int hardware, int software) = 0;
  virtual void SetTuners(const std::vector<std::string>& tuners) = 0;
  // Serves one client's requests on its links.
  virtual base::http::Handler Handler(const std::string& client) = 0;
  virtual salverin::media::session::Report Report() = 0;
  virtual int64_t Viewers() = 0;
  // Keeps the cache tidy until ctx ends, then closes the engine.
  virtual void Janitor(const base::Context& ctx) = 0;
};

// Checks which tuner addresses answer GET <address>/discover.json with 200 within 3 s.
class TunerProber {
 public:
  TunerProber();
  // The wanted addresses, in order; a change (order included) asks for a new probe.
  void Set(const std::vector<std::string>& addresses);
  // The addresses that answered the last complete probe, in wanted order.
  std::vector<std::string> Reachable() const;
  // Probes at once, then after every change and every kProbeEvery, until ctx ends.
  void Run(const base::Context& ctx);
  // One probe; its result is dropped when the wanted list changed meanwhile.
  void Probe(const base::Context& ctx);
  bool Answers(const base::Context& ctx, const std::string& address);

 private:
  std::shared_ptr<base::http::Client> client_;
  base::Chan<bool> changed_{1};
  mutable std::mutex mu_;
  std::vector<std::string> want_;
  std::vector<std::string> reached_;
};

struct Options {
  std::string worker_id;
  // The session folder, named in the log.
  std::string dir;
  // Builds the engine; called on a reply with endpoints until it succeeds.
  std::function<base::Result<std::shared_ptr<Engine>>()> make_engine;
  // The link TLS for a client (the worker's credential, checking the hub is that client); an
  // error or none opens no link: links never go out without the worker's credential.
  std::function<base::Result<std::shared_ptr<const base::net::TLSConfig>>(const std::string&)>
      tls_for;
  // The playback marker file; empty turns publishing off.
  std::string signal;
  logger::Logger log;
  // Options every dialer starts from (tests shorten its waits); url, name, tls and handler are
  // set per link.
  salverin::media::sessionlink::DialerOptions dialer;
  base::Duration publish_every = kPublishEvery;
};

// Every task it starts (links, janitor, publisher, prober) ends with ctx; the owner cancels ctx
// before the object goes, since destroying it waits for them.
class Links {
 public:
  Links(base::Context ctx, Options opts);
  ~Links();
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // After every heartbeat reply: the endpoints, the clients' tuners and the slot counts.
  void Apply(const std::vector<salverin::media::session::Endpoint>& endpoints,
             const std::vector<std::string>& tuners, int hardware, int software);
  // The engine's report with the tuners that answer and the clients linked now; none before
  // the engine exists.
  std::optional<salverin::media::session::Report> Report();
  // Waits until every task started here has ended (after the run's cancellation).
  void Wait();

  TunerProber& Tuners() { return tuners_; }

 private:
  struct ClientLink {
    std::string url;
    std::shared_ptr<salverin::media::sessionlink::Dialer> dialer;
    base::CancelFunc stop;
    std::shared_future<void> done;  // ready once the dialer returned
  };
  void PublishPlayback(std::shared_ptr<Engine> engine);

  base::Context ctx_;
  Options opts_;
  TunerProber tuners_;
  std::mutex mu_;
  std::shared_ptr<Engine> engine_;
  std::map<std::string, ClientLink> links_;
  base::Tasks tasks_;
};

}  // namespace salverin::worker::sessions
