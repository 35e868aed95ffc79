#include "kavrin/services/playback/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"

namespace kavrin::playback {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;
using testing::StandIn;

// Past the cap, relays are refused while the worker has not answered since the count reached
// it, and admitted (up to kBusyFactor times the cap) while it goes on answering.
TEST(WaitingRelays, PastTheCapOnlyAWorkerThatAnswersTakesMore) {
  constexpr int kCap = 3;
  struct Case {
    const char* name;
    bool answered_before;  // the worker answered before the relays came
    bool answering;        // it answered after the count reached the cap
    int admitted;          // of kCap * 20 that try
  };
  const Case cases[] = {
      {"never answered", false, false, kCap},
      {"answered, then stalled", true, false, kCap},
      {"answering", false, true, kCap * WaitingRelays::kBusyFactor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingRelays w(kCap);
    if (c.answered_before) w.Answered();
    int admitted = 0;
    for (int i = 0; i < kCap * 20; ++i) {
      if (w.TryEnter()) admitted++;
      if (c.answering && admitted >= kCap) w.Answered();
    }
    EXPECT_EQ(admitted, c.admitted);
    // Once all leave, the cap admits again, a stalled worker included.
    for (int i = 0; i < admitted; ++i) w.Leave();
    EXPECT_TRUE(w.TryEnter());
  }
  // A newcomer refused at the cap looks again within its grace: admitted once the worker
  // answers meanwhile, refused when it does not.
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers within the grace" : "silent");
    WaitingRelays w(kCap);
    for (int i = 0; i < kCap; ++i) ASSERT_TRUE(w.TryEnter());
    std::thread worker([&] {
      std::this_thread::sleep_for(20ms);
      if (answers) w.Answered();
    });
    EXPECT_EQ(w.TryEnterWithin(answers ? 10s : 300ms), answers);
    worker.join();
  }
}

// A burst of newcomers many times the cap (a player seeking, many players at once) waits for
// the worker's next answer and is admitted whole, whether the worker answered a moment ago or
// was idle; a worker that does not answer within the grace gets none of them, and a newcomer
// after that is refused too.
TEST(WaitingRelays, ABurstPastTheCapWaitsForTheWorkersNextAnswer) {
  constexpr int kCap = 4;
  constexpr int kBurst = kCap * 6;
  struct Case {
    const char* name;
    bool answered_before;  // a moment before the count reached the cap
    bool answers;          // once the burst came
  } cases[] = {
      {"answering", true, true},
      {"idle, then answering", false, true},
      {"stalled", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool answering = c.answers;
    WaitingRelays w(kCap);
    if (c.answered_before) w.Answered();
    for (int i = 0; i < kCap; ++i) ASSERT_TRUE(w.TryEnter());
    ASSERT_FALSE(w.TryEnter());
    std::atomic<int> admitted{0}, done{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.emplace_back([&] {
        if (w.TryEnterWithin(answering ? 10s : 300ms)) ++admitted;
        ++done;
      });
    }
    std::thread worker([&] {
      // The worker answers once the burst came, or never.
      std::this_thread::sleep_for(30ms);
      if (answering) w.Answered();
    });
    for (auto& t : burst) t.join();
    worker.join();
    EXPECT_EQ(done.load(), kBurst);
    EXPECT_EQ(admitted.load(), answering ? kBurst : 0);
    if (!answering) EXPECT_FALSE(w.TryEnterWithin(300ms));
  }
}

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
          if (r.url.path == "/big") {
            w.Headers().Set("Content-Length", std::to_string(kBig));
            std::string piece(1 << 20, 'b');
            for (int64_t left = kBig; left > 0; left -= static_cast<int64_t>(piece.size())) {
              if (!w.Write(piece)) return;
              big_written_ += static_cast<int64_t>(piece.size());
            }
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
  static constexpr int64_t kBig = int64_t{64} << 20;
  // The bytes of "/big" handed to the connection so far.
  int64_t BigWritten() const { return big_written_.load(); }

 private:
  base::Chan<bool> stop_{1};
  std::atomic<int64_t> big_written_{0};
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

// The relay that waits parked, as the byte path runs it: through a player-facing server of its
// own to the stand-in worker.
class ParkedRig {
 public:
  explicit ParkedRig(RelayLimits limits)
      : api_([this, limits](http::ResponseWriter& w, http::Request& r) {
          RelayPlan plan;
          std::string host = worker_.Url().substr(std::string("http://").size());
          plan.open = [host]() {
            return base::net::Dial(base::Context::Background(), host, std::chrono::seconds(5));
          };
          plan.host = host;
          plan.target = r.url.RequestURI();
          plan.limits = limits;
          plan.done = [this](int status, int64_t n, base::Duration) {
            std::lock_guard l(mu_);
            ended_.emplace_back(status, n);
          };
          RelayParked(w, r, std::move(plan));
        }) {}
  std::string Url() const { return api_.Url(); }
  SlowWorker& Worker() { return worker_; }
  std::vector<std::pair<int, int64_t>> Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

 private:
  SlowWorker worker_;
  std::mutex mu_;
  std::vector<std::pair<int, int64_t>> ended_;
  StandIn api_;
};

TEST(ParkedRelay, AnswersAreRelayedAndAStalledWorkerEndsTheReplyWithinItsLimits) {
  ParkedRig rig({.answer = 300ms, .stall = 300ms, .min_rate = 1 << 20});
  http::Client client{{.timeout = 10s}};
  struct Case {
    std::string method, path;
    int status;
    bool complete;  // the body arrives whole
    size_t size;
  } cases[] = {
      {"GET", "/quick", 200, true, 1 << 20},
      // A HEAD request has its header and no body.
      {"HEAD", "/quick", 200, true, 0},
      // No header in time: the player is told the worker stopped answering.
      {"GET", "/silent", 502, true, std::string("the worker stopped answering").size()},
      // A body that stops, or trickles in far below the rate: the reply is cut short.
      {"GET", "/mute", 200, false, 0},
      {"GET", "/trickle", 200, false, 0},
  };
  auto start = base::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request req;
    req.method = c.method;
    req.url = *http::ParseURL(rig.Url() + c.path);
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    auto body = resp->ReadBody();
    EXPECT_EQ(body.has_value(), c.complete);
    if (body && c.status == 502) {
      EXPECT_TRUE(body->starts_with("the worker stopped answering")) << *body;
    } else if (body) {
      EXPECT_EQ(body->size(), c.size);
    }
  }
  EXPECT_LT(base::Clock::now() - start, 10s);
  // Each relay said how it ended: the worker's status and the bytes relayed (none when it
  // failed before anything was).
  auto ended = rig.Ended();
  ASSERT_EQ(ended.size(), std::size(cases));
  EXPECT_EQ(ended[0], std::make_pair(200, int64_t{1} << 20));
  EXPECT_EQ(ended[1], std::make_pair(200, int64_t{0}));
  EXPECT_EQ(ended[2].first, 0);
  EXPECT_EQ(ended[3], std::make_pair(200, int64_t{1}));
}

// A player that takes nothing for a while holds no thread and slows the worker down: the relay
// reads no more of the worker's answer than the sockets between them hold, and the player gets
// every byte once it reads.
TEST(ParkedRelay, ASlowPlayerHoldsTheWorkerBackAndGetsEveryByte) {
  ParkedRig rig({});
  auto addr = rig.Url().substr(std::string("http://").size());
  auto c = base::net::Dial(base::Context::Background(), addr);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(500ms);
  int64_t written = rig.Worker().BigWritten();
  EXPECT_LT(written, SlowWorker::kBig * 3 / 4) << written << " bytes written by the worker";
  std::string head;
  int64_t body = 0;
  bool intact = true;
  char buf[64 << 10];
  (*c)->SetReadDeadline(base::Clock::now() + 20s);
  while (body < SlowWorker::kBig) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message() << " after " << body;
    std::string_view got(buf, *n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(got);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      got = std::string_view(head).substr(end + 4);
    }
    intact = intact && got.find_first_not_of('b') == std::string_view::npos;
    body += static_cast<int64_t>(got.size());
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, 100);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(SlowWorker::kBig)), std::string::npos);
  EXPECT_EQ(body, SlowWorker::kBig);
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace kavrin::playback
