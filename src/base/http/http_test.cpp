/*
 * Drives the HTTP client, server and router against each other, mostly over real loopback sockets:
 * a test starts a server on a port the system picks, sends requests through a Client and checks
 * status, headers and body. TestServer ties a running server to a scope, serving on a thread of
 * its own until its destructor closes the server and joins that thread. Two client tests use a
 * hand-written socket loop instead, so that they decide how a reply is cut up and when a
 * connection ends. Handlers run on other threads than the test body, so what they share with it is
 * atomic or under a mutex, and is declared before the server so that it outlives it.
 */
#include "base/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port, shut down at the end of the test.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), opts) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    // Started last, because the new thread uses listener_ at once.
    thread_ = std::thread([this] { served_ = server_.Serve(*listener_); });
  }
  ~TestServer() {
    // Close comes before join: it makes Serve return, and without that the join would wait
    // forever. A thread destroyed while still joinable would end the process.
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }
  Server& GetServer() { return server_; }
  Status Served() const { return served_; }
  std::thread& Thread() { return thread_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
  // Written without a lock by the serving thread when Serve returns, so it has a settled value
  // only after that thread was joined.
  Status served_;
};

// Reads the whole body, or records a test failure and returns "". It uses EXPECT because the fatal
// ASSERT macros work only in functions that return void.
std::string MustBody(Result<Response> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return "";
  auto b = r->ReadBody();
  EXPECT_TRUE(b.has_value());
  return b ? *b : "";
}

TEST(RequireHTTPS, HttpsOnlyAndLoopbackHttpBehindTheFlag) {
  struct Case {
    const char* url;
    bool flag, ok;
  };
  for (Case c : {Case{"https://releases.example/kavrin/releases.json", false, true},
                 {"http://releases.example/x", false, false},
                 {"http://releases.example/x", true, false},
                 {"http://127.0.0.1:9/x", false, false},
                 {"http://127.0.0.1:9/x", true, true},
                 {"http://[::1]:9/x", true, true},
                 {"http://localhost:9/x", true, true},
                 // A name is not an address: only "localhost" is taken as loopback by name.
                 {"http://127.0.0.1.releases.example/x", true, false},
                 {"http://127.example/x", true, false},
                 {"ftp://127.0.0.1/x", true, false},
                 {"nonsense", true, false}}) {
    EXPECT_EQ(RequireHTTPS(c.url, c.flag).has_value(), c.ok) << c.url << " " << c.flag;
  }
}

TEST(Router, PatternsParametersAndMethods) {
  Router router;
  router.Get("/items/{id}",
             [](ResponseWriter& w, Request& r) { WriteText(w, 200, "item " + r.PathValue("id")); });
  // "/items/{id}" matches this path too and was registered first, yet a GET of "/items/new" must
  // come here: the literal segment wins, not the order of registration.
  router.Get("/items/new", [](ResponseWriter& w, Request&) { WriteText(w, 200, "new"); });
  router.Post("/items/{id}", [](ResponseWriter& w, Request& r) {
    WriteText(w, 201, "posted " + r.PathValue("id"));
  });
  // The "..." parameter takes the rest of the path, slashes included, and the handler gets it
  // decoded: "/files/a/b%20c.mkv" gives "a/b c.mkv".
  router.Get("/files/{path...}", [](ResponseWriter& w, Request& r) {
    WriteText(w, 200, "file " + r.PathValue("path"));
  });
  router.Get("/clips/{id}.mp4",
             [](ResponseWriter& w, Request& r) { WriteText(w, 200, "clip " + r.PathValue("id")); });
  // "/clips/ab.hevc.mp4" fits the pattern above as well, with the id "ab.hevc". The expected "hevc
  // ab" shows that the longer literal suffix wins, while "/clips/a.b.mp4" still goes to the
  // shorter one with the id "a.b".
  router.Get("/clips/{id}.hevc.mp4",
             [](ResponseWriter& w, Request& r) { WriteText(w, 200, "hevc " + r.PathValue("id")); });
  // The group belongs to the router, so the handler taken from the parent below serves its routes
  // too.
  Router& api = router.Route("/api/v1");
  api.Use([](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      // Set before next runs, since headers can no longer change once the inner handler's reply
      // has started to go out.
      w.Headers().Set("X-Api", "1");
      next(w, r);
    };
  });
  api.Get("/status", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, {{"ok", true}}); });
  TestServer s(router.AsHandler());
  Client c;
  auto ctx = Context::Background();

  // The 404 rows mark the limits of a plain parameter: it is not empty ("/clips/.mp4"), does not
  // reach over a slash ("/clips/a/b.mp4") and cannot be left out ("/items").
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/items/42", 200, "item 42"},
      {"GET", "/items/new", 200, "new"},
      {"POST", "/items/7", 201, "posted 7"},
      {"DELETE", "/items/7", 405, "405 method not allowed\n"},
      {"GET", "/files/a/b%20c.mkv", 200, "file a/b c.mkv"},
      {"GET", "/api/v1/status", 200, "{\"ok\":true}\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/items", 404, "404 page not found\n"},
      {"GET", "/clips/ab.mp4", 200, "clip ab"},
      {"GET", "/clips/ab.hevc.mp4", 200, "hevc ab"},
      {"GET", "/clips/a.b.mp4", 200, "clip a.b"},
      {"GET", "/clips/.mp4", 404, "404 page not found\n"},
      {"GET", "/clips/ab.mkv", 404, "404 page not found\n"},
      {"GET", "/clips/a/b.mp4", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    Request req;
    req.method = tc.method;
    req.url = *ParseURL(s.Url() + tc.path);
    auto resp = c.Do(ctx, req);
    ASSERT_TRUE(resp.has_value()) << tc.path;
    EXPECT_EQ(resp->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(*resp->ReadBody(), tc.body) << tc.path;
    if (tc.status == 405) {
      // The path is known but not for DELETE, so the reply lists what it does take. HEAD is there
      // without being registered, along with GET, and the lowercase name shows that header lookup
      // ignores case.
      EXPECT_EQ(resp->header.Get("allow"), "GET, HEAD, POST");
    }
    if (tc.path.starts_with("/api")) {
      EXPECT_EQ(resp->header.Get("X-Api"), "1");
    }
  }
}

TEST(Router, ListsItsRoutesAndIsFoundFromItsHandler) {
  Router router;
  auto nop = [](ResponseWriter&, Request&) {};
  router.Get("/healthz", nop);
  // The prefix ends in a slash and the patterns under it begin with one; the expected list has a
  // single slash where they join.
  Router& api = router.Route("/api/v1/");
  api.Handle("/connect", nop);
  api.Delete("/items/{id}", nop);
  std::vector<std::pair<std::string, std::string>> got;
  // Asked of the group, Routes still gives the whole tree, "/healthz" of the parent included. A
  // route added with Handle has no method and is listed with "".
  for (const auto& rt : api.Routes()) got.emplace_back(rt.method, rt.pattern);
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{
                {"GET", "/healthz"}, {"", "/api/v1/connect"}, {"DELETE", "/api/v1/items/{id}"}}));
  // Of finds the router behind a handler made by AsHandler, and gives null for a handler that is
  // not one.
  EXPECT_EQ(Router::Of(router.AsHandler()), &router);
  EXPECT_EQ(Router::Of(Handler(nop)), nullptr);
}

TEST(Server, StreamsChunkedBothWaysAndLargeBodies) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // Echo the request body back in pieces, flushed as they come.
    char buf[1000];
    for (;;) {
      // The end of the body comes as an error from Read, so the loop ends alike at the end and on
      // a failure; the comparison in the test then shows whether bytes were lost.
      auto n = r.body->Read(buf);
      if (!n) break;
      ASSERT_TRUE(w.Write({buf, *n}).has_value());
    }
  });
  Client c;
  std::string big(5 << 20, 'x');
  // Marks at offsets 0, 4093, 8186 and so on, here 'a', 'l' and 'w', make pieces that arrive in
  // the wrong order show up; a body of one letter would hide that.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  // A chunked request body (unknown length).
  struct Pieces : Reader {
    std::string s;
    size_t off = 0;
    Result<size_t> Read(std::span<char> b) override {
      if (off >= s.size()) return ErrEOF.ToError();
      // Gives the least of the room offered, what is left and 70000. If the caller's buffer is
      // large enough, the 5242880 bytes come as 74 full pieces and a last one of 62880.
      size_t n = std::min<size_t>({b.size(), s.size() - off, 70000});
      std::copy_n(s.data() + off, n, b.data());
      off += n;
      return n;
    }
  };
  Request req;
  req.method = "PUT";
  req.url = *ParseURL(s.Url() + "/echo");
  auto body = std::make_unique<Pieces>();
  body->s = big;
  req.body = std::move(body);
  auto resp = c.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
  auto got = resp->ReadBody();
  ASSERT_TRUE(got.has_value());
  // Compared as a bool, because EXPECT_EQ would print both 5 MiB strings when they differ.
  EXPECT_TRUE(*got == big);

  // A small reply gets a length.
  auto small = c.Post(Context::Background(), s.Url() + "/echo", "text/plain", "hello");
  ASSERT_TRUE(small.has_value());
  // The handler sets no length, so the server must have held the short body back until the handler
  // returned and its size was known.
  EXPECT_EQ(small->header.Get("Content-Length"), "5");
  EXPECT_EQ(*small->ReadBody(), "hello");
}

TEST(Server, BodyLimitAndJSON) {
  ServerOptions opts;
  // The good request has 7 bytes and passes; the one with 500 letters has 508 and must be refused.
  opts.max_body_bytes = 100;
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        nlohmann::json j;
        if (auto st = ReadJSON(r, j); !st) {
          // ReadJSON reports an oversized body and malformed JSON through the same result, so the
          // error itself decides: 413 for the first, 400 for the likes of "{nope".
          WriteError(w, st.error().Message(), Is(st.error(), ErrBodyTooLarge) ? 413 : 400);
          return;
        }
        WriteJSON(w, 200, {{"got", j["a"]}});
      },
      opts);
  Client c;
  auto ok = c.Post(Context::Background(), s.Url(), "application/json", R"({"a":5})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(*ok->ReadBody(), "{\"got\":5}\n");
  auto big = c.Post(Context::Background(), s.Url(), "application/json",
                    "{\"a\":\"" + std::string(500, 'y') + "\"}");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 413);
  auto bad = c.Post(Context::Background(), s.Url(), "application/json", "{nope");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
}

TEST(Server, KeepAliveUnderConcurrency) {
  std::atomic<int> served{0};
  TestServer s([&](ResponseWriter& w, Request&) {
    served++;
    WriteJSON(w, 200, {{"n", 1}});
  });
  Client c;
  // All 16 threads share one Client, which makes 1600 requests in all. The count kept by the
  // handler must be exactly that too, so a request sent again after it was already handled fails
  // the test.
  constexpr int kThreads = 16, kEach = 100;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = c.Get(Context::Background(), s.Url() + "/x");
        if (r && r->status == 200 && r->ReadBody().value_or("") == "{\"n\":1}\n") ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(served.load(), kThreads * kEach);
}

TEST(Server, EventsFlushAndClientGoneCancelsContext) {
  std::atomic<bool> cancelled{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    EventWriter ev(w);
    // With 20 ms a round the loop ends by itself after about 20 s, even if the client's leaving is
    // never noticed.
    for (int i = 0; i < 1000; ++i) {
      if (!ev.Send({.id = std::to_string(i), .data = "line one\nline two"})) break;
      // Sleep returns false when the context is cancelled, so the handler stops without waiting
      // out its time.
      if (!r.Ctx().Sleep(20ms)) break;
      (void)ev.Comment("keep-alive");
    }
    // A failed Send leaves the loop as well, so the context is asked here: the test is about its
    // being cancelled, not just about the loop ending.
    if (r.Ctx().Done()) cancelled = true;
  });
  Client c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = c.Get(ctx, s.Url() + "/events");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");
  // Reads from the response's body, so it must not be used once that body is reset below.
  EventReader er(*resp->body);
  for (int i = 0; i < 3; ++i) {
    auto e = er.Next();
    ASSERT_TRUE(e.has_value());
    // The ids run on without a gap although a comment is sent between events: the reader passes
    // over comments. The two-line data must come back as one value with its newline.
    EXPECT_EQ(e->id, std::to_string(i));
    EXPECT_EQ(e->data, "line one\nline two");
  }
  cancel();
  resp->body.reset();
  // Polls for up to 10 s, as the server learns of the client's leaving some time after the body is
  // dropped.
  for (int i = 0; i < 1000 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());
}

TEST(Server, ShutdownLetsRequestsFinishAndRefusesNew) {
  std::atomic<int> started{0};
  auto server = std::make_unique<Server>([&](ResponseWriter& w, Request&) {
    started++;
    // Keeps the request in progress while Shutdown starts, and is well within the 5 s that
    // Shutdown is given.
    std::this_thread::sleep_for(300ms);
    WriteText(w, 200, "done");
  });
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string url = "http://" + (*l)->Addr();
  Status served;
  std::thread serve([&] { served = server->Serve(**l); });
  Client c;
  std::string body;
  // Sent from its own thread so that Shutdown can be called in the middle of it. The body is
  // looked at only after the join.
  std::thread req([&] { body = MustBody(c.Get(Context::Background(), url)); });
  while (started == 0) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(server->Shutdown(ctx).has_value());
  req.join();
  serve.join();
  EXPECT_EQ(body, "done");
  // Serve returns an error after an orderly stop as well; ErrServerClosed tells it from a real
  // failure.
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  // A new client has no kept connection, so it has to dial, and nothing listens any more.
  Client fresh;
  EXPECT_FALSE(fresh.Get(Context::Background(), url).has_value());
}

TEST(Server, ShutdownDeadlineClosesStuckRequests) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // Returns only when the request's context ends, so the handler cannot finish before the server
    // cuts it off.
    r.Ctx().Wait();
    WriteText(w, 200, "late");
  });
  Client c;
  std::thread req([&] { (void)c.Get(Context::Background(), s.Url()); });
  // Gives the request time to reach the handler; with nothing in progress, Shutdown would succeed
  // and the test would fail.
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto st = s.GetServer().Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // Returns only if Shutdown, besides reporting its deadline, also ended the stuck request.
  req.join();
}

TEST(Server, RecoversFromHandlerExceptions) {
  TestServer s([](ResponseWriter&, Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("boom");
  });
  Client c;
  auto r = c.Get(Context::Background(), s.Url() + "/boom");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  // Shows that the server goes on after the exception. The handler writes nothing for this path,
  // which makes a 200.
  auto ok = c.Get(Context::Background(), s.Url() + "/fine");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
}

// The request id is kept from a sane header or made here (32 hex digits, a new one each time),
// reaches the reply, the access log and the request's context, and setting it does not make
// the server watch the client (which a handler asks for by reading the context).
TEST(RequestID, KeptOrMadeAndCarriedWithoutWatchingTheClient) {
  std::mutex mu;
  std::vector<AccessEntry> logged;
  bool watched_before_handler = false;
  std::string in_context;
  Router router;
  router.Use(RequestIDMiddleware());
  router.Use(AccessLog([&](const AccessEntry& e) {
    std::lock_guard l(mu);
    logged.push_back(e);
  }));
  router.Get("/x", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(mu);
      // The hook stays set until something reads the context, so a cleared one means a middleware
      // did. It has to be checked before the r.Ctx() below, which is such a read itself.
      watched_before_handler = watched_before_handler || !r.on_context_use;
      const auto* id = r.Ctx().Value<RequestID>();
      in_context = id ? id->value : "";
    }
    WriteText(w, 200, r.request_id);
  });
  TestServer s(router.AsHandler());
  Client c;
  auto is_made = [](const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char ch) {
             return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
           });
  };
  struct Case {
    std::string name, sent;
    bool kept;
  } cases[] = {
      {"none", "", false},
      {"sane", "abc-123_x.y", true},
      {"bad characters", "abc def", false},
      {"too long", std::string(129, 'a'), false},
  };
  std::set<std::string> made;
  for (const auto& tc : cases) {
    // Two rounds per case, so that ids made for equal requests can be compared; the set refuses
    // one seen before, over all cases.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(tc.name);
      Request req;
      req.url = *ParseURL(s.Url() + "/x");
      // The case without a value sends no header at all, not an empty one.
      if (!tc.sent.empty()) req.header.Set("X-Request-Id", tc.sent);
      auto resp = c.Do(Context::Background(), req);
      ASSERT_TRUE(resp.has_value());
      std::string id = resp->header.Get("X-Request-Id");
      EXPECT_EQ(resp->ReadBody().value_or(""), id);
      if (tc.kept) {
        EXPECT_EQ(id, tc.sent);
      } else {
        EXPECT_TRUE(is_made(id)) << id;
        EXPECT_TRUE(made.insert(id).second) << "id given twice: " << id;
      }
      std::lock_guard l(mu);
      EXPECT_FALSE(watched_before_handler);
      EXPECT_EQ(in_context, id);
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back().request_id, id);
    }
  }
}

TEST(Cookie, SetCookieText) {
  Cookie c{.name = "session",
           .value = "abc",
           .path = "/",
           .expires = Time{} + std::chrono::seconds(1700000000),
           .max_age = 3600,
           .http_only = true,
           .secure = true,
           .same_site = Cookie::SameSite::kLax};
  // 1700000000 seconds are 19675 days and 80000 seconds after the epoch, and 80000 seconds are
  // 22:13:20.
  EXPECT_EQ(c.String(),
            "session=abc; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=3600; "
            "HttpOnly; Secure; SameSite=Lax");
  Request r;
  r.header.Add("Cookie", "a=1; session=\"xyz\"");
  // The quotes around a value are not part of it, and a cookie that is absent gives no value, not
  // an empty one.
  EXPECT_EQ(r.CookieValue("session").value_or(""), "xyz");
  EXPECT_FALSE(r.CookieValue("none").has_value());
}

TEST(Client, ContextCancelsWaitingRequest) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // Sleeps on the request's context, so it can wake when the client gives up and need not hold
    // up the end of the test for 5 s.
    r.Ctx().Sleep(5s);
    WriteText(w, 200, "slow");
  });
  ClientOptions opts;
  // The limit comes from the client's options, while the call's own context has none; the error
  // must be the same as for a context's deadline.
  opts.timeout = 200ms;
  Client c(opts);
  auto start = Clock::now();
  auto r = c.Get(Context::Background(), s.Url());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  // Lies between the 200 ms timeout and the handler's 5 s: room for a busy machine, yet too short
  // to have waited for the reply.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Server, TrailersFollowTheBody) {
  // A short body still goes chunked when trailers are announced, only announced names are sent,
  // and a value cannot add a line of its own.
  TestServer s([](ResponseWriter& w, Request& r) {
    // Trailers are announced in a header, so this has to come before the first Write.
    if (r.url.path == "/announced") w.Headers().Set("Trailer", "X-Result");
    (void)w.Write("body");
    // CR and LF each become a space, which is why the expected value has two spaces before
    // "X-Injected".
    w.SetTrailer("X-Result", "failed\r\nX-Injected: 1");
    w.SetTrailer("X-Other", "no");
  });
  Client c;
  struct Case {
    std::string path;
    std::string result;
  } cases[] = {{"/announced", "failed  X-Injected: 1"}, {"/silent", ""}};
  for (const auto& tc : cases) {
    auto r = c.Get(Context::Background(), s.Url() + tc.path);
    ASSERT_TRUE(r) << r.error().Message();
    // Reading the body to its end fills the trailers, so the same object is empty here and has its
    // values after ReadBody.
    EXPECT_TRUE(r->trailer->empty()) << "trailers are known only at the end of the body";
    auto body = r->ReadBody();
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "body");
    EXPECT_EQ(r->trailer->Get("X-Result"), tc.result) << tc.path;
    EXPECT_FALSE(r->trailer->Has("X-Other"));
    EXPECT_FALSE(r->trailer->Has("X-Injected"));
  }
}

TEST(Client, BodiesOfAKnownLengthArriveWholeAndKeepTheConnection) {
  // A hand-written server: each reply's body comes partly with its header and the rest later,
  // on one connection, and the last reply ends early.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  std::atomic<int> conns{0};
  std::thread server([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      ++conns;
      std::string in;
      char buf[4096];
      for (int reply = 0;; ++reply) {
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          in.append(buf, *n);
        }
        // The break above leaves only the reading loop, so the blank line is looked for again to
        // tell a full header from a closed connection.
        if (in.find("\r\n\r\n") == std::string::npos) break;
        in.erase(0, in.find("\r\n\r\n") + 4);
        // Length and letter both change with the reply: 100000 of 'a', then 100001 of 'b'. Bytes
        // left over from one reply would spoil the next.
        std::string body(100000 + reply, static_cast<char>('a' + reply));
        // The third reply promises 100012 bytes and sends 100002, then the connection is closed.
        std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n",
                                       reply == 2 ? body.size() + 10 : body.size());
        (void)(*c)->Write(head + body.substr(0, 1000));
        // Lets the first 1000 bytes arrive by themselves, so that the client has to put the body
        // together from separate reads.
        std::this_thread::sleep_for(20ms);
        (void)(*c)->Write(body.substr(1000));
        if (reply == 2) break;
      }
      (void)(*c)->Close();
    }
  });
  {
    Client c;
    struct Case {
      std::string body;   // the body, when it arrives whole
      std::string error;  // or what its read fails with
    } cases[] = {
        {std::string(100000, 'a'), ""},
        {std::string(100001, 'b'), ""},
        {"", "unexpected EOF"},
    };
    for (const auto& tc : cases) {
      auto r = c.Get(Context::Background(), "http://" + addr + "/");
      ASSERT_TRUE(r) << r.error().Message();
      auto body = r->ReadBody();
      if (!tc.error.empty()) {
        // The header of the short reply was fine, so Get succeeded; the missing bytes show only
        // when the body is read.
        ASSERT_FALSE(body);
        EXPECT_NE(body.error().Message().find(tc.error), std::string::npos)
            << body.error().Message();
        continue;
      }
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_TRUE(*body == tc.body) << body->size() << " bytes";
    }
  }
  EXPECT_EQ(conns.load(), 1) << "the replies of a known length left the connection for the next";
  (void)(*l)->Close();
  server.join();
}

TEST(Client, ARequestOnAKeptConnectionTheServerClosedGoesOutOnANewOne) {
  // A server that closes idle connections soon: each request comes after the kept connection was
  // closed, and each arrives once, body and all.
  std::mutex mu;
  std::vector<std::string> got;
  ServerOptions so;
  // Far below the 200 ms the client pauses after each reply, so the server has closed the
  // connection by the next request.
  so.idle_timeout = 50ms;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadAll(*r.body);
        std::lock_guard l(mu);
        // "?" stands for a body that could not be read, to tell it from the empty one of the GET,
        // which is listed as "GET ".
        got.push_back(r.method + " " + body.value_or("?"));
        WriteText(w, 200, "ok");
      },
      so);
  Client c;
  struct Case {
    std::string method, body;
  } cases[] = {{"POST", "first"}, {"POST", "second"}, {"GET", ""}, {"POST", "third"}};
  for (const auto& tc : cases) {
    auto r = tc.method == "GET" ? c.Get(Context::Background(), s.Url())
                                : c.Post(Context::Background(), s.Url(), "text/plain", tc.body);
    ASSERT_TRUE(r) << tc.method << " " << tc.body << ": " << r.error().Message();
    EXPECT_EQ(r->ReadBody().value_or(""), "ok");
    std::this_thread::sleep_for(200ms);
  }
  std::lock_guard l(mu);
  // The exact list catches a request that was lost as well as a POST that was handled twice.
  EXPECT_EQ(got, (std::vector<std::string>{"POST first", "POST second", "GET ", "POST third"}));
}

TEST(Client, ABodyTheServerStoppedTakingIsSentWholeOnANewConnection) {
  // A hand-written server: on its first connection it answers one request and keeps the
  // connection, then closes it while the second request's body is still coming. The client
  // sends that request again on a new connection, where it arrives whole.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  // 32 MiB is more than the sockets normally buffer, so the client is still writing when the
  // server closes.
  const std::string big(32 << 20, 'x');
  std::atomic<int> conns{0};
  std::atomic<size_t> whole{0};
  std::thread server([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      int n_conn = ++conns;
      std::string in;
      char buf[64 << 10];
      for (int req = 0;; ++req) {
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          in.append(buf, *n);
        }
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        if (n_conn == 1 && req == 1) break;  // closed with the body unread
        auto cl = in.find("Content-Length: ");
        // The number starts 16 characters on, after "Content-Length: ", and stoul stops at the CR.
        // Without that header, cl is npos, which is not below end, and the length is 0.
        size_t len = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        in.erase(0, end + 4);
        while (in.size() < len) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          in.append(buf, *n);
        }
        if (in.size() < len) break;
        // Counts only exact copies of the big body; "small", with its 5 bytes, is answered but not
        // counted.
        if (len == big.size() && in.compare(0, len, big) == 0) ++whole;
        in.erase(0, len);
        (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
      (void)(*c)->Close();
    }
  });
  {
    // Lives in a block of its own so that the client is gone before the join: the server thread
    // may still be reading from the connection it kept.
    Client c;
    auto first = c.Post(Context::Background(), "http://" + addr + "/", "text/plain", "small");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->ReadBody().value_or(""), "ok");
    auto second = c.Post(Context::Background(), "http://" + addr + "/", "text/plain", big);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->ReadBody().value_or(""), "ok");
  }
  EXPECT_EQ(conns.load(), 2);
  // One whole copy in all: the cut attempt does not count, and the request was not sent a third
  // time.
  EXPECT_EQ(whole.load(), 1u);
  (void)(*l)->Close();
  server.join();
}

}  // namespace
}  // namespace base::http
