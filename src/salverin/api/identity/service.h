// The coordinator's side of farm identity: it loads the authority at start, hands out its
// certificate, identifies every caller from the signed token of its request, creates and lists
// join keys, admits new members in exchange for a join key and a certificate request, renews,
// records and revokes certificates, and signs session grants.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/credential/credential.h"
#include "media/credential/token.h"
#include "salverin/api/identity/authority.h"
#include "salverin/api/identity/join.h"
#include "salverin/api/store/authority.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/join_keys.h"

namespace salverin::api::identity {

inline const base::Sentinel ErrNoAuthority{"Salverin's certificate authority is not loaded"};
inline const base::Sentinel ErrUnauthenticated{"unauthenticated"};
inline const base::Sentinel ErrInvalidJoinRequest{"invalid join request"};
inline const base::Sentinel ErrInvalidClient{"invalid client"};
inline const base::Sentinel ErrNotAdminKey{"that key is not an admin key"};

// How long a renewed certificate's predecessor keeps identifying its holder after the new one
// was first used.
inline constexpr auto kRenewalGrace = std::chrono::hours(24);

// An identified caller: who the certificate names, and the certificate's public key (DER) so
// that a renewal can insist on a new key.
struct Caller {
  media::credential::Identity identity;
  std::string public_key;
};

// The answer to a join or a renewal.
struct IssuedCredential {
  std::string cert_pem;
  std::string ca_pem;
  std::string role;
  std::string name;
  std::string serial;
  base::Time expires_at;
};
void to_json(nlohmann::json& j, const IssuedCredential& i);

// The one operation of a session grant signer.
class GrantSigner {
 public:
  virtual ~GrantSigner() = default;
  virtual base::Result<std::string> Sign(std::string_view payload) = 0;
};

struct Repositories {
  std::shared_ptr<store::AuthorityStore> authority;
  std::shared_ptr<store::JoinKeyStore> join_keys;
  std::shared_ptr<store::CertificateStore> certificates;
  std::shared_ptr<store::ClientStore> clients;
};

class CredentialService : public GrantSigner {
 public:
  explicit CredentialService(Repositories repos, std::function<base::Time()> clock = base::Now,
                             size_t replay_capacity = media::credential::kReplayCacheCapacity);

  // Loads the authority, making it on the first start ("load authority: ...").
  base::Status Init(const base::Context& ctx);

  struct AuthorityInfo {
    std::string ca_pem;
    std::string ca_hash;
  };
  base::Result<AuthorityInfo> Authority() const;

  // A certificate for the coordinator's own TLS listener (see Authority::IssueServer);
  // ErrNoAuthority before Init.
  base::Result<ServerCertificate> IssueServer(const std::vector<std::string>& names);

  // The authority's signature of a grant payload; ErrNoAuthority without an authority (a grant
  // is never sent out unsigned).
  base::Result<std::string> Sign(std::string_view payload) override;

  // The caller a token names for this call. Every refusal of the token wraps
  // ErrUnauthenticated; a full replay cache gives media::credential::ErrReplayCacheFull, and a
  // certificate that keeps its share of it already media::credential::ErrReplayQuota.
  base::Result<Caller> Identify(const base::Context& ctx, std::string_view token,
                                const media::credential::Call& call);

  base::Result<NewKey> NewJoinKey(const base::Context& ctx, std::string_view role,
                                  std::string_view name, std::string_view created_by, bool once);
  base::Result<std::vector<store::JoinKey>> JoinKeys(const base::Context& ctx);
  base::Status DeleteJoinKey(const base::Context& ctx, std::string_view id);

  base::Result<IssuedCredential> Join(const base::Context& ctx, std::string_view token,
                                      std::string_view csr_pem, std::string_view worker_id,
                                      std::string_view hostname);
  // A new certificate for the caller's role and name from a request with a new key; the
  // caller's certificate keeps identifying until kRenewalGrace after the new one's first use.
  base::Result<IssuedCredential> Renew(const base::Context& ctx, std::string_view csr_pem,
                                       const Caller& caller);

  base::Result<std::vector<store::Certificate>> Certificates(const base::Context& ctx);
  base::Status Revoke(const base::Context& ctx, std::string_view serial);
  base::Status RevokeHolder(const base::Context& ctx, std::string_view role, std::string_view name);
  // Whether the holder has a certificate that is neither expired nor revoked.
  base::Result<bool> Holds(const base::Context& ctx, std::string_view role, std::string_view name);

  // An admin key's record, without spending it; ErrNotAdminKey for another kind.
  base::Result<store::JoinKey> AdminKey(const base::Context& ctx, std::string_view token);
  base::Status UseKey(const base::Context& ctx, const store::JoinKey& key);

  // Issues and records a certificate without a join key: the coordinator's own credentials.
  base::Result<IssuedCredential> IssueDirect(const base::Context& ctx, std::string_view csr_pem,
                                             std::string_view role, std::string_view name);

 private:
  AuthorityPtr Loaded() const;
  base::Result<IssuedCredential> Record(const base::Context& ctx, const Issued& issued,
                                        std::string_view role, std::string_view name,
                                        std::string_view join_key,
                                        std::string_view renewed_from = {});
  // Starts the predecessor's grace when rec is a renewed certificate used for the first time
  // (since this service started: a revocation set before is kept as it is).
  base::Status FirstUse(const base::Context& ctx, const store::Certificate& rec, base::Time now);

  Repositories repos_;
  std::function<base::Time()> clock_;
  media::credential::ReplayCache seen_;
  mutable std::mutex mu_;
  AuthorityPtr authority_;         // guarded by mu_; set once by Init
  std::set<std::string> settled_;  // renewed serials whose predecessor's end is set; guarded by mu_
};

// Whether a certificate record counts as revoked at now (a revocation may be set for later).
bool RevokedAt(const store::Certificate& c, base::Time now);

// The public key (DER) of the certificate a token carries in its header; the token itself is
// not checked here.
base::Result<std::string> TokenPublicKey(std::string_view token);

}  // namespace salverin::api::identity
