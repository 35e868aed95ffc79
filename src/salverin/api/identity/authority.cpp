/*
 * Builds X.509 certificates with OpenSSL for a small certificate authority and answers certificate
 * requests with them. Every certificate goes through Build, which fills in, extends and signs what
 * a Profile describes; NewAuthorityRecord, Issue and IssueServer differ mainly in the subject,
 * keys and extensions they put there. Load has to come first, since it yields the Authority whose
 * certificate and key act as issuer and signer. Text from a requester passes ParseRequest and then
 * CheckRequestKey before its public key is used. OpenSSL failures become base::Error values
 * through SSLError.
 */
#include "salverin/api/identity/authority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "media/credential/grant.h"

namespace salverin::api::identity {

namespace cred = media::credential;

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early error return.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// ERR_get_error removes the oldest entry first, so the loop empties the thread's queue and keeps
// the newest code as the reason. Emptying it also keeps a stale entry from being reported for a
// later failure. With an empty queue, or a code without a text, the message ends in "failed".
base::Error SSLError(std::string_view action) {
  unsigned long last = 0;
  for (unsigned long code; (code = ERR_get_error()) != 0;) last = code;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return base::Errorf("{}: {}", action, reason != nullptr ? reason : "failed");
}

// A uniformly random serial number, 0 <= serial < 2^127. The random source failing is not
// something to go on from.
std::unique_ptr<BIGNUM, BnFree> RandomSerial() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  // BN_bin2bn reads big-endian, so raw[0] is the top byte. With its high bit clear the number fits
  // a 16-byte DER INTEGER without an extra sign byte.
  raw[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn) std::abort();
  return bn;
}

// Parses value in the syntax of OpenSSL's extension configuration, such as "critical,CA:FALSE",
// and appends the result to cert. A comma in value therefore separates items, and text from
// outside must be checked before it gets here.
base::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SSLError("certificate extension");
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SSLError("certificate extension");
  return base::Ok();
}

// Returns null on failure and leaves the error in OpenSSL's queue for the caller's SSLError. An
// empty ou adds no OU entry. OpenSSL limits a CN to 64 characters, so a longer name fails here.
std::unique_ptr<X509_NAME, NameFree> Subject(std::string_view cn, std::string_view ou) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) return name;
  auto add = [&](const char* field, std::string_view v) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // Entries are appended in this order, giving for example /OU=worker/CN=w1.
  if (!ou.empty() && !add("OU", ou)) return nullptr;
  if (!add("CN", cn)) return nullptr;
  return name;
}

// What Build needs for one certificate. The pointers are borrowed: the subject, keys, issuer and
// extension strings must outlive the call to Build.
struct Profile {
  X509_NAME* subject = nullptr;
  X509* issuer = nullptr;  // null: self-signed
  EVP_PKEY* public_key = nullptr;
  EVP_PKEY* signer = nullptr;
  base::Time now;
  std::chrono::hours validity{0};
  std::vector<std::pair<int, const char*>> extensions;
};

// Makes a version 3 certificate, the version that allows extensions. Its validity runs from
// kBackdate before p.now to p.validity after it: with now at 10:00 and 2160 hours it starts at
// 09:00 and ends 90 days after 10:00, a span of 2161 hours.
base::Result<std::unique_ptr<X509, X509Free>> Build(const Profile& p) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return SSLError("new certificate");
  auto serial = RandomSerial();
  auto seconds = [](base::Time t) {
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_set_subject_name(cert.get(), p.subject) != 1 ||
      X509_set_issuer_name(
          cert.get(), p.issuer != nullptr ? X509_get_subject_name(p.issuer) : p.subject) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(p.now - kBackdate)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(p.now + p.validity)) == nullptr ||
      X509_set_pubkey(cert.get(), p.public_key) != 1) {
    return SSLError("fill in certificate");
  }
  // A self-signed certificate is its own issuer in the extension context too.
  X509* issuer = p.issuer != nullptr ? p.issuer : cert.get();
  for (const auto& [nid, value] : p.extensions) {
    if (auto st = AddExtension(cert.get(), issuer, nid, value); !st) return st.error();
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would invalidate the certificate. X509_sign returns the signature's length, so zero or less
  // means failure.
  if (X509_sign(cert.get(), p.signer, EVP_sha256()) <= 0) return SSLError("sign certificate");
  return cert;
}

base::Result<std::string> CertPEM(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return SSLError("encode certificate");
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  // p points into the BIO's own buffer, so the text is copied before out frees it.
  return std::string(p, static_cast<size_t>(n));
}

// The request of the PEM text with its self-signature checked.
base::Result<std::unique_ptr<X509_REQ, ReqFree>> ParseRequest(std::string_view pem) {
  // The first PEM block must be a certificate request.
  size_t begin = pem.find("-----BEGIN ");
  // PEM_read_bio_X509_REQ skips blocks of other types, so without this check a certificate
  // followed by a request would be accepted. The npos test must stay first, because substr(npos)
  // throws. The size limit guards the narrowing to int below.
  if (begin == std::string_view::npos ||
      pem.substr(begin).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0) != 0 ||
      pem.size() > static_cast<size_t>(INT_MAX)) {
    return base::Error("not a certificate request");
  }
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)));
  std::unique_ptr<X509_REQ, ReqFree> req(
      in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) return SSLError("parse certificate request");
  // The key is borrowed from req and lives no longer than it.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr) return SSLError("parse certificate request");
  // A matching signature shows that the requester holds the private key. The queue is cleared
  // because the error returned here does not go through SSLError, which would have emptied it.
  if (X509_REQ_verify(req.get(), key) != 1) {
    ERR_clear_error();
    return base::Error("certificate request signature does not match its key");
  }
  return req;
}

// ECDSA on P-256 only.
base::Status CheckRequestKey(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return base::Error("certificate requests must use an ECDSA key");
  }
  char group[64] = {0};
  size_t len = 0;
  // OpenSSL reports P-256 under the name "prime256v1", which is what the constant holds.
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    ERR_clear_error();
    return base::Error("certificate requests must use an ECDSA P-256 key");
  }
  return base::Ok();
}

}  // namespace

// The one place that leaves Profile::issuer null, so the same key is both certified and signer.
// With pathlen:0 the authority may issue end certificates but no further authorities. The time in
// the record is cut to whole seconds.
base::Result<store::AuthorityRecord> NewAuthorityRecord(base::Time now) {
  auto key = cred::NewKey();
  if (!key) return key.error();
  auto subject = Subject(kAuthorityName, "");
  if (!subject) return SSLError("authority subject");
  Profile p;
  p.subject = subject.get();
  p.public_key = key->Native();
  p.signer = key->Native();
  p.now = now;
  p.validity = kAuthorityValidity;
  p.extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                  {NID_key_usage, "critical,digitalSignature,keyCertSign"}};
  auto cert = Build(p);
  if (!cert) return cert.error();
  auto cert_pem = CertPEM(cert->get());
  if (!cert_pem) return cert_pem.error();
  auto key_pem = cred::EncodeKey(*key);
  if (!key_pem) return key_pem.error();
  return store::AuthorityRecord{std::move(*cert_pem), std::move(*key_pem),
                                std::chrono::time_point_cast<std::chrono::seconds>(now)};
}

base::Result<std::shared_ptr<const Authority>> Authority::Load(const base::Context& ctx,
                                                               store::AuthorityStore& repo,
                                                               base::Time now) {
  auto rec = repo.Get(ctx);
  if (!rec) return rec.error();
  if (!*rec) {
    auto made = NewAuthorityRecord(now);
    if (!made) return made.error();
    if (auto st = repo.Create(ctx, *made); !st) return st.error();
    // Read back instead of using made: another coordinator may have stored its authority between
    // the first Get and Create, and then that one counts.
    rec = repo.Get(ctx);
    if (!rec) return rec.error();
    if (!*rec) return base::Error("authority was not stored");
  }
  auto cert = cred::ParseCert((*rec)->cert_pem);
  if (!cert) return base::Wrap(cert.error(), "authority certificate");
  auto key = cred::ParseKey((*rec)->key_pem);
  if (!key) return base::Wrap(key.error(), "authority key");
  auto pool = cred::Pool((*rec)->cert_pem);
  if (!pool) return base::Wrap(pool.error(), "authority certificate");
  // The constructor is private, which rules out make_shared. The PEM text is moved out only now,
  // after the certificate and the pool were parsed from it.
  std::shared_ptr<Authority> a(new Authority());
  a->ca_pem_ = std::move((*rec)->cert_pem);
  a->cert_ = std::move(*cert);
  a->key_ = std::move(*key);
  a->pool_ = std::move(*pool);
  return std::shared_ptr<const Authority>(std::move(a));
}

std::string Authority::Hash() const { return cred::Hash(ca_pem_); }

base::Result<std::string> RequestPublicKey(std::string_view csr_pem) {
  auto req = ParseRequest(csr_pem);
  if (!req) return req.error();
  EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
  if (auto st = CheckRequestKey(key); !st) return st.error();
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it must go back through
  // OPENSSL_free. The result is binary DER, not PEM.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return SSLError("encode public key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The role becomes the OU and the name the CN; the subject and extensions in the request are
// ignored. Role and name are checked before the request is parsed, so an empty name is reported
// even when the request is junk.
base::Result<Issued> Authority::Issue(std::string_view csr_pem, std::string_view role,
                                      std::string_view name, base::Time now) const {
  if (role != cred::kRoleWorker && role != cred::kRoleClient && role != cred::kRoleAdmin) {
    return base::Errorf("unknown role {}", base::Quote(role));
  }
  if (name.empty()) return base::Error("a certificate needs a name");
  auto req = ParseRequest(csr_pem);
  if (!req) return req.error();
  EVP_PKEY* key = X509_REQ_get0_pubkey(req->get());
  if (auto st = CheckRequestKey(key); !st) return st.error();
  auto subject = Subject(name, role);
  if (!subject) return SSLError("certificate subject");
  Profile p;
  p.subject = subject.get();
  p.issuer = cert_.Native();
  p.public_key = key;
  p.signer = key_.Native();
  p.now = now;
  p.validity = kCertificateValidity;
  p.extensions = {
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, role == cred::kRoleClient ? "clientAuth,serverAuth" : "clientAuth"}};
  auto cert = Build(p);
  if (!cert) return cert.error();
  auto pem = CertPEM(cert->get());
  if (!pem) return pem.error();
  // The extra reference is for the cred::Cert made on the next line; cert still releases its own.
  X509_up_ref(cert->get());
  auto id = cred::IdentityOf(cred::Cert(cert->get()));
  if (!id) return id.error();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The serial is read back from the finished certificate. issued_at is the actual time, not the
  // backdated start of validity.
  return Issued{std::move(*pem), id->serial, secs, secs + kCertificateValidity};
}

base::Result<ServerCertificate> Authority::IssueServer(const std::vector<std::string>& names,
                                                       base::Time now) const {
  if (names.empty()) return base::Error("a server certificate needs a name");
  std::string alt;
  for (const std::string& n : names) {
    // Names come from the configuration and the host; a separator inside one would add entries.
    if (n.empty() || n.find_first_of(", \t\r\n") != std::string::npos) {
      return base::Errorf("invalid server name {}", base::Quote(n));
    }
    // Scratch space for inet_pton, large enough for an IPv6 address; just the return value
    // matters.
    unsigned char buf[16];
    const bool ip =
        inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    // A colon is accepted only within an IPv6 address, so "farm:8443" is refused.
    if (!ip && n.find(':') != std::string::npos) {
      return base::Errorf("invalid server name {}", base::Quote(n));
    }
    alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  auto key = cred::NewKey();
  if (!key) return key.error();
  auto subject = Subject(names.front(), "");
  if (!subject) return SSLError("certificate subject");
  Profile p;
  p.subject = subject.get();
  p.issuer = cert_.Native();
  p.public_key = key->Native();
  p.signer = key_.Native();
  p.now = now;
  p.validity = kCertificateValidity;
  // The profile keeps alt's character pointer, so alt must stay unchanged until Build returns.
  p.extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, alt.c_str()}};
  auto cert = Build(p);
  if (!cert) return cert.error();
  auto pem = CertPEM(cert->get());
  if (!pem) return pem.error();
  auto key_pem = cred::EncodeKey(*key);
  if (!key_pem) return key_pem.error();
  return ServerCertificate{std::move(*pem), std::move(*key_pem)};
}

base::Result<std::string> Authority::SignGrant(std::string_view payload) const {
  return cred::SignGrant(key_, payload);
}

}  // namespace salverin::api::identity
