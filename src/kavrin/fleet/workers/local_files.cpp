#include "kavrin/fleet/workers/local_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"

namespace kavrin::workers {

namespace {

using nlohmann::json;

// One message is one packet; paths are far shorter.
constexpr size_t kMaxMessage = 64 << 10;
// The ranges of one play come close together (a player reading ahead, seeking): a file handed
// over is sent again for this long without asking the worker once more, while it is unchanged.
constexpr auto kReuse = std::chrono::seconds(2);
constexpr size_t kMaxKept = 256;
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

// Sends one message, with a descriptor when fd is not -1.
base::Status SendMessage(int sock, const std::string& text, int fd = -1) {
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
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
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
base::Result<Message> ReceiveMessage(int sock) {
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
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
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

// One worker's connection: requests go out from the callers' threads, answers come in on the
// connection's own reader thread.
struct Conn {
  int sock = -1;
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  // Answers by request id, filled by the reader; a caller takes its own and waits for it.
  struct Answer {
    bool done = false;
    json reply;
    int fd = -1;
  };
  std::map<uint64_t, Answer> waiting;
  bool closed = false;
  std::atomic<bool> ended{false};  // its reader has returned
  ~Conn() {
    for (auto& [id, a] : waiting) CloseFd(a.fd);
    CloseFd(sock);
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
  // The files handed over lately, by worker and path, reused for the ranges that follow.
  struct Kept {
    std::shared_ptr<LocalFile> file;
    std::chrono::steady_clock::time_point at;
    ino_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
  };
  std::map<std::pair<std::string, std::string>, Kept> kept;  // under mu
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
      if (auto text = Dump(m)) (void)SendMessage(c->sock, *text);
    }
  }

  // A file handed over less than kReuse ago that is still what it was: still linked, of the same
  // size and time.
  std::shared_ptr<LocalFile> Reuse(std::string_view worker, std::string_view path) {
    std::shared_ptr<LocalFile> f;
    Kept k;
    {
      std::lock_guard l(mu);
      auto it = kept.find({std::string(worker), std::string(path)});
      if (it == kept.end()) return nullptr;
      if (std::chrono::steady_clock::now() - it->second.at >= kReuse) {
        kept.erase(it);
        return nullptr;
      }
      k = it->second;
    }
    struct stat st {};
    if (::fstat(k.file->Fd(), &st) != 0 || st.st_nlink == 0 || st.st_ino != k.ino ||
        st.st_size != k.size ||
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec !=
            k.mtime_ns) {
      std::lock_guard l(mu);
      kept.erase({std::string(worker), std::string(path)});
      return nullptr;
    }
    return k.file;
  }

  void Keep(std::string_view worker, std::string_view path, const std::shared_ptr<LocalFile>& f,
            const struct stat& st) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu);
    if (kept.size() >= kMaxKept) {
      std::erase_if(kept, [&](const auto& e) { return now - e.second.at >= kReuse; });
      if (kept.size() >= kMaxKept) kept.clear();
    }
    kept[{std::string(worker), std::string(path)}] = Kept{
        .file = f,
        .at = now,
        .ino = st.st_ino,
        .size = f->Size(),
        .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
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
      {
        std::lock_guard l(mu);
        if (auto it = conns.find(*name); it != conns.end()) ::shutdown(it->second->sock, SHUT_RDWR);
        conns[*name] = c;
      }
      base::log::Info("local worker hands over its files", {{"worker", *name}});
      for (;;) {
        auto m = ReceiveMessage(c->sock);
        if (!m) break;
        json reply = Parse(m->text);
        uint64_t id = static_cast<uint64_t>(Number(reply, "id"));
        std::lock_guard l(c->mu);
        auto it = c->waiting.find(id);
        if (it == c->waiting.end() || it->second.done) {
          CloseFd(m->fd);  // the caller gave up waiting
          continue;
        }
        it->second.done = true;
        it->second.reply = std::move(reply);
        it->second.fd = m->fd;
        c->cv.notify_all();
      }
    }
    ::shutdown(c->sock, SHUT_RDWR);
    {
      std::lock_guard l(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
    std::lock_guard l(mu);
    if (auto it = conns.find(c->name); it != conns.end() && it->second == c) conns.erase(it);
    c->ended.store(true);
  }

  std::shared_ptr<Conn> Find(std::string_view worker) const {
    std::lock_guard l(mu);
    auto it = conns.find(worker);
    return it == conns.end() ? nullptr : it->second;
  }

  // Lets a connection go: its reader ends, and the worker connects again.
  void Drop(const std::shared_ptr<Conn>& c) { ::shutdown(c->sock, SHUT_RDWR); }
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

base::Result<std::shared_ptr<LocalFile>> LocalFiles::Open(std::string_view worker,
                                                          std::string_view path, bool play,
                                                          base::Duration wait) {
  auto c = impl_->Find(worker);
  if (!c) return base::Errorf("no local connection to worker {}", worker);
  if (auto f = impl_->Reuse(worker, path)) return f;
  uint64_t id = impl_->next_id.fetch_add(1);
  {
    std::lock_guard l(c->mu);
    if (c->closed) return base::Error("the worker's local connection closed");
    c->waiting[id];
  }
  json req = {{"id", id}, {"path", std::string(path)}, {"play", play}};
  auto text = Dump(req);
  if (!text) {
    std::lock_guard l(c->mu);
    c->waiting.erase(id);
    return text.error();
  }
  if (auto st = SendMessage(c->sock, *text); !st) {
    std::lock_guard l(c->mu);
    c->waiting.erase(id);
    return st.error();
  }
  std::unique_lock l(c->mu);
  bool answered = c->cv.wait_for(l, wait, [&] { return c->waiting[id].done || c->closed; });
  Conn::Answer a = std::move(c->waiting[id]);
  c->waiting.erase(id);
  l.unlock();
  if (!answered || !a.done) {
    CloseFd(a.fd);
    if (!answered) {
      base::log::Warn("the local worker did not hand over a file in time; it is let go",
                      {{"worker", std::string(worker)}});
      impl_->Drop(c);
    }
    return base::Error("the worker's local connection did not answer");
  }
  if (a.reply.contains("status")) {
    CloseFd(a.fd);
    int status = static_cast<int>(Number(a.reply, "status", 404));
    if (status != 400) status = 404;
    return base::Error::WithPayload(Text(a.reply, "error", "file not found"), Refusal{status});
  }
  if (a.fd < 0) return base::Error("the worker answered without the file");
  struct stat st {};
  // What was handed over is a regular file, whatever the answer says of it.
  if (::fstat(a.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseFd(a.fd);
    return base::Error("the worker handed over something other than a file");
  }
  // Its size and time as the descriptor tells them: the answer's are what the worker saw.
  auto f = std::make_shared<LocalFile>(
      a.fd, static_cast<int64_t>(st.st_size),
      TimeFromNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec),
      Text(a.reply, "type", "application/octet-stream"));
  impl_->Keep(worker, path, f, st);
  return f;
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

// Answers the server on one connection until it closes (or is shut down once ctx ended).
void Answer(int sock, const LocalFilesOptions& opts) {
  for (;;) {
    auto m = ReceiveMessage(sock);
    if (!m) return;
    CloseFd(m->fd);  // the server sends none
    json req = Parse(m->text);
    if (req.contains("sent")) {
      if (opts.sent) {
        opts.sent(Text(req, "sent"), Number(req, "bytes"),
                  std::chrono::microseconds(Number(req, "us")), Flag(req, "play"));
      }
      continue;
    }
    uint64_t id = static_cast<uint64_t>(Number(req, "id"));
    auto handed = opts.open(Text(req, "path"), Flag(req, "play"));
    base::Status st;
    if (!handed) {
      const Refusal* r = base::As<Refusal>(handed.error());
      st = SendMessage(sock, DumpReplacing(json{{"id", id},
                                                {"status", r ? r->status : 404},
                                                {"error", handed.error().Message()}}));
    } else {
      json reply = {{"id", id},
                    {"size", handed->size},
                    {"mtime", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  handed->mod_time.time_since_epoch())
                                  .count()},
                    {"type", handed->content_type}};
      st = SendMessage(sock, DumpReplacing(reply), handed->fd);
      CloseFd(handed->fd);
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
      std::atomic<int> alive{kAnswerers};
      std::vector<std::jthread> answerers;
      for (int i = 0; i < kAnswerers; ++i) {
        answerers.emplace_back([sock, &opts, &alive] {
          Answer(sock, opts);
          alive.fetch_sub(1);
        });
      }
      while (alive.load() == kAnswerers && ctx.Sleep(std::chrono::milliseconds(250))) {
      }
      // The others end with the connection.
      ::shutdown(sock, SHUT_RDWR);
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
