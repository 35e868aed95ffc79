// TCP connections and listeners over POSIX sockets. A blocked call waits in poll() so that
// deadlines and Close (which shuts the socket down) wake it. A connection holds one descriptor
// and nothing else: a server's share of the open-file limit is one per client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/net/file_reads.h"
#include "base/net/net.h"

namespace base::net {
namespace {

Error SysError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

std::string SockAddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrString(ss);
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrString(ss);
}

// Milliseconds until t for poll(): -1 for none, 0 when passed.
int PollTimeout(std::optional<Time> t) {
  if (!t) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1 << 30) return 1 << 30;
  return static_cast<int>(left) + 1;
}

// How often a blocked call looks again at deadlines that another thread may have moved.
constexpr int kDeadlinePollMs = 200;

class TCPConn : public Conn {
 public:
  // remote: the peer's address when the caller has it already (accept gives it).
  explicit TCPConn(int fd, std::string remote = {}) : fd_(fd), remote_(std::move(remote)) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (remote_.empty()) remote_ = PeerOf(fd_);
  }
  ~TCPConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    // A read that left nothing behind is usually followed by one that would find nothing yet
    // (a reply goes out before the next request comes): wait first instead of trying a read
    // that fails. A deadline already passed still gets what has arrived.
    bool wait_first = drained_;
    for (;;) {
      if (closed_) return ErrClosed.ToError();
      if (wait_first) {
        wait_first = false;
        auto deadline = ReadDeadline();
        if (!deadline || Clock::now() < *deadline) {
          if (auto st = WaitFor(POLLIN, deadline); !st) return st.error();
        }
      }
      bool would_block = false;
      auto r = RecvNoWait(buf, would_block);
      if (!r || !would_block) return r;
      if (auto st = WaitFor(POLLIN, ReadDeadline()); !st) return st.error();
    }
  }

  Result<int64_t> SendFile(int file, int64_t off, int64_t n) override {
    // The kernel's reads of the file cannot be seen: a watched file is read by the caller.
    if (WatchFileReads::Of(file)) return ErrNoSendFile.ToError();
    // sendfile has no MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE on the
    // process, so it is held back on this thread for the call and taken if it came.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool was_blocked = sigismember(&old_set, SIGPIPE) == 1;
    auto done = [&](Result<int64_t> r) -> Result<int64_t> {
      // A call that sent part of its bytes before the peer went may have raised the signal
      // and still succeeded; the failure that follows can be another than EPIPE.
      if (!r && !was_blocked) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
      return r;
    };
    int64_t sent = 0;
    while (sent < n) {
      if (closed_) return done(ErrClosed.ToError());
      off_t at = static_cast<off_t>(off + sent);
      size_t want = static_cast<size_t>(std::min<int64_t>(n - sent, int64_t{1} << 30));
      ssize_t r = ::sendfile(fd_, file, &at, want);
      if (r > 0) {
        sent += r;
        continue;
      }
      if (r == 0) break;  // the file ended
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (auto st = WaitFor(POLLOUT, WriteDeadline()); !st) return done(st.error());
        continue;
      }
      if (sent == 0 && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)) {
        return done(ErrNoSendFile.ToError());
      }
      if (closed_) return done(ErrClosed.ToError());
      return done(SysError("sendfile", e));
    }
    return done(sent);
  }

  Status Write(std::string_view data) override { return Send(data, 0); }
  // The bytes wait in the socket (for a moment at most) to leave with the next write or sendfile.
  Status WriteMore(std::string_view data) override { return Send(data, MSG_MORE); }
  bool CanWriteNow() const override { return !closed_; }
  Result<size_t> WriteNow(std::string_view data) override {
    size_t sent = 0;
    while (sent < data.size()) {
      if (closed_) return ErrClosed.ToError();
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (closed_) return ErrClosed.ToError();
      return SysError("write", errno);
    }
    return sent;
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  Status CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return SysError("shutdown", errno);
    return Ok();
  }

  void SetReadDeadline(std::optional<Time> t) override {
    std::lock_guard l(mu_);
    read_deadline_ = t;
  }
  void SetWriteDeadline(std::optional<Time> t) override {
    std::lock_guard l(mu_);
    write_deadline_ = t;
  }
  std::string LocalAddr() const override {
    // Asked for rarely: looked up on first use.
    std::call_once(local_once_, [this] { local_ = LocalOf(fd_); });
    return local_;
  }
  std::string RemoteAddr() const override { return remote_; }

  bool CanReadNow() const override { return !closed_; }
  Result<size_t> ReadNow(std::span<char> buf) override {
    if (buf.empty()) return 0;
    bool would_block = false;
    auto r = RecvNoWait(buf, would_block);
    if (r && would_block) drained_ = true;
    return r;
  }

  int WatchFd() const override { return closed_ ? -1 : fd_; }
  int SocketFd() const override { return closed_ ? -1 : fd_; }
  void MarkReadable() override { drained_ = false; }
  PeerState PeekPeer() override {
    if (closed_) return PeerState::kGone;
    for (;;) {
      char b;
      ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return PeerState::kData;
      if (n == 0) return PeerState::kGone;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::kNothing;
      return PeerState::kGone;  // reset or another failure: nothing more will come
    }
  }

 private:
  // One read that does not wait: the bytes that had arrived, or 0 with would_block set when
  // none had.
  Result<size_t> RecvNoWait(std::span<char> buf, bool& would_block) {
    for (;;) {
      if (closed_) return ErrClosed.ToError();
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<size_t>(n) < buf.size();
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        if (closed_) return ErrClosed.ToError();
        return ErrEOF.ToError();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        would_block = true;
        return 0;
      }
      if (closed_) return ErrClosed.ToError();
      return SysError("read", errno);
    }
  }

  // Sends all of data with the given send flags, waiting while the socket is full.
  Status Send(std::string_view data, int flags) {
    while (!data.empty()) {
      if (closed_) return ErrClosed.ToError();
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL | flags);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return ErrClosed.ToError();
        return SysError("write", errno);
      }
      if (auto st = WaitFor(POLLOUT, WriteDeadline()); !st) return st.error();
    }
    return Ok();
  }

  std::optional<Time> ReadDeadline() {
    std::lock_guard l(mu_);
    return read_deadline_;
  }
  std::optional<Time> WriteDeadline() {
    std::lock_guard l(mu_);
    return write_deadline_;
  }

  // Waits until the socket is ready. Close wakes the wait at once (the shutdown makes the socket
  // ready); a deadline moved by another thread is seen within kDeadlinePollMs.
  Status WaitFor(short events, std::optional<Time> deadline) {
    for (;;) {
      if (closed_) return ErrClosed.ToError();
      if (deadline && Clock::now() >= *deadline) return ErrTimeout.ToError();
      int ms = PollTimeout(deadline);
      if (ms < 0 || ms > kDeadlinePollMs) ms = kDeadlinePollMs;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) return SysError("poll", errno);
      if (r > 0 && p.revents != 0) return Ok();
      // Re-read deadlines: another thread may have moved them.
      deadline = (events & POLLIN) ? ReadDeadline() : WriteDeadline();
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  // The last read took everything there was (fewer bytes than asked for).
  bool drained_ = false;
  std::mutex mu_;
  std::optional<Time> read_deadline_, write_deadline_;
  mutable std::once_flag local_once_;
  mutable std::string local_;
  std::string remote_;
};

class TCPListener : public Listener {
 public:
  explicit TCPListener(int fd) : fd_(fd), addr_(LocalOf(fd)) {}
  ~TCPListener() override {
    Close();
    ::close(fd_);
  }

  Result<ConnPtr> Accept() override {
    // Under load a connection is usually waiting: accept first, wait only when none is.
    for (;;) {
      if (closed_) return ErrClosed.ToError();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return ConnPtr(new TCPConn(fd, SockAddrString(ss)));
      int e = errno;
      if (closed_) return ErrClosed.ToError();
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        return Error::WithPayload(fmt::format("accept: {}", std::strerror(e)), e);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) return SysError("poll", errno);
    }
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }
  std::string Addr() const override { return addr_; }
  int Fd() const override { return fd_; }
  Result<ConnPtr> TryAccept() override {
    for (;;) {
      if (closed_) return ErrClosed.ToError();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return ConnPtr(new TCPConn(fd, SockAddrString(ss)));
      int e = errno;
      if (closed_) return ErrClosed.ToError();
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return ConnPtr();
      return Error::WithPayload(fmt::format("accept: {}", std::strerror(e)), e);
    }
  }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

Result<addrinfo*> Resolve(std::string_view address, bool passive) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string host = hp->first;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  return res;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos || end + 1 >= a.size() || a[end + 1] != ':') {
      return Errorf("address {}: missing port", a);
    }
    return std::pair{std::string(a.substr(1, end - 1)), std::string(a.substr(end + 2))};
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", a);
  if (a.substr(0, colon).find(':') != std::string_view::npos) {
    return Errorf("address {}: too many colons in address", a);
  }
  return std::pair{std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsTemporary(const Error& err) {
  const int* e = As<int>(err);
  if (!e) return false;
  return *e == EMFILE || *e == ENFILE || *e == ECONNABORTED || *e == ENOBUFS || *e == ENOMEM ||
         *e == EPROTO || *e == EPERM;
}

Status ReadFull(Conn& c, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF) && got > 0) return Error("unexpected EOF");
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

Result<ListenerPtr> Listen(std::string_view address) {
  auto res = Resolve(address, true);
  if (!res) return Wrapf(res.error(), "listen tcp {}", address);
  Error last("no address");
  for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last = SysError("bind", errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(*res);
    return ListenerPtr(new TCPListener(fd));
  }
  freeaddrinfo(*res);
  return Wrapf(last, "listen tcp {}", address);
}

Result<ConnPtr> Dial(const Context& ctx, std::string_view address,
                     std::optional<Duration> timeout) {
  auto res = Resolve(address, false);
  if (!res) return Wrapf(res.error(), "dial tcp {}", address);
  std::optional<Time> deadline = ctx.Deadline();
  if (timeout) {
    Time t = Clock::now() + *timeout;
    if (!deadline || t < *deadline) deadline = t;
  }
  Error last("no address");
  for (addrinfo* ai = *res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = SysError("connect", errno);
      ::close(fd);
      continue;
    }
    bool ok = rc == 0;
    while (!ok) {
      if (auto err = ctx.Err()) {
        last = *err;
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        last = ErrTimeout.ToError();
        break;
      }
      int ms = PollTimeout(deadline);
      if (ms < 0 || ms > 50) ms = 50;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) {
        last = SysError("poll", errno);
        break;
      }
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = SysError("connect", err);
          break;
        }
        ok = true;
      }
    }
    if (!ok) {
      ::close(fd);
      if (ctx.Done() || Is(last, ErrTimeout)) break;
      continue;
    }
    freeaddrinfo(*res);
    return ConnPtr(new TCPConn(fd));
  }
  freeaddrinfo(*res);
  return Wrapf(last, "dial tcp {}", address);
}

}  // namespace base::net
