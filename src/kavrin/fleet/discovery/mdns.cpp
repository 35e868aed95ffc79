/*
 * Answers multicast DNS queries for one advertised service and announces it on each joined
 * interface. Multicast::Start opens the socket, joins the group, announces once and hands the
 * State to a thread; Run then waits on the socket and a wake-up pipe. A datagram goes from Run to
 * Answer, which parses it, checks the sender with OnLink, picks records with AnswerFor and sends
 * them from the interface it came in on. The State has no lock: the starting and stopping threads
 * use its socket and interface set only before the thread starts and after it is joined.
 */
#include "kavrin/fleet/discovery/mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"

namespace kavrin::discovery {

namespace {

constexpr uint16_t kPort = 5353;
constexpr char kGroup[] = "224.0.0.251";
constexpr uint32_t kSharedTTL = 4500;  // names that are not this host's alone (PTR, TXT)
constexpr uint32_t kHostTTL = 120;     // records tied to this host (SRV, A)
constexpr uint32_t kLegacyTTL = 10;    // the most a one-shot resolver is told to keep a record

const dns::Name kServices = {"_services", "_dns-sd", "_udp", "local"};
const dns::Name kType = {"_kavrin", "_tcp", "local"};

// The instance stays a single label even when it holds dots: "Den" gives the four labels Den,
// _kavrin, _tcp, local.
dns::Name Instance(const Advert& a) {
  dns::Name n = {a.instance};
  n.insert(n.end(), kType.begin(), kType.end());
  return n;
}

dns::Name Host(const std::string& host) { return {host, "local"}; }

// No flush bit here or in TypePTR: other hosts may hold records under the same name, and flushing
// would push theirs out of caches.
dns::Record ServicesPTR() {
  return {.name = kServices, .type = dns::kTypePTR, .ttl = kSharedTTL, .target = kType};
}
dns::Record TypePTR(const Advert& a) {
  return {.name = kType, .type = dns::kTypePTR, .ttl = kSharedTTL, .target = Instance(a)};
}
dns::Record SRV(const Advert& a, const std::string& host) {
  return {.name = Instance(a),
          .type = dns::kTypeSRV,
          .flush = true,
          .ttl = kHostTTL,
          .target = Host(host),
          .port = a.port};
}
dns::Record TXT(const Advert& a) {
  return {
      .name = Instance(a), .type = dns::kTypeTXT, .flush = true, .ttl = kSharedTTL, .txt = a.txt};
}
dns::Record A(const std::string& host, uint32_t ipv4) {
  return {.name = Host(host), .type = dns::kTypeA, .flush = true, .ttl = kHostTTL, .ipv4 = ipv4};
}

// The value 255 means "any" for a class as well as for a type, so kTypeANY serves both tests. A
// question of type 28 and class IN matches none of the types asked about here.
bool Asks(const dns::Question& q, uint16_t type) {
  return (q.klass == dns::kClassIN || q.klass == dns::kTypeANY) &&
         (q.type == type || q.type == dns::kTypeANY);
}

// The record data is left out of the comparison, which is enough because an advert yields one
// record for each pair of name and type.
bool Same(const dns::Record& a, const dns::Record& b) {
  return a.type == b.type && dns::SameName(a.name, b.name);
}

// Keeps a query that repeats a question from growing the reply; at most five different records
// exist for an advert.
void AddOnce(std::vector<dns::Record>& to, dns::Record r) {
  for (const auto& have : to) {
    if (Same(have, r)) return;
  }
  to.push_back(std::move(r));
}

}  // namespace

Answer AnswerFor(const Advert& a, const std::string& host, uint32_t ipv4,
                 const std::vector<dns::Question>& questions) {
  Answer out;
  // Extras wait here until the last question is read, since a later question may turn one of them
  // into an answer.
  std::vector<dns::Record> extra;
  for (const auto& q : questions) {
    if (dns::SameName(q.name, kServices) && Asks(q, dns::kTypePTR)) {
      AddOnce(out.answers, ServicesPTR());
    }
    if (dns::SameName(q.name, kType) && Asks(q, dns::kTypePTR)) {
      AddOnce(out.answers, TypePTR(a));
      AddOnce(extra, SRV(a, host));
      AddOnce(extra, TXT(a));
      AddOnce(extra, A(host, ipv4));
    }
    // Separate tests rather than a choice, so a question of type ANY for the instance gets both
    // SRV and TXT as answers, with the address as an extra.
    if (dns::SameName(q.name, Instance(a))) {
      if (Asks(q, dns::kTypeSRV)) {
        AddOnce(out.answers, SRV(a, host));
        AddOnce(extra, A(host, ipv4));
      }
      if (Asks(q, dns::kTypeTXT)) AddOnce(out.answers, TXT(a));
    }
    if (dns::SameName(q.name, Host(host)) && Asks(q, dns::kTypeA)) {
      AddOnce(out.answers, A(host, ipv4));
    }
  }
  // What is already an answer is not repeated among the additional records.
  for (auto& r : extra) {
    bool answered = std::ranges::any_of(out.answers, [&](const auto& x) { return Same(x, r); });
    if (!answered) out.additional.push_back(std::move(r));
  }
  return out;
}

std::vector<dns::Record> AllRecords(const Advert& a, const std::string& host, uint32_t ipv4,
                                    bool goodbye) {
  std::vector<dns::Record> all = {ServicesPTR(), TypePTR(a), SRV(a, host), TXT(a), A(host, ipv4)};
  if (goodbye) {
    // Name, type and data stay as announced, so caches can match the goodbye to the records they
    // hold.
    for (auto& r : all) r.ttl = 0;
  }
  return all;
}

std::optional<Interface> OnLink(const std::vector<Interface>& interfaces, unsigned index,
                                uint32_t from) {
  for (const auto& i : interfaces) {
    // XOR leaves the bits that differ and the mask keeps those of the network part. For 0x0A4D0001
    // and 0x0A4D0102 the difference is 0x0103; under 0xFFFFFF00 it is 0x0100, so the sender is
    // refused. An interface with several addresses has an entry for each, so the search goes on
    // after a mismatch.
    if (i.index == index && ((i.address ^ from) & i.netmask) == 0) return i;
  }
  return std::nullopt;
}

std::string HostLabel() {
  char buf[256] = {};
  std::string label;
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    for (const char* c = buf; *c != '\0' && *c != '.'; ++c) {
      bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                *c == '-';
      // Other characters are dropped, not replaced ("my_host.lan" gives "myhost"), and 63 bytes is
      // the longest label DNS allows.
      if (ok && label.size() < 63) label += *c;
    }
  }
  return label.empty() ? "kavrin" : label;
}

namespace {

std::vector<Interface> Interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    unsigned index = ::if_nametoindex(a->ifa_name);
    // Zero means the name has no index, as when the interface vanished after the list was taken.
    if (index == 0) continue;
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    // Without a netmask every bit counts, so OnLink accepts just the interface's own address.
    uint32_t mask = a->ifa_netmask == nullptr
                        ? 0xFFFFFFFFu
                        : ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out.push_back({index, addr, mask});
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

// Must be called right after the failing call, before another can change errno. Start builds the
// error before its State is destroyed, so closing the descriptors cannot alter the text.
base::Error SocketError(std::string_view action) {
  return base::Errorf("{}: {}", action, std::strerror(errno));
}

}  // namespace

struct Multicast::State {
  Advert advert;
  std::string host = HostLabel();
  int fd = -1;
  // Run polls the reading end [0]; the destructor of Multicast writes to [1] to end the loop.
  int wake[2] = {-1, -1};
  std::set<Interface> joined;
  std::thread thread;

  // Also runs when Start returns early, so a descriptor still at -1 was not opened and is skipped.
  ~State() {
    for (int f : {fd, wake[0], wake[1]}) {
      if (f >= 0) ::close(f);
    }
  }

  // Joins the group on every interface not joined yet; the number joined in all.
  size_t Join() {
    in_addr group{};
    ::inet_pton(AF_INET, kGroup, &group);
    for (const auto& i : Interfaces()) {
      if (joined.contains(i)) continue;
      ip_mreqn m{};
      m.imr_multiaddr = group;
      m.imr_address.s_addr = htonl(i.address);
      m.imr_ifindex = static_cast<int>(i.index);
      // Membership belongs to the interface, so a second address on the same one reports
      // EADDRINUSE. It still counts as joined, so that its address is announced too. Other
      // failures are left out of the set and tried again at the next Join.
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ||
          errno == EADDRINUSE) {
        joined.insert(i);
      }
    }
    return joined.size();
  }

  // Sends bytes to the address and port from the interface (index and its address).
  void Send(const std::string& bytes, const Interface& from, uint32_t to, uint16_t port) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(to);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    // CMSG_SPACE includes the trailing padding the buffer needs, whereas cmsg_len below takes
    // CMSG_LEN, which leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Names the outgoing interface and the source address; otherwise the routing table would
    // choose, and records could leave on a link where their address does not belong.
    info.ipi_ifindex = static_cast<int>(from.index);
    info.ipi_spec_dst.s_addr = htonl(from.address);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    (void)::sendmsg(fd, &msg, MSG_NOSIGNAL);
  }

  uint32_t GroupAddress() const {
    in_addr group{};
    ::inet_pton(AF_INET, kGroup, &group);
    // In host order, because Send converts its address to network order itself.
    return ntohl(group.s_addr);
  }

  // Every record on every joined interface, each with that interface's address.
  void Announce(bool goodbye) {
    for (const auto& i : joined) {
      Send(dns::WriteResponse(0, {}, AllRecords(advert, host, i.address, goodbye), {}), i,
           GroupAddress(), kPort);
    }
  }

  void Answer(std::string_view bytes, unsigned index, uint32_t from, uint16_t from_port) {
    auto m = dns::Parse(bytes);
    // Group traffic is looped back to this machine, so the responder's own announcements can
    // arrive here; the response bit drops them.
    if (!m || m->response || m->opcode != 0 || m->questions.empty()) return;
    // Only queries from the link they came in on are answered: a reply is never sent off the
    // local network, whatever source address a datagram claims.
    auto on = OnLink({joined.begin(), joined.end()}, index, from);
    if (!on) return;
    auto answer = AnswerFor(advert, host, on->address, m->questions);
    if (answer.answers.empty()) return;
    // Source port 5353 marks a full multicast DNS peer: the reply goes to the whole group with ID
    // 0 and no questions.
    if (from_port == kPort) {
      Send(dns::WriteResponse(0, {}, answer.answers, answer.additional), *on, GroupAddress(),
           kPort);
      return;
    }
    // A one-shot resolver asking from another port gets a direct reply with its questions and
    // short lifetimes.
    for (auto* list : {&answer.answers, &answer.additional}) {
      for (auto& r : *list) {
        // Lifetimes of 4500 and 120 both become 10. The flush bit goes too, as an ordinary
        // resolver would read it as part of the class.
        r.ttl = std::min(r.ttl, kLegacyTTL);
        r.flush = false;
      }
    }
    Send(dns::WriteResponse(m->id, m->questions, answer.answers, answer.additional), *on, from,
         from_port);
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    // Announced twice, a second apart, so a lost datagram does not hide the service.
    auto second_announce = Clock::now() + std::chrono::seconds(1);
    bool announced_twice = false;
    auto next_join = Clock::now() + std::chrono::seconds(10);
    char buf[9000];
    for (;;) {
      auto now = Clock::now();
      auto next = announced_twice ? next_join : std::min(next_join, second_announce);
      // Clamped at zero because a negative timeout makes poll wait without end, and an overdue
      // deadline would give one.
      int wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, wait);
      if (n < 0 && errno != EINTR) return;
      // Tested before timers and datagrams, so traffic cannot delay stopping. After EINTR both
      // revents are still zero, and the loop goes on to the timers.
      if (p[1].revents != 0) return;
      now = Clock::now();
      if (!announced_twice && now >= second_announce) {
        Announce(false);
        announced_twice = true;
      }
      if (now >= next_join) {
        // Interfaces that came up since are joined and announced on.
        size_t before = joined.size();
        Join();
        // Any growth announces on all joined interfaces, not just the new ones.
        if (joined.size() != before) Announce(false);
        next_join = now + std::chrono::seconds(10);
      }
      if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
      sockaddr_in src{};
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &src;
      msg.msg_namelen = sizeof src;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // A socket reported readable may have nothing to give, for instance after a bad checksum. A
      // blocking read would then hold the thread where the wake-up pipe cannot reach it.
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got <= 0) continue;
      // Stays 0 if no packet information came along; Interfaces skips index 0, so OnLink then
      // finds no match and the query gets no answer.
      unsigned index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
        }
      }
      Answer(std::string_view(buf, static_cast<size_t>(got)), index, ntohl(src.sin_addr.s_addr),
             ntohs(src.sin_port));
    }
  }
};

Multicast::Multicast(std::unique_ptr<State> s) : s_(std::move(s)) {}

base::Result<std::unique_ptr<Multicast>> Multicast::Start(Advert advert) {
  auto s = std::make_unique<State>();
  s->advert = std::move(advert);
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return SocketError("open the mDNS socket");
  // The two reuse options must precede bind, or a port held by another responder could not be
  // shared. IP_PKTINFO makes each datagram carry the interface index that Answer needs.
  int one = 1;
  int ttl = 255;
  ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SocketError("bind the mDNS port 5353");
  }
  // Comes before the first announcement, which walks the joined set and would send nothing while
  // it is empty.
  if (s->Join() == 0) return base::Error("join the mDNS group: no IPv4 interface can multicast");
  if (::pipe2(s->wake, O_CLOEXEC) != 0)
    return SocketError("make the mDNS responder's wake-up pipe");
  s->Announce(false);
  // The State lives on the heap, so this pointer stays valid when the unique_ptr moves into the
  // Multicast.
  State* st = s.get();
  s->thread = std::thread([st] { st->Run(); });
  return std::unique_ptr<Multicast>(new Multicast(std::move(s)));
}

Multicast::~Multicast() {
  if (!s_) return;
  char b = 1;
  (void)!::write(s_->wake[1], &b, 1);
  // The goodbye has to wait for the thread to end: a reply sent after it would put the records
  // back into caches with a full lifetime. The descriptors close last, with the State.
  if (s_->thread.joinable()) s_->thread.join();
  s_->Announce(true);
}

}  // namespace kavrin::discovery
