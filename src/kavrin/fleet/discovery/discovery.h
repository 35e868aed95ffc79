// How players and companion applications on the local network find the server: a UDP responder
// that answers a fixed question with a JSON description of the server, and the advertisement of
// the service "_kavrin._tcp" over multicast DNS, re-registered when what it says changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavrin/fleet/discovery/mdns.h"

namespace kavrin::discovery {

// The question a client broadcasts, compared after surrounding white space is trimmed.
inline constexpr std::string_view kQuestion = "Who is KavrinServer?";
// The UDP port the responder listens on, whatever the HTTP port is.
inline constexpr int kResponderPort = 34200;

// What is advertised and answered.
struct Service {
  std::string name;     // the server's display name
  int port = 0;         // the HTTP port
  std::string url;      // the address clients should use; may be empty
  std::string version;  // may be empty
  bool operator==(const Service&) const = default;
};

// The name advertised: the service's name trimmed, "Kavrin" when that leaves nothing.
std::string DisplayName(const Service& s);

// The answer to the question, as the JSON datagram sent: "name", "port", then "url" and
// "version" when they are not empty.
std::string Reply(const Service& s);

// Whether a datagram's payload is the question.
bool IsQuestion(std::string_view payload);

// The multicast advert of a service: its display name (cut to a DNS label's 63 bytes), port and
// TXT strings "v=1", "url=…", "version=…" (the last two when not empty).
Advert AdvertOf(const Service& s);

// The UDP responder: answers each question with the Reply of the service current at that moment,
// as seen from the address the question came in on, at most a few times a second per source.
class Responder {
 public:
  // The service to describe to a client that asked on the local IPv4 address local ("10.0.0.5";
  // empty when the system does not say).
  using Current = std::function<Service(const std::string& local)>;
  // Answers one source may have at once, and how many it regains each second.
  static constexpr int kBurst = 3;
  static constexpr int kPerSecond = 3;
  // Opens an IPv4 UDP socket on addr ("host:port"; an empty host is every address) and answers
  // on a thread of its own.
  static base::Result<std::unique_ptr<Responder>> Respond(const std::string& addr, Current current);
  // Close.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Closes the socket and waits for the answering thread: no reply is sent once it returns.
  void Close();
  // The address the socket is bound to ("127.0.0.1:34200").
  std::string Addr() const;

  struct State;

 private:
  explicit Responder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A running multicast registration; destroying it withdraws the advertisement.
class Registration {
 public:
  virtual ~Registration() = default;
};
// Starts a registration of an advert.
using Registrar = std::function<base::Result<std::unique_ptr<Registration>>(const Advert&)>;
// The registrar of the multicast DNS responder (Multicast).
Registrar MulticastRegistrar();

// The advertisement over multicast DNS, following the service it is given.
class Advertiser {
 public:
  explicit Advertiser(Registrar registrar = MulticastRegistrar());
  ~Advertiser();

  // Registers the service. On failure nothing changes; on success the service is recorded as
  // passed (untrimmed).
  base::Status Register(const Service& s);
  // Re-registers when s differs from the recorded service in any field; does nothing otherwise.
  // After a failed registration nothing is advertised and the recorded service stays the
  // previous one, so the next Update with the same values tries again.
  base::Status Update(const Service& s);
  // The service last registered.
  Service Current() const;
  // Withdraws the registration; the recorded service stays.
  void Shutdown();

 private:
  base::Status RegisterLocked(const Service& s);

  mutable std::mutex mu_;
  Registrar registrar_;
  Service recorded_;                            // guarded by mu_
  std::unique_ptr<Registration> registration_;  // guarded by mu_
};

}  // namespace kavrin::discovery
