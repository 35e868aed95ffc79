// A small multicast DNS responder that advertises one DNS-SD service of type "_kavrin._tcp" on
// every IPv4 interface, without a system daemon: it answers the questions for the service type,
// the service-type listing, the instance's SRV and TXT records and the host's address, announces
// the records when it starts and says goodbye (TTL 0) when it stops. Its socket shares port 5353
// with any other responder on the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavrin/fleet/discovery/dns.h"

namespace kavrin::discovery {

// What is advertised: the instance label (at most 63 bytes), the port and the TXT strings.
struct Advert {
  std::string instance;
  uint16_t port = 0;
  std::vector<std::string> txt;
  bool operator==(const Advert&) const = default;
};

// The records of an advert for a host label ("den") at an IPv4 address (host order), and what
// to send for the questions of a query: answers, then additional records that save the asker
// another round (the SRV, TXT and address after a PTR answer).
struct Answer {
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additional;
};
Answer AnswerFor(const Advert& a, const std::string& host, uint32_t ipv4,
                 const std::vector<dns::Question>& questions);
// Every record of the advert, as announced, or with TTL 0 for the goodbye.
std::vector<dns::Record> AllRecords(const Advert& a, const std::string& host, uint32_t ipv4,
                                    bool goodbye = false);

// An IPv4 interface that can multicast: its index, address and netmask (host order).
struct Interface {
  unsigned index = 0;
  uint32_t address = 0;
  uint32_t netmask = 0;
  bool operator<(const Interface& o) const {
    return index != o.index ? index < o.index : address < o.address;
  }
};
// The interface of the index whose subnet holds the address `from`; none when the sender is not
// on that link.
std::optional<Interface> OnLink(const std::vector<Interface>& interfaces, unsigned index,
                                uint32_t from);

// The host label advertised: this machine's host name up to its first dot, letters, digits and
// hyphens only; "kavrin" when nothing is left.
std::string HostLabel();

class Multicast {
 public:
  // Opens the socket, joins the group on every IPv4 interface that can multicast, announces and
  // starts answering. Fails when the socket cannot be opened or no interface joins.
  static base::Result<std::unique_ptr<Multicast>> Start(Advert advert);
  // Stops answering and sends the goodbye.
  ~Multicast();
  Multicast(const Multicast&) = delete;
  Multicast& operator=(const Multicast&) = delete;

  struct State;

 private:
  explicit Multicast(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kavrin::discovery
