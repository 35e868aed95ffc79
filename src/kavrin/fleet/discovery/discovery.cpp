/*
 * Makes the server findable in two independent ways: a thread that answers UDP questions, and an
 * advertiser that keeps a multicast registration in step with a Service. Respond fills in a State
 * and then starts its thread, which loops in Run from poll through IsQuestion, Allow and the
 * current callback to Reply until Close wakes it. That thread takes no lock, because its State is
 * complete before it starts and freed only after it is joined. The advertiser turns a changed
 * Service into an Advert for its registrar, under a mutex.
 */
#include "kavrin/fleet/discovery/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "base/json.h"
#include "base/net/net.h"
#include "base/text.h"

namespace kavrin::discovery {

namespace {

constexpr size_t kDatagram = 512;  // longer datagrams are cut to this
// Sources remembered for the answer budget; past this, the quiet ones are forgotten and, when
// none is, no stranger is answered until some are.
constexpr size_t kSources = 4096;

base::Error Errno(std::string_view action) {
  return base::Errorf("{}: {}", action, std::strerror(errno));
}

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string CutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // With n at 63, 62 letters and a two-byte "é" make s[63] the second byte of "é", so end steps
  // back to 62 and the whole character goes.
  size_t end = n;
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string DisplayName(const Service& s) {
  std::string name(base::text::TrimSpace(s.name));
  return name.empty() ? "Kavrin" : name;
}

std::string Reply(const Service& s) {
  nlohmann::ordered_json j;
  j["name"] = DisplayName(s);
  j["port"] = s.port;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.version.empty()) j["version"] = s.version;
  return base::JsonCompact(j);
}

bool IsQuestion(std::string_view payload) { return base::text::TrimSpace(payload) == kQuestion; }

Advert AdvertOf(const Service& s) {
  Advert a{.instance = CutUTF8(DisplayName(s), 63), .port = static_cast<uint16_t>(s.port)};
  a.txt.push_back("v=1");
  if (!s.url.empty()) a.txt.push_back("url=" + s.url);
  if (!s.version.empty()) a.txt.push_back("version=" + s.version);
  return a;
}

struct Responder::State {
  using Clock = std::chrono::steady_clock;
  struct Budget {
    double tokens = kBurst;
    Clock::time_point at;
  };

  // Called on the answering thread, so a slow callback holds up later answers and Close.
  Current current;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string addr;
  std::thread thread;
  std::unordered_map<uint32_t, Budget> budgets;  // by source address; the answering thread's

  // Descriptors still at -1 were never opened, so Respond can return at a failed step and leave
  // the cleanup here.
  ~State() {
    for (int f : {fd, wake[0], wake[1]}) {
      if (f >= 0) ::close(f);
    }
  }

  // Whether the source may have one more answer now, taking it from its budget.
  bool Allow(uint32_t source, Clock::time_point now) {
    auto it = budgets.find(source);
    if (it == budgets.end()) {
      if (budgets.size() >= kSources) {
        // A source quiet for a second has regained 3 tokens, its full burst, so forgetting it does
        // not change its budget.
        std::erase_if(budgets,
                      [&](const auto& e) { return now - e.second.at >= std::chrono::seconds(1); });
        if (budgets.size() >= kSources) return false;
      }
      it = budgets.emplace(source, Budget{.tokens = kBurst, .at = now}).first;
    }
    Budget& b = it->second;
    // Tokens return in fractions: three answers at once empty the budget, a fourth is refused, and
    // half a second later 1.5 tokens are back, enough for one more.
    double regained = std::chrono::duration<double>(now - b.at).count() * kPerSecond;
    b.tokens = std::min<double>(kBurst, b.tokens + regained);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  void Run() {
    char buf[kDatagram];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The byte Close writes is never read, so a wake-up sent while an answer is in progress is
      // still seen at the next poll.
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // MSG_TRUNC returns the datagram's full length: 700 bytes give got = 700 with 512 in buf,
      // hence the min below. MSG_DONTWAIT is there because poll can report a datagram the kernel
      // then drops, and a blocking read would not notice the wake-up pipe.
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) continue;
      size_t size = std::min(static_cast<size_t>(got), sizeof buf);
      if (!IsQuestion(std::string_view(buf, size))) continue;
      if (!Allow(from.sin_addr.s_addr, Clock::now())) continue;
      // The local address the question came in on: the address the client can reach us at.
      std::string local;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        char ip[INET_ADDRSTRLEN] = {};
        // For a broadcast question ipi_spec_dst is still the local address, where the packet's own
        // destination would be the broadcast address.
        if (info.ipi_spec_dst.s_addr != 0 &&
            ::inet_ntop(AF_INET, &info.ipi_spec_dst, ip, sizeof ip) != nullptr) {
          local = ip;
        }
      }
      std::string reply = Reply(current(local));
      (void)::sendto(fd, reply.data(), reply.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    }
  }
};

Responder::Responder(std::unique_ptr<State> s) : s_(std::move(s)) {}

Responder::~Responder() { Close(); }

base::Result<std::unique_ptr<Responder>> Responder::Respond(const std::string& addr,
                                                            Current current) {
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return base::Wrap(hp.error(), "open the discovery socket");
  const auto& [host, port_text] = *hp;
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early and an empty port does not parse. Port 0
  // passes and lets the system choose.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return base::Errorf("open the discovery socket: bad port {}", base::Quote(port_text));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return base::Errorf("open the discovery socket: not an IPv4 address: {}", base::Quote(host));
  }
  auto s = std::make_unique<State>();
  s->current = std::move(current);
  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return Errno("open the discovery socket");
  int on = 1;
  // Set before bind, so that no question can be queued without its local address.
  if (::setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return Errno("ask for the discovery questions' local addresses");
  }
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Errno(fmt::format("listen for discovery on UDP {}", addr));
  }
  // Read back from the socket, so that Addr gives the real port when port 0 was asked for.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  s->addr = fmt::format("{}:{}", ip, ntohs(bound.sin_port));
  if (::pipe2(s->wake, O_CLOEXEC) != 0) return Errno("make the discovery wake-up pipe");
  // The State stays at the same heap address when its unique_ptr moves into the Responder, so this
  // pointer remains valid.
  State* st = s.get();
  s->thread = std::thread([st] { st->Run(); });
  return std::unique_ptr<Responder>(new Responder(std::move(s)));
}

// The thread must be joined before the State is freed, since it uses the socket and pipe in it. A
// second call finds s_ null and returns, so the destructor may follow an explicit Close.
void Responder::Close() {
  if (!s_) return;
  char b = 1;
  (void)!::write(s_->wake[1], &b, 1);
  if (s_->thread.joinable()) s_->thread.join();
  s_.reset();
}

std::string Responder::Addr() const { return s_ ? s_->addr : ""; }

namespace {

class MulticastRegistration : public Registration {
 public:
  explicit MulticastRegistration(std::unique_ptr<Multicast> m) : m_(std::move(m)) {}

 private:
  std::unique_ptr<Multicast> m_;
};

}  // namespace

Registrar MulticastRegistrar() {
  return [](const Advert& a) -> base::Result<std::unique_ptr<Registration>> {
    auto m = Multicast::Start(a);
    if (!m) return m.error();
    return std::make_unique<MulticastRegistration>(std::move(*m));
  };
}

Advertiser::Advertiser(Registrar registrar) : registrar_(std::move(registrar)) {}

Advertiser::~Advertiser() { Shutdown(); }

// The caller holds mu_. Both fields are assigned only after the registrar succeeds, so a failure
// leaves them as they were. The registrar runs under the lock and must not call back into this
// Advertiser.
base::Status Advertiser::RegisterLocked(const Service& s) {
  auto reg = registrar_(AdvertOf(s));
  if (!reg) return base::Wrap(reg.error(), "advertise over multicast DNS");
  registration_ = std::move(*reg);
  recorded_ = s;
  return base::Ok();
}

base::Status Advertiser::Register(const Service& s) {
  std::lock_guard lock(mu_);
  return RegisterLocked(s);
}

base::Status Advertiser::Update(const Service& s) {
  std::lock_guard lock(mu_);
  // Compares with the recorded service, not with whether a registration is live: after Shutdown
  // the same values register nothing.
  if (s == recorded_) return base::Ok();
  // The old advertisement says goodbye before the new one announces.
  registration_.reset();
  return RegisterLocked(s);
}

Service Advertiser::Current() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

void Advertiser::Shutdown() {
  std::lock_guard lock(mu_);
  registration_.reset();
}

}  // namespace kavrin::discovery
