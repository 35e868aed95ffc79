// One port for TLS and plain bytes: the first byte a client sends tells them apart (0x16 opens
// a TLS handshake record). The bytes read to decide are handed back before the stream.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/net/net.h"

namespace base::net {
namespace {

constexpr size_t kPeekBuffer = 4096;
constexpr char kHandshakeRecord = 0x16;

// A connection whose first bytes were already read: reads come from the buffer first.
class Peeked : public Conn {
 public:
  Peeked(ConnPtr c, std::string buf) : c_(std::move(c)), buf_(std::move(buf)) {}
  Result<size_t> Read(std::span<char> out) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(out.size(), buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        buf_.shrink_to_fit();
        off_ = 0;
      }
      return n;
    }
    return c_->Read(out);
  }
  Status Write(std::string_view d) override { return c_->Write(d); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  // Bytes peeked at classification and not yet read must be read first; until then the
  // descriptor's readiness says nothing about the client.
  int WatchFd() const override { return off_ < buf_.size() ? -1 : c_->WatchFd(); }
  int SocketFd() const override { return c_->SocketFd(); }
  PeerState PeekPeer() override { return c_->PeekPeer(); }
  void MarkReadable() override { c_->MarkReadable(); }
  bool CanReadNow() const override { return c_->CanReadNow(); }
  Result<size_t> ReadNow(std::span<char> out) override {
    if (off_ < buf_.size()) return Read(out);
    return c_->ReadNow(out);
  }
  Status WriteMore(std::string_view d) override { return c_->WriteMore(d); }
  bool CanWriteNow() const override { return c_->CanWriteNow(); }
  Result<size_t> WriteNow(std::string_view d) override { return c_->WriteNow(d); }
  size_t Backlog() const override { return c_->Backlog(); }
  Result<int64_t> SendFile(int fd, int64_t off, int64_t n) override {
    return c_->SendFile(fd, off, n);
  }

 private:
  ConnPtr c_;
  std::string buf_;
  size_t off_ = 0;
};

class Sniffed : public SniffedConn {
 public:
  Sniffed(ConnPtr raw, std::shared_ptr<const TLSConfig> config, Duration first_byte_timeout)
      : raw_ptr_(raw.get()),
        raw_(std::move(raw)),
        config_(std::move(config)),
        first_byte_timeout_(first_byte_timeout),
        local_(raw_ptr_->LocalAddr()),
        remote_(raw_ptr_->RemoteAddr()) {}

  Status Handshake(const Context& ctx) override {
    Time deadline = Clock::now() + first_byte_timeout_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    {
      auto reg = ctx.OnCancel([this] { (void)raw_ptr_->Close(); });
      if (auto st = Classify(deadline); !st) return st;
    }
    if (tls_) return tls_->Handshake(ctx);
    return Ok();
  }

  std::optional<bool> IsTLSNow() override {
    std::lock_guard l(mu_);
    if (!classified_) {
      // A deadline already passed: what has arrived, without waiting.
      (void)ClassifyLocked(Clock::now() - std::chrono::seconds(1));
      if (!classified_) return std::nullopt;
    }
    return tls_ != nullptr;
  }

  Duration FirstByteTimeout() const override { return first_byte_timeout_; }

  Result<size_t> Read(std::span<char> buf) override {
    auto c = Active();
    if (!c) return c.error();
    return (*c)->Read(buf);
  }
  Status Write(std::string_view data) override {
    auto c = Active();
    if (!c) return c.error();
    return (*c)->Write(data);
  }
  Result<int64_t> SendFile(int fd, int64_t off, int64_t n) override {
    auto c = Active();
    if (!c) return c.error();
    return (*c)->SendFile(fd, off, n);
  }
  // TLS and the peeked stream close, half-close and keep deadlines on the raw connection.
  Status Close() override { return raw_ptr_->Close(); }
  Status CloseWrite() override {
    if (decided_.load(std::memory_order_acquire) && tls_) return tls_->CloseWrite();
    return raw_ptr_->CloseWrite();
  }
  void SetReadDeadline(std::optional<Time> t) override { raw_ptr_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { raw_ptr_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  const TLSState* TLS() const override {
    if (!decided_.load(std::memory_order_acquire) || !tls_) return nullptr;
    return tls_->TLS();
  }
  // Before the first bytes arrived nothing has been read off the accepted connection, so its
  // own descriptor turns readable when they come.
  int WatchFd() const override {
    if (!decided_.load(std::memory_order_acquire)) return raw_ptr_->WatchFd();
    return active_->WatchFd();
  }
  int SocketFd() const override { return raw_ptr_->SocketFd(); }
  void MarkReadable() override { raw_ptr_->MarkReadable(); }
  // Only once the first bytes decided what the connection is.
  bool CanReadNow() const override {
    return decided_.load(std::memory_order_acquire) && active_->CanReadNow();
  }
  Result<size_t> ReadNow(std::span<char> buf) override {
    if (!decided_.load(std::memory_order_acquire)) return size_t{0};
    return active_->ReadNow(buf);
  }
  Status WriteMore(std::string_view data) override {
    auto c = Active();
    if (!c) return c.error();
    return (*c)->WriteMore(data);
  }
  // Only once the first bytes decided what the connection is.
  bool CanWriteNow() const override {
    return decided_.load(std::memory_order_acquire) && active_->CanWriteNow();
  }
  Result<size_t> WriteNow(std::string_view data) override {
    auto c = Active();
    if (!c) return c.error();
    return (*c)->WriteNow(data);
  }
  size_t Backlog() const override {
    return decided_.load(std::memory_order_acquire) ? active_->Backlog() : 0;
  }
  PeerState PeekPeer() override {
    if (!decided_.load(std::memory_order_acquire)) return PeerState::kUnknown;
    return active_->PeekPeer();
  }

 private:
  Status Classify(Time deadline) {
    std::lock_guard l(mu_);
    if (classified_) return Ok();
    if (auto st = ClassifyLocked(deadline); !st) return st;
    if (!classified_) return ErrTimeout.ToError();
    return Ok();
  }

  // Reads the first bytes (until the deadline) and decides. A read that times out leaves the
  // connection undecided; any other failure is kept and returned from then on.
  Status ClassifyLocked(Time deadline) {
    if (failed_) return *failed_;
    raw_ptr_->SetReadDeadline(deadline);
    std::string buf(kPeekBuffer, '\0');
    auto n = raw_->Read(buf);
    raw_ptr_->SetReadDeadline(std::nullopt);
    if (!n) {
      if (Is(n.error(), ErrTimeout)) return Ok();  // undecided
      failed_ = n.error();
      return *failed_;
    }
    buf.resize(*n);
    bool tls = buf[0] == kHandshakeRecord;
    auto peeked = std::make_unique<Peeked>(std::move(raw_), std::move(buf));
    if (tls) {
      tls_ = TLSServer(std::move(peeked), config_);
      active_ = tls_.get();
    } else {
      plain_ = std::move(peeked);
      active_ = plain_.get();
    }
    classified_ = true;
    decided_.store(true, std::memory_order_release);
    return Ok();
  }

  Result<Conn*> Active() {
    if (!decided_.load(std::memory_order_acquire)) {
      if (auto st = Classify(Clock::now() + first_byte_timeout_); !st) return st.error();
    }
    return active_;
  }

  Conn* raw_ptr_;  // the accepted connection, whoever owns it by now
  ConnPtr raw_;
  std::shared_ptr<const TLSConfig> config_;
  Duration first_byte_timeout_;
  std::string local_, remote_;
  std::mutex mu_;
  bool classified_ = false;
  std::optional<Error> failed_;
  std::unique_ptr<TLSConn> tls_;
  ConnPtr plain_;
  Conn* active_ = nullptr;
  // Set once classified_ is, for the calls that do not take mu_ (Close may come from another
  // thread while the first bytes are awaited).
  std::atomic<bool> decided_{false};
};

}  // namespace

std::unique_ptr<SniffedConn> SniffTLS(ConnPtr conn, std::shared_ptr<const TLSConfig> config,
                                      Duration first_byte_timeout) {
  return std::make_unique<Sniffed>(std::move(conn), std::move(config), first_byte_timeout);
}

}  // namespace base::net
