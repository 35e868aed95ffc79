/*
 * Tests the coordinator's HTTP API, mostly end to end: a fixture serves the composed modules on a
 * loopback port, sends requests with a real client and checks status, headers and body. Behind the
 * routes sit in-memory fakes for the task, catalogue and Now services, while callers are
 * identified by a real credential service over the test store. Options, the gate and signing have
 * to be settled before the server starts, whereas the fakes' switches and records are used between
 * requests. Some tests skip the socket and hand a request or a recording writer straight to the
 * code under test.
 */
#include "salverin/api/handler/handler.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "media/credential/token.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::handler {
namespace {

namespace http = base::http;
using nlohmann::json;

// The task service's external steps, kept in memory with the queue's refusals and states.
class FakeTasks : public ExternalTasks {
 public:
  // The source "rules" plays the built-in client, so the tests can check that callers can neither
  // enqueue under it nor see its steps.
  bool IsBuiltinClient(std::string_view source) const override { return source == "rules"; }

  // Takes the batch whole or not at all: the first loop checks every step before the second stores
  // one, so a bad third step leaves the first two unstored.
  base::Result<std::vector<ExternalResult>> EnqueueExternalBatch(
      const base::Context&, const std::vector<ExternalStep>& steps) override {
    std::lock_guard l(mu_);
    if (steps.empty()) return base::WithDetail(ErrInvalidStep, "no steps");
    for (const auto& s : steps) {
      // The order of the checks picks the error: source "rules" with id "rule:1" is an invalid
      // step, not an unregistered client.
      if (s.source.empty() || s.external_id.empty()) {
        return base::WithDetail(ErrInvalidStep, "source and external_id are required");
      }
      if (s.external_id.starts_with("rule:")) {
        return base::WithDetail(ErrInvalidStep,
                                "external ids starting with \"rule:\" are Salverin's");
      }
      if (IsBuiltinClient(s.source)) {
        return base::WithDetail(ErrClientNotRegistered, s.source + " is a builtin client");
      }
    }
    std::vector<ExternalResult> out;
    for (const auto& s : steps) {
      // Source and external id together identify a step, so "kavrin/a" and "other/a" are two
      // tasks.
      std::string key = s.source + "/" + s.external_id;
      // A known step comes back as it is stored, with created false; the new request's group, type
      // and hold are ignored. A step repeated within one batch takes this path the second time.
      if (auto it = tasks_.find(key); it != tasks_.end()) {
        out.push_back({it->second, false});
        continue;
      }
      store::Task t;
      // Only new tasks draw a number, so the first is "t1" and repeating it does not use up "t2".
      t.id = "t" + std::to_string(++next_);
      t.source = s.source;
      t.external_id = s.external_id;
      t.group_id = s.group;
      t.step_type = s.step_type;
      // A held step starts outside the pending state, which is what ApproveExternal and
      // RejectExternal look for.
      t.state = s.hold ? store::kStateAwaitingApproval : store::kStatePending;
      tasks_[key] = t;
      out.push_back({t, true});
    }
    return out;
  }

  // Answers in the order of ids, leaving out unknown ones; an id given twice is listed twice.
  base::Result<std::vector<store::Task>> ListExternal(
      const base::Context&, std::string_view source, const std::vector<std::string>& ids) override {
    std::lock_guard l(mu_);
    // Kept so that a test can see how the route split and trimmed the ids parameter.
    listed_ids = ids;
    std::vector<store::Task> out;
    for (const auto& id : ids) {
      if (auto it = tasks_.find(std::string(source) + "/" + id); it != tasks_.end()) {
        out.push_back(it->second);
      }
    }
    return out;
  }

  // Active means pending here: steps awaiting approval or cancelled are not counted. An empty
  // source matches every source.
  base::Result<store::TaskPage> ListActiveExternal(const base::Context&, int64_t limit,
                                                   std::string_view source) override {
    std::lock_guard l(mu_);
    active_limit = limit;
    store::TaskPage page;
    for (const auto& [k, t] : tasks_) {
      if (t.state == store::kStatePending && (source.empty() || t.source == source)) {
        // The total counts every match while the page stops at the limit: three pending tasks with
        // a limit of 2 give total 3 and two tasks.
        ++page.total;
        if (static_cast<int64_t>(page.tasks.size()) < limit) page.tasks.push_back(t);
      }
    }
    return page;
  }

  // Cancels whatever the task's state, so cancelling twice succeeds both times; only an unknown
  // step is an error.
  base::Status CancelExternal(const base::Context&, std::string_view source,
                              std::string_view id) override {
    std::lock_guard l(mu_);
    auto* t = Find(source, id);
    if (!t) return std::unexpected(base::Error(ErrStepNotFound));
    t->state = store::kStateCancelled;
    t->error_msg = "cancelled by user";
    return base::Ok();
  }

  base::Status ApproveExternal(const base::Context&, std::string_view source,
                               std::string_view id) override {
    std::lock_guard l(mu_);
    auto* t = Find(source, id);
    if (!t) return std::unexpected(base::Error(ErrStepNotFound));
    // Approval moves the task to pending, so a second approval fails here; the ExternalTasks test
    // expects 409 for it.
    if (t->state != store::kStateAwaitingApproval) {
      return std::unexpected(base::Error(ErrNotAwaitingApproval));
    }
    t->state = store::kStatePending;
    return base::Ok();
  }

  // Ends in the same state as a cancellation; the reason, stored as given, is what tells the two
  // apart.
  base::Status RejectExternal(const base::Context&, std::string_view source, std::string_view id,
                              std::string_view reason) override {
    std::lock_guard l(mu_);
    auto* t = Find(source, id);
    if (!t) return std::unexpected(base::Error(ErrStepNotFound));
    if (t->state != store::kStateAwaitingApproval) {
      return std::unexpected(base::Error(ErrNotAwaitingApproval));
    }
    t->state = store::kStateCancelled;
    t->error_msg = reason;
    return base::Ok();
  }

  // Cancels the group's pending tasks and returns how many changed. Held tasks stay as they are,
  // and an unknown group gives 0 rather than an error.
  base::Result<int64_t> CancelExternalGroup(const base::Context&, std::string_view source,
                                            std::string_view group) override {
    std::lock_guard l(mu_);
    int64_t n = 0;
    for (auto& [k, t] : tasks_) {
      if (t.source == source && t.group_id == group && t.state == store::kStatePending) {
        t.state = store::kStateCancelled;
        ++n;
      }
    }
    return n;
  }

  // For the tests' own checks: returns a copy taken under the lock. The task must exist, since the
  // result of Find is dereferenced unchecked.
  store::Task Get(const std::string& source, const std::string& id) {
    std::lock_guard l(mu_);
    return *Find(source, id);
  }

  // What the last ListExternal and ListActiveExternal calls were given. Tests read these without
  // the lock, after the reply to the request that set them has arrived.
  std::vector<std::string> listed_ids;
  int64_t active_limit = 0;

 private:
  // The caller must hold mu_; locking it here would deadlock, as the mutex is not recursive. The
  // pointer leads into the map, so changes through it are kept, and it must not be used after the
  // lock is released.
  store::Task* Find(std::string_view source, std::string_view id) {
    auto it = tasks_.find(std::string(source) + "/" + std::string(id));
    return it == tasks_.end() ? nullptr : &it->second;
  }
  // Guards the map, the counter and the recorded arguments, because handlers run on the server's
  // threads while the test runs on its own.
  std::mutex mu_;
  std::map<std::string, store::Task> tasks_;
  int next_ = 0;
};

// A catalogue of one entry with two ways to go wrong: an error result, which the route turns into
// a coded 500, and an exception, which has to be caught further out. If both switches are on, the
// exception wins.
class FakeCatalogue : public CatalogueService {
 public:
  base::Result<std::vector<json>> Catalogue(const base::Context&) override {
    if (throws) throw std::runtime_error("catalogue went wrong");
    if (fail) return base::Errorf("catalogue: the store is gone");
    return std::vector<json>{{{"name", "probe"}, {"version", 1}, {"workers", json::array()}}};
  }
  bool fail = false;
  bool throws = false;
};

// The Now service stays a stub until the dashboard lands: it echoes the day's start it got.
class StubNow : public NowService {
 public:
  base::Result<json> Summary(const base::Context&, base::Time, base::Time today) override {
    return json{{"today_start", base::FormatRFC3339(today)}};
  }
};

// A response read to its end. Status 0 means that no response came at all.
struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  // Throws when the body is not JSON, an empty body included, so it suits only replies that should
  // carry a JSON document.
  json Json() const { return json::parse(body); }
};

// A coordinator API served on loopback until the test ends, with a credential service over a
// SQLite store and one administrator, as whom Do signs once StartSigned started the server.
class HandlerTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it must be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients});
    ASSERT_TRUE(creds_->Init(Ctx()));
    admin_key_ = *media::credential::NewKey();
    // Enrols the administrator through the service itself: the key signs a request for a
    // certificate, and the certificate issued is kept in DER form because SignToken needs it
    // beside the key.
    auto issued =
        creds_->IssueDirect(Ctx(), *media::credential::CSR(admin_key_, "root"), "admin", "root");
    ASSERT_TRUE(issued) << issued.error().Message();
    admin_der_ = media::credential::ParseCert(issued->cert_pem)->Der();
  }
  // Call at most once per test, after setting gate_ and any options. The ASSERTs leave this
  // function early, in which case done_ stays invalid and TearDown has no server to stop.
  void Start(Options opts = {}) {
    config::Config cfg;
    cfg.media_root = "/srv/media";
    Services svc{tasks_, catalogue_, std::make_shared<StubNow>(), creds_};
    svc.database_gate = gate_;
    // Replaces any clock in the options given. It reads now_ at each call, so the time-dependent
    // routes see the fixture's fixed time.
    opts.now = [this] { return now_; };
    auto s = Server::New(svc, cfg, std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // address is then read back from the listener.
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Serve blocks until the context ends, so it gets its own thread. server_ and listener_ must
    // be set by now, as the thread reaches them through this; ctx is copied because Start returns
    // while Serve still runs.
    done_ = std::async(std::launch::async,
                       [this, ctx = ctx] { return server_->Serve(ctx, *listener_); });
  }
  // Start, with every request of Do signed by the administrator.
  void StartSigned(Options opts = {}) {
    signed_ = true;
    Start(std::move(opts));
  }
  void TearDown() override {
    // The future is valid only if Start got as far as serving. Cancelling has to come before
    // get(), which would otherwise wait forever; the result also checks that the server stopped
    // without an error.
    if (done_.valid()) {
      cancel_();
      EXPECT_TRUE(done_.get());
    }
    EngineTest::TearDown();
  }

  // Sends one request and reads the whole reply. A failed exchange is recorded as a test failure
  // and gives an empty Reply, so the calling test goes on to its own checks.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::map<std::string, std::string> headers = {}) {
    http::Request req;
    req.method = method;
    auto u = http::ParseURL(base_ + path);
    EXPECT_TRUE(u);
    req.url = *u;
    // An empty body is sent as no body at all, without a content type, which is how the rejection
    // without a body is made.
    if (!body.empty()) {
      req.body = std::make_unique<http::StringReader>(body);
      req.content_length = static_cast<int64_t>(body.size());
      req.header.Set("Content-Type", "application/json");
    }
    if (signed_) {
      // The token is bound to method, path, raw query and body, so it is made anew for each
      // request. It is signed at the real time, not at now_, which moves only the clock passed in
      // the options.
      auto tok = media::credential::SignToken(
          admin_key_, admin_der_, {method, req.url.path, req.url.raw_query, body}, base::Now());
      EXPECT_TRUE(tok) << tok.error().Message();
      req.header.Set("Authorization", "Salverin " + tok.value_or(""));
    }
    // The caller's headers go last so that they can replace the defaults: tests use this to send a
    // wrong Content-Type or a broken Authorization.
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    auto b = resp->ReadBody();
    return {resp->status, resp->header, b ? *b : ""};
  }

  std::shared_ptr<identity::CredentialService> creds_;
  media::credential::Key admin_key_;
  std::string admin_der_;
  bool signed_ = false;
  std::shared_ptr<FakeTasks> tasks_ = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeCatalogue> catalogue_ = std::make_shared<FakeCatalogue>();
  // Null unless a test sets it before Start, which copies the pointer into the services; setting
  // it later has no effect on the running server.
  std::shared_ptr<db::Gate> gate_;
  // Fixed, so that expected times can be written out in full.
  base::Time now_ = *base::ParseRFC3339("2026-03-10T12:00:00Z");
  std::unique_ptr<Server> server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
  http::Client client_;
};

// A bad value falls back to its default without spoiling the other one: "limit=2.5&offset=3" gives
// 50 and 3. A limit of zero or less counts as bad and becomes 50, while one that is too large is
// cut to 200.
TEST(RepliesTest, Pagination) {
  struct Case {
    std::string query;
    int64_t limit, offset;
  } cases[] = {
      {"", 50, 0},           {"?limit=0", 50, 0},    {"?limit=-5", 50, 0},
      {"?limit=x", 50, 0},   {"?limit=500", 200, 0}, {"?limit=20&offset=40", 20, 40},
      {"?offset=-1", 50, 0}, {"?offset=1.5", 50, 0}, {"?limit=2.5&offset=3", 50, 3},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.url = *http::ParseURL("/x" + c.query);
    Page p = ParsePagination(r);
    EXPECT_EQ(p.limit, c.limit) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
}

TEST(RepliesTest, EnvelopesAndEscaping) {
  // A null items value must still come out as an empty array, so that clients can always iterate
  // over it.
  EXPECT_EQ(Collection(json(), 0, 0, 50).dump(), R"({"items":[],"total":0,"offset":0,"limit":50})");
  struct Recorder : http::ResponseWriter {
    http::Header h;
    int status = 0;
    std::string body;
    http::Header& Headers() override { return h; }
    void WriteHeader(int s) override {
      // The first status stands, as on a real connection: after EncodeError sets 400, the implied
      // 200 of Write changes nothing.
      if (status == 0) status = s;
    }
    base::Status Write(std::string_view d) override {
      WriteHeader(200);
      body += d;
      return base::Ok();
    }
    base::Status Flush() override { return base::Ok(); }
    int StatusCode() const override { return status; }
    int64_t Written() const override { return static_cast<int64_t>(body.size()); }
  };
  Recorder w;
  EncodeError(w, 400, "BAD", "a <b> & c");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":{\"code\":\"BAD\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}}\n");

  Recorder sse;
  // An empty id leaves the id line out altogether; the second frame has one. The blank line after
  // the data ends each frame.
  ASSERT_TRUE(WriteSSEFrame(sse, "", json{{"a", 1}}));
  ASSERT_TRUE(WriteSSEFrame(sse, "7", json{{"b", 2}}));
  EXPECT_EQ(sse.body, "data: {\"a\":1}\n\nid: 7\ndata: {\"b\":2}\n\n");
}

TEST_P(HandlerTest, HealthAndRouting) {
  std::string lines;
  std::mutex mu;
  // The sink may be called from the server's threads, hence the lock. It is set before the server
  // starts so that no request line is missed.
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  StartSigned();
  auto health = Do("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header.Get("Content-Type"), "application/json");

  // The path exists but not for PUT, so the reply is 405 with the allowed method in Allow and no
  // JSON error body.
  auto put = Do("PUT", "/salverin/v1/now");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET");
  EXPECT_EQ(put.body, "");

  // With no fallback set, an unknown path gets a plain text 404, not the API's error envelope.
  auto missing = Do("GET", "/salverin/v1/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.header.Get("Content-Type").starts_with("text/plain"));

  // A literal segment wins over a parameter: "active" is not a source.
  auto active = Do("GET", "/salverin/v1/external-tasks/active");
  EXPECT_EQ(active.status, 200);
  EXPECT_TRUE(active.Json().contains("total"));
  // A group's root answers with and without the trailing slash.
  EXPECT_EQ(Do("GET", "/salverin/v1/external-tasks/?source=a&ids=x").status, 200);

  // A preflight is answered in front of everything and not logged.
  auto pre = Do("OPTIONS", "/salverin/v1/config", "",
                {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header.Get("Access-Control-Allow-Origin"), "");

  // The sink refers to local variables, so it is taken out before they go out of scope.
  base::log::SetSink({});
  std::lock_guard l(mu);
  EXPECT_NE(lines.find(R"("msg":"request")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("status":405)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("OPTIONS"), std::string::npos) << lines;
}

TEST_P(HandlerTest, CORSOnlyForConfiguredOrigins) {
  Options o;
  o.allowed_origins = {"https://farm.example"};
  StartSigned(std::move(o));
  auto ok = Do("OPTIONS", "/salverin/v1/external-tasks", "",
               {{"Origin", "https://farm.example"},
                {"Access-Control-Request-Method", "POST"},
                {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Access-Control-Allow-Origin"), "https://farm.example");
  EXPECT_EQ(ok.header.Get("Access-Control-Max-Age"), "300");
  // An origin that is not listed does not get the request refused: it is served with 200, and the
  // missing header is what keeps a browser from showing the reply to the page.
  auto other = Do("GET", "/salverin/v1/config", "", {{"Origin", "https://other.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header.Get("Access-Control-Allow-Origin"), "");
}

// While the gate is closed, API routes answer 503 with a hint to retry, but health and preflights
// still work. The bad token shows the order: 503 instead of 401 means the gate is asked before the
// credentials.
TEST_P(HandlerTest, RequestsAreHeldOffDuringAMove) {
  gate_ = std::make_shared<db::Gate>();
  StartSigned();
  // The gate is closed after the server is up, so the same running server is seen both closed and
  // open.
  ASSERT_TRUE(gate_->Close(std::chrono::seconds(30)));
  struct Case {
    std::string name, method, path, body;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"a reader", "GET", "/salverin/v1/config", "", {}, 503},
      {"a bad token is not even read",
       "GET",
       "/salverin/v1/config",
       "",
       {{"Authorization", "Salverin nope"}},
       503},
      {"a writer", "POST", "/salverin/v1/external-tasks", R"({"steps":[]})", {}, 503},
      {"health", "GET", "/healthz", "", {}, 200},
      {"a preflight",
       "OPTIONS",
       "/salverin/v1/config",
       "",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The remaining checks concern the refusal itself; the cases answered with 200 have no error
    // envelope to read.
    if (c.status != 503) continue;
    EXPECT_EQ(r.header.Get("Retry-After"), "5");
    EXPECT_EQ(r.Json()["error"]["code"], "DATABASE_MOVING");
    EXPECT_EQ(r.Json()["error"]["message"],
              "Salverin is moving its database; try again in a moment");
  }
  // A failed move opens the gate again; every request left it.
  gate_->Open();
  EXPECT_EQ(Do("GET", "/salverin/v1/config").status, 200);
  EXPECT_TRUE(gate_->Close(std::chrono::seconds(30)));
}

// Start without signing: a credential service is there, but the requests carry no token, so the
// API routes answer 401 while health stays open.
TEST_P(HandlerTest, ClosedUntilCallersAreIdentified) {
  Start();
  EXPECT_EQ(Do("GET", "/healthz").status, 200);
  for (const char* path :
       {"/salverin/v1/config", "/salverin/v1/now", "/salverin/v1/workflows/capabilities",
        "/salverin/v1/external-tasks/active"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.Json()["error"]["code"], "UNAUTHENTICATED") << path;
  }
}

TEST_P(HandlerTest, EveryRouteHasAClass) {
  for (const Route& rt : Server::Table()) {
    EXPECT_NE(rt.access, RouteClass::kUnset) << rt.method << " " << rt.path;
  }
  // A route without a class is refused whether or not its services are there to serve it.
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "not served");
    // Composed over no services at all, so many routes lack handlers; the check of the classes
    // must not depend on that.
    auto modules = Modules({}, {}, {});
    modules.push_back(std::make_unique<testing::RowsModule>(std::vector<Route>{
        {"GET", "/unclassed", RouteClass::kUnset, 0, served ? testing::Healthy() : nullptr}}));
    auto s = Server::NewWithModules({}, {}, {}, std::move(modules));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "route GET /unclassed has no access class");
  }
}

TEST_P(HandlerTest, ALiteralSegmentWinsButAParameterServesOtherMethods) {
  // The configuration and group-cancel handlers, served again on paths of their own.
  Services svc{tasks_, nullptr, nullptr};
  auto modules = Modules(svc, {}, {});
  // The handlers are picked out before the modules move into the server, then registered as public
  // so that the calls below need no token.
  auto config = testing::HandlerOf(modules, "GET", "/config");
  auto cancel_group =
      testing::HandlerOf(modules, "DELETE", "/external-tasks/{source}/groups/{group}");
  ASSERT_TRUE(config && cancel_group);
  modules.push_back(std::make_unique<testing::RowsModule>(std::vector<Route>{
      {"GET", "/x/{source}/groups/stats", RouteClass::kPublic, 0, config},
      {"DELETE", "/x/{source}/groups/{group}", RouteClass::kPublic, 0, cancel_group}}));
  auto s = Server::NewWithModules(svc, {}, {}, std::move(modules));
  ASSERT_TRUE(s) << s.error().Message();
  // Runs the server's whole chain without a socket, with a fresh request and recorder for each
  // call.
  auto call = [&](const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.url = *http::ParseURL(path);
    r.body = std::make_unique<http::StringReader>("");
    r.content_length = 0;
    struct Recorder : http::ResponseWriter {
      http::Header h;
      int status = 0;
      std::string body;
      http::Header& Headers() override { return h; }
      void WriteHeader(int st) override {
        if (status == 0) status = st;
      }
      base::Status Write(std::string_view d) override {
        WriteHeader(200);
        body += d;
        return base::Ok();
      }
      base::Status Flush() override { return base::Ok(); }
      int StatusCode() const override { return status; }
      int64_t Written() const override { return static_cast<int64_t>(body.size()); }
    } w;
    (*s)->Handler()(w, r);
    return std::make_tuple(w.status, w.h.Get("Allow"), w.body);
  };
  EXPECT_EQ(call("GET", "/salverin/v1/x/kavrin/groups/stats"),
            std::make_tuple(200, std::string(), std::string("{\"media_root\":\"\"}\n")));
  // The literal "stats" route knows only GET, so DELETE falls through to the parameter route, with
  // "stats" as the group's name.
  EXPECT_EQ(call("DELETE", "/salverin/v1/x/kavrin/groups/stats"),
            std::make_tuple(200, std::string(), std::string("{\"cancelled\":0}\n")));
  // Allow names the methods of the best matching pattern only: GET for the literal path, though
  // DELETE on the same path is served.
  EXPECT_EQ(call("PUT", "/salverin/v1/x/kavrin/groups/stats"),
            std::make_tuple(405, std::string("GET"), std::string()));
  EXPECT_EQ(call("GET", "/salverin/v1/x/kavrin/groups/other"),
            std::make_tuple(405, std::string("DELETE"), std::string()));
}

TEST_P(HandlerTest, BodiesMustBeJSONAndSmall) {
  Options o;
  o.body_cap = 1024;
  StartSigned(std::move(o));
  // The body is valid JSON, so the 415 comes from the declared type alone.
  auto typed = Do("POST", "/salverin/v1/external-tasks", R"({"source":"a","external_id":"x"})",
                  {{"Content-Type", "text/plain"}});
  EXPECT_EQ(typed.status, 415);
  // The title alone is 2048 bytes, twice the cap of 1024 set above, so the body is refused by its
  // size although it is well formed.
  std::string big = R"({"source":"a","external_id":"x","title":")" + std::string(2048, 'a') + "\"}";
  EXPECT_EQ(Do("POST", "/salverin/v1/external-tasks", big).status, 413);
}

TEST_P(HandlerTest, AThrowingHandlerAnswers500) {
  std::string lines;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  StartSigned();
  // The exception leaves the handler on a server thread; the server must survive it, answer an
  // empty 500 and still log the request with that status.
  catalogue_->throws = true;
  auto r = Do("GET", "/salverin/v1/catalogue");
  base::log::SetSink({});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  std::lock_guard l(mu);
  EXPECT_NE(lines.find(R"("path":"/salverin/v1/catalogue")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("status":500)"), std::string::npos) << lines;
}

TEST_P(HandlerTest, Information) {
  StartSigned();
  EXPECT_EQ(Do("GET", "/salverin/v1/config").body, "{\"media_root\":\"/srv/media\"}\n");

  // Compared byte for byte with the stored file, so a change in key order or spacing fails too.
  auto golden = base::fs::ReadFile(std::string(HANDLER_TESTDATA) + "/capabilities.json");
  ASSERT_TRUE(golden);
  auto caps = Do("GET", "/salverin/v1/workflows/capabilities");
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body, *golden);

  // The catalogue is not paged: total is the number of items, and limit is 0.
  auto cat = Do("GET", "/salverin/v1/catalogue");
  EXPECT_EQ(cat.body,
            "{\"items\":[{\"name\":\"probe\",\"version\":1,\"workers\":[]}],\"total\":1,"
            "\"offset\":0,\"limit\":0}\n");
  catalogue_->fail = true;
  auto failed = Do("GET", "/salverin/v1/catalogue");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"]["code"], "GET_CATALOGUE_FAILED");
}

TEST_P(HandlerTest, NowChecksTheStartOfToday) {
  StartSigned();
  // Gives a time that far before now_; a negative duration lies in the future. The result is
  // escaped for use in a query.
  auto at = [&](base::Duration back) {
    return http::QueryEscape(base::FormatRFC3339(now_ - back));
  };
  // The window includes its far edge: exactly 48 hours back is accepted and 49 is not. One minute
  // ahead is refused as well.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"?today_start=" + at(-std::chrono::minutes(1)), 400},
      {"?today_start=" + at(std::chrono::hours(49)), 400},
      {"?today_start=yesterday", 400},
      {"?today_start=" + at(std::chrono::hours(47)), 200},
      {"?today_start=" + at(std::chrono::hours(48)), 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/salverin/v1/now" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"INVALID_TODAY_START\",\"message\":\"today_start must be "
                "an RFC 3339 time within the last 48 hours\"}}\n");
    }
  }
  // Without the parameter the day starts 24 hours before the clock: noon on 10 March gives noon on
  // 9 March.
  EXPECT_EQ(Do("GET", "/salverin/v1/now").Json()["today_start"], "2026-03-09T12:00:00Z");
}

TEST_P(HandlerTest, ExternalTasks) {
  StartSigned();
  const std::string one = R"({"source":"kavrin","external_id":"probe:1","step_type":"probe"})";
  auto first = Do("POST", "/salverin/v1/external-tasks", one);
  EXPECT_EQ(first.status, 201) << first.body;
  // Sending the same step again is harmless: it answers 200 instead of 201 and returns the task
  // already there, so a client may retry.
  auto again = Do("POST", "/salverin/v1/external-tasks", one);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(first.Json()["id"], again.Json()["id"]);

  auto batch = Do("POST", "/salverin/v1/external-tasks",
                  R"({"steps":[{"source":"kavrin","external_id":"a"},)"
                  R"({"source":"kavrin","external_id":"b"},)"
                  R"({"source":"kavrin","external_id":"probe:1"}]})");
  // One new step is enough for 201; the created flag of each item, in the order sent, tells new
  // steps from known ones.
  EXPECT_EQ(batch.status, 201);
  auto items = batch.Json()["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["created"], true);
  EXPECT_EQ(items[1]["created"], true);
  EXPECT_EQ(items[2]["created"], false);
  EXPECT_EQ(items[2]["task"]["id"], first.Json()["id"]);

  // An empty message means that only the status and code are compared.
  struct Refusal {
    std::string body;
    int status;
    std::string code;
    std::string message;
  } refusals[] = {
      {R"({"steps":[]})", 400, "INVALID_EXTERNAL_TASK", "invalid step: no steps"},
      {R"({"source":"a","external_id":"x","steps":[]})", 400, "INVALID_EXTERNAL_TASK",
       "send one step or steps, not both"},
      {R"({"source":"a","external_id":"rule:1"})", 400, "INVALID_EXTERNAL_TASK", ""},
      {R"({"source":"rules","external_id":"x"})", 422, "CLIENT_NOT_REGISTERED", ""},
      {R"({"source":"a","external_id":"x","priority":"high"})", 400, "INVALID_BODY", ""},
      {R"({"source":)", 400, "INVALID_BODY", ""},
  };
  for (const auto& c : refusals) {
    auto r = Do("POST", "/salverin/v1/external-tasks", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Json()["error"]["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Json()["error"]["message"], c.message);
    }
  }

  // Held steps wait for approval, once.
  auto held = Do("POST", "/salverin/v1/external-tasks",
                 R"({"source":"kavrin","external_id":"h","hold":true})");
  EXPECT_EQ(held.Json()["state"], "awaiting_approval");
  EXPECT_EQ(Do("POST", "/salverin/v1/external-tasks/kavrin/h/approve").status, 204);
  auto twice = Do("POST", "/salverin/v1/external-tasks/kavrin/h/approve");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.Json()["error"]["code"], "NOT_AWAITING_APPROVAL");
  EXPECT_EQ(Do("POST", "/salverin/v1/external-tasks/kavrin/none/approve").status, 404);

  // A rejection without a body names the source.
  Do("POST", "/salverin/v1/external-tasks", R"({"source":"kavrin","external_id":"r","hold":true})");
  EXPECT_EQ(Do("POST", "/salverin/v1/external-tasks/kavrin/r/reject").status, 204);
  // The fake stores the reason it is given, so this text was filled in by the route.
  EXPECT_EQ(tasks_->Get("kavrin", "r").error_msg, "rejected by kavrin");

  // The built-in client is hidden.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/salverin/v1/external-tasks/rules/x"},
           {"POST", "/salverin/v1/external-tasks/rules/x/approve"},
           {"POST", "/salverin/v1/external-tasks/rules/x/reject"},
           {"DELETE", "/salverin/v1/external-tasks/rules/groups/g"}}) {
    // For a group the fake would answer 0 cancelled, not an error, so the 404 there shows that the
    // route turns the built-in source away itself.
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.Json()["error"]["code"], "JOB_NOT_FOUND") << path;
  }
  EXPECT_EQ(Do("GET", "/salverin/v1/external-tasks?source=rules&ids=x").body, "{\"items\":[]}\n");

  // ids come from every value, split at commas and trimmed.
  Do("GET", "/salverin/v1/external-tasks?source=kavrin&ids=a,%20b&ids=,c");
  EXPECT_EQ(tasks_->listed_ids, (std::vector<std::string>{"a", "b", "c"}));

  Do("GET", "/salverin/v1/external-tasks/active?limit=500");
  // The route caps the limit before calling the service: 500 arrives as 50.
  EXPECT_EQ(tasks_->active_limit, 50);

  EXPECT_EQ(Do("DELETE", "/salverin/v1/external-tasks/kavrin/a").status, 204);
  EXPECT_EQ(tasks_->Get("kavrin", "a").state, "cancelled");
  // A group without tasks is no error: the reply is a count of 0, unlike the 404 for a single
  // unknown step.
  EXPECT_EQ(Do("DELETE", "/salverin/v1/external-tasks/kavrin/groups/none").body,
            "{\"cancelled\":0}\n");
}

}  // namespace
// The routes' own behaviour does not depend on the engine: SQLite alone.
INSTANTIATE_TEST_SUITE_P(Sqlite, HandlerTest, ::testing::Values(kavrin::db::Engine::kSqlite),
                         [](const auto& info) { return kavrin::db::EngineName(info.param); });

}  // namespace salverin::api::handler
