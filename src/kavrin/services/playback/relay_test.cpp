#include "kavrin/services/playback/relay.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"

namespace kavrin::playback {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
using testing::StandIn;

TEST(Relay, OnlyMediaTypesReachThePlayerAndNeverSniffed) {
  struct Case {
    std::string upstream, relayed;
  } cases[] = {
      {"video/mp4", "video/mp4"},
      {"Video/X-Matroska", "video/x-matroska"},
      {"audio/mp4; codecs=\"mp4a.40.2\"", "audio/mp4; codecs=\"mp4a.40.2\""},
      {"application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"},
      {"text/vtt; charset=utf-8", "text/vtt; charset=utf-8"},
      {"application/json", "application/json"},
      {"text/html", "application/octet-stream"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"video/mp4, text/html", "application/octet-stream"},
      {"video/mp4; a=b, text/html", "video/mp4"},
      {"video/<script>", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  std::string upstream;
  StandIn api([&](http::ResponseWriter& w, http::Request&) {
    http::Response resp;
    resp.status = 200;
    if (!upstream.empty()) resp.header.Set("Content-Type", upstream);
    resp.body = std::make_unique<http::StringReader>("<script>alert(1)</script>");
    Relay(w, resp);
  });
  http::Client client;
  for (const auto& c : cases) {
    upstream = c.upstream;
    auto resp = client.Get(base::Context::Background(), api.Url() + "/x.mkv");
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->header.Get("Content-Type"), c.relayed) << c.upstream;
    EXPECT_EQ(resp->header.Get("X-Content-Type-Options"), "nosniff") << c.upstream;
    (void)resp->ReadBody();
  }
}

// A stand-in worker that answers per path: "/silent" never, "/mute" with its header and one
// byte and then nothing, "/trickle" one byte at a time, "/quick" at once. Whatever it holds is let
// go when the test ends.
class SlowWorker {
 public:
  SlowWorker()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/silent") {
            (void)stop_.Recv(r.Ctx());
            return;
          }
          w.Headers().Set("Content-Type", "video/mp4");
          if (r.url.path == "/quick") {
            w.WriteHeader(200);
            (void)w.Write(std::string(1 << 20, 'q'));
            return;
          }
          w.WriteHeader(200);
          if (r.url.path == "/mute") {
            if (w.Write("m") && w.Flush()) (void)stop_.Recv(r.Ctx());
            return;
          }
          while (!stop_.Closed() && !r.Ctx().Done()) {
            if (!w.Write("t") || !w.Flush()) return;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~SlowWorker() { stop_.Close(); }
  std::string Url() const { return server_.Url(); }

 private:
  base::Chan<bool> stop_{1};
  StandIn server_;
};

TEST(Relay, AStalledWorkerCannotHoldTheCallPastItsLimits) {
  SlowWorker worker;
  http::Client client;
  RelayLimits limits{.answer = 300ms, .stall = 300ms, .min_rate = 1 << 20};
  auto call = [&](const std::string& path) -> base::Result<int64_t> {
    http::Request out;
    out.url = *http::ParseURL(worker.Url() + path);
    auto resp = ForwardWithin(base::Context::Background(), client, out, limits);
    if (!resp) return resp.error();
    auto body = resp->ReadBody();
    if (!body) return body.error();
    return static_cast<int64_t>(body->size());
  };

  auto start = base::Clock::now();
  // No header, or a body that stops while a read waits on it.
  for (const char* path : {"/silent", "/mute"}) {
    auto got = call(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(base::Is(got.error(), ErrWorkerStalled)) << path << ": " << got.error().Message();
  }
  // A byte every 20 ms earns far less waiting time than it uses.
  auto trickle = call("/trickle");
  ASSERT_FALSE(trickle);
  EXPECT_TRUE(base::Is(trickle.error(), ErrWorkerStalled)) << trickle.error().Message();
  EXPECT_LT(base::Clock::now() - start, 10s);

  auto quick = call("/quick");
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_EQ(*quick, 1 << 20);
}

}  // namespace
}  // namespace kavrin::playback
