// Request heads and bodies as a client sends them, through the server's own reader: the first
// byte picks how the bytes are cut into reads, the rest is what arrives on the connection. The
// handler reads the body (or leaves it for the server to drain) and answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/http.h"
#include "base/http/memconn.h"

namespace {

base::http::Server& FuzzServer() {
  static base::http::Server server(
      [](base::http::ResponseWriter& w, base::http::Request& r) {
        (void)r.CookieValue("session");
        (void)r.url.Query();
        if (r.method == "POST" || r.method == "PUT") {
          auto body = base::http::ReadAll(*r.body, 64 << 10);
          if (!body) return base::http::WriteError(w, body.error().Message(), 400);
          return base::http::WriteText(w, 200, *body);
        }
        base::http::WriteText(w, 200, r.url.path);
      },
      base::http::ServerOptions{.max_header_bytes = 256 << 10, .max_body_bytes = 1 << 20});
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzServer().ServeConn(
      std::make_unique<base::http::testing_conn::MemoryConn>(std::move(input), data[0] + 1));
  return 0;
}
