// Test support for the coordinator's routes: members with credentials of their own, a server
// on loopback, signed requests and event streams read frame by frame.
//
//   class MyRoutesTest : public handler::testing::RoutesTest {
//     void SetUp() override {
//       RoutesTest::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       Services svc;
//       svc.credentials = creds_;
//       ...
//       Serve(std::move(svc));
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "media/credential/token.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/store/testing.h"

namespace salverin::api::handler::testing {

// A farm member: its key and the certificate the authority issued it (DER and PEM).
struct Member {
  media::credential::Key key;
  std::string cert_der;
  std::string cert_pem;
};

// A whole answer; Code and Message read the error envelope ("" when there is none).
struct Reply {
  int status = 0;
  base::http::Header header;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Code() const { return Error("code"); }
  std::string Message() const { return Error("message"); }

 private:
  std::string Error(const char* key) const {
    nlohmann::json j = Json();
    return j.is_object() && j.contains("error") ? j["error"].value(key, "") : "";
  }
};

// One frame of an event stream: its id line ("" when none) and its data (null at the end).
struct Frame {
  std::string id;
  nlohmann::json data;
};

// An open event stream, read block by block (a block ends with an empty line).
class EventStream {
 public:
  EventStream(base::http::Response resp, base::CancelFunc cancel)
      : resp_(std::move(resp)), cancel_(std::move(cancel)) {}
  ~EventStream() { cancel_(); }
  const base::http::Response& Response() const { return resp_; }
  int Status() const { return resp_.status; }

  // The next block without its final empty line; empty when the stream ended.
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

  // The next frame, keep-alive comments skipped. Its data is one "data: " line.
  testing::Frame Frame() {
    for (;;) {
      std::string block = Next();
      if (block.empty()) return {};
      if (block.starts_with(":")) continue;
      std::string id;
      if (block.starts_with("id: ")) {
        size_t nl = block.find('\n');
        id = block.substr(4, nl - 4);
        block.erase(0, nl == std::string::npos ? block.size() : nl + 1);
      }
      EXPECT_TRUE(block.starts_with("data: ")) << block;
      EXPECT_EQ(block.find('\n'), std::string::npos) << block;
      return {id, nlohmann::json::parse(block.substr(std::min<size_t>(6, block.size())), nullptr,
                                        false)};
    }
  }

 private:
  base::http::Response resp_;
  base::CancelFunc cancel_;
  std::string buf_;
};

// A module that serves the rows as they stand: stand-ins for routes whose services a fixture
// leaves out, or rows a test adds to the table.
class RowsModule : public Module {
 public:
  explicit RowsModule(std::vector<Route> rows) : rows_(std::move(rows)) {}
  std::vector<Route> Routes() override { return rows_; }

 private:
  std::vector<Route> rows_;
};

// A handler that answers 200 with the health route's body.
inline base::http::Handler Healthy() {
  return [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"status\":\"ok\"}\n");
  };
}

// The handler the modules serve method path with; null when none serves it.
inline base::http::Handler HandlerOf(const std::vector<std::unique_ptr<Module>>& modules,
                                     std::string_view method, std::string_view path) {
  for (const auto& m : modules) {
    for (Route& rt : m->Routes()) {
      if (rt.method == method && rt.path == path && rt.handle) return rt.handle;
    }
  }
  return nullptr;
}

// A coordinator database on both engines, a credential service over it with one member per
// entry of Members(), and a server started by Serve on a loopback port.
class RoutesTest : public store::testing::EngineTest {
 protected:
  // label, role, name
  using MemberSpec = std::tuple<std::string, std::string, std::string>;
  static std::vector<MemberSpec> DefaultMembers() {
    return {{"w1", "worker", "w1"},
            {"client kavrin", "client", "kavrin"},
            {"client other", "client", "other"},
            {"admin", "admin", "root"}};
  }

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    creds_ = std::make_shared<identity::CredentialService>(
        identity::Repositories{S().authority, store::NewJoinKeyStore(Database().pool),
                               store::NewCertificateStore(Database().pool), S().clients});
    ASSERT_TRUE(creds_->Init(Ctx()));
    for (const auto& [label, role, name] : Members()) {
      Member m{*media::credential::NewKey(), "", ""};
      auto issued = creds_->IssueDirect(Ctx(), *media::credential::CSR(m.key, name), role, name);
      ASSERT_TRUE(issued) << issued.error().Message();
      m.cert_der = media::credential::ParseCert(issued->cert_pem)->Der();
      m.cert_pem = issued->cert_pem;
      members_[label] = std::move(m);
    }
  }

  void TearDown() override {
    StopServer();
    EngineTest::TearDown();
  }

  // Stops the server Serve started (TearDown does it too), for a fixture whose services must go
  // after the server and before the database.
  void StopServer() {
    if (done_.valid()) {
      cancel_();
      EXPECT_TRUE(done_.get());
    }
    server_.reset();
  }

  // The members issued at set-up; a fixture may name others.
  virtual std::vector<MemberSpec> Members() const { return DefaultMembers(); }

  // Starts the server over svc on a loopback port; opts holds what the test shortens on it. The
  // members' credential service identifies the callers unless svc names another.
  void Serve(Services svc, Options opts = {}) {
    if (!svc.credentials) svc.credentials = creds_;
    auto s = Server::New(std::move(svc), serve_config_, opts);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    base_ = "http://" + (*l)->Addr();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async,
                       [this, ctx = ctx] { return server_->Serve(ctx, *listener_); });
  }

  // The member labelled as, as a holder of its credential for a client of the API.
  std::shared_ptr<const media::credential::Holder> Holder(const std::string& as) {
    const Member& m = members_.at(as);
    auto ca = creds_->Authority();
    EXPECT_TRUE(ca) << ca.error().Message();
    auto cred = media::credential::Credential::New(ca ? ca->ca_pem : "", m.cert_pem, m.key);
    EXPECT_TRUE(cred) << cred.error().Message();
    return std::make_shared<const media::credential::Holder>(cred.value_or(nullptr));
  }

  // A request to the API path target, signed by the member labelled as ("anonymous": unsigned).
  base::http::Request Signed(const std::string& method, const std::string& target,
                             const std::string& as, const std::string& body = "") {
    base::http::Request req;
    req.method = method;
    req.url = *base::http::ParseURL(base_ + kPrefix + target);
    if (!body.empty()) {
      req.body = std::make_unique<base::http::StringReader>(body);
      req.content_length = static_cast<int64_t>(body.size());
      req.header.Set("Content-Type", "application/json");
    }
    if (as != "anonymous") {
      const Member& m = members_.at(as);
      auto tok = media::credential::SignToken(
          m.key, m.cert_der, {method, req.url.path, req.url.raw_query, body}, base::Now());
      EXPECT_TRUE(tok) << tok.error().Message();
      req.header.Set("Authorization", "Salverin " + tok.value_or(""));
    }
    return req;
  }

  Reply Send(const std::string& method, const std::string& target, const std::string& body,
             const std::string& as) {
    base::http::Request req = Signed(method, target, as, body);
    return Fetch(req);
  }

  // Sends a request made by Signed (and given more headers) and reads the whole reply.
  Reply Fetch(base::http::Request& req) {
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    auto b = resp->ReadBody();
    return {resp->status, resp->header, b ? *b : ""};
  }

  // Opens an event stream; a refusal's status is in Status() and its body is not read.
  std::unique_ptr<EventStream> Open(const std::string& target,
                                    const std::string& as = "client kavrin") {
    base::http::Request req = Signed("GET", target, as);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto resp = client_.Do(ctx, req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) {
      cancel();
      return nullptr;
    }
    return std::make_unique<EventStream>(std::move(*resp), cancel);
  }

  // The configuration Serve hands the server (a fixture may set its media root first).
  config::Config serve_config_;
  std::map<std::string, Member> members_;
  std::shared_ptr<identity::CredentialService> creds_;
  std::unique_ptr<Server> server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
  base::http::Client client_;
};

}  // namespace salverin::api::handler::testing
