// Farm identities: the key, certificate request and certificate of a farm member, the identity
// read out of a certificate, the credential a member signs with, the holder through which a
// renewed credential is swapped in, and the credential folder on disk.
//
// Every member of the farm (worker, client, admin) holds an ECDSA P-256 key and an X.509
// certificate from the coordinator's authority. The certificate's subject carries the member's
// role as its one organizational unit and its name as the common name.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/net.h"
#include "base/time.h"

// OpenSSL's handles, declared as its own headers declare them, so that OpenSSL stays in the
// sources that use it.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace salverin::media::credential {

// The three roles a farm certificate can carry.
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleAdmin = "admin";

// An ECDSA P-256 private key. Immutable once made; copies share it.
class Key {
 public:
  Key() = default;
  // Takes ownership of pkey.
  explicit Key(EVP_PKEY* pkey);
  EVP_PKEY* Native() const { return pkey_.get(); }
  explicit operator bool() const { return pkey_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// A parsed X.509 certificate. Immutable once made; copies share it.
class Cert {
 public:
  Cert() = default;
  // Takes ownership of x509.
  explicit Cert(X509* x509);
  X509* Native() const { return x509_.get(); }
  explicit operator bool() const { return x509_ != nullptr; }
  // The DER bytes of the certificate.
  std::string Der() const;
  base::Time NotBefore() const;
  base::Time NotAfter() const;

 private:
  std::shared_ptr<X509> x509_;
};

// A set of authority certificates to verify member certificates against. Immutable once made;
// copies share it, and any number of threads may verify against it at once.
class CertPool {
 public:
  CertPool() = default;
  // Takes ownership of store.
  explicit CertPool(X509_STORE* store);
  X509_STORE* Native() const { return store_.get(); }

 private:
  std::shared_ptr<X509_STORE> store_;
};

// Who a farm certificate names.
struct Identity {
  std::string role;    // "worker", "client" or "admin"
  std::string name;    // the subject's common name, never empty
  std::string serial;  // the serial number in lower-case hexadecimal, no leading zeros
  base::Time expires;  // the certificate's NotAfter
};
// {"role", "name", "serial", "expires_at"}.
void to_json(nlohmann::json& j, const Identity& id);

// A new P-256 key from the system's secure random source.
base::Result<Key> NewKey();
// The key as one PEM block of type "EC PRIVATE KEY" (SEC 1 DER inside).
base::Result<std::string> EncodeKey(const Key& key);
// The key in the first PEM block of the text, which must be an "EC PRIVATE KEY" block ("not a
// key" otherwise).
base::Result<Key> ParseKey(std::string_view pem);
// A PEM "CERTIFICATE REQUEST" signed with the key (ECDSA with SHA-256) whose subject holds only
// the common name (nothing when it is empty); no extension, no other attribute.
base::Result<std::string> CSR(const Key& key, std::string_view common_name);
// The certificate in the first PEM block of the text, which must be a "CERTIFICATE" block ("not
// a certificate" otherwise).
base::Result<Cert> ParseCert(std::string_view pem);
// A certificate from its DER bytes (all of them).
base::Result<Cert> ParseCertDER(std::string_view der);
// A pool of every certificate in the PEM bundle; "no certificate in the authority bundle" when
// there is none.
base::Result<CertPool> Pool(std::string_view pem);
// "sha256:" and the 64 lower-case hex digits of the SHA-256 of the bytes: the authority's
// fingerprint, always taken over its PEM text as served or stored.
std::string Hash(std::string_view data);

// The identity a certificate names. Checks only the subject: not the chain, not the time.
base::Result<Identity> IdentityOf(const Cert& cert);
// Verifies the certificate's chain up to a certificate of the pool at the given time (no
// intermediates, any key usage), then reads its identity. The chain error is returned as the
// verifier words it.
base::Result<Identity> Verify(const Cert& cert, const CertPool& pool, base::Time now);

// One farm identity ready for use: built once and never changed, so it is shared by reference.
class Credential {
 public:
  // Parses the certificate, checks that it is for the key, builds the authority pool and reads
  // the identity. It does not verify the certificate against the authority.
  static base::Result<std::shared_ptr<const Credential>> New(std::string ca_pem,
                                                             std::string cert_pem, Key key);

  const std::string& CAPEM() const { return ca_pem_; }
  const std::string& CertPEM() const { return cert_pem_; }
  const Key& PrivateKey() const { return key_; }
  const Cert& Certificate() const { return cert_; }
  const credential::Identity& Identity() const { return identity_; }
  // The pool of the authority bundle.
  const CertPool& Pool() const { return pool_; }
  // The certificate to present over TLS: this certificate alone (the authority is not sent) and
  // its key.
  base::Result<base::net::Certificate> TLSCertificate() const;
  // True from NotAfter minus a third of the validity on (and after expiry).
  bool NeedsRenewal(base::Time now) const;

 private:
  Credential() = default;
  std::string ca_pem_;
  std::string cert_pem_;
  Key key_;
  Cert cert_;
  CertPool pool_;
  credential::Identity identity_;
};

using CredentialPtr = std::shared_ptr<const Credential>;

// The current credential of a member, or none before it joined. Readers take it without
// blocking; a renewal replaces it in one step, and whoever took the previous one finishes with
// it.
class Holder {
 public:
  Holder() = default;
  explicit Holder(CredentialPtr cred) : cred_(std::move(cred)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  CredentialPtr Get() const { return cred_.load(std::memory_order_acquire); }
  void Set(CredentialPtr cred) { cred_.store(std::move(cred), std::memory_order_release); }

 private:
  std::atomic<CredentialPtr> cred_;
};

// Writes the bytes to "<path>.tmp" with mode 0600, then renames that onto path.
base::Status WriteFile(const std::string& path, std::string_view data);

// A credential folder: "ca.pem", "cert.pem" and "key.pem" ("EC PRIVATE KEY"), the folder 0700
// and the files 0600.
//
// A save writes the three files into a fresh sibling folder and puts that in place of the old
// folder in one step, so a reader sees the old credential or the new one, never a key beside a
// foreign certificate. Where the file system cannot swap two folders in one step, the old
// folder is first moved aside to "<path>.prev" and a load finds it there until the new one is
// in place. Callers do not save the same folder from two threads at once.
class Dir {
 public:
  explicit Dir(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Reads ca.pem, cert.pem and key.pem (the first read error is returned as it is), parses the
  // key ("key.pem: <cause>") and builds the credential.
  base::Result<CredentialPtr> Load() const;
  base::Status Save(const Credential& cred) const;

 private:
  std::string path_;
};

}  // namespace salverin::media::credential
