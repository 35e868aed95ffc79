#include "kavrin/tlsmux/tlsmux.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/log.h"

namespace kavrin::tlsmux {
namespace {

using base::net::Conn;
using base::net::ConnPtr;

constexpr size_t kPeekBuffer = 4096;
constexpr char kHandshakeRecord = 0x16;

// A connection whose first bytes were already read: reads come from the buffer first.
class Peeked : public Conn {
 public:
  Peeked(ConnPtr c, std::string buf) : c_(std::move(c)), buf_(std::move(buf)) {}
  base::Result<size_t> Read(std::span<char> out) override {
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
  base::Status Write(std::string_view d) override { return c_->Write(d); }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  void SetReadDeadline(std::optional<base::Time> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::Time> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  // Bytes peeked at classification and not yet read must be read first; until then the
  // descriptor's readiness says nothing about the client.
  int WatchFd() const override { return off_ < buf_.size() ? -1 : c_->WatchFd(); }
  base::net::PeerState PeekPeer() override { return c_->PeekPeer(); }

 private:
  ConnPtr c_;
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace

struct Listener::State {
  base::net::ListenerPtr inner;
  std::shared_ptr<const base::net::TLSConfig> config;
  base::Duration first_byte_timeout;
  // Classified connections wait here for Accept; a permanent accept failure arrives once.
  base::Chan<base::Result<ConnPtr>> conns{1};
  base::Context done = base::Context::Background();
  base::CancelFunc close_done;
  std::thread accept_thread;

  void Classify(ConnPtr c) {
    c->SetReadDeadline(base::Clock::now() + first_byte_timeout);
    std::string buf(kPeekBuffer, '\0');
    auto n = c->Read(buf);
    c->SetReadDeadline(std::nullopt);
    if (!n) {
      (void)c->Close();
      return;
    }
    buf.resize(*n);
    bool tls = buf[0] == kHandshakeRecord;
    ConnPtr out = std::make_unique<Peeked>(std::move(c), std::move(buf));
    if (tls) out = base::net::TLSServer(std::move(out), config);
    // After Close the connection is dropped, which closes it.
    (void)conns.Send(done, std::move(out));
  }

  void AcceptLoop(const std::shared_ptr<State>& self) {
    base::Duration backoff{};
    for (;;) {
      auto c = inner->Accept();
      if (!c) {
        if (done.Done()) return;
        // Running out of descriptors or a connection aborted before accept passes; wait a
        // little and go on rather than stop serving.
        if (base::net::IsTemporary(c.error())) {
          if (backoff == base::Duration{}) {
            base::log::Warn("accept failed, retrying", {{"err", c.error().Message()}});
            backoff = std::chrono::milliseconds(5);
          } else {
            backoff = std::min<base::Duration>(backoff * 2, std::chrono::seconds(1));
          }
          if (!done.Sleep(backoff)) return;
          continue;
        }
        (void)conns.Send(done, c.error());
        return;
      }
      backoff = base::Duration{};
      std::thread([self, conn = std::move(*c)]() mutable {
        self->Classify(std::move(conn));
      }).detach();
    }
  }
};

std::unique_ptr<Listener> Listener::New(base::net::ListenerPtr l,
                                        std::shared_ptr<const base::net::TLSConfig> config,
                                        base::Duration first_byte_timeout) {
  auto s = std::make_shared<State>();
  s->inner = std::move(l);
  s->config = std::move(config);
  s->first_byte_timeout = first_byte_timeout;
  std::tie(s->done, s->close_done) = base::WithCancel(base::Context::Background());
  s->accept_thread = std::thread([s] { s->AcceptLoop(s); });
  return std::unique_ptr<Listener>(new Listener(s));
}

Listener::~Listener() {
  (void)Close();
  if (s_->accept_thread.joinable()) s_->accept_thread.join();
}

base::Result<ConnPtr> Listener::Accept() {
  auto item = s_->conns.Recv(s_->done);
  if (!item) return base::net::ErrClosed.ToError();
  return std::move(*item);
}

base::Status Listener::Close() {
  s_->close_done();
  // Connections classified but not taken are closed with the queue's contents.
  while (s_->conns.TryRecv()) {
  }
  return s_->inner->Close();
}

std::string Listener::Addr() const { return s_->inner->Addr(); }

}  // namespace kavrin::tlsmux
