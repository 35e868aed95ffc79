/*
 * Runs the whole API server over loopback HTTP and checks which certificates get through which
 * routes, how join keys and renewals hand out new certificates, and when a signed token is
 * refused. The fixture issues five members straight from the credential service, and Start then
 * serves the modules on a background thread. Requests go through Do, which signs a new token for
 * the call and hands it to Send. The credential service and the server read one clock, now_, which
 * the tests move forward by hand. A test that swaps creds_ must do so before Start, and a running
 * server must be stopped before the next one starts.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.h"
#include "media/credential/token.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/libraries/testing.h"
#include "salverin/api/placements/testing.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/scans/testing.h"
#include "salverin/api/store/testing.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/tasks/testing.h"
#include "salverin/api/workers/testing.h"

namespace salverin::api::handler::enrol_test {
namespace {

namespace http = base::http;
namespace cred = media::credential;
using nlohmann::json;

// External steps kept in memory: enough for the routes to answer.
class MemoryTasks : public ExternalTasks {
 public:
  bool IsBuiltinClient(std::string_view source) const override { return source == "rules"; }
  // Nothing is matched against earlier steps: two steps with the same source and external_id
  // become two tasks, each returned with the same true flag.
  base::Result<std::vector<ExternalResult>> EnqueueExternalBatch(
      const base::Context&, const std::vector<ExternalStep>& steps) override {
    std::vector<ExternalResult> out;
    std::lock_guard l(mu_);
    for (const auto& s : steps) {
      store::Task t;
      // The id is the count before the push plus one, so the first step is t1 and the second t2.
      // The lock spans the whole batch and nothing removes a task, so no id comes up twice.
      t.id = "t" + std::to_string(tasks_.size() + 1);
      t.source = s.source;
      t.external_id = s.external_id;
      tasks_.push_back(t);
      out.push_back({t, true});
    }
    return out;
  }
  // The list of external ids is ignored: the caller gets all the tasks of the source, or an empty
  // list when it has none.
  base::Result<std::vector<store::Task>> ListExternal(const base::Context&, std::string_view source,
                                                      const std::vector<std::string>&) override {
    std::lock_guard l(mu_);
    std::vector<store::Task> out;
    for (const auto& t : tasks_) {
      if (t.source == source) out.push_back(t);
    }
    return out;
  }
  // An empty source selects the tasks of all sources, which is how an admin's list can hold two
  // clients' steps. The number argument is ignored, so the page holds all matches and total is its
  // size.
  base::Result<store::TaskPage> ListActiveExternal(const base::Context&, int64_t,
                                                   std::string_view source) override {
    std::lock_guard l(mu_);
    store::TaskPage page;
    for (const store::Task& t : tasks_) {
      if (source.empty() || t.source == source) page.tasks.push_back(t);
    }
    page.total = static_cast<int64_t>(page.tasks.size());
    return page;
  }
  // This and the three methods below report success without looking at tasks_. A cancelled or
  // rejected step therefore stays in both lists, and an unknown one is no error.
  base::Status CancelExternal(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status ApproveExternal(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status RejectExternal(const base::Context&, std::string_view, std::string_view,
                              std::string_view) override {
    return base::Ok();
  }
  base::Result<int64_t> CancelExternalGroup(const base::Context&, std::string_view,
                                            std::string_view) override {
    return 0;
  }

  // Guards tasks_, since the handlers do not run on the test's own thread.
  std::mutex mu_;
  std::vector<store::Task> tasks_;
};

// A farm member: its key and certificate.
struct Member {
  // The key of the member in members_, not the name in its certificate: the label "admin" belongs
  // to the name "root".
  std::string label;
  cred::Key key;
  // Goes into each token the member signs, next to the signature made with key, so the two must
  // stay a pair.
  std::string cert_der;
  std::string serial;
};

// Makes a correctly signed PEM request around a 2048-bit RSA key, with no subject set. The
// signature fits the key, so a join that refuses it is not refusing a damaged request.
std::string RSARequest() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(out, req);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // p points into the BIO's own buffer, which has no terminating zero to rely on, so the text is
  // copied by length before BIO_free releases it.
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(out);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return pem;
}

// Whether every character of s is one of the allowed ones and there are n of them.
bool AllOf(std::string_view s, size_t n, std::string_view allowed) {
  return s.size() == n && s.find_first_not_of(allowed) == std::string_view::npos;
}
constexpr std::string_view kKeyChars = "abcdefghijklmnopqrstuvwxyz0123456789";
// A join token: six and sixteen characters of a-z0-9 joined by a dot.
bool IsToken(std::string_view t) {
  // The length is 6 + 1 + 16 = 23. It is tested first because the && chain then reads t[6] and
  // takes substr(7) only on a string long enough for both.
  return t.size() == 23 && t[6] == '.' && AllOf(t.substr(0, 6), 6, kKeyChars) &&
         AllOf(t.substr(7), 16, kKeyChars);
}
// "sha256:" and 64 lower-case hex digits.
bool IsHash(std::string_view h) {
  // The prefix is seven characters, so once starts_with holds, substr(7) cannot throw. A bare
  // "sha256:" leaves an empty rest, which fails the length of 64.
  return h.starts_with("sha256:") && AllOf(h.substr(7), 64, "0123456789abcdef");
}

// The path with its parameters filled in: {name} and {source} the client kavrin, {id} the
// worker w1, any other "x".
std::string Fill(std::string_view pattern) {
  // As an example, "/clients/{name}/workflows/{workflow}" becomes "/clients/kavrin/workflows/x".
  // The {id} of any route gives w1, so "/tasks/{id}/logs" becomes "/tasks/w1/logs", although no
  // such task exists.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i++]);
      continue;
    }
    // Each opening brace needs its closing one. With npos here, end + 1 would wrap to 0 and the
    // loop would begin again at the start of the pattern.
    size_t end = pattern.find('}', i);
    std::string_view name = pattern.substr(i + 1, end - i - 1);
    out += name == "name" || name == "source" ? "kavrin" : name == "id" ? "w1" : "x";
    i = end + 1;
  }
  return out;
}

// What a test sees of an answer. The status stays 0 when the request got no response, which
// matches no HTTP status a test expects.
struct Reply {
  int status = 0;
  std::string body;
  // Parsing runs with exceptions off, so an empty or non-JSON body gives a discarded value instead
  // of a throw. Such a value is not an object, which is what Message tests before looking inside.
  json Json() const { return json::parse(body, nullptr, false); }
  std::string Message() const {
    json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
};

class EnrolTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients},
        [this] { return now_; });
    ASSERT_TRUE(creds_->Init(Ctx()));
    // Each row is label, role and name. The label is what M() looks up, while the name goes into
    // the certificate and comes back in replies, as in "created_by": "root".
    for (auto [label, role, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"w1", "worker", "w1"},
             {"w2", "worker", "w2"},
             {"client kavrin", "client", "kavrin"},
             {"client other", "client", "other"},
             {"admin", "admin", "root"}}) {
      members_[label] = Issue(label, role, name);
    }
  }
  void TearDown() override {
    // done_ is valid only while a Serve call has not been collected. cancel_ has to come before
    // get(), which blocks until Serve returns, and both come before the base TearDown because the
    // server's stores work on that database.
    if (done_.valid()) {
      cancel_();
      EXPECT_TRUE(done_.get());
    }
    EngineTest::TearDown();
  }

  // Gets the certificate from the service itself, with no join key and no HTTP call, so it works
  // before Start. The service still keeps a record of it: the renewal test counts these
  // certificates in the admin's list.
  Member Issue(const std::string& label, const std::string& role, const std::string& name) {
    Member m{label, *cred::NewKey(), "", ""};
    auto issued = creds_->IssueDirect(Ctx(), *cred::CSR(m.key, name), role, name);
    EXPECT_TRUE(issued) << issued.error().Message();
    m.cert_der = cred::ParseCert(issued->cert_pem)->Der();
    m.serial = issued->serial;
    return m;
  }

  // Serves the coordinator's modules and, after them, the extra rows.
  void Start(std::vector<Route> extra = {}, Options opts = {}) {
    // Takes creds_ as it is at this moment. A test that puts another credential service in its
    // place later would change the signing side's fixture but not the running server.
    Services svc{tasks_, nullptr, nullptr, creds_};
    svc.libraries =
        std::make_shared<libraries::LibraryService>(libraries::TestLibraryRepos(S()), "/media");
    // One streams object is shared by svc and the client service below, so both work on the same
    // set of open streams.
    svc.client_streams = std::make_shared<clients::ClientStreams>(
        store::NewClientStepStore(Database().pool), S().clients);
    svc.clients =
        std::make_shared<clients::ClientService>(S().clients, nullptr, svc.client_streams);
    svc.client_workflows =
        std::make_shared<clientworkflows::ClientWorkflowService>(S().clients, S().client_workflows);
    svc.sessions = std::make_shared<placements::SessionService>(
        placements::TestRepos(S()), placements::NewSessionStore(Database().pool), creds_,
        placements::ServiceOptions{.media_root = "/media"});
    svc.workers =
        std::make_shared<workers::WorkerService>(workers::TestRepos(S()), workers::Options{});
    svc.worker_store = S().workers;
    scan_tasks_ = std::make_shared<tasks::TaskService>("/media", tasks::TestRepos(S()));
    svc.scans =
        scans::ScanService::New(scans::TestRepos(S()), scan_tasks_, {.media_root = "/media"});
    // The server gets the same clock as the credential service. One change of now_ thus ages the
    // tokens and moves the join rate limit's window together.
    opts.now = [this] { return now_; };
    // Has to come before Server::NewWithModules, since opts is moved from there.
    auto modules = Modules(svc, config::Config{}, opts);
    modules.push_back(std::make_unique<testing::RowsModule>(std::move(extra)));
    auto s = Server::NewWithModules(svc, config::Config{}, std::move(opts), std::move(modules));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The real one is
    // known only after Listen, which is why base_ is built from Addr().
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // launch::async forces a thread of its own: a deferred call would not run until get() and each
    // request would wait for an answer. The context is copied into the lambda because the local
    // one ends with Start. The socket is already listening, so a request sent before Serve is
    // running waits in its queue.
    done_ = std::async(std::launch::async,
                       [this, ctx = ctx] { return server_->Serve(ctx, *listener_); });
  }

  // A token of the member for exactly this call.
  std::string TokenOf(const Member& m, const std::string& method, const std::string& target,
                      const std::string& body) {
    // The target is split because the token covers path and raw query as separate fields, beside
    // the method and the body. A change to any of the four makes the token one for another call.
    auto u = http::ParseURL(target);
    auto tok = cred::SignToken(m.key, m.cert_der, {method, u->path, u->raw_query, body}, now_);
    EXPECT_TRUE(tok) << tok.error().Message();
    return *tok;
  }

  // target is the path and query under the API prefix.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const Member* as = nullptr, std::map<std::string, std::string> headers = {},
           std::string token = "") {
    std::string full = std::string(kPrefix) + target;
    // An explicit token wins over as. With neither, the call goes out anonymous; with as alone,
    // each call gets a new token, so repeating a Do is not a replay.
    if (as != nullptr && token.empty()) token = TokenOf(*as, method, full, body);
    return Send(method, full, body, token, std::move(headers));
  }

  // Sends exactly the token it is given, which lets a test replay one or use it on a call it was
  // not signed for. Here full already includes the API prefix, unlike the target of Do.
  Reply Send(const std::string& method, const std::string& full, const std::string& body,
             const std::string& token, std::map<std::string, std::string> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(base_ + full);
    // An empty body sends neither a content type nor a length of its own, so a GET and a bodiless
    // DELETE look like ordinary ones.
    if (!body.empty()) {
      req.body = std::make_unique<http::StringReader>(body);
      req.content_length = static_cast<int64_t>(body.size());
      req.header.Set("Content-Type", "application/json");
    }
    if (!token.empty()) req.header.Set("Authorization", "Salverin " + token);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    auto b = resp->ReadBody();
    return {resp->status, b ? *b : ""};
  }

  // Throws std::out_of_range on an unknown label. The reference stays good for the whole test
  // because members_ is filled in SetUp and not changed afterwards.
  const Member& M(const std::string& label) { return members_.at(label); }

  // A fixed start, so the certificates and tokens do not depend on the day of the run. The tests
  // change it only between two calls, never while one is being answered.
  base::Time now_ = *base::ParseRFC3339("2026-03-10T12:00:00Z");
  std::shared_ptr<identity::CredentialService> creds_;
  std::shared_ptr<MemoryTasks> tasks_ = std::make_shared<MemoryTasks>();
  std::shared_ptr<tasks::TaskService> scan_tasks_;
  std::map<std::string, Member> members_;
  std::unique_ptr<Server> server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  base::CancelFunc cancel_;
  // Serve's result. While it is valid, the thread behind it uses server_ and listener_, so neither
  // may be replaced before get() has returned.
  std::future<base::Status> done_;
  http::Client client_;
};

// The class of every route, as the farm's access model gives it (the code's own classes are
// what this checks). A route that is not here fails the route-class test.
const std::map<std::string, RouteClass>& ExpectedClasses() {
  // Built once, on first use. The keys are the method, a space and the route's pattern as
  // registered, parameter names included: "{externalID}" written as "{id}" would not be found.
  static const std::map<std::string, RouteClass> classes = [] {
    std::map<std::string, RouteClass> m;
    auto add = [&m](RouteClass c, std::initializer_list<const char*> routes) {
      for (const char* r : routes) m[r] = c;
    };
    add(RouteClass::kPublic, {"GET /healthz", "GET /ca", "POST /join"});
    add(RouteClass::kMember, {"GET /config", "GET /catalogue", "GET /workflows/capabilities",
                              "POST /certificates/renew"});
    add(RouteClass::kWorkerSelf,
        {"POST /tasks/claim", "POST /tasks/{id}/heartbeat", "POST /tasks/{id}/progress",
         "POST /tasks/{id}/logs", "POST /tasks/{id}/complete", "POST /tasks/complete",
         "POST /tasks/{id}/release", "POST /workers/{id}/heartbeat", "POST /tasks/{id}/entries",
         "POST /tasks/{id}/outputs"});
    add(RouteClass::kClientSelf, {"POST /external-tasks",
                                  "GET /external-tasks",
                                  "GET /external-tasks/active",
                                  "DELETE /external-tasks/{source}/{externalID}",
                                  "POST /external-tasks/{source}/{externalID}/approve",
                                  "POST /external-tasks/{source}/{externalID}/reject",
                                  "DELETE /external-tasks/{source}/groups/{group}",
                                  "GET /clients/{name}/libraries",
                                  "PUT /clients/{name}/libraries/{id}",
                                  "DELETE /clients/{name}/libraries/{id}",
                                  "GET /clients/{name}/libraries/{id}/files",
                                  "GET /clients/{name}/files/events",
                                  "PATCH /clients/{name}",
                                  "GET /clients/{name}/events",
                                  "GET /clients/{name}/workflows",
                                  "GET /clients/{name}/workflows/{workflow}",
                                  "PUT /clients/{name}/workflows/{workflow}",
                                  "PATCH /clients/{name}/workflows/{workflow}",
                                  "DELETE /clients/{name}/workflows/{workflow}",
                                  "POST /clients/{name}/workflows/{workflow}/run",
                                  "POST /clients/{name}/workflows/{workflow}/adopt",
                                  "GET /clients/{name}"});
    // The one class of clients' routes that refuses an admin: the session routes are for the named
    // client itself, whereas the group above lets an admin act for it.
    add(RouteClass::kClientOnly,
        {"POST /clients/{name}/sessions", "POST /clients/{name}/sessions/{key}/replace",
         "DELETE /clients/{name}/sessions/{key}/readers/{reader}"});
    add(RouteClass::kAdmin, {"GET /now",
                             "GET /join-keys",
                             "POST /join-keys",
                             "DELETE /join-keys/{id}",
                             "GET /certificates",
                             "DELETE /certificates/{serial}",
                             "GET /libraries",
                             "POST /libraries",
                             "GET /libraries/stats",
                             "GET /libraries/{id}",
                             "PUT /libraries/{id}",
                             "PATCH /libraries/{id}",
                             "DELETE /libraries/{id}",
                             "GET /libraries/{id}/files",
                             "GET /files/{id}/history",
                             "GET /libraries/{id}/browse",
                             "GET /libraries/{id}/stats",
                             "POST /libraries/{id}/sweep-outputs",
                             "GET /storage",
                             "GET /clients",
                             "POST /clients",
                             "DELETE /clients/{name}",
                             "GET /scans",
                             "POST /scans",
                             "GET /scans/{id}",
                             "DELETE /scans/{id}",
                             "GET /scans/{id}/files",
                             "GET /scans/{id}/events",
                             "GET /runs",
                             "POST /runs/retry",
                             "POST /runs/cancel",
                             "GET /runs/{id}",
                             "POST /runs/{id}/retry",
                             "POST /runs/{id}/cancel",
                             "GET /runs/{id}/preview",
                             "POST /workflows",
                             "PUT /workflows/{id}",
                             "DELETE /workflows/{id}",
                             "POST /workflows/{id}/run",
                             "POST /workflows/preview-matches/files",
                             "POST /workflows/preview-file",
                             "GET /workflows",
                             "GET /workflows/stats",
                             "POST /workflows/preview-matches",
                             "GET /workflows/{id}",
                             "POST /workflows/{id}/retry-failed",
                             "GET /workflows/{id}/pending-files",
                             "POST /workflows/{id}/queue",
                             "GET /client-workflows",
                             "GET /sessions",
                             "GET /workers",
                             "GET /workers/share-load",
                             "GET /workers/media-checks",
                             "GET /workers/{id}",
                             "PATCH /workers/{id}",
                             "DELETE /workers/{id}",
                             "POST /workers/{id}/enable",
                             "POST /workers/{id}/disable",
                             "POST /workers/{id}/pause",
                             "POST /workers/{id}/resume",
                             "GET /workers/{id}/errors",
                             "POST /workers/{id}/clear-errors",
                             "POST /workers/{id}/clean-scratch",
                             "POST /workers/{id}/refresh-capabilities",
                             "GET /workers/{id}/metrics",
                             "PUT /workers/{id}/path-mappings",
                             "GET /events",
                             "GET /worker-releases",
                             "POST /worker-releases/notify",
                             "POST /worker-releases/sync",
                             "POST /workers/update-outdated",
                             "POST /workers/{id}/update",
                             "GET /tasks",
                             "GET /tasks/stats",
                             "GET /tasks/counts",
                             "POST /tasks/cancel-all",
                             "POST /tasks/retry-all",
                             "GET /tasks/{id}",
                             "DELETE /tasks/{id}",
                             "GET /tasks/{id}/logs",
                             "POST /tasks/{id}/approve",
                             "POST /tasks/{id}/reject",
                             "POST /tasks/{id}/cancel",
                             "GET /tasks/{id}/events",
                             "GET /jobs",
                             "GET /jobs/{id}",
                             "GET /jobs/{id}/runs",
                             "GET /limits",
                             "PUT /limits/{name}",
                             "DELETE /limits/{name}",
                             "GET /scan-ops",
                             "POST /scan-ops",
                             "GET /scan-ops/events",
                             "GET /scan-ops/{id}",
                             "DELETE /scan-ops/{id}",
                             "GET /scan-ops/{id}/events",
                             "GET /database",
                             "POST /database/check",
                             "POST /database/move",
                             "GET /files/{id}",
                             "POST /libraries/{id}/files/delete",
                             "GET /libraries/{id}/duplicates",
                             "GET /libraries/{id}/trash",
                             "POST /libraries/{id}/trash",
                             "POST /trash/{id}/restore",
                             "GET /fs/browse"});
    return m;
  }();
  return classes;
}

// Routes whose services this fixture leaves out, served by a stand-in for the class checks alone.
std::vector<Route> StandInsForEveryClass() {
  return {{"POST", "/workers/{id}/heartbeat", RouteClass::kWorkerSelf, 0, testing::Healthy()},
          {"POST", "/tasks/claim", RouteClass::kWorkerSelf, 0, testing::Healthy()},
          {"GET", "/clients/{name}", RouteClass::kClientSelf, 0, testing::Healthy()}};
}

// Works in two passes. The first compares the class each route declares with the expected table,
// and the second sends each served route as six callers to see that the declared class is really
// enforced.
TEST_P(EnrolTest, EveryRouteLetsOnlyItsClassThrough) {
  Start(StandInsForEveryClass());
  const std::vector<std::string> callers = {"anonymous",     "w1",           "w2",
                                            "client kavrin", "client other", "admin"};
  for (const Route& rt : Server::Table()) {
    auto want = ExpectedClasses().find(rt.method + " " + rt.path);
    if (want == ExpectedClasses().end()) {
      // Reports and goes on, so one run names all the routes that lack an entry. The second pass
      // asserts instead, because it needs the entry for the rest of its body.
      ADD_FAILURE() << rt.method << " " << rt.path << " has no class in the expected table";
      continue;
    }
    EXPECT_EQ(RouteClassName(rt.access), RouteClassName(want->second))
        << rt.method << " " << rt.path;
  }
  for (const Route& rt : server_->Routes()) {
    // Skipped before the lookup, so this pass asks for no entry for a rooted row; the requests
    // below all go under the API prefix.
    if (rt.rooted) continue;
    auto want = ExpectedClasses().find(rt.method + " " + rt.path);
    ASSERT_NE(want, ExpectedClasses().end()) << rt.method << " " << rt.path;
    // A {serial} becomes "x", which is no member's serial, so the admin's call to delete a
    // certificate does not revoke one that later routes still need.
    std::string path = Fill(rt.path);
    std::string body;
    if (rt.method == "POST" || rt.method == "PUT" || rt.method == "PATCH") body = "{}";
    if (rt.path == "/external-tasks" && rt.method == "POST") {
      // This route names its client in the body, not in the path. With a plain "{}" there would be
      // no source to match against the client's certificate; the GET below carries it in the query
      // for the same reason.
      body = R"({"source":"kavrin","external_id":"e1","step_type":"noop"})";
    }
    if (rt.path == "/external-tasks" && rt.method == "GET") path += "?source=kavrin&ids=e1";
    // A stream that passes would stay open: a refused cursor answers after the class check.
    if (rt.path == "/clients/{name}/events") path += "?since=bad";

    std::set<std::string> pass;
    // Chosen by the expected class, not by rt.access, so a route declared with the wrong class
    // also fails here by what it lets through.
    switch (want->second) {
      case RouteClass::kPublic:
        pass = {callers.begin(), callers.end()};
        break;
      case RouteClass::kMember:
        pass = {"w1", "w2", "client kavrin", "client other", "admin"};
        break;
      case RouteClass::kWorkerSelf:
        // A step's routes let every worker through; whether it holds the step is the route's
        // own check.
        pass = {"w1"};
        // The worker's own heartbeat path is filled in with w1, which shuts w2 out. The /tasks/
        // paths name no worker, so w2 passes there as well.
        if (rt.path.starts_with("/tasks/")) pass.insert("w2");
        break;
      case RouteClass::kClientSelf:
        pass = {"client kavrin", "admin"};
        // The path names no client, so any client may ask; the answer is narrowed to its own steps
        // instead, which IdentityBeatsWhatTheRequestSays checks.
        if (rt.path == "/external-tasks/active") pass.insert("client other");
        break;
      case RouteClass::kClientOnly:
        pass = {"client kavrin"};
        break;
      case RouteClass::kAdmin:
        pass = {"admin"};
        break;
      case RouteClass::kUnset:
        FAIL() << rt.path;
    }
    for (const std::string& who : callers) {
      const Member* as = who == "anonymous" ? nullptr : &M(who);
      Reply r = Do(rt.method, path, body, as);
      std::string what = rt.method + " " + path + " as " + who + ": " + r.body;
      // A refusal of the class, not of the route's own checks (a wrong join key).
      json j = r.Json();
      std::string code = j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
      if (pass.contains(who)) {
        // The code is compared, not the status: a passing call may still end in 400 or 404 over
        // its made-up ids, and a wrong join key is a 403 with the code INVALID_JOIN_KEY.
        EXPECT_NE(code, "UNAUTHENTICATED") << what;
        EXPECT_NE(code, "FORBIDDEN") << what;
      } else {
        // With no token the caller is unknown, hence 401. The five others are known but of the
        // wrong class or name, hence 403.
        EXPECT_EQ(r.status, who == "anonymous" ? 401 : 403) << what;
      }
    }
  }
}

// A credential that sends token after token is held to its share of the replay cache: it is
// refused with 429 while the other callers go on, and gets in again once its tokens expire.
TEST_P(EnrolTest, OneCredentialCannotFillTheReplayCache) {
  // Room for 8 token ids: 2 for each certificate.
  creds_ = std::make_shared<identity::CredentialService>(
      identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                             store::NewCertificateStore(Database().pool), S().clients},
      [this] { return now_; }, 8);
  // The new service works on the same stores, so the certificates issued in SetUp still pass. It
  // has to be in place before Start, which hands creds_ to the server.
  ASSERT_TRUE(creds_->Init(Ctx()));
  Start();
  // These two calls use up the share of w1. The third is then refused with 429 and not 401, as its
  // token is good and only the room is missing.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Do("GET", "/config", "", &M("w1")).status, 200) << i;
  Reply over = Do("GET", "/config", "", &M("w1"));
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.Json()["error"]["code"], "TOO_MANY_REQUESTS");
  EXPECT_EQ(over.Message(), "too many farm calls with this certificate at once; try again shortly");
  for (const char* other : {"w2", "client kavrin", "admin"}) {
    Reply r = Do("GET", "/config", "", &M(other));
    EXPECT_EQ(r.status, 200) << other << ": " << r.body;
  }
  // Its tokens could no longer pass three minutes on: it has room again.
  now_ += std::chrono::seconds(181);
  // The clock went 181 seconds on, one past the three minutes. Do signs with the moved clock, so
  // this token is new and the call depends on the room the old ids gave back.
  EXPECT_EQ(Do("GET", "/config", "", &M("w1")).status, 200);
}

TEST_P(EnrolTest, IdentityBeatsWhatTheRequestSays) {
  Start(StandInsForEveryClass());
  // One refused call. The field as is a label for M(), and message is the full text expected,
  // which names both the certificate needed and the one presented.
  struct Case {
    std::string name;
    std::string method, target, body;
    std::string as;
    std::map<std::string, std::string> headers;
    std::string message;
  };
  std::vector<Case> cases = {
      {"another worker's id in the header",
       "POST",
       "/tasks/claim",
       "{}",
       "w2",
       {{"X-Worker-ID", "w1"}},
       "this needs the Salverin worker certificate for w1, not the worker one for w2"},
      {"another worker's heartbeat",
       "POST",
       "/workers/w1/heartbeat",
       "{}",
       "w2",
       {},
       "this needs the Salverin worker certificate for w1, not the worker one for w2"},
      {"another client's source",
       "POST",
       "/external-tasks",
       R"({"source":"other","external_id":"e1","step_type":"noop"})",
       "client kavrin",
       {},
       "this needs the Salverin client certificate for other or an admin one, not the client "
       "one for kavrin"},
      {"an admin on a client's own route",
       "POST",
       "/clients/kavrin/sessions",
       "{}",
       "admin",
       {},
       "this needs the Salverin client certificate for kavrin, not the admin one for root"},
      {"a worker on an admin route",
       "GET",
       "/join-keys",
       "",
       "w1",
       {},
       "this needs a Salverin admin certificate, not a worker one"},
  };
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.body, &M(c.as), c.headers);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.name;
  }
  // Without a certificate the message ends after what is needed, as there is no presented role to
  // name.
  EXPECT_EQ(Do("GET", "/join-keys").Message(), "this needs a Salverin admin certificate");
  // The matching header passes.
  EXPECT_EQ(Do("POST", "/tasks/claim", "{}", &M("w1"), {{"X-Worker-ID", "w1"}}).status, 200);

  // A client's list of active steps holds only its own.
  ASSERT_EQ(
      Do("POST", "/external-tasks", R"({"source":"kavrin","external_id":"a"})", &M("client kavrin"))
          .status,
      201);
  ASSERT_EQ(
      Do("POST", "/external-tasks", R"({"source":"other","external_id":"b"})", &M("client other"))
          .status,
      201);
  // The call gives no source, and MemoryTasks would return both steps for an empty one. The single
  // item shows that the route took the source from the certificate; the admin below gets both.
  Reply mine = Do("GET", "/external-tasks/active", "", &M("client other"));
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(mine.Json()["items"].size(), 1u) << mine.body;
  EXPECT_EQ(mine.Json()["items"][0]["source"], "other");
  EXPECT_EQ(Do("GET", "/external-tasks/active", "", &M("admin")).Json()["items"].size(), 2u);
}

TEST_P(EnrolTest, AWorkerJoinsWithAOnceKey) {
  std::vector<std::string> logs;
  std::mutex logs_mu;
  // The sink is called from the server's threads too, hence the mutex. It holds references to two
  // locals, so it must not outlive this test.
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(logs_mu);
    logs.emplace_back(line);
  });
  Start();
  Reply made = Do("POST", "/join-keys", R"({"kind":"worker","once":true})", &M("admin"));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token = made.Json()["token"];
  EXPECT_TRUE(IsToken(token)) << token;
  std::string command = made.Json()["command"];
  std::string want =
      "kavrin salverin-worker join --server " + base_ + " --token " + token + " --ca-hash ";
  // Testing the whole rest of the string with IsHash also shows that nothing follows the hash in
  // the command.
  EXPECT_TRUE(command.starts_with(want) && IsHash(command.substr(want.size()))) << command;
  EXPECT_EQ(made.Json()["created_by"], "root");
  EXPECT_FALSE(made.Json().contains("secret_hash"));

  auto key = cred::NewKey();
  // The request carries an empty name, so the "w-1" in the reply can come only from worker_id.
  json join = {{"token", token}, {"csr", *cred::CSR(*key, "")}, {"worker_id", "w-1"}};
  // An RSA request is refused and leaves the key usable.
  json rsa = join;
  // Goes first on purpose: the key is good for one join, so the success that follows with the same
  // token proves that a refused request did not spend it.
  rsa["csr"] = RSARequest();
  Reply refused = Do("POST", "/join", rsa.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;

  Reply joined = Do("POST", "/join", join.dump());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.Json()["role"], "worker");
  EXPECT_EQ(joined.Json()["name"], "w-1");
  auto ca = Do("GET", "/ca").Json();
  EXPECT_EQ(joined.Json()["ca_pem"], ca["ca_pem"]);
  auto cert = cred::ParseCert(joined.Json()["cert_pem"].get<std::string>());
  ASSERT_TRUE(cert);
  // Checks the new certificate against the CA that anyone can fetch from /ca, at the test's time
  // and not the machine's, since it was issued by the clock now_.
  auto id = cred::Verify(*cert, *cred::Pool(ca["ca_pem"].get<std::string>()), now_);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->role, "worker");

  Reply again = Do("POST", "/join", join.dump());
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.Json()["error"]["code"], "INVALID_JOIN_KEY");
  // The spent key has left the list. With no keys the items are null, not an empty array, so a
  // size check would not tell the same thing.
  EXPECT_TRUE(Do("GET", "/join-keys", "", &M("admin")).Json()["items"].is_null());

  // Removed before the loop below reads logs without the lock, and before logs and its mutex go
  // out of scope.
  base::log::SetSink({});
  // Drops the six characters and the dot, leaving the sixteen of the secret. The part before the
  // dot may appear in a log line; the secret may not.
  std::string secret = token.substr(7);
  for (const auto& line : logs) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_P(EnrolTest, JoinIsCappedAndRateLimited) {
  Start();
  // 70 << 10 is 71,680 characters, enough to put the body over the route's cap and get 413.
  std::string big = json{{"token", std::string(70 << 10, 'a')}}.dump();
  EXPECT_EQ(Do("POST", "/join", big).status, 413);
  int limited = 0;
  // Twelve attempts with two refused means ten pass in a minute. Had the oversized request counted
  // as well, three would have been refused.
  for (int i = 0; i < 12; ++i) {
    if (Do("POST", "/join", R"({"token":"nope"})").status == 429) ++limited;
  }
  EXPECT_EQ(limited, 2);  // the big one was refused before it counted
  now_ += std::chrono::minutes(1);
  // A 403 means the attempt reached the check of the join key again; while the limit held, the
  // answer was 429.
  EXPECT_EQ(Do("POST", "/join", R"({"token":"nope"})").status, 403);
}

TEST_P(EnrolTest, ForwardedHeadersCountOnlyFromTrustedProxies) {
  Options trusting;
  // The test's own client connects over loopback, so this is the peer address the server sees for
  // it.
  trusting.trusted_proxies = {"127.0.0.1"};
  for (bool trusted : {false, true}) {
    // In the second round the first server is still running. It has to be stopped and collected
    // here, because Start replaces the server_ and listener_ its thread is using.
    if (done_.valid()) {
      cancel_();
      ASSERT_TRUE(done_.get());
    }
    Start({}, trusted ? trusting : Options{});
    Reply made = Do("POST", "/join-keys", R"({"kind":"admin","name":"ops"})", &M("admin"),
                    {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "farm.example:8443"}});
    ASSERT_EQ(made.status, 201) << made.body;
    std::string command = made.Json()["command"];
    std::string server = trusted ? "https://farm.example:8443" : base_;
    // The space after the address makes the match cover all of it: a port of 84431 would otherwise
    // pass for 8443.
    EXPECT_TRUE(command.find("--server " + server + " ") != std::string::npos) << command;
  }
}

TEST_P(EnrolTest, TokensAreTakenOnceForTheirOwnCallUntilRevoked) {
  Start();
  const Member& admin = M("admin");
  std::string full = std::string(kPrefix) + "/join-keys";
  // Signed by hand and sent twice through Send, as Do would sign a new token for the second call
  // and there would be no replay.
  std::string token = TokenOf(admin, "GET", full, "");
  EXPECT_EQ(Send("GET", full, "", token).status, 200);
  Reply replay = Send("GET", full, "", token);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.Message(), "unauthenticated: token was already used");

  std::string body = R"({"kind":"worker"})";
  std::string other = TokenOf(admin, "POST", full, body);
  // The token was signed over the worker body, and only the body differs here. Accepting it would
  // let a token for a worker key make an admin one.
  Reply moved = Send("POST", full, R"({"kind":"admin","name":"x"})", other);
  EXPECT_EQ(moved.status, 401);
  EXPECT_EQ(moved.Message(), "unauthenticated: token is for another call");
  std::string queried = TokenOf(admin, "GET", full + "?a=1", "");
  EXPECT_EQ(Send("GET", full + "?a=2", "", queried).Message(),
            "unauthenticated: token is for another call");

  const Member& kavrin = M("client kavrin");
  EXPECT_EQ(Do("DELETE", "/certificates/" + kavrin.serial, "", &admin).status, 204);
  // Do signs a new token with the client's still matching key, so the refusal is about the
  // certificate itself, and it applies from the first call after the revocation.
  Reply revoked = Do("GET", "/external-tasks/active", "", &kavrin);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.Message(), "unauthenticated: certificate " + kavrin.serial + " was revoked");
  // No certificate does not make the client's routes anonymous.
  EXPECT_EQ(Do("GET", "/external-tasks/active").status, 401);
  EXPECT_EQ(Do("DELETE", "/certificates/ffff", "", &admin).status, 404);
}

TEST_P(EnrolTest, RenewingNeedsTheCurrentCertificateAndANewKey) {
  Start();
  Reply anonymous = Do("POST", "/certificates/renew", R"({"csr":"x"})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.Message(), "renewing needs the current certificate");

  const Member& w1 = M("w1");
  // Asks for a certificate on the key w1 already has. The caller is known and the request well
  // formed, so the 400 is about reusing the key.
  json same = {{"csr", *cred::CSR(w1.key, "w1")}};
  Reply refused = Do("POST", "/certificates/renew", same.dump(), &w1);
  EXPECT_EQ(refused.status, 400) << refused.body;

  json fresh = {{"csr", *cred::CSR(*cred::NewKey(), "w1")}};
  Reply renewed = Do("POST", "/certificates/renew", fresh.dump(), &w1);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(renewed.Json()["serial"], w1.serial);
  EXPECT_EQ(renewed.Json()["name"], "w1");
  EXPECT_EQ(renewed.Json()["role"], "worker");
  Reply listed = Do("GET", "/certificates", "", &M("admin"));
  ASSERT_EQ(listed.status, 200);
  // The five members' certificates plus the renewed one make six. The old certificate of w1 is
  // still listed after the renewal, and the refused request added none.
  EXPECT_EQ(listed.Json()["items"].size(), members_.size() + 1);
}

// The tests above are TEST_P bodies, which do not run for a fixture until it is instantiated.
SALVERIN_STORE_ENGINES(EnrolTest);

}  // namespace
}  // namespace salverin::api::handler::enrol_test
