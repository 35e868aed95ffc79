// For tests: a loopback stand-in of the farm coordinator that records every request, checks its
// token when given an authority, and answers through the test's function. It stops with the
// object, also when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/farmclient/records.h"
#include "media/credential/testing.h"
#include "media/credential/token.h"

namespace kavrin::farmclient::testing {

namespace http = base::http;

// One request as the stand-in coordinator received it.
struct Seen {
  std::string method;
  std::string path;  // decoded
  std::string raw_uri;
  std::string raw_query;
  std::string body;
  std::string content_type;
  std::string accept;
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
    s.accept = r.header.Get("Accept");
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
      http::WriteJSON(w, 200, nlohmann::json::object());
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

// The JSON log lines written while it lives.
class EventLog {
 public:
  EventLog() {
    base::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.push_back(nlohmann::json::parse(line, nullptr, false));
    });
  }
  ~EventLog() { base::log::SetSink({}); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // The lines with this message, in the order written.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& j : lines_) {
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// Waits up to 20 s for pred; true as soon as it holds.
template <typename F>
bool Eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Starts an event stream on w.
inline void OpenStream(http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  (void)w.Flush();
}
// Writes text on a stream and sends it now.
inline void Send(http::ResponseWriter& w, std::string_view text) {
  (void)w.Write(text);
  (void)w.Flush();
}

// Answers status with a JSON body.
inline void Reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A server certificate of the farm authority for 127.0.0.1.
inline base::Result<std::shared_ptr<const base::net::TLSConfig>> FarmServerTLS(
    credential::credtest::TestAuthority& ca) {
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

// The coordinator's credential routes over a real authority, for a Coordinator's answer
// (Coordinator::Verify with the same authority makes the renewal route see its caller):
// GET "/ca"; POST "/join" with one-time join keys, whose kind decides the role and, except for a
// worker key (the request's worker id), the name; POST "/certificates/renew" for a caller whose
// token verified, under the caller's role and name. Other paths answer 404.
class FarmRoutes {
 public:
  explicit FarmRoutes(credential::credtest::TestAuthority& ca) : ca_(ca) {}

  void AddKey(const std::string& key, const std::string& kind, const std::string& name = "") {
    std::lock_guard l(mu_);
    keys_[key] = {kind, name};
  }
  // The authority text the n-th "/ca" answer carries (1 for the first), in place of the real one.
  void ServeAuthority(int nth, std::string pem) {
    std::lock_guard l(mu_);
    served_[nth] = std::move(pem);
  }
  // The authority text put into the answers of "/join" and "/certificates/renew" from now on.
  void AnswerAuthority(std::string pem) {
    std::lock_guard l(mu_);
    answered_ = std::move(pem);
  }

  Coordinator::Answer Answer() {
    return [this](http::ResponseWriter& w, const Seen& s) { Serve(w, s); };
  }

 private:
  static void Fail(http::ResponseWriter& w, int status, std::string_view code,
                   std::string_view message) {
    http::WriteJSON(w, status, {{"error", {{"code", code}, {"message", message}}}});
  }

  void Serve(http::ResponseWriter& w, const Seen& s) {
    const std::string prefix(kAPIPrefix);
    std::string route = s.path.starts_with(prefix) ? s.path.substr(prefix.size()) : s.path;
    std::unique_lock l(mu_);
    if (s.method == "GET" && route == "/ca") {
      std::string pem = ca_.CAPEM();
      if (auto it = served_.find(++ca_calls_); it != served_.end()) pem = it->second;
      l.unlock();
      return http::WriteJSON(w, 200, {{"ca_pem", pem}, {"ca_hash", credential::Hash(pem)}});
    }
    auto body = nlohmann::json::parse(s.body, nullptr, false);
    if (s.method == "POST" && route == "/join") {
      if (!body.is_object()) return Fail(w, 400, "INVALID_REQUEST", "not a JSON object");
      auto key = keys_.find(body.value("token", ""));
      if (key == keys_.end()) {
        return Fail(w, 403, "INVALID_JOIN_KEY", "the join key is wrong, expired or cancelled");
      }
      auto [role, name] = key->second;
      if (role == credential::kRoleWorker) name = body.value("worker_id", "");
      if (name.empty()) return Fail(w, 400, "INVALID_REQUEST", "the worker id is missing");
      keys_.erase(key);
      return Issue(w, body.value("csr", ""), role, name);
    }
    if (s.method == "POST" && route == "/certificates/renew") {
      if (s.caller.empty()) {
        return Fail(w, 401, "UNAUTHENTICATED", "renewing needs the current certificate");
      }
      if (!body.is_object()) return Fail(w, 400, "INVALID_REQUEST", "not a JSON object");
      size_t slash = s.caller.find('/');
      return Issue(w, body.value("csr", ""), s.caller.substr(0, slash), s.caller.substr(slash + 1));
    }
    Fail(w, 404, "NOT_FOUND", "no such route");
  }

  // Called with mu_ held.
  void Issue(http::ResponseWriter& w, const std::string& csr, const std::string& role,
             const std::string& name) {
    auto cert = ca_.SignCSR(csr, "/OU=" + role + "/CN=" + name);
    if (!cert) return Fail(w, 400, "INVALID_REQUEST", cert.error().Message());
    auto parsed = credential::ParseCert(*cert);
    if (!parsed) return Fail(w, 500, "CREDENTIAL_FAILED", parsed.error().Message());
    auto id = credential::IdentityOf(*parsed);
    if (!id) return Fail(w, 500, "CREDENTIAL_FAILED", id.error().Message());
    http::WriteJSON(w, 200,
                    {{"cert_pem", *cert},
                     {"ca_pem", answered_.empty() ? ca_.CAPEM() : answered_},
                     {"role", id->role},
                     {"name", id->name},
                     {"serial", id->serial},
                     {"expires_at", base::FormatRFC3339(id->expires)}});
  }

  credential::credtest::TestAuthority& ca_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> keys_;  // key -> kind, name
  std::map<int, std::string> served_;
  std::string answered_;
  int ca_calls_ = 0;
};

}  // namespace kavrin::farmclient::testing
