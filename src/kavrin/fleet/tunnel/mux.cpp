// Streams as connections: an idle stream waits in a server's poller on its readiness descriptor
// (an eventfd, readable while a Read would return at once), not in a thread, and a file is sent
// by reading it straight into the frames.
#include "kavrin/fleet/tunnel/mux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/http/websocket.h"
#include "base/log.h"
#include "base/net/file_reads.h"

namespace kavrin::tunnel::mux {
namespace {

using base::Clock;
using base::Duration;
using base::Error;
using base::Time;

constexpr uint8_t kVersion = 0;
enum Type : uint8_t { kData = 0, kWindow = 1, kPing = 2 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
constexpr size_t kHeaderLen = 12;
// A data frame with its header fits one message of the WebSocket writer (1 MiB).
constexpr uint32_t kMaxDataFrame = (1 << 20) - kHeaderLen;
// What the reading thread reads at once while it looks for the next frame header.
constexpr size_t kHeadRead = 16 << 10;
// Frames smaller than this are gathered into one write.
constexpr size_t kBatchBytes = 64 << 10;
// Room before the frames of a buffer for the framing of the connection beneath (a WebSocket
// message's header): what goes out is built in place, on the thread that made it.
constexpr size_t kRoom = base::http::WebSocketConn::kSealRoom;
// What the writer hands to the connection at once: at most this many ready buffers, and it
// stops taking more past this many bytes.
constexpr size_t kWriteBatch = 32;
constexpr size_t kWriteBatchBytes = size_t{4} << 20;
// Control frames waiting for the writer; a peer that makes us owe more is not reading.
constexpr size_t kMaxPendingControl = 16384;
// Emptied frame buffers a session keeps for its next frames: bounded by their memory, so that
// the largest frames of several busy streams are kept too, and by their number.
constexpr size_t kMaxSpareBytes = size_t{32} << 20;
constexpr size_t kMaxSpare = 1024;
// A writer held back by a budget that another session frees looks again this often.
constexpr Duration kBudgetPoll = std::chrono::milliseconds(20);
// A session that moved no data for this long gives its kept frame buffers back.
constexpr Duration kIdleSpare = std::chrono::seconds(5);
// Where the session runs straight on a socket, the rest of a data frame at least this long is
// moved from the socket into a pipe of its stream for a reader that takes bytes from one. A
// pipe holds one frame (its size is what the system allows a pipe at most by default); a
// stream keeps as many as its window holds frames of a file.
constexpr size_t kSpliceMin = 64 << 10;
constexpr int kPipeSize = 1 << 20;
// The frames of a file sent by sendfile, while other streams send files too: a short range waits
// behind one such frame of each. The only stream sending a file sends frames of kBulkFrame,
// which costs fewer frames (and wake-ups at both ends) per byte; a frame that one pipe cannot
// hold goes on into the next (see ReadLoop).
constexpr uint32_t kFileFrame = 512 << 10;
constexpr uint32_t kBulkFrame = 1 << 20;
constexpr int kMaxPipes = 10;
// The parts of one data frame as it is read: memory, the pipes it filled, memory.
constexpr size_t kMaxParts = 6;
// A frame's rest is awaited in pieces of at most this much (see SpliceIn).
constexpr size_t kWaitFor = 256 << 10;
// How often a wait on the socket itself looks again whether the session ended.
constexpr int kSocketPollMs = 200;

// The process's share of the budgets: unread bytes of every session's streams, and bytes
// written to streams that no connection has taken yet.
std::atomic<uint64_t> g_buffered{0};
std::atomic<uint64_t> g_queued{0};

void PutHeader(char* p, Type t, uint16_t flags, uint32_t id, uint32_t len) {
  p[0] = static_cast<char>(kVersion);
  p[1] = static_cast<char>(t);
  p[2] = static_cast<char>(flags >> 8);
  p[3] = static_cast<char>(flags & 0xFF);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
}

std::string Frame(Type t, uint16_t flags, uint32_t id, uint32_t len) {
  std::string f(kHeaderLen, '\0');
  PutHeader(f.data(), t, flags, id, len);
  return f;
}

// Makes room for n bytes in a frame buffer. One for a large frame grows straight to the largest
// frame's size: grown by doubling it would pass the size of the buffers a session keeps, and be
// given up (and its pages faulted in again) after every frame.
void Reserve(std::string& b, size_t n) {
  if (b.capacity() >= n) return;
  b.reserve(n > kBatchBytes ? std::max(n, kRoom + kHeaderLen + kMaxDataFrame) : n);
}

// A data frame in f after kRoom free bytes, whatever f held before, whose payload fill writes
// straight into its place (up to n bytes from position pos of what the stream sends): nothing is
// copied or filled twice. Returns the payload's length, which is what fill wrote.
template <typename Fill>
base::Result<uint32_t> PutDataFrame(std::string& f, uint32_t id, uint32_t n, const Fill& fill,
                                    size_t pos) {
  base::Result<size_t> got = size_t{0};
  Reserve(f, kRoom + kHeaderLen + n);
  // (The size handed to the operation is not always the one asked for: it is not used.)
  f.resize_and_overwrite(kRoom + kHeaderLen + n, [&](char* p, size_t) {
    got = fill(p + kRoom + kHeaderLen, pos, n);
    auto k = static_cast<uint32_t>(got ? std::min<size_t>(*got, n) : 0);
    PutHeader(p + kRoom, kData, 0, id, k);
    return kRoom + kHeaderLen + k;
  });
  if (!got) return got.error();
  return static_cast<uint32_t>(std::min<size_t>(*got, n));
}

// Waits until the socket is ready for events or until time passes (false then), or stop is set
// (the session ended).
base::Status WaitSocket(int fd, short events, Time until, const std::atomic<bool>& stop) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return base::net::ErrTimeout.ToError();
    if (stop.load(std::memory_order_relaxed)) return base::net::ErrClosed.ToError();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, kSocketPollMs)));
    if (r < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (r > 0) return base::Ok();
  }
}

// Sends n bytes of the file fd from off on the socket without taking them through user space,
// all of them before until (or stop). The bytes sent: fewer than n only when the file ended first.
// Only with SIGPIPE held back (sendfile has no MSG_NOSIGNAL, and a peer that went away must not
// end the process): the session's writer holds it back for good, a stream's thread while it sends.
base::Result<int64_t> SendFileAll(int sock, int fd, int64_t off, int64_t n, Time until,
                                  const std::atomic<bool>& stop) {
  int64_t sent = 0;
  while (sent < n) {
    off_t at = static_cast<off_t>(off + sent);
    ssize_t r = ::sendfile(sock, fd, &at, static_cast<size_t>(n - sent));
    if (r > 0) {
      sent += r;
      continue;
    }
    if (r == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto st = WaitSocket(sock, POLLOUT, until, stop); !st) return st.error();
      continue;
    }
    return Error(std::string("sendfile: ") + std::strerror(e));
  }
  return sent;
}

// Holds SIGPIPE back on this thread while it lives, for a sendfile on a thread that does not
// hold it back for good: one that came (a call that sent part of its bytes may have raised it
// and still succeeded) is taken, and the thread's mask restored.
class HoldPipeSignal {
 public:
  HoldPipeSignal() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~HoldPipeSignal() {
    if (sigismember(&old_set_, SIGPIPE) != 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  HoldPipeSignal(const HoldPipeSignal&) = delete;
  HoldPipeSignal& operator=(const HoldPipeSignal&) = delete;

 private:
  sigset_t pipe_set_, old_set_;
};

uint32_t Be32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The multiplexer's own records go to the debug level under one message.
void LogDebug(const std::string& what) {
  if (base::log::Enabled(base::log::Level::kDebug)) {
    base::log::Debug("tunnel multiplexer", {{"msg", what}});
  }
}

}  // namespace

// A data frame's payload as the stream's reader takes it. Its tail, from `from` on, may still be
// masked as it came off a WebSocket: the reader's own copy unmasks it on the way out, so the
// tunnel's reading thread, which every byte crosses, does not.
struct Chunk {
  Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
  }

  std::string data;
  // A chunk whose bytes wait in a pipe of its own instead (this many; data is then empty).
  size_t piped = 0;
  int pipe_r = -1, pipe_w = -1;
  bool masked = false;
  size_t from = 0;
  unsigned char key[4] = {};
  size_t pos = 0;  // the key position of data[from]

  // Copies k bytes from offset off to dst, unmasked.
  void CopyOut(char* dst, size_t off, size_t k) const {
    size_t plain = !masked ? k : off >= from ? 0 : std::min(k, from - off);
    std::memcpy(dst, data.data() + off, plain);
    if (plain == k) return;
    size_t at = off + plain;
    base::http::WebSocketMask(dst + plain, data.data() + at, k - plain, key, pos + (at - from));
  }
  size_t Size() const { return piped > 0 ? piped : data.size(); }

  // Unmasks the masked tail in place, for a reader that lends the bytes where they are.
  void Unmask() {
    if (!masked) return;
    char* p = data.data() + from;
    base::http::WebSocketMask(p, p, data.size() - from, key, pos);
    masked = false;
  }
};

struct FileJob;

// One stream's state; every field but read_mu is guarded by the session's mutex. Outside the
// anonymous namespace, as the session's state (a named class) holds it.
struct StreamState {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  // Unread bytes still held when the last owner lets go leave the process's budget.
  ~StreamState() {
    g_buffered -= buffered;
    for (auto [r, w] : free_pipes) {
      ::close(r);
      ::close(w);
    }
  }

  uint32_t id = 0;
  std::condition_variable cv;
  // Held by the stream's reader while it copies bytes out, which it does without the session's
  // mutex: the session's reading thread and the other streams' readers go on meanwhile.
  std::mutex read_mu;
  // Shared with a reader copying from them, so that a reset emptying the list frees nothing
  // that is being read.
  std::deque<std::shared_ptr<Chunk>> rbuf;
  size_t roff = 0;      // read offset into rbuf.front()
  size_t buffered = 0;  // unread bytes in rbuf
  size_t queued = 0;    // written bytes waiting in the session's data queue
  uint32_t recv_window = 0;
  uint32_t consumed = 0;  // read since the last window grant
  uint32_t send_window = 0;
  bool opener = false;
  bool acked = false;
  bool local_closed = false;  // Close was called: no more reads or writes
  bool fin_sent = false;
  bool remote_fin = false;
  bool reset = false;
  bool listed = true;  // still in the session's table
  std::optional<Error> fail;
  std::optional<Time> read_deadline, write_deadline;
  Time opened_at{};
  std::optional<Time> close_deadline;
  // The readiness descriptor (an eventfd), made when a watcher first asks for it: readable while
  // a Read would return at once. signaled says whether it is readable now.
  int event_fd = -1;
  bool signaled = false;
  // The reader takes bytes from pipes (SpliceNow): large payloads go from the session's socket
  // into pipes (both ends non-blocking) without passing through user space. The emptied ones
  // wait here for the next frames; pipes counts those made.
  bool splice = false;
  std::vector<std::pair<int, int>> free_pipes;
  int pipes = 0;
  // The file the stream's thread is sending, while it sends one.
  FileJob* file_job = nullptr;
};

// A file a stream sends by sendfile (where the session runs straight on a socket): the writer
// sends it frame by frame, taking the streams with a file to send in turn, so the connection
// goes from one stream's frame to the next without waiting for a thread to wake, and a short
// range waits behind one frame of each other stream, never behind a whole file. The stream's
// thread waits meanwhile (the descriptor stays open until its job left the line and no frame
// of it is being sent); the writer wakes it when its job stops (done, out of window, failed).
// While nothing else waits for the connection, the stream's thread sends its frames itself.
struct FileJob {
  std::shared_ptr<StreamState> s;
  int fd = -1;
  int64_t off = 0, n = 0;
  int64_t pos = 0;  // sent so far
  // Sent and the time it took, not yet told to whoever watches the file's reads.
  int64_t unreported = 0;
  Duration took{};
  bool in_line = false;    // in file_q
  bool in_flight = false;  // a frame of it is being sent
  bool leaving = false;    // its thread gave up on it: it waits only for a frame being sent
  bool ended_early = false;
};

// An emptied pipe chunk's pipe goes back to its stream (the session's mutex held).
void ReturnPipe(StreamState& s, Chunk& c) {
  if (c.pipe_r < 0) return;
  s.free_pipes.emplace_back(c.pipe_r, c.pipe_w);
  c.pipe_r = c.pipe_w = -1;
}

// Reads n bytes that are known to wait in the pipe fd.
base::Status ReadPipe(int fd, char* dst, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, dst, n);
    if (r > 0) {
      dst += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return Error("tunnel stream's pipe ran dry");
  }
  return base::Ok();
}

struct Session::Impl {
  base::net::ConnPtr conn;
  // The connection as a WebSocket, when it is one: frames then go out as messages sealed by the
  // thread that made them.
  base::http::WebSocketConn* ws = nullptr;
  // The socket the session runs straight on (no WebSocket, no TLS between), or -1: file bytes
  // then go into it by sendfile, and large payloads come out of it into streams' pipes.
  int sock = -1;
  // Bytes read from the connection before the session took it.
  std::string preread;
  bool client = false;
  Config cfg;

  mutable std::mutex mu;
  std::condition_variable accept_cv, write_cv, timer_cv;
  mutable std::condition_variable done_cv;
  bool closed = false;
  std::optional<Error> err;
  uint32_t next_id = 1;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> accept_q;
  std::deque<std::string> ctrl_q;
  // A thread is writing to the connection (the writer, or a stream writing its own frame while
  // nothing else waited): the others queue behind it, so frames never interleave or overtake.
  bool writing = false;
  // Stream data and stream ends, in the order the streams produced them; with each frame its
  // stream and the data bytes it counts against the queue budgets.
  struct Queued {
    std::string frame;  // ready for the connection from off on
    size_t off = 0;
    std::shared_ptr<StreamState> s;
    size_t counted = 0;
  };
  std::deque<Queued> data_q;
  // Writers waiting for the queue budgets, served first come, first served: only the first is
  // woken when bytes leave the queue, and it wakes the next once it went on, so that a stream
  // that just wrote cannot take the room a waiting one was due, and freed bytes do not wake
  // every writer of the session.
  struct BudgetWaiter {
    std::condition_variable cv;
  };
  std::deque<BudgetWaiter*> budget_q;
  // Streams' files to send, in turn (see FileJob); file_jobs counts the streams sending one,
  // in line or not.
  std::deque<FileJob*> file_q;
  size_t file_jobs = 0;
  // Set with closed, for waits outside the mutex.
  std::atomic<bool> stopping{false};
  uint64_t buffered_total = 0;  // unread bytes of every stream
  uint64_t queued_total = 0;    // data bytes in data_q
  uint32_t ping_id = 0;
  Time last_data{};               // when a data frame last went out or came in
  std::optional<Time> ping_sent;  // the unanswered ping, if any

  std::thread reader, writer, timer;
  // Buffers of frames already delivered, for the next ones: a frame buffer allocated afresh for
  // every frame costs more in page faults than the copy into it. Under spare_mu, which may be
  // taken with mu held (never the other way round).
  mutable std::mutex spare_mu;
  std::vector<std::string> spare;
  size_t spare_bytes = 0;  // the capacity of the buffers in spare

  // ---- buffer reuse ----

  // A buffer for a frame of n payload bytes: a kept one for a large frame; a small frame gets a
  // buffer of its own size, so that a request waiting to be read (a few hundred bytes, and there
  // may be hundreds of them) does not hold one of a large frame's size.
  std::string TakeBuffer(size_t n) {
    if (kRoom + kHeaderLen + n <= kBatchBytes) return {};
    std::lock_guard l(spare_mu);
    if (spare.empty()) return {};
    std::string b = std::move(spare.back());
    spare.pop_back();
    spare_bytes -= b.capacity();
    return b;
  }
  void GiveBack(std::string&& b) {
    // Kept with its memory: the next frame is written over it without filling it first.
    size_t size = b.capacity();
    // Only the buffers of large frames: a small one costs less to make than to keep.
    if (size <= kBatchBytes) return;
    std::lock_guard l(spare_mu);
    if (size > kRoom + kHeaderLen + kMaxDataFrame || spare.size() >= kMaxSpare ||
        spare_bytes + size > kMaxSpareBytes) {
      return;
    }
    spare_bytes += size;
    spare.push_back(std::move(b));
  }

  // ---- shared helpers (mu held) ----

  // Whether a Read on s would return at once: bytes wait, or the stream (or session) ended.
  bool Readable(const StreamState& s) const {
    return s.buffered > 0 || s.remote_fin || s.reset || s.local_closed || closed;
  }
  // Brings the readiness descriptor in line with the stream's state.
  void Signal(StreamState& s) const {
    if (s.event_fd < 0) return;
    bool ready = Readable(s);
    if (ready == s.signaled) return;
    uint64_t v = 1;
    if (ready) {
      (void)!::write(s.event_fd, &v, sizeof v);
    } else {
      (void)!::read(s.event_fd, &v, sizeof v);
    }
    s.signaled = ready;
  }
  // Wakes whoever waits on the stream: blocked calls, and watchers of its descriptor.
  void Wake(StreamState& s) const {
    s.cv.notify_all();
    Signal(s);
  }

  void ShutdownLocked(Error e) {
    if (closed) return;
    closed = true;
    stopping = true;
    err = std::move(e);
    LogDebug("session shut down: " + err->Message());
    for (auto& [id, s] : streams) Wake(*s);
    for (auto& s : accept_q) Wake(*s);
    accept_cv.notify_all();
    write_cv.notify_all();
    for (BudgetWaiter* b : budget_q) b->cv.notify_one();
    for (FileJob* j : file_q) j->in_line = false;
    file_q.clear();
    timer_cv.notify_all();
    done_cv.notify_all();
  }

  void Shutdown(Error e) {
    std::lock_guard l(mu);
    ShutdownLocked(std::move(e));
  }

  Error SessionError() const {
    return base::WithDetail(ErrSessionShutdown, err ? err->Message() : "closed");
  }

  void Control(std::string frame) {
    if (closed) return;
    if (ctrl_q.size() >= kMaxPendingControl) {
      ShutdownLocked(Error("peer does not read its control frames"));
      return;
    }
    ctrl_q.push_back(std::move(frame));
    write_cv.notify_one();
  }

  // ---- framing for the connection (any thread, mu not needed) ----

  // Makes f (kRoom free bytes, then frames) ready for the connection; returns where its bytes
  // start.
  base::Result<size_t> Seal(std::string& f) const {
    if (!ws) return kRoom;
    return ws->Seal(f);
  }
  // Hands ready buffers to the connection, in order.
  base::Status WriteReady(std::span<const std::string_view> v) {
    if (ws) return ws->WriteSealed(v);
    for (size_t i = 0; i < v.size(); ++i) {
      auto st = i + 1 < v.size() ? conn->WriteMore(v[i]) : conn->Write(v[i]);
      if (!st) return st;
    }
    return base::Ok();
  }

  // The end of a stream's data goes behind the data already queued, never ahead of it.
  void Fin(const std::shared_ptr<StreamState>& s) {
    std::string f(kRoom + kHeaderLen, '\0');
    PutHeader(f.data() + kRoom, kWindow, kFin, s->id, 0);
    auto at = Seal(f);
    if (!at) {
      ShutdownLocked(base::Wrap(at.error(), "write tunnel"));
      return;
    }
    data_q.push_back({std::move(f), *at, s, 0});
    write_cv.notify_one();
  }

  // Unread bytes of a stream leave the budgets (read, dropped or reset).
  void Unbuffer(const std::shared_ptr<StreamState>& s, size_t n) {
    n = std::min(n, s->buffered);
    s->buffered -= n;
    buffered_total -= n;
    g_buffered -= n;
  }
  void DropBuffer(const std::shared_ptr<StreamState>& s) {
    Unbuffer(s, s->buffered);
    s->rbuf.clear();
    s->roff = 0;
  }

  // Whether n more bytes written to s fit the queue budgets. A stream with nothing queued may
  // always queue one frame, so a budget smaller than a frame still moves.
  bool QueueFits(const std::shared_ptr<StreamState>& s, size_t n) const {
    if (s->queued > 0 && s->queued + n > cfg.stream_queue) return false;
    if (queued_total > 0 && queued_total + n > cfg.session_queue) return false;
    uint64_t all = g_queued.load();
    return all == 0 || all + n <= cfg.process_queue;
  }

  // Frames leave the data queue for the connection: their bytes leave the budgets.
  void Dequeued(const Queued& q) {
    if (q.counted == 0) return;
    q.s->queued -= q.counted;
    queued_total -= q.counted;
    g_queued -= q.counted;
  }

  void Forget(const std::shared_ptr<StreamState>& s) {
    if (!s->listed) return;
    s->listed = false;
    streams.erase(s->id);
  }

  void ResetLocked(const std::shared_ptr<StreamState>& s, std::optional<Error> why) {
    if (s->reset) return;
    s->reset = true;
    if (why) s->fail = std::move(why);
    if (s->listed) Control(Frame(kWindow, kRst, s->id, 0));
    Forget(s);
    DropBuffer(s);
    Wake(*s);
  }

  // Both halves are done: the table forgets the stream.
  void MaybeForget(const std::shared_ptr<StreamState>& s) {
    if ((s->fin_sent || s->local_closed) && s->remote_fin) Forget(s);
  }

  std::shared_ptr<StreamState> NewStream(uint32_t id, bool opener) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->opener = opener;
    s->acked = !opener;
    s->recv_window = cfg.max_window;
    s->send_window = cfg.max_window;
    s->opened_at = Clock::now();
    streams[id] = s;
    return s;
  }

  // ---- stream operations ----

  base::Result<size_t> Read(const std::shared_ptr<StreamState>& s, std::span<char> buf) {
    if (buf.empty()) return 0;
    std::lock_guard reading(s->read_mu);
    std::unique_lock l(mu);
    for (;;) {
      if (s->local_closed) return base::net::ErrClosed.ToError();
      if (s->buffered > 0) {
        // The bytes are taken off the stream here and copied once the session's mutex is let
        // go: with read_mu held, no other reader of the stream takes the chunks read from, and
        // the ones read to their end are this reader's alone.
        struct Piece {
          std::shared_ptr<Chunk> chunk;
          size_t off, len;
          bool whole;  // read to its end and off the stream's list
        };
        Piece pieces[8];
        size_t count = 0, n = 0, roff = s->roff;
        while (n < buf.size() && !s->rbuf.empty() && count < std::size(pieces)) {
          const std::shared_ptr<Chunk>& front = s->rbuf.front();
          size_t k = std::min(buf.size() - n, front->Size() - roff);
          bool whole = roff + k == front->Size();
          pieces[count++] = Piece{front, roff, k, whole};
          n += k;
          roff += k;
          if (whole) {
            s->rbuf.pop_front();
            roff = 0;
          }
        }
        s->roff = roff;
        Consumed(s, n);
        l.unlock();
        size_t at = 0;
        bool emptied = false;
        for (size_t i = 0; i < count; ++i) {
          Piece& p = pieces[i];
          if (p.chunk->piped > 0) {
            // Bytes of a pipe are read in their order: no other reader takes them.
            if (auto st = ReadPipe(p.chunk->pipe_r, buf.data() + at, p.len); !st) {
              return st.error();
            }
            emptied = emptied || p.whole;
          } else {
            p.chunk->CopyOut(buf.data() + at, p.off, p.len);
          }
          at += p.len;
          if (p.whole) GiveBack(std::move(p.chunk->data));
        }
        if (emptied) {
          l.lock();
          for (size_t i = 0; i < count; ++i) {
            if (pieces[i].whole) ReturnPipe(*s, *pieces[i].chunk);
          }
        }
        return n;
      }
      if (s->reset) return s->fail ? *s->fail : ErrStreamReset.ToError();
      if (s->remote_fin) return base::net::ErrEOF.ToError();
      if (closed) return SessionError();
      if (s->read_deadline) {
        if (Clock::now() >= *s->read_deadline) return base::net::ErrTimeout.ToError();
        s->cv.wait_until(l, *s->read_deadline);
      } else {
        s->cv.wait(l);
      }
    }
  }

  // n bytes of the stream were read (mu held): they leave the budgets, and the peer gets its
  // window back in large steps, so grants do not cost a frame per read.
  void Consumed(const std::shared_ptr<StreamState>& s, size_t n) {
    Unbuffer(s, n);
    s->consumed += static_cast<uint32_t>(n);
    if (s->listed && !s->remote_fin && !closed && s->consumed >= cfg.max_window / 2) {
      s->recv_window += s->consumed;
      Control(Frame(kWindow, 0, s->id, s->consumed));
      s->consumed = 0;
    }
    Signal(*s);
  }

  // Lends the front chunk's unread bytes to take where they lie (unmasked in place first), with
  // the session's mutex let go; what take used is read. Never waits.
  base::Result<size_t> TakeNow(const std::shared_ptr<StreamState>& s, size_t max,
                               const std::function<base::Result<size_t>(std::string_view)>& take) {
    if (max == 0) return 0;
    std::lock_guard reading(s->read_mu);
    std::unique_lock l(mu);
    if (s->local_closed) return base::net::ErrClosed.ToError();
    if (s->buffered == 0) {
      if (s->reset) return s->fail ? *s->fail : ErrStreamReset.ToError();
      if (s->remote_fin) return base::net::ErrEOF.ToError();
      if (closed) return SessionError();
      return 0;
    }
    // With read_mu held no other reader takes this chunk; a reset meanwhile only drops it from
    // the list.
    std::shared_ptr<Chunk> c = s->rbuf.front();
    size_t off = s->roff;
    size_t k = std::min(max, c->Size() - off);
    if (c->piped > 0) {
      // Bytes lent from memory: what waits of the chunk in its pipe is read out first.
      std::string b;
      b.resize_and_overwrite(c->piped, [](char*, size_t n) { return n; });
      if (auto st = ReadPipe(c->pipe_r, b.data() + off, c->piped - off); !st) return st.error();
      c->data = std::move(b);
      c->piped = 0;
      ReturnPipe(*s, *c);
    }
    l.unlock();
    c->Unmask();
    auto used = take(std::string_view(c->data).substr(off, k));
    l.lock();
    if (!used) return used.error();
    size_t n = std::min(*used, k);
    if (n == 0) return 0;
    if (s->reset || s->rbuf.empty() || s->rbuf.front() != c) return n;
    s->roff += n;
    bool whole = s->roff == c->data.size();
    if (whole) {
      s->rbuf.pop_front();
      s->roff = 0;
    }
    Consumed(s, n);
    l.unlock();
    if (whole) GiveBack(std::move(c->data));
    return n;
  }

  // Asks that the stream's large payloads wait in a pipe for SpliceNow; false where the session
  // does not run straight on a socket, or no pipe can be made.
  bool EnableSplice(const std::shared_ptr<StreamState>& s) {
    if (sock < 0) return false;
    std::lock_guard l(mu);
    s->splice = true;
    return true;
  }

  // Like TakeNow for the bytes that wait in the stream's pipe: take moves up to n of them out
  // of the pipe's descriptor and says how many it moved. ErrNoTakeNow where the next bytes are
  // in memory (TakeNow lends them).
  base::Result<size_t> SpliceNow(const std::shared_ptr<StreamState>& s, size_t max,
                                 const std::function<base::Result<size_t>(int, size_t)>& take) {
    if (max == 0) return 0;
    std::lock_guard reading(s->read_mu);
    std::unique_lock l(mu);
    if (s->local_closed) return base::net::ErrClosed.ToError();
    if (s->buffered == 0) {
      if (s->reset) return s->fail ? *s->fail : ErrStreamReset.ToError();
      if (s->remote_fin) return base::net::ErrEOF.ToError();
      if (closed) return SessionError();
      return 0;
    }
    std::shared_ptr<Chunk> c = s->rbuf.front();
    if (c->piped == 0) return base::net::ErrNoTakeNow.ToError();
    size_t k = std::min(max, c->piped - s->roff);
    l.unlock();
    auto used = take(c->pipe_r, k);
    l.lock();
    if (!used) return used.error();
    size_t n = std::min(*used, k);
    if (n == 0) return 0;
    if (s->reset || s->rbuf.empty() || s->rbuf.front() != c) return n;
    s->roff += n;
    if (s->roff == c->piped) {
      s->rbuf.pop_front();
      s->roff = 0;
      ReturnPipe(*s, *c);
    }
    Consumed(s, n);
    return n;
  }

  base::Status Write(const std::shared_ptr<StreamState>& s, std::string_view data) {
    auto fill = [data](char* dst, size_t pos, uint32_t n) -> base::Result<size_t> {
      std::memcpy(dst, data.data() + pos, n);
      return size_t{n};
    };
    if (auto sent = Send(s, data.size(), fill); !sent) return sent.error();
    return base::Ok();
  }

  // The file's bytes are read straight into the frames' payload space, on the caller's thread
  // (whoever watches the file's reads hears of each).
  base::Result<int64_t> SendFile(const std::shared_ptr<StreamState>& s, int fd, int64_t off,
                                 int64_t n) {
    if (n <= 0) return int64_t{0};
    struct stat st {};
    if (sock >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      return SendFileFrames(s, fd, off, std::min<int64_t>(n, st.st_size - off));
    }
    auto fill = [fd, off](char* dst, size_t pos, uint32_t want) -> base::Result<size_t> {
      return base::net::ReadFileAt(fd, {dst, want}, off + static_cast<int64_t>(pos));
    };
    auto sent = Send(s, static_cast<size_t>(n), fill);
    if (!sent) return sent.error();
    return static_cast<int64_t>(*sent);
  }

  // Where the session runs straight on a socket, a file's bytes go from the file into it: each
  // frame's header is written and its payload sent by sendfile, by the writer, which takes the
  // streams with a file to send in turn, one frame each (see FileJob). The stream's earlier
  // frames go first; the payload needs no queue memory; the peer's window still bounds it.
  // Whoever watches the file's reads hears of each frame's, on this thread.
  base::Result<int64_t> SendFileFrames(const std::shared_ptr<StreamState>& s, int fd, int64_t off,
                                       int64_t n) {
    if (n <= 0) return int64_t{0};
    const base::net::FileReads* reads = base::net::WatchFileReads::Of(fd);
    FileJob job;
    job.s = s;
    job.fd = fd;
    job.off = off;
    job.n = n;
    std::unique_lock l(mu);
    s->file_job = &job;
    ++file_jobs;
    auto report = [&] {
      if (reads == nullptr || job.unreported == 0) return;
      int64_t bytes = std::exchange(job.unreported, 0);
      Duration took = std::exchange(job.took, Duration{});
      l.unlock();
      (*reads)(bytes, took);
      l.lock();
    };
    // Every way out leaves the line and waits for a frame being sent: the descriptor is the
    // caller's again.
    auto leave = [&] {
      job.leaving = true;
      if (job.in_line) {
        file_q.erase(std::find(file_q.begin(), file_q.end(), &job));
        job.in_line = false;
      }
      while (job.in_flight) s->cv.wait(l);
      s->file_job = nullptr;
      --file_jobs;
      report();
    };
    for (;;) {
      report();
      if (job.ended_early) {
        leave();
        return job.pos;
      }
      if (job.pos == n) break;
      std::optional<Error> fail;
      if (s->local_closed || s->fin_sent) {
        fail = base::net::ErrClosed.ToError();
      } else if (s->reset) {
        fail = s->fail ? *s->fail : ErrStreamReset.ToError();
      } else if (closed) {
        fail = SessionError();
      } else if (s->write_deadline && Clock::now() >= *s->write_deadline) {
        fail = base::net::ErrTimeout.ToError();
      }
      if (fail) {
        leave();
        return *fail;
      }
      if (SendsHere(job)) {
        // Nothing else waits for the connection: the frame goes out from this thread, without
        // waking the writer and being woken again.
        writing = true;
        base::Status st = SendJobFrame(job, kBulkFrame, l, true);
        writing = false;
        if (!st) {
          ShutdownLocked(base::Wrap(st.error(), "write tunnel"));
        } else if (!ctrl_q.empty() || !data_q.empty() || !file_q.empty()) {
          // What others queued meanwhile goes out through the writer.
          write_cv.notify_one();
        }
        continue;
      }
      QueueFile(*s);
      // Woken by the writer (a frame sent, the job out of window), the peer's window, the
      // stream's end or the session's; the stream's earlier frames leaving the queue too.
      Time until = s->write_deadline.value_or(Clock::now() + std::chrono::hours(24));
      if (s->queued > 0) until = std::min(until, Clock::now() + kBudgetPoll);
      s->cv.wait_until(l, until);
    }
    leave();
    return job.pos;
  }

  // Puts the stream's file in line for the writer where it can go on: it is not in line or being
  // sent, the peer's window has room, and the stream's earlier frames went out (mu held).
  void QueueFile(StreamState& s) {
    FileJob* j = s.file_job;
    if (j == nullptr || j->in_line || j->in_flight || j->leaving || j->ended_early ||
        j->pos == j->n) {
      return;
    }
    if (s.send_window == 0 || s.queued > 0 || closed) return;
    if (SendsHere(*j)) {
      // Its own thread sends it (see SendFileFrames).
      s.cv.notify_all();
      return;
    }
    file_q.push_back(j);
    j->in_line = true;
    write_cv.notify_one();
  }

  // Whether the job's own thread may send its next frame now: its stream is the only one
  // sending a file, nothing is being written or waits for the connection, and the stream's
  // earlier frames went out (mu held). With several files, the writer takes them in turn.
  bool SendsHere(const FileJob& j) const {
    return file_jobs == 1 && !writing && ctrl_q.empty() && data_q.empty() && file_q.empty() &&
           !closed && !j.in_line && !j.in_flight && !j.leaving && !j.ended_early && j.pos < j.n &&
           j.s->send_window > 0 && j.s->queued == 0 && !j.s->reset && !j.s->local_closed &&
           !j.s->fin_sent;
  }

  // The writer sends one frame of the first file in line (mu held on entry and exit; let go
  // while the frame is sent): a large one while no other stream sends a file. A job whose stream
  // ran out of window, or ended, leaves the line; one with more to send goes to its end. An error
  // means the connection failed.
  base::Status SendFileFrame(std::unique_lock<std::mutex>& l) {
    FileJob& j = *file_q.front();
    file_q.pop_front();
    j.in_line = false;
    StreamState& s = *j.s;
    if (s.send_window == 0 || s.reset || s.local_closed || s.fin_sent) {
      s.cv.notify_all();
      return base::Ok();
    }
    base::Status st = SendJobFrame(j, file_jobs == 1 ? kBulkFrame : kFileFrame, l, false);
    if (st && !j.ended_early && !closed && !j.leaving && j.pos < j.n && s.send_window > 0) {
      file_q.push_back(&j);
      j.in_line = true;
    }
    // The stream's thread hears of it once its job stopped, and after every frame while some
    // watcher wants to hear of each read.
    if (!j.in_line || j.unreported >= int64_t{4} << 20) s.cv.notify_all();
    return st;
  }

  // Sends the job's next frame, of at most frame bytes and what the peer's window allows, as a
  // header and the file's bytes by sendfile (mu held on entry and exit; let go while the frame
  // is sent, with `writing` set by the caller). own_thread: the stream's thread sends it, which
  // holds SIGPIPE back meanwhile. A file that ends early pads its frame and resets its stream.
  base::Status SendJobFrame(FileJob& j, uint32_t frame, std::unique_lock<std::mutex>& l,
                            bool own_thread) {
    StreamState& s = *j.s;
    auto k = static_cast<uint32_t>(std::min<int64_t>(
        {j.n - j.pos, static_cast<int64_t>(s.send_window), static_cast<int64_t>(frame)}));
    s.send_window -= k;
    last_data = Clock::now();
    j.in_flight = true;
    l.unlock();
    base::Status st = base::Ok();
    int64_t got = 0;
    auto start = Clock::now();
    {
      std::optional<HoldPipeSignal> hold;
      if (own_thread) hold.emplace();
      char head[kHeaderLen];
      PutHeader(head, kData, 0, s.id, k);
      Time write_by = start + cfg.write_timeout;
      conn->SetWriteDeadline(write_by);
      st = conn->WriteMore(std::string_view(head, kHeaderLen));
      if (st) {
        auto sent = SendFileAll(sock, j.fd, j.off + j.pos, k, write_by, stopping);
        if (sent) {
          got = *sent;
          if (got < k) {
            // The file ended early: the frame is filled up, and the stream dropped below.
            std::string zeros(static_cast<size_t>(k - got), '\0');
            st = conn->Write(zeros);
          }
        } else {
          st = sent.error();
        }
      }
    }
    Duration took = Clock::now() - start;
    l.lock();
    j.in_flight = false;
    j.pos += got;
    j.unreported += got;
    j.took += took;
    if (st && got < k) {
      j.ended_early = true;
      ResetLocked(j.s, Error("the file ended before its length"));
    }
    return st;
  }

  // Data bytes counted against the queue budgets, or no longer.
  void CountQueued(const std::shared_ptr<StreamState>& s, size_t n) {
    s->queued += n;
    queued_total += n;
    g_queued += n;
  }
  void UncountQueued(const std::shared_ptr<StreamState>& s, size_t n) {
    if (n == 0) return;
    s->queued -= n;
    queued_total -= n;
    g_queued -= n;
    WakeBudget();
  }

  // Wakes the first writer waiting for the budgets (mu held).
  void WakeBudget() {
    if (!budget_q.empty()) budget_q.front()->cv.notify_one();
  }
  // A writer leaves the line of those waiting for the budgets; the next in line looks again.
  void LeaveLine(BudgetWaiter* b) {
    auto it = std::find(budget_q.begin(), budget_q.end(), b);
    if (it == budget_q.end()) return;
    budget_q.erase(it);
    WakeBudget();
  }

  // Sends total bytes of the stream, which fill(dst, pos, n) writes into each frame's payload
  // space (n bytes from position pos; fewer when its source ended). Frames are as large as the
  // peer's window allows. A frame goes out from this thread when nothing waits for the
  // connection (a small request's round trip then crosses four threads instead of six), and to
  // the writer's queue otherwise. Returns the bytes sent: fewer than total only when fill ran
  // out.
  template <typename Fill>
  base::Result<size_t> Send(const std::shared_ptr<StreamState>& s, size_t total, const Fill& fill) {
    std::unique_lock l(mu);
    auto failed = [&]() -> std::optional<Error> {
      if (s->local_closed || s->fin_sent) return base::net::ErrClosed.ToError();
      if (s->reset) return s->fail ? *s->fail : ErrStreamReset.ToError();
      if (closed) return SessionError();
      return std::nullopt;
    };
    // This writer's place in the line for the budgets, while it has one (left on every way out,
    // with mu held).
    BudgetWaiter me;
    bool in_line = false;
    struct Line {
      Impl* impl;
      BudgetWaiter* me;
      bool* in_line;
      ~Line() {
        if (*in_line) impl->LeaveLine(me);
      }
    } line{this, &me, &in_line};
    size_t pos = 0;
    while (pos < total) {
      if (auto e = failed()) return *e;
      size_t next = std::min<size_t>({total - pos, s->send_window, kMaxDataFrame});
      if (s->send_window == 0) {
        // Waiting for the peer's window, this writer holds up no one waiting for the budgets.
        if (in_line) {
          in_line = false;
          LeaveLine(&me);
        }
        if (s->write_deadline) {
          if (Clock::now() >= *s->write_deadline) return base::net::ErrTimeout.ToError();
          s->cv.wait_until(l, *s->write_deadline);
        } else {
          s->cv.wait(l);
        }
        continue;
      }
      bool first = budget_q.empty() || (in_line && budget_q.front() == &me);
      if (!first || !QueueFits(s, next)) {
        // The connection has not taken what was queued: wait for it, not for memory to grow,
        // behind the writers that waited first.
        if (!in_line) {
          budget_q.push_back(&me);
          in_line = true;
        }
        Time until = Clock::now() + kBudgetPoll;
        if (s->write_deadline) {
          if (Clock::now() >= *s->write_deadline) return base::net::ErrTimeout.ToError();
          until = std::min(until, *s->write_deadline);
        }
        me.cv.wait_until(l, until);
        continue;
      }
      if (in_line) {
        in_line = false;
        LeaveLine(&me);
      }
      auto n = static_cast<uint32_t>(next);
      s->send_window -= n;
      last_data = Clock::now();
      // Counted now, so writers of other streams see the budget taken while this one fills.
      CountQueued(s, n);
      std::string f = TakeBuffer(n);
      l.unlock();
      auto filled = PutDataFrame(f, s->id, n, fill, pos);
      // Sealed here, on the stream's own thread: the per-byte work of many streams runs on
      // their threads, and the writer only hands ready bytes to the connection.
      base::Result<size_t> at = kRoom;
      if (filled && *filled > 0) {
        at = Seal(f);
        if (!at) filled = at.error();
      }
      l.lock();
      uint32_t got = filled ? *filled : 0;
      // What the source did not give is neither sent nor counted.
      s->send_window += n - got;
      UncountQueued(s, n - got);
      if (closed) {
        UncountQueued(s, got);
        GiveBack(std::move(f));
        return SessionError();
      }
      if (got == 0) {
        GiveBack(std::move(f));
        if (!filled) return filled.error();
        return pos;
      }
      pos += got;
      if (!writing && ctrl_q.empty() && data_q.empty()) {
        // Nothing waits for the connection: the frame goes out from here. The write is bounded
        // by the session's write time-out like the writer's; a failure ends the session, as it
        // would there.
        UncountQueued(s, got);
        writing = true;
        l.unlock();
        conn->SetWriteDeadline(Clock::now() + cfg.write_timeout);
        std::string_view ready = std::string_view(f).substr(*at);
        base::Status st = WriteReady({&ready, 1});
        l.lock();
        writing = false;
        GiveBack(std::move(f));
        if (!st) {
          ShutdownLocked(base::Wrap(st.error(), "write tunnel"));
          return SessionError();
        }
        // What others queued meanwhile goes out through the writer.
        if (!ctrl_q.empty() || !data_q.empty()) write_cv.notify_one();
      } else {
        data_q.push_back({std::move(f), *at, s, got});
        write_cv.notify_one();
      }
      if (got < n) break;
    }
    // The bytes are queued, bounded by the peer's window; a failure to send them ends the
    // session, which the next call on the stream reports.
    return pos;
  }

  base::Status CloseWrite(const std::shared_ptr<StreamState>& s) {
    std::lock_guard l(mu);
    if (s->fin_sent || s->reset || closed) return base::Ok();
    s->fin_sent = true;
    Fin(s);
    MaybeForget(s);
    return base::Ok();
  }

  base::Status CloseStream(const std::shared_ptr<StreamState>& s) {
    std::lock_guard l(mu);
    if (s->local_closed) return base::Ok();
    s->local_closed = true;
    Wake(*s);
    if (s->reset || closed) return base::Ok();
    // Unread data the peer sent, or a peer still sending: tell it to stop at once.
    if (s->buffered > 0 && !s->remote_fin) {
      ResetLocked(s, std::nullopt);
      return base::Ok();
    }
    DropBuffer(s);
    if (!s->fin_sent) {
      s->fin_sent = true;
      Fin(s);
    }
    if (s->remote_fin) {
      Forget(s);
    } else {
      s->close_deadline = Clock::now() + cfg.close_timeout;
    }
    return base::Ok();
  }

  void SetDeadline(const std::shared_ptr<StreamState>& s, std::optional<Time> t, bool read) {
    std::lock_guard l(mu);
    (read ? s->read_deadline : s->write_deadline) = t;
    s->cv.notify_all();
  }

  // ---- readiness ----

  // The stream's readiness descriptor, made on first use; -1 when none can be made.
  int Watch(const std::shared_ptr<StreamState>& s) {
    std::unique_lock l(mu);
    if (s->event_fd < 0) {
      // Made with the session's mutex let go, which every stream's bytes need.
      l.unlock();
      int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return -1;
      l.lock();
      if (s->event_fd >= 0) {
        ::close(fd);
      } else {
        s->event_fd = fd;
        s->signaled = false;
      }
    }
    Signal(*s);
    return s->event_fd;
  }

  base::net::PeerState Peek(const std::shared_ptr<StreamState>& s) const {
    std::lock_guard l(mu);
    if (s->buffered > 0) return base::net::PeerState::kData;
    if (Readable(*s)) return base::net::PeerState::kGone;
    return base::net::PeerState::kNothing;
  }

  // The stream's owner is gone: so is its descriptor.
  void Unwatch(const std::shared_ptr<StreamState>& s) {
    std::lock_guard l(mu);
    if (s->event_fd >= 0) ::close(s->event_fd);
    s->event_fd = -1;
    s->signaled = false;
  }

  // ---- threads ----

  // A pipe chunk, with its pipe, for a large frame's payload to the stream id; null where the
  // stream takes no bytes by pipe, or has as many pipes as it may (mu not held).
  std::shared_ptr<Chunk> SpliceTarget(uint16_t flags, uint32_t id) {
    if (sock < 0 || (flags & kSyn)) return nullptr;
    std::shared_ptr<StreamState> s;
    auto c = std::make_shared<Chunk>();
    {
      std::lock_guard l(mu);
      auto it = streams.find(id);
      if (it == streams.end()) return nullptr;
      s = it->second;
      if (!s->splice || s->reset || s->local_closed || s->remote_fin) return nullptr;
      if (!s->free_pipes.empty()) {
        std::tie(c->pipe_r, c->pipe_w) = s->free_pipes.back();
        s->free_pipes.pop_back();
        return c;
      }
      if (s->pipes >= kMaxPipes) return nullptr;
      // Counted now; made with the session's mutex let go (the pipe's memory is set aside
      // then), so that the other streams' bytes do not wait for it.
      ++s->pipes;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::lock_guard l(mu);
      --s->pipes;
      return nullptr;
    }
    // A frame fits the pipe whole where the system lets it grow so far.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    c->pipe_r = fds[0];
    c->pipe_w = fds[1];
    return c;
  }

  // Moves up to n payload bytes from the socket into the pipe; fewer once the pipe is full and
  // the socket still has bytes (the rest is read into memory). 0 at the end of the stream.
  base::Result<size_t> SpliceIn(int pipe_w, size_t n) {
    size_t moved = 0;
    // While it waits for the frame's rest, the socket turns readable only once much of it came,
    // not at every packet; as it was once the frame is in.
    int low = 1;
    struct Restore {
      int fd;
      int* low;
      ~Restore() {
        int one = 1;
        if (*low != 1) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      }
    } restore{sock, &low};
    // The socket said it was readable: a splice that moves nothing then found the pipe full.
    bool readable = false;
    while (moved < n) {
      ssize_t r =
          ::splice(sock, nullptr, pipe_w, nullptr, n - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        moved += static_cast<size_t>(r);
        readable = false;
        continue;
      }
      if (r == 0) {
        if (moved > 0) break;
        return base::net::ErrEOF.ToError();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (moved > 0) break;
        return Error(std::string("splice: ") + std::strerror(errno));
      }
      // A full pipe with bytes waiting on the socket: those go through memory.
      if (readable) break;
      {
        std::lock_guard l(mu);
        if (closed) return SessionError();
      }
      if (int want = static_cast<int>(std::min<size_t>(n - moved, kWaitFor)); want != low) {
        if (::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) low = want;
      }
      // Only the socket is waited for: the pipe has room nearly always, and waiting for that
      // too would turn the wait into a spin.
      pollfd p{sock, POLLIN, 0};
      int k = ::poll(&p, 1, kSocketPollMs);
      if (k < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
      readable = k > 0 && (p.revents & POLLIN) != 0;
    }
    return moved;
  }

  void ReadLoop() {
    std::string buf;
    buf.resize(256 << 10);
    size_t start = 0, end = 0;
    size_t head_read = kHeadRead;
    if (!preread.empty()) {
      if (preread.size() > buf.size()) buf.resize(preread.size());
      std::memcpy(buf.data(), preread.data(), preread.size());
      end = preread.size();
      preread.clear();
      preread.shrink_to_fit();
    }
    // Fills buf until it holds n unread bytes.
    auto need = [&](size_t n) -> base::Status {
      if (end - start >= n) return base::Ok();
      if (buf.size() - start < n) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      while (end - start < n) {
        // A read for headers takes little beyond them: the payload of a large frame is read
        // straight into its chunk, not through this buffer and a copy.
        size_t room = std::min(buf.size() - end, std::max(n - (end - start), head_read));
        auto r = conn->Read(std::span<char>(buf.data() + end, room));
        if (!r) return r.error();
        end += *r;
      }
      return base::Ok();
    };
    for (;;) {
      if (auto st = need(kHeaderLen); !st) return ReadFailed(st.error());
      const char* h = buf.data() + start;
      uint8_t version = static_cast<uint8_t>(h[0]);
      uint8_t type = static_cast<uint8_t>(h[1]);
      uint16_t flags =
          static_cast<uint16_t>((static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]));
      uint32_t id = Be32(h + 4);
      uint32_t len = Be32(h + 8);
      start += kHeaderLen;
      if (version != kVersion) return Shutdown(Error("tunnel peer speaks another version"));
      switch (type) {
        case kData: {
          if (len > cfg.max_window) return Shutdown(Error("tunnel peer sent an oversized frame"));
          head_read = kHeadRead;
          if (size_t in_buf = std::min<size_t>(len, end - start); len - in_buf >= kSpliceMin) {
            if (auto piped = SpliceTarget(flags, id)) {
              std::shared_ptr<Chunk> parts[kMaxParts];
              size_t count = 0;
              if (in_buf > 0) {
                auto head = std::make_shared<Chunk>();
                head->data.assign(buf.data() + start, in_buf);
                start += in_buf;
                parts[count++] = std::move(head);
              }
              size_t left = len - in_buf;
              // A payload one pipe cannot hold goes on into the stream's next pipe, while it
              // has one and the frame's parts fit the list (the rest through memory).
              while (piped) {
                auto moved = SpliceIn(piped->pipe_w, left);
                if (!moved) return ReadFailed(moved.error());
                if (*moved == 0) {
                  std::lock_guard l(mu);
                  if (auto it = streams.find(id); it != streams.end())
                    ReturnPipe(*it->second, *piped);
                  break;
                }
                piped->piped = *moved;
                parts[count++] = std::move(piped);
                left -= *moved;
                // Another frame of a file is likely next: its header is read alone, so that
                // none of its payload goes through memory.
                head_read = kHeaderLen;
                if (left == 0 || count + 1 >= kMaxParts) break;
                piped = SpliceTarget(0, id);
              }
              if (left > 0) {
                auto tail = std::make_shared<Chunk>();
                tail->data.resize_and_overwrite(left, [](char*, size_t k) { return k; });
                if (auto st = base::net::ReadFull(*conn, tail->data); !st) {
                  return ReadFailed(st.error());
                }
                parts[count++] = std::move(tail);
              }
              if (!OnData(flags, id, std::span(parts, count))) return;
              break;
            }
          }
          auto chunk = std::make_shared<Chunk>();
          Chunk& c = *chunk;
          c.data = TakeBuffer(len);
          std::string& payload = c.data;
          Reserve(payload, len);
          // Every byte is written below (or the frame is dropped with the session).
          payload.resize_and_overwrite(len, [len](char*, size_t) { return size_t{len}; });
          size_t have = std::min<size_t>(len, end - start);
          std::memcpy(payload.data(), buf.data() + start, have);
          start += have;
          size_t got = have;
          while (got < len) {
            std::span<char> into(payload.data() + got, len - got);
            if (!ws) {
              auto r = conn->Read(into);
              if (!r) return ReadFailed(r.error());
              got += *r;
              continue;
            }
            // The rest of a large payload stays masked here (see Chunk). One masked run is
            // kept: a run that does not continue it (another message) unmasks it first.
            base::http::WebSocketMaskState m;
            auto r = ws->ReadMasked(into, &m);
            if (!r) return ReadFailed(r.error());
            bool continues = c.masked && m.on && std::memcmp(c.key, m.key, 4) == 0 &&
                             ((c.pos + (got - c.from)) & 3) == m.pos;
            if (!continues) {
              // The payload so far must be plain before a run of another kind follows it.
              if (c.masked) {
                char* p = payload.data() + c.from;
                base::http::WebSocketMask(p, p, got - c.from, c.key, c.pos);
                c.masked = false;
              }
              if (m.on) {
                c.masked = true;
                c.from = got;
                std::memcpy(c.key, m.key, 4);
                c.pos = m.pos;
              }
            }
            got += *r;
          }
          if (!OnData(flags, id, std::move(chunk))) return;
          break;
        }
        case kWindow:
          if (!OnWindow(flags, id, len)) return;
          break;
        case kPing:
          OnPing(flags, len);
          break;
        default:
          return Shutdown(Error("tunnel peer sent an unknown frame type"));
      }
      if (start == end) start = end = 0;
    }
  }

  void ReadFailed(const Error& e) {
    if (base::Is(e, base::net::ErrEOF)) return Shutdown(Error("tunnel closed by the peer"));
    Shutdown(base::Wrap(e, "read tunnel"));
  }

  // A stream the peer opens, or the stream a frame is about; null when it is unknown.
  std::shared_ptr<StreamState> Lookup(uint16_t flags, uint32_t id, bool* ok) {
    *ok = true;
    if (flags & kSyn) {
      bool peer_parity = client ? (id % 2 == 0) : (id % 2 == 1);
      if (id == 0 || !peer_parity || streams.contains(id)) {
        ShutdownLocked(Error("tunnel peer opened a stream with a bad id"));
        *ok = false;
        return nullptr;
      }
      if (accept_q.size() >= cfg.accept_backlog) {
        Control(Frame(kWindow, kRst, id, 0));
        return nullptr;
      }
      auto s = NewStream(id, false);
      accept_q.push_back(s);
      accept_cv.notify_one();
      Control(Frame(kWindow, kAck, id, 0));
      return s;
    }
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void OnFlags(const std::shared_ptr<StreamState>& s, uint16_t flags) {
    if (flags & kAck) s->acked = true;
    if (flags & kFin) {
      s->remote_fin = true;
      s->close_deadline.reset();
      MaybeForget(s);
      if (s->local_closed) Forget(s);
    }
    if (flags & kRst) {
      s->reset = true;
      DropBuffer(s);
      Forget(s);
    }
    Wake(*s);
  }

  bool OnData(uint16_t flags, uint32_t id, std::shared_ptr<Chunk> payload) {
    std::shared_ptr<Chunk> one[1] = {std::move(payload)};
    return OnData(flags, id, std::span<std::shared_ptr<Chunk>>(one));
  }
  // A frame's payload in parts, in their order (memory, a pipe's, memory).
  bool OnData(uint16_t flags, uint32_t id, std::span<std::shared_ptr<Chunk>> parts) {
    std::lock_guard l(mu);
    if (closed) return false;
    bool ok;
    auto s = Lookup(flags, id, &ok);
    if (!ok) return false;
    // Frames for a stream already forgotten (reset, timed out) are dropped.
    if (!s) return true;
    uint32_t n = 0;
    for (const auto& p : parts) n += static_cast<uint32_t>(p->Size());
    if (n > s->recv_window) {
      ShutdownLocked(Error("tunnel peer overran a stream's window"));
      return false;
    }
    s->recv_window -= n;
    if (n > 0) {
      last_data = Clock::now();
      if (s->local_closed || s->remote_fin) {
        // Nobody will read it.
        if (!s->remote_fin) ResetLocked(s, std::nullopt);
      } else if (buffered_total + n > cfg.session_buffer ||
                 g_buffered.load() + n > cfg.process_buffer) {
        // The readers of this session (or of all) hold as much as they may: this stream's
        // reader goes, not the memory of the process.
        LogDebug("stream " + std::to_string(id) + " reset: tunnel buffers full");
        ResetLocked(s, Error("tunnel stream dropped: the tunnel's buffers are full"));
      } else {
        s->buffered += n;
        buffered_total += n;
        g_buffered += n;
        for (auto& p : parts) {
          if (p->Size() > 0) s->rbuf.push_back(std::move(p));
        }
      }
    }
    OnFlags(s, flags);
    return true;
  }

  bool OnWindow(uint16_t flags, uint32_t id, uint32_t delta) {
    std::lock_guard l(mu);
    if (closed) return false;
    bool ok;
    auto s = Lookup(flags, id, &ok);
    if (!ok) return false;
    if (!s) return true;
    if (uint64_t{s->send_window} + delta > 0xFFFFFFFFu) {
      ShutdownLocked(Error("tunnel peer granted too much window"));
      return false;
    }
    s->send_window += delta;
    // A file that ran out of window goes on from here, without its thread.
    if (delta > 0) QueueFile(*s);
    OnFlags(s, flags);
    return true;
  }

  void OnPing(uint16_t flags, uint32_t value) {
    std::lock_guard l(mu);
    if (flags & kSyn) {
      Control(Frame(kPing, kAck, 0, value));
    } else if ((flags & kAck) && value == ping_id) {
      ping_sent.reset();
    }
  }

  void WriteLoop() {
    // The writer's sendfile raises no SIGPIPE on the process: it stays pending on this thread,
    // which starts nothing, and is dropped with it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::unique_lock l(mu);
    std::string ctl;
    std::vector<Queued> batch;
    std::vector<std::string_view> ready;
    // Small ready buffers next to each other go out joined, one system call for all of them.
    std::deque<std::string> joined;
    bool file_next = false;
    for (;;) {
      write_cv.wait(l, [&] {
        return closed || (!writing && (!ctrl_q.empty() || !data_q.empty() || !file_q.empty()));
      });
      if (closed) break;
      if (!file_q.empty() && (file_next || (ctrl_q.empty() && data_q.empty()))) {
        // One frame of the next file in line, then what was queued meanwhile: neither starves
        // the other.
        file_next = false;
        writing = true;
        base::Status st = SendFileFrame(l);
        writing = false;
        if (!st) {
          ShutdownLocked(base::Wrap(st.error(), "write tunnel"));
          break;
        }
        continue;
      }
      // Control frames first (window grants and answers keep the peer moving), as one message;
      // then stream data as the streams sealed it, several buffers at once.
      ctl.assign(kRoom, '\0');
      while (!ctrl_q.empty() && ctl.size() < kBatchBytes) {
        ctl += ctrl_q.front();
        ctrl_q.pop_front();
      }
      bool freed = false;
      size_t bytes = 0;
      while (!data_q.empty() && batch.size() < kWriteBatch && bytes < kWriteBatchBytes) {
        Queued& q = data_q.front();
        bytes += q.frame.size() - q.off;
        freed = freed || q.counted > 0;
        Dequeued(q);
        batch.push_back(std::move(q));
        data_q.pop_front();
      }
      if (freed) WakeBudget();
      file_next = true;
      writing = true;
      l.unlock();
      base::Status st = base::Ok();
      ready.clear();
      joined.clear();
      bool joining = false;  // ready.back() is joined.back()
      auto add = [&](std::string_view b) {
        if (b.size() >= kBatchBytes) {
          ready.push_back(b);
          joining = false;
          return;
        }
        if (!joining) {
          joined.emplace_back();
          ready.emplace_back();  // stands for joined.back(), set below
          joining = true;
        }
        joined.back().append(b);
      };
      if (ctl.size() > kRoom) {
        auto at = Seal(ctl);
        if (at) {
          add(std::string_view(ctl).substr(*at));
        } else {
          st = at.error();
        }
      }
      for (const auto& q : batch) add(std::string_view(q.frame).substr(q.off));
      // The joined buffers, now that they no longer grow, take their places.
      size_t j = 0;
      for (auto& r : ready) {
        if (r.data() == nullptr) r = joined[j++];
      }
      if (st) {
        conn->SetWriteDeadline(Clock::now() + cfg.write_timeout);
        st = WriteReady(ready);
      }
      l.lock();
      writing = false;
      for (auto& q : batch) {
        // A stream whose file waited for its earlier frames goes on.
        if (q.s) QueueFile(*q.s);
        GiveBack(std::move(q.frame));
      }
      batch.clear();
      if (!st) {
        ShutdownLocked(base::Wrap(st.error(), "write tunnel"));
        break;
      }
    }
    // Whatever the connection will never take leaves the budgets.
    for (const auto& q : data_q) Dequeued(q);
    data_q.clear();
    l.unlock();
    (void)conn->Close();
  }

  void TimerLoop() {
    Duration tick = std::chrono::seconds(1);
    if (cfg.keepalive) {
      tick = std::min<Duration>({tick, cfg.keepalive_interval / 4, cfg.write_timeout / 4});
    }
    tick = std::max<Duration>(tick, std::chrono::milliseconds(5));
    Time next_ping = Clock::now() + cfg.keepalive_interval;
    std::unique_lock l(mu);
    while (!closed) {
      timer_cv.wait_for(l, tick);
      if (closed) break;
      Time now = Clock::now();
      if (cfg.keepalive) {
        if (ping_sent && now - *ping_sent >= cfg.write_timeout) {
          ShutdownLocked(Error("tunnel keep-alive timed out"));
          break;
        }
        if (!ping_sent && now >= next_ping) {
          ping_sent = now;
          Control(Frame(kPing, kSyn, 0, ++ping_id));
          next_ping = now + cfg.keepalive_interval;
        }
      }
      // A session that moved no data for a while keeps no frame buffers: the memory of a load
      // goes back once it is over.
      if (now - last_data >= kIdleSpare && data_q.empty()) {
        std::vector<std::string> drop;
        {
          std::lock_guard k(spare_mu);
          drop.swap(spare);
          spare_bytes = 0;
        }
        if (!drop.empty()) {
          l.unlock();
          drop.clear();
          l.lock();
          if (closed) break;
        }
      }
      std::vector<std::shared_ptr<StreamState>> expired;
      for (auto& [id, s] : streams) {
        if (s->opener && !s->acked && now - s->opened_at >= cfg.open_timeout) expired.push_back(s);
        if (s->close_deadline && now >= *s->close_deadline) expired.push_back(s);
      }
      for (auto& s : expired) {
        LogDebug("stream " + std::to_string(s->id) + " timed out");
        ResetLocked(s, s->acked ? base::net::ErrTimeout.ToError()
                                : Error("tunnel stream was not accepted in time"));
      }
    }
  }
};

namespace {

class StreamConn : public base::net::Conn {
 public:
  StreamConn(std::shared_ptr<Session::Impl> impl, std::shared_ptr<StreamState> s)
      : impl_(std::move(impl)), s_(std::move(s)) {}
  ~StreamConn() override {
    (void)Close();
    impl_->Unwatch(s_);
  }

  base::Result<size_t> Read(std::span<char> buf) override { return impl_->Read(s_, buf); }
  base::Status Write(std::string_view data) override { return impl_->Write(s_, data); }
  base::Result<int64_t> SendFile(int fd, int64_t off, int64_t n) override {
    return impl_->SendFile(s_, fd, off, n);
  }
  base::Result<size_t> TakeNow(
      size_t max, const std::function<base::Result<size_t>(std::string_view)>& take) override {
    return impl_->TakeNow(s_, max, take);
  }
  bool EnableSplice() override { return impl_->EnableSplice(s_); }
  base::Result<size_t> SpliceNow(
      size_t max, const std::function<base::Result<size_t>(int, size_t)>& take) override {
    return impl_->SpliceNow(s_, max, take);
  }
  // Idle streams wait in a poller's set, not in a thread each: the descriptor turns readable
  // when bytes arrive or the stream ends (by the peer, a reset, a close or the session's end).
  int WatchFd() const override { return impl_->Watch(s_); }
  base::net::PeerState PeekPeer() override { return impl_->Peek(s_); }
  base::Status Close() override { return impl_->CloseStream(s_); }
  base::Status CloseWrite() override { return impl_->CloseWrite(s_); }
  void SetReadDeadline(std::optional<Time> t) override { impl_->SetDeadline(s_, t, true); }
  void SetWriteDeadline(std::optional<Time> t) override { impl_->SetDeadline(s_, t, false); }
  std::string LocalAddr() const override { return impl_->conn->LocalAddr(); }
  std::string RemoteAddr() const override { return impl_->conn->RemoteAddr(); }

 private:
  std::shared_ptr<Session::Impl> impl_;
  std::shared_ptr<StreamState> s_;
};

}  // namespace

std::unique_ptr<Session> Session::New(base::net::ConnPtr conn, bool client, Config cfg,
                                      std::string already_read) {
  auto impl = std::make_shared<Impl>();
  impl->conn = std::move(conn);
  impl->ws = dynamic_cast<base::http::WebSocketConn*>(impl->conn.get());
  if (!impl->ws && impl->conn->TLS() == nullptr) impl->sock = impl->conn->SocketFd();
  impl->preread = std::move(already_read);
  impl->client = client;
  impl->cfg = cfg;
  impl->next_id = client ? 1 : 2;
  impl->reader = std::thread([impl] { impl->ReadLoop(); });
  impl->writer = std::thread([impl] { impl->WriteLoop(); });
  impl->timer = std::thread([impl] { impl->TimerLoop(); });
  return std::unique_ptr<Session>(new Session(impl));
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  Close();
  // The writer closes the connection on its way out, which ends the reader.
  impl_->writer.join();
  impl_->reader.join();
  impl_->timer.join();
}

base::Result<base::net::ConnPtr> Session::Open() {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) return impl_->SessionError();
  if (impl_->next_id > 0xFFFFFFF0u) return base::Error("tunnel stream ids exhausted");
  uint32_t id = impl_->next_id;
  impl_->next_id += 2;
  auto s = impl_->NewStream(id, true);
  impl_->Control(Frame(kWindow, kSyn, id, 0));
  return base::net::ConnPtr(new StreamConn(impl_, std::move(s)));
}

base::Result<base::net::ConnPtr> Session::Accept() {
  std::unique_lock l(impl_->mu);
  impl_->accept_cv.wait(l, [&] { return impl_->closed || !impl_->accept_q.empty(); });
  if (impl_->closed) return impl_->SessionError();
  auto s = std::move(impl_->accept_q.front());
  impl_->accept_q.pop_front();
  return base::net::ConnPtr(new StreamConn(impl_, std::move(s)));
}

void Session::Close() { impl_->Shutdown(Error("tunnel session closed")); }

bool Session::IsClosed() const {
  // Set with closed, in the same hold of the mutex: asked on every request, it takes no lock.
  return impl_->stopping.load();
}

void Session::Wait() const {
  std::unique_lock l(impl_->mu);
  impl_->done_cv.wait(l, [&] { return impl_->closed; });
}

std::optional<base::Error> Session::Err() const {
  std::lock_guard l(impl_->mu);
  return impl_->err;
}

size_t Session::NumStreams() const {
  std::lock_guard l(impl_->mu);
  return impl_->streams.size();
}

uint64_t Session::Buffered() const {
  std::lock_guard l(impl_->mu);
  return impl_->buffered_total;
}

uint64_t Session::Queued() const {
  std::lock_guard l(impl_->mu);
  return impl_->queued_total;
}

uint64_t Session::Kept() const {
  std::lock_guard l(impl_->spare_mu);
  return impl_->spare_bytes;
}

}  // namespace kavrin::tunnel::mux
