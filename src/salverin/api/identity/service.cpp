/*
 * Holds the certificate authority in memory and uses it, with the stores, to issue, renew and
 * check certificates. Init has to succeed first; until then the operations that need the authority
 * return ErrNoAuthority. Join, Renew and IssueDirect each issue a certificate and pass it to
 * Record, and Identify accepts only certificates it finds recorded. For a renewal, Record notes
 * the predecessor's serial, and Identify, through FirstUse, sets the predecessor's end once the
 * new certificate is used. mu_ guards the authority pointer and the settled serials, and is not
 * held during store calls.
 */
#include "salverin/api/identity/service.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace salverin::api::identity {

namespace cred = media::credential;

// nlohmann::json finds this function by argument-dependent lookup, so it must stay in the
// namespace of IssuedCredential.
void to_json(nlohmann::json& j, const IssuedCredential& i) {
  j = nlohmann::json{{"cert_pem", i.cert_pem}, {"ca_pem", i.ca_pem},
                     {"role", i.role},         {"name", i.name},
                     {"serial", i.serial},     {"expires_at", base::FormatRFC3339(i.expires_at)}};
}

namespace {

// "<sentinel>: <cause>", which is the sentinel and still wraps the cause.
base::Error Refused(const base::Sentinel& s, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", s.Text(), cause.Message()),
                     base::Join({s.ToError(), cause}));
}

}  // namespace

// The revocation instant itself counts as revoked, so one stamped with the current time works at
// once. One set for later, as FirstUse does, leaves the certificate valid until then.
bool RevokedAt(const store::Certificate& c, base::Time now) {
  return c.revoked_at && *c.revoked_at <= now;
}

base::Result<std::string> TokenPublicKey(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return base::Error("token is malformed");
  auto header = base::Base64Decode(token.substr(0, dot), base::Base64::kRawURL);
  if (!header) return base::Error("token is malformed");
  // With exceptions turned off, bad JSON gives a discarded value, which is_object below rejects.
  // The tests that follow run from the outside in, so that the first x5c entry is read only when
  // it exists and is a string.
  auto j = nlohmann::json::parse(*header, nullptr, false);
  if (!j.is_object() || !j.contains("x5c") || !j["x5c"].is_array() || j["x5c"].empty() ||
      !j["x5c"][0].is_string()) {
    return base::Error("token is malformed");
  }
  // The header is unpadded URL-safe base64, but the certificates inside x5c use the standard
  // alphabet, hence the two different decoders.
  auto der = base::Base64Decode(j["x5c"][0].get<std::string>(), base::Base64::kStd);
  if (!der) return base::Error("token is malformed");
  auto cert = cred::ParseCertDER(*der);
  if (!cert) return cert.error();
  // The key is borrowed from the certificate: it must not be freed, and cert has to outlive its
  // use.
  EVP_PKEY* key = X509_get0_pubkey(cert->Native());
  if (key == nullptr) return base::Error("token is malformed");
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied and then
  // released with OPENSSL_free. Renew compares these bytes with those of a request's key, so both
  // sides must keep the same encoding.
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return base::Error("token is malformed");
  std::string pub(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return pub;
}

CredentialService::CredentialService(Repositories repos, std::function<base::Time()> clock,
                                     size_t replay_capacity)
    : repos_(std::move(repos)), clock_(std::move(clock)), seen_(replay_capacity) {}

// Copies the pointer under the lock, so that callers can sign or verify without holding mu_.
AuthorityPtr CredentialService::Loaded() const {
  std::lock_guard lock(mu_);
  return authority_;
}

base::Status CredentialService::Init(const base::Context& ctx) {
  // Loading runs before the lock is taken, and a failure leaves authority_ as it was.
  auto a = Authority::Load(ctx, *repos_.authority, clock_());
  if (!a) return base::Wrap(a.error(), "load authority");
  std::lock_guard lock(mu_);
  authority_ = std::move(*a);
  return base::Ok();
}

base::Result<CredentialService::AuthorityInfo> CredentialService::Authority() const {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  return AuthorityInfo{a->CAPEM(), a->Hash()};
}

base::Result<ServerCertificate> CredentialService::IssueServer(
    const std::vector<std::string>& names) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  return a->IssueServer(names, clock_());
}

base::Result<std::string> CredentialService::Sign(std::string_view payload) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  return a->SignGrant(payload);
}

base::Result<Caller> CredentialService::Identify(const base::Context& ctx, std::string_view token,
                                                 const cred::Call& call) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  // One reading of the clock serves every check below, so expiry, revocation, replay and grace are
  // judged at the same instant.
  base::Time now = clock_();
  auto verified = cred::VerifyToken(token, a->Pool(), call, now);
  if (!verified) return Refused(ErrUnauthenticated, verified.error());
  const cred::Identity& id = verified->identity;
  auto rec = repos_.certificates->Get(ctx, id.serial);
  if (!rec) return rec.error();
  // A valid signature is not enough: the serial must be on record with the same role and name.
  // This also turns away a certificate that was signed but never recorded, such as that of a join
  // which lost the race for its single-use key.
  if (!*rec || (*rec)->role != id.role || (*rec)->name != id.name) {
    return Refused(ErrUnauthenticated,
                   base::Errorf("certificate {} was not issued here", id.serial));
  }
  if (RevokedAt(**rec, now)) {
    return Refused(ErrUnauthenticated, base::Errorf("certificate {} was revoked", id.serial));
  }
  // Each token is taken once, until it could no longer pass anyway.
  // Each certificate has its share of the cache, so one credential cannot crowd out the rest.
  if (auto st = seen_.Admit(verified->jti, verified->expires + cred::kClockSkew, now, id.serial);
      !st) {
    // Only a reused token is the caller's failure to authenticate. A full cache or a spent share
    // passes through unwrapped, so that it can be told apart.
    if (base::Is(st.error(), cred::ErrTokenReused)) {
      return Refused(ErrUnauthenticated, st.error());
    }
    return st.error();
  }
  // Placed after the replay check, so a refused token cannot start the predecessor's grace.
  if (auto st = FirstUse(ctx, **rec, now); !st) return st.error();
  // TokenPublicKey checks nothing about the token itself, so it may run only on one that
  // VerifyToken has accepted, as here.
  auto pub = TokenPublicKey(token);
  if (!pub) return Refused(ErrUnauthenticated, pub.error());
  return Caller{id, std::move(*pub)};
}

base::Status CredentialService::FirstUse(const base::Context& ctx, const store::Certificate& rec,
                                         base::Time now) {
  // Certificates from Join and IssueDirect have no predecessor and stop here. For a renewed one
  // first used on Monday at 10:00, the old certificate ends on Tuesday at 10:00.
  if (rec.renewed_from.empty()) return base::Ok();
  {
    // The lock is dropped before the store call, so two requests may both get past this test. That
    // does no harm: the revocation set first is kept, and inserting a serial twice changes
    // nothing.
    std::lock_guard lock(mu_);
    if (settled_.contains(rec.serial)) return base::Ok();
  }
  // Revoked from then on; an earlier revocation (a first use before a restart) is kept.
  auto st = repos_.certificates->Revoke(ctx, rec.renewed_from, now + kRenewalGrace);
  // A predecessor that is no longer on record has nothing left to end and counts as settled. On
  // any other failure the serial is not inserted, so the next use tries again.
  if (!st && !base::Is(st.error(), store::ErrCertificateNotFound)) return st;
  std::lock_guard lock(mu_);
  settled_.insert(rec.serial);
  return base::Ok();
}

base::Result<NewKey> CredentialService::NewJoinKey(const base::Context& ctx, std::string_view role,
                                                   std::string_view name,
                                                   std::string_view created_by, bool once) {
  Kind kind{std::string(role), std::string(name)};
  // Create runs the same check, but its error would lack ErrInvalidJoinRequest; checking here adds
  // it.
  if (auto st = kind.Check(); !st) return Refused(ErrInvalidJoinRequest, st.error());
  if (role == cred::kRoleClient) {
    auto c = repos_.clients->Get(ctx, name);
    if (!c) {
      if (base::Is(c.error(), store::ErrClientNotFound)) {
        return Refused(ErrInvalidClient,
                       base::Errorf("no client is registered as {}", base::Quote(name)));
      }
      return c.error();
    }
  }
  return Create(ctx, *repos_.join_keys, kind, once, created_by, clock_());
}

base::Result<std::vector<store::JoinKey>> CredentialService::JoinKeys(const base::Context& ctx) {
  return repos_.join_keys->List(ctx, clock_());
}

base::Status CredentialService::DeleteJoinKey(const base::Context& ctx, std::string_view id) {
  return repos_.join_keys->Delete(ctx, id);
}

base::Result<IssuedCredential> CredentialService::Join(const base::Context& ctx,
                                                       std::string_view token,
                                                       std::string_view csr_pem,
                                                       std::string_view worker_id,
                                                       std::string_view /*hostname*/) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  base::Time now = clock_();
  auto key = Check(ctx, *repos_.join_keys, token, now);
  if (!key) return key.error();
  std::string name = key->name;
  // Admin and client keys carry the name they were made for, and worker_id is ignored for them.
  if (key->kind == cred::kRoleWorker) {
    if (!ValidName(worker_id)) {
      return Refused(ErrInvalidJoinRequest, base::Error("a worker joins with its worker id"));
    }
    name = std::string(worker_id);
  }
  auto issued = a->Issue(csr_pem, key->kind, name, now);
  if (!issued) return Refused(ErrInvalidJoinRequest, issued.error());
  // Only now is the key spent: a bad request leaves a single-use key usable.
  if (auto st = Use(ctx, *repos_.join_keys, *key, now); !st) return st.error();
  return Record(ctx, *issued, key->kind, name, key->id);
}

base::Result<IssuedCredential> CredentialService::Renew(const base::Context& ctx,
                                                        std::string_view csr_pem,
                                                        const Caller& caller) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  auto pub = RequestPublicKey(csr_pem);
  if (!pub) return Refused(ErrInvalidJoinRequest, pub.error());
  // caller.public_key comes from Identify, which read it from the certificate in the caller's
  // token.
  if (*pub == caller.public_key) {
    return Refused(ErrInvalidJoinRequest, base::Error("the new certificate needs a new key"));
  }
  auto rec = repos_.certificates->Get(ctx, caller.identity.serial);
  if (!rec) return rec.error();
  // The new record inherits the join key's id, so a chain of renewals still shows which key first
  // admitted the member.
  std::string join_key = *rec ? (*rec)->join_key : "";
  // Role and name come from the identified caller, so a renewal cannot change either.
  auto issued = a->Issue(csr_pem, caller.identity.role, caller.identity.name, clock_());
  if (!issued) return Refused(ErrInvalidJoinRequest, issued.error());
  return Record(ctx, *issued, caller.identity.role, caller.identity.name, join_key,
                caller.identity.serial);
}

base::Result<IssuedCredential> CredentialService::IssueDirect(const base::Context& ctx,
                                                              std::string_view csr_pem,
                                                              std::string_view role,
                                                              std::string_view name) {
  AuthorityPtr a = Loaded();
  if (!a) return ErrNoAuthority;
  auto issued = a->Issue(csr_pem, role, name, clock_());
  if (!issued) return Refused(ErrInvalidJoinRequest, issued.error());
  // The empty join key marks a certificate issued without one, and with no predecessor given
  // FirstUse has nothing to do.
  return Record(ctx, *issued, role, name, "");
}

base::Result<IssuedCredential> CredentialService::Record(
    const base::Context& ctx, const Issued& issued, std::string_view role, std::string_view name,
    std::string_view join_key, std::string_view renewed_from) {
  store::Certificate c{issued.serial,         std::string(role),        std::string(name),
                       std::string(join_key), issued.issued_at,         issued.expires_at,
                       std::nullopt,          std::string(renewed_from)};
  // The certificate is returned only once it is stored, since Identify would refuse it without its
  // record.
  if (auto st = repos_.certificates->Record(ctx, c); !st) return st.error();
  AuthorityPtr a = Loaded();
  return IssuedCredential{issued.cert_pem,   a ? a->CAPEM() : "", std::string(role),
                          std::string(name), issued.serial,       issued.expires_at};
}

base::Result<std::vector<store::Certificate>> CredentialService::Certificates(
    const base::Context& ctx) {
  return repos_.certificates->List(ctx, clock_());
}

base::Status CredentialService::Revoke(const base::Context& ctx, std::string_view serial) {
  return repos_.certificates->Revoke(ctx, serial, clock_());
}

base::Status CredentialService::RevokeHolder(const base::Context& ctx, std::string_view role,
                                             std::string_view name) {
  return repos_.certificates->RevokeHolder(ctx, role, name, clock_());
}

base::Result<bool> CredentialService::Holds(const base::Context& ctx, std::string_view role,
                                            std::string_view name) {
  base::Time now = clock_();
  auto list = repos_.certificates->List(ctx, now);
  if (!list) return list.error();
  for (const auto& c : *list) {
    // Only revocation is tested here; leaving out expired certificates is up to List, which gets
    // the same now. A predecessor still in its grace counts as held.
    if (c.role == role && c.name == name && !RevokedAt(c, now)) return true;
  }
  return false;
}

base::Result<store::JoinKey> CredentialService::AdminKey(const base::Context& ctx,
                                                         std::string_view token) {
  // A bad token gives ErrInvalidKey before its kind is looked at. The key stays unspent until
  // UseKey, which can still fail if the key was spent in between.
  auto key = Check(ctx, *repos_.join_keys, token, clock_());
  if (!key) return key.error();
  if (key->kind != cred::kRoleAdmin) return ErrNotAdminKey;
  return key;
}

base::Status CredentialService::UseKey(const base::Context& ctx, const store::JoinKey& key) {
  return Use(ctx, *repos_.join_keys, key, clock_());
}

}  // namespace salverin::api::identity
