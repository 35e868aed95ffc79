// One port for TLS and plain HTTP: a listener that looks at the first byte each new connection
// sends and hands it on as a TLS server connection (a handshake record, 0x16) or unchanged.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/net/net.h"

namespace kavrin::tlsmux {

class Listener : public base::net::Listener {
 public:
  // Takes over l and starts accepting from it.
  static std::unique_ptr<Listener> New(
      base::net::ListenerPtr l, std::shared_ptr<const base::net::TLSConfig> config,
      base::Duration first_byte_timeout = std::chrono::seconds(10));
  ~Listener() override;

  // The next classified connection, the wrapped listener's permanent accept failure (once), or
  // ErrClosed after Close.
  base::Result<base::net::ConnPtr> Accept() override;
  base::Status Close() override;
  std::string Addr() const override;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kavrin::tlsmux
