#include "kavrin/fleet/workers/local_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"

namespace kavrin::workers {

namespace {

using nlohmann::json;

// One message is one packet; paths are far shorter.
constexpr size_t kMaxMessage = 64 << 10;
// A worker that has answered nothing for this long while an ask of it waits is taken for
// stalled: it is not asked again until it answers.
constexpr auto kStalledAfter = std::chrono::milliseconds(250);
// Asks that may wait on one connection at once (those given up included).
constexpr size_t kMaxAsks = 1024;
// How often the workers hear what was sent of their files.
constexpr auto kTellEvery = std::chrono::seconds(1);

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The address of a socket path. One too long for an address is reached through the descriptor
// of its folder, which dir then holds (closed by the caller).
base::Result<sockaddr_un> AddressOf(const std::string& path, int& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  dir = -1;
  std::string name = path;
  if (name.size() >= sizeof(addr.sun_path)) {
    dir = ::open(base::path::Dir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return base::Errorf("open {}: {}", base::path::Dir(path), std::strerror(errno));
    name = "/proc/self/fd/" + std::to_string(dir) + "/" + base::path::Base(path);
    if (name.size() >= sizeof(addr.sun_path)) {
      CloseFd(dir);
      dir = -1;
      return base::Errorf("socket name too long: {}", path);
    }
  }
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

// Sends one message, with a descriptor when fd is not -1; flags add to send's (MSG_DONTWAIT:
// fail rather than wait for room).
base::Status SendMessage(int sock, const std::string& text, int fd = -1, int flags = 0) {
  iovec iov{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::Errorf("send: {}", std::strerror(errno));
  }
}

// One message received: its text and the descriptor that came with it (-1: none). ErrEOF once
// the peer closed.
struct Message {
  std::string text;
  int fd = -1;
};
// What a receive that does not wait gives where no message is there yet.
const base::Sentinel kNothingYet{"no message yet"};
base::Result<Message> ReceiveMessage(int sock, int flags = 0) {
  Message m;
  // Read into a buffer of the thread's own, never filled beforehand: a message is short.
  thread_local std::unique_ptr<char[]> buffer(new char[kMaxMessage]);
  iovec iov{.iov_base = buffer.get(), .iov_len = kMaxMessage};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for a few descriptors: any past the first one are closed, never kept.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet.ToError();
  if (n < 0) return base::Errorf("receive: {}", std::strerror(errno));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (m.fd < 0) {
        m.fd = fd;
      } else {
        CloseFd(fd);
      }
    }
  }
  if (n == 0 && m.fd < 0) return base::net::ErrEOF.ToError();
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    CloseFd(m.fd);
    return base::Error("receive: message cut short");
  }
  m.text.assign(buffer.get(), static_cast<size_t>(n));
  return m;
}

json Parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  return j.is_object() ? j : json::object();
}

// A message's text; one holding text that is not UTF-8 cannot be written (JSON carries UTF-8
// only).
base::Result<std::string> Dump(const json& j) {
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return base::Errorf("message: {}", e.what());
  }
}
// The same where the text only informs (an error message): what is not UTF-8 is replaced.
std::string DumpReplacing(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member of a message, or the fallback where it is missing or of another type.
std::string Text(const json& j, const char* key, std::string fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}
int64_t Number(const json& j, const char* key, int64_t fallback = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}
bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The next space-separated word of rest, taken off it.
std::string_view Word(std::string_view& rest) {
  size_t space = rest.find(' ');
  std::string_view w = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return w;
}
template <class T>
bool ToNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

base::Time TimeFromNanos(int64_t ns) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

std::string LocalFilesSocket(std::string_view data_dir) {
  return base::path::Join({std::string(data_dir), "worker-files.sock"});
}

LocalFile::~LocalFile() { CloseFd(fd_); }

base::Result<size_t> LocalFile::ReadAt(std::span<char> buf, int64_t off) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Errorf("read: {}", std::strerror(errno));
  }
}

int RefusalStatus(const base::Error& err) {
  const Refusal* r = base::As<Refusal>(err);
  return r ? r->status : 0;
}

// ---- the server's end ----

// An ask waiting for its answer, filled by whichever thread reads the connection (under the
// connection's mu).
struct Pending {
  std::chrono::steady_clock::time_point sent;
  std::condition_variable cv;
  bool done = false;       // answered
  bool lost = false;       // the connection closed first
  bool on_thread = false;  // its asker waits for it on its own thread (or is about to)
  bool in_wait = false;    // its asker waits in Wait now
  std::string kind;        // the answer's: "file" or "refused"
  std::string reply;       // the answer past its kind and id
  int fd = -1;             // the descriptor that came with the answer, until taken
  int efd = -1;            // the asker's eventfd, signalled once done or lost (owned by the ask)
  ~Pending() { CloseFd(fd); }
  void Signal() {
    cv.notify_all();
    if (efd >= 0) {
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof(one));
    }
  }
};

// One worker's connection. Asks go out from the callers' threads. The answers are read by one
// thread at a time, which gives each to its ask: an asker waiting on its own thread reads them
// itself (its own answer then wakes no other thread first); the connection's reader thread reads
// only while no asker waits on its thread and some ask waits parked or given up, and otherwise
// only watches for the connection's end.
struct Conn {
  int sock = -1;
  // An eventfd, once the worker introduced itself: the reader thread looks again at what there
  // is to read.
  int wake = -1;
  std::string name;
  std::mutex mu;
  // The asks not answered yet by id, the oldest first (given up ones too, until answered).
  std::map<uint64_t, std::shared_ptr<Pending>> waiting;
  // The asks of waiting whose askers wait on their threads, the longest waiting first.
  std::vector<Pending*> on_thread;
  bool reading = false;  // a thread reads the socket now
  // When the worker last answered (or connected).
  std::chrono::steady_clock::time_point answered = std::chrono::steady_clock::now();
  bool closed = false;
  std::atomic<bool> ended{false};  // its reader has returned
  ~Conn() {
    CloseFd(sock);
    CloseFd(wake);
  }
  // Whether an ask waits while the worker has answered nothing for kStalledAfter (mu held).
  bool Stalled(std::chrono::steady_clock::time_point now) const {
    return !waiting.empty() && now - waiting.begin()->second->sent >= kStalledAfter &&
           now - answered >= kStalledAfter;
  }
  // Whether the reader thread is to read: asks wait that no asker waits for on its thread, and
  // none does (mu held).
  bool ReaderReads() const { return on_thread.empty() && !waiting.empty(); }
  void WakeReader() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }

  // Gives an answer to its ask (an answer to an ask given up is dropped); the ask it went to.
  const Pending* Deliver(Message m) {
    std::string_view rest = m.text;
    std::string_view kind = Word(rest);
    uint64_t id = 0;
    if ((kind != "file" && kind != "refused") || !ToNumber(Word(rest), id)) {
      CloseFd(m.fd);
      return nullptr;
    }
    std::lock_guard l(mu);
    answered = std::chrono::steady_clock::now();
    auto it = waiting.find(id);
    if (it == waiting.end()) {
      CloseFd(m.fd);
      return nullptr;
    }
    // An ask given up is held by nothing else: its descriptor is closed with it.
    std::shared_ptr<Pending> p = std::move(it->second);
    waiting.erase(it);
    if (p->on_thread) std::erase(on_thread, p.get());
    p->on_thread = false;
    p->done = true;
    p->kind = kind;
    p->reply = rest;
    p->fd = m.fd;
    p->Signal();
    return p.get();
  }

  // The connection is lost: every ask waiting on it is answered as lost.
  void Lose() {
    ::shutdown(sock, SHUT_RDWR);
    std::lock_guard l(mu);
    if (closed) return;
    closed = true;
    for (auto& [id, p] : waiting) {
      p->lost = true;
      p->Signal();
    }
    waiting.clear();
    on_thread.clear();
    WakeReader();
  }

  // Reads what answers came, waiting for the first one until `until` (none: no end), and stops
  // early once mine (where not null) got its own; false once the connection is lost. The
  // caller holds the reading (c.reading), not mu.
  bool ReadAnswers(std::optional<std::chrono::steady_clock::time_point> until,
                   const Pending* mine = nullptr) {
    pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
    timespec ts{};
    if (until) {
      auto left = std::max<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now(),
                                                     std::chrono::nanoseconds::zero());
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    int n = ::ppoll(&p, 1, until ? &ts : nullptr, nullptr);
    if (n <= 0) return n == 0 || errno == EINTR;
    for (;;) {
      auto m = ReceiveMessage(sock, MSG_DONTWAIT);
      if (!m) {
        if (base::Is(m.error(), kNothingYet)) return true;
        Lose();
        return false;
      }
      if (Deliver(std::move(*m)) == mine && mine != nullptr) return true;
    }
  }

  // Offers the reading where no thread reads (mu held): to an asker waiting on its thread,
  // else to the reader thread where it is to read. An asker about to wait takes it up as it
  // starts; one offered it that leaves instead offers it on as it goes.
  void Offer(bool by_reader = false) {
    if (reading || closed) return;
    for (Pending* p : on_thread) {
      if (p->in_wait) {
        p->cv.notify_all();
        return;
      }
    }
    if (!by_reader && ReaderReads()) WakeReader();
  }
  // The ask's asker no longer waits for it on its thread (mu held): answered, parked, or given
  // up.
  void OffThread(Pending& p) {
    if (!p.on_thread) return;
    std::erase(on_thread, &p);
    p.on_thread = false;
  }
};

struct LocalFiles::Impl {
  std::string path;
  std::string token;
  int listener = -1;
  int stop_r = -1, stop_w = -1;
  std::atomic<uint64_t> next_id{1};
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> conns;
  std::thread acceptor;
  // Every connection with its reader, until the reader that ended is joined (under mu).
  std::vector<std::pair<std::shared_ptr<Conn>, std::thread>> readers;
  bool stopping = false;
  // What replies sent since the workers were last told, by worker and path (under mu).
  struct Sum {
    int64_t bytes = 0;
    base::Duration took{};
    bool play = false;
  };
  std::map<std::pair<std::string, std::string>, Sum> sent;
  std::chrono::steady_clock::time_point told{};

  // Tells the workers what was sent since they were last told.
  void Tell() {
    std::map<std::pair<std::string, std::string>, Sum> now;
    {
      std::lock_guard l(mu);
      now.swap(sent);
      told = std::chrono::steady_clock::now();
    }
    for (const auto& [key, sum] : now) {
      auto c = Find(key.first);
      if (!c) continue;
      json m = {{"sent", key.second},
                {"bytes", sum.bytes},
                {"us", std::chrono::duration_cast<std::chrono::microseconds>(sum.took).count()},
                {"play", sum.play}};
      // Only informs: dropped where the worker's socket has no room now.
      if (auto text = Dump(m)) (void)SendMessage(c->sock, *text, -1, MSG_DONTWAIT);
    }
  }

  ~Impl() {
    CloseFd(listener);
    CloseFd(stop_r);
    CloseFd(stop_w);
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{.fd = listener, .events = POLLIN, .revents = 0},
                     {.fd = stop_r, .events = POLLIN, .revents = 0}};
      int ready = ::poll(p, 2, static_cast<int>(kTellEvery.count() * 1000));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      // What was sent lately reaches the workers' meters once a second at most.
      bool pending = false;
      {
        std::lock_guard l(mu);
        pending = !sent.empty() && std::chrono::steady_clock::now() - told >= kTellEvery;
      }
      if (pending) Tell();
      if (ready == 0) continue;
      int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        base::log::Warn("local worker files: accept", {{"err", std::strerror(errno)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->sock = s;
      std::vector<std::thread> ended;
      {
        std::lock_guard l(mu);
        if (stopping) {
          CloseFd(s);
          c->sock = -1;
          return;
        }
        // The readers of connections gone (refused, or lost) are joined, and their sockets
        // closed with them.
        for (auto it = readers.begin(); it != readers.end();) {
          if (!it->first->ended.load()) {
            ++it;
            continue;
          }
          ended.push_back(std::move(it->second));
          it = readers.erase(it);
        }
        readers.emplace_back(c, std::thread([this, c] { Read(c); }));
      }
      for (auto& t : ended) t.join();
    }
  }

  // Whether the peer is a process of this user that knows the token; its name then.
  std::optional<std::string> Hello(Conn& c) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(c.sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      base::log::Warn("local worker files: a process of another user was refused");
      return std::nullopt;
    }
    // The worker speaks first, at once.
    pollfd p{.fd = c.sock, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
    auto m = ReceiveMessage(c.sock);
    if (!m) return std::nullopt;
    CloseFd(m->fd);
    json hello = Parse(m->text);
    std::string presented = Text(hello, "token");
    std::string name = Text(hello, "name");
    if (token.empty() || name.empty() ||
        !base::ConstantTimeEqual(base::Sha256(presented), base::Sha256(token))) {
      base::log::Warn("local worker files: a worker with a wrong token was refused");
      return std::nullopt;
    }
    return name;
  }

  void Read(const std::shared_ptr<Conn>& c) {
    if (auto name = Hello(*c)) {
      c->name = *name;
      c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      {
        std::lock_guard l(mu);
        if (auto it = conns.find(*name); it != conns.end()) ::shutdown(it->second->sock, SHUT_RDWR);
        conns[*name] = c;
      }
      base::log::Info("local worker hands over its files", {{"worker", *name}});
      Watch(*c);
    }
    c->Lose();
    std::lock_guard l(mu);
    if (auto it = conns.find(c->name); it != conns.end() && it->second == c) conns.erase(it);
    c->ended.store(true);
  }

  // The reader thread's part until the connection is lost: reads while there is what only it
  // reads (see Conn), watches for the connection's end otherwise.
  static void Watch(Conn& c) {
    for (;;) {
      {
        std::unique_lock l(c.mu);
        if (c.closed) return;
        if (!c.reading && c.ReaderReads()) {
          c.reading = true;
          l.unlock();
          bool alive = c.ReadAnswers(std::chrono::steady_clock::now() + kStalledAfter);
          l.lock();
          c.reading = false;
          c.Offer(true);
          if (!alive) return;
          continue;
        }
      }
      // Its end, or word that there is what to read: answers arriving wake it not.
      pollfd p[2] = {{.fd = c.sock, .events = POLLRDHUP, .revents = 0},
                     {.fd = c.wake, .events = POLLIN, .revents = 0}};
      int n = ::poll(p, 2, 1000);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
      uint64_t v;
      (void)!::read(c.wake, &v, sizeof(v));
    }
  }

  std::shared_ptr<Conn> Find(std::string_view worker) const {
    std::lock_guard l(mu);
    auto it = conns.find(worker);
    return it == conns.end() ? nullptr : it->second;
  }
};

base::Result<std::unique_ptr<LocalFiles>> LocalFiles::Listen(std::string path, std::string token) {
  auto impl = std::make_shared<Impl>();
  impl->path = std::move(path);
  impl->token = std::move(token);
  int dir = -1;
  auto addr = AddressOf(impl->path, dir);
  if (!addr) return addr.error();
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) {
    CloseFd(dir);
    return base::Errorf("socket: {}", std::strerror(errno));
  }
  impl->listener = s;
  ::unlink(addr->sun_path);
  int bound = ::bind(s, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
  int bind_err = errno;
  // Only this user may connect (its peers are checked too); the token decides among its
  // processes.
  if (bound == 0 && ::chmod(addr->sun_path, 0600) != 0) {
    bound = -1;
    bind_err = errno;
  }
  CloseFd(dir);
  if (bound != 0) return base::Errorf("bind {}: {}", impl->path, std::strerror(bind_err));
  if (::listen(s, 16) != 0) return base::Errorf("listen {}: {}", impl->path, std::strerror(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  impl->stop_r = pipe_fds[0];
  impl->stop_w = pipe_fds[1];
  impl->acceptor = std::thread([i = impl.get()] { i->Accept(); });
  return std::unique_ptr<LocalFiles>(new LocalFiles(impl));
}

LocalFiles::~LocalFiles() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  (void)!::write(impl_->stop_w, "x", 1);
  // The accept thread ends first: no reader starts after it.
  impl_->acceptor.join();
  std::vector<std::pair<std::shared_ptr<Conn>, std::thread>> readers;
  {
    std::lock_guard l(impl_->mu);
    readers.swap(impl_->readers);
  }
  for (auto& [c, t] : readers) {
    ::shutdown(c->sock, SHUT_RDWR);
    t.join();
  }
  int dir = -1;
  if (auto addr = AddressOf(impl_->path, dir)) ::unlink(addr->sun_path);
  CloseFd(dir);
}

bool LocalFiles::Has(std::string_view worker) const { return impl_->Find(worker) != nullptr; }

struct LocalAsk::State {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Pending> pending;
};

LocalAsk::~LocalAsk() {
  std::lock_guard l(s_->conn->mu);
  // Unanswered, it stays among those waiting (the worker may still be stalled); its answer is
  // dropped when it comes.
  CloseFd(s_->pending->efd);
  s_->pending->efd = -1;
  s_->conn->OffThread(*s_->pending);
  s_->conn->Offer();
}

bool LocalAsk::Wait(base::Duration d) {
  Conn& c = *s_->conn;
  Pending& p = *s_->pending;
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock l(c.mu);
  if (p.done || p.lost || d <= base::Duration::zero()) return p.done || p.lost;
  if (!p.on_thread) {
    p.on_thread = true;
    c.on_thread.push_back(&p);
  }
  while (!p.done && !p.lost) {
    if (!c.reading) {
      // Reads the answers itself (its own among them, as a rule), giving others theirs.
      c.reading = true;
      bool more = true;
      while (more) {
        l.unlock();
        bool alive = c.ReadAnswers(until, &p);
        l.lock();
        more = alive && !p.done && !p.lost && std::chrono::steady_clock::now() < until;
      }
      c.reading = false;
      break;
    }
    p.in_wait = true;
    bool timed_out = p.cv.wait_until(l, until) == std::cv_status::timeout;
    p.in_wait = false;
    if (timed_out) break;
  }
  // Waiting parked or given up from now on, if not answered: its answer is another's to read.
  c.OffThread(p);
  c.Offer();
  return p.done || p.lost;
}

int LocalAsk::Fd() {
  std::lock_guard l(s_->conn->mu);
  Pending& p = *s_->pending;
  if (p.efd < 0) {
    p.efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.efd >= 0 && (p.done || p.lost)) p.Signal();
  }
  s_->conn->OffThread(p);
  s_->conn->Offer();
  return p.efd;
}

base::Result<std::shared_ptr<LocalFile>> LocalAsk::Take() {
  std::string kind, reply;
  int fd = -1;
  {
    std::lock_guard l(s_->conn->mu);
    Pending& p = *s_->pending;
    if (!p.done) {
      return base::Error(p.lost ? "the worker's local connection closed"
                                : "the worker's local connection did not answer");
    }
    kind = std::move(p.kind);
    reply = std::move(p.reply);
    fd = std::exchange(p.fd, -1);
  }
  std::string_view rest = reply;
  if (kind == "refused") {
    CloseFd(fd);
    int status = 404;
    (void)ToNumber(Word(rest), status);
    if (status != 400) status = 404;
    return base::Error::WithPayload(rest.empty() ? "file not found" : std::string(rest),
                                    Refusal{status});
  }
  // Its size and time, then its type: only the type is taken from the answer.
  Word(rest);
  Word(rest);
  if (fd < 0) return base::Error("the worker answered without the file");
  struct stat st {};
  // What was handed over is a regular file, whatever the answer says of it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(fd);
    return base::Error("the worker handed over something other than a file");
  }
  // Its size and time as the descriptor tells them: the answer's are what the worker saw.
  return std::make_shared<LocalFile>(
      fd, static_cast<int64_t>(st.st_size),
      TimeFromNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec),
      rest.empty() ? "application/octet-stream" : std::string(rest));
}

base::Result<std::unique_ptr<LocalAsk>> LocalFiles::Ask(std::string_view worker,
                                                        std::string_view path, bool play) {
  auto c = impl_->Find(worker);
  if (!c) return base::Errorf("no local connection to worker {}", worker);
  uint64_t id = impl_->next_id.fetch_add(1);
  auto text = fmt::format("open {} {} {}", id, play ? 1 : 0, path);
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard l(c->mu);
    if (c->closed) return base::Error("the worker's local connection closed");
    auto now = std::chrono::steady_clock::now();
    if (c->Stalled(now)) return base::Error("the worker's local connection is not answering");
    if (c->waiting.size() >= kMaxAsks) return base::Error("too many asks wait on the worker");
    p->sent = now;
    c->waiting.emplace(id, p);
    // Its asker waits for the answer on its thread first, as a rule (see Wait).
    p->on_thread = true;
    c->on_thread.push_back(p.get());
  }
  // Never waits for room: a worker that reads nothing is not waited for here.
  if (auto st = SendMessage(c->sock, text, -1, MSG_DONTWAIT); !st) {
    std::lock_guard l(c->mu);
    c->waiting.erase(id);
    c->OffThread(*p);
    c->Offer();
    return st.error();
  }
  return std::make_unique<LocalAsk>(
      std::make_shared<LocalAsk::State>(LocalAsk::State{.conn = c, .pending = p}));
}

base::Result<std::shared_ptr<LocalFile>> LocalFiles::Open(std::string_view worker,
                                                          std::string_view path, bool play,
                                                          base::Duration wait) {
  auto ask = Ask(worker, path, play);
  if (!ask) return ask.error();
  (void)(*ask)->Wait(wait);
  return (*ask)->Take();
}

void LocalFiles::Sent(std::string_view worker, std::string_view path, int64_t bytes,
                      base::Duration took, bool play) {
  bool due = false;
  {
    std::lock_guard l(impl_->mu);
    auto& s = impl_->sent[{std::string(worker), std::string(path)}];
    s.bytes += bytes;
    s.took += took;
    s.play = s.play || play;
    due = std::chrono::steady_clock::now() - impl_->told >= kTellEvery;
  }
  if (due) impl_->Tell();
}

// ---- the worker's end ----

namespace {

// Threads that answer the requests of one connection side by side: each takes whole messages
// off the socket (a waiting receive wakes one of them), so that a file slow to open holds back
// no other.
constexpr int kAnswerers = 8;

// A descriptor kept open for as long as something holds it.
struct KeptFd {
  explicit KeptFd(int f) : fd(f) {}
  ~KeptFd() { CloseFd(fd); }
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  const int fd;
};

// A file to hand over: the descriptor goes with the answer and stays open here while hold
// holds it (a kept file), or is closed once it went (hold empty).
struct ToHand {
  Handed handed;
  std::shared_ptr<KeptFd> hold;
};

// The files open gave lately, handed over again while unchanged (see LocalFilesOptions::keep).
// The kept descriptor itself goes with each answer: the server's end gets a descriptor of its own.
class KeptFiles {
 public:
  explicit KeptFiles(base::Duration keep) : keep_(keep) {}
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // The file kept for path under scope, where it is unchanged.
  std::optional<ToHand> Find(const std::string& path, const std::string& scope) {
    std::lock_guard l(mu_);
    auto it = kept_.find(path);
    if (it == kept_.end()) return std::nullopt;
    Kept& k = it->second;
    struct stat st {};
    if (std::chrono::steady_clock::now() - k.at >= keep_ || k.scope != scope ||
        ::fstat(k.file->fd, &st) != 0 || st.st_nlink == 0 || st.st_size != k.size ||
        Nanos(st) != k.mtime_ns) {
      kept_.erase(it);
      return std::nullopt;
    }
    return ToHand{.handed = {.fd = k.file->fd,
                             .size = k.size,
                             .mod_time = TimeFromNanos(k.mtime_ns),
                             .content_type = k.content_type},
                  .hold = k.file};
  }
  // Keeps the file open gave (its descriptor now held here); what to hand over of it.
  ToHand Keep(const std::string& path, const std::string& scope, Handed h) {
    struct stat st {};
    if (keep_ <= base::Duration::zero() || ::fstat(h.fd, &st) != 0) {
      return ToHand{.handed = std::move(h), .hold = nullptr};
    }
    auto file = std::make_shared<KeptFd>(h.fd);
    std::lock_guard l(mu_);
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.insert_or_assign(path, Kept{.file = file,
                                      .size = static_cast<int64_t>(st.st_size),
                                      .mtime_ns = Nanos(st),
                                      .content_type = h.content_type,
                                      .scope = scope,
                                      .at = std::chrono::steady_clock::now()});
    return ToHand{.handed = std::move(h), .hold = std::move(file)};
  }
  // Lets go of the files kept for keep already (closed once no answer holds them).
  void Sweep() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    std::erase_if(kept_, [&](auto& e) { return now - e.second.at >= keep_; });
  }

 private:
  static constexpr size_t kMaxKept = 256;
  static int64_t Nanos(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  struct Kept {
    std::shared_ptr<KeptFd> file;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string content_type;
    std::string scope;
    std::chrono::steady_clock::time_point at;  // when open gave it
  };
  const base::Duration keep_;
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

// Answers the server on one connection until it closes (or is shut down once ctx ended).
void Answer(int sock, const LocalFilesOptions& opts, KeptFiles& kept) {
  for (;;) {
    auto m = ReceiveMessage(sock);
    if (!m) return;
    CloseFd(m->fd);  // the server sends none
    std::string_view rest = m->text;
    uint64_t id = 0;
    int play = 0;
    if (Word(rest) != "open" || !ToNumber(Word(rest), id) || !ToNumber(Word(rest), play)) {
      json req = Parse(m->text);
      if (opts.sent && req.contains("sent")) {
        opts.sent(Text(req, "sent"), Number(req, "bytes"),
                  std::chrono::microseconds(Number(req, "us")), Flag(req, "play"));
      }
      continue;
    }
    std::string path(rest);
    std::string scope = opts.scope ? opts.scope() : "";
    base::Result<ToHand> hand = base::Error("not opened");
    if (auto again = kept.Find(path, scope)) {
      hand = std::move(*again);
    } else if (auto opened = opts.open(path, play == 1)) {
      hand = kept.Keep(path, scope, std::move(*opened));
    } else {
      hand = std::unexpected(opened.error());
    }
    base::Status st;
    if (!hand) {
      const Refusal* r = base::As<Refusal>(hand.error());
      st = SendMessage(
          sock, fmt::format("refused {} {} {}", id, r ? r->status : 404, hand.error().Message()));
    } else {
      const Handed& h = hand->handed;
      st = SendMessage(sock,
                       fmt::format("file {} {} {} {}", id, h.size,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       h.mod_time.time_since_epoch())
                                       .count(),
                                   h.content_type),
                       h.fd);
      if (!hand->hold) CloseFd(h.fd);
    }
    if (!st) return;
  }
}

}  // namespace

void ServeLocalFiles(const base::Context& ctx, const LocalFilesOptions& opts) {
  bool told = false;
  while (!ctx.Done()) {
    int dir = -1;
    auto addr = AddressOf(opts.socket, dir);
    int sock = addr ? ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) : -1;
    base::Status st;
    if (!addr) {
      st = addr.error();
    } else if (sock < 0 ||
               ::connect(sock, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      st = base::Errorf("connect {}: {}", opts.socket, std::strerror(errno));
    } else {
      st = SendMessage(sock, DumpReplacing(json{{"name", opts.name}, {"token", opts.token}}));
    }
    CloseFd(dir);
    if (st) {
      told = false;
      KeptFiles kept(opts.keep);
      std::atomic<int> alive{kAnswerers};
      std::vector<std::jthread> answerers;
      for (int i = 0; i < kAnswerers; ++i) {
        answerers.emplace_back([sock, &opts, &alive, &kept] {
          Answer(sock, opts, kept);
          alive.fetch_sub(1);
        });
      }
      while (alive.load() == kAnswerers && ctx.Sleep(std::chrono::milliseconds(250))) {
        kept.Sweep();
      }
      // The others end with the connection (and the files kept with them).
      ::shutdown(sock, SHUT_RDWR);
      answerers.clear();
    } else if (!told) {
      // Said once: the server may not have started listening yet.
      base::log::Debug("local files socket", {{"err", st.error().Message()}});
      told = true;
    }
    CloseFd(sock);
    ctx.Sleep(opts.retry);
  }
}

}  // namespace kavrin::workers
