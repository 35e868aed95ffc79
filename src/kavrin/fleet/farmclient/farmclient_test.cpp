#include "kavrin/fleet/farmclient/farmclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "salverin/media/credential/testing.h"
#include "salverin/media/credential/token.h"

namespace kavrin::farmclient {
namespace {

namespace http = base::http;
using credential::credtest::TestAuthority;
using nlohmann::json;
using namespace std::chrono_literals;

base::Context Ctx() { return base::Context::Background(); }

// One request as the stand-in coordinator received it.
struct Seen {
  std::string method;
  std::string path;  // decoded
  std::string raw_uri;
  std::string raw_query;
  std::string body;
  std::string content_type;
  std::string authorization;
  // "role/name" of a token the verifier accepted, else empty; verify_error says why not.
  std::string caller;
  std::string verify_error;
};

// A loopback stand-in of the coordinator: records every request, checks its token when it has
// an authority, and answers through the test's function (200 "{}" by default). Closed at the end
// of the test.
class Coordinator {
 public:
  using Answer = std::function<void(http::ResponseWriter&, const Seen&)>;

  explicit Coordinator(std::shared_ptr<const base::net::TLSConfig> tls = nullptr)
      : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = std::string(tls ? "https://" : "http://") + listener_->Addr();
    if (tls) {
      listener_ = std::make_unique<http::testing_tls::TLSListener>(std::move(listener_), tls);
    }
    thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
  }
  ~Coordinator() { server_.Close(); }

  // The coordinator's address, without the API prefix.
  const std::string& Root() const { return url_; }
  std::string API() const { return url_ + std::string(kAPIPrefix); }

  void SetAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  // Checks every token against the authority at the clock's time.
  void Verify(const std::string& ca_pem, base::NowFunc now) {
    auto pool = credential::Pool(ca_pem);
    ASSERT_TRUE(pool);
    std::lock_guard l(mu_);
    verifier_ = std::make_unique<credential::Verifier>(*pool);
    now_ = std::move(now);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Seen s;
    s.method = r.method;
    s.path = r.url.path;
    s.raw_uri = r.url.RequestURI();
    s.raw_query = r.url.raw_query;
    auto body = http::ReadAll(*r.body, 1 << 20);
    s.body = body ? *body : "<unreadable>";
    s.content_type = r.header.Get("Content-Type");
    s.authorization = r.header.Get("Authorization");
    Answer answer;
    {
      std::lock_guard l(mu_);
      if (verifier_ && !s.authorization.empty()) {
        auto token = credential::FromHeader(s.authorization);
        auto who = token ? verifier_->Verify(
                               *token, credential::Call{s.method, s.path, s.raw_query, s.body},
                               now_ ? now_() : base::Now())
                         : base::Result<credential::Identity>(token.error());
        if (who) {
          s.caller = who->role + "/" + who->name;
        } else {
          s.verify_error = who.error().Message();
        }
      }
      seen_.push_back(s);
      answer = answer_;
    }
    if (answer) {
      answer(w, s);
    } else {
      http::WriteJSON(w, 200, json::object());
    }
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  std::unique_ptr<credential::Verifier> verifier_;
  base::NowFunc now_;
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// The log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.push_back(json::parse(line, nullptr, false));
    });
  }
  ~LogCapture() { base::log::SetSink({}); }
  std::vector<json> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The first line with the message, or null.
  json Find(std::string_view msg) const {
    for (const json& j : Lines()) {
      if (j.is_object() && j.value("msg", "") == msg) return j;
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> lines_;
};

std::shared_ptr<Client> MustNew(const std::string& base, Options opts = {}) {
  auto c = Client::New(base, std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

void Reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// ---- construction ----

TEST(NewTest, AddressesAndTheirTransport) {
  struct Case {
    std::string base;
    Options opts;
    std::string want_base;  // empty: no client
    std::string want_error;
  };
  Options system;
  system.system_roots = true;
  const Case cases[] = {
      {"", {}, "", ""},
      {"/", {}, "", ""},
      {"http://127.0.0.1:9/salverin/v1///", {}, "http://127.0.0.1:9/salverin/v1", ""},
      {"http://localhost:9/salverin/v1", {}, "http://localhost:9/salverin/v1", ""},
      {"http://[::1]:9/salverin/v1", {}, "http://[::1]:9/salverin/v1", ""},
      {"http://127.1.2.3/salverin/v1", {}, "http://127.1.2.3/salverin/v1", ""},
      // Plain http to another computer would let anyone on the way read and change the calls.
      {"http://192.168.1.5:8090/salverin/v1", {}, "", "uses plain http"},
      {"http://farm.example/salverin/v1", {}, "", "uses plain http"},
      {"http://127.0.0.1.example/salverin/v1", {}, "", "uses plain http"},
      // https needs something to verify the coordinator against.
      {"https://farm.example/salverin/v1", {}, "", "cannot be verified"},
      {"https://farm.example/salverin/v1", system, "https://farm.example/salverin/v1", ""},
      {"ftp://farm.example/salverin/v1", {}, "", "not an http or https address"},
      {"farm.example/salverin/v1", {}, "", "not an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = Client::New(c.base, c.opts);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want_base.empty()) {
      EXPECT_EQ(*got, nullptr);
    } else {
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->Base(), c.want_base);
    }
  }
}

// ---- external tasks ----

TEST(ExternalTasksTest, EnqueueOperationSendsSourceFirstAndDecodesTheTask) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen&) {
    Reply(w, 201,
          R"({"id":"t-7","source":"kavrin","external_id":"job-1","step_type":"thumbnail",)"
          R"("state":"queued","priority":5,"params":{"at":3},"worker_id":"w1"})");
  });
  auto client = MustNew(coord.API());
  Operation op;
  op.external_id = "job-1";
  op.op = "thumbnail";
  op.op_version = 2;
  op.src_path = "/media/a.mkv";
  op.priority = 5;
  op.title = "a";
  op.params = {{"at", 3}};
  auto task = client->EnqueueOperation(Ctx(), op);
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->id, "t-7");
  EXPECT_EQ(task->state, "queued");
  EXPECT_EQ(task->worker_id, "w1");
  EXPECT_EQ(task->params, json({{"at", 3}}));

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/salverin/v1/external-tasks");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"source":"kavrin","external_id":"job-1","step_type":"thumbnail","op_version":2,)"
            R"("src_path":"/media/a.mkv","priority":5,"title":"a","params":{"at":3}})");
}

TEST(ExternalTasksTest, EnqueueForcesTheServerJobStep) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) { Reply(w, 200, s.body); });
  auto client = MustNew(coord.API());
  Task in;
  in.source = "someone-else";
  in.external_id = "job-2";
  in.step_type = "ffmpeg";
  in.required_capability = "gpu";
  in.slot = "software";
  in.params = {{"k", "v"}};
  auto task = client->Enqueue(Ctx(), in);
  ASSERT_TRUE(task) << task.error().Message();
  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 1u);
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["source"], "kavrin");
  EXPECT_EQ(body["step_type"], "kavrin.job");
  EXPECT_EQ(body["required_capability"], "kavrin-media");
  EXPECT_EQ(body["external_id"], "job-2");
  EXPECT_EQ(body["slot"], "software");
  EXPECT_FALSE(body.contains("id"));
  EXPECT_FALSE(body.contains("state"));
  EXPECT_EQ(task->step_type, "kavrin.job");
}

TEST(ExternalTasksTest, ListAsksInBatchesOfAHundred) {
  Coordinator coord;
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    json items = json::array();
    std::string ids = http::ParseQuery(s.raw_query).Get("ids");
    for (size_t at = 0; at <= ids.size();) {
      size_t comma = std::min(ids.find(',', at), ids.size());
      items.push_back({{"external_id", ids.substr(at, comma - at)}, {"state", "done"}});
      at = comma + 1;
    }
    http::WriteJSON(w, 200, {{"items", items}});
  });
  auto client = MustNew(coord.API());
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("j" + std::to_string(i));
  auto got = client->List(Ctx(), ids);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 250u);
  EXPECT_EQ(got->at("j249").state, "done");

  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::pair<int, int> batches[] = {{0, 100}, {100, 200}, {200, 250}};
  for (size_t b = 0; b < 3; ++b) {
    std::string want = "ids=";
    for (int i = batches[b].first; i < batches[b].second; ++i) {
      if (i > batches[b].first) want += "%2C";
      want += "j" + std::to_string(i);
    }
    want += "&source=kavrin";
    EXPECT_EQ(seen[b].method, "GET");
    EXPECT_EQ(seen[b].path, "/salverin/v1/external-tasks");
    EXPECT_EQ(seen[b].raw_query, want) << "batch " << b;
  }

  auto none = client->List(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(coord.Requests().size(), 3u);
}

TEST(ExternalTasksTest, ListStopsAtTheFirstFailingBatch) {
  Coordinator coord;
  int calls = 0;
  coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
    if (++calls == 2) return Reply(w, 503, "busy");
    http::WriteJSON(w, 200, {{"items", {{{"external_id", "a"}}}}});
  });
  auto client = MustNew(coord.API());
  std::vector<std::string> ids(350, "a");
  auto got = client->List(Ctx(), ids);
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasStatus(got.error(), 503));
  EXPECT_EQ(coord.Requests().size(), 2u);
}

TEST(ExternalTasksTest, CancelEscapesTheIdAndTakesAMissingTaskAsDone) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{204, true}, {404, true}, {200, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, ""); });
    auto client = MustNew(coord.API());
    auto st = client->Cancel(Ctx(), "sub/job 1?");
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(HasStatus(st.error(), c.status));
    }
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path, "/salverin/v1/external-tasks/kavrin/sub/job 1?");
    EXPECT_EQ(seen[0].raw_uri, "/salverin/v1/external-tasks/kavrin/sub%2Fjob%201%3F");
  }
}

// ---- the request core's errors ----

TEST(RequestCoreTest, UnexpectedAnswersAndFailures) {
  const std::string long_body = "\n  " + std::string(1997, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    int want_code;  // 0: no StatusError
    std::string want_message;
  };
  const Case cases[] = {
      {"long error body", 500, long_body, 500,
       "salverin: 500 " + std::string(long_body.substr(0, 512)).substr(3)},
      {"accepted only 200 and 201", 202, " queued later ", 202, "salverin: 202 queued later"},
      {"error envelope kept raw", 403, R"({"error":{"code":"FORBIDDEN","message":"no"}})", 403,
       R"(salverin: 403 {"error":{"code":"FORBIDDEN","message":"no"}})"},
      {"no body", 502, "", 502, "salverin: 502 "},
      {"accepted status, body not JSON", 201, "<html>", 0, "decode the answer: not JSON"},
      {"accepted status, wrong member type", 200, R"({"priority":"high"})", 0,
       "decode the answer:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) { Reply(w, c.status, c.body); });
    auto client = MustNew(coord.API());
    Operation op;
    op.external_id = "x";
    auto got = client->EnqueueOperation(Ctx(), op);
    ASSERT_FALSE(got);
    const StatusError* s = StatusOf(got.error());
    if (c.want_code == 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(got.error().Message().starts_with(c.want_message)) << got.error().Message();
      continue;
    }
    ASSERT_NE(s, nullptr) << got.error().Message();
    EXPECT_EQ(s->code, c.want_code);
    EXPECT_EQ(got.error().Message(), c.want_message);
    EXPECT_LE(s->body.size(), 512u);
  }
}

TEST(RequestCoreTest, AnUnreachableCoordinatorIsATransportError) {
  // A port that was just free and is closed again.
  std::string addr;
  {
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  auto client = MustNew("http://" + addr + "/salverin/v1");
  auto got = client->List(Ctx(), std::vector<std::string>{"a"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("salverin: ")) << got.error().Message();
  EXPECT_EQ(StatusOf(got.error()), nullptr);
}

// ---- the client certificate ----

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestAuthority::Make("Farm CA");
    if (ca) Ca() = std::move(*ca);
  }
  static void TearDownTestSuite() { Ca().reset(); }
  void SetUp() override {
    if (!Ca()) GTEST_SKIP() << "no test authority (is openssl installed?)";
  }

  // A credential folder for a new member, written by the credential package's own Save.
  std::string Folder(std::string_view subject, credential::CredentialPtr* out = nullptr) {
    auto member = Ca()->NewMember(subject);
    EXPECT_TRUE(member) << member.error().Message();
    if (!member) return "";
    std::string dir = Ca()->File("cred-" + std::to_string(++folders_));
    auto st = credential::Dir(dir).Save(*member->cred);
    EXPECT_TRUE(st) << st.error().Message();
    if (out) *out = member->cred;
    return dir;
  }

  // The farm authority of the suite.
  static std::unique_ptr<TestAuthority>& Ca() {
    static std::unique_ptr<TestAuthority> ca;
    return ca;
  }
  int folders_ = 0;
};

TEST_F(CertificateTest, TheClientCertificateSignsEveryCall) {
  credential::CredentialPtr cred;
  std::string dir = Folder("/OU=client/CN=kavrin", &cred);
  Coordinator coord;
  coord.Verify(Ca()->CAPEM(), nullptr);
  coord.SetAnswer([](http::ResponseWriter& w, const Seen& s) {
    if (s.method == "DELETE") return Reply(w, 204, "");
    if (s.method == "GET") return Reply(w, 200, R"({"items":[]})");
    Reply(w, 201, "{}");
  });
  LogCapture logs;
  auto client = Open(coord.API(), dir);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(*client);
  ASSERT_TRUE((*client)->CredentialHolder());

  ASSERT_TRUE((*client)->Enqueue(Ctx(), Task{.external_id = "e1"}));
  ASSERT_TRUE((*client)->List(Ctx(), std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE((*client)->Cancel(Ctx(), "a/b"));
  auto seen = coord.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.method + " " + s.raw_uri);
    EXPECT_TRUE(s.authorization.starts_with("Salverin ")) << s.authorization;
    EXPECT_EQ(s.caller, "client/kavrin") << s.verify_error;
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(CertificateTest, AnUnusableCertificateLeavesCallsUnsigned) {
  const std::string unreadable = Folder("/OU=client/CN=kavrin");
  ASSERT_TRUE(base::fs::WriteAtomic(base::path::Join({unreadable, "key.pem"}), "garbage", 0600));
  credential::CredentialPtr expired_cred;
  const std::string expired = Folder("/OU=worker/CN=w1", &expired_cred);
  const base::Time after_expiry = expired_cred->Identity().expires + 1s;

  struct Case {
    std::string name;
    std::string dir;
    std::optional<base::Time> now;
    std::string want_log;  // empty: nothing logged
    json want_attrs;
  };
  const Case cases[] = {
      {"no folder name", "", {}, "", {}},
      {"no folder yet", Ca()->File("never-joined"), {}, "", {}},
      {"key does not parse",
       unreadable,
       {},
       "Salverin certificate unreadable; calls to Salverin are unsigned",
       {{"dir", unreadable}}},
      {"worker certificate",
       Folder("/OU=worker/CN=kavrin"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "worker"}, {"name", "kavrin"}}},
      {"another client",
       Folder("/OU=client/CN=other"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "client"}, {"name", "other"}}},
      {"admin certificate",
       Folder("/OU=admin/CN=kavrin"),
       {},
       "Salverin certificate is not Kavrin's client certificate; calls to Salverin are unsigned",
       {{"role", "admin"}, {"name", "kavrin"}}},
      {"expired, whatever its identity",
       expired,
       after_expiry,
       "Salverin certificate has expired; calls to Salverin are unsigned until it is replaced",
       {{"dir", expired}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord;
    coord.SetAnswer([](http::ResponseWriter& w, const Seen&) { Reply(w, 204, ""); });
    LogCapture logs;
    Options opts;
    if (c.now) opts.now = [t = *c.now] { return t; };
    auto client = Open(coord.API(), c.dir, opts);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(*client);
    EXPECT_FALSE((*client)->CredentialHolder());
    ASSERT_TRUE((*client)->Cancel(Ctx(), "x"));
    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "");

    auto lines = logs.Lines();
    if (c.want_log.empty()) {
      EXPECT_TRUE(lines.empty()) << json(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << json(lines);
    EXPECT_EQ(lines[0]["msg"], c.want_log);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    for (auto& [k, v] : c.want_attrs.items()) EXPECT_EQ(lines[0][k], v) << k;
  }
}

// ---- renewal ----

// A renewal answer of the stand-in: a certificate of the authority for the request's key,
// under the subject given.
Coordinator::Answer IssueFor(TestAuthority& ca, std::string subject) {
  return [&ca, subject](http::ResponseWriter& w, const Seen& s) {
    auto body = json::parse(s.body, nullptr, false);
    if (!s.path.ends_with("/certificates/renew")) return Reply(w, 204, "");
    if (!body.is_object() || !body.contains("csr")) return Reply(w, 400, "bad");
    auto cert = ca.SignCSR(body["csr"].get<std::string>(), subject);
    if (!cert) return Reply(w, 500, cert.error().Message());
    http::WriteJSON(w, 200, {{"cert_pem", *cert}, {"ca_pem", ca.CAPEM()}});
  };
}

struct FolderFiles {
  std::map<std::string, std::string> data;
  std::map<std::string, unsigned> mode;
};
FolderFiles ReadFolder(const std::string& dir) {
  FolderFiles f;
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    std::string path = base::path::Join({dir, name});
    auto data = base::fs::ReadFile(path);
    f.data[name] = data ? *data : "<missing>";
    struct stat st {};
    f.mode[name] = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  return f;
}

TEST_F(CertificateTest, ADueCertificateIsRenewedAtTheCoordinatorsRoot) {
  struct Case {
    std::string suffix;     // after the stand-in's address, as configured
    std::string want_path;  // of the renewal
  };
  const Case cases[] = {
      {"/salverin/v1", "/salverin/v1/certificates/renew"},
      {"/salverin/v1/", "/salverin/v1/certificates/renew"},
      {"/farm", "/farm/salverin/v1/certificates/renew"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    credential::CredentialPtr old;
    std::string dir = Folder("/OU=client/CN=kavrin", &old);
    // A 30-day certificate, 21 days old: due since its 20th day.
    const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
    Coordinator coord;
    coord.Verify(Ca()->CAPEM(), [now] { return now; });
    coord.SetAnswer(IssueFor(*Ca(), "/OU=client/CN=kavrin"));
    Options opts;
    opts.now = [now] { return now; };
    auto client = Open(coord.Root() + c.suffix, dir, opts);
    ASSERT_TRUE(client && *client);
    LogCapture logs;

    (*client)->RenewIfDue(Ctx(), dir);

    auto seen = coord.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.want_path);
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].caller, "client/kavrin") << seen[0].verify_error;

    credential::CredentialPtr renewed = (*client)->CredentialHolder()->Get();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->Identity().serial, old->Identity().serial);
    FolderFiles files = ReadFolder(dir);
    EXPECT_EQ(files.data["cert.pem"], renewed->CertPEM());
    EXPECT_EQ(files.data["ca.pem"], Ca()->CAPEM());
    EXPECT_EQ(files.data["key.pem"], *credential::EncodeKey(renewed->PrivateKey()));
    for (auto& [name, mode] : files.mode) EXPECT_EQ(mode, 0600u) << name;
    json line = logs.Find("Salverin certificate renewed");
    ASSERT_TRUE(line.is_object()) << json(logs.Lines());
    EXPECT_EQ(line["serial"], renewed->Identity().serial);

    // The next call signs with the renewed certificate.
    ASSERT_TRUE((*client)->Cancel(Ctx(), "x"));
    seen = coord.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].caller, "client/kavrin") << seen[1].verify_error;
    auto token = credential::FromHeader(seen[1].authorization);
    ASSERT_TRUE(token);
    EXPECT_EQ(Client::LoadCredential(dir, now)->CertPEM(), renewed->CertPEM());
  }
}

TEST_F(CertificateTest, AFailedRenewalKeepsTheCurrentCertificate) {
  struct Case {
    int status;
    std::string body;
    std::string want_err;
  };
  const Case cases[] = {
      {500, R"({"error":{"code":"CREDENTIAL_FAILED","message":"disk full"}})",
       "renew: disk full (HTTP 500)"},
      {502, "Bad Gateway", "renew: HTTP 502"},
      {401, R"({"error":{"code":"UNAUTHENTICATED"}})", "renew: HTTP 401"},
      // A certificate that is not for the key the request was made with.
      {200, "", "certificate is not for this key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_err);
    credential::CredentialPtr old;
    std::string dir = Folder("/OU=client/CN=kavrin", &old);
    const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
    Coordinator coord;
    coord.SetAnswer([&](http::ResponseWriter& w, const Seen&) {
      if (c.status != 200) return Reply(w, c.status, c.body);
      http::WriteJSON(w, 200, {{"cert_pem", old->CertPEM()}, {"ca_pem", old->CAPEM()}});
    });
    Options opts;
    opts.now = [now] { return now; };
    auto client = Open(coord.API(), dir, opts);
    ASSERT_TRUE(client && *client);
    const FolderFiles before = ReadFolder(dir);
    LogCapture logs;

    (*client)->RenewIfDue(Ctx(), dir);

    EXPECT_EQ(coord.Requests().size(), 1u);
    EXPECT_EQ((*client)->CredentialHolder()->Get()->CertPEM(), old->CertPEM());
    EXPECT_EQ(ReadFolder(dir).data, before.data);
    json line = logs.Find("Salverin certificate renewal failed; will retry");
    ASSERT_TRUE(line.is_object()) << json(logs.Lines());
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["err"], c.want_err);
    EXPECT_EQ(logs.Find("Salverin certificate renewed"), nullptr);
  }
}

TEST_F(CertificateTest, RenewalWaitsUntilAThirdOfTheValidityRemains) {
  credential::CredentialPtr old;
  std::string dir = Folder("/OU=client/CN=kavrin", &old);
  const base::Time now = old->Certificate().NotBefore() + 19 * 24h;
  Coordinator coord;
  Options opts;
  opts.now = [now] { return now; };
  auto client = Open(coord.API(), dir, opts);
  ASSERT_TRUE(client && *client);
  (*client)->RenewIfDue(Ctx(), dir);
  EXPECT_TRUE(coord.Requests().empty());
  EXPECT_EQ((*client)->CredentialHolder()->Get()->CertPEM(), old->CertPEM());
}

TEST_F(CertificateTest, KeepRenewedChecksAtOnceAndStopsWithItsContext) {
  credential::CredentialPtr old;
  std::string dir = Folder("/OU=client/CN=kavrin", &old);
  const base::Time now = old->Certificate().NotBefore() + 21 * 24h;
  Coordinator coord;
  coord.SetAnswer(IssueFor(*Ca(), "/OU=client/CN=kavrin"));
  Options opts;
  opts.now = [now] { return now; };
  auto client = Open(coord.API(), dir, opts);
  ASSERT_TRUE(client && *client);
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::jthread loop([&, ctx = ctx] { (*client)->KeepRenewed(ctx, dir); });
  auto current = [&] { return (*client)->CredentialHolder()->Get()->CertPEM(); };
  for (int i = 0; i < 1000 && current() == old->CertPEM(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  loop.join();
  EXPECT_NE(current(), old->CertPEM());
  EXPECT_EQ(coord.Requests().size(), 1u);
}

// ---- https ----

// A server certificate of the farm authority for 127.0.0.1.
base::Result<std::shared_ptr<const base::net::TLSConfig>> FarmServerTLS(TestAuthority& ca) {
  auto key = ca.NewKeyPEM();
  if (!key) return key.error();
  std::string key_file = ca.File("server.key");
  if (auto st = base::fs::WriteAtomic(key_file, *key, 0600); !st) return st.error();
  std::string ext = ca.File("server.ext");
  if (auto st = base::fs::WriteAtomic(ext, "subjectAltName=IP:127.0.0.1\n"); !st) {
    return st.error();
  }
  std::string csr = ca.File("server.csr");
  std::string cert = ca.File("server.pem");
  if (auto r = ca.Run({"req", "-new", "-key", key_file, "-subj", "/CN=127.0.0.1", "-out", csr});
      !r) {
    return r.error();
  }
  if (auto r = ca.Run({"x509", "-req", "-in", csr, "-CA", ca.File("ca.pem"), "-CAkey",
                       ca.File("ca.key"), "-days", "2", "-extfile", ext, "-out", cert});
      !r) {
    return r.error();
  }
  auto cert_pem = base::fs::ReadFile(cert);
  if (!cert_pem) return cert_pem.error();
  base::net::TLSOptions o;
  o.certificate = base::net::Certificate{*cert_pem, *key};
  return base::net::TLSConfig::NewServer(o);
}

TEST_F(CertificateTest, AnHttpsCoordinatorIsVerifiedAgainstTheFarmAuthority) {
  std::string dir = Folder("/OU=client/CN=kavrin");
  auto farm_tls = FarmServerTLS(*Ca());
  ASSERT_TRUE(farm_tls) << farm_tls.error().Message();
  auto foreign = base::net::TLSConfig::NewServer(
      base::net::TLSOptions{.certificate = http::testing_tls::SelfSigned()});
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name;
    std::shared_ptr<const base::net::TLSConfig> server;
    bool want_ok;
  };
  const Case cases[] = {
      {"certificate of the farm authority", *farm_tls, true},
      {"certificate of someone else", *foreign, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coordinator coord(c.server);
    coord.Verify(Ca()->CAPEM(), nullptr);
    coord.SetAnswer([](http::ResponseWriter& w, const Seen&) { Reply(w, 204, ""); });
    auto client = Open(coord.API(), dir);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(*client);
    auto st = (*client)->Cancel(Ctx(), "x");
    EXPECT_EQ(st.has_value(), c.want_ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_NE(st.error().Message().find("verify failed"), std::string::npos)
          << st.error().Message();
    }
    auto seen = coord.Requests();
    if (c.want_ok) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].caller, "client/kavrin") << seen[0].verify_error;
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

}  // namespace
}  // namespace kavrin::farmclient
