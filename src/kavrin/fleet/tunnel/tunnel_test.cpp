#include "kavrin/fleet/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/websocket.h"
#include "base/log.h"
#include "base/process.h"
#include "database/db/testing.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::tunnel {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

bool Eventually(const std::function<bool()>& pred, base::Duration limit = 15s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(WebSocketURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:34200", "ws://127.0.0.1:34200/kavrin/v1/worker/connect"},
      {"https://media.home/", "wss://media.home/kavrin/v1/worker/connect"},
      {"http://h:1///", "ws://h:1/kavrin/v1/worker/connect"},
      {"http://h/base", "ws://h/base/kavrin/v1/worker/connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebSocketURL(c.in), c.want) << c.in;
}

TEST(Authorized, Table) {
  struct Case {
    const char* name;
    std::string token, header;
    bool want;
  } cases[] = {
      {"exact", "T", "Bearer T", true},
      {"wrong token", "T", "Bearer U", false},
      {"two spaces", "T", "Bearer  T", false},
      {"lower-case scheme", "T", "bearer T", false},
      {"token prefix", "TT", "Bearer T", false},
      {"no header", "T", "", false},
      {"empty token admits nobody", "", "Bearer ", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    EXPECT_EQ(Authorized(r, c.token), c.want) << c.name;
  }
}

TEST(ParseCapabilities, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {" a, ,b,", {"a", "b"}},
      {"", {}},
      {",,", {}},
      {"ffmpeg,ocr", {"ffmpeg", "ocr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCapabilities(c.in), c.want) << c.in;
}

// Log lines, captured for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetSink({}); }
  int Count(std::string_view what) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(what) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The media API with a hub, served on loopback, over a SQLite catalogue. Stop and Start again
// keep the port, as a restarted server would.
class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    db_ = db::TestDatabase::New(db::Engine::kSqlite, &skip);
    ASSERT_TRUE(db_) << skip;
    ASSERT_TRUE(db::Migrate(ctx_, db_->Address(), store::Migrations()));
    store_ = std::make_unique<store::testing::Repos>(&db_->GetPool());
    key_file_ = std::filesystem::temp_directory_path() /
                ("kavrin-tunnel-key-" + std::to_string(::getpid()));
    store_->SetSecretKeyFile(key_file_.string());
    settings_ = std::make_unique<settings::Service>(&store_->settings, settings::Defaults(6h));
    ASSERT_TRUE(settings_->Load(ctx_));
  }
  void TearDown() override {
    // Workers still running after a failed assertion are stopped here.
    for (auto& stop : stops_) stop();
    Stop();
    if (!key_file_.empty()) std::filesystem::remove(key_file_);
  }

  void Start(std::string token = "T", std::string addr = "127.0.0.1:0") {
    hub_ = std::make_shared<Hub>(
        HubOptions{.token = token, .answer_timeout = answer_timeout_, .missed_hold = missed_hold_});
    api_ = handler::New({.gate = {.accounts = handler::StoreAccounts(store_->profiles),
                                  .settings = settings_.get(),
                                  .token = token,
                                  .require_devices = false},
                         .version = "test"},
                        {handler::WorkerRoutes({.hub = hub_})});
    http::Handler routes = api_->Router();
    if (gate_) {
      routes = [routes, gate = gate_](http::ResponseWriter& w, http::Request& r) {
        if (!gate(w, r)) routes(w, r);
      };
    }
    server_ = std::make_unique<http::Server>(routes);
    auto l = base::net::Listen(addr);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }

  // What a server going away does: the tunnels end, then the server.
  void Stop() {
    if (!server_) return;
    hub_->Close();
    server_->Close();
    thread_.join();
    server_.reset();
    api_.reset();
  }

  std::shared_ptr<const Worker> WaitWorker(base::Duration limit = 15s) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, limit);
    auto w = hub_->Wait(ctx);
    cancel();
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : nullptr;
  }

  static std::string Get(const Worker& w, const std::string& path, int* status = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto resp = w.Client()->Get(ctx, std::string(kWorkerURL) + path);
    cancel();
    if (!resp) return "error: " + resp.error().Message();
    if (status) *status = resp->status;
    return resp->ReadBody().value_or("error");
  }

  // Runs Serve in-process until the returned stop function is called.
  std::function<void()> ServeInProcess(std::string name, std::string answer, Options opts = {}) {
    return ServeHandler(
        std::move(name),
        [answer](http::ResponseWriter& w, http::Request&) { http::WriteText(w, 200, answer); },
        std::move(opts));
  }
  std::function<void()> ServeHandler(std::string name, http::Handler handler, Options opts = {}) {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    opts.name = std::move(name);
    auto t = std::make_shared<std::thread>(
        [ctx = ctx, url = url_, handler, opts] { Serve(ctx, url, "T", handler, opts); });
    auto stop = [t, cancel = cancel] {
      cancel();
      if (t->joinable()) t->join();
    };
    stops_.push_back(stop);
    return stop;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<db::TestDatabase> db_;
  std::filesystem::path key_file_;
  std::unique_ptr<store::testing::Repos> store_;
  std::unique_ptr<settings::Service> settings_;
  base::Duration answer_timeout_ = 600s;
  base::Duration missed_hold_ = 60s;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<handler::Server> api_;
  std::unique_ptr<http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  std::vector<std::function<void()>> stops_;
  // Answers a request itself (true) before the routes see it.
  std::function<bool(http::ResponseWriter&, http::Request&)> gate_;
};

std::unique_ptr<base::Process> StartWorker(const std::string& url, const std::string& name,
                                           const std::string& caps) {
  base::Command cmd;
  cmd.program = TUNNEL_TEST_WORKER;
  cmd.args = {url, "T", name, caps, "9.9.9"};
  cmd.capture_stdout = false;
  auto p = base::Process::Start(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST_F(HubFixture, WorkerProcessIsListedAndAnswersThroughTheHub) {
  Start();
  auto proc = StartWorker(url_, "w1", " a, ,b,");
  ASSERT_TRUE(proc);
  auto w = WaitWorker();
  ASSERT_TRUE(w);

  http::Client client;
  auto resp = client.Get(ctx_, url_ + "/kavrin/v1/workers");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto body = nlohmann::json::parse(resp->ReadBody().value_or(""), nullptr, false);
  ASSERT_TRUE(body.contains("items")) << body.dump();
  ASSERT_EQ(body["items"].size(), 1u) << body.dump();
  const auto& item = body["items"][0];
  EXPECT_EQ(item["name"], "w1");
  EXPECT_EQ(item["capabilities"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(item["version"], "9.9.9");
  EXPECT_TRUE(base::ParseRFC3339(item["connected_at"].get<std::string>()));

  EXPECT_TRUE(w->Has("a"));
  EXPECT_FALSE(w->Has("A"));
  EXPECT_EQ(Get(*w, "/hello"), "hello from w1");
  // Idle streams are reused rather than one opened per request.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(*w, "/hello"), "hello from w1");
}

TEST_F(HubFixture, RefusedUpgradesRegisterNothing) {
  struct Case {
    const char* name;
    std::string hub_token, header;
  } cases[] = {
      {"wrong token", "T", "Bearer U"},
      {"two spaces", "T", "Bearer  T"},
      {"empty hub token", "", "Bearer "},
  };
  for (const auto& c : cases) {
    Start(c.hub_token);
    http::Request req;
    req.url = *http::ParseURL(url_ + std::string(kConnectPath));
    req.header.Set("Authorization", c.header);
    req.header.Set("Upgrade", "websocket");
    req.header.Set("Sec-WebSocket-Version", "13");
    req.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    http::Client client;
    auto resp = client.Do(ctx_, req);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, 401) << c.name;
    EXPECT_EQ(resp->ReadBody().value_or(""), "unauthorized\n") << c.name;
    EXPECT_TRUE(hub_->Workers().empty()) << c.name;
    Stop();
  }
}

TEST_F(HubFixture, SecondTunnelOfTheSameNameReplacesTheFirst) {
  LogCapture logs;
  Start();
  // The first worker gives up once its tunnel is closed, so the second keeps the name.
  Options first_opts;
  first_opts.sleep = [](const base::Context&, base::Duration) { return false; };
  auto stop_first = ServeInProcess("dup", "first", first_opts);
  auto w1 = WaitWorker();
  ASSERT_TRUE(w1);
  EXPECT_EQ(Get(*w1, "/"), "first");

  auto stop_second = ServeInProcess("dup", "second");
  ASSERT_TRUE(Eventually([&] { return logs.Count("worker disconnected") == 1; }));
  EXPECT_FALSE(w1->Live());
  auto picked = hub_->Pick();
  ASSERT_TRUE(picked);
  EXPECT_EQ(Get(**picked, "/"), "second");
  EXPECT_EQ(hub_->Workers().size(), 1u);
  EXPECT_EQ(hub_->All().size(), 1u);
  stop_first();
  stop_second();
}

// A tunnel of another identity never takes a live tunnel's name: it is refused before the
// upgrade, and the live one keeps every request.
TEST_F(HubFixture, AnotherIdentityNeverReplacesALiveTunnel) {
  LogCapture logs;
  // What a joined node presenting its certificate would be, under the local worker's name.
  std::atomic<int> refused{0};
  gate_ = [this, &refused](http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get("X-Worker-Name") != "impostor") return false;
    hub_->Accept(w, r, "media", "node:001a2b3c4d5e");
    if (w.StatusCode() == 409) ++refused;
    return true;
  };
  Start();
  auto stop_real = ServeInProcess("media", "real");
  auto real = WaitWorker();
  ASSERT_TRUE(real);
  Options once;
  once.sleep = [](const base::Context&, base::Duration) { return false; };
  auto stop_impostor = ServeInProcess("impostor", "fake", once);
  ASSERT_TRUE(Eventually([&] { return refused.load() == 1; }));
  stop_impostor();
  EXPECT_TRUE(real->Live());
  EXPECT_EQ(logs.Count("worker disconnected"), 0);
  ASSERT_EQ(hub_->All().size(), 1u);
  EXPECT_EQ(Get(*hub_->All()[0], "/"), "real");
  // The same identity connecting again still replaces its own tunnel.
  auto stop_again = ServeInProcess("media", "again");
  ASSERT_TRUE(Eventually([&] { return !real->Live(); }));
  auto picked = hub_->Pick();
  ASSERT_TRUE(picked);
  EXPECT_EQ(Get(**picked, "/"), "again");
  stop_real();
  stop_again();
}

TEST_F(HubFixture, ANewcomerNamedFirstDoesNotTakeOverTheWork) {
  Start();
  auto stop_real = ServeInProcess("media", "real");
  ASSERT_TRUE(WaitWorker());
  // A second process with the token, whose name sorts first.
  auto stop_other = ServeInProcess("0000", "other");
  ASSERT_TRUE(Eventually([&] { return hub_->All().size() == 2; }));
  for (int i = 0; i < 3; ++i) {
    auto picked = hub_->Pick();
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)->name, "media");
  }
  auto all = hub_->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "media");
  EXPECT_EQ(all[1]->name, "0000");
  // Once the first goes, the next in line takes over.
  hub_->Drop("media");
  stop_real();
  auto picked = hub_->Pick();
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)->name, "0000");
  stop_other();
}

// A worker that keeps its tunnel but answers nothing is not chosen: a worker that answers,
// though connected later, takes the work as soon as the silent one is found out; with the
// silent one alone there is no worker to pick; and it comes back into the choice once it
// answers again.
TEST_F(HubFixture, AWorkerThatDoesNotAnswerIsChosenLast) {
  LogCapture logs;
  Start();
  std::atomic<bool> mute{true};
  ServeHandler("0mute", [&mute](http::ResponseWriter& w, http::Request& r) {
    while (mute.load() && r.Ctx().Sleep(100ms)) {
    }
    http::WriteText(w, 200, "late");
  });
  ASSERT_TRUE(WaitWorker());
  auto stop_media = ServeInProcess("media", "real");
  ASSERT_TRUE(Eventually(
      [&] {
        auto p = hub_->Pick();
        return hub_->All().size() == 2 && p && (*p)->name == "media";
      },
      20s));
  EXPECT_EQ(logs.Count("worker does not answer; other workers are chosen before it"), 1);
  EXPECT_EQ(Get(**hub_->Pick(), "/x"), "real");
  // While it is silent, a waiter is given the one that answers too.
  EXPECT_EQ(WaitWorker()->name, "media");
  stop_media();
  ASSERT_TRUE(Eventually([&] { return hub_->All().size() == 1; }));
  EXPECT_FALSE(hub_->Pick());
  mute = false;
  ASSERT_TRUE(Eventually([&] {
    auto p = hub_->Pick();
    return p && (*p)->name == "0mute" && !(*p)->Silent();
  }));
}

// A worker that answers its health checks but lets a request go unanswered (a stalled or
// hostile one) is passed over from that first miss on, through its health checks, until the
// hold ends; then its health checks bring it back.
TEST_F(HubFixture, AWorkerThatMissedARequestIsPassedOverThroughItsHealthChecks) {
  missed_hold_ = 15s;
  Start();
  std::atomic<int> health{0};
  ServeHandler("0stall", [&health](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/healthz") {
      ++health;
      return http::WriteText(w, 200, "ok");
    }
    while (r.Ctx().Sleep(100ms)) {
    }
  });
  ASSERT_TRUE(WaitWorker());
  ASSERT_TRUE(Eventually([&] { return health.load() > 0; }));
  auto stop_media = ServeInProcess("media", "real");
  ASSERT_TRUE(Eventually([&] { return hub_->All().size() == 2; }));
  auto first = hub_->For("/m/film.mkv");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first.front()->name, "0stall");
  // A play's request to it goes unanswered; the play goes to the other worker.
  first.front()->Unanswered();
  // Later plays pass it over, also after its health checks had their turn to run.
  std::this_thread::sleep_for(7s);
  for (int play = 0; play < 5; ++play) {
    auto now = hub_->For("/m/film.mkv");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.front()->name, "media");
  }
  // Once the hold ended, its health check brings it back into the choice.
  ASSERT_TRUE(Eventually(
      [&] {
        auto again = hub_->For("/m/film.mkv");
        return again.size() == 2 && again.front()->name == "0stall";
      },
      30s));
  stop_media();
}

TEST_F(HubFixture, StreamsTheWorkerOpensAreResetAtOnce) {
  Start();
  http::WebSocketDialOptions dial;
  dial.header.Set("Authorization", "Bearer T");
  dial.header.Set("X-Worker-Name", "opener");
  auto ws = http::DialWebSocket(ctx_, WebSocketURL(url_), dial);
  ASSERT_TRUE(ws) << ws.error().Message();
  (*ws)->SetReadLimit(kMaxMessage);
  auto session = mux::Session::New(std::move(*ws), false, MuxConfig());
  ASSERT_TRUE(WaitWorker());
  std::vector<base::net::ConnPtr> streams;
  for (int i = 0; i < 4; ++i) {
    auto c = session->Open();
    ASSERT_TRUE(c);
    // The reset may come back before the data went out.
    auto st = (*c)->Write(std::string(1 << 20, 'z'));
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), mux::ErrStreamReset)) << st.error().Message();
    }
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    streams.push_back(std::move(*c));
  }
  for (auto& c : streams) {
    char one[1];
    auto n = c->Read(one);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), mux::ErrStreamReset)) << n.error().Message();
  }
  EXPECT_FALSE(session->IsClosed());
  session->Close();
}

TEST_F(HubFixture, DropEndsTheTunnelAndTheWorkerComesBack) {
  Start();
  std::mutex mu;
  std::vector<base::Duration> waits;
  Options opts;
  opts.sleep = [&](const base::Context& ctx, base::Duration d) {
    {
      std::lock_guard l(mu);
      waits.push_back(d);
    }
    return ctx.Sleep(10ms);
  };
  auto stop = ServeInProcess("w", "ok", opts);
  auto w1 = WaitWorker();
  ASSERT_TRUE(w1);
  hub_->Drop("unknown");
  EXPECT_TRUE(w1->Live());
  hub_->Drop("w");
  EXPECT_FALSE(w1->Live());
  ASSERT_TRUE(Eventually([&] {
    auto w = hub_->Pick();
    return w && *w != w1;
  }));
  EXPECT_EQ(Get(**hub_->Pick(), "/"), "ok");
  stop();
  std::lock_guard l(mu);
  EXPECT_EQ(waits, std::vector<base::Duration>{1s});
}

TEST_F(HubFixture, WaitReturnsWhenTheFirstWorkerRegisters) {
  Start();
  auto [ctx, cancel] = base::WithTimeout(ctx_, 50ms);
  auto none = hub_->Wait(ctx);
  cancel();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(hub_->Pick().error(), ErrNoWorker));

  std::shared_ptr<const Worker> got;
  std::thread waiter([&] { got = WaitWorker(); });
  std::this_thread::sleep_for(50ms);
  auto stop = ServeInProcess("late", "ok");
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "late");
  stop();
}

TEST(Backoff, RefusedDialsWaitDoublingToThirtySeconds) {
  // A port nobody listens on.
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "http://" + (*l)->Addr();
  (void)(*l)->Close();
  l->reset();

  std::vector<base::Duration> waits;
  Options opts;
  opts.sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return waits.size() < 7;
  };
  Serve(base::Context::Background(), url, "T", {}, opts);
  EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

// Three refused upgrades, then a tunnel that the hub drops: a tunnel that lived 30 s starts the
// delays over, a shorter one does not.
TEST_F(HubFixture, BackoffStartsOverAfterAHealthyTunnel) {
  struct Case {
    const char* name;
    base::Duration lived;
    base::Duration want;
  } cases[] = {
      {"short tunnel keeps doubling", 5s, 8s},
      {"healthy tunnel starts over", 31s, 1s},
  };
  for (const auto& c : cases) {
    std::atomic<int> refusals{3};
    gate_ = [&](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path != kConnectPath || refusals.fetch_sub(1) <= 0) return false;
      http::WriteError(w, "unauthorized", 401);
      return true;
    };
    Start();
    std::atomic<int64_t> clock_ns{0};
    std::mutex mu;
    std::vector<base::Duration> waits;
    Options opts;
    opts.now = [&] { return base::Time{} + base::Duration(clock_ns.load()); };
    opts.sleep = [&](const base::Context& ctx, base::Duration d) {
      std::lock_guard l(mu);
      waits.push_back(d);
      return !ctx.Done() && waits.size() < 5;
    };
    auto stop = ServeInProcess("w", "ok", opts);
    auto w = WaitWorker();
    ASSERT_TRUE(w) << c.name;
    // Answering proves the worker's side of the tunnel is up (its clock read done).
    EXPECT_EQ(Get(*w, "/"), "ok") << c.name;
    clock_ns += std::chrono::duration_cast<base::Duration>(c.lived).count();
    hub_->Drop("w");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return waits.size() == 4;
    })) << c.name;
    stop();
    Stop();
    std::lock_guard l(mu);
    EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s, c.want})) << c.name;
  }
}

// A worker that answers only when its work is done: the client's answer timeout ends the wait,
// and a request that brings a longer deadline of its own gets the answer.
TEST_F(HubFixture, ARequestMayWaitLongerForItsAnswerThanTheClient) {
  answer_timeout_ = 3s;
  Start();
  ServeHandler("late", [](http::ResponseWriter& w, http::Request& r) {
    if (r.Ctx().Sleep(5s)) http::WriteText(w, 200, "done at last");
  });
  auto w = WaitWorker();
  ASSERT_TRUE(w);
  EXPECT_TRUE(Get(*w, "/work").starts_with("error: "));

  auto [ctx, cancel] = base::WithTimeout(ctx_, 60s);
  http::Request req;
  req.url = *http::ParseURL(std::string(kWorkerURL) + "/work");
  auto resp = w->Do(ctx, req, 30s);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->ReadBody().value_or("?"), "done at last");
  // Its own deadline also bounds it.
  auto cut = w->Do(ctx, req, 3s);
  EXPECT_FALSE(cut);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST_F(HubFixture, ServerGoingAwayMidRequestFailsTheCallerAndTheWorkerReturns) {
  Start();
  std::string addr = listener_->Addr();
  auto proc = StartWorker(url_, "w1", "a");
  ASSERT_TRUE(proc);
  auto w = WaitWorker();
  ASSERT_TRUE(w);

  auto [ctx, cancel] = base::WithTimeout(ctx_, 30s);
  auto resp = w->Client()->Get(ctx, std::string(kWorkerURL) + "/slow");
  ASSERT_TRUE(resp) << resp.error().Message();
  std::string started;
  while (started.size() < 5) {
    char buf[5];
    auto n = resp->body->Read(std::span<char>(buf, 5 - started.size()));
    ASSERT_TRUE(n) << n.error().Message();
    started.append(buf, *n);
  }
  EXPECT_EQ(started, "start");
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    Stop();
  });
  auto rest = resp->ReadBody();
  stopper.join();
  EXPECT_FALSE(rest);
  // The tunnel's end failed the read, not the caller's own deadline.
  EXPECT_FALSE(ctx.Done());
  cancel();

  // The server comes back on the same address; the worker process finds it again.
  Start("T", addr);
  auto back = WaitWorker(20s);
  ASSERT_TRUE(back);
  EXPECT_EQ(Get(*back, "/hello"), "hello from w1");
}

TEST_F(HubFixture, ManyConcurrentRangesOfAFileThroughTheTunnel) {
  // More concurrent requests than the streams kept idle before, each a range of a file served
  // from its descriptor, twice over: the second round runs on the streams the first left idle.
  constexpr int kCallers = 100;
  std::string content((3 << 20) + 777, '\0');
  for (size_t k = 0; k < content.size(); ++k) {
    content[k] = static_cast<char>((k * 131 + (k >> 11)) & 0xFF);
  }
  auto path = std::filesystem::temp_directory_path() /
              ("kavrin-tunnel-ranges-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Start();
  auto stop = ServeHandler("w1", [&](http::ResponseWriter& w, http::Request& r) {
    {
      // The first round's requests wait for each other, so all of them hold a stream at once.
      std::unique_lock l(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(l, 20s, [&] { return arrived >= kCallers; });
    }
    http::ServeFile(w, r, path.string());
  });
  auto worker = WaitWorker();
  ASSERT_TRUE(worker);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        size_t from = static_cast<size_t>(i) * 29989 + static_cast<size_t>(round) * 7;
        size_t len = (1 << 20) + static_cast<size_t>(i);
        http::Request req;
        req.method = "GET";
        req.url = *http::ParseURL(std::string(kWorkerURL) + "/file");
        req.header.Set("Range", fmt::format("bytes={}-{}", from, from + len - 1));
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
        auto resp = worker->Client()->Do(ctx, req);
        if (!resp) {
          errors[i] = resp.error().Message();
        } else if (resp->status != 206) {
          errors[i] = "status " + std::to_string(resp->status);
        } else if (auto body = resp->ReadBody(); !body) {
          errors[i] = body.error().Message();
        } else if (*body != content.substr(from, len)) {
          errors[i] = "wrong bytes (" + std::to_string(body->size()) + ")";
        }
        cancel();
      });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(errors[i], "") << "caller " << i;
  }
  // The handler sees this test's state: the worker stops before it goes.
  stop();
  std::filesystem::remove(path);
}

TEST_F(HubFixture, FilesArriveIntactWhetherOrNotTheWorkerOffersTheDirectTunnel) {
  // A worker offering the direct tunnel sends files by sendfile after each frame's header; an
  // older one (which offers nothing) speaks WebSocket messages. Both answer the same bytes,
  // for ranges that cross the frames' boundaries too, several at once.
  std::string content((5 << 20) + 4321, '\0');
  for (size_t k = 0; k < content.size(); ++k) {
    content[k] = static_cast<char>((k * 167 + (k >> 13)) & 0xFF);
  }
  auto path = std::filesystem::temp_directory_path() /
              ("kavrin-tunnel-direct-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  struct Range {
    size_t from, len;
  } ranges[] = {
      {0, content.size()},                // whole
      {0, (1 << 20) + 100},               // past the first frame
      {(1 << 20) - 40, 3 << 20},          // across several frames
      {content.size() - 777777, 777777},  // the tail
      {12345, 1},                         // one byte
  };
  Start();
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct tunnel" : "WebSocket messages");
    auto stop = ServeHandler(
        direct ? "direct" : "older",
        [&](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, path.string()); },
        Options{.offer_direct = direct});
    auto worker = WaitWorker();
    ASSERT_TRUE(worker);
    std::vector<std::string> errors(std::size(ranges) * 2);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < errors.size(); ++i) {
      callers.emplace_back([&, i] {
        const Range& rg = ranges[i % std::size(ranges)];
        http::Request req;
        req.method = "GET";
        req.url = *http::ParseURL(std::string(kWorkerURL) + "/file");
        req.header.Set("Range", fmt::format("bytes={}-{}", rg.from, rg.from + rg.len - 1));
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
        auto resp = worker->Client()->Do(ctx, req);
        if (!resp) {
          errors[i] = resp.error().Message();
        } else if (auto body = resp->ReadBody(); !body) {
          errors[i] = body.error().Message();
        } else if (*body != content.substr(rg.from, rg.len)) {
          errors[i] = "wrong bytes (" + std::to_string(body->size()) + ")";
        }
        cancel();
      });
    }
    for (auto& t : callers) t.join();
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << "range " << i;
    stop();
    ASSERT_TRUE(Eventually([&] { return hub_->All().empty(); }));
  }
  std::filesystem::remove(path);
}

TEST_F(HubFixture, RelayStreamsGoOverTheLanesAndTheLanesEndWithTheTunnel) {
  std::string content((3 << 20) + 99, '\0');
  for (size_t k = 0; k < content.size(); ++k) {
    content[k] = static_cast<char>((k * 151 + (k >> 12)) & 0xFF);
  }
  auto path = std::filesystem::temp_directory_path() /
              ("kavrin-tunnel-lanes-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  Start();
  auto stop = ServeHandler(
      "w", [&](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, path.string()); },
      Options{.lanes = 2});
  auto worker = WaitWorker();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(Eventually([&] { return worker->Lanes() == 2; })) << worker->Lanes();
  // A stream of its own for every request, as the relays open them: they go to the tunnel and
  // both lanes, several at once, and every one is answered whole.
  http::ClientOptions o;
  o.dial = [worker](const base::Context&, std::string_view) { return worker->OpenStream(); };
  o.max_idle_per_host = 0;
  http::Client client(std::move(o));
  std::vector<std::string> errors(9);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < errors.size(); ++i) {
    callers.emplace_back([&, i] {
      size_t from = i * 300007, len = (1 << 20) + i;
      http::Request req;
      req.method = "GET";
      req.url = *http::ParseURL(std::string(kWorkerURL) + "/file");
      req.header.Set("Range", fmt::format("bytes={}-{}", from, from + len - 1));
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      auto resp = client.Do(ctx, req);
      if (!resp) {
        errors[i] = resp.error().Message();
      } else if (auto body = resp->ReadBody(); !body) {
        errors[i] = body.error().Message();
      } else if (*body != content.substr(from, len)) {
        errors[i] = "wrong bytes (" + std::to_string(body->size()) + ")";
      }
      cancel();
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << "request " << i;
  EXPECT_EQ(hub_->Pick().value_or(nullptr), worker);

  // The tunnel's end takes its lanes with it; the worker comes back with new ones.
  hub_->Drop("w");
  EXPECT_TRUE(Eventually([&] { return worker->Lanes() == 0; }));
  ASSERT_TRUE(Eventually([&] {
    auto w = hub_->Pick();
    return w && *w != worker && (*w)->Lanes() == 2;
  }));
  stop();
  std::filesystem::remove(path);
}

TEST_F(HubFixture, ALaneIsRefusedWithoutItsTunnelAndNeverTakesItsPlace) {
  struct Case {
    const char* name;
    bool tunnel;
    std::string number;
  } cases[] = {
      {"no tunnel of the name", false, "1"},
      {"lane 0", true, "0"},
      {"past the last lane", true, std::to_string(kMaxLanes + 1)},
      {"not a number", true, "1x"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> stop;
    std::shared_ptr<const Worker> worker;
    if (c.tunnel) {
      stop = ServeInProcess("w", "ok");
      worker = WaitWorker();
      ASSERT_TRUE(worker);
    }
    http::WebSocketDialOptions dial;
    dial.header.Set("Authorization", "Bearer T");
    dial.header.Set("X-Worker-Name", "w");
    dial.header.Set(kLaneHeader, c.number);
    dial.protocols.emplace_back(kDirectProtocol);
    auto ws = http::DialWebSocket(ctx_, WebSocketURL(url_), dial);
    EXPECT_FALSE(ws);
    if (c.tunnel) {
      EXPECT_EQ(hub_->Pick().value_or(nullptr), worker);
      EXPECT_TRUE(worker->Live());
      EXPECT_EQ(worker->Lanes(), 0u);
      stop();
      ASSERT_TRUE(Eventually([&] { return hub_->All().empty(); }));
    } else {
      EXPECT_TRUE(hub_->All().empty());
    }
  }
}

}  // namespace
}  // namespace kavrin::tunnel
