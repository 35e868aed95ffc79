#include "kavrin/fleet/tlsmux/tlsmux.h"

namespace kavrin::tlsmux {

// Nothing is read on the accepting thread: each connection finds out what it is on the thread
// that serves it (its handshake, or its first read), so a slow or silent client holds only its
// own connection.
struct Listener::State {
  base::net::ListenerPtr inner;
  std::shared_ptr<const base::net::TLSConfig> config;
  base::Duration first_byte_timeout;
};

std::unique_ptr<Listener> Listener::New(base::net::ListenerPtr l,
                                        std::shared_ptr<const base::net::TLSConfig> config,
                                        base::Duration first_byte_timeout) {
  auto s = std::make_shared<State>();
  s->inner = std::move(l);
  s->config = std::move(config);
  s->first_byte_timeout = first_byte_timeout;
  return std::unique_ptr<Listener>(new Listener(s));
}

Listener::~Listener() { (void)Close(); }

base::Result<base::net::ConnPtr> Listener::Accept() {
  auto c = s_->inner->Accept();
  if (!c) return c.error();
  return base::net::ConnPtr(base::net::SniffTLS(std::move(*c), s_->config, s_->first_byte_timeout));
}

int Listener::Fd() const { return s_->inner->Fd(); }

base::Result<base::net::ConnPtr> Listener::TryAccept() {
  auto c = s_->inner->TryAccept();
  if (!c) return c.error();
  if (*c == nullptr) return base::net::ConnPtr();
  return base::net::ConnPtr(base::net::SniffTLS(std::move(*c), s_->config, s_->first_byte_timeout));
}

base::Status Listener::Close() { return s_->inner->Close(); }

std::string Listener::Addr() const { return s_->inner->Addr(); }

}  // namespace kavrin::tlsmux
