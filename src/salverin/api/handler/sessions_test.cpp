/*
 * Drives the session routes through a running server and checks placement, grants, access,
 * refusals and the life of a placement. The fixture prepares one client with an endpoint and one
 * followed library, then starts the server with a signer. Tests register workers straight in the
 * stores and send requests as a named caller, so the answers pass through routing, access checks,
 * service and store together. Time comes from a clock the fixture owns, which lets a test age a
 * heartbeat or a placement without waiting. The server can be restarted with another signer while
 * the stores keep their contents.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "media/credential/grant.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/placements/service.h"
#include "salverin/api/placements/testing.h"

namespace salverin::api::handler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace session = media::session;
namespace pl = placements;

// A signer without an authority.
class NoAuthority : public identity::GrantSigner {
 public:
  // Fails on every call, so a test reaches the NO_AUTHORITY answer through a signer that exists
  // but cannot sign. A null signer is the other way there, and is tested separately.
  base::Result<std::string> Sign(std::string_view) override {
    return identity::ErrNoAuthority.ToError();
  }
};

// Builds a vod session of one track. Its numbers agree with each other: segments of 4 seconds
// starting at 0 and 4 fill the duration of 8. The tests vary the key, the path and the reader.
json VodOpen(const std::string& key, const std::string& path, const std::string& reader = "") {
  json j = {{"kind", "vod"},
            {"key", key},
            {"vod",
             {{"tracks",
               {{{"id", "v"},
                 {"path", path},
                 {"boundaries", {0, 4}},
                 {"segment_seconds", 4},
                 {"duration_s", 8},
                 {"container", "fmp4"},
                 {"video", {{"index", 0}, {"codec", "h264"}, {"encode", {{"copy", true}}}}}}}}}}};
  // Without a reader the member is left out of the body altogether, not sent as an empty string.
  if (!reader.empty()) j["reader"] = reader;
  return j;
}

// The key is fixed and only the path varies, since the cases using this body differ in where the
// recording would be written. The tuner is a bare host here, while the worker in the accepted case
// reports the same host with a scheme in front.
json RecordOpen(const std::string& path) {
  return {{"kind", "record"},
          {"key", "rec"},
          {"tuners", {"10.0.0.5"}},
          {"record",
           {{"id", "r1"}, {"channel", "5.1"}, {"path", path}, {"until", "2030-01-01T00:00:00Z"}}}};
}

class SessionRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the stores are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both the endpoint and the followed library are needed before an open can succeed: without
    // the first the answer is 409, and a path outside every followed library gets 400.
    ASSERT_TRUE(S().clients->Update(Ctx(), "kavrin",
                                    store::ClientPatch{.session_endpoint = "https://hub.test"}));
    store::Library lib;
    lib.id = "L";
    lib.name = "Films";
    lib.path = "films";
    ASSERT_TRUE(S().libraries->Insert(Ctx(), lib));
    ASSERT_TRUE(S().client_libraries->Follow(Ctx(), "kavrin", "L"));
    StartWith(creds_);
  }

  // Starts the server with the given signer, stopping a running one first. The old server is
  // cancelled, its result collected and the object destroyed before sessions_ is replaced. The
  // stores are not touched, so a worker registered before a restart is still registered after it.
  void StartWith(std::shared_ptr<identity::GrantSigner> signer) {
    if (server_) {
      cancel_();
      EXPECT_TRUE(done_.get());
      server_.reset();
    }
    // The recordings folder callback ignores its argument and gives the same folder for everyone.
    // The clock callback reads Clock() at each call, so SetClock takes effect on the running
    // service without a restart.
    sessions_ = std::make_shared<pl::SessionService>(
        placements::TestRepos(S()), pl::NewSessionStore(Database().pool), std::move(signer),
        pl::ServiceOptions{.media_root = "/media",
                           .recordings_folder = [](std::string_view) -> std::optional<std::string> {
                             return "/media/recordings";
                           },
                           .now = [this] { return Clock(); }});
    Services svc;
    svc.credentials = creds_;
    svc.sessions = sessions_;
    Serve(std::move(svc));
  }

  // A worker that heartbeats now and serves vod sessions linked to kavrin, its media under
  // /<id>.
  void Worker(const std::string& id, store::SessionReport rep = {}) {
    // Calling this again for the same id replaces its report, which a test uses to change the load
    // of a worker that already carries a session.
    ASSERT_TRUE(S().workers->Upsert(Ctx(), id, "host-" + id, ""));
    ASSERT_TRUE(S().workers->SetEnabled(Ctx(), id, true));
    // Empty lists are filled with defaults, so a case names only what it wants different. It also
    // means this helper cannot register a worker that reports no kinds or no links.
    if (rep.kinds.empty()) rep.kinds = {"vod", "file", "record"};
    if (rep.linked.empty()) rep.linked = {"kavrin"};
    ASSERT_TRUE(S().workers->SetSessions(Ctx(), id, rep));
    // The mapping turns the shared prefix into one named after the worker: for w1,
    // /media/films/a.mkv becomes /w1/films/a.mkv. A path in an answer thus shows which worker it
    // was written for.
    ASSERT_TRUE(S().workers->SetPathMappings(Ctx(), id, {{id, "/media", "/" + id}}));
  }

  testing::Reply Open(const json& body, const std::string& as = "client kavrin") {
    return Send("POST", "/clients/kavrin/sessions", body.dump(), as);
  }

  // The service's clock: the real one, or a fixed time once a test sets one.
  base::Time Clock() const {
    // Zero stands for the real clock, which is why Refusals can write 0 to go back to it.
    const int64_t fixed = fixed_ns_.load();
    return fixed == 0 ? base::Now() : base::FromUnixNanos(fixed);
  }
  void SetClock(base::Time t) { fixed_ns_ = base::UnixNanos(t); }
  // Counts from the stored heartbeat and not from the present, so the age is exact. With 31s the
  // refusal reads "no heartbeat for 31s" however long the test itself took.
  void ClockAfterHeartbeat(const std::string& id, base::Duration d) {
    auto w = S().workers->GetByID(Ctx(), id);
    ASSERT_TRUE(w && *w);
    SetClock((*w)->last_seen_at + d);
  }

  std::shared_ptr<pl::SessionService> sessions_;
  // Atomic because the test sets it while the running service reads it through Clock().
  std::atomic<int64_t> fixed_ns_{0};
};

TEST_P(SessionRoutesTest, AnOpenIsPlacedWithAGrantThatCoversIt) {
  Worker("w1");
  Worker("w2");
  testing::Reply r = Open(VodOpen("k1", "/media/films/a.mkv", "tv"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto placed = r.Json().get<session::Placement>();
  EXPECT_EQ(placed.key, "k1");
  EXPECT_EQ(placed.worker, "w1");  // equal in everything else: the smaller id
  ASSERT_TRUE(placed.open);
  EXPECT_EQ(placed.open->vod->tracks[0].path, "/w1/films/a.mkv");
  EXPECT_EQ(placed.grant.client, "kavrin");
  // The digest is taken over the open in the answer, with the worker's own paths, and not over the
  // one the client sent. The grant has to cover what the worker will be shown.
  EXPECT_EQ(placed.grant.open_sha256, session::OpenDigest(*placed.open));
  EXPECT_TRUE(placed.grant.CoversOpen(*placed.open));
  // Measured after the answer arrived, so slightly less than the full 6 hours is left. The lower
  // bound leaves a minute for a slow run.
  const auto left = placed.grant.expires - base::Now();
  EXPECT_GT(left, 5h + 59min);
  EXPECT_LE(left, 6h);

  // The verifier is built from the authority's certificate alone, so a signature that passes needs
  // nothing else from the service.
  auto ca = creds_->Authority();
  ASSERT_TRUE(ca);
  auto verify = media::credential::GrantVerifier(ca->ca_pem);
  ASSERT_TRUE(verify) << verify.error().Message();
  EXPECT_TRUE((*verify)(placed.grant.Payload(), placed.grant.signature));
  // The same check with the openssl program and nothing but the authority's public key.
  if (base::LookPath("openssl")) {
    // The process id keeps test processes running at the same time out of each other's files.
    const std::string dir = ::testing::TempDir() + "grant-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(base::fs::WriteAtomic(dir + "/ca.pem", ca->ca_pem, 0600));
    ASSERT_TRUE(base::fs::WriteAtomic(dir + "/payload", placed.grant.Payload(), 0600));
    ASSERT_TRUE(base::fs::WriteAtomic(dir + "/sig", placed.grant.signature, 0600));
    // Returns the program's output, or a text starting with "start: " or "failed: ", so a failure
    // shows up in the message of the comparison that uses it.
    auto run = [](std::vector<std::string> args) {
      auto p = base::Process::Start(base::Context::Background(),
                                    base::Command{.program = "openssl", .args = std::move(args)});
      if (!p) return std::string("start: ") + p.error().Message();
      // The output is read to its end before the wait, since a child blocked on a full pipe would
      // never exit.
      auto out = (*p)->ReadAll();
      auto st = (*p)->Wait();
      if (!st || !st->Success()) return "failed: " + (*p)->StderrTail();
      return out.value_or("");
    };
    // Takes the public key out of the certificate; the signature check below is given only that
    // key, the signature and the payload.
    const std::string pub = run({"x509", "-in", dir + "/ca.pem", "-pubkey", "-noout"});
    ASSERT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----")) << pub;
    ASSERT_TRUE(base::fs::WriteAtomic(dir + "/ca_pub.pem", pub, 0600));
    EXPECT_EQ(run({"dgst", "-sha256", "-verify", dir + "/ca_pub.pem", "-signature", dir + "/sig",
                   dir + "/payload"}),
              "Verified OK\n");
    EXPECT_TRUE(placed.grant.Payload().starts_with(R"(["salverin-grant/2","k1","w1","kavrin",)"))
        << placed.grant.Payload();
    std::filesystem::remove_all(dir);
  }
  // Binds a copy of the grant to an open for another file and checks it against the original
  // signature. It must fail, which shows that the signature depends on the path and a grant cannot
  // be carried over to b.mkv.
  session::Grant other_path = placed.grant;
  session::Open moved = *placed.open;
  moved.vod->tracks[0].path = "/w1/films/b.mkv";
  session::BindOpen(other_path, moved);
  EXPECT_FALSE((*verify)(other_path.Payload(), placed.grant.signature));

  testing::Reply list = Send("GET", "/sessions", "", "admin");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Json()["items"].size(), 1u);
  json item = list.Json()["items"][0];
  EXPECT_EQ(item["worker_id"], "w1");
  EXPECT_EQ(item["readers"], json::array({"tv"}));
  // The administrators' list shows where a session runs and who reads it, but not the open itself.
  EXPECT_FALSE(item.contains("open"));
}

TEST_P(SessionRoutesTest, OnlyTheNamedClientPasses) {
  Worker("w1");
  // The open comes first so that the replace after it is sent for a key the named client has
  // already asked for.
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"POST", "/clients/kavrin/sessions", VodOpen("k", "/media/films/a.mkv").dump()},
      {"POST", "/clients/kavrin/sessions/k/replace", R"({"failed_worker":"w1"})"},
      {"DELETE", "/clients/kavrin/sessions/k/readers/r", ""},
      {"GET", "/sessions", ""}};
  for (const auto& [method, path, body] : routes) {
    // The callers cover each way to be turned away: no identity, a worker, a client of another
    // name and an administrator. "client other" has the right kind of identity and is still
    // refused on kavrin's paths.
    for (const std::string who : {"anonymous", "w1", "client other", "admin", "client kavrin"}) {
      testing::Reply r = Send(method, path, body, who);
      bool pass = path == "/sessions" ? who == "admin" : who == "client kavrin";
      if (pass) {
        // Past the class check: the route's own answer (a refusal of the request at most).
        EXPECT_TRUE(r.status != 401 && r.status != 403)
            << method << " " << path << " as " << who << ": " << r.body;
      } else {
        // A caller without an identity gets 401, while one that is known but not allowed gets 403.
        EXPECT_EQ(r.status, who == "anonymous" ? 401 : 403) << method << " " << path << " " << who;
      }
    }
  }
}

TEST_P(SessionRoutesTest, Refusals) {
  // One refused or accepted open: arrange registers the workers, then body is sent. An empty
  // message means that the text of the answer is not compared.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    json body;
    int status;
    std::string code;
    std::string message;
  };
  // Most rows change one thing against an open that would work. The path with the NUL needs its
  // explicit length of 39, because a string built from the literal alone would end at the NUL
  // after 18 characters. The last row sends a quoted string, which parses as JSON and is refused
  // for not being an object.
  std::vector<Case> cases = {
      {"no workers", [] {}, VodOpen("k", "/media/films/a.mkv"), 503, "NO_SESSION_WORKER",
       "no worker can take the session: no workers are registered"},
      {"reasons in worker-id order",
       [&] {
         // Registered as b and then a, while the expected message lists a first, so the order
         // cannot come from registration.
         Worker("b", {.kinds = {"live"}});
         Worker("a", {.kinds = {"vod"}, .linked = {"other"}});
       },
       VodOpen("k", "/media/films/a.mkv"), 503, "NO_SESSION_WORKER",
       "no worker can take the session (a: has no link to kavrin; b: runs no vod sessions)"},
      {"a stale heartbeat",
       [&] {
         Worker("w1");
         ClockAfterHeartbeat("w1", 31s);
       },
       VodOpen("k", "/media/films/a.mkv"), 503, "NO_SESSION_WORKER",
       "no worker can take the session (w1: no heartbeat for 31s)"},
      {"a file outside every followed library", [&] { Worker("w1"); },
       VodOpen("k", "/media/other/a.mkv"), 400, "INVALID_REQUEST",
       "invalid session: path \"/media/other/a.mkv\" is outside every library the client "
       "follows"},
      {"a way out of the library", [&] { Worker("w1"); },
       VodOpen("k", "/media/films/../secret/a.mkv"), 400, "INVALID_REQUEST", ""},
      {"a NUL cutting the path short", [&] { Worker("w1"); },
       VodOpen("k", std::string("/media/films/a.mkv\0/../../../etc/passwd", 39)), 400,
       "INVALID_REQUEST", ""},
      {"a record path outside the recordings folder", [&] { Worker("w1"); },
       RecordOpen("/media/films/x.ts"), 400, "INVALID_REQUEST",
       "invalid session: record path \"/media/films/x.ts\" is outside the client's recordings "
       "folder"},
      {"a record path inside the recordings folder",
       [&] { Worker("w1", {.kinds = {"record"}, .tuners = {"http://10.0.0.5"}}); },
       RecordOpen("/media/recordings/x.ts"), 200, "", ""},
      {"a request the contract refuses", [&] { Worker("w1"); }, json{{"kind", "vod"}}, 400,
       "INVALID_REQUEST", ""},
      {"a body that is not JSON", [] {}, json("nope"), 400, "INVALID_REQUEST", "invalid JSON body"},
  };
  for (const Case& c : cases) {
    auto old = S().workers->List(Ctx());
    ASSERT_TRUE(old);
    // Each case starts without workers and on the real clock. Otherwise a worker left by an
    // earlier case could take the session, or the fixed time of the heartbeat case would carry on.
    for (const auto& w : *old) ASSERT_TRUE(S().workers->Delete(Ctx(), w.id));
    fixed_ns_ = 0;
    c.arrange();
    testing::Reply r = Open(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.name;
    }
  }
}

TEST_P(SessionRoutesTest, NoEndpointAndNoAuthority) {
  Worker("w1");
  ASSERT_TRUE(
      S().clients->Update(Ctx(), "kavrin", store::ClientPatch{.session_endpoint = std::string()}));
  testing::Reply r = Open(VodOpen("k", "/media/films/a.mkv"));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.Code(), "NO_SESSION_ENDPOINT");
  // No session k was ever placed, yet the answer names the endpoint: that check comes before the
  // lookup of the session.
  r = Send("POST", "/clients/kavrin/sessions/k/replace", R"({"failed_worker":"w1"})",
           "client kavrin");
  EXPECT_EQ(r.Code(), "NO_SESSION_ENDPOINT");

  ASSERT_TRUE(S().clients->Update(Ctx(), "kavrin",
                                  store::ClientPatch{.session_endpoint = "https://hub.test"}));
  StartWith(std::make_shared<NoAuthority>());
  r = Open(VodOpen("k", "/media/films/a.mkv"));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Code(), "NO_AUTHORITY");
  // No signer at all has to answer just as a signer without an authority does.
  StartWith(nullptr);
  r = Open(VodOpen("k", "/media/films/a.mkv"));
  EXPECT_EQ(r.Code(), "NO_AUTHORITY") << r.body;
}

TEST_P(SessionRoutesTest, APlacementLivesOnItsWorkerUntilReplacedOrPruned) {
  Worker("w1");
  Worker("w2");
  testing::Reply first = Open(VodOpen("k", "/media/films/a.mkv", "tv"));
  ASSERT_EQ(first.status, 200) << first.body;
  // w1 now reports a cached key elsewhere and more load: a reopen still keeps the session.
  Worker("w1", {.readers = 5});
  testing::Reply again = Open(VodOpen("k", "/media/films/a.mkv", "tv"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["worker"], "w1");
  // The placement is kept but the grant is signed anew for each open.
  EXPECT_NE(again.Json()["grant"]["signature"], first.Json()["grant"]["signature"]);

  testing::Reply moved = Send("POST", "/clients/kavrin/sessions/k/replace",
                              R"({"failed_worker":"w1"})", "client kavrin");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.Json()["worker"], "w2");
  // The session was opened with the reader tv, but the open returned by a replace names no reader.
  EXPECT_FALSE(moved.Json()["open"].contains("reader"));
  // Repeats the same replace. The session has already left w1, so naming w1 again must not move it
  // off w2.
  testing::Reply stays = Send("POST", "/clients/kavrin/sessions/k/replace",
                              R"({"failed_worker":"w1"})", "client kavrin");
  EXPECT_EQ(stays.Json()["worker"], "w2");
  // With w1 gone, w2 is the only candidate, and it is the one reported as failed, so no worker is
  // left.
  ASSERT_TRUE(S().workers->Delete(Ctx(), "w1"));
  testing::Reply none = Send("POST", "/clients/kavrin/sessions/k/replace",
                             R"({"failed_worker":"w2"})", "client kavrin");
  EXPECT_EQ(none.status, 503) << none.body;
  EXPECT_EQ(none.Message(), "no worker can take the session (w2: the client could not reach it)");

  EXPECT_EQ(Send("POST", "/clients/kavrin/sessions/never/replace", R"({"failed_worker":"w2"})",
                 "client kavrin")
                .Code(),
            "SESSION_NOT_FOUND");
  EXPECT_EQ(Send("POST", "/clients/kavrin/sessions/k/replace", "{}", "client kavrin").Message(),
            "send the worker the client could not reach as failed_worker");
  // Closing a reader the session does not have succeeds too, so a client may repeat the call.
  EXPECT_EQ(Send("DELETE", "/clients/kavrin/sessions/k/readers/nobody", "", "client kavrin").status,
            204);

  // A report that holds the key keeps the placement; one without it drops it once idle.
  auto keys = [&] {
    std::vector<std::string> out;
    auto all = sessions_->List(Ctx());
    EXPECT_TRUE(all);
    for (const auto& p : all.value_or(std::vector<pl::SessionPlacement>{})) out.push_back(p.key);
    return out;
  };
  // The three reports show when a placement is dropped. An empty report right after the replace
  // leaves it alone. Six minutes later a report that still caches k keeps it, and one without any
  // session report removes it.
  ASSERT_TRUE(sessions_->WorkerReported(Ctx(), "w2", store::SessionReport{}));
  EXPECT_EQ(keys(), std::vector<std::string>{"k"}) << "a fresh placement survives";
  SetClock(base::Now() + 6min);
  ASSERT_TRUE(sessions_->WorkerReported(Ctx(), "w2", store::SessionReport{.cached = {"k"}}));
  EXPECT_EQ(keys(), std::vector<std::string>{"k"});
  ASSERT_TRUE(sessions_->WorkerReported(Ctx(), "w2", std::nullopt));
  EXPECT_TRUE(keys().empty());
}

SALVERIN_STORE_ENGINES(SessionRoutesTest);

}  // namespace
}  // namespace salverin::api::handler
