// WebSocket frames from a client: a fixed upgrade request, then the input as the frames that
// follow it, read by the server end of the connection until it ends or fails. The first byte
// picks how the bytes are cut into reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/http.h"
#include "base/http/memconn.h"
#include "base/http/websocket.h"

namespace {

constexpr char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: fuzz\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

base::http::Server& FuzzServer() {
  static base::http::Server server([](base::http::ResponseWriter& w, base::http::Request& r) {
    auto ws = base::http::UpgradeWebSocket(w, r);
    if (!ws) return;
    char buf[4096];
    for (;;) {
      auto n = (*ws)->Read(buf);
      if (!n) break;
      // Echo what came, as a server would answer its client.
      if (!(*ws)->Write({buf, *n})) break;
    }
    (void)(*ws)->Close();
  });
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input = kUpgrade;
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzServer().ServeConn(
      std::make_unique<base::http::testing_conn::MemoryConn>(std::move(input), data[0] + 1));
  return 0;
}
