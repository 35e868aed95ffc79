#include "media/credential/credential.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace salverin::media::credential {

namespace {

// The reason OpenSSL gives for its last failure, or `fallback` when it gives none. Empties the
// thread's error queue either way.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  if (reason == nullptr) return std::string(fallback);
  return reason;
}

base::Error OpenSSLError(std::string_view action) {
  return base::Errorf("{}: {}", action, OpenSSLReason("failed"));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only memory BIO over the text; null when the text is too long for one.
BioPtr ReadBio(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// What a memory BIO holds.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  if (n <= 0 || p == nullptr) return {};
  return std::string(p, static_cast<size_t>(n));
}

struct PemBlock {
  std::string type;
  std::string der;
};

// The next PEM block of the BIO (text before it is skipped); none at the end or at a block
// that cannot be read.
std::optional<PemBlock> NextPem(BIO* in) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(in, &name, &header, &data, &len);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::optional<PemBlock> FirstPem(std::string_view pem) {
  BioPtr in = ReadBio(pem);
  if (!in) return std::nullopt;
  return NextPem(in.get());
}

base::Time FromAsn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return base::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

// The UTF-8 text of a name entry's value; empty when it cannot be converted.
std::string EntryText(const X509_NAME_ENTRY* entry) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// The serial number in lower-case hexadecimal without leading zeros ("0" for zero).
std::string SerialHex(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (hex == nullptr) return {};
  std::string s = base::text::ToLowerASCII(hex);
  OPENSSL_free(hex);
  std::string sign;
  if (!s.empty() && s.front() == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t digits = s.find_first_not_of('0');
  s = digits == std::string::npos ? "0" : s.substr(digits);
  return sign + s;
}

bool IsRole(std::string_view s) { return s == kRoleWorker || s == kRoleClient || s == kRoleAdmin; }

}  // namespace

Key::Key(EVP_PKEY* pkey) : pkey_(pkey, EVP_PKEY_free) {}

Cert::Cert(X509* x509) : x509_(x509, X509_free) {}

std::string Cert::Der() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(x509_.get(), &out);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

base::Time Cert::NotBefore() const { return FromAsn1Time(X509_get0_notBefore(x509_.get())); }
base::Time Cert::NotAfter() const { return FromAsn1Time(X509_get0_notAfter(x509_.get())); }

CertPool::CertPool(X509_STORE* store) : store_(store, X509_STORE_free) {}

void to_json(nlohmann::json& j, const Identity& id) {
  j = nlohmann::json{{"role", id.role},
                     {"name", id.name},
                     {"serial", id.serial},
                     {"expires_at", base::FormatRFC3339(id.expires)}};
}

base::Result<Key> NewKey() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) return OpenSSLError("make a P-256 key");
  return Key(pkey);
}

base::Result<std::string> EncodeKey(const Key& key) {
  if (!key) return base::Error("encode the key: no key");
  BioPtr out(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is the SEC 1 structure in an "EC PRIVATE KEY" block.
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.Native(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return OpenSSLError("encode the key");
  }
  std::string pem = BioText(out.get());
  if (!pem.starts_with("-----BEGIN EC PRIVATE KEY-----")) {
    return base::Error("encode the key: not an EC key");
  }
  return pem;
}

base::Result<Key> ParseKey(std::string_view pem) {
  std::optional<PemBlock> block = FirstPem(pem);
  if (!block || block->type != "EC PRIVATE KEY") return base::Error("not a key");
  EVP_PKEY* pkey = nullptr;
  // Only the SEC 1 structure: a PKCS #8 body under this block type is refused.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "EC",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return OpenSSLError("parse the EC private key");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  size_t left = block->der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return base::Error("malformed EC private key");
  }
  Key key(pkey);
  if (left != 0) return base::Error("malformed EC private key: trailing data");
  return key;
}

base::Result<std::string> CSR(const Key& key, std::string_view common_name) {
  if (!key) return base::Error("make the certificate request: no key");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return OpenSSLError("make the certificate request");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!common_name.empty()) {
    if (common_name.size() > static_cast<size_t>(INT_MAX) ||
        X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0) != 1) {
      return OpenSSLError("make the certificate request");
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key.Native()) != 1 ||
      X509_REQ_sign(req.get(), key.Native(), EVP_sha256()) <= 0) {
    return OpenSSLError("sign the certificate request");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return OpenSSLError("encode the certificate request");
  }
  return BioText(out.get());
}

base::Result<Cert> ParseCertDER(std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return base::Error("malformed certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSSLError("malformed certificate");
  Cert cert(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error("malformed certificate: trailing data");
  }
  return cert;
}

base::Result<Cert> ParseCert(std::string_view pem) {
  std::optional<PemBlock> block = FirstPem(pem);
  if (!block || block->type != "CERTIFICATE") return base::Error("not a certificate");
  return ParseCertDER(block->der);
}

base::Result<CertPool> Pool(std::string_view pem) {
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) return OpenSSLError("make the authority pool");
  CertPool pool(raw);
  int added = 0;
  if (BioPtr in = ReadBio(pem)) {
    while (std::optional<PemBlock> block = NextPem(in.get())) {
      // Blocks of other types and certificates that do not parse are passed over.
      if (block->type != "CERTIFICATE") continue;
      auto cert = ParseCertDER(block->der);
      if (!cert) continue;
      if (X509_STORE_add_cert(raw, cert->Native()) == 1) ++added;
      ERR_clear_error();
    }
  }
  if (added == 0) return base::Error("no certificate in the authority bundle");
  return pool;
}

std::string Hash(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

base::Result<Identity> IdentityOf(const Cert& cert) {
  if (!cert) return base::Error("certificate has no Salverin role");
  const X509_NAME* subject = X509_get_subject_name(cert.Native());
  std::vector<std::string> units;
  std::string common_name;
  for (int i = 0, n = X509_NAME_entry_count(subject); i < n; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (nid == NID_organizationalUnitName) units.push_back(EntryText(entry));
    if (nid == NID_commonName) common_name = EntryText(entry);
  }
  if (units.size() != 1 || !IsRole(units.front())) {
    return base::Error("certificate has no Salverin role");
  }
  if (common_name.empty()) return base::Error("certificate has no name");
  return Identity{std::move(units.front()), std::move(common_name), SerialHex(cert.Native()),
                  cert.NotAfter()};
}

base::Result<Identity> Verify(const Cert& cert, const CertPool& pool, base::Time now) {
  if (!cert || pool.Native() == nullptr) return base::Error("no certificate or authority");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.Native(), cert.Native(), nullptr) != 1) {
    return OpenSSLError("verify the certificate");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(base::UnixSeconds(now)));
  // Every certificate of the pool is a trust anchor, whether it signed itself or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Error(X509_verify_cert_error_string(code));
  }
  return IdentityOf(cert);
}

base::Result<std::shared_ptr<const Credential>> Credential::New(std::string ca_pem,
                                                                std::string cert_pem, Key key) {
  auto cert = ParseCert(cert_pem);
  if (!cert) return base::Wrap(cert.error(), "certificate");
  EVP_PKEY* pub = X509_get0_pubkey(cert->Native());
  ERR_clear_error();
  if (pub == nullptr || !key || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC ||
      EVP_PKEY_eq(pub, key.Native()) != 1) {
    ERR_clear_error();
    return base::Error("certificate is not for this key");
  }
  auto pool = credential::Pool(ca_pem);
  if (!pool) return pool.error();
  auto identity = IdentityOf(*cert);
  if (!identity) return identity.error();
  std::shared_ptr<Credential> cred(new Credential());
  cred->ca_pem_ = std::move(ca_pem);
  cred->cert_pem_ = std::move(cert_pem);
  cred->key_ = std::move(key);
  cred->cert_ = std::move(*cert);
  cred->pool_ = std::move(*pool);
  cred->identity_ = std::move(*identity);
  return std::shared_ptr<const Credential>(std::move(cred));
}

base::Result<base::net::Certificate> Credential::TLSCertificate() const {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert_.Native()) != 1) {
    return OpenSSLError("encode the certificate");
  }
  auto key_pem = EncodeKey(key_);
  if (!key_pem) return key_pem.error();
  return base::net::Certificate{BioText(out.get()), std::move(*key_pem)};
}

bool Credential::NeedsRenewal(base::Time now) const {
  base::Time not_after = cert_.NotAfter();
  base::Duration third = (not_after - cert_.NotBefore()) / 3;
  return now >= not_after - third;
}

}  // namespace salverin::media::credential
