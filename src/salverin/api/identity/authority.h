// The coordinator's certificate authority: made on the first start and kept in the database
// (its key sealed there), loaded at every later start, it issues the role certificates of
// workers, clients and administrators and signs session grants. Nothing returns its key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/credential/credential.h"
#include "salverin/api/store/authority.h"

namespace salverin::api::identity {

// The authority certificate's validity and that of an issued certificate.
inline constexpr auto kAuthorityValidity = std::chrono::hours(87600);
inline constexpr auto kCertificateValidity = std::chrono::hours(2160);
// Both begin this long before they were made, for clocks that lag.
inline constexpr auto kBackdate = std::chrono::hours(1);
inline constexpr char kAuthorityName[] = "Salverin CA";

// One issued certificate.
struct Issued {
  std::string cert_pem;
  std::string serial;  // lower-case hex, no leading zeros
  base::Time issued_at;
  base::Time expires_at;
};

// A TLS server certificate with its key, both PEM.
struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class Authority {
 public:
  // Loads the stored authority, or makes and stores one when there is none. When two
  // coordinators start on one empty database the first stored wins, and both use that one.
  static base::Result<std::shared_ptr<const Authority>> Load(const base::Context& ctx,
                                                             store::AuthorityStore& repo,
                                                             base::Time now);

  // The certificate as stored, byte for byte.
  const std::string& CAPEM() const { return ca_pem_; }
  // "sha256:" and the hex SHA-256 of CAPEM: what a joining member pins.
  std::string Hash() const;
  const media::credential::CertPool& Pool() const { return pool_; }
  const media::credential::Cert& Certificate() const { return cert_; }

  // A certificate for the role and name from the request's public key (only that is used of
  // the request), which must be an ECDSA P-256 key.
  base::Result<Issued> Issue(std::string_view csr_pem, std::string_view role, std::string_view name,
                             base::Time now) const;

  // A certificate for this coordinator's own TLS listener under a new P-256 key, valid as long
  // as a member's certificate: CN the first name, every name in the subject alternative names
  // (an address as an IP entry), extended key usage serverAuth. Nothing records it: members
  // trust it through the authority they pinned.
  base::Result<ServerCertificate> IssueServer(const std::vector<std::string>& names,
                                              base::Time now) const;

  // The ECDSA signature (DER) over the SHA-256 of the payload.
  base::Result<std::string> SignGrant(std::string_view payload) const;

 private:
  Authority() = default;
  std::string ca_pem_;
  media::credential::Cert cert_;
  media::credential::Key key_;
  media::credential::CertPool pool_;
};

using AuthorityPtr = std::shared_ptr<const Authority>;

// A new self-signed authority dated at now: its certificate and key as PEM.
base::Result<store::AuthorityRecord> NewAuthorityRecord(base::Time now);

// The public key of a certificate request (PEM), after its self-signature was checked; the
// errors are those of Issue.
base::Result<std::string> RequestPublicKey(std::string_view csr_pem);

}  // namespace salverin::api::identity
