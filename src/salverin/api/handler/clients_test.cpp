#include "salverin/api/clients/clients.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/store/testing.h"
#include "salverin/media/credential/token.h"

namespace salverin::api::handler::clients_test {
namespace {

namespace http = base::http;
namespace cred = media::credential;
using nlohmann::json;
using namespace std::chrono_literals;

struct Member {
  cred::Key key;
  std::string cert_der;
};

struct Reply {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
  std::string Code() const {
    json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
  std::string Message() const {
    json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value("message", "") : "";
  }
};

// An open event stream, read frame by frame.
class Stream {
 public:
  Stream(http::Response resp, base::CancelFunc cancel)
      : resp_(std::move(resp)), cancel_(std::move(cancel)) {}
  ~Stream() { cancel_(); }
  int Status() const { return resp_.status; }
  // The next frame, keep-alive comments skipped: its id line ("" when none) and its data; a
  // null data at the end of the stream.
  std::pair<std::string, json> Frame() {
    for (;;) {
      std::string block = Next();
      if (block.empty()) return {"", json()};
      if (block.starts_with(":")) continue;
      std::string id;
      if (block.starts_with("id: ")) {
        size_t nl = block.find('\n');
        id = block.substr(4, nl - 4);
        block.erase(0, nl + 1);
      }
      EXPECT_TRUE(block.starts_with("data: ")) << block;
      return {id, json::parse(block.substr(6))};
    }
  }

 private:
  std::string Next() {
    for (;;) {
      if (size_t end = buf_.find("\n\n"); end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return block;
      }
      char chunk[8192];
      auto n = resp_.body->Read(chunk);
      if (!n || *n == 0) return "";
      buf_.append(chunk, *n);
    }
  }
  http::Response resp_;
  base::CancelFunc cancel_;
  std::string buf_;
};

class ClientRoutesTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients});
    ASSERT_TRUE(creds_->Init(Ctx()));
    for (auto [label, role, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"w1", "worker", "w1"},
             {"client kavrin", "client", "kavrin"},
             {"client other", "client", "other"},
             {"admin", "admin", "root"}}) {
      Member m{*cred::NewKey(), ""};
      auto issued = creds_->IssueDirect(Ctx(), *cred::CSR(m.key, name), role, name);
      ASSERT_TRUE(issued) << issued.error().Message();
      m.cert_der = cred::ParseCert(issued->cert_pem)->Der();
      members_[label] = std::move(m);
    }
    Services svc;
    svc.credentials = creds_;
    svc.workers = std::make_shared<workers::WorkerService>(S(), workers::Options{});
    svc.client_streams = std::make_shared<clients::ClientStreams>(
        store::NewClientStepStore(Database().pool), S().clients,
        clients::StreamOptions{50ms, base::Now});
    svc.clients =
        std::make_shared<clients::ClientService>(S().clients, nullptr, svc.client_streams);
    auto s = Server::New(svc, config::Config{}, Options{});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->client_events_keepalive = 200ms;
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async,
                       [this, ctx = ctx] { return server_->Serve(ctx, *listener_); });
  }
  void TearDown() override {
    if (done_.valid()) {
      cancel_();
      EXPECT_TRUE(done_.get());
    }
    server_.reset();
    EngineTest::TearDown();
  }

  http::Request Signed(const std::string& method, const std::string& target, const std::string& as,
                       const std::string& body = "") {
    std::string full = std::string(kPrefix) + target;
    http::Request req;
    req.method = method;
    req.url = *http::ParseURL(base_ + full);
    if (!body.empty()) {
      req.body = std::make_unique<http::StringReader>(body);
      req.content_length = static_cast<int64_t>(body.size());
      req.header.Set("Content-Type", "application/json");
    }
    const Member& m = members_.at(as);
    auto tok = cred::SignToken(m.key, m.cert_der, {method, req.url.path, req.url.raw_query, body},
                               base::Now());
    EXPECT_TRUE(tok) << tok.error().Message();
    req.header.Set("Authorization", "Salverin " + tok.value_or(""));
    return req;
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& as = "admin") {
    http::Request req = Signed(method, target, as, body);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    auto b = resp->ReadBody();
    return {resp->status, b ? *b : ""};
  }

  std::unique_ptr<Stream> Open(const std::string& target, const std::string& as = "client kavrin") {
    http::Request req = Signed("GET", target, as);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto resp = client_.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) {
      cancel();
      return nullptr;
    }
    return std::make_unique<Stream>(std::move(*resp), cancel);
  }

  void AddStep(const std::string& id, const std::string& state) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, "
                         "updated_at, source, external_id, state) VALUES ($1, '', '', '[]', "
                         "'2025-03-01T12:00:00Z', '2025-03-01T12:00:00Z', 'kavrin', $1, $2)",
                         {id, state});
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::map<std::string, Member> members_;
  std::shared_ptr<identity::CredentialService> creds_;
  std::unique_ptr<Server> server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
  http::Client client_;
};

TEST_P(ClientRoutesTest, RegistrationAndDeletion) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"POST", "/clients", R"({"name":"kavrin2","display_name":"K2","step_prefix":"kavrin2."})",
       201, "", ""},
      {"POST", "/clients", R"({"name":"rules","display_name":"R","step_prefix":"rules."})", 400,
       "INVALID_REQUEST",
       "invalid client: \"rules\" is the builtin client for Salverin's own rules"},
      {"POST", "/clients", R"({"name":"kavrin2","display_name":"K2","step_prefix":"kavrin2."})",
       409, "CLIENT_EXISTS", "a client with that name is already registered"},
      {"POST", "/clients", R"({"name":7})", 400, "INVALID_REQUEST", "invalid JSON body"},
      {"POST", "/clients", R"({"name":"media","display_name":"M"})", 400, "INVALID_REQUEST",
       "invalid client: step_prefix must be a lower-case word ending in a dot, such as "
       "\"media.\""},
      {"DELETE", "/clients/rules", "", 409, "CLIENT_BUILTIN",
       "the rules client is builtin and cannot be deleted"},
      {"DELETE", "/clients/kavrin", "", 409, "CLIENT_IN_USE",
       "the client has unfinished steps; cancel them or wait for them to finish first"},
      {"DELETE", "/clients/nobody", "", 404, "CLIENT_NOT_FOUND", "client not found"},
      {"PATCH", "/clients/kavrin", "{}", 400, "INVALID_REQUEST",
       "invalid client: nothing to change; send paused, display_name, session_endpoint or tuners"},
      {"PATCH", "/clients/kavrin", R"({"paused":"yes"})", 400, "INVALID_REQUEST",
       "invalid JSON body"},
      {"PATCH", "/clients/kavrin", R"({"session_endpoint":"https://h:34201/l?q=1"})", 400,
       "INVALID_REQUEST",
       "invalid client: session_endpoint must be an http or https URL with a host and no query"},
      {"PATCH", "/clients/nobody", R"({"display_name":"N"})", 404, "CLIENT_NOT_FOUND",
       "client not found"},
      {"DELETE", "/clients/kavrin2", "", 204, "", ""},
  };
  AddStep("run", "running");
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.target, c.body);
    std::string what = c.method + " " + c.target + " " + c.body + ": " + r.body;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.Code(), c.code) << what;
    EXPECT_EQ(r.Message(), c.message) << what;
  }
  json list = Do("GET", "/clients").Json();
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["name"], "rules");
  EXPECT_EQ(list["items"][1]["name"], "kavrin");
  EXPECT_EQ(list["items"][1]["tuners"], json::array());
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["limit"], 2);
  EXPECT_EQ(list["offset"], 0);
}

// A client changes where its sessions go; only an administrator pauses it; every worker's
// heartbeat answer then carries the fleet's tuners, endpoints and paused clients.
TEST_P(ClientRoutesTest, ChangesReachTheHeartbeatAnswer) {
  Reply own = Do("PATCH", "/clients/kavrin",
                 R"({"tuners":["10.0.0.6","HTTP://10.0.0.5:80/x"],)"
                 R"("session_endpoint":"HTTPS://kavrin.lan:34201/link"})",
                 "client kavrin");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Json()["session_endpoint"], "https://kavrin.lan:34201/link");
  EXPECT_EQ(Do("PATCH", "/clients/kavrin", R"({"paused":true})", "client kavrin").status, 403);
  EXPECT_EQ(Do("PATCH", "/clients/kavrin", R"({"tuners":[]})", "client other").status, 403);
  EXPECT_EQ(Do("PATCH", "/clients/kavrin", R"({"tuners":["1.1.1.1"]})", "client kavrin").status,
            400);
  Reply paused = Do("PATCH", "/clients/kavrin", R"({"paused":true})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_TRUE(paused.Json()["paused_at"].is_string());

  Reply hb = Do("POST", "/workers/w1/heartbeat", R"({"hostname":"box","version":"1.0.0"})", "w1");
  ASSERT_EQ(hb.status, 200) << hb.body;
  json cfg = hb.Json();
  EXPECT_EQ(cfg["tuners"], json::parse(R"(["http://10.0.0.5","http://10.0.0.6"])"));
  EXPECT_EQ(cfg["session_endpoints"],
            json::parse(R"([{"client":"kavrin","url":"https://kavrin.lan:34201/link"}])"));
  EXPECT_EQ(cfg["paused_clients"], json::parse(R"(["kavrin"])"));
  EXPECT_EQ(cfg["transcodes_paused"], false);
}

TEST_P(ClientRoutesTest, EventStream) {
  EXPECT_EQ(Do("GET", "/clients/kavrin/events?since=bad", "", "client kavrin").Message(),
            "since must be a cursor this stream sent");
  Reply unknown = Do("GET", "/clients/nobody/events");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Code(), "CLIENT_NOT_REGISTERED");
  EXPECT_EQ(unknown.Message(), "no client named \"nobody\" is registered");

  auto s = Open("/clients/kavrin/events");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Status(), 200);
  auto [none, snapshot] = s->Frame();
  EXPECT_EQ(none, "");
  EXPECT_EQ(snapshot["type"], "CLIENT_SNAPSHOT");
  EXPECT_EQ(snapshot["steps"], json::array());
  EXPECT_EQ(snapshot["client"]["name"], "kavrin");

  AddStep("s1", "pending");
  auto [id, step] = s->Frame();
  EXPECT_EQ(step["type"], "STEP_UPDATED");
  EXPECT_EQ(step["step"]["id"], "s1");
  EXPECT_EQ(step["cursor"], id);
  EXPECT_TRUE(id.ends_with("Z|s1")) << id;
  EXPECT_EQ(id.size(), std::string("2025-03-01T12:00:00.000000Z|s1").size()) << id;

  // A reconnect from that frame repeats nothing; deleting the client ends the streams.
  auto again = Open("/clients/kavrin/events?since=" + base::url::QueryEscape(id));
  ASSERT_TRUE(again);
  auto [again_id, resumed] = again->Frame();
  EXPECT_EQ(again_id, id);
  ASSERT_EQ(resumed["steps"].size(), 1u);  // the pending step is active, so it is shown
  auto r = Pool().Exec(Ctx(), "UPDATE tasks SET state = 'cancelled' WHERE id = 's1'");
  ASSERT_TRUE(r);
  ASSERT_EQ(Do("DELETE", "/clients/kavrin").status, 204);
  for (Stream* st : {s.get(), again.get()}) {
    for (;;) {
      auto [fid, data] = st->Frame();
      if (data.is_null()) break;
    }
  }
}

SALVERIN_STORE_ENGINES(ClientRoutesTest);

}  // namespace
}  // namespace salverin::api::handler::clients_test
