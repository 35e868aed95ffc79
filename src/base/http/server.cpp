// The HTTP/1.1 server: one thread per connection, Beast's parser for requests, our own framing
// for replies (fixed length when the handler finished within the buffer, chunked otherwise).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/http/beast_stream.h"
#include "base/http/http.h"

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
  std::string_view v = values.front();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return EqualFold(v, "chunked");
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Reads a request body through the parser. Every read has a deadline, so a client that stops
// sending cannot hold the connection; a body the parser refuses (bad chunk framing, a trailer
// field too large to keep) ends the body with an error and marks the request as malformed.
class BodyReader : public Reader {
 public:
  BodyReader(Parser& p, ConnStream& s, beast::flat_buffer& b, int64_t limit, bool expect_continue,
             Duration read_timeout, Duration write_timeout, std::function<void()> on_done)
      : p_(p),
        s_(s),
        b_(b),
        limit_(limit),
        expect_(expect_continue),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        on_done_(std::move(on_done)) {
    if (p_.is_done()) Done();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (done_) return ErrEOF.ToError();
    if (failed_) return *failed_;
    if (out.empty()) return 0;
    if (expect_) {
      expect_ = false;
      s_.Conn()->SetWriteDeadline(Clock::now() + write_timeout_);
      if (auto st = s_.Conn()->Write("HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
    }
    for (;;) {
      if (p_.is_done()) {
        Done();
        return ErrEOF.ToError();
      }
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      Time deadline = Clock::now() + read_timeout_;
      if (hard_deadline_ && *hard_deadline_ < deadline) deadline = *hard_deadline_;
      s_.Conn()->SetReadDeadline(deadline);
      beast::error_code ec;
      try {
        bhttp::read_some(s_, b_, p_, ec);
      } catch (const std::length_error&) {
        return Malformed("http: request trailer field too large");
      } catch (const std::exception& e) {
        return Malformed(fmt::format("http: malformed request body: {}", e.what()));
      }
      s_.Conn()->SetReadDeadline(std::nullopt);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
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
      if (limit_ >= 0 && total_ > limit_) return Fail(ErrBodyTooLarge.ToError());
      if (p_.is_done()) Done();
      return n;
    }
  }

  bool Finished() const { return done_; }
  bool Failed() const { return failed_.has_value(); }
  // The client sent a body that breaks the protocol: the reply is a 400.
  bool Malformed() const { return malformed_; }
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

  Parser& p_;
  ConnStream& s_;
  beast::flat_buffer& b_;
  int64_t limit_;
  bool expect_;
  Duration read_timeout_;
  Duration write_timeout_;
  std::optional<Time> hard_deadline_;
  std::function<void()> on_done_;
  bool done_ = false;
  bool malformed_ = false;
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
  // Set by the connection's own thread without the server's lock, read by Shutdown under it.
  std::atomic<bool> idle{true};
};

struct Server::Impl {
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
  int threads = 0;  // connection threads still running
  int max_conns = 0;
  bool refusing = false;  // the cap was reached and not left since
  GoneWatch watch;
  // Connection threads that finished their connection and wait a while for another, so that
  // a new connection does not cost a new thread. Each is woken alone, by its own signal.
  struct IdleThread {
    std::condition_variable cv;
    net::ConnPtr conn;
    bool stop = false;
  };
  std::vector<IdleThread*> idle_threads;  // under mu

  void LogError(std::string_view what, const Error& err) {
    if (opts.error_log) opts.error_log(what, err);
  }
  bool ShuttingDown() const { return shutting_down.load(); }
  void ServeConn(net::ConnPtr c);
  // Gives an admitted connection to a waiting connection thread; false when none waits (c is
  // left alone then).
  bool HandToIdleThread(net::ConnPtr& c) {
    std::lock_guard l(mu);
    if (idle_threads.empty()) return false;
    IdleThread* t = idle_threads.back();
    idle_threads.pop_back();
    t->conn = std::move(c);
    t->cv.notify_one();
    return true;
  }
  // A connection thread: serves c, then waits a while for more connections.
  void ConnThread(net::ConnPtr c);
  // The steps of serving one connection.
  std::optional<uint64_t> Register(net::Conn* c, std::atomic<bool>** idle);
  void Forget(uint64_t id);
  bool Handshake(net::Conn* c, uint64_t id);
  bool ReadHeader(net::Conn* c, ConnStream& stream, beast::flat_buffer& buf, Parser& parser,
                  const std::string& remote);
  bool ServeRequest(net::ConnPtr& owned, uint64_t id, ConnStream& stream, beast::flat_buffer& buf,
                    Parser& parser, const std::string& remote, std::unique_ptr<char[]>& file_buffer,
                    bool& hijacked);

  // Counts a connection in, unless the cap is reached.
  bool Admit() {
    std::lock_guard l(mu);
    if (threads >= max_conns) {
      if (!refusing) {
        refusing = true;
        LogError("accept", Errorf("{} connections open: refusing more", threads));
      }
      return false;
    }
    refusing = false;
    threads++;
    return true;
  }
};

namespace {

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
      auto got = PRead(fd, {buf_.data() + at, static_cast<size_t>(n)}, off);
      buf_.resize(at + (got ? *got : 0));
      if (got) written_ += static_cast<int64_t>(*got);
      if (!got) return got.error();
      return static_cast<int64_t>(*got);
    }
    if (!head_sent_) {
      if (auto st = SendHead(false); !st) return st.error();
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
      auto got = PRead(fd, {file_buffer_->get(), want}, off + done);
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

  bool SentAnything() const { return head_sent_; }
  void SetKeepAlive(bool k) { keep_alive_ = keep_alive_ && k; }
  std::function<net::ConnPtr(std::string*)> hijack;

 private:
  Status Send(std::string_view s) {
    if (failed_) return *failed_;
    // A client that stops taking the reply holds the connection for one write timeout at most.
    c_->SetWriteDeadline(Clock::now() + write_timeout_);
    if (auto st = c_->Write(s); !st) {
      failed_ = st.error();
      return st;
    }
    return Ok();
  }

  Status SendHead(bool final) {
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
    return Send(out);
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
        std::string_view name = std::string_view(announced).substr(start, comma - start);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
          name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        listed = EqualFold(name, k);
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

  // Fills buf from the file at off as far as the file goes.
  static Result<size_t> PRead(int fd, std::span<char> buf, int64_t off) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Errorf("read: {}", std::strerror(errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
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
void WriteSimple(net::Conn* c, int status, std::string_view msg) {
  std::string body = std::string(msg) + "\n";
  c->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
  (void)c->Write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body));
}

}  // namespace

// Counts the connection in; none when the server is shutting down (the connection is closed).
// `idle` points at the connection's idle flag until it is forgotten.
std::optional<uint64_t> Server::Impl::Register(net::Conn* c, std::atomic<bool>** idle) {
  std::lock_guard l(mu);
  if (shutting_down) {
    (void)c->Close();
    return std::nullopt;
  }
  uint64_t id = next_id++;
  auto& e = conns[id];
  e.conn = c;
  *idle = &e.idle;
  return id;
}

void Server::Impl::Forget(uint64_t id) {
  std::lock_guard l(mu);
  conns.erase(id);
}

// TLS connections finish their handshake before the first request; false when it failed and
// the connection is gone.
bool Server::Impl::Handshake(net::Conn* c, uint64_t id) {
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
  (void)c->Close();
  Forget(id);
  return false;
}

// Reads the next request's header; false when the connection is to end, after the reply its
// fault calls for.
bool Server::Impl::ReadHeader(net::Conn* c, ConnStream& stream, beast::flat_buffer& buf,
                              Parser& parser, const std::string& remote) {
  parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
  parser.body_limit(boost::none);
  beast::error_code ec;
  try {
    bhttp::read_header(stream, buf, parser, ec);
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
  if (!ec) return true;
  if (ec == bhttp::error::header_limit) {
    WriteSimple(c, 431, "431 Request Header Fields Too Large");
  } else if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::timed_out &&
             ec != boost::asio::error::connection_reset && ec != bhttp::error::partial_message) {
    WriteSimple(c, 400, "400 Bad Request");
  }
  return false;
}

// Serves the request whose header `parser` holds; false when the connection is not kept for
// another one (or was taken over: `hijacked`).
bool Server::Impl::ServeRequest(net::ConnPtr& owned, uint64_t id, ConnStream& stream,
                                beast::flat_buffer& buf, Parser& parser, const std::string& remote,
                                std::unique_ptr<char[]>& file_buffer, bool& hijacked) {
  net::Conn* c = owned.get();
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  std::string target(msg.target());
  auto u = ParseURL(target);
  if (!u || (!u->scheme.empty() && u->scheme != "http" && u->scheme != "https")) {
    WriteSimple(c, 400, "400 Bad Request");
    return false;
  }
  req.url = std::move(*u);
  req.url.scheme.clear();
  req.url.host.clear();
  req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = std::string(msg[bhttp::field::host]);
  if (msg.version() >= 11 && req.host.empty()) {
    WriteSimple(c, 400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (!UsableFraming(req.header, msg.version())) {
    // Where the body ends is unknown, so whatever follows cannot be read as a request.
    WriteSimple(c, 400, "400 Bad Request: unsupported transfer encoding");
    return false;
  }
  if (auto cl = parser.content_length())
    req.content_length = static_cast<int64_t>(*cl);
  else if (!parser.chunked())
    req.content_length = 0;
  req.remote_addr = remote;
  req.tls = c->TLS();
  bool expect = EqualFold(req.header.Get("Expect"), "100-continue") && msg.version() >= 11 &&
                !parser.is_done();

  // The request's context is made when a handler first asks for it: most never do, and making
  // one ties it to the server's own context.
  CancelFunc cancel;
  Watcher watcher(c, &cancel, &watch);
  bool want_watch = false;
  bool body_done = false;
  auto maybe_watch = [&] {
    if (want_watch && body_done && buf.size() == 0) watcher.Start();
  };
  auto body = std::make_unique<BodyReader>(parser, stream, buf, opts.max_body_bytes, expect,
                                           opts.body_read_timeout, opts.write_timeout, [&] {
                                             body_done = true;
                                             maybe_watch();
                                           });
  BodyReader* body_ptr = body.get();
  req.body = std::move(body);
  req.on_context_use = [&] {
    auto [rctx, rcancel] = WithCancel(base);
    cancel = std::move(rcancel);
    req.SetContext(std::move(rctx));
    want_watch = true;
    maybe_watch();
  };

  Writer w(c, req.method == "HEAD", msg.version(), msg.keep_alive(), opts.write_timeout,
           &file_buffer);
  w.hijack = [&](std::string* buffered) -> net::ConnPtr {
    std::string extra = watcher.Stop();
    if (buffered) {
      buffered->assign(static_cast<const char*>(buf.data().data()), buf.size());
      buffered->append(extra);
    }
    hijacked = true;
    // The new owner sets deadlines of its own.
    c->SetDeadline(std::nullopt);
    Forget(id);
    return std::move(owned);
  };

  try {
    handler(w, req);
  } catch (const std::exception& e) {
    LogError("panic serving " + remote, Error(e.what()));
    if (!hijacked) w.Abort();
  } catch (...) {
    LogError("panic serving " + remote, Error("unknown exception"));
    if (!hijacked) w.Abort();
  }
  if (hijacked) {
    cancel();
    return false;
  }
  std::string extra = watcher.Stop();
  // The drain below ends the body: that must not start the watcher again, or it would take a
  // byte of the next request off the connection.
  want_watch = false;
  AppendToBuffer(buf, extra);
  if (watcher.Gone()) w.SetKeepAlive(false);
  if (ShuttingDown()) w.SetKeepAlive(false);
  // Whatever the handler left of the body must go before the next request.
  if (!body_ptr->Finished() && !body_ptr->Drain(256 << 10, Clock::now() + opts.drain_timeout)) {
    w.SetKeepAlive(false);
  }
  if (body_ptr->Malformed()) {
    w.Replace("400 Bad Request", 400);
    w.SetKeepAlive(false);
  }
  bool keep = w.Finish();
  cancel();
  req.body.reset();
  return keep;
}

void Server::Impl::ServeConn(net::ConnPtr owned) {
  net::Conn* c = owned.get();
  std::atomic<bool>* idle = nullptr;
  std::optional<uint64_t> id = Register(c, &idle);
  if (!id || !Handshake(c, *id)) return;
  ConnStream stream(c);
  beast::flat_buffer buf;
  // File bytes that cannot go straight from the file pass through here (made on first use).
  std::unique_ptr<char[]> file_buffer;
  bool first = true;
  std::string remote = c->RemoteAddr();
  for (;;) {
    idle->store(true);
    if (ShuttingDown()) break;
    c->SetReadDeadline(Clock::now() +
                       (first && buf.size() == 0 ? opts.read_header_timeout : opts.idle_timeout));
    Parser parser;
    if (!ReadHeader(c, stream, buf, parser, remote)) break;
    first = false;
    idle->store(false);
    c->SetReadDeadline(std::nullopt);
    bool hijacked = false;
    bool keep = ServeRequest(owned, *id, stream, buf, parser, remote, file_buffer, hijacked);
    if (hijacked) return;
    if (!keep) break;
  }
  (void)c->Close();
  std::lock_guard l(mu);
  conns.erase(id.value());
  cv.notify_all();
}

namespace {

// Connection threads kept waiting for a new connection, and for how long.
constexpr size_t kMaxIdleThreads = 256;
constexpr auto kIdleThreadLinger = std::chrono::seconds(30);

}  // namespace

void Server::Impl::ConnThread(net::ConnPtr c) {
  IdleThread self;
  for (;;) {
    ServeConn(std::move(c));
    std::unique_lock l(mu);
    threads--;
    cv.notify_all();
    if (shutting_down || idle_threads.size() >= kMaxIdleThreads) return;
    idle_threads.push_back(&self);
    self.cv.wait_for(l, kIdleThreadLinger, [&] { return self.conn || self.stop; });
    if (!self.conn) {
      std::erase(idle_threads, &self);
      return;
    }
    c = std::move(self.conn);
  }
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

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opts = std::move(opts);
  impl_->max_conns = impl_->opts.max_conns > 0 ? impl_->opts.max_conns : DefaultMaxConns();
  std::tie(impl_->base, impl_->cancel_base) = WithCancel(Context::Background());
}

Server::~Server() {
  Close();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->threads == 0; });
}

Status Server::Serve(net::Listener& l) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return ErrServerClosed.ToError();
    impl_->listeners.insert(&l);
  }
  auto forget = [&] {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.erase(&l);
  };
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
    if (!impl_->Admit()) {
      Refuse(std::move(*c));
      continue;
    }
    if (impl_->HandToIdleThread(*c)) continue;
    // The connection moves into the thread only once the thread exists.
    auto conn = std::make_shared<net::ConnPtr>(std::move(*c));
    try {
      std::thread([impl = impl_, conn]() mutable { impl->ConnThread(std::move(*conn)); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: the client is turned away like one beyond the cap.
      impl_->LogError("start connection thread", Error(e.what()));
      {
        std::lock_guard lock(impl_->mu);
        impl_->threads--;
      }
      Refuse(std::move(*conn));
    }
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
  impl_->ServeConn(std::move(c));
  std::lock_guard lock(impl_->mu);
  impl_->threads--;
  impl_->cv.notify_all();
}

Status Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard l(impl_->mu);
    impl_->shutting_down = true;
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
  for (auto* t : impl_->idle_threads) {
    t->stop = true;
    t->cv.notify_one();
  }
  impl_->idle_threads.clear();
  for (auto* ln : impl_->listeners) (void)ln->Close();
  for (auto& [id, e] : impl_->conns) (void)e.conn->Close();
  impl_->cancel_base();
}

}  // namespace base::http
