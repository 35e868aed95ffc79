/*
 * Runs SetCookies and ClearCookies inside a real HTTP server on a loopback port and reads the
 * Set-Cookie headers back through a client. The request path picks what the handler does: "/clear"
 * deletes, "/both" sets two cookies, and another path sets the access cookie alone.
 */
#include "kavrin/data/devices/cookies.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/http/http.h"
#include "base/net/net.h"

namespace kavrin::devices {
namespace {

namespace http = base::http;

TEST(CookiesOverHTTPTest, SetAndClear) {
  // Port 0 lets the system choose a free port, so the address must be read back before the client
  // can build its URLs.
  auto listener = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  std::string addr = (*listener)->Addr();
  base::Time exp = base::FromUnix(1'700'003'600);
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/clear") {
      ClearCookies(w, r, "/kavrin/v1");
    } else {
      SetCookies(w, r, "/kavrin/v1", "acc", r.url.path == "/both" ? "ref" : "", exp);
    }
    w.WriteHeader(204);
  });
  std::thread serving([&] { (void)server.Serve(**listener); });

  http::Client client;
  auto ctx = base::Context::Background();
  auto fetch = [&](std::string path, bool forwarded) {
    http::Request req;
    auto url = http::ParseURL("http://" + addr + path);
    EXPECT_TRUE(url);
    req.url = *url;
    // The upper-case value also checks that the scheme is compared without regard to letter case;
    // the connection itself is plain HTTP.
    if (forwarded) req.header.Set("X-Forwarded-Proto", "HTTPS");
    auto resp = client.Do(ctx, req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return std::vector<std::string>{};
    (void)resp->ReadBody();
    return resp->header.Values("Set-Cookie");
  };

  auto both = fetch("/both", true);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0],
            "kavrin_device=acc; Path=/kavrin/v1; Expires=Tue, 14 Nov 2023 23:13:20 GMT; "
            "HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(both[1],
            "kavrin_refresh=ref; Path=/kavrin/v1/devices/refresh; Max-Age=31536000; HttpOnly; "
            "Secure; SameSite=Lax");

  auto plain = fetch("/access", false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0],
            "kavrin_device=acc; Path=/kavrin/v1; Expires=Tue, 14 Nov 2023 23:13:20 GMT; "
            "HttpOnly; SameSite=Lax");

  auto cleared = fetch("/clear", false);
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[1],
            "kavrin_refresh=; Path=/kavrin/v1/devices/refresh; Max-Age=0; HttpOnly; SameSite=Lax");

  (void)server.Shutdown(ctx);
  // The server must be shut down first, since the thread ends only when Serve returns.
  serving.join();
}

}  // namespace
}  // namespace kavrin::devices
