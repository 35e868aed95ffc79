// One port for TLS and plain HTTP: a listener whose connections look at the first byte their
// client sends and become a TLS server connection (a handshake record, 0x16) or stay plain
// (base::net::SniffTLS). The look happens on the thread that serves the connection.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/net/net.h"

namespace kavrin::tlsmux {

class Listener : public base::net::Listener {
 public:
  // Takes over l.
  static std::unique_ptr<Listener> New(
      base::net::ListenerPtr l, std::shared_ptr<const base::net::TLSConfig> config,
      base::Duration first_byte_timeout = std::chrono::seconds(10));
  ~Listener() override;

  // The next connection (TLS or plain once its first bytes arrive), the wrapped listener's
  // accept failure, or ErrClosed after Close.
  base::Result<base::net::ConnPtr> Accept() override;
  base::Status Close() override;
  std::string Addr() const override;
  // The wrapped listener's socket, and its waiting connection (null: none) made the same way.
  int Fd() const override;
  base::Result<base::net::ConnPtr> TryAccept() override;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kavrin::tlsmux
