#include "base/h2/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "base/text.h"

namespace base::h2 {
namespace {

// Bytes a sender may queue on one stream before its Write waits for the connection to take them.
constexpr size_t kMaxQueued = 256 << 10;
// Queued body bytes that are sent at once rather than with the end of the body or a flush.
constexpr size_t kSendAt = 16 << 10;
// What one write to the connection carries at most.
constexpr size_t kMaxBatch = 1 << 20;
constexpr size_t kReadBuffer = 64 << 10;

// A connection whose reads return a prefix first.
class PrefixConn : public net::Conn {
 public:
  PrefixConn(net::ConnPtr c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (off_ < prefix_.size()) {
      if (buf.empty()) return size_t{0};
      size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0, done_ = true;
      return n;
    }
    return c_->Read(buf);
  }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  const net::TLSState* TLS() const override { return c_->TLS(); }
  int SocketFd() const override { return c_->SocketFd(); }

 private:
  net::ConnPtr c_;
  std::string prefix_;
  size_t off_ = 0;
  bool done_ = false;
};

// The threads that run one connection's handlers. A thread that finished a request waits for
// the next one, so a request does not pay for starting a thread, and the reader never waits
// for one to end. There are never more than the streams open at once.
class HandlerPool {
 public:
  ~HandlerPool() { Wait(); }

  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (static_cast<size_t>(idle_) >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { Work(); });
  }

  // Runs what was queued, then ends every thread.
  void Wait() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (closing_) return;
      idle_++;
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      idle_--;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool closing_ = false;
};

bool IsConnectionHeader(std::string_view name) {
  return http::EqualFold(name, "connection") || http::EqualFold(name, "keep-alive") ||
         http::EqualFold(name, "proxy-connection") || http::EqualFold(name, "transfer-encoding") ||
         http::EqualFold(name, "upgrade") || http::EqualFold(name, "host");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// One stream of either end. Guarded by the connection's lock.
struct Stream {
  int32_t id = 0;
  // What arrived: the header list, then the body.
  std::string method, path, authority, scheme, status;
  http::Header header;
  size_t header_bytes = 0;
  bool header_done = false;
  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  bool discard = false;  // nobody reads the body any more: take and drop it
  // What goes out: the body bytes queued for the connection.
  std::string out;
  bool out_eof = false;
  bool out_open = false;  // submitted with a body still to come
  bool closed = false;
  std::optional<Error> err;  // why the stream ended before its end
  std::condition_variable cv;
  // Server: ends the handler's context.
  CancelFunc cancel;
};
using StreamPtr = std::shared_ptr<Stream>;

struct ClientConn::Core : std::enable_shared_from_this<Core> {
  Core(net::ConnPtr c, Options o, bool server) : conn(std::move(c)), opts(o), is_server(server) {}
  ~Core() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  net::ConnPtr conn;
  const Options opts;
  const bool is_server;
  std::function<void()> on_failed;
  // Server: the handler and its tasks.
  const http::Handler* handler = nullptr;
  HandlerPool* handler_tasks = nullptr;
  Context serve_ctx = Context::Background();
  // Handler contexts to end once the lock is released (their callbacks may take it).
  std::vector<CancelFunc> to_cancel;
  std::vector<StreamPtr> ready;  // requests whose header list arrived, to be dispatched

  mutable std::mutex mu;
  std::condition_variable write_cv;  // the writer's wake-up
  std::mutex write_mu;               // one sender at a time; taken before mu
  nghttp2_session* session = nullptr;
  std::map<int32_t, StreamPtr> streams;
  bool want_write = false;
  bool failed = false;
  std::optional<Error> fail_err;
  std::atomic<int> in_flight{0};
  Time last_frame{};
  std::optional<Time> ping_sent;

  // ---- failure ----

  // Marks the connection failed (once), closes it and wakes everybody. The hook runs after.
  void Fail(const Error& err) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (failed) return;
      failed = true;
      fail_err = err;
      for (auto& [id, s] : streams) {
        if (!s->err && !(s->in_eof && s->closed)) s->err = err;
        s->closed = true;
        to_cancel.push_back(s->cancel);
        s->cv.notify_all();
      }
      write_cv.notify_all();
      hook = std::move(on_failed);
      on_failed = nullptr;
    }
    conn->Close();
    RunCancels();
    if (hook) hook();
  }

  void RunCancels() {
    std::vector<CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      cancels.swap(to_cancel);
    }
    for (auto& c : cancels) c();
  }

  // Notes that the session has frames to send. The writer is woken only when asked: a caller
  // that sends them itself (SendNow) spares it the wake-up.
  void Signal(bool wake = true) {
    want_write = true;
    if (wake) write_cv.notify_all();
  }

  // ---- threads ----

  void ReadLoop() {
    std::string buf(kReadBuffer, '\0');
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) {
        Fail(n.error());
        break;
      }
      std::vector<StreamPtr> dispatch;
      {
        std::unique_lock lock(mu);
        if (failed) break;
        last_frame = Clock::now();
        ping_sent.reset();
        auto rv =
            nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf.data()), *n);
        if (rv < 0) {
          lock.unlock();
          Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
          break;
        }
        dispatch.swap(ready);
        if (nghttp2_session_want_write(session) != 0) Signal();
      }
      RunCancels();
      for (auto& s : dispatch) Dispatch(s);
    }
  }

  // Waits for something to send (or a ping to be due), then sends it.
  void WriteLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        bool ping_failed = false;
        for (;;) {
          if (failed || want_write) break;
          Time now = Clock::now();
          Time next = ping_sent ? *ping_sent + opts.ping_timeout : last_frame + opts.ping_after;
          if (now >= next) {
            if (ping_sent) {
              ping_failed = true;
              break;
            }
            ping_sent = now;
            nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
            want_write = true;
            break;
          }
          write_cv.wait_until(lock, next);
        }
        if (ping_failed) {
          lock.unlock();
          Fail(ErrPingTimeout.ToError());
          break;
        }
        if (failed) break;
      }
      std::unique_lock writing(write_mu);
      if (!SendPending()) break;
    }
  }

  // Sends what the session has to send, under write_mu. False once the connection failed.
  bool SendPending() {
    std::string batch;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lock(mu);
        if (failed) return false;
        want_write = false;
        while (batch.size() < kMaxBatch) {
          const uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(session, &data);
          if (n < 0) {
            lock.unlock();
            Fail(Errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
            return false;
          }
          if (n == 0) break;
          batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (batch.empty()) {
          if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
            lock.unlock();
            Fail(net::ErrClosed.ToError());
            return false;
          }
          return true;
        }
      }
      if (auto st = conn->Write(batch); !st) {
        Fail(st.error());
        return false;
      }
    }
  }

  // Sends from the calling thread what it just queued, unless a send is under way already (that
  // one or the writer then takes it). Never from the reader: a reader blocked on a write to a
  // peer that is itself blocked writing to us would never read again.
  // Whoever sent looks again once it let go of write_mu, so frames queued by a caller that
  // found it taken are never left behind.
  void SendNow() {
    for (;;) {
      std::unique_lock writing(write_mu, std::try_to_lock);
      if (!writing.owns_lock()) return;
      if (!SendPending()) return;
      writing.unlock();
      std::lock_guard lock(mu);
      if (!want_write || failed) return;
    }
  }

  void StartThreads(Tasks& threads) {
    {
      std::lock_guard lock(mu);
      last_frame = Clock::now();
      Signal();
    }
    auto self = shared_from_this();
    threads.Go([self] { self->ReadLoop(); });
    threads.Go([self] { self->WriteLoop(); });
  }

  // ---- sending bodies ----

  // Queues body bytes of a stream, waiting while too much is queued. False when the stream
  // ended meanwhile.
  Status Push(const StreamPtr& s, std::string_view data, const Context* ctx) {
    std::unique_lock lock(mu);
    while (!data.empty()) {
      while (!s->closed && !failed && s->out.size() >= kMaxQueued &&
             !(ctx != nullptr && ctx->Done())) {
        s->cv.wait_for(lock, std::chrono::milliseconds(200));
      }
      if (ctx != nullptr && ctx->Done()) return *ctx->Err();
      if (s->closed || failed) return s->err ? *s->err : ErrStreamReset.ToError();
      size_t n = std::min(data.size(), kMaxQueued);
      s->out.append(data.substr(0, n));
      data.remove_prefix(n);
      nghttp2_session_resume_data(session, s->id);
      Signal(false);
      // Small writes wait for the end of the body or a flush, so that a short answer leaves
      // as one write with its end.
      if (s->out.size() >= kSendAt) {
        lock.unlock();
        SendNow();
        lock.lock();
      }
    }
    return Ok();
  }

  void EndBody(const StreamPtr& s) {
    {
      std::lock_guard lock(mu);
      s->out_eof = true;
      if (s->closed || failed) return;
      nghttp2_session_resume_data(session, s->id);
      Signal(false);
    }
    SendNow();
  }

  void Reset(const StreamPtr& s, uint32_t code) {
    {
      std::lock_guard lock(mu);
      if (s->closed || failed || s->id <= 0) return;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, code);
      Signal(false);
    }
    SendNow();
  }

  static ssize_t ReadOut(nghttp2_session* /*session*/, int32_t /*stream_id*/, uint8_t* buf,
                         size_t length, uint32_t* flags, nghttp2_data_source* source,
                         void* /*user*/) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->out.size());
    if (n > 0) {
      std::memcpy(buf, s->out.data(), n);
      s->out.erase(0, n);
      s->cv.notify_all();
    }
    if (s->out.empty() && s->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->out_open = false;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // ---- receiving bodies ----

  // Reads body bytes of a stream, waiting for them.
  Result<size_t> Pull(const StreamPtr& s, std::span<char> buf) {
    std::unique_lock lock(mu);
    s->cv.wait(lock, [&] { return s->in_off < s->in.size() || s->in_eof || s->err; });
    if (s->in_off < s->in.size()) {
      size_t n = std::min(buf.size(), s->in.size() - s->in_off);
      std::memcpy(buf.data(), s->in.data() + s->in_off, n);
      s->in_off += n;
      if (s->in_off == s->in.size()) {
        s->in.clear();
        s->in_off = 0;
      }
      if (!failed && s->id > 0) {
        nghttp2_session_consume(session, s->id, n);
        if (nghttp2_session_want_write(session) != 0) {
          Signal(false);
          lock.unlock();
          SendNow();
        }
      }
      return n;
    }
    if (s->in_eof) return net::ErrEOF.ToError();
    return *s->err;
  }

  // Nobody reads this stream's body any more: drop what is queued and what comes.
  void Discard(const StreamPtr& s) {
    std::lock_guard lock(mu);
    s->discard = true;
    size_t queued = s->in.size() - s->in_off;
    s->in.clear();
    s->in_off = 0;
    if (queued > 0 && !failed && s->id > 0) {
      nghttp2_session_consume(session, s->id, queued);
      Signal();
    }
  }

  // ---- callbacks, under the lock ----

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* core = static_cast<Core*>(user);
    if (!core->is_server || frame->hd.type != NGHTTP2_HEADERS ||
        frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    core->streams[s->id] = s;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    return 0;
  }

  static int OnHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t /*flags*/,
                      void* user) {
    auto* core = static_cast<Core*>(user);
    auto it = core->streams.find(frame->hd.stream_id);
    if (it == core->streams.end()) return 0;
    Stream& s = *it->second;
    if (s.header_done) return 0;  // trailers are not kept
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > core->opts.max_header_list_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.method = v;
    } else if (n == ":path") {
      s.path = v;
    } else if (n == ":authority") {
      s.authority = v;
    } else if (n == ":scheme") {
      s.scheme = v;
    } else if (n == ":status") {
      s.status = v;
    } else if (!n.empty() && n[0] != ':') {
      s.header.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
    auto* core = static_cast<Core*>(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = core->streams.find(frame->hd.stream_id);
    if (it == core->streams.end()) return 0;
    const StreamPtr& s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->header_done &&
        (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
      if (!core->is_server && !s->status.empty() && s->status[0] == '1') {
        // An interim answer: the final one follows.
        s->status.clear();
        s->header = http::Header();
        s->header_bytes = 0;
      } else {
        s->header_done = true;
        if (core->is_server) core->ready.push_back(s);
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->in_eof = true;
    s->cv.notify_all();
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t /*flags*/, int32_t stream_id,
                    const uint8_t* data, size_t len, void* user) {
    auto* core = static_cast<Core*>(user);
    auto it = core->streams.find(stream_id);
    if (it == core->streams.end() || it->second->discard) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    it->second->in.append(reinterpret_cast<const char*>(data), len);
    it->second->cv.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* /*session*/, int32_t stream_id, uint32_t code,
                           void* user) {
    auto* core = static_cast<Core*>(user);
    auto it = core->streams.find(stream_id);
    if (it == core->streams.end()) return 0;
    StreamPtr s = it->second;
    core->streams.erase(it);
    s->closed = true;
    if (!s->in_eof && !s->err) {
      s->err = code == NGHTTP2_NO_ERROR ? ErrStreamReset.ToError()
                                        : WithDetail(ErrStreamReset, nghttp2_http2_strerror(code));
    }
    core->to_cancel.push_back(s->cancel);
    s->cv.notify_all();
    if (!core->is_server) core->in_flight.fetch_sub(1);
    return 0;
  }

  // ---- set-up ----

  Status Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return Error("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 64 << 10);
    // Until the peer's first SETTINGS arrive, open one stream at a time: a server with a lower
    // stream limit refuses the streams sent beyond it before it could announce that limit.
    if (!is_server) nghttp2_option_set_peer_max_concurrent_streams(opt, 1);
    int rv = is_server ? nghttp2_session_server_new2(&session, cb, this, opt)
                       : nghttp2_session_client_new2(&session, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Errorf("http2: {}", nghttp2_strerror(rv));
    std::vector<nghttp2_settings_entry> settings = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts.max_header_list_bytes},
    };
    if (!is_server) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (rv == 0) {
      rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, opts.conn_window);
    }
    if (rv != 0) return Errorf("http2: {}", nghttp2_strerror(rv));
    return Ok();
  }

  // ---- server: one request ----

  void Dispatch(const StreamPtr& s);
};

namespace {

using Core = ClientConn::Core;

class BodyReader : public http::Reader {
 public:
  BodyReader(std::shared_ptr<Core> core, StreamPtr s, CancelRegistration reg = {})
      : core_(std::move(core)), s_(std::move(s)), reg_(std::move(reg)) {}
  ~BodyReader() override {
    reg_.Release();
    bool done = false;
    {
      std::lock_guard lock(core_->mu);
      done = s_->in_eof;
    }
    if (!done) {
      core_->Discard(s_);
      // The client gives up the rest of the answer. The server only drops the rest of the
      // request: a reset would overtake the answer still queued.
      if (!core_->is_server) core_->Reset(s_, NGHTTP2_CANCEL);
    }
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    return core_->Pull(s_, buf);
  }

 private:
  std::shared_ptr<Core> core_;
  StreamPtr s_;
  CancelRegistration reg_;
};

class StreamWriter : public http::ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Core> core, StreamPtr s, Context ctx, bool head)
      : core_(std::move(core)), s_(std::move(s)), ctx_(std::move(ctx)), head_(head) {}

  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (auto st = Submit(true); !st) return st;
    if (data.empty() || head_) return Ok();
    written_ += static_cast<int64_t>(data.size());
    return core_->Push(s_, data, &ctx_);
  }
  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    auto st = Submit(true);
    core_->SendNow();
    return st;
  }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return written_; }
  void Abort() override { core_->Reset(s_, NGHTTP2_INTERNAL_ERROR); }

  // After the handler returned.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!submitted_) {
      (void)Submit(false);
      return;
    }
    core_->EndBody(s_);
  }

 private:
  Status Submit(bool with_body) {
    if (submitted_) return Ok();
    submitted_ = true;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status_));
    for (const auto& [k, v] : header_.Entries()) {
      if (IsConnectionHeader(k)) continue;
      fields.emplace_back(Lower(k), v);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool body = with_body && !head_;
    {
      std::lock_guard lock(core_->mu);
      if (s_->closed || core_->failed) {
        return s_->err ? *s_->err : ErrStreamReset.ToError();
      }
      nghttp2_data_provider prd{};
      prd.source.ptr = s_.get();
      prd.read_callback = Core::ReadOut;
      if (body) s_->out_open = true;
      int rv = nghttp2_submit_response(core_->session, s_->id, nva.data(), nva.size(),
                                       body ? &prd : nullptr);
      core_->Signal(false);
      if (rv != 0) return Errorf("http2: {}", nghttp2_strerror(rv));
    }
    // A header with a body goes out with its first bytes.
    if (!body) core_->SendNow();
    return Ok();
  }

  std::shared_ptr<Core> core_;
  StreamPtr s_;
  Context ctx_;
  bool head_;
  http::Header header_;
  int status_ = 0;
  int64_t written_ = 0;
  bool submitted_ = false;
};

}  // namespace

void ClientConn::Core::Dispatch(const StreamPtr& s) {
  auto self = shared_from_this();
  auto run = [self, s] {
    http::Request req;
    auto [ctx, cancel] = WithCancel(self->serve_ctx);
    bool gone = false;
    {
      std::lock_guard lock(self->mu);
      s->cancel = cancel;
      gone = s->closed || self->failed;
    }
    if (gone) cancel();
    req.method = s->method;
    req.proto = "HTTP/2.0";
    req.header = s->header;
    req.host = s->authority;
    req.remote_addr = self->conn->RemoteAddr();
    req.tls = self->conn->TLS();
    if (auto u = http::ParseURL(s->path.empty() ? "/" : s->path); u) req.url = std::move(*u);
    std::string cl = req.header.Get("Content-Length");
    if (!cl.empty()) {
      try {
        req.content_length = std::stoll(cl);
      } catch (...) {
        req.content_length = -1;
      }
    } else {
      bool eof = false;
      {
        std::lock_guard lock(self->mu);
        eof = s->in_eof && s->in.empty();
      }
      req.content_length = eof ? 0 : -1;
    }
    req.body = std::make_unique<BodyReader>(self, s);
    req.SetContext(ctx);
    StreamWriter w(self, s, ctx, s->method == "HEAD");
    try {
      (*self->handler)(w, req);
    } catch (const std::exception&) {
      if (w.StatusCode() == 0) w.WriteHeader(500);
    }
    w.Finish();
    req.body.reset();
    cancel();
  };
  // Handlers run on tasks of the serving call; it waits for them.
  handler_tasks->Go(std::move(run));
}

net::ConnPtr WithPrefix(net::ConnPtr conn, std::string prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixConn>(std::move(conn), std::move(prefix));
}

Status ServeConn(const Context& ctx, net::ConnPtr conn, const http::Handler& handler,
                 const Options& opts) {
  auto core = std::make_shared<Core>(std::move(conn), opts, true);
  HandlerPool handlers;
  core->handler = &handler;
  core->handler_tasks = &handlers;
  core->serve_ctx = ctx;
  if (auto st = core->Init(); !st) {
    core->conn->Close();
    return st;
  }
  auto closer = ctx.OnCancel([core] { core->Fail(net::ErrClosed.ToError()); });
  Tasks threads;
  core->StartThreads(threads);
  threads.Wait();
  closer.Release();
  handlers.Wait();
  std::lock_guard lock(core->mu);
  return core->fail_err ? *core->fail_err : net::ErrClosed.ToError();
}

std::shared_ptr<ClientConn> ClientConn::Start(net::ConnPtr conn, const Options& opts,
                                              Tasks& threads, std::function<void()> on_failed) {
  auto core = std::make_shared<Core>(std::move(conn), opts, false);
  core->on_failed = std::move(on_failed);
  std::shared_ptr<ClientConn> cc(new ClientConn(core));
  if (auto st = core->Init(); !st) {
    core->Fail(st.error());
    return cc;
  }
  core->StartThreads(threads);
  return cc;
}

ClientConn::~ClientConn() { Close(); }

void ClientConn::Close() { core_->Fail(net::ErrClosed.ToError()); }

int ClientConn::InFlight() const { return core_->in_flight.load(); }

bool ClientConn::Failed() const {
  std::lock_guard lock(core_->mu);
  return core_->failed;
}

Result<http::Response> ClientConn::RoundTrip(const Context& ctx, http::Request& req) {
  if (auto err = ctx.Err()) return *err;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":method", req.method.empty() ? "GET" : req.method);
  fields.emplace_back(":scheme", req.url.scheme.empty() ? "http" : req.url.scheme);
  fields.emplace_back(":authority", req.host.empty() ? req.url.host : req.host);
  std::string target = req.url.RequestURI();
  fields.emplace_back(":path", target.empty() ? "/" : target);
  for (const auto& [k, v] : req.header.Entries()) {
    if (IsConnectionHeader(k) || http::EqualFold(k, "content-length")) continue;
    fields.emplace_back(Lower(k), v);
  }
  if (req.body && req.content_length >= 0) {
    fields.emplace_back("content-length", std::to_string(req.content_length));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto s = std::make_shared<Stream>();
  {
    std::lock_guard lock(core_->mu);
    if (core_->failed) return core_->fail_err ? *core_->fail_err : net::ErrClosed.ToError();
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = Core::ReadOut;
    if (req.body) s->out_open = true;
    int32_t id = nghttp2_submit_request(core_->session, nullptr, nva.data(), nva.size(),
                                        req.body ? &prd : nullptr, s.get());
    if (id < 0) return Errorf("http2: {}", nghttp2_strerror(id));
    s->id = id;
    core_->streams[id] = s;
    core_->in_flight.fetch_add(1);
    core_->Signal(false);
  }
  // A request with a body goes out with its first bytes.
  if (!req.body) core_->SendNow();
  auto core = core_;
  auto reg = ctx.OnCancel([core, s, ctx] {
    {
      std::lock_guard lock(core->mu);
      if (!s->err && !s->in_eof) s->err = *ctx.Err();
      s->cv.notify_all();
    }
    core->Reset(s, NGHTTP2_CANCEL);
  });
  if (req.body) {
    std::string buf(32 << 10, '\0');
    for (;;) {
      auto n = req.body->Read(buf);
      if (!n) {
        if (Is(n.error(), net::ErrEOF)) break;
        core_->Reset(s, NGHTTP2_CANCEL);
        return Wrap(n.error(), "read the request body");
      }
      if (!core_->Push(s, std::string_view(buf.data(), *n), &ctx)) break;
    }
    core_->EndBody(s);
  }
  {
    std::unique_lock lock(core_->mu);
    s->cv.wait(lock, [&] { return s->header_done || s->err || (s->closed && !s->header_done); });
    if (!s->header_done) {
      return s->err ? *s->err : ErrStreamReset.ToError();
    }
  }
  http::Response resp;
  resp.proto = "HTTP/2.0";
  try {
    resp.status = std::stoi(s->status);
  } catch (...) {
    core_->Reset(s, NGHTTP2_PROTOCOL_ERROR);
    return Error("http2: malformed response status");
  }
  resp.status_text = std::string(http::StatusText(resp.status));
  resp.header = s->header;
  std::string cl = resp.header.Get("Content-Length");
  if (!cl.empty()) {
    try {
      resp.content_length = std::stoll(cl);
    } catch (...) {
      resp.content_length = -1;
    }
  }
  resp.body = std::make_unique<BodyReader>(core_, s, std::move(reg));
  return resp;
}

}  // namespace base::h2
