// The node proxy between a real front port and a stand-in coordinator on loopback.
#include "kavrin/api/handler/node_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "media/credential/testing.h"
#include "media/credential/token.h"

namespace kavrin::handler {
namespace {

namespace http = base::http;
namespace net = base::net;
namespace credential = salverin::media::credential;

// Sends real HTTP requests through a NodeProxy on one loopback port to a second loopback server
// that records what it gets and answers 200. The recording server runs as soon as the fixture
// exists; Start puts a proxy with the test's options in front of it, and must come before Send,
// which takes its target from front_. Send plays the node and Taken empties the record, so a test
// can compare what the node was answered with what came through, if anything.
constexpr std::string_view kNode = "aabbccddeeff";

// One HTTP server on loopback; stops with the object.
class Served {
 public:
  explicit Served(http::Handler h) : server_(std::make_unique<http::Server>(std::move(h))) {
    // Port 0 lets the system pick a free port, so the URL can only be built from the listener's
    // address afterwards. If listening fails, the URL stays empty and no thread starts.
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Served() {
    // Close comes before join: the thread sits in Serve until the server is closed, so joining
    // first would hang.
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& URL() const { return url_; }

 private:
  std::unique_ptr<http::Server> server_;
  net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

// What the stand-in coordinator received.
struct Seen {
  std::string method, path, body;
  http::Header header;
  int64_t content_length = -1;
};

class NodeProxyTest : public testing::Test {
 protected:
  NodeProxyTest()
      : upstream_([this](http::ResponseWriter& w, http::Request& r) {
          // Braced initialisers run left to right, and a failed body read is recorded as "?",
          // which no test expects as a body.
          Seen s{r.method, r.url.path, http::ReadAll(*r.body).value_or("?"), r.header,
                 r.content_length};
          {
            // The handler runs off the test's thread. The entry is stored before the reply is
            // written, so it is there once Send returns.
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(s));
          }
          w.Headers().Set("X-Upstream", "yes");
          http::WriteJSON(w, 200, {{"ok", true}});
        }) {}

  // The front port: every request is the node's.
  void Start(NodeProxyOptions opts) {
    proxy_ = std::make_unique<NodeProxy>(std::move(opts));
    // Replacing front_ stops the previous server and joins its thread, which lets Refusals call
    // Start once per case. The handler looks proxy_ up at each request.
    front_ = std::make_unique<Served>(
        [this](http::ResponseWriter& w, http::Request& r) { proxy_->Serve(w, r, kNode); });
  }

  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
  };
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request req;
    req.method = method;
    // The path is parsed as part of the URL, not assigned to the decoded path, so escapes such as
    // %2F in a case count as escapes.
    req.url = *http::ParseURL(front_->URL() + path);
    for (const auto& [k, v] : headers) req.header.Add(k, v);
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<http::StringReader>(body);
    }
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    // EXPECT_TRUE does not end the function, so this keeps a failed response from being
    // dereferenced; the caller then sees status 0.
    if (!resp) return {};
    return {resp->status, resp->ReadBody().value_or(""), resp->header};
  }

  std::vector<Seen> Taken() {
    std::lock_guard lock(mu_);
    // Leaves the record empty, so that each case of a loop sees only its own requests.
    return std::exchange(seen_, {});
  }

  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  // Declared after mu_ and seen_ because its handler uses both from the moment it starts.
  // Destruction runs backwards: front_ stops before proxy_ goes, and this server before the record
  // and its mutex.
  Served upstream_;
  std::unique_ptr<NodeProxy> proxy_;
  std::unique_ptr<Served> front_;
  http::Client client_;
};

// The node claims to be "other" in the body and in both identity headers; all three must come out
// as the node's real id.
TEST_F(NodeProxyTest, AClaimNamesTheNodeAndCarriesNoCredentialOfTheNode) {
  Start({.salverin = upstream_.URL()});
  auto a = Send("POST", "/salverin/v1/tasks/claim", R"({"x":1,"worker_id":"other"})",
                {{"Authorization", "Bearer node-secret"},
                 {"Cookie", "kavrin_session=abc"},
                 {"X-Worker-ID", "other"},
                 {"X-Salverin-On-Behalf-Of", "other"},
                 {"X-Forwarded-For", "10.0.0.9"},
                 {"Accept", "application/json"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(a.header.Get("X-Upstream"), "yes");
  auto seen = Taken();
  ASSERT_EQ(seen.size(), 1u);
  // The re-encoded members are sorted, so "worker_id" now precedes "x". The body grows from 27 to
  // 34 bytes, which is why both the length field and the header are checked against it.
  const std::string want = R"({"worker_id":"aabbccddeeff","x":1})";
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/salverin/v1/tasks/claim");
  EXPECT_EQ(seen[0].body, want);
  EXPECT_EQ(seen[0].content_length, static_cast<int64_t>(want.size()));
  EXPECT_EQ(seen[0].header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  // Comparing all values, not just the first, also catches the node's own header being passed
  // along beside the proxy's.
  EXPECT_EQ(seen[0].header.Values("X-Worker-ID"), std::vector<std::string>{"aabbccddeeff"});
  EXPECT_EQ(seen[0].header.Values("X-Salverin-On-Behalf-Of"),
            std::vector<std::string>{"aabbccddeeff"});
  for (const char* gone : {"Authorization", "Cookie", "X-Forwarded-For"}) {
    EXPECT_FALSE(seen[0].header.Has(gone)) << gone;
  }
}

TEST_F(NodeProxyTest, OnlyTheWorkerProtocolIsForwarded) {
  Start({.salverin = upstream_.URL()});
  struct Case {
    std::string method, path;
    std::string forwarded_to;  // empty: refused with 404
  };
  // Refused paths fail at different points of Classify. "a%2Fb" decodes to "a/b" and gives four
  // segments instead of three; "tasks//heartbeat" has an empty middle segment; "%2E%2E" becomes
  // "..", which does not start with a letter or digit; "t1%3Fx=1" and "t%201" hold characters
  // outside the allowed set; 129 letters are one over the limit.
  const std::vector<Case> cases = {
      {"POST", "/salverin/v1/workers/other/heartbeat",
       "/salverin/v1/workers/aabbccddeeff/heartbeat"},
      {"POST", "/salverin/v1/workers/aabbccddeeff/heartbeat",
       "/salverin/v1/workers/aabbccddeeff/heartbeat"},
      {"POST", "/salverin/v1/tasks/t1/heartbeat", "/salverin/v1/tasks/t1/heartbeat"},
      {"POST", "/salverin/v1/tasks/t1/progress", "/salverin/v1/tasks/t1/progress"},
      {"POST", "/salverin/v1/tasks/t1/logs", "/salverin/v1/tasks/t1/logs"},
      {"POST", "/salverin/v1/tasks/t1/complete", "/salverin/v1/tasks/t1/complete"},
      {"POST", "/salverin/v1/tasks/t1/entries", "/salverin/v1/tasks/t1/entries"},
      {"POST", "/salverin/v1/tasks/t1/outputs", "/salverin/v1/tasks/t1/outputs"},
      {"POST", "/salverin/v1/tasks/t1/release", "/salverin/v1/tasks/t1/release"},
      {"GET", "/salverin/v1/workers", ""},
      {"GET", "/salverin/v1/tasks/claim", ""},
      {"PUT", "/salverin/v1/tasks/claim", ""},
      {"GET", "/salverin/v1/tasks/t1/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/a/b/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/a%2Fb/heartbeat", ""},
      {"POST", "/salverin/v1/tasks//heartbeat", ""},
      {"POST", "/salverin/v1/tasks/%2E%2E/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/t1%3Fx=1/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/t%201/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/" + std::string(129, 'a') + "/heartbeat", ""},
      {"POST", "/salverin/v1/tasks/t1/cancel", ""},
      {"POST", "/salverin/v1/workers/w1/enable", ""},
      {"POST", "/salverin/v1/join-keys", ""},
      {"POST", "/salverin/v1/certificates/renew", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a =
        Send(c.method, c.path, c.method == "POST" ? R"({"a":1})" : "", {{"X-Worker-ID", "other"}});
    auto seen = Taken();
    if (c.forwarded_to.empty()) {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, "404 page not found\n");
      // A 404 alone would not show that the coordinator was left out of it; the empty record does.
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.forwarded_to);
    // Only claims are rewritten, so reports and heartbeats must arrive with their bytes unchanged.
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header.Values("X-Worker-ID"), std::vector<std::string>{"aabbccddeeff"});
  }
}

TEST_F(NodeProxyTest, Refusals) {
  struct Case {
    std::string name;
    NodeProxyOptions opts;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string off = "converting is off on this server";
  // The oversized claim is 1048584 bytes, eight over the cap; cutting it loses the closing quote
  // and brace, so it fails as invalid JSON with 400, not 413. The address "::" is not empty, so it
  // passes the first check in Serve, but yields no target and gets 503 after the claim was
  // rewritten. The 502 case relies on nothing listening on loopback port 1.
  std::vector<Case> cases = {
      {"farm off", {.salverin = "", .unavailable = off}, R"({})", 503, off + "\n"},
      {"claim not an object", {.salverin = upstream_.URL()}, "[1]", 400, "invalid claim body\n"},
      {"claim not JSON", {.salverin = upstream_.URL()}, "{", 400, "invalid claim body\n"},
      {"claim over 1 MiB",
       {.salverin = upstream_.URL()},
       R"({"x":")" + std::string(1 << 20, 'a') + R"("})",
       400,
       "invalid claim body\n"},
      {"coordinator address unusable",
       {.salverin = "::"},
       R"({})",
       503,
       "converting isn't reachable\n"},
      {"coordinator gone", {.salverin = "http://127.0.0.1:1"}, R"({})", 502, "502 Bad Gateway\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.opts);
    auto a = Send("POST", "/salverin/v1/tasks/claim", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_TRUE(Taken().empty());
  }
}

TEST_F(NodeProxyTest, CallsAreSignedWithTheServersCredential) {
  auto ca = credential::credtest::TestAuthority::Make();
  // Without a test authority there is nothing to sign with, so the test is skipped rather than
  // failed.
  if (!ca) GTEST_SKIP() << ca.error().Message();
  auto admin = (*ca)->NewMember("/OU=admin/CN=kavrin");
  ASSERT_TRUE(admin.has_value()) << admin.error().Message();
  Start({.salverin = upstream_.URL(),
         .credential = std::make_shared<const credential::Holder>(admin->cred)});
  const std::string body = R"({"percent":50})";
  // The forged Authorization header is not among the forwarded ones, so the token found upstream
  // can only come from the proxy's transport.
  ASSERT_EQ(
      Send("POST", "/salverin/v1/tasks/t1/progress", body, {{"Authorization", "Salverin forged"}})
          .status,
      200);
  auto seen = Taken();
  ASSERT_EQ(seen.size(), 1u);
  auto token = credential::FromHeader(seen[0].header.Get("Authorization"));
  ASSERT_TRUE(token.has_value());
  auto pool = credential::Pool((*ca)->CAPEM());
  ASSERT_TRUE(pool.has_value());
  // The token is checked against the method, path, query and body, using the path the coordinator
  // saw. A progress report is not rewritten, so the body sent is also the body signed.
  auto who = credential::VerifyToken(
      *token, *pool, {.method = "POST", .path = seen[0].path, .raw_query = "", .body = body},
      base::Now());
  ASSERT_TRUE(who.has_value()) << who.error().Message();
  // Role and name come from the OU and CN of the certificate made above: the signer is the server,
  // and the node appears only in the on-behalf-of header.
  EXPECT_EQ(who->identity.role, "admin");
  EXPECT_EQ(who->identity.name, "kavrin");
  EXPECT_EQ(seen[0].header.Get("X-Salverin-On-Behalf-Of"), "aabbccddeeff");
}

}  // namespace
}  // namespace kavrin::handler
