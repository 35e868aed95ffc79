/*
 * Starts whole coordinators through RunWith on real sockets, folders and databases, and checks
 * what a client or the host sees from outside. Four of the tests use a helper that hands in a
 * listener on a free loopback port, runs the coordinator on a second thread, retries requests
 * until it answers, then cancels its context and returns the status it ended with. The tests of
 * the stand-alone transport, of failed starts and of the move into PostgreSQL call RunWith
 * directly, since the configured address or the returned error is what they check. The two
 * PostgreSQL tests are skipped when no test database is configured, and drop their own schema at
 * the end.
 */
#include "salverin/api/server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/testing.h"
#include "database/db/testing.h"
#include "media/credential/credential.h"
#include "media/credential/token.h"
#include "salverin/api/config/config.h"
#include "salverin/api/db/db.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/join_keys.h"
#include "salverin/api/store/store.h"

namespace salverin::api::server {
namespace {

namespace kdb = kavrin::db;

// A fresh folder for one test, removed when the test ends.
class TempFolder : public base::testing::TempFolder {
 public:
  TempFolder() : base::testing::TempFolder("salverin-server") {}
};

// A coordinator running on its own thread until the test ends.
class Running {
 public:
  // Listens on port 0 before the thread starts, so the system picks a free port and the address is
  // known at once. The caller may send requests straight after construction, since Get retries
  // while the coordinator is still opening its database.
  Running(config::Config cfg, HostedDatabase* hosted, bool telemetry = false,
          std::vector<HostedCredential> credentials = {}) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    // The address is read here because the listener is moved into the options two lines on, which
    // leaves l without it.
    base_ = "http://" + (*l)->Addr();
    RunOptions opts;
    opts.listener = std::move(*l);
    opts.skip_volume_check = true;
    opts.no_telemetry = !telemetry;
    opts.hosted = hosted;
    opts.credentials = std::move(credentials);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The launch policy forces a real thread: a deferred task would not run before get(), and each
    // request would wait in vain. The lambda is mutable because it moves the options out of its
    // own copy.
    done_ = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return RunWith(ctx, std::move(o), cfg);
    });
  }
  // Stops the coordinator also when a failed ASSERT leaves the test early; the status has no one
  // to go to then and is dropped.
  ~Running() { (void)Stop(); }

  // Cancels before it waits, since RunWith blocks until its context ends. get() leaves the future
  // invalid, so a second call, such as the destructor's after an explicit Stop, returns Ok at once
  // instead of throwing.
  base::Status Stop() {
    cancel_();
    if (!done_.valid()) return base::Ok();
    return done_.get();
  }

  const std::string& Base() const { return base_; }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // GET path until it answers or 10 s passed.
  base::Result<Reply> Get(const std::string& path) { return GetURL(base_ + path); }
  // Static, so that tests can also poll an address other than the coordinator's own, such as its
  // metrics listener.
  static base::Result<Reply> GetURL(const std::string& url) {
    base::http::Client client;
    for (int i = 0;; ++i) {
      auto r = client.Get(base::Context::Background(), url);
      // Only a request that got no answer is tried again, 100 times with 100 ms between. Any HTTP
      // status, 401 and 404 included, ends the loop and is returned as a reply.
      if (!r && i < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!r) return std::unexpected(r.error());
      auto body = base::http::ReadAll(*r->body);
      if (!body) return std::unexpected(body.error());
      return Reply{r->status, *body};
    }
  }

 private:
  std::string base_;
  base::CancelFunc cancel_;
  // The destructor of a future from std::async waits for its thread, so the context must be
  // cancelled before this member goes; ~Running sees to that.
  std::future<base::Status> done_;
};

TEST(RunWithTest, HostedOnSQLite) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  // Taken before any run exists: the host can ask at any time and gets a sentence rather than a
  // status until a coordinator has attached itself.
  auto before = hosted.Status();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "Salverin has not started");

  config::Config cfg;
  // Neither sub nor deeper exists yet, so this also checks that the start creates every missing
  // folder above the database file.
  cfg.database_url = "sqlite:" + dir + "/sub/deeper/salverin.db";
  Running run(cfg, &hosted);
  auto health = run.Get("/healthz");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  auto missing = run.Get("/salverin/v1/nothing");
  ASSERT_TRUE(missing);
  // An unknown path gives 404 even to a caller without credentials, so the 401 answers below prove
  // that those routes exist.
  EXPECT_EQ(missing->status, 404);
  // The API is closed to callers that are not identified.
  auto config = run.Get("/salverin/v1/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 401);
  // The file-event stream is served, to its client alone.
  auto stream = run.Get("/salverin/v1/clients/kavrin/files/events");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 401);

  auto status = hosted.Status();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->kind, "sqlite");
  EXPECT_EQ(status->location, dir + "/sub/deeper/salverin.db");
  // The run uses SQLite, so a move is possible in principle; what is refused here is this target,
  // and the error must be of the kind IsMoveError recognises.
  auto moved = hosted.Move(base::Context::Background(), "postgres://h/db");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(kdb::IsMoveError(moved.error()));

  // A cancelled context is an orderly end, so the status must hold no error.
  EXPECT_TRUE(run.Stop());
  EXPECT_TRUE(std::filesystem::exists(dir + "/sub/deeper/salverin.db"));
}

// A hosted start issues the host's credentials into their folders, keeps them while they are
// usable, and issues a broken one again. The client's credential then opens member routes.
TEST(RunWithTest, HostedCredentials) {
  namespace cred = media::credential;
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  config::Config cfg;
  cfg.database_url = "sqlite:" + dir + "/salverin.db";
  // Used by position below: want[0] is the client and want[1] the admin.
  const std::vector<HostedCredential> want = {{"client", "kavrin", dir + "/salverin-client"},
                                              {"admin", "kavrin", dir + "/salverin-admin"}};
  // Returns a pointer because Running can be neither copied nor moved. It waits for /healthz
  // first, since the callers read the credential folders straight afterwards.
  auto start = [&](HostedDatabase& hosted) {
    auto run = std::make_unique<Running>(cfg, &hosted, false, want);
    auto health = run->Get("/healthz");
    EXPECT_TRUE(health && health->status == 200);
    return run;
  };
  // Gives a fixed word instead of an error when the folder can't be loaded, so that serials can be
  // compared as plain strings.
  auto serial = [](const std::string& d) {
    auto c = cred::Dir(d).Load();
    return c ? (*c)->Identity().serial : std::string("unreadable");
  };
  // One HostedDatabase serves both runs, as it would for a host that restarts its coordinator.
  HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  std::string client_serial, admin_serial;
  {
    auto run = start(hosted);
    for (const auto& w : want) {
      auto c = cred::Dir(w.dir).Load();
      ASSERT_TRUE(c) << w.dir << ": " << c.error().Message();
      EXPECT_EQ((*c)->Identity().role, w.role);
      EXPECT_EQ((*c)->Identity().name, w.name);
      struct stat st;
      ASSERT_EQ(::stat((w.dir + "/key.pem").c_str(), &st), 0);
      // The mask drops the file type bits from st_mode; what is left must let the owner alone read
      // and write the private key.
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    // Kept from the first run, to tell a credential that was left alone from one issued again
    // after the restart.
    client_serial = serial(want[0].dir);
    admin_serial = serial(want[1].dir);

    // The client credential is a member of the farm.
    auto c = cred::Dir(want[0].dir).Load();
    ASSERT_TRUE(c);
    // The token is made for one request: method, path, query and body. The last two are empty
    // here, and the request sent below must match all four.
    auto token = cred::Token(**c, {"GET", "/salverin/v1/config", "", ""}, base::Now());
    ASSERT_TRUE(token);
    base::http::Request req;
    req.method = "GET";
    req.url = *base::http::ParseURL(run->Base() + "/salverin/v1/config");
    req.header.Set("Authorization", "Salverin " + *token);
    base::http::Client client;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    (void)resp->ReadBody();

    // The worker protocol is served: an anonymous heartbeat or claim is refused, not unknown.
    for (const char* path : {"/salverin/v1/workers/w1/heartbeat", "/salverin/v1/tasks/claim"}) {
      base::http::Request post;
      post.method = "POST";
      post.url = *base::http::ParseURL(run->Base() + path);
      post.header.Set("Content-Type", "application/json");
      // Must equal the length of the body, the two bytes of "{}".
      post.content_length = 2;
      post.body = std::make_unique<base::http::StringReader>("{}");
      auto r = client.Do(base::Context::Background(), post);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << path;
      (void)r->ReadBody();
    }
    EXPECT_TRUE(run->Stop());
  }
  // Usable credentials are kept; a broken key is issued again.
  ASSERT_TRUE(base::fs::WriteAtomic(want[1].dir + "/key.pem", "broken", 0600));
  {
    // The second start finds an intact client folder and an admin folder whose key no longer
    // parses, so just one of the two serials may change.
    auto run = start(hosted);
    EXPECT_EQ(serial(want[0].dir), client_serial);
    EXPECT_NE(serial(want[1].dir), admin_serial);
    // Needed besides the line above: "unreadable" also differs from the old serial, so a folder
    // left broken would pass that check.
    EXPECT_NE(serial(want[1].dir), "unreadable");
    EXPECT_TRUE(run->Stop());
  }
}

// A coordinator with a metrics address serves its gauges and request durations there.
TEST(RunWithTest, MetricsListener) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  std::string addr;
  {
    // Finds a free port for the metrics listener, whose address has to be in the configuration
    // before the run starts. The inner scope lets go of the probe before the coordinator binds the
    // same address.
    auto probe = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe);
    addr = (*probe)->Addr();
  }
  config::Config cfg;
  cfg.database_url = "sqlite:" + dir + "/salverin.db";
  cfg.metrics_addr = addr;
  {
    Running run(cfg, nullptr, true);
    // Has to come before the metrics are read: the duration series for /healthz is looked for
    // below, and this request is what gives it a count.
    auto health = run.Get("/healthz");
    ASSERT_TRUE(health) << health.error().Message();
    auto metrics = Running::GetURL("http://" + addr + "/metrics");
    ASSERT_TRUE(metrics) << metrics.error().Message();
    EXPECT_EQ(metrics->status, 200);
    // Entries ending in a newline fix the value as well, zero on a new farm, so these gauges must
    // be present before anything was counted. Entries ending in a space leave the value open,
    // since connections and request counts vary.
    for (const char* want :
         {"salverin_workers{state=\"connected\"} 0\n", "salverin_runs{state=\"failed\"} 0\n",
          "salverin_runs{state=\"running\"} 0\n", "salverin_db_connections{state=\"in_use\"} ",
          "salverin_db_connections{state=\"idle\"} ",
          "http_server_request_duration_seconds_count{http_request_method=\"GET\",http_response_"
          "status_code=\"200\",http_route=\"/healthz\"} "}) {
      EXPECT_NE(metrics->body.find(want), std::string::npos) << want << "\n" << metrics->body;
    }
    EXPECT_TRUE(run.Stop());
  }
}

// A stand-alone coordinator listening on its own address: TLS under a certificate of its
// authority off loopback, plain HTTP on loopback or when told so; its first start prints the
// first administrator's join command with the address a member reaches it at.
TEST(RunWithTest, StandAloneTransport) {
  // host is the configured listening address, insecure the choice of plain HTTP, and tls what the
  // coordinator must then do.
  struct Case {
    std::string name;
    std::string host;
    bool insecure;
    bool tls;
  };
  for (const Case& c : std::vector<Case>{{"every interface", "0.0.0.0:0", false, true},
                                         {"no address: every interface", "", false, true},
                                         {"loopback", "127.0.0.1:0", false, false},
                                         {"plain by choice", "0.0.0.0:0", true, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const std::string& dir = tmp.Path();
    config::Config cfg;
    cfg.addr = c.host;
    cfg.data_dir = dir;
    cfg.database_url = "sqlite:" + dir + "/salverin.db";
    cfg.insecure_plain_http = c.insecure;
    RunOptions opts;
    opts.skip_volume_check = true;
    opts.no_telemetry = true;
    // The port the coordinator chose, from its log.
    std::mutex mu;
    // Written by the log sink on the coordinator's thread and read by the loop below, hence the
    // lock on both sides.
    std::string listening;
    base::log::SetSink([&](std::string_view line) {
      // Parses with exceptions off: a line that isn't JSON gives a discarded value, which is not
      // an object and is passed over.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("msg", "") != "api listening") return;
      std::lock_guard l(mu);
      listening = j.value("addr", "");
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Begins before the coordinator's thread does, so that the join command printed at the first
    // start can't be missed.
    testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [ctx = ctx, o = std::move(opts), cfg]() mutable {
      return RunWith(ctx, std::move(o), cfg);
    });
    std::string port;
    // Waits up to 30 s, 300 rounds of 100 ms.
    for (int i = 0; i < 300 && port.empty(); ++i) {
      {
        std::lock_guard l(mu);
        // Cuts at the last colon because an IPv6 address has colons of its own: "[::]:41234" gives
        // "41234".
        if (!listening.empty()) port = listening.substr(listening.rfind(':') + 1);
      }
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The sink refers to mu and listening, which end with this round of the loop, so it is removed
    // on the way to both outcomes.
    base::log::SetSink({});
    if (port.empty()) {
      // FAIL returns from the test, so the run is cancelled and collected first; otherwise the
      // future's destructor would wait for a coordinator nobody stops. The capture is closed too,
      // as GoogleTest allows one at a time.
      cancel();
      (void)done.get();
      (void)testing::internal::GetCapturedStdout();
      FAIL() << "the coordinator did not start listening";
    }

    // The authority, over an unchecked connection first, then every check made against it.
    std::string local = "127.0.0.1:" + port;
    std::string ca_pem;
    if (c.tls) {
      base::net::TLSOptions loose;
      // The authority's certificate can't be checked before it is known, so this client skips the
      // check and is used for nothing but fetching it.
      loose.insecure_skip_verify = true;
      base::http::Client client({.tls = *base::net::TLSConfig::NewClient(loose)});
      // The port is logged before the first answer is certain, so failed requests are repeated for
      // about 20 s.
      for (int i = 0; i < 200 && ca_pem.empty(); ++i) {
        auto r = client.Get(base::Context::Background(), "https://" + local + "/salverin/v1/ca");
        if (!r) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        auto body = base::http::ReadAll(*r->body);
        ASSERT_TRUE(body);
        ca_pem = nlohmann::json::parse(*body).value("ca_pem", "");
      }
      ASSERT_FALSE(ca_pem.empty());
      base::net::TLSOptions strict;
      strict.roots_pem = ca_pem;
      base::http::Client checked({.tls = *base::net::TLSConfig::NewClient(strict)});
      for (const std::string& url :
           {"https://localhost:" + port + "/healthz", "https://" + local + "/healthz"}) {
        auto r = checked.Get(base::Context::Background(), url);
        ASSERT_TRUE(r) << url << ": " << r.error().Message();
        EXPECT_EQ(r->status, 200) << url;
      }
      base::http::Client plain({.timeout = std::chrono::seconds(10)});
      auto refused = plain.Get(base::Context::Background(), "http://" + local + "/healthz");
      // How plain HTTP fails on a TLS port is left open: no answer at all will do, and so will any
      // status but 200.
      EXPECT_TRUE(!refused || refused->status != 200);
    } else {
      auto health = Running::GetURL("http://" + local + "/healthz");
      ASSERT_TRUE(health) << health.error().Message();
      EXPECT_EQ(health->status, 200);
    }
    cancel();
    // Also joins the coordinator's thread, so its output is complete when the capture is read
    // next.
    EXPECT_TRUE(done.get());
    std::string out = testing::internal::GetCapturedStdout();
    std::string server = out.substr(out.find("--server ") + 9);
    server = server.substr(0, server.find(' '));
    std::string scheme = c.tls ? "https://" : "http://";
    EXPECT_TRUE(server.starts_with(scheme)) << out;
    EXPECT_TRUE(server.ends_with(":" + port)) << out;
    EXPECT_GT(server.size(), scheme.size() + port.size() + 1) << out;
  }
}

TEST(RunWithTest, StartFailuresAreWrapped) {
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  std::filesystem::create_directories(dir + "/file");
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      // The database's folder is taken by a file.
      {"sqlite:" + dir + "/plain/x/salverin.db", "data dir: "},
      {"postgres://127.0.0.1:1/none?connect_timeout=1", "db open: "},
  };
  // Written before the loop: with a plain file of this name, the folder plain/x of the first case
  // can't be created.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/plain", "x"));
  for (const Case& tc : cases) {
    config::Config cfg;
    cfg.database_url = tc.url;
    RunOptions opts;
    opts.skip_volume_check = true;
    // Runs on the test's own thread under a context that is never cancelled, so it returns only
    // because the start fails.
    auto st = RunWith(base::Context::Background(), std::move(opts), cfg);
    ASSERT_FALSE(st) << tc.url;
    EXPECT_TRUE(st.error().Message().starts_with(tc.prefix)) << st.error().Message();
  }
}

TEST(RunWithTest, HostedOnPostgresRefusesAMove) {
  std::string url = kdb::TestPostgresURL();
  if (url.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  std::random_device rd;
  // A random name keeps runs that share one test database apart; eight hex digits, so 255 gives
  // "run_000000ff".
  std::string schema = fmt::format("run_{:08x}", rd());
  HostedDatabase hosted([](const std::string&) { return base::Ok(); });
  config::Config cfg;
  cfg.database_url = kdb::WithParam(url, "search_path", schema);
  TempFolder data;
  cfg.data_dir = data.Path();
  {
    Running run(cfg, &hosted);
    auto health = run.Get("/healthz");
    ASSERT_TRUE(health) << health.error().Message();
    auto status = hosted.Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, "postgres");
    // The target itself is reachable; the refusal comes from the current database not being a
    // local file.
    auto moved = hosted.Move(base::Context::Background(), url);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().Message(), "this server is not using a local database");
    EXPECT_TRUE(run.Stop());
  }
  // Runs after the coordinator has stopped, over a connection of its own that doesn't use the
  // schema as its search path.
  auto admin = kdb::OpenPostgres(base::Context::Background(), url);
  ASSERT_TRUE(admin);
  (void)(*admin)->Exec(base::Context::Background(),
                       fmt::format("drop schema \"{}\" cascade", schema));
}

// A stand-alone coordinator moves its SQLite database into an empty PostgreSQL schema through the
// API, keeps the SQLite file, ends its run with the sentence that has it started again, and
// serves on PostgreSQL once started again.
TEST(RunWithTest, StandAloneMovesIntoPostgresAndStartsAgain) {
  std::string pg = kdb::TestPostgresURL();
  if (pg.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  const auto& ctx = base::Context::Background();
  std::random_device rd;
  const std::string schema = fmt::format("move_{:08x}", rd());
  const std::string target = kdb::WithParam(pg, "search_path", schema);
  TempFolder tmp;
  const std::string& dir = tmp.Path();
  const std::string file = dir + "/salverin.db";
  // The database exists already, with its authority and an administrator's certificate.
  media::credential::Key key = *media::credential::NewKey();
  std::string cert_der;
  {
    auto database = db::Open(ctx, "sqlite:" + file);
    ASSERT_TRUE(database) << database.error().Message();
    ASSERT_TRUE(db::Migrate(ctx, *database));
    store::Options so;
    // Lies in the same folder that the coordinator below gets as its data_dir.
    so.secret_key_file = dir + "/" + store::kSecretKeyFileName;
    store::Store st = store::New(database->pool, so);
    identity::CredentialService creds(
        identity::Repositories{st.authority, store::NewJoinKeyStore(database->pool),
                               store::NewCertificateStore(database->pool), st.clients});
    ASSERT_TRUE(creds.Init(ctx));
    // Signs a request made with the test's own key, so the private key stays at hand for signing
    // the calls below.
    auto issued = creds.IssueDirect(ctx, *media::credential::CSR(key, "root"), "admin", "root");
    ASSERT_TRUE(issued) << issued.error().Message();
    cert_der = media::credential::ParseCert(issued->cert_pem)->Der();
    // The pool is closed before the coordinator opens the same SQLite file.
    database->pool->Close();
  }
  std::string addr;
  {
    // Both runs must answer at the same address, and the test has to know it in advance, so a free
    // port is found once and put in the configuration.
    auto probe = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe);
    addr = (*probe)->Addr();
  }
  config::Config cfg;
  cfg.database_url = "sqlite:" + file;
  cfg.data_dir = dir;
  cfg.addr = addr;
  RunOptions opts;
  opts.skip_volume_check = true;
  opts.no_telemetry = true;
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Builds new options for each start, because RunWith takes them by move. Both runs share one
  // context, which is cancelled only at the end of the test.
  auto start = [&, run_ctx = run_ctx](config::Config c) {
    RunOptions o;
    o.skip_volume_check = true;
    o.no_telemetry = true;
    return std::async(std::launch::async, [run_ctx, o = std::move(o), c]() mutable {
      return RunWith(run_ctx, std::move(o), c);
    });
  };
  (void)opts;
  auto done = start(cfg);
  const std::string base = "http://" + addr + "/salverin/v1";
  ASSERT_TRUE(Running::GetURL("http://" + addr + "/healthz"));
  // Sends a JSON body signed as the administrator. The body is turned into text once, so that the
  // signed bytes are the ones sent.
  auto post = [&](const std::string& path, const nlohmann::json& body) {
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::ParseURL(base + path);
    std::string text = body.dump();
    auto token = media::credential::SignToken(
        key, cert_der, {req.method, req.url.path, req.url.raw_query, text}, base::Now());
    EXPECT_TRUE(token) << token.error().Message();
    req.header.Set("Authorization", "Salverin " + token.value_or(""));
    req.body = std::make_unique<base::http::StringReader>(text);
    req.content_length = static_cast<int64_t>(text.size());
    req.header.Set("Content-Type", "application/json");
    base::http::Client client({.timeout = std::chrono::seconds(60)});
    auto resp = client.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().Message();
    // A request without an answer gives status 0, which fails the caller's comparison, instead of
    // reading a response that isn't there.
    if (!resp) return Running::Reply{};
    return Running::Reply{resp->status, resp->ReadBody().value_or("")};
  };
  Running::Reply moved = post("/database/move", {{"url", target}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(std::filesystem::exists(file)) << "the SQLite file stays as the backup";
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + config::kDatabaseFile));
  // The run ends with the sentence that has the coordinator started again.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The context has not been cancelled at this point: the first run ended by itself because of the
  // move.
  auto ended = done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "the database moved; start again to use it");
  // Started again on the recorded address, it serves on PostgreSQL: its routes answer (a class
  // refusal rather than the move hold), and its database is no longer local.
  auto recorded = config::LoadArgs({"-data-dir", dir, "-addr", addr}, base::MapEnv{});
  ASSERT_TRUE(recorded) << recorded.error().Message();
  // The new address was given in no argument; it comes from what the move left in the data folder.
  EXPECT_EQ(recorded->database_url, target);
  cfg.database_url = recorded->database_url;
  done = start(cfg);
  int status = 0;
  // Allows about 60 s for the second start. Each round first checks that the run hasn't ended, so
  // a failed start shows its own error rather than a timeout.
  for (int i = 0; i < 600 && status != 401; ++i) {
    ASSERT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << done.get().error().Message();
    auto r = Running::GetURL(base + "/config");
    status = r ? r->status : 0;
    if (status != 401) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 401);
  // Signed with the certificate issued while the data was still in SQLite. That the answer is 422
  // and not 401 shows the authority and the certificate came across.
  Running::Reply again = post("/database/move", {{"url", target}});
  EXPECT_EQ(again.status, 422) << again.body;
  EXPECT_NE(again.body.find("this server's database can't be moved from here"), std::string::npos)
      << again.body;
  cancel();
  EXPECT_TRUE(done.get());
  auto admin = kdb::OpenPostgres(ctx, pg);
  ASSERT_TRUE(admin);
  (void)(*admin)->Exec(ctx, fmt::format("drop schema \"{}\" cascade", schema));
}

}  // namespace
}  // namespace salverin::api::server
