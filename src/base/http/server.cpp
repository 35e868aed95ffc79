// The HTTP/1.1 server: Beast's parser for requests, our own framing for replies (fixed length
// when the handler finished within the buffer, chunked otherwise).
//
// Connections that wait for their next request sit in epoll sets, not in a thread each: one set
// per thread of a small pool, each connection in one set from its accept to its end. A set's
// thread takes many ready connections per wait and serves their requests one after the other
// with the blocking handler interface. Plain TCP connections stay registered edge-triggered, so
// nothing is re-armed between requests; the others (TLS) are armed for one event at a time.
// Handlers may block for long (streams, websockets): a monitor gives the set of a thread whose
// handler blocks, with the ready connections it took and had not served yet, to another thread;
// a handler that knows it will wait gives its set away itself first (WillWait). A reply that
// waits parked (a relay waiting for another server) holds no thread at all: its connection and
// request wait in the park watch, a thread with an epoll set of the descriptors they wait for,
// and go to a set's thread as a task once that descriptor turns ready, their time passes or their
// context ends. Threads without a set leave after a while without work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/cpus.h"
#include "base/http/beast_stream.h"
#include "base/http/http.h"
#include "base/net/file_reads.h"
#include "base/text.h"

namespace base::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::ConnStream;

namespace {

constexpr size_t kWriteBuffer = 16 << 10;
// File bytes go out in pieces of this size at most, each under a fresh write deadline; those
// that cannot go straight from the file pass through a buffer of kFileBuffer, one per connection.
constexpr int64_t kFilePiece = 1 << 20;
constexpr size_t kFileBuffer = 64 << 10;
// The most a connection's read buffer keeps while it waits for its next request.
constexpr size_t kRestingBuffer = 16 << 10;

// A request body of up to this many bytes (with a Content-Length, and no "Expect: 100-continue")
// is read before its handler runs, while its connection (plain TCP, or TLS) waits in the pool's
// set like an idle one: a client that sends it slowly holds no thread. It
// has to keep up min_body_rate as a streamed body does and never pause longer than
// body_read_timeout, or it gets "408 Request Timeout". The JSON bodies of an API are far below
// it; uploads above it are read by their handlers.
constexpr int64_t kReadAheadBody = 64 << 10;
// Handlers that wait at once for request body bytes that have not arrived yet (the bodies not
// read ahead: larger, chunked, or announced with "Expect: 100-continue"): in all, and
// from one client address. A body read beyond either gets "503 Service Unavailable" and its
// connection is closed, so slow bodies cannot take every thread. A household uploads a few
// files at once.
constexpr int kMaxBodyReaders = 256;
constexpr int kMaxBodyReadersPerClient = 16;
// Of those, bodies from one network (when they carry no credential the server knows) at most,
// and the slots only requests with such a credential may take, when the server can tell them.
constexpr int kMaxBodyReadersPerNetwork = 64;
constexpr int kBodyReadersKept = 32;
// The connection cap of a loopback address when the options leave it at 0: higher than that of
// other addresses, as a reverse proxy, the local workers and tools all share one, yet a cap all
// the same, so that a program on this machine cannot fill the server for everybody else.
constexpr int kDefaultLoopbackCap = 512;

// Header fields a request may have: far above what browsers and the proxies in front of them
// send (a few dozen), and a bound on the work a header does. More get "431".
constexpr size_t kMaxHeaderFields = 100;

// What a request's header holds that RFC 9112 lets a server refuse, read as its bytes come (its
// request line, fields and the empty line, possibly with bytes after it): a field line folded
// onto the one before it (obs-fold: a line that starts with a space or a tab) makes fault 400,
// more than kMaxHeaderFields fields make it 431.
struct HeaderScan {
  size_t fields = 0;
  bool line_start = false;  // the last byte ended a line
  bool ended = false;       // the empty line came
  int fault = 0;

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (ended || fault != 0) return;
      if (line_start) {
        line_start = false;
        if (c == '\r' || c == '\n') {
          ended = true;
          return;
        }
        if (c == ' ' || c == '\t') {
          fault = 400;
          return;
        }
        if (++fields > kMaxHeaderFields) {
          fault = 431;
          return;
        }
      }
      line_start = c == '\n';
    }
  }
};

// Reads through a stream and keeps a copy of what it read: the bytes of a header that a parser
// reads off the wire.
template <class Stream>
struct Recording {
  Stream& s;
  std::string& seen;
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    size_t n = s.read_some(buffers, ec);
    size_t left = n;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      size_t take = std::min(left, b.size());
      seen.append(static_cast<const char*>(b.data()), take);
      left -= take;
    }
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

// A body would wait while the cap of waiting bodies is reached.
const Sentinel ErrBodyReadersBusy{"http: too many request bodies waiting"};

std::string DateNow() {
  // The Date header changes once a second; keep the text per second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool BodylessStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

// Whether the request's Transfer-Encoding (if any) frames its body in a way this server reads:
// only "chunked" alone, on HTTP/1.1. Anything else leaves the end of the body unknown, and
// guessing it (no body, or Content-Length) lets a body smuggle a request past whatever stands in
// front of the server.
bool UsableFraming(const Header& h, unsigned version) {
  auto values = h.Values("Transfer-Encoding");
  if (values.empty()) return true;
  if (version < 11 || values.size() != 1) return false;
  return text::EqualFoldASCII(text::TrimSpace(values.front()), "chunked");
}

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Who a waiting body counts against: its client address and network (empty for a stream inside
// a tunnel, which counts in all only), and whether its request carries a credential the server
// knows (asked once, when a slot is first needed).
struct BodyClient {
  std::string address;
  std::string network;
  std::function<bool()> known;
};

// The handlers waiting at once for body bytes that have not arrived, in all, per client address
// and per network. Requests without a known credential leave `kept` slots of the total free for
// those with one, and from one network take per_network at most.
class BodyReaderSlots {
 public:
  BodyReaderSlots(int total, int per_client, int per_network, int kept)
      : total_(total), per_client_(per_client), per_network_(per_network), kept_(kept) {}
  // Takes a slot; known says whether the request carries a known credential (nullopt: not asked
  // yet; it is asked only when the answer matters).
  bool Take(const BodyClient& c, std::optional<bool>& known) {
    std::lock_guard l(mu_);
    if (total_ > 0 && waiting_ >= total_) return false;
    bool stranger_full = kept_ > 0 && total_ > 0 && waiting_ >= total_ - kept_;
    bool network_full = false;
    if (!c.network.empty() && per_network_ > 0) {
      auto it = by_network_.find(c.network);
      network_full = it != by_network_.end() && it->second >= per_network_;
    }
    if (stranger_full || network_full) {
      if (!known) known = c.known && c.known();
      if (!*known) return false;
    }
    if (!c.address.empty() && per_client_ > 0) {
      int& n = by_client_[c.address];
      if (n >= per_client_) {
        if (n == 0) by_client_.erase(c.address);
        return false;
      }
      n++;
    }
    if (!c.network.empty()) by_network_[c.network]++;
    waiting_++;
    return true;
  }
  void Give(const BodyClient& c) {
    std::lock_guard l(mu_);
    waiting_--;
    auto drop = [](std::unordered_map<std::string, int>& m, const std::string& k) {
      if (auto it = m.find(k); it != m.end() && --it->second <= 0) m.erase(it);
    };
    if (!c.address.empty() && per_client_ > 0) drop(by_client_, c.address);
    if (!c.network.empty()) drop(by_network_, c.network);
  }

 private:
  std::mutex mu_;
  int total_, per_client_, per_network_, kept_;
  int waiting_ = 0;
  std::unordered_map<std::string, int> by_client_;
  std::unordered_map<std::string, int> by_network_;
};

// Reads a request body through the parser. Every read has a deadline, so a client that stops
// sending cannot hold the connection; a body the parser refuses (bad chunk framing, a trailer
// field too large to keep) ends the body with an error and marks the request as malformed.
//
// A client that sends, but too slowly, cannot hold it either. From the handler's first read, a
// body read whole into memory has to arrive within whole_body_timeout. Any other body keeps a
// credit of time that starts at min_body_window, is spent while a read waits for the client (not
// while the handler does something else), grows by 1/min_body_rate s for each byte and never
// exceeds min_body_window. Both become the read's deadline when they come first, and passing
// them ends the body as too slow (a 408).
class BodyReader : public Reader {
 public:
  BodyReader(RequestParser& p, ConnStream& s, beast::flat_buffer& b, bool expect_continue,
             const ServerOptions& opts, BodyReaderSlots* slots, BodyClient client,
             std::function<void()> on_done)
      : p_(p),
        s_(s),
        b_(b),
        limit_(opts.max_body_bytes),
        expect_(expect_continue),
        opts_(opts),
        slots_(slots),
        client_(std::move(client)),
        on_done_(std::move(on_done)) {
    if (p_.is_done()) Done();
  }

  void ReadingWhole() override {
    whole_ = true;
    if (started_) Pace(*started_);
  }

  Result<size_t> Read(std::span<char> out) override {
    if (done_) return ErrEOF.ToError();
    if (failed_) return *failed_;
    if (out.empty()) return 0;
    if (!started_) {
      started_ = Clock::now();
      Pace(*started_);
    }
    if (expect_) {
      // A body that would have to wait is refused before the client is told to send it.
      if (slots_ != nullptr && b_.size() == 0) {
        if (!slots_->Take(client_, known_)) {
          busy_ = true;
          return Fail(ErrBodyReadersBusy.ToError());
        }
        slots_->Give(client_);
      }
      expect_ = false;
      s_.Conn()->SetWriteDeadline(Clock::now() + opts_.write_timeout);
      if (auto st = s_.Conn()->Write("HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
    }
    for (;;) {
      if (p_.is_done()) {
        Done();
        return ErrEOF.ToError();
      }
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      Time now = Clock::now();
      Time deadline = now + opts_.body_read_timeout;
      std::optional<Time> pace = pace_deadline_;
      if (credit_) pace = now + *credit_;
      if (hard_deadline_) {
        deadline = std::min(deadline, *hard_deadline_);
      } else if (pace) {
        deadline = std::min(deadline, *pace);
      }
      s_.Conn()->SetReadDeadline(deadline);
      // A read that may wait for the client holds one of the bounded slots of such waits: one
      // with nothing buffered, or any read of a chunked body (a part of a chunk's framing in
      // the buffer gives the parser nothing). A drain holds none: it ends within its own short
      // deadline.
      bool wait = slots_ != nullptr && !hard_deadline_ && (b_.size() == 0 || p_.chunked());
      if (wait && !slots_->Take(client_, known_)) {
        s_.Conn()->SetReadDeadline(std::nullopt);
        busy_ = true;
        return Fail(ErrBodyReadersBusy.ToError());
      }
      beast::error_code ec;
      try {
        bhttp::read_some(s_, b_, p_, ec);
      } catch (const std::length_error&) {
        if (wait) slots_->Give(client_);
        return Malformed("http: request trailer field too large");
      } catch (const std::exception& e) {
        if (wait) slots_->Give(client_);
        return Malformed(fmt::format("http: malformed request body: {}", e.what()));
      }
      if (wait) slots_->Give(client_);
      s_.Conn()->SetReadDeadline(std::nullopt);
      Time after = Clock::now();
      if (credit_ && !hard_deadline_) *credit_ -= after - now;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (s_.LastError() && Is(*s_.LastError(), net::ErrTimeout) && !hard_deadline_ && pace &&
            after >= *pace) {
          too_slow_ = true;
          return Fail(ErrBodyTooSlow.ToError());
        }
        if (s_.LastError() && !Is(*s_.LastError(), ErrEOF)) return Fail(*s_.LastError());
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
            ec != bhttp::error::partial_message) {
          return Malformed(fmt::format("http: malformed request body: {}", ec.message()));
        }
        return Fail(Error("unexpected EOF"));
      }
      size_t n = out.size() - p_.get().body().size;
      if (n == 0) continue;
      total_ += static_cast<int64_t>(n);
      if (credit_) {
        auto earned = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
            static_cast<double>(n) / static_cast<double>(opts_.min_body_rate)));
        credit_ = std::min(*credit_ + earned, opts_.min_body_window);
      }
      if (limit_ >= 0 && total_ > limit_) return Fail(ErrBodyTooLarge.ToError());
      if (p_.is_done()) Done();
      return n;
    }
  }

  bool Finished() const { return done_; }
  bool Failed() const { return failed_.has_value(); }
  // The client sent the body too slowly: the reply is a 408.
  bool TooSlow() const { return too_slow_; }
  // The client sent a body that breaks the protocol: the reply is a 400.
  bool Malformed() const { return malformed_; }
  // The body would have waited while the cap of waiting bodies was reached: the reply is a 503.
  bool Busy() const { return busy_; }
  // Reads and drops what is left, up to max bytes and until the deadline; true when the body
  // ended.
  bool Drain(int64_t max, Time deadline) {
    if (done_) return true;
    if (failed_ || expect_) return false;
    char buf[16 << 10];
    int64_t dropped = 0;
    int64_t saved = limit_;
    limit_ = -1;
    hard_deadline_ = deadline;
    while (dropped <= max) {
      auto n = Read(buf);
      if (!n) break;
      dropped += static_cast<int64_t>(*n);
    }
    hard_deadline_.reset();
    limit_ = saved;
    return done_;
  }

 private:
  Error Fail(Error e) {
    failed_ = e;
    return e;
  }
  Error Malformed(std::string msg) {
    s_.Conn()->SetReadDeadline(std::nullopt);
    malformed_ = true;
    return Fail(Error(std::move(msg)));
  }
  void Done() {
    if (done_) return;
    done_ = true;
    if (on_done_) on_done_();
  }
  // Sets what the body's pace calls for, reading since `start`: a deadline for a body read
  // whole, a credit for others.
  void Pace(Time start) {
    pace_deadline_.reset();
    credit_.reset();
    if (whole_) {
      if (opts_.whole_body_timeout > Duration::zero()) {
        pace_deadline_ = start + opts_.whole_body_timeout;
      }
    } else if (opts_.min_body_rate > 0 && opts_.min_body_window > Duration::zero()) {
      credit_ = opts_.min_body_window;
    }
  }

  RequestParser& p_;
  ConnStream& s_;
  beast::flat_buffer& b_;
  int64_t limit_;
  bool expect_;
  const ServerOptions& opts_;
  BodyReaderSlots* slots_;
  BodyClient client_;
  std::optional<bool> known_;
  bool busy_ = false;
  // While draining: the drain's own deadline, in place of the pace's.
  std::optional<Time> hard_deadline_;
  std::function<void()> on_done_;
  bool done_ = false;
  bool malformed_ = false;
  bool too_slow_ = false;
  // Read whole into memory (ReadingWhole), when the handler began to read, and what the body's
  // pace calls for: a deadline (read whole) or the time the client may still take (others).
  bool whole_ = false;
  std::optional<Time> started_;
  std::optional<Time> pace_deadline_;
  std::optional<Duration> credit_;
  std::optional<Error> failed_;
  int64_t total_ = 0;
};

// One thread per server notices clients that go away while their handlers run: it waits with
// epoll on the connections whose handlers asked for their context, each registered for the one
// request and armed for a single event. Nothing is read here; callbacks decide what a readable
// connection means.
class GoneWatch {
 public:
  GoneWatch() = default;
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;
  ~GoneWatch() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Calls fn once, on the watch thread, when fd turns readable, hangs up or fails. Returns the
  // registration's id, or 0 when the descriptor cannot be watched.
  uint64_t Add(int fd, std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (stop_ || !StartLocked()) return 0;
    uint64_t id = next_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    entries_.emplace(id, Entry{fd, std::move(fn)});
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      entries_.erase(id);
      return 0;
    }
    return id;
  }

  // Forgets a registration; once this returns its callback is not running and never runs.
  void Remove(uint64_t id) {
    std::unique_lock l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    cv_.wait(l, [&] { return running_ != id; });
    entries_.erase(id);
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> fn;
    bool fired = false;
  };

  bool StartLocked() {
    if (thread_.joinable()) return true;
    if (failed_) return false;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (ep_ < 0 || wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      failed_ = true;
      return false;
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        std::function<void()> fn;
        {
          std::lock_guard l(mu_);
          if (stop_) return;
          if (id == 0) continue;
          auto it = entries_.find(id);
          if (it == entries_.end() || it->second.fired) continue;
          it->second.fired = true;
          fn = std::move(it->second.fn);
          running_ = id;
        }
        fn();
        {
          std::lock_guard l(mu_);
          running_ = 0;
        }
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;
  bool stop_ = false;
  bool failed_ = false;
  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

struct ConnEntry {
  net::Conn* conn = nullptr;
  // Set by the thread serving the connection without the server's lock, read by Shutdown under it.
  std::atomic<bool> idle{true};
  // While the connection waits in the pool's set for its next request: when it is closed for
  // waiting too long (nanoseconds of Clock), 0 otherwise. Whoever takes it back to 0 first, the
  // thread that serves the connection or the sweep that closes it, decides.
  std::atomic<int64_t> parked_until{0};
  // Set while it waits in the set for the rest of a request body read ahead: one closed for
  // waiting too long gets a 408 first.
  std::atomic<bool> collecting{false};
  // Under the server's lock: let in on the kept room and not yet shown a known credential.
  bool kept_waiting = false;
  // A request's header came in whole on it at least once; part of the next one waits with it.
  std::atomic<bool> served{false};
  std::atomic<bool> partial{false};
};

struct LiveConn;

// A thread of the pool.
struct PoolWorker {
  // When the thread took the work it is busy with (nanoseconds of Clock); 0 while it waits.
  std::atomic<int64_t> busy_since{0};
  std::thread thread;
  struct PoolSet* set = nullptr;  // under the pool's lock: the set it serves; none while spare
  bool spare = false;             // under the pool's lock: waiting for a set to take over
  // Wakes the thread while it is spare (with the pool's lock): a set for it, or the pool stops.
  std::condition_variable wake;
};

// A connection that a handler took over, while that handler runs: a server being destroyed
// closes it so that the handler ends and its thread can be joined. Once the connection is gone
// or its handler returned, the server leaves it alone.
struct HijackHold {
  std::mutex mu;
  net::Conn* conn = nullptr;  // under mu; null once the connection is destroyed
};

// The connection handed to a handler that takes one over: the connection itself, which tells
// the server when it goes.
class HijackedConn : public net::Conn {
 public:
  HijackedConn(net::ConnPtr c, std::shared_ptr<HijackHold> hold)
      : c_(std::move(c)), hold_(std::move(hold)) {}
  ~HijackedConn() override {
    std::lock_guard l(hold_->mu);
    hold_->conn = nullptr;
  }
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;

  Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  const net::TLSState* TLS() const override { return c_->TLS(); }
  int WatchFd() const override { return c_->WatchFd(); }
  int SocketFd() const override { return c_->SocketFd(); }
  net::PeerState PeekPeer() override { return c_->PeekPeer(); }
  void MarkReadable() override { c_->MarkReadable(); }
  bool CanReadNow() const override { return c_->CanReadNow(); }
  Result<size_t> ReadNow(std::span<char> buf) override { return c_->ReadNow(buf); }
  Status WriteMore(std::string_view data) override { return c_->WriteMore(data); }
  bool CanWriteNow() const override { return c_->CanWriteNow(); }
  Result<size_t> WriteNow(std::string_view data) override { return c_->WriteNow(data); }
  size_t Backlog() const override { return c_->Backlog(); }
  Result<int64_t> SendFile(int fd, int64_t off, int64_t n) override {
    return c_->SendFile(fd, off, n);
  }

 private:
  net::ConnPtr c_;
  std::shared_ptr<HijackHold> hold_;
};

// One epoll set of the pool and the thread serving it. Events carry a connection's slot key;
// the wake descriptor (kWakeKey) is readable while tasks holds connections that no descriptor
// can tell ready (a TLS handshake to run, bytes already taken off the wire).
struct PoolSet {
  static constexpr uint64_t kWakeKey = UINT64_MAX;
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  // The thread that waits on ep, and the ready connections it took and did not serve yet; a
  // thread that finds itself no longer the owner leaves those to the new one.
  PoolWorker* owner = nullptr;  // under mu
  std::vector<uint64_t> batch;  // under mu
  size_t next = 0;              // under mu
  std::deque<LiveConn*> tasks;  // under mu
  // The connections that belong to the set.
  std::atomic<int> conns{0};
  ~PoolSet() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }
};

// Where a registered connection's events lead. A slot's word holds a generation, bumped each
// time the slot is given up, and a state: an event whose generation is not the slot's is old and
// dropped; one that finds the connection idle takes it (kIdle to kServing); one that finds it
// being served leaves a mark (kDirty) so that whoever serves it looks again before it waits.
struct Slot {
  static constexpr uint64_t kIdle = 0, kServing = 1, kDirty = 2, kFree = 3;
  static uint64_t Word(uint32_t gen, uint64_t state) { return uint64_t{gen} << 2 | state; }
  std::atomic<uint64_t> word{Word(0, kFree)};
  LiveConn* conn = nullptr;  // set while taken, before the connection is registered
};

// Slots in chunks that never move, so that an event may look at its slot without a lock.
class Slots {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kChunk = 256;
  static constexpr uint32_t kMaxChunks = 1 << 12;

  Slots() : chunks_(new std::atomic<Slot*>[kMaxChunks]) {
    for (uint32_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr);
  }
  ~Slots() {
    for (uint32_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load();
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A free slot for conn, being served (kNone when none is left); its event key is Key(i).
  uint32_t Take(LiveConn* conn) {
    std::lock_guard l(mu_);
    if (free_.empty()) {
      if (used_ == kMaxChunks) return kNone;
      auto* chunk = new Slot[kChunk];
      chunks_[used_].store(chunk, std::memory_order_release);
      for (uint32_t i = kChunk; i > 0; --i) free_.push_back(used_ * kChunk + i - 1);
      used_++;
    }
    uint32_t i = free_.back();
    free_.pop_back();
    Slot& s = *At(i);
    s.conn = conn;
    uint32_t gen = static_cast<uint32_t>(s.word.load() >> 2) + 1;
    s.word.store(Slot::Word(gen, Slot::kServing), std::memory_order_release);
    return i;
  }
  // Gives a slot up, by the one serving its connection: its events are old from now on.
  void Give(uint32_t i) {
    Slot& s = *At(i);
    uint32_t gen = static_cast<uint32_t>(s.word.load() >> 2);
    s.word.store(Slot::Word(gen + 1, Slot::kFree), std::memory_order_release);
    s.conn = nullptr;
    std::lock_guard l(mu_);
    free_.push_back(i);
  }
  Slot* At(uint32_t i) const {
    Slot* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[i % kChunk];
  }
  uint64_t Key(uint32_t i) const {
    return uint64_t{i} << 32 | static_cast<uint32_t>(At(i)->word.load() >> 2);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
  uint32_t used_ = 0;
  std::vector<uint32_t> free_;
};

// A connection and what serving it keeps from one request to the next, owned by the thread that
// serves it or, while it waits for its next request, by its registration in the pool's set.
struct Exchange;
struct LiveConn {
  // Out of line, where the exchange is known.
  explicit LiveConn(net::ConnPtr c);
  ~LiveConn();
  LiveConn(const LiveConn&) = delete;
  LiveConn& operator=(const LiveConn&) = delete;
  net::ConnPtr conn;
  ConnStream stream;
  beast::flat_buffer buf;
  // File bytes that cannot go straight from the file pass through here (made on first use).
  std::unique_ptr<char[]> file_buffer;
  std::string remote;
  // The client address and network it counts against (empty: none), and whether it was let in
  // on the room kept for requests with a known credential (each of its requests must carry one).
  std::string client;
  std::string network;
  bool kept = false;
  uint64_t id = 0;
  ConnEntry* entry = nullptr;  // in Impl::conns, until the connection is forgotten
  bool handshaken = false;
  // The descriptor registered in a set of the pool (-1: none), the set, the connection's slot
  // there (kNoSlot: none), and whether it stays registered edge-triggered.
  int watched_fd = -1;
  PoolSet* set = nullptr;
  uint32_t slot = Slots::kNone;
  bool edge = false;
  // The next request's header must have arrived by then (or, while its body is read ahead, the
  // body's next bytes).
  Time header_deadline;
  // The peer's address and network for the caps of waiting bodies (empty: a stream inside a
  // tunnel, or a proxy's connection).
  std::string peer;
  std::string peer_network;
  // The next request's header while it arrives, before its handler runs, in a connection that
  // waits for the rest in its set.
  std::unique_ptr<RequestParser> heading;
  HeaderScan header_scan;  // of the header `heading` (or the thread) reads
  // A request whose body is read ahead before its handler runs: its parser (holding the
  // header), the body's length, the bytes already counted, and the time the body may still
  // take (the minimum rate's credit) as of `body_at`.
  std::unique_ptr<RequestParser> pending;
  size_t body_need = 0;
  size_t body_have = 0;
  Time body_at{};
  Time body_last{};  // when its last bytes came
  std::optional<Duration> body_credit;
  // The last read of such a body over TLS found nothing: more has to come off the wire.
  bool drained = false;
  // The request being served, from its header to the end of its reply: kept here while the
  // reply waits parked.
  std::unique_ptr<Exchange> exchange;
};

class ParkWatch;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  Context base = Context::Background();
  CancelFunc cancel_base;

  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it on every request.
  std::atomic<bool> shutting_down{false};
  std::set<net::Listener*> listeners;
  std::map<uint64_t, ConnEntry> conns;
  uint64_t next_id = 1;
  int threads = 0;  // connections open
  int max_conns = 0;
  bool refusing = false;  // the cap was reached and not left since
  // Waiting connections were closed for new ones since the count was last below the cap.
  bool making_room = false;
  // Connections open per client address, and whether one was refused since the count was last
  // below its cap.
  struct ClientCount {
    int open = 0;
    bool refusing = false;
  };
  std::unordered_map<std::string, ClientCount> clients;
  // The same per network, with the connections of the network let in on the kept room.
  struct NetworkCount {
    int open = 0;
    int kept = 0;
    bool refusing = false;
  };
  std::unordered_map<std::string, NetworkCount> networks;
  int network_cap = 0;  // <= 0: none
  // Connections kept for requests with a known credential, and those let in on them.
  int kept_cap = 0;
  int kept_open = 0;
  // The connections let in on the kept room that have not shown a known credential yet, oldest
  // first, with their networks: a newcomer that finds the room full closes the oldest of them
  // that waits for its request, so that strangers cannot hold the room with requests that never
  // come.
  std::deque<std::pair<uint64_t, std::string>> kept_waiting;
  std::unique_ptr<BodyReaderSlots> body_readers;
  // Connections taken over by handlers that still run.
  std::set<std::shared_ptr<HijackHold>> hijack_holds;
  GoneWatch watch;

  // The pool: sets of waiting connections, each served by one thread at a time.
  using Worker = PoolWorker;
  std::once_flag pool_once;
  bool pool_ok = false;
  std::vector<std::unique_ptr<PoolSet>> sets;
  std::atomic<size_t> next_set{0};
  Slots slots;
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::list<Worker> workers;  // under pool_mu
  // Threads without a set (under pool_mu), the one that became spare last at the back: it is
  // the first given a set, so that the others, left without one, leave.
  std::deque<Worker*> spares;
  bool pool_stop = false;  // under pool_mu
  // Threads that left, for the monitor (or the server at its end) to join (under pool_mu).
  std::vector<std::thread> finished;
  std::thread monitor;
  std::atomic<bool> stopping{false};
  size_t pool_size = 4;    // sets, each with a thread free to serve it
  size_t max_workers = 0;  // threads at most
  // Where parked replies wait; let go first when the server goes, while the rest is still there.
  std::unique_ptr<ParkWatch> park_watch;
  // Listeners whose sockets wait in every set of the pool (under mu): a set's thread takes the
  // new connections itself, so that a connection and its first request stay on one thread.
  // Event keys carry kListenKey and the index here; entries stay, inactive, once their Serve
  // returned. `busy` counts the threads taking connections from one now.
  static constexpr uint64_t kListenKey = uint64_t{1} << 63;
  struct Listening {
    net::Listener* l = nullptr;
    int fd = -1;
    bool active = true;
    int busy = 0;
  };
  std::vector<std::unique_ptr<Listening>> listening;

  ~Impl();

  void LogError(std::string_view what, const Error& err) {
    if (opts.error_log) opts.error_log(what, err);
  }
  bool ShuttingDown() const { return shutting_down.load(); }

  // The steps of serving one connection.
  bool Enter(LiveConn& lc);
  void Run(std::unique_ptr<LiveConn> lc, bool may_park, bool woken);
  void Finish(std::unique_ptr<LiveConn> lc);
  std::optional<uint64_t> Register(net::Conn* c, ConnEntry** entry);
  void Forget(uint64_t id);
  bool Handshake(net::Conn* c);
  bool ReadHeader(net::Conn* c, ConnStream& stream, beast::flat_buffer& buf, RequestParser& parser,
                  HeaderScan& scan, const std::string& remote);
  enum class Served { kKeep, kClose, kHijacked, kParked };
  Served ServeRequest(LiveConn& lc, std::unique_ptr<RequestParser> parser, bool may_park);
  void Invoke(LiveConn& lc, const std::function<void()>& fn);
  Served Continue(LiveConn& lc);
  Served AfterHandler(LiveConn& lc);
  void ParkExchange(std::unique_ptr<LiveConn> lc);
  bool StartCollecting(LiveConn& lc, std::unique_ptr<RequestParser>& parser);
  int Collected(LiveConn& lc);

  // The pool's steps.
  bool StartPool();
  void StopPool();
  void JoinPool(Duration grace);
  void CloseHijacked();
  void LeaveLocked(Worker* self);
  Worker* SpawnWorkerLocked(PoolSet* set);
  void WorkerLoop(Worker* self);
  void ServeSet(Worker* self, PoolSet* set);
  void HandOff(Worker* self);
  void GiveSetLocked(PoolSet& set, Worker* owner);
  void Dispatch(uint64_t key);
  void AcceptFrom(size_t index, PoolSet* set);
  void UnlistenLocked(Listening& e);
  void Take(net::ConnPtr c, PoolSet* set);
  void Monitor();
  void Sweep();
  enum class Rested { kParked, kServe, kEnd };
  Rested Rest(std::unique_ptr<LiveConn>& lc);
  Rested Park(std::unique_ptr<LiveConn>& lc, int fd);
  int ReadArrived(LiveConn& lc);
  PoolSet* SetOf(LiveConn& lc);
  PoolSet* ChooseSet(PoolSet* own);
  void Unwatch(LiveConn& lc);
  void Queue(std::unique_ptr<LiveConn> lc);

  // Counts a connection in, unless a cap is reached: the server's, or that of its client
  // address (loopback or not) or network. `client` and `network` are emptied when they have no
  // cap. Past the caps for strangers (the server's less the kept room, or its network's) a
  // connection is let in on the kept room while that has space, at most half of it per network:
  // kKept, and each of its requests must carry a known credential.
  enum class Admission { kRefused, kAdmitted, kKept };
  Admission Admit(std::string& client, std::string& network, bool loopback) {
    std::lock_guard l(mu);
    // No room left for strangers: the oldest connection that waits for a request header makes
    // room, so that headers sent slowly from many networks cannot keep a new client out. Only
    // for a newcomer that its own address and network still let in.
    bool made_room = threads >= max_conns - kept_cap &&
                     UnderOwnCapsLocked(client, network, loopback) && EvictWaitingLocked();
    // Full, the kept room too: a stranger that waits there for its first request makes room, as
    // when only the kept room is full, so that strangers from many networks cannot keep a known
    // client out. The network's own when it holds its part of the room.
    if (threads < max_conns - kept_cap) making_room = false;
    bool full = !made_room && threads >= max_conns;
    if (full) {
      std::string own = network_cap > 0 ? network : "";
      auto held = own.empty() ? networks.end() : networks.find(own);
      bool own_part = held != networks.end() && held->second.kept >= std::max(1, kept_cap / 2);
      if (kept_cap <= 0 || !EvictKeptLocked(own_part ? own : "")) {
        if (!refusing) {
          refusing = true;
          LogError("accept", Errorf("{} connections open: refusing more", threads));
        }
        return Admission::kRefused;
      }
    }
    refusing = false;
    int cap = loopback ? opts.max_conns_per_loopback_client : opts.max_conns_per_client;
    if (loopback && cap == 0) cap = kDefaultLoopbackCap;
    if (cap <= 0) client.clear();
    ClientCount* count = nullptr;
    if (!client.empty()) {
      count = &clients[client];
      if (count->open >= cap) {
        if (!count->refusing) {
          count->refusing = true;
          LogError("accept",
                   Errorf("{} connections open from {}: refusing more", count->open, client));
        }
        return Admission::kRefused;
      }
    }
    if (network_cap <= 0) network.clear();
    NetworkCount* net = network.empty() ? nullptr : &networks[network];
    bool kept = full || (!made_room && threads >= max_conns - kept_cap) ||
                (net != nullptr && net->open >= network_cap);
    if (kept && !full &&
        (kept_open >= kept_cap || (net != nullptr && net->kept >= std::max(1, kept_cap / 2))) &&
        !EvictKeptLocked(net != nullptr && kept_open < kept_cap ? network : "")) {
      if (net != nullptr && !net->refusing) {
        net->refusing = true;
        LogError("accept",
                 Errorf("{} connections open from network {}: refusing more", net->open, network));
      }
      if (net != nullptr && net->open == 0) networks.erase(network);
      if (count != nullptr && count->open == 0) clients.erase(client);
      return Admission::kRefused;
    }
    if (count != nullptr) {
      count->refusing = false;
      count->open++;
    }
    if (net != nullptr) {
      net->open++;
      if (kept) {
        net->kept++;
      } else {
        net->refusing = false;
      }
    }
    if (kept) kept_open++;
    threads++;
    return kept ? Admission::kKept : Admission::kAdmitted;
  }

  // Counts a connection out (closed, or taken over by its handler).
  void CountOut(const std::string& client, const std::string& network = {}, bool kept = false) {
    {
      std::lock_guard l(mu);
      threads--;
      if (kept) kept_open--;
      if (!client.empty()) {
        if (auto it = clients.find(client); it != clients.end() && --it->second.open <= 0) {
          clients.erase(it);
        }
      }
      if (!network.empty()) {
        if (auto it = networks.find(network); it != networks.end()) {
          if (kept) it->second.kept--;
          if (--it->second.open <= 0) networks.erase(it);
        }
      }
    }
    cv.notify_all();
  }
  void CountOut(const LiveConn& lc) { CountOut(lc.client, lc.network, lc.kept); }

  // Closes the oldest connection let in on the kept room (of network, unless empty) that waits
  // for its first request in its set; false when none does. It still counts until it is gone.
  bool EvictKeptLocked(const std::string& network) {
    for (auto it = kept_waiting.begin(); it != kept_waiting.end(); ++it) {
      if (!network.empty() && it->second != network) continue;
      auto e = conns.find(it->first);
      if (e == conns.end()) continue;
      int64_t until = e->second.parked_until.load();
      if (until == 0 || !e->second.parked_until.compare_exchange_strong(until, 0)) continue;
      e->second.kept_waiting = false;
      (void)e->second.conn->Close();
      kept_waiting.erase(it);
      return true;
    }
    return false;
  }
  // Whether a newcomer's address and network are below their own caps (the lock held).
  bool UnderOwnCapsLocked(const std::string& client, const std::string& network,
                          bool loopback) const {
    int cap = loopback ? opts.max_conns_per_loopback_client : opts.max_conns_per_client;
    if (loopback && cap == 0) cap = kDefaultLoopbackCap;
    if (cap > 0 && !client.empty()) {
      auto it = clients.find(client);
      if (it != clients.end() && it->second.open >= cap) return false;
    }
    if (network_cap > 0 && !network.empty()) {
      auto it = networks.find(network);
      if (it != networks.end() && it->second.open >= network_cap) return false;
    }
    return true;
  }
  // Closes the oldest connection that waits in a set for a request header it has not finished:
  // one that never sent a whole header first, then one with part of its next header (the lock
  // held). One that waits for its next request with nothing of it leaves its client's room
  // alone. Whether it closed one.
  bool EvictWaitingLocked() {
    for (bool served : {false, true}) {
      for (auto& [id, e] : conns) {
        if (e.collecting.load() || e.served.load() != served) continue;
        if (served && !e.partial.load()) continue;
        int64_t until = e.parked_until.load();
        if (until == 0 || !e.parked_until.compare_exchange_strong(until, 0)) continue;
        KeptShownLocked(id, e);
        (void)e.conn->Close();
        if (!making_room) {
          making_room = true;
          LogError("accept", Errorf("{} connections open: closing the oldest that wait for a "
                                    "request header to take new ones",
                                    threads));
        }
        return true;
      }
    }
    return false;
  }
  // A connection let in on the kept room showed a known credential, or is gone (the lock held).
  void KeptShownLocked(uint64_t id, ConnEntry& e) {
    if (!e.kept_waiting) return;
    e.kept_waiting = false;
    auto it = std::find_if(kept_waiting.begin(), kept_waiting.end(),
                           [&](const auto& w) { return w.first == id; });
    if (it != kept_waiting.end()) kept_waiting.erase(it);
  }

  // Whether an address is that of a proxy in front of the server.
  bool IsProxy(const std::string& host) const;
  // Whether the request carries a credential the server knows.
  bool Known(const Request& r) const { return opts.known_client && opts.known_client(r); }
  int HeaderArrived(LiveConn& lc);
  // Whether the connection can wait for bytes in its set: plain TCP registered edge-triggered,
  // one that can be read without waiting (plain by its first bytes on a port that takes TLS
  // too: its first wait was armed before those decided, and its next one is edge-triggered), or
  // TLS over a socket of its own.
  static bool WaitsInSet(const LiveConn& lc) {
    return lc.edge || lc.conn->CanReadNow() ||
           (lc.conn->TLS() != nullptr && lc.conn->SocketFd() >= 0);
  }
};

namespace {

// Runs a socket write that has no MSG_NOSIGNAL (splice, sendfile) again while interrupted, with
// SIGPIPE held back: a client that went away must not raise it on the process. Gives the call's
// result and its errno.
template <class Call>
std::pair<ssize_t, int> WithoutSigpipe(Call call) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (sigismember(&old_set, SIGPIPE) != 1) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return {r, e};
}

class Writer : public ResponseWriter {
 public:
  Writer(net::Conn* c, bool head, int version, bool keep_alive, Duration write_timeout,
         std::unique_ptr<char[]>* file_buffer)
      : c_(c),
        head_(head),
        version_(version),
        keep_alive_(keep_alive),
        write_timeout_(write_timeout),
        file_buffer_(file_buffer) {}

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status < 200 && status != 101) {
      // Informational replies go out at once and the real reply follows.
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
      for (const auto& [k, v] : header_.Entries()) out += k + ": " + v + "\r\n";
      out += "\r\n";
      (void)Send(out);
      return;
    }
    status_ = status;
    if (status == 101) {
      // An upgrade: send now, no framing.
      SendHead(false);
    }
  }

  Status Write(std::string_view data) override {
    if (failed_) return *failed_;
    if (hijacked_) return ErrHijacked.ToError();
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return Ok();
    written_ += static_cast<int64_t>(data.size());
    if (head_ || BodylessStatus(status_)) return Ok();
    if (!head_sent_) {
      buf_.append(data);
      if (buf_.size() > kWriteBuffer) return SendHead(false);
      return Ok();
    }
    return SendBody(data);
  }

  Status Flush() override {
    if (failed_) return *failed_;
    if (hijacked_) return ErrHijacked.ToError();
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) return SendHead(false);
    return Ok();
  }

  Result<int64_t> WriteFile(int fd, int64_t off, int64_t n) override {
    if (failed_) return *failed_;
    if (hijacked_) return ErrHijacked.ToError();
    if (auto st = Wait(); !st) return st.error();
    if (status_ == 0) WriteHeader(200);
    if (n <= 0) return int64_t{0};
    if (head_ || BodylessStatus(status_)) {
      written_ += n;
      return n;
    }
    if (!head_sent_ && buf_.size() + static_cast<size_t>(n) <= kWriteBuffer) {
      // A short piece joins the header in one write.
      size_t at = buf_.size();
      buf_.resize(at + static_cast<size_t>(n));
      auto got = net::ReadFileAt(fd, {buf_.data() + at, static_cast<size_t>(n)}, off);
      buf_.resize(at + (got ? *got : 0));
      if (got) written_ += static_cast<int64_t>(*got);
      if (!got) return got.error();
      return static_cast<int64_t>(*got);
    }
    if (!head_sent_) {
      // The header leaves with the first file bytes where the connection can take them straight
      // from the file.
      if (auto st = SendHead(false, true); !st) return st.error();
    }
    bool direct = !chunked_;
    int64_t done = 0;
    while (done < n) {
      int64_t piece = std::min(n - done, kFilePiece);
      if (direct) {
        c_->SetWriteDeadline(Clock::now() + write_timeout_);
        auto sent = c_->SendFile(fd, off + done, piece);
        if (sent) {
          written_ += *sent;
          done += *sent;
          if (*sent < piece) break;  // the file ended
          continue;
        }
        if (!Is(sent.error(), net::ErrNoSendFile)) {
          failed_ = sent.error();
          return sent.error();
        }
        direct = false;
      }
      if (!*file_buffer_) file_buffer_->reset(new char[kFileBuffer]);
      size_t want = static_cast<size_t>(std::min<int64_t>(piece, kFileBuffer));
      auto got = net::ReadFileAt(fd, {file_buffer_->get(), want}, off + done);
      if (!got) return got.error();
      if (*got == 0) break;
      if (auto st = SendBody({file_buffer_->get(), *got}); !st) return st.error();
      written_ += static_cast<int64_t>(*got);
      done += static_cast<int64_t>(*got);
    }
    return done;
  }

  int StatusCode() const override { return status_; }
  int64_t Written() const override { return written_; }

  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
    if (!failed_) failed_ = Error("http: reply aborted");
  }

  void SetTrailer(std::string_view name, std::string_view value) override {
    trailer_.Set(name, value);
  }

  net::ConnPtr Hijack(std::string* buffered) override {
    if (!hijack) return nullptr;
    hijacked_ = true;
    return hijack(buffered);
  }

  // Ends the reply; false when the connection cannot carry another request.
  bool Finish() {
    if (hijacked_) return false;
    if (aborted_) {
      // What the client did not take of a reply cut short is dropped.
      unsent_.clear();
      nowait_ = false;
    } else {
      (void)Wait();
    }
    if (aborted_) {
      // A reply that went out in part must not be completed; one that did not go out at all
      // becomes an error reply.
      if (head_sent_) return false;
      Replace("500 Internal Server Error", 500);
    }
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) (void)SendHead(true);
    if (chunked_) (void)Send(LastChunk());
    if (declared_ >= 0 && !head_ && !BodylessStatus(status_) && written_ != declared_) {
      keep_alive_ = false;  // the body did not match its length: the framing is lost
    }
    return keep_alive_ && !failed_;
  }

  // Puts an error reply in place of what the handler wrote, when none of it went out yet.
  void Replace(std::string_view message, int status) {
    if (head_sent_) return;
    failed_.reset();
    header_ = Header();
    buf_.clear();
    status_ = 0;
    written_ = 0;
    aborted_ = false;
    WriteError(*this, message, status);
  }

  bool Park(const ParkOn& on, Continuation cont) override {
    if (!park || hijacked_) return false;
    return park(on, std::move(cont));
  }
  bool Parked() const override { return parked; }
  void AtEnd(std::function<void()> fn) override {
    if (!park) return fn();
    at_end.push_back(std::move(fn));
  }
  void WriteWithoutWaiting() override {
    if (park && c_->CanWriteNow()) nowait_ = true;
  }
  size_t Unsent() const override {
    return unsent_.size() + (nowait_ ? c_->Backlog() + (full_ ? 1 : 0) : 0);
  }

  Result<size_t> WriteSome(std::string_view data) override {
    full_ = false;
    if (!nowait_ || chunked_ || failed_ || hijacked_ || head_ || !head_sent_ || !unsent_.empty() ||
        c_->Backlog() > 0 || BodylessStatus(status_)) {
      if (!head_sent_ && status_ != 0 && !head_ && !BodylessStatus(status_)) {
        // The head goes first; the bytes follow once the client took it.
        if (auto st = Flush(); !st) return st.error();
        if (Unsent() > 0) return size_t{0};
        if (nowait_ && !chunked_) return WriteSome(data);
      }
      if (auto st = Write(data); !st) return st.error();
      return data.size();
    }
    if (data.empty()) return size_t{0};
    auto n = c_->WriteNow(data);
    if (!n) {
      failed_ = n.error();
      return n.error();
    }
    written_ += static_cast<int64_t>(*n);
    full_ = *n < data.size();
    return *n;
  }

  bool CanWriteFromPipe() const override {
    return MayWriteFromPipe() && !chunked_ && !head_ && head_sent_ && !BodylessStatus(status_);
  }
  bool MayWriteFromPipe() const override {
    return nowait_ && !failed_ && !hijacked_ && c_->TLS() == nullptr && c_->SocketFd() >= 0;
  }

  Result<size_t> WriteFromPipe(int fd, size_t n) override {
    full_ = false;
    if (!CanWriteFromPipe()) return Error("http: this reply cannot be written from a pipe");
    if (!unsent_.empty() || c_->Backlog() > 0) {
      full_ = true;
      return size_t{0};
    }
    if (n == 0) return size_t{0};
    int sock = c_->SocketFd();
    auto [r, e] = WithoutSigpipe(
        [&] { return ::splice(fd, nullptr, sock, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); });
    if (r < 0) {
      if (e == EAGAIN || e == EWOULDBLOCK) {
        full_ = true;
        return size_t{0};
      }
      failed_ = Errorf("write: {}", std::strerror(e));
      return *failed_;
    }
    written_ += r;
    full_ = static_cast<size_t>(r) < n;
    return static_cast<size_t>(r);
  }

  Result<size_t> WriteFromFile(int fd, int64_t off, size_t n) override {
    full_ = false;
    if (!CanWriteFromPipe()) return Error("http: this reply cannot be written from a file");
    if (!unsent_.empty() || c_->Backlog() > 0) {
      full_ = true;
      return size_t{0};
    }
    if (n == 0) return size_t{0};
    int sock = c_->SocketFd();
    // The socket does not block: what it cannot take now is left.
    off_t at = static_cast<off_t>(off);
    auto [r, e] = WithoutSigpipe(
        [&] { return ::sendfile(sock, fd, &at, std::min<size_t>(n, size_t{1} << 30)); });
    if (r < 0) {
      if (e == EAGAIN || e == EWOULDBLOCK) {
        full_ = true;
        return size_t{0};
      }
      failed_ = Errorf("sendfile: {}", std::strerror(e));
      return *failed_;
    }
    written_ += r;
    // A short count is a full socket, or the file's end: the next call tells them apart.
    full_ = r > 0 && static_cast<size_t>(r) < n;
    return static_cast<size_t>(r);
  }

  // Sends what the client takes now of what waits (an error ends the reply).
  Status FlushUnsent() {
    full_ = false;
    if (unsent_.empty() && c_->Backlog() == 0) return Ok();
    auto n = c_->WriteNow(unsent_);
    if (!n) {
      failed_ = n.error();
      unsent_.clear();
      return n.error();
    }
    unsent_.erase(0, *n);
    return Ok();
  }
  // A client that took nothing of what waits for a whole write timeout: the reply fails.
  void FailUnsent() {
    failed_ = net::ErrTimeout.ToError();
    unsent_.clear();
    keep_alive_ = false;
  }
  // Writes as a blocking write would, from now on: first what waits (in the connection too).
  Status Wait() {
    bool was = nowait_;
    nowait_ = false;
    if (failed_) return std::unexpected(*failed_);
    if (unsent_.empty()) {
      if (was && c_->Backlog() > 0) return Send("");
      return Ok();
    }
    std::string rest = std::move(unsent_);
    unsent_.clear();
    return Send(rest);
  }

  bool SentAnything() const { return head_sent_; }
  void SetKeepAlive(bool k) { keep_alive_ = keep_alive_ && k; }
  std::function<net::ConnPtr(std::string*)> hijack;
  // Set where the connection may wait in the pool: keeps the continuation of a parked reply.
  std::function<bool(const ParkOn&, Continuation)> park;
  bool parked = false;
  std::vector<std::function<void()>> at_end;

 private:
  // more: bytes from the file follow at once, and the two may leave together.
  Status Send(std::string_view s, bool more = false) {
    if (failed_) return *failed_;
    if (nowait_) {
      // What the client does not take now waits here, behind what waits already.
      if (!unsent_.empty()) {
        unsent_.append(s);
        return FlushUnsent();
      }
      auto n = c_->WriteNow(s);
      if (!n) {
        failed_ = n.error();
        return n.error();
      }
      unsent_.assign(s.substr(*n));
      return Ok();
    }
    // A client that stops taking the reply holds the connection for one write timeout at most.
    c_->SetWriteDeadline(Clock::now() + write_timeout_);
    if (auto st = more ? c_->WriteMore(s) : c_->Write(s); !st) {
      failed_ = st.error();
      return st;
    }
    return Ok();
  }

  Status SendHead(bool final, bool more = false) {
    head_sent_ = true;
    bool bodyless = BodylessStatus(status_);
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      try {
        declared_ = std::stoll(cl);
      } catch (...) {
        header_.Del("Content-Length");
        declared_ = -1;
      }
    }
    if (status_ == 101) {
      // No framing headers on an upgrade.
    } else if (bodyless) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (declared_ >= 0) {
      header_.Del("Transfer-Encoding");
    } else if (final && !head_ && !header_.Has("Trailer")) {
      header_.Set("Content-Length", std::to_string(buf_.size()));
      declared_ = static_cast<int64_t>(buf_.size());
    } else if (final && head_ && written_ > 0) {
      header_.Set("Content-Length", std::to_string(written_));
    } else if (head_) {
      // Nothing known about the length of the body a GET would get.
    } else if (version_ >= 11) {
      header_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keep_alive_ = false;
    }
    std::string out;
    out.reserve(256 + buf_.size());
    out += fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    if (!header_.Has("Date")) out += "Date: " + DateNow() + "\r\n";
    for (const auto& [k, v] : header_.Entries()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (status_ != 101) {
      if (!keep_alive_) {
        out += "Connection: close\r\n";
      } else if (version_ < 11) {
        out += "Connection: keep-alive\r\n";
      }
    }
    out += "\r\n";
    std::string body;
    body.swap(buf_);
    if (!body.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", body.size());
        out += body;
        out += "\r\n";
      } else {
        out += body;
      }
    }
    return Send(out, more && !chunked_);
  }

  // The end of a chunked body with the announced trailer fields. A value cannot break the
  // framing: line breaks and NUL bytes in it become spaces.
  std::string LastChunk() const {
    std::string out = "0\r\n";
    std::string announced = header_.Get("Trailer");
    for (const auto& [k, v] : trailer_.Entries()) {
      bool listed = false;
      size_t start = 0;
      while (start <= announced.size() && !listed) {
        size_t comma = announced.find(',', start);
        if (comma == std::string::npos) comma = announced.size();
        std::string_view name =
            text::TrimSpace(std::string_view(announced).substr(start, comma - start));
        listed = text::EqualFoldASCII(name, k);
        start = comma + 1;
      }
      if (!listed) continue;
      std::string value = v;
      for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      out += k + ": " + value + "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Status SendBody(std::string_view data) {
    if (!chunked_) return Send(data);
    std::string out = fmt::format("{:x}\r\n", data.size());
    if (data.size() < 4096) {
      out.append(data);
      out += "\r\n";
      return Send(out);
    }
    if (auto st = Send(out); !st) return st;
    if (auto st = Send(data); !st) return st;
    return Send("\r\n");
  }

  net::Conn* c_;
  bool head_;
  int version_;
  bool keep_alive_;
  Duration write_timeout_;
  std::unique_ptr<char[]>* file_buffer_;
  Header header_;
  Header trailer_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<Error> failed_;
  // WriteSome left bytes the client did not take: the reply waits for its socket.
  bool full_ = false;
  // Writes send what the client takes at once; the rest waits in unsent_.
  bool nowait_ = false;
  std::string unsent_;
};

// Watches a connection while a handler runs, so that a client that goes away cancels the
// request's context. Connections with a descriptor are watched by the server's GoneWatch and
// nothing is taken off them; only when a readable connection cannot tell data from its end
// without a read (TLS records), or has no descriptor, does a thread of its own read one byte,
// which is kept for the next request.
class Watcher {
 public:
  // cancel ends the request's context; it is set before Start and outlives the watcher.
  Watcher(net::Conn* c, const CancelFunc* cancel, GoneWatch* watch)
      : c_(c), cancel_(cancel), watch_(watch) {}
  ~Watcher() { Stop(); }
  void Start() {
    if (started_) return;
    started_ = true;
    int fd = c_->WatchFd();
    if (fd >= 0 && watch_) {
      id_ = watch_->Add(fd, [this] { OnReadable(); });
      if (id_ != 0) return;
    }
    StartReader();
  }
  // Stops watching; returns the bytes it read.
  std::string Stop() {
    if (id_ != 0) {
      watch_->Remove(id_);
      id_ = 0;
    }
    if (!t_.joinable()) return {};
    stopping_ = true;
    c_->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    t_.join();
    c_->SetReadDeadline(std::nullopt);
    return std::move(got_);
  }
  bool Gone() const { return gone_; }

 private:
  // On the watch thread; Stop waits for it to return.
  void OnReadable() {
    switch (c_->PeekPeer()) {
      case net::PeerState::kGone:
        gone_ = true;
        (*cancel_)();
        return;
      case net::PeerState::kData:
        // The next request is arriving: it stays on the stream for the next read.
        return;
      case net::PeerState::kNothing:
      case net::PeerState::kUnknown:
        StartReader();
        return;
    }
  }

  void StartReader() {
    t_ = std::thread([this] {
      char b[1];
      auto n = c_->Read(b);
      if (n && *n > 0) {
        got_.assign(b, *n);
        return;
      }
      if (stopping_) return;
      gone_ = true;
      (*cancel_)();
    });
  }

  net::Conn* c_;
  const CancelFunc* cancel_;
  GoneWatch* watch_;
  bool started_ = false;
  uint64_t id_ = 0;
  std::thread t_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gone_{false};
  std::string got_;
};

void AppendToBuffer(beast::flat_buffer& b, std::string_view s) {
  if (s.empty()) return;
  auto mb = b.prepare(s.size());
  std::memcpy(mb.data(), s.data(), s.size());
  b.commit(s.size());
}

// A reply that ends the connection, for requests no handler sees; it may wait a second at most
// for a client that takes nothing.
void WriteSimple(net::Conn* c, int status, std::string_view msg,
                 Duration within = std::chrono::seconds(1)) {
  std::string body = std::string(msg) + "\n";
  c->SetWriteDeadline(Clock::now() + within);
  (void)c->Write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body));
}

}  // namespace

// One request from its header to the end of its reply, and what serving it keeps meanwhile: on
// the heap, so that a reply can wait parked while no thread holds it.
struct Exchange {
  Exchange(net::Conn* c, GoneWatch* watch, beast::flat_buffer* b)
      : watcher(c, &cancel, watch), buf(b) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The client is watched once the handler asked for the context, the body was read and nothing
  // of the next request waits in the buffer.
  void MaybeWatch() {
    if (want_watch && body_done && buf->size() == 0) watcher.Start();
  }

  std::unique_ptr<RequestParser> parser;  // the request's header; the body reads through it
  Request req;
  CancelFunc cancel;
  Watcher watcher;
  beast::flat_buffer* buf;
  bool want_watch = false;
  bool body_done = false;
  BodyReader* body = nullptr;  // req.body
  std::unique_ptr<Writer> w;
  std::shared_ptr<HijackHold> hold;
  bool hijacked = false;
  // What a parked reply waits for, where it goes on, and its registration on the context.
  ParkOn on;
  Continuation cont;
  CancelRegistration on_cancel;
  // A wait for the client to take the reply's bytes fails by then.
  Time write_until{};
};

LiveConn::LiveConn(net::ConnPtr c)
    : conn(std::move(c)), stream(conn.get()), remote(conn->RemoteAddr()) {}
LiveConn::~LiveConn() {
  if (set != nullptr) set->conns.fetch_sub(1, std::memory_order_relaxed);
}

// A parked reply's registration as its context's callback knows it: the id once it is parked,
// and whether the context ended before that.
struct ParkTicket {
  std::atomic<uint64_t> id{0};
  std::atomic<bool> canceled{false};
};

// Where parked replies wait: one thread per server with an epoll set of the descriptors they
// wait for (each armed for one event) and their times. A reply leaves it once, when its
// descriptor turns ready, its time passes or it is fired (its context ended), and goes to resume.
class ParkWatch {
 public:
  explicit ParkWatch(std::function<void(LiveConn*)> resume) : resume_(std::move(resume)) {}
  ParkWatch(const ParkWatch&) = delete;
  ParkWatch& operator=(const ParkWatch&) = delete;
  // Replies still parked when the server goes are dropped with their connections.
  ~ParkWatch() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& [id, e] : entries_) delete e.lc;
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Parks lc until fd (-1: none) turns readable (writable: writable), `until` passes or Fire;
  // 0 when it cannot wait here (lc stays the caller's).
  uint64_t Add(int fd, bool writable, std::optional<Time> until, LiveConn* lc) {
    std::lock_guard l(mu_);
    if (stop_ || !StartLocked()) return 0;
    uint64_t id = next_++;
    if (fd >= 0) {
      epoll_event ev{};
      ev.events = (writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
      ev.data.u64 = id;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // A descriptor epoll cannot watch: the reply looks again a moment later.
        fd = -1;
        Time soon = Clock::now() + std::chrono::milliseconds(5);
        until = until ? std::min(*until, soon) : soon;
      }
    }
    entries_.emplace(id, Entry{fd, lc, until});
    if (until) {
      bool first = timers_.empty() || *until < timers_.begin()->first;
      timers_.emplace(*until, id);
      if (first) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    return id;
  }

  // Resumes the reply parked as id now, unless it left already.
  void Fire(uint64_t id) {
    LiveConn* lc = nullptr;
    {
      std::lock_guard l(mu_);
      lc = TakeLocked(id);
    }
    if (lc != nullptr) resume_(lc);
  }

 private:
  struct Entry {
    int fd;
    LiveConn* lc;
    std::optional<Time> until;
  };

  bool StartLocked() {
    if (thread_.joinable()) return true;
    if (failed_) return false;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (ep_ < 0 || wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      failed_ = true;
      return false;
    }
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      failed_ = true;
      return false;
    }
    return true;
  }

  LiveConn* TakeLocked(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    Entry e = it->second;
    entries_.erase(it);
    if (e.fd >= 0) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
    if (e.until) timers_.erase({*e.until, id});
    return e.lc;
  }

  void Loop() {
    epoll_event evs[64];
    std::vector<LiveConn*> ready;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard l(mu_);
        if (stop_) return;
        if (!timers_.empty()) {
          auto left = timers_.begin()->first - Clock::now();
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
        }
      }
      int n = ::epoll_wait(ep_, evs, 64, timeout);
      if (n < 0 && errno != EINTR) return;
      {
        std::lock_guard l(mu_);
        if (stop_) return;
        for (int i = 0; i < n; ++i) {
          uint64_t id = evs[i].data.u64;
          if (id == 0) {
            uint64_t v;
            (void)!::read(wake_, &v, sizeof v);
            continue;
          }
          if (LiveConn* lc = TakeLocked(id)) ready.push_back(lc);
        }
        Time now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          if (LiveConn* lc = TakeLocked(timers_.begin()->second)) ready.push_back(lc);
        }
      }
      for (LiveConn* lc : ready) resume_(lc);
      ready.clear();
    }
  }

  std::function<void(LiveConn*)> resume_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::set<std::pair<Time, uint64_t>> timers_;
  uint64_t next_ = 1;
  bool stop_ = false;
  bool failed_ = false;
  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Counts the connection in; none when the server is shutting down (the connection is closed).
// `entry` points at the connection's entry until it is forgotten.
std::optional<uint64_t> Server::Impl::Register(net::Conn* c, ConnEntry** entry) {
  std::lock_guard l(mu);
  if (shutting_down) {
    (void)c->Close();
    return std::nullopt;
  }
  uint64_t id = next_id++;
  auto& e = conns[id];
  e.conn = c;
  *entry = &e;
  return id;
}

void Server::Impl::Forget(uint64_t id) {
  std::lock_guard l(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  KeptShownLocked(id, it->second);
  conns.erase(it);
}

// TLS connections finish their handshake before the first request; false when it failed.
bool Server::Impl::Handshake(net::Conn* c) {
  auto* tls = dynamic_cast<net::TLSConn*>(c);
  if (tls == nullptr) return true;
  // One that is TLS or plain by its first bytes, whose request is there already: nothing to
  // wait for.
  if (auto* s = dynamic_cast<net::SniffedConn*>(c); s && s->IsTLSNow() == false) return true;
  auto [hctx, hcancel] = WithTimeout(base, opts.read_header_timeout);
  auto st = tls->Handshake(hctx);
  hcancel();
  if (st) return true;
  // A client that left before sending anything is no failure worth a line.
  if (!Is(st.error(), net::ErrEOF)) LogError("tls handshake", st.error());
  return false;
}

// Reads the next request's header; false when the connection is to end, after the reply its
// fault calls for.
bool Server::Impl::ReadHeader(net::Conn* c, ConnStream& stream, beast::flat_buffer& buf,
                              RequestParser& parser, HeaderScan& scan, const std::string& remote) {
  parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
  parser.body_limit(boost::none);
  beast::error_code ec;
  // The header's bytes: those already here and those read now.
  std::string head(static_cast<const char*>(buf.data().data()), buf.size());
  try {
    Recording<ConnStream> recording{stream, head};
    bhttp::read_header(recording, buf, parser, ec);
  } catch (const std::length_error& e) {
    // The parser keeps no field name or value of 64 KiB or more.
    LogError("read request from " + remote, Error(e.what()));
    WriteSimple(c, 431, "431 Request Header Fields Too Large");
    return false;
  } catch (const std::exception& e) {
    LogError("read request from " + remote, Error(e.what()));
    WriteSimple(c, 400, "400 Bad Request");
    return false;
  }
  if (!ec) {
    scan.Feed(head);
    int fault = scan.fault;
    if (fault == 0) return true;
    WriteSimple(c, fault, fault == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
    return false;
  }
  if (ec == bhttp::error::header_limit) {
    WriteSimple(c, 431, "431 Request Header Fields Too Large");
  } else if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::timed_out &&
             ec != boost::asio::error::connection_reset && ec != bhttp::error::partial_message) {
    WriteSimple(c, 400, "400 Bad Request");
  }
  return false;
}

// Serves the request whose header `parser` holds: kKeep when the connection is kept for another
// one, kClose when not, kHijacked when its handler took it over, kParked when the reply waits
// parked (lc.exchange keeps it).
Server::Impl::Served Server::Impl::ServeRequest(LiveConn& lc,
                                                std::unique_ptr<RequestParser> parser_ptr,
                                                bool may_park) {
  net::Conn* c = lc.conn.get();
  ConnStream& stream = lc.stream;
  beast::flat_buffer& buf = lc.buf;
  RequestParser& parser = *parser_ptr;
  auto& msg = parser.get();
  if (lc.entry != nullptr) lc.entry->served.store(true);
  lc.exchange = std::make_unique<Exchange>(c, &watch, &buf);
  Exchange& ex = *lc.exchange;
  Request& req = ex.req;
  auto refuse = [&](std::string_view text) {
    WriteSimple(c, 400, text);
    lc.exchange.reset();
    return Served::kClose;
  };
  req.method = std::string(msg.method_string());
  std::string target(msg.target());
  auto u = ParseURL(target);
  if (!u || (!u->scheme.empty() && u->scheme != "http" && u->scheme != "https")) {
    return refuse("400 Bad Request");
  }
  req.url = std::move(*u);
  req.url.scheme.clear();
  req.url.host.clear();
  req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = std::string(msg[bhttp::field::host]);
  if (msg.version() >= 11 && req.host.empty()) {
    return refuse("400 Bad Request: missing required Host header");
  }
  if (msg.count(bhttp::field::host) > 1) {
    // Which one names the site is unclear, and whatever stands in front may have read the other.
    return refuse("400 Bad Request: more than one Host header");
  }
  if (!UsableFraming(req.header, msg.version())) {
    // Where the body ends is unknown, so whatever follows cannot be read as a request.
    return refuse("400 Bad Request: unsupported transfer encoding");
  }
  if (auto cl = parser.content_length())
    req.content_length = static_cast<int64_t>(*cl);
  else if (!parser.chunked())
    req.content_length = 0;
  req.remote_addr = lc.remote;
  req.tls = c->TLS();
  if (lc.kept) {
    // Let in on the room kept for known clients only.
    if (!Known(req)) {
      WriteSimple(c, 503, "503 Service Unavailable: too many connections");
      lc.exchange.reset();
      return Served::kClose;
    }
    std::lock_guard l(mu);
    KeptShownLocked(lc.id, *lc.entry);
  }
  bool expect = text::EqualFoldASCII(req.header.Get("Expect"), "100-continue") &&
                msg.version() >= 11 && !parser.is_done();

  // The request's context is made when a handler first asks for it: most never do, and making
  // one ties it to the server's own context.
  BodyClient who{lc.peer, lc.peer_network, [this, &req] { return Known(req); }};
  auto body = std::make_unique<BodyReader>(parser, stream, buf, expect, opts, body_readers.get(),
                                           std::move(who), [&ex] {
                                             ex.body_done = true;
                                             ex.MaybeWatch();
                                           });
  ex.body = body.get();
  req.body = std::move(body);
  req.on_context_use = [this, &ex] {
    auto [rctx, rcancel] = WithCancel(base);
    ex.cancel = std::move(rcancel);
    ex.req.SetContext(std::move(rctx));
    ex.want_watch = true;
    ex.MaybeWatch();
  };

  ex.w = std::make_unique<Writer>(c, req.method == "HEAD", msg.version(), msg.keep_alive(),
                                  opts.write_timeout, &lc.file_buffer);
  ex.parser = std::move(parser_ptr);
  Writer& w = *ex.w;
  w.hijack = [this, c, &lc, &ex](std::string* buffered) -> net::ConnPtr {
    std::string extra = ex.watcher.Stop();
    if (buffered) {
      buffered->assign(static_cast<const char*>(lc.buf.data().data()), lc.buf.size());
      buffered->append(extra);
    }
    ex.hijacked = true;
    // The new owner sets deadlines of its own, and waits for the connection its own way.
    c->SetDeadline(std::nullopt);
    Unwatch(lc);
    Forget(lc.id);
    ex.hold = std::make_shared<HijackHold>();
    ex.hold->conn = c;
    {
      std::lock_guard l(mu);
      hijack_holds.insert(ex.hold);
    }
    return std::make_unique<HijackedConn>(std::move(lc.conn), ex.hold);
  };
  if (may_park) {
    w.park = [this, &ex](const ParkOn& on, Continuation cont) {
      if (!cont) return false;
      // A parked reply waits on its context too: one whose client leaves is resumed to end. One
      // waiting for the client to take its bytes hears of that from the client's socket itself
      // (it turns ready with its error): its context is not made for the wait.
      if (!on.client_writable) (void)ex.req.Ctx();
      ex.on = on;
      ex.cont = std::move(cont);
      if (on.client_writable) ex.write_until = Clock::now() + opts.write_timeout;
      ex.w->parked = true;
      return true;
    };
  }
  Invoke(lc, [&] { handler(w, req); });
  return AfterHandler(lc);
}

// Runs a handler or a continuation of the exchange; one that throws ends its reply as failed.
void Server::Impl::Invoke(LiveConn& lc, const std::function<void()>& fn) {
  Exchange& ex = *lc.exchange;
  auto failed = [&](const Error& err) {
    LogError("panic serving " + lc.remote, err);
    if (!ex.hijacked) {
      ex.w->parked = false;
      ex.cont = nullptr;
      ex.w->Abort();
    }
  };
  try {
    fn();
  } catch (const std::exception& e) {
    failed(Error(e.what()));
  } catch (...) {
    failed(Error("unknown exception"));
  }
}

// Goes on with a parked reply once what it waited for happened: a reply waiting for the client
// to take its bytes sends what it can and waits again while bytes are left and the client took
// some within the write timeout; otherwise the continuation runs.
Server::Impl::Served Server::Impl::Continue(LiveConn& lc) {
  Exchange& ex = *lc.exchange;
  ex.on_cancel.Release();
  Writer& w = *ex.w;
  w.parked = false;
  if (ex.on.client_writable && w.Unsent() > 0) {
    size_t before = w.Unsent();
    (void)w.FlushUnsent();
    if (w.Unsent() > 0 && !(ex.req.ContextMade() && ex.req.Ctx().Done())) {
      Time now = Clock::now();
      if (w.Unsent() < before) ex.write_until = now + opts.write_timeout;
      if (now < ex.write_until) {
        w.parked = true;
        return Served::kParked;
      }
      w.FailUnsent();
    }
  }
  Continuation cont = std::move(ex.cont);
  ex.cont = nullptr;
  if (cont) Invoke(lc, [&] { cont(w, ex.req); });
  return AfterHandler(lc);
}

// What follows a handler or continuation that returned: the reply ends unless it was parked.
Server::Impl::Served Server::Impl::AfterHandler(LiveConn& lc) {
  Exchange& ex = *lc.exchange;
  Writer& w = *ex.w;
  if (ex.hijacked) {
    if (ex.hold) {
      std::lock_guard l(mu);
      hijack_holds.erase(ex.hold);
    }
    ex.cancel();
    lc.exchange.reset();
    return Served::kHijacked;
  }
  if (w.parked) return Served::kParked;
  std::string extra = ex.watcher.Stop();
  // The drain below ends the body: that must not start the watcher again, or it would take a
  // byte of the next request off the connection.
  ex.want_watch = false;
  AppendToBuffer(lc.buf, extra);
  if (ex.watcher.Gone()) w.SetKeepAlive(false);
  if (ShuttingDown()) w.SetKeepAlive(false);
  BodyReader* body = ex.body;
  // Whatever the handler left of the body must go before the next request.
  if (!body->Finished() && !body->Drain(256 << 10, Clock::now() + opts.drain_timeout)) {
    w.SetKeepAlive(false);
  }
  if (body->Malformed()) {
    w.Replace("400 Bad Request", 400);
    w.SetKeepAlive(false);
  } else if (body->TooSlow()) {
    w.Replace("408 Request Timeout", 408);
    w.SetKeepAlive(false);
  } else if (body->Busy()) {
    w.Replace("503 Service Unavailable: too many request bodies waiting", 503);
    w.SetKeepAlive(false);
  }
  bool keep = w.Finish();
  ex.cancel();
  std::vector<std::function<void()>> at_end = std::move(w.at_end);
  w.at_end.clear();
  for (auto& fn : at_end) fn();
  ex.req.body.reset();
  lc.exchange.reset();
  return keep ? Served::kKeep : Served::kClose;
}

// Lets a parked reply wait without a thread: in the park watch until its descriptor turns
// ready, its time passes or its context ends; then a pool thread goes on with it.
void Server::Impl::ParkExchange(std::unique_ptr<LiveConn> lc) {
  Exchange& ex = *lc->exchange;
  int fd = ex.on.fd;
  bool writable = false;
  std::optional<Time> until = ex.on.until;
  if (ex.on.client_writable) {
    fd = ex.w->Unsent() > 0 ? lc->conn->SocketFd() : -1;
    writable = true;
    until = until ? std::min(*until, ex.write_until) : ex.write_until;
    if (fd < 0) return Queue(std::move(lc));
  }
  auto ticket = std::make_shared<ParkTicket>();
  if (ex.req.ContextMade()) {
    ex.on_cancel = ex.req.Ctx().OnCancel([this, ticket] {
      ticket->canceled.store(true);
      if (uint64_t id = ticket->id.load(); id != 0) park_watch->Fire(id);
    });
  }
  LiveConn* p = lc.release();
  // From here on another thread may go on with the connection.
  uint64_t id = park_watch->Add(fd, writable, until, p);
  if (id == 0) return Queue(std::unique_ptr<LiveConn>(p));
  ticket->id.store(id);
  if (ticket->canceled.load()) park_watch->Fire(id);
}

// Registers an admitted connection; false when the server is shutting down (the connection is
// closed and counted out).
bool Server::Impl::Enter(LiveConn& lc) {
  auto id = Register(lc.conn.get(), &lc.entry);
  if (!id) {
    CountOut(lc);
    return false;
  }
  lc.id = *id;
  if (lc.kept) {
    std::lock_guard l(mu);
    lc.entry->kept_waiting = true;
    kept_waiting.emplace_back(lc.id, lc.network);
  }
  Duration wait = opts.read_header_timeout;
  // One that is TLS or plain by its first bytes waits for those no longer than it says.
  if (auto* s = dynamic_cast<net::SniffedConn*>(lc.conn.get())) {
    wait = std::min(wait, s->FirstByteTimeout());
  }
  lc.header_deadline = Clock::now() + wait;
  return true;
}

// Serves the connection's requests. With may_park, a connection that waits for its next request
// goes back to its set and this returns; woken says that its descriptor turned readable (for one
// registered edge-triggered: that bytes may have arrived).
void Server::Impl::Run(std::unique_ptr<LiveConn> lc, bool may_park, bool woken) {
  net::Conn* c = lc->conn.get();
  if (woken) c->MarkReadable();
  bool arrived = woken && lc->edge;
  if (!lc->handshaken) {
    lc->handshaken = true;
    if (!Handshake(c)) return Finish(std::move(lc));
    // A TLS handshake took the bytes that made the descriptor ready; the request may follow.
    if (c->TLS() != nullptr) woken = false;
  }
  for (;;) {
    Served served = Served::kKeep;
    if (lc->exchange) {
      // A parked reply goes on.
      served = Continue(*lc);
    } else {
      // A request whose body is being read ahead counts as active, as it would in its handler:
      // a shutdown lets it finish within its grace.
      lc->entry->idle.store(lc->pending == nullptr);
      if (ShuttingDown() && !lc->pending) break;
      bool rest = may_park && !woken && lc->buf.size() == 0;
      if (arrived) {
        arrived = false;
        int got = ReadArrived(*lc);
        if (got < 0) break;
        // Nothing after all: the bytes that raised the event were read with an earlier request.
        rest = got == 0;
      }
      // Read here without a thread waiting for it: once all of it arrived the handler runs;
      // until then the connection waits in its set.
      bool cannot_wait = false;
      if (lc->pending || lc->heading) {
        // A body read ahead, or a header arriving. Over TLS what arrived is read here, without
        // waiting.
        if (!lc->edge) {
          int got = ReadArrived(*lc);
          if (got < 0) break;
          lc->drained = got == 0;
        }
        int state = lc->pending ? Collected(*lc) : HeaderArrived(*lc);
        if (state < 0) {
          if (lc->pending) WriteSimple(c, 408, "408 Request Timeout");
          break;
        }
        rest = state == 0;
      }
      if (rest) {
        size_t before = lc->buf.size();
        auto r = Rest(lc);
        if (r == Rested::kParked) return;
        if (r == Rested::kEnd) break;
        if (lc->pending) continue;
        if (lc->heading) {
          if (lc->buf.size() != before) continue;
          // It cannot wait in a set: the rest of its header is read here, under its deadline.
          cannot_wait = true;
        }
      }
      woken = false;
      std::unique_ptr<RequestParser> parser = std::move(lc->pending);
      if (parser) {
        lc->entry->collecting.store(false);
      } else {
        if (!lc->heading && !cannot_wait && may_park && WaitsInSet(*lc)) {
          lc->heading = std::make_unique<RequestParser>();
          lc->header_scan = {};
          lc->heading->header_limit(static_cast<uint32_t>(opts.max_header_bytes));
          lc->heading->body_limit(boost::none);
          continue;
        }
        if (lc->heading && !cannot_wait) {
          // All of the header is here.
          parser = std::move(lc->heading);
        } else {
          c->SetReadDeadline(lc->header_deadline);
          if (!lc->heading) lc->header_scan = {};
          parser = lc->heading ? std::move(lc->heading) : std::make_unique<RequestParser>();
          if (!ReadHeader(c, lc->stream, lc->buf, *parser, lc->header_scan, lc->remote)) break;
        }
        c->SetReadDeadline(std::nullopt);
        if (may_park && StartCollecting(*lc, parser)) continue;
      }
      lc->entry->idle.store(false);
      c->SetReadDeadline(std::nullopt);
      served = ServeRequest(*lc, std::move(parser), may_park);
    }
    if (served == Served::kParked) return ParkExchange(std::move(lc));
    if (served == Served::kHijacked) {
      CountOut(*lc);
      return;
    }
    if (served == Served::kClose) break;
    lc->header_deadline = Clock::now() + opts.idle_timeout;
  }
  Finish(std::move(lc));
}

// Reads the body of the request `parser` holds ahead of its handler, when it is small, framed
// by its length, not waiting for "100 Continue", not all here yet, and the connection can wait
// for it in its set: the parser then goes to lc.pending.
bool Server::Impl::StartCollecting(LiveConn& lc, std::unique_ptr<RequestParser>& parser) {
  if (!WaitsInSet(lc) || parser->is_done() || parser->chunked()) {
    return false;
  }
  auto length = parser->content_length();
  if (!length || *length == 0 || *length > static_cast<uint64_t>(kReadAheadBody)) {
    return false;
  }
  const auto& msg = parser->get();
  if (msg.count(bhttp::field::transfer_encoding) > 0 || msg.count(bhttp::field::expect) > 0) {
    return false;
  }
  if (lc.buf.size() >= *length) return false;
  lc.body_need = static_cast<size_t>(*length);
  lc.body_have = lc.buf.size();
  lc.body_at = Clock::now();
  lc.body_last = lc.body_at;
  lc.body_credit.reset();
  if (opts.min_body_rate > 0 && opts.min_body_window > Duration::zero()) {
    lc.body_credit = opts.min_body_window;
  }
  lc.pending = std::move(parser);
  lc.entry->collecting.store(true);
  lc.entry->idle.store(false);
  return true;
}

// Where the header arriving stands: 1 when all of it is here (in lc.heading), 0 when more is to
// come by lc.header_deadline, -1 when the connection is to end (after the reply its fault calls
// for; one that took too long gets none, as when a thread waited for it).
int Server::Impl::HeaderArrived(LiveConn& lc) {
  RequestParser& p = *lc.heading;
  beast::error_code ec;
  try {
    while (lc.buf.size() > 0 && !p.is_header_done()) {
      size_t n = p.put(lc.buf.data(), ec);
      // The parser takes the header a line or more at a time.
      lc.header_scan.Feed({static_cast<const char*>(lc.buf.data().data()), n});
      lc.buf.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
  } catch (const std::length_error& e) {
    // The parser keeps no field name or value of 64 KiB or more.
    LogError("read request from " + lc.remote, Error(e.what()));
    WriteSimple(lc.conn.get(), 431, "431 Request Header Fields Too Large");
    return -1;
  } catch (const std::exception& e) {
    LogError("read request from " + lc.remote, Error(e.what()));
    WriteSimple(lc.conn.get(), 400, "400 Bad Request");
    return -1;
  }
  if (ec == bhttp::error::header_limit) {
    WriteSimple(lc.conn.get(), 431, "431 Request Header Fields Too Large");
    return -1;
  }
  if (ec) {
    WriteSimple(lc.conn.get(), 400, "400 Bad Request");
    return -1;
  }
  if (int fault = lc.header_scan.fault; fault != 0) {
    WriteSimple(lc.conn.get(), fault,
                fault == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
    return -1;
  }
  if (p.is_header_done()) return 1;
  if (Clock::now() >= lc.header_deadline) return -1;
  return 0;
}

// Where the body read ahead stands: 1 when it is all here, 0 when more is to come by the
// deadline it sets (lc.header_deadline), -1 when it came too slowly. As for a body its handler
// reads: the client may send nothing for body_read_timeout at most, and must keep up the
// minimum rate (its credit is spent while nothing comes and earned back by what comes).
int Server::Impl::Collected(LiveConn& lc) {
  Time now = Clock::now();
  size_t have = std::min(lc.buf.size(), lc.body_need);
  size_t arrived = have > lc.body_have ? have - lc.body_have : 0;
  lc.body_have = have;
  if (have >= lc.body_need) return 1;
  if (arrived > 0) lc.body_last = now;
  Time until = lc.body_last + opts.body_read_timeout;
  if (lc.body_credit) {
    auto earned = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
        static_cast<double>(arrived) / static_cast<double>(opts.min_body_rate)));
    lc.body_credit = std::min(*lc.body_credit - (now - lc.body_at) + earned, opts.min_body_window);
    until = std::min(until, now + *lc.body_credit);
  }
  lc.body_at = now;
  if (now >= until) return -1;
  lc.header_deadline = until;
  return 0;
}

// Closes a connection that is done and counts it out.
// The connection is gone before it is counted out: whoever waits for the count to reach zero
// finds nothing of it left.
void Server::Impl::Finish(std::unique_ptr<LiveConn> lc) {
  (void)lc->conn->Close();
  // Events the close raises find the slot given up; the descriptor leaves its set when it is
  // closed with the connection.
  if (lc->slot != Slots::kNone) {
    slots.Give(lc->slot);
    lc->slot = Slots::kNone;
  }
  Forget(lc->id);
  std::string client = std::move(lc->client);
  std::string network = std::move(lc->network);
  bool kept = lc->kept;
  lc.reset();
  CountOut(client, network, kept);
}

namespace {

// How often the monitor looks at the pool while some of its threads are busy, and while none is;
// a thread busy for longer than kBlockedAfter counts as blocked (a handler that streams or
// waits), and one without a set for kWorkerLinger leaves.
constexpr auto kMonitorBusyTick = std::chrono::milliseconds(10);
constexpr auto kMonitorIdleTick = std::chrono::milliseconds(100);
constexpr auto kBlockedAfter = std::chrono::milliseconds(20);
constexpr auto kWorkerLinger = std::chrono::seconds(10);
// Waiting connections are looked at for their idle deadline this often.
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The pool thread running on this thread, while it serves its set (see WillWait).
thread_local Server::Impl* t_pool = nullptr;
thread_local PoolWorker* t_worker = nullptr;

}  // namespace

Server::Impl::~Impl() {
  // The park watch stops first: it hands no reply to a set from now on.
  park_watch.reset();
  for (auto& set : sets) {
    for (auto* lc : set->tasks) delete lc;
  }
}

bool Server::Impl::StartPool() {
  std::call_once(pool_once, [this] {
    pool_size = std::max<size_t>(4, base::UsableCPUs());
    max_workers = pool_size + static_cast<size_t>(max_conns);
    for (size_t i = 0; i < pool_size; ++i) {
      auto set = std::make_unique<PoolSet>();
      set->ep = ::epoll_create1(EPOLL_CLOEXEC);
      set->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = PoolSet::kWakeKey;
      if (set->ep < 0 || set->wake < 0 ||
          ::epoll_ctl(set->ep, EPOLL_CTL_ADD, set->wake, &ev) != 0) {
        LogError("start connection pool", Errorf("epoll: {}", std::strerror(errno)));
        return;
      }
      sets.push_back(std::move(set));
    }
    std::lock_guard l(pool_mu);
    for (auto& set : sets) {
      Worker* w = SpawnWorkerLocked(set.get());
      if (w == nullptr) return;
      std::lock_guard sl(set->mu);
      set->owner = w;
    }
    try {
      monitor = std::thread([self = shared_from_this()] { self->Monitor(); });
    } catch (const std::system_error& e) {
      LogError("start connection pool", Error(e.what()));
    }
    pool_ok = true;
  });
  return pool_ok;
}

// Ends the pool's threads once they have nothing to do; after the connections are gone.
void Server::Impl::StopPool() {
  std::lock_guard l(pool_mu);
  pool_stop = true;
  stopping = true;
  pool_cv.notify_all();
  for (auto& w : workers) w.wake.notify_one();
  for (auto& set : sets) {
    // Left readable: the set's thread sees it whenever it waits.
    uint64_t one = 1;
    (void)!::write(set->wake, &one, sizeof one);
  }
}

// Joins every thread of the pool after StopPool, so that no handler outlives the server. Threads
// still in a handler after `grace` serve connections that their handlers took over (the others
// were closed before): those are closed now, so that the handlers end.
void Server::Impl::JoinPool(Duration grace) {
  {
    std::unique_lock l(pool_mu);
    pool_cv.wait_for(l, grace, [&] { return workers.empty(); });
  }
  CloseHijacked();
  std::vector<std::thread> done;
  std::thread mon;
  {
    std::unique_lock l(pool_mu);
    pool_cv.wait(l, [&] { return workers.empty(); });
    done = std::move(finished);
    finished.clear();
    mon = std::move(monitor);
  }
  for (auto& t : done) t.join();
  // The monitor joins the threads it took from `finished` before it ends.
  if (mon.joinable()) mon.join();
}

// Closes the connections taken over by handlers that still run.
void Server::Impl::CloseHijacked() {
  std::lock_guard l(mu);
  for (const auto& hold : hijack_holds) {
    std::lock_guard hl(hold->mu);
    if (hold->conn != nullptr) (void)hold->conn->Close();
  }
}

// A pool thread leaves: its handle goes to the monitor, or to the server at its end, to join.
void Server::Impl::LeaveLocked(Worker* self) {
  auto it =
      std::find_if(workers.begin(), workers.end(), [&](const Worker& w) { return &w == self; });
  if (it == workers.end()) return;
  finished.push_back(std::move(it->thread));
  workers.erase(it);
  pool_cv.notify_all();
}

// A new pool thread serving set (none: a spare); null when it cannot start.
Server::Impl::Worker* Server::Impl::SpawnWorkerLocked(PoolSet* set) {
  workers.emplace_back();
  Worker* w = &workers.back();
  w->set = set;
  try {
    // The thread looks at its handle only under pool_mu, held here until it is set.
    w->thread = std::thread([self = shared_from_this(), w] { self->WorkerLoop(w); });
  } catch (const std::system_error& e) {
    workers.pop_back();
    LogError("start connection thread", Error(e.what()));
    return nullptr;
  }
  return w;
}

// Serves a set while it is the thread's; waits for another as a spare after its set was given
// away, and leaves after a while without one.
void Server::Impl::WorkerLoop(Worker* self) {
  for (;;) {
    PoolSet* set;
    {
      std::unique_lock l(pool_mu);
      if (self->set == nullptr && !pool_stop) {
        self->spare = true;
        spares.push_back(self);
        self->wake.wait_for(l, kWorkerLinger, [&] { return self->set != nullptr || pool_stop; });
        if (self->spare) {
          // No set came: the thread leaves (those spare longest are at the front).
          spares.erase(std::find(spares.begin(), spares.end(), self));
          self->spare = false;
        }
      }
      if (pool_stop || self->set == nullptr) return LeaveLocked(self);
      set = self->set;
    }
    ServeSet(self, set);
    std::lock_guard l(pool_mu);
    if (self->set == set) {
      // The thread left its set (the pool is stopping, or its wait failed); the monitor gives
      // the set another while the pool runs.
      self->set = nullptr;
      {
        std::lock_guard sl(set->mu);
        if (set->owner == self) set->owner = nullptr;
      }
      return LeaveLocked(self);
    }
  }
}

// Takes ready connections from the set, many per wait, and serves them one after the other,
// until the set is given to another thread or the pool stops.
void Server::Impl::ServeSet(Worker* self, PoolSet* set) {
  constexpr int kBatch = 64;
  epoll_event evs[kBatch];
  t_pool = this;
  t_worker = self;
  struct Unset {
    ~Unset() {
      t_pool = nullptr;
      t_worker = nullptr;
    }
  } unset;
  for (;;) {
    uint64_t key = 0;
    bool have = false;
    {
      std::lock_guard l(set->mu);
      if (set->owner != self) return;
      if (set->next < set->batch.size()) {
        key = set->batch[set->next++];
        have = true;
      }
    }
    if (!have) {
      int n = ::epoll_wait(set->ep, evs, kBatch, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        LogError("connection pool", Errorf("epoll_wait: {}", std::strerror(errno)));
        return;
      }
      std::lock_guard l(set->mu);
      set->batch.clear();
      set->next = 0;
      for (int i = 0; i < n; ++i) set->batch.push_back(evs[i].data.u64);
      continue;
    }
    if (key == PoolSet::kWakeKey) {
      LiveConn* lc = nullptr;
      {
        std::lock_guard l(set->mu);
        if (!set->tasks.empty()) {
          lc = set->tasks.front();
          set->tasks.pop_front();
        }
        if (set->tasks.empty() && !stopping.load()) {
          uint64_t v;
          (void)!::read(set->wake, &v, sizeof v);
        }
      }
      if (lc == nullptr) {
        if (stopping.load()) return;
        continue;
      }
      self->busy_since.store(Nanos(Clock::now()), std::memory_order_relaxed);
      Run(std::unique_ptr<LiveConn>(lc), true, false);
    } else if ((key & kListenKey) != 0) {
      self->busy_since.store(Nanos(Clock::now()), std::memory_order_relaxed);
      AcceptFrom(static_cast<size_t>(key & ~kListenKey), set);
    } else {
      self->busy_since.store(Nanos(Clock::now()), std::memory_order_relaxed);
      Dispatch(key);
    }
    self->busy_since.store(0, std::memory_order_relaxed);
  }
}

// The set of a thread whose handler is about to wait goes to a spare thread, or a new one, as
// the monitor would give it once it found the handler blocked.
void Server::Impl::HandOff(Worker* self) {
  std::lock_guard l(pool_mu);
  PoolSet* set = self->set;
  if (pool_stop || set == nullptr) return;
  std::lock_guard sl(set->mu);
  if (set->owner == self) GiveSetLocked(*set, self);
}

// Gives set, whose thread is owner (none when it lost it), to a spare thread or a new one; it
// stays with owner when no thread can start (pool_mu and the set's mu held).
void Server::Impl::GiveSetLocked(PoolSet& set, Worker* owner) {
  Worker* next = nullptr;
  if (!spares.empty()) {
    next = spares.back();
    spares.pop_back();
    next->spare = false;
  } else if (workers.size() < max_workers) {
    next = SpawnWorkerLocked(&set);
  }
  if (next == nullptr) return;
  next->set = &set;
  if (owner != nullptr) owner->set = nullptr;
  set.owner = next;
  next->wake.notify_one();
}

void WillWait() {
  if (t_pool != nullptr && t_worker != nullptr) t_pool->HandOff(t_worker);
}

// Serves the connection an event names, unless the event is old or the connection is being
// served already (it is then marked to be looked at again).
void Server::Impl::Dispatch(uint64_t key) {
  Slot* s = slots.At(static_cast<uint32_t>(key >> 32));
  if (s == nullptr) return;
  auto gen = static_cast<uint32_t>(key);
  uint64_t w = s->word.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(w >> 2) != gen) return;
    uint64_t state = w & 3;
    if (state == Slot::kIdle) {
      if (s->word.compare_exchange_weak(w, Slot::Word(gen, Slot::kServing),
                                        std::memory_order_acquire)) {
        break;
      }
    } else if (state == Slot::kServing) {
      if (s->word.compare_exchange_weak(w, Slot::Word(gen, Slot::kDirty))) return;
    } else {
      return;
    }
  }
  LiveConn* lc = s->conn;
  // Taken back before the sweep could close it for idling (or after it did: then the read
  // finds it closed).
  lc->entry->parked_until.store(0);
  Run(std::unique_ptr<LiveConn>(lc), true, true);
}

// Takes the connections waiting on a listener whose socket turned readable in set (a few at a
// time: the listener stays ready while more wait). They join set, whose thread serves their
// first requests as they arrive. A failure to accept takes the listener out of the sets: its
// Serve goes on accepting the usual way, and sees the failure itself.
void Server::Impl::AcceptFrom(size_t index, PoolSet* set) {
  Listening* e = nullptr;
  {
    std::lock_guard l(mu);
    if (index >= listening.size() || shutting_down) return;
    e = listening[index].get();
    if (!e->active) return;
    e->busy++;
  }
  for (int i = 0; i < 16; ++i) {
    auto c = e->l->TryAccept();
    if (!c) {
      std::lock_guard l(mu);
      UnlistenLocked(*e);
      break;
    }
    if (*c == nullptr) break;
    Take(std::move(*c), set);
  }
  {
    std::lock_guard l(mu);
    e->busy--;
  }
  cv.notify_all();
}

// Takes a listener's socket out of the pool's sets (mu held).
void Server::Impl::UnlistenLocked(Listening& e) {
  if (!e.active) return;
  e.active = false;
  for (auto& set : sets) (void)::epoll_ctl(set->ep, EPOLL_CTL_DEL, e.fd, nullptr);
  cv.notify_all();
}

// Adds threads while too few are free to take ready connections, and closes waiting connections
// past their deadline.
void Server::Impl::Monitor() {
  std::unique_lock l(pool_mu);
  Time next_sweep{};
  bool busy = false;
  while (!pool_stop) {
    pool_cv.wait_for(l, busy ? kMonitorBusyTick : kMonitorIdleTick);
    if (pool_stop) break;
    Time now = Clock::now();
    int64_t blocked_before = Nanos(now - kBlockedAfter);
    busy = false;
    for (const auto& w : workers) {
      if (w.busy_since.load(std::memory_order_relaxed) != 0) busy = true;
    }
    // A set whose thread is held by a handler (or that lost its thread) goes to a spare
    // thread, or a new one.
    for (auto& set : sets) {
      std::lock_guard sl(set->mu);
      Worker* owner = set->owner;
      if (owner != nullptr) {
        int64_t since = owner->busy_since.load(std::memory_order_relaxed);
        if (since == 0 || since >= blocked_before) continue;
      }
      GiveSetLocked(*set, owner);
    }
    // Threads that left are joined here, as they end.
    if (!finished.empty()) {
      std::vector<std::thread> done = std::move(finished);
      finished.clear();
      l.unlock();
      for (auto& t : done) t.join();
      l.lock();
    }
    if (now >= next_sweep) {
      next_sweep = now + kSweepEvery;
      l.unlock();
      Sweep();
      l.lock();
    }
  }
}

// Closes the connections that waited for their next request past its deadline. The close makes
// the descriptor ready, so a pool thread takes the connection and ends it.
void Server::Impl::Sweep() {
  int64_t now = Nanos(Clock::now());
  std::lock_guard l(mu);
  for (auto& [id, e] : conns) {
    int64_t until = e.parked_until.load();
    if (until != 0 && until <= now && e.parked_until.compare_exchange_strong(until, 0)) {
      // One whose body came too slowly is told so; nothing waits for a client that takes
      // nothing.
      if (e.collecting.load()) {
        WriteSimple(e.conn, 408, "408 Request Timeout", std::chrono::milliseconds(5));
      }
      (void)e.conn->Close();
    }
  }
}

// The set a connection belongs to, from its first wait to its end: the sets take new
// connections in turn.
PoolSet* Server::Impl::SetOf(LiveConn& lc) {
  if (lc.set == nullptr) {
    lc.set = sets[next_set.fetch_add(1) % sets.size()].get();
    lc.set->conns.fetch_add(1, std::memory_order_relaxed);
  }
  return lc.set;
}

// The set for a connection that the thread of `own` accepted: that one, unless it holds more
// connections than the emptiest set by more than one (a burst of new connections taken by one
// thread is spread over the pool).
PoolSet* Server::Impl::ChooseSet(PoolSet* own) {
  PoolSet* least = own;
  for (auto& set : sets) {
    if (set->conns.load(std::memory_order_relaxed) < least->conns.load(std::memory_order_relaxed)) {
      least = set.get();
    }
  }
  if (own->conns.load(std::memory_order_relaxed) <=
      least->conns.load(std::memory_order_relaxed) + 1) {
    least = own;
  }
  least->conns.fetch_add(1, std::memory_order_relaxed);
  return least;
}

// Reads what arrived on a connection into its buffer, without waiting: 1 when bytes came, 0 when
// none did, -1 when the connection ended or failed. One registered edge-triggered reads it as
// it is; others (TLS) read under a deadline already passed, which returns what the records that
// arrived hold.
int Server::Impl::ReadArrived(LiveConn& lc) {
  size_t room = std::clamp<size_t>(lc.buf.capacity() - lc.buf.size(), 4096, 65536);
  auto mb = lc.buf.prepare(room);
  std::span<char> into(static_cast<char*>(mb.data()), mb.size());
  Result<size_t> n = size_t{0};
  if (lc.conn->CanReadNow()) {
    n = lc.conn->ReadNow(into);
  } else {
    lc.conn->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
    n = lc.conn->Read(into);
    lc.conn->SetReadDeadline(std::nullopt);
    if (!n && Is(n.error(), net::ErrTimeout)) n = size_t{0};
  }
  if (!n) return -1;
  lc.buf.commit(*n);
  lc.stream.NoteRead(*n, mb.size());
  return *n > 0 ? 1 : 0;
}

// Lets a connection wait for its next request in its set. kParked: the set has it (lc is
// empty); kServe: bytes wait to be served, or it cannot wait in a set (lc keeps it, to read
// with a deadline); kEnd: it ended.
Server::Impl::Rested Server::Impl::Rest(std::unique_ptr<LiveConn>& lc) {
  // A waiting connection keeps no more buffer than a request of a usual size needs: thousands
  // may wait at once.
  if (lc->buf.size() == 0 && lc->buf.capacity() > kRestingBuffer) lc->buf.shrink_to_fit();
  lc->file_buffer.reset();
  if (!lc->edge) {
    int fd = lc->conn->WatchFd();
    // A body read ahead whose last read found nothing waits for the wire, whatever part of a
    // record the TLS layer holds.
    if (fd < 0 && (lc->pending || lc->heading) && lc->drained) fd = lc->conn->SocketFd();
    if (fd < 0) return Rested::kServe;
    return Park(lc, fd);
  }
  Slot* s = slots.At(lc->slot);
  auto gen = static_cast<uint32_t>(s->word.load() >> 2);
  for (;;) {
    // A read that filled its room may have left bytes that no new event announces.
    if (lc->stream.MayHaveMore()) {
      int got = ReadArrived(*lc);
      if (got < 0) return Rested::kEnd;
      if (got > 0) return Rested::kServe;
    }
    lc->entry->partial.store(lc->heading != nullptr);
    lc->entry->parked_until.store(Nanos(lc->header_deadline));
    uint64_t serving = Slot::Word(gen, Slot::kServing);
    LiveConn* p = lc.release();
    if (s->word.compare_exchange_strong(serving, Slot::Word(gen, Slot::kIdle),
                                        std::memory_order_release)) {
      return Rested::kParked;
    }
    // An event came while it was served: what it announced may not have been read yet.
    lc.reset(p);
    lc->entry->parked_until.store(0);
    s->word.store(Slot::Word(gen, Slot::kServing));
    int got = ReadArrived(*lc);
    if (got < 0) return Rested::kEnd;
    if (got > 0) return Rested::kServe;
  }
}

// Registers a connection in a set (or arms it again) until its descriptor turns ready. Plain TCP
// stays registered edge-triggered from then on; others are armed for one event.
Server::Impl::Rested Server::Impl::Park(std::unique_ptr<LiveConn>& lc, int fd) {
  LiveConn* p = lc.get();
  if (p->slot == Slots::kNone) {
    p->slot = slots.Take(p);
    if (p->slot == Slots::kNone) return Rested::kServe;
  }
  PoolSet* set = SetOf(*p);
  bool edge = p->conn->CanReadNow();
  int op = p->watched_fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int before = p->watched_fd;
  p->watched_fd = fd;
  p->edge = edge;
  p->entry->partial.store(p->heading != nullptr);
  p->entry->parked_until.store(Nanos(p->header_deadline));
  Slot* s = slots.At(p->slot);
  auto gen = static_cast<uint32_t>(s->word.load() >> 2);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (edge ? EPOLLET : EPOLLONESHOT);
  ev.data.u64 = slots.Key(p->slot);
  // Idle before it is armed: the event may come at once, to another thread.
  s->word.store(Slot::Word(gen, Slot::kIdle), std::memory_order_release);
  (void)lc.release();
  if (::epoll_ctl(set->ep, op, fd, &ev) == 0) return Rested::kParked;
  // Not armed: nobody else can have it, unless an old registration's event took it.
  uint64_t idle = Slot::Word(gen, Slot::kIdle);
  if (!s->word.compare_exchange_strong(idle, Slot::Word(gen, Slot::kServing),
                                       std::memory_order_acquire)) {
    return Rested::kParked;
  }
  lc.reset(p);
  p->watched_fd = op == EPOLL_CTL_MOD ? before : -1;
  p->edge = false;
  p->entry->parked_until.store(0);
  return Rested::kServe;
}

// Takes a connection out of its set for good (it leaves the server), keeping it open.
void Server::Impl::Unwatch(LiveConn& lc) {
  if (lc.watched_fd >= 0 && lc.set != nullptr) {
    (void)::epoll_ctl(lc.set->ep, EPOLL_CTL_DEL, lc.watched_fd, nullptr);
  }
  lc.watched_fd = -1;
  lc.edge = false;
  if (lc.slot != Slots::kNone) {
    slots.Give(lc.slot);
    lc.slot = Slots::kNone;
  }
}

// Hands a connection that no descriptor can tell ready to the thread of a set.
void Server::Impl::Queue(std::unique_ptr<LiveConn> lc) {
  PoolSet* set = SetOf(*lc);
  std::lock_guard l(set->mu);
  set->tasks.push_back(lc.release());
  uint64_t one = 1;
  (void)!::write(set->wake, &one, sizeof one);
}

namespace {

constexpr int kMaxConnsCeiling = 10000;

// A connection cap that leaves room under the open-file limit for what handlers open (files,
// pipes to child processes, database connections): an eighth of the limit, 64 at least.
int DefaultMaxConns() {
  uint64_t limit = net::OpenFileLimit();
  if (limit == 0) return kMaxConnsCeiling;
  uint64_t reserve = std::max<uint64_t>(64, limit / 8);
  if (limit <= reserve + 16) return 16;
  return static_cast<int>(std::min<uint64_t>(kMaxConnsCeiling, limit - reserve));
}

// An IP address in its 16 bytes (IPv4, and IPv4-mapped IPv6, in the last four).
struct IPBytes {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};
std::optional<IPBytes> ParseIP(std::string_view text) {
  std::string host(text.substr(0, text.find('%')));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  IPBytes ip;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b.data() + 12, &v4, 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    ip.v4 = IN6_IS_ADDR_V4MAPPED(&v6);
  } else {
    return std::nullopt;
  }
  return ip;
}

// The client address a connection counts against, its network (IPv4 /24, IPv6 /64) and whether
// it is a loopback address. Only a connection with a socket of its own has one: streams inside
// another connection (a tunnel) show the address of the peer that carries them all.
struct ClientAddr {
  std::string host;
  std::string network;
  bool loopback = false;
};
ClientAddr ClientOf(const net::Conn& c) {
  if (c.SocketFd() < 0) return {};
  auto hp = net::SplitHostPort(c.RemoteAddr());
  if (!hp || hp->first.empty()) return {};
  ClientAddr out;
  out.host = std::move(hp->first);
  if (auto ip = ParseIP(out.host)) {
    const auto& b = ip->b;
    if (ip->v4) {
      out.loopback = b[12] == 127;
      out.network = fmt::format("{}.{}.{}.0/24", b[12], b[13], b[14]);
    } else {
      in6_addr v6{};
      std::memcpy(&v6, b.data(), 16);
      out.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
      out.network = fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", b[0],
                                b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
  }
  return out;
}

// Whether address lies in `net`: an address, or one with a prefix length ("10.0.0.0/8").
bool InNetwork(const IPBytes& address, std::string_view net) {
  int bits = -1;
  if (auto slash = net.find('/'); slash != std::string_view::npos) {
    std::string_view len = net.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || bits < 0) return false;
    net = net.substr(0, slash);
  }
  auto want = ParseIP(net);
  if (!want || want->v4 != address.v4) return false;
  int max = want->v4 ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return false;
  int from = want->v4 ? 96 : 0;
  for (int i = 0; i < bits; ++i) {
    int bit = from + i;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((want->b[bit / 8] & mask) != (address.b[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool Server::Impl::IsProxy(const std::string& host) const {
  if (opts.proxy_addrs.empty()) return false;
  auto ip = ParseIP(host);
  if (!ip) return false;
  return std::ranges::any_of(opts.proxy_addrs,
                             [&](const std::string& net) { return InNetwork(*ip, net); });
}

namespace {

// Turns away a connection beyond the cap. A TLS connection would need a handshake first, so it
// is just closed; a plain one gets a 503 that a client can show, its request (if any arrived
// yet) is dropped, and it is closed without waiting for anything.
void Refuse(net::ConnPtr c) {
  bool plain = dynamic_cast<net::TLSConn*>(c.get()) == nullptr;
  // One that is TLS or plain by its first bytes counts as plain when those say so already.
  if (auto* s = dynamic_cast<net::SniffedConn*>(c.get())) plain = s->IsTLSNow() == false;
  if (plain) {
    WriteSimple(c.get(), 503, "503 Service Unavailable: too many connections");
    (void)c->CloseWrite();
    c->SetReadDeadline(Clock::now());
    char buf[4096];
    (void)c->Read(buf);
  }
  (void)c->Close();
}

}  // namespace

// Counts in a connection just accepted, or refuses it, and lets it wait for its first request in
// set (null: the sets in turn).
void Server::Impl::Take(net::ConnPtr c, PoolSet* set) {
  ClientAddr from = ClientOf(*c);
  if (!from.host.empty() && IsProxy(from.host)) from = {};
  std::string peer = from.host;
  std::string peer_network = from.network;
  auto admitted = Admit(from.host, from.network, from.loopback);
  if (admitted == Admission::kRefused) return Refuse(std::move(c));
  auto lc = std::make_unique<LiveConn>(std::move(c));
  lc->peer = std::move(peer);
  lc->peer_network = std::move(peer_network);
  lc->client = std::move(from.host);
  lc->network = std::move(from.network);
  lc->kept = admitted == Admission::kKept;
  if (set != nullptr) lc->set = ChooseSet(set);
  if (!Enter(*lc)) return;
  // Nothing is read until the client sent something; a connection whose readiness no
  // descriptor shows goes to a pool thread at once.
  int fd = lc->conn->WatchFd();
  if (fd >= 0 && Park(lc, fd) == Rested::kParked) return;
  Queue(std::move(lc));
}

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opts = std::move(opts);
  impl_->max_conns = impl_->opts.max_conns > 0 ? impl_->opts.max_conns : DefaultMaxConns();
  const ServerOptions& o = impl_->opts;
  int max = impl_->max_conns;
  impl_->network_cap = o.max_conns_per_network;
  if (impl_->network_cap == 0) {
    int loopback = o.max_conns_per_loopback_client == 0 ? kDefaultLoopbackCap
                                                        : o.max_conns_per_loopback_client;
    impl_->network_cap = std::min(max, std::max({max / 4, o.max_conns_per_client, loopback}));
  }
  // A sixteenth of the connections, 8 at least, for requests with a known credential.
  if (o.known_client) impl_->kept_cap = std::min(max / 2, std::max(8, max / 16));
  impl_->body_readers = std::make_unique<BodyReaderSlots>(kMaxBodyReaders, kMaxBodyReadersPerClient,
                                                          kMaxBodyReadersPerNetwork,
                                                          o.known_client ? kBodyReadersKept : 0);
  // A reply that leaves the park watch goes on on a thread of the pool. The watch goes before
  // the rest of the server.
  impl_->park_watch = std::make_unique<ParkWatch>(
      [impl = impl_.get()](LiveConn* lc) { impl->Queue(std::unique_ptr<LiveConn>(lc)); });
  std::tie(impl_->base, impl_->cancel_base) = WithCancel(Context::Background());
}

Server::~Server() {
  Close();
  {
    // Connections taken over still count while their handlers run; the pool closes them.
    std::unique_lock l(impl_->mu);
    impl_->cv.wait_for(l, std::chrono::seconds(5), [&] {
      return impl_->threads <= static_cast<int>(impl_->hijack_holds.size());
    });
  }
  impl_->StopPool();
  // With no connection left, only handlers of connections taken over keep their threads: they
  // may end on their own for a while before their connections are closed.
  impl_->JoinPool(std::chrono::seconds(2));
}

Status Server::Serve(net::Listener& l) {
  if (!impl_->StartPool()) return Error("http: cannot start the connection pool");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return ErrServerClosed.ToError();
    impl_->listeners.insert(&l);
  }
  auto forget = [&] {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.erase(&l);
  };
  if (int fd = l.Fd(); fd >= 0) {
    // The pool's threads take the connections; this waits until the server closes, or until a
    // failure to accept leaves the accepting to it.
    std::unique_lock lock(impl_->mu);
    auto& e = *impl_->listening.emplace_back(std::make_unique<Impl::Listening>());
    e.l = &l;
    e.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = Impl::kListenKey | (impl_->listening.size() - 1);
    for (auto& set : impl_->sets) {
      if (::epoll_ctl(set->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        impl_->UnlistenLocked(e);
        break;
      }
    }
    impl_->cv.wait(lock, [&] { return impl_->shutting_down || !e.active; });
    impl_->UnlistenLocked(e);
    impl_->cv.wait(lock, [&] { return e.busy == 0; });
    if (impl_->shutting_down) {
      impl_->listeners.erase(&l);
      return ErrServerClosed.ToError();
    }
  }
  Duration backoff{};
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (impl_->ShuttingDown()) {
        forget();
        return ErrServerClosed.ToError();
      }
      if (net::IsTemporary(c.error())) {
        if (backoff == Duration{}) {
          impl_->LogError("accept", c.error());
          backoff = std::chrono::milliseconds(5);
        } else {
          backoff = std::min<Duration>(backoff * 2, std::chrono::seconds(1));
        }
        if (!impl_->base.Sleep(backoff)) {
          forget();
          return ErrServerClosed.ToError();
        }
        continue;
      }
      forget();
      return c.error();
    }
    backoff = Duration{};
    impl_->Take(std::move(*c), nullptr);
  }
}

Status Server::ListenAndServe(std::string_view address) {
  auto l = net::Listen(address);
  if (!l) return l.error();
  return Serve(**l);
}

void Server::ServeConn(net::ConnPtr c) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->threads++;
  }
  auto lc = std::make_unique<LiveConn>(std::move(c));
  if (!impl_->Enter(*lc)) return;
  impl_->Run(std::move(lc), false, false);
}

Status Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard l(impl_->mu);
    impl_->shutting_down = true;
    for (auto& e : impl_->listening) impl_->UnlistenLocked(*e);
    for (auto* ln : impl_->listeners) (void)ln->Close();
  }
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      bool active = false;
      for (auto& [id, e] : impl_->conns) {
        if (e.idle) {
          (void)e.conn->Close();
        } else {
          active = true;
        }
      }
      if (!active) return Ok();
    }
    if (!ctx.Sleep(std::chrono::milliseconds(10))) {
      Close();
      return *ctx.Err();
    }
  }
}

void Server::Close() {
  std::lock_guard l(impl_->mu);
  impl_->shutting_down = true;
  for (auto& e : impl_->listening) impl_->UnlistenLocked(*e);
  for (auto* ln : impl_->listeners) (void)ln->Close();
  for (auto& [id, e] : impl_->conns) (void)e.conn->Close();
  impl_->cancel_base();
}

}  // namespace base::http
