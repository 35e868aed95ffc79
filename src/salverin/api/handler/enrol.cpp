// The enrolment, certificate and join-key routes: a member joins with a join key and a
// certificate request, renews its certificate with the current one, and an administrator
// manages join keys and certificates.
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/net/net.h"
#include "salverin/api/handler/enrol_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// At most this many join attempts a minute from one peer address.
constexpr size_t kJoinsPerMinute = 10;
// Joins and renewals carry a certificate request and little else.
constexpr int64_t kEnrolBodyCap = 64 << 10;

// Reads the body as one JSON object; false after answering 400 with the decoder's text (or
// 413 for a body past the route's cap).
bool DecodeObject(http::ResponseWriter& w, http::Request& r, nlohmann::json& out) {
  auto body = http::ReadAll(*r.body);
  if (!body) {
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
    } else {
      EncodeError(w, 400, "INVALID_REQUEST", body.error().Message());
    }
    return false;
  }
  // Parsing without exceptions gives a discarded value for malformed text, so broken JSON and a
  // valid array or number get the same 400.
  out = nlohmann::json::parse(*body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    EncodeError(w, 400, "INVALID_REQUEST", "the body must be one JSON object");
    return false;
  }
  return true;
}

// Takes pairs of a member name and a pointer to fill, and reads them from left to right. The first
// one that throws ends the reading with a 400, so fields before it may already be filled; callers
// must return on false and not use any of them.
template <typename... Fields>
bool ReadFields(http::ResponseWriter& w, const nlohmann::json& j, Fields&&... fields) {
  try {
    (base::ReadMember(j, fields.first, *fields.second), ...);
  } catch (const nlohmann::json::exception& e) {
    EncodeError(w, 400, "INVALID_REQUEST", e.what());
    return false;
  }
  return true;
}

std::string PeerHost(const http::Request& r) {
  auto hp = base::net::SplitHostPort(r.remote_addr);
  return hp ? hp->first : r.remote_addr;
}

void NoContent(http::ResponseWriter& w) {
  w.Headers().Set("Content-Length", "0");
  w.WriteHeader(204);
}

// The services are fixed at construction; the record of join attempts is the only state that
// changes here, and so the only part behind a lock.
class EnrolModule final : public Module {
 public:
  explicit EnrolModule(EnrolDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = EnrolModule;
    using C = RouteClass;
    std::vector<Route> t;
    // Fetching the authority and joining are public because a new member has no certificate yet;
    // renewal needs one. The body cap on those two member requests is 64 << 10, or 65,536 bytes.
    AddRows<M>(
        t, this, deps_.credentials != nullptr,
        {{"GET", "/ca", C::kPublic, 0, &M::HandleGetCA},
         {"POST", "/join", C::kPublic, kEnrolBodyCap, &M::HandleJoin},
         {"POST", "/certificates/renew", C::kMember, kEnrolBodyCap, &M::HandleRenewCertificate},
         {"GET", "/join-keys", C::kAdmin, 0, &M::HandleListJoinKeys},
         {"POST", "/join-keys", C::kAdmin, 0, &M::HandleCreateJoinKey},
         {"DELETE", "/join-keys/{id}", C::kAdmin, 0, &M::HandleDeleteJoinKey},
         {"GET", "/certificates", C::kAdmin, 0, &M::HandleListCertificates},
         {"DELETE", "/certificates/{serial}", C::kAdmin, 0, &M::HandleRevokeCertificate}});
    return t;
  }

 private:
  void HandleGetCA(http::ResponseWriter& w, http::Request& r);
  void HandleJoin(http::ResponseWriter& w, http::Request& r);
  void HandleRenewCertificate(http::ResponseWriter& w, http::Request& r);
  void HandleCreateJoinKey(http::ResponseWriter& w, http::Request& r);
  void HandleListJoinKeys(http::ResponseWriter& w, http::Request& r);
  void HandleDeleteJoinKey(http::ResponseWriter& w, http::Request& r);
  void HandleListCertificates(http::ResponseWriter& w, http::Request& r);
  void HandleRevokeCertificate(http::ResponseWriter& w, http::Request& r);
  // Whether the peer may make another join attempt now (at most kJoinsPerMinute a minute).
  bool AdmitJoin(const std::string& peer);
  // The scheme and host this request was sent to, as a member should reach it.
  std::string ServerAddress(const http::Request& r) const;

  std::mutex join_mu_;
  std::map<std::string, std::vector<base::Time>> join_attempts_;  // guarded by join_mu_

  const EnrolDeps deps_;
};

}  // namespace

// A sliding window of one minute per peer. Ten attempts at seconds 0 to 9 fill it, and one at
// second 30 is refused. At second 60 the first is a full minute old and is dropped, so the next
// attempt is admitted. Refused attempts are not recorded, so retrying does not lengthen the wait.
bool EnrolModule::AdmitJoin(const std::string& peer) {
  base::Time t = deps_.clock();
  std::lock_guard lock(join_mu_);
  // Forget peers whose attempts are all over a minute old.
  for (auto it = join_attempts_.begin(); it != join_attempts_.end();) {
    std::erase_if(it->second, [&](base::Time at) { return t - at >= std::chrono::minutes(1); });
    // The current peer's entry stays even when empty, as it is used again just below.
    it = it->second.empty() && it->first != peer ? join_attempts_.erase(it) : std::next(it);
  }
  auto& attempts = join_attempts_[peer];
  if (attempts.size() >= kJoinsPerMinute) return false;
  attempts.push_back(t);
  return true;
}

std::string EnrolModule::ServerAddress(const http::Request& r) const {
  // Compared as exact text against the peer's host, so an entry with a port or an address range
  // would not match.
  bool trusted = std::find(deps_.trusted_proxies.begin(), deps_.trusted_proxies.end(),
                           PeerHost(r)) != deps_.trusted_proxies.end();
  std::string scheme = r.tls != nullptr ? "https" : "http";
  std::string host = r.host.empty() ? r.url.host : r.host;
  if (trusted) {
    std::string proto = r.header.Get("X-Forwarded-Proto");
    // Only these two exact values are taken; anything else, such as a list, leaves the scheme of
    // the connection itself.
    if (proto == "https" || proto == "http") scheme = proto;
    if (std::string fwd = r.header.Get("X-Forwarded-Host"); !fwd.empty()) host = fwd;
  }
  return scheme + "://" + host;
}

void EnrolModule::HandleGetCA(http::ResponseWriter& w, http::Request& /*r*/) {
  auto ca = deps_.credentials->Authority();
  if (!ca) return EncodeCredentialError(w, ca.error());
  Encode(w, 200, nlohmann::json{{"ca_pem", ca->ca_pem}, {"ca_hash", ca->ca_hash}});
}

void EnrolModule::HandleJoin(http::ResponseWriter& w, http::Request& r) {
  // Comes before the body is read, so malformed requests and refused tokens use up attempts just
  // as successful joins do.
  if (!AdmitJoin(PeerHost(r))) {
    // 60 seconds is the length of the window, so it is the longest the oldest attempt can take to
    // expire.
    w.Headers().Set("Retry-After", "60");
    return EncodeError(w, 429, "TOO_MANY_REQUESTS", "too many join attempts; try again later");
  }
  nlohmann::json body;
  if (!DecodeObject(w, r, body)) return;
  // The request proves itself by the token; the worker id and hostname are what the member says
  // about itself, and Join receives them as such.
  std::string token, csr, worker_id, hostname;
  if (!ReadFields(w, body, std::pair{"token", &token}, std::pair{"csr", &csr},
                  std::pair{"worker_id", &worker_id}, std::pair{"hostname", &hostname})) {
    return;
  }
  auto issued = deps_.credentials->Join(r.Ctx(), token, csr, worker_id, hostname);
  if (!issued) {
    // Logs who asked and why it failed, but leaves the token out of the logged fields. A success
    // is logged with the role and name that were issued, not with what was requested.
    base::log::Warn(
        "join refused",
        {{"worker_id", worker_id}, {"hostname", hostname}, {"err", issued.error().Message()}});
    return EncodeCredentialError(w, issued.error());
  }
  base::log::Info("joined", {{"role", issued->role},
                             {"name", issued->name},
                             {"serial", issued->serial},
                             {"hostname", hostname}});
  Encode(w, 200, nlohmann::json(*issued));
}

void EnrolModule::HandleRenewCertificate(http::ResponseWriter& w, http::Request& r) {
  const identity::Caller* caller = CallerOf(r);
  if (!caller) {
    return EncodeError(w, 401, "UNAUTHENTICATED", "renewing needs the current certificate");
  }
  nlohmann::json body;
  if (!DecodeObject(w, r, body)) return;
  std::string csr;
  if (!ReadFields(w, body, std::pair{"csr", &csr})) return;
  // The body supplies only the new certificate request. Who is renewing comes from the caller's
  // current certificate, so a member cannot name someone else in the body.
  auto issued = deps_.credentials->Renew(r.Ctx(), csr, *caller);
  if (!issued) return EncodeCredentialError(w, issued.error());
  // Logs the new serial beside the one it replaces, so a chain of renewals can be followed.
  base::log::Info("certificate renewed", {{"role", issued->role},
                                          {"name", issued->name},
                                          {"serial", issued->serial},
                                          {"replaces", caller->identity.serial}});
  Encode(w, 200, nlohmann::json(*issued));
}

void EnrolModule::HandleCreateJoinKey(http::ResponseWriter& w, http::Request& r) {
  nlohmann::json body;
  if (!DecodeObject(w, r, body)) return;
  std::string kind, name;
  // Stays false unless the body sets it, so a key limited to one use has to be asked for.
  bool once = false;
  if (!ReadFields(w, body, std::pair{"kind", &kind}, std::pair{"name", &name},
                  std::pair{"once", &once})) {
    return;
  }
  // Fetched before the key is made, because the command needs the authority's hash. In the other
  // order, a failure here would leave behind a key whose token the administrator had not been
  // given.
  auto ca = deps_.credentials->Authority();
  if (!ca) return EncodeCredentialError(w, ca.error());
  const identity::Caller* caller = CallerOf(r);
  std::string by = caller ? caller->identity.name : "";
  auto made = deps_.credentials->NewJoinKey(r.Ctx(), kind, name, by, once);
  if (!made) return EncodeCredentialError(w, made.error());
  base::log::Info("join key created",
                  {{"id", made->key.id}, {"kind", kind}, {"name", name}, {"by", by}});
  // Starts from the key's own JSON and adds the token, which is held apart from the key, then the
  // ready-made command.
  nlohmann::json out = made->key;
  out["token"] = made->token;
  // Uses the kind stored in the new key and the address this request came in on, so an
  // administrator should create keys through an address the new member can reach too.
  out["command"] = identity::Command(made->key.kind, ServerAddress(r), made->token, ca->ca_hash);
  out["ca_hash"] = ca->ca_hash;
  Encode(w, 201, out);
}

void EnrolModule::HandleListJoinKeys(http::ResponseWriter& w, http::Request& r) {
  auto ca = deps_.credentials->Authority();
  if (!ca) return EncodeCredentialError(w, ca.error());
  auto keys = deps_.credentials->JoinKeys(r.Ctx());
  if (!keys) return EncodeCredentialError(w, keys.error());
  // An empty list is sent as null, not as [], so a reader of items must accept both forms. The
  // certificate list does the same.
  nlohmann::json items = keys->empty() ? nlohmann::json(nullptr) : nlohmann::json(*keys);
  Encode(w, 200, nlohmann::json{{"items", items}, {"ca_hash", ca->ca_hash}});
}

void EnrolModule::HandleDeleteJoinKey(http::ResponseWriter& w, http::Request& r) {
  // The outcome is tested before the 204, so an id that could not be deleted gets the credential
  // error instead.
  auto st = deps_.credentials->DeleteJoinKey(r.Ctx(), r.PathValue("id"));
  if (!st) return EncodeCredentialError(w, st.error());
  NoContent(w);
}

void EnrolModule::HandleListCertificates(http::ResponseWriter& w, http::Request& r) {
  auto certs = deps_.credentials->Certificates(r.Ctx());
  if (!certs) return EncodeCredentialError(w, certs.error());
  nlohmann::json items = certs->empty() ? nlohmann::json(nullptr) : nlohmann::json(*certs);
  Encode(w, 200, nlohmann::json{{"items", items}});
}

void EnrolModule::HandleRevokeCertificate(http::ResponseWriter& w, http::Request& r) {
  std::string serial = r.PathValue("serial");
  // The log line below is reached only when the revocation succeeded, so an entry there means the
  // certificate was in fact revoked.
  auto st = deps_.credentials->Revoke(r.Ctx(), serial);
  if (!st) return EncodeCredentialError(w, st.error());
  const identity::Caller* caller = CallerOf(r);
  base::log::Info("certificate revoked",
                  {{"serial", serial}, {"by", caller ? caller->identity.name : ""}});
  NoContent(w);
}

// Moves the services in, and returns the base type so that the class itself can stay private to
// the unnamed namespace.
std::unique_ptr<Module> EnrolRoutes(EnrolDeps deps) {
  return std::make_unique<EnrolModule>(std::move(deps));
}

}  // namespace salverin::api::handler
