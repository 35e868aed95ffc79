#pragma once
// Test support: a loopback port for a server the test starts as another process.

#include <random>
#include <string>

#include "base/net/net.h"

namespace base::net::testing {

// A port free now, below the range the system hands out for port 0 and outgoing connections:
// between this check and the server's own bind, another test's listener on port 0 or an
// outgoing connection could otherwise take it, and the server would fail to start.
inline int FreeLoopbackPort() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int tries = 0; tries < 100; ++tries) {
    int port = ports(pick);
    if (Listen("127.0.0.1:" + std::to_string(port))) return port;
  }
  auto l = Listen("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

}  // namespace base::net::testing
