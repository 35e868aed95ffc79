/*
 * Runs a private certificate authority kept as four PEM files in one directory. Load reads the
 * files, or creates them when there is no authority yet, and gives an Authority that signs client
 * certificates and builds the server's TLS configuration. The certificates made here, for the
 * authority, the server and the clients, all go through Issue. The other side uses NewKey and CSR
 * to ask for a certificate and ClientTLS to connect, trusting that authority and expecting the
 * name kServerName.
 */
#include "kavrin/fleet/pki/pki.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fs.h"

namespace kavrin::pki {
namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr long kHour = 3600;
// 87600 hours are 3650 days, so about ten years. It applies to the authority and to everything it
// signs.
constexpr long kValidity = 87600 * kHour;

std::string SSLError(std::string_view what) {
  // Takes the oldest queued OpenSSL error and then empties the queue, so that leftovers do not
  // turn up in the message of a later, unrelated failure. With an empty queue the message is the
  // given text alone.
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// The free function is part of the type, so each alias below releases its object with the matching
// OpenSSL call on every return path.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// Borrows the pointer without taking a reference, so the Key must outlive its use.
EVP_PKEY* K(const Key& k) { return static_cast<EVP_PKEY*>(k.Native()); }

// Takes ownership of p, which is freed when the last holder of the shared pointer goes.
Key Wrap(EVP_PKEY* p) {
  return Key(std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); }));
}

BioPtr MemBio(std::string_view s) {
  // The BIO reads the caller's memory without copying it, so s has to stay alive as long as the
  // BIO.
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string BioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data still belongs to the BIO, so it is copied before the caller frees that.
  return std::string(data, static_cast<size_t>(n));
}

// The first PEM block: its type and DER bytes.
std::optional<std::pair<std::string, std::string>> FirstBlock(std::string_view pem) {
  auto bio = MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Text without a PEM block is an ordinary answer here. The queue is cleared so that the next
    // SSLError does not report it.
    ERR_clear_error();
    return std::nullopt;
  }
  std::pair<std::string, std::string> out{name, std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string PemBlock(std::string_view type, std::string_view der) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // PEM_write_bio needs a null-terminated type, which a string_view does not promise.
  std::string t(type);
  PEM_write_bio(b.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioString(b.get());
}

std::string CertPEM(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return BioString(b.get());
}

std::string CertDER(X509* c) {
  unsigned char* p = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed here. A negative
  // length means failure and gives an empty string.
  int len = i2d_X509(c, &p);
  std::string s(reinterpret_cast<char*>(p), len > 0 ? len : 0);
  OPENSSL_free(p);
  return s;
}

// A random serial in [0, 2^127 - 1].
Result<std::pair<ASN1_INTEGER*, std::string>> Serial() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error(SSLError("pki: draw serial number"));
  // Clearing the top bit keeps the number positive in DER without an extra leading byte, so it
  // fits in 16 bytes.
  b[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  ASN1_INTEGER* ai = BN_to_ASN1_INTEGER(bn, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string h = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The text form has no leading zeros: "0a3f" becomes "a3f", and a serial of zero stays "0". The
  // caller owns the returned ASN1_INTEGER and must free it.
  size_t nz = h.find_first_not_of('0');
  return std::pair{ai, nz == std::string::npos ? std::string("0") : h.substr(nz)};
}

Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates. The "hash" value for the subject key
  // identifier is computed from the public key in cert, so that key must be set before this is
  // called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Error(SSLError("pki: certificate extension"));
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return base::Ok();
}

enum class Kind { kAuthority, kServer, kClient };

// Builds and signs a certificate. issuer null: self-signed.
Result<std::pair<X509Ptr, std::string>> Issue(Kind kind, std::string_view cn, EVP_PKEY* pub,
                                              X509* issuer, EVP_PKEY* signer) {
  X509Ptr c(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  auto serial = Serial();
  if (!serial) return serial.error();
  X509_set_serialNumber(c.get(), serial->first);
  ASN1_INTEGER_free(serial->first);
  // Starting an hour in the past lets a peer whose clock is up to an hour slow accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -kHour);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), kValidity);
  X509_NAME* name = X509_NAME_new();
  std::string cns(cn);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cns.c_str()), -1, -1, 0);
  X509_set_subject_name(c.get(), name);
  X509_NAME_free(name);
  // A self-signed certificate is its own issuer. Its subject name therefore has to be set before
  // the issuer name is copied from it on the next line.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  X509_set_pubkey(c.get(), pub);
  // Each further extension is added only while st is good, so the first failure is the one
  // reported after the switch.
  Status st;
  switch (kind) {
    case Kind::kAuthority:
      st = AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
      if (st) st = AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyCertSign");
      if (st) st = AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
      break;
    case Kind::kServer:
      st = AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
      if (st) st = AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
      // This literal has to agree with kServerName: ClientTLS expects that name, and Load replaces
      // a server certificate that lacks it.
      if (st) st = AddExt(c.get(), iss, NID_subject_alt_name, "DNS:kavrin");
      break;
    case Kind::kClient:
      st = AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
      if (st) st = AddExt(c.get(), iss, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (!st) return st.error();
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(c.get(), signer, EVP_sha256()) <= 0) return Error(SSLError("pki: sign"));
  return std::pair{std::move(c), serial->second};
}

Result<Key> DecodeECKey(std::string_view pem) {
  auto block = FirstBlock(pem);
  if (!block) return Error("not a key");
  // d2i_PrivateKey moves the pointer it is given, so it gets this separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->second.data());
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(block->second.size()));
  if (!k) return Error(SSLError("pki: parse key"));
  return Wrap(k);
}

Result<X509Ptr> ParseX509(std::string_view pem) {
  auto der = ParseCert(pem);
  if (!der) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!c) return Error(SSLError("x509: malformed certificate"));
  return X509Ptr(c);
}

// Issues the server certificate and writes "server-key.pem", then "server.pem".
Result<base::net::Certificate> IssueServer(const std::string& dir, X509* ca, EVP_PKEY* ca_key) {
  auto key = NewKey();
  if (!key) return key.error();
  auto cert = Issue(Kind::kServer, kServerName, K(*key), ca, ca_key);
  if (!cert) return cert.error();
  auto key_pem = EncodeKey(*key);
  if (!key_pem) return key_pem.error();
  base::net::Certificate out{CertPEM(cert->first.get()), *key_pem};
  if (auto st = WriteFile(dir + "/server-key.pem", out.key_pem); !st) return st.error();
  if (auto st = WriteFile(dir + "/server.pem", out.cert_pem); !st) return st.error();
  return out;
}

Result<Authority> Create(const std::string& dir) {
  if (auto st = base::fs::MkdirAll(dir, 0700); !st) return st.error();
  auto key = NewKey();
  if (!key) return key.error();
  // No issuer and the same key on both sides make this the self-signed root.
  auto ca = Issue(Kind::kAuthority, "Kavrin CA", K(*key), nullptr, K(*key));
  if (!ca) return ca.error();
  Authority a;
  a.ca_pem = CertPEM(ca->first.get());
  a.ca_der = CertDER(ca->first.get());
  a.ca_key = *key;
  auto key_pem = EncodeKey(*key);
  if (!key_pem) return key_pem.error();
  auto server = IssueServer(dir, ca->first.get(), K(*key));
  if (!server) return server.error();
  a.server = std::move(*server);
  if (auto st = WriteFile(dir + "/ca-key.pem", *key_pem); !st) return st.error();
  // ca.pem is written last because Load takes its presence as the sign of a complete authority. If
  // an earlier step fails, the next Load finds no ca.pem and starts again.
  if (auto st = WriteFile(dir + "/ca.pem", a.ca_pem); !st) return st.error();
  return a;
}

// Checks that a certificate and key form a pair, the way a TLS configuration would.
Status CheckPair(const base::net::Certificate& c) {
  auto cfg = base::net::TLSConfig::NewServer({.certificate = c});
  if (!cfg) return cfg.error();
  return base::Ok();
}

}  // namespace

Result<Authority> Load(const std::string& dir) {
  auto ca_pem = base::fs::ReadFile(dir + "/ca.pem");
  if (!ca_pem) {
    // Only a missing file leads to a new authority. Any other read error is returned, since a new
    // authority would replace the one that existing certificates and fingerprints depend on.
    if (base::Is(ca_pem.error(), base::fs::ErrNotExist)) return Create(dir);
    return ca_pem.error();
  }
  auto key_pem = base::fs::ReadFile(dir + "/ca-key.pem");
  // Once ca.pem exists, the other three files must exist too; a missing one is an error and is not
  // made again.
  if (!key_pem) return key_pem.error();
  auto ca = ParseX509(*ca_pem);
  if (!ca) return ca.error();
  auto key = DecodeECKey(*key_pem);
  if (!key) return key.error();
  auto server_pem = base::fs::ReadFile(dir + "/server.pem");
  if (!server_pem) return server_pem.error();
  auto server_key = base::fs::ReadFile(dir + "/server-key.pem");
  if (!server_key) return server_key.error();
  base::net::Certificate server{*server_pem, *server_key};
  if (auto st = CheckPair(server); !st) return st.error();
  Authority a;
  a.ca_pem = *ca_pem;
  a.ca_der = CertDER(ca->get());
  a.ca_key = *key;
  auto ders = base::net::CertsFromPEM(server.cert_pem);
  bool named = false;
  // Only the first certificate in the file is examined, the one the server presents as its own. If
  // it cannot be parsed, it counts as not named.
  if (!ders.empty()) {
    if (auto info = base::net::ParseCertDER(ders.front())) {
      for (const auto& n : info->dns_names) named = named || n == kServerName;
    }
  }
  if (!named) {
    // The replacement is signed by the same authority and overwrites both server files. ca.pem
    // stays as it is, so its hash and the client certificates already issued still hold.
    auto fresh = IssueServer(dir, ca->get(), K(*key));
    if (!fresh) return fresh.error();
    server = std::move(*fresh);
  }
  a.server = std::move(server);
  return a;
}

std::string Hash(std::string_view pem) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // Hashes the PEM text byte for byte, not the DER inside it, because the join script runs
  // sha256sum on the downloaded file. Even a different line ending would change the result.
  SHA256(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char b : d) {
    // High half first, so that byte 0x3a becomes "3a". The 32 bytes give 64 lower-case digits, the
    // form that join's Command accepts.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

Result<std::shared_ptr<const base::net::TLSConfig>> Authority::ServerTLSFor(
    const std::optional<base::net::Certificate>& user) const {
  // This configuration serves connections that ask for kServerName. A client certificate is
  // optional in it: the join commands connect under the name kavrin and have none yet, while one
  // that is presented is verified against the authority.
  auto inner =
      base::net::TLSConfig::NewServer({.certificate = server,
                                       .roots_pem = ca_pem,
                                       .client_auth = base::net::ClientAuth::kVerifyIfGiven});
  if (!inner) return inner.error();
  std::shared_ptr<const base::net::TLSConfig> in = *inner;
  // Other names are met with the user's own certificate, or the authority's server certificate
  // when there is none. The callback holds the inner configuration by shared pointer, so it lives
  // as long as the outer one.
  return base::net::TLSConfig::NewServer({.certificate = user ? *user : server,
                                          .config_for_name = [in](std::string_view name)
                                              -> std::shared_ptr<const base::net::TLSConfig> {
                                            return name == kServerName ? in : nullptr;
                                          }});
}

Result<Authority::Signed> Authority::Sign(std::string_view csr_pem, std::string_view name) const {
  auto block = FirstBlock(csr_pem);
  if (!block || block->first != "CERTIFICATE REQUEST") return Error("not a certificate request");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block->second.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->second.size())));
  if (!req) return Error(SSLError("x509: malformed certificate request"));
  // The key belongs to the request, so it is not freed here, and the request must live until Issue
  // is done.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // The request is signed with the private key that matches its public key. Verifying it shows
  // that the requester holds that key.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    return Error(SSLError("x509: certificate request signature does not verify"));
  }
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(ca_der.data());
  X509Ptr ca(d2i_X509(nullptr, &cp, static_cast<long>(ca_der.size())));
  if (!ca) return Error(SSLError("pki: authority certificate"));
  // The certificate gets the name passed by the caller. The subject inside the request is ignored,
  // so a requester cannot choose its own name.
  auto cert = Issue(Kind::kClient, name, pub, ca.get(), K(ca_key));
  if (!cert) return cert.error();
  return Signed{CertPEM(cert->first.get()), cert->second};
}

Result<std::optional<PublicCert>> LoadPublic(const std::string& cert_file,
                                             const std::string& key_file) {
  // Neither path given means that no public certificate is configured, which is a success with an
  // empty optional. Only one of the two is an error.
  if (cert_file.empty() && key_file.empty()) return std::optional<PublicCert>{};
  if (cert_file.empty() || key_file.empty()) {
    return Error("SERVER_CERT_FILE and SERVER_KEY_FILE go together");
  }
  auto cert = base::fs::ReadFile(cert_file);
  if (!cert) return base::Wrap(cert.error(), "server certificate");
  auto key = base::fs::ReadFile(key_file);
  if (!key) return base::Wrap(key.error(), "server certificate");
  PublicCert pc{{*cert, *key}, {}};
  if (auto st = CheckPair(pc.pair); !st) return base::Wrap(st.error(), "server certificate");
  auto ders = base::net::CertsFromPEM(*cert);
  // The pair keeps the whole file, including any further certificates of the chain, while the
  // information below describes the first one only.
  if (ders.empty()) return base::Wrap(Error("no certificate"), "server certificate");
  auto info = base::net::ParseCertDER(ders.front());
  if (!info) return base::Wrap(info.error(), "server certificate");
  pc.info = std::move(*info);
  return std::optional<PublicCert>(std::move(pc));
}

Result<Key> NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return Error(SSLError("pki: generate key"));
  return Wrap(k);
}

Result<std::string> EncodeKey(const Key& key) {
  // Writes both halves of the key, unencrypted, in the key type's own format, which DecodeECKey
  // reads back as an EC key.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(
      K(key), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM",
      "type-specific", nullptr);
  if (!ctx) return Error(SSLError("pki: encode key"));
  BioPtr b(BIO_new(BIO_s_mem()));
  int ok = OSSL_ENCODER_to_bio(ctx, b.get());
  // Freed before the result is looked at, so the failing path does not leak it.
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return Error(SSLError("pki: encode key"));
  return BioString(b.get());
}

Result<std::string> CSR(const Key& key, std::string_view common_name) {
  ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_NAME_new();
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_subject_name(req.get(), name);
  X509_NAME_free(name);
  // The public key has to be in the request before signing, since Sign checks the signature
  // against it.
  X509_REQ_set_pubkey(req.get(), K(key));
  if (X509_REQ_sign(req.get(), K(key), EVP_sha256()) <= 0)
    return Error(SSLError("pki: sign request"));
  unsigned char* p = nullptr;
  int len = i2d_X509_REQ(req.get(), &p);
  std::string der(reinterpret_cast<char*>(p), len > 0 ? len : 0);
  OPENSSL_free(p);
  return PemBlock("CERTIFICATE REQUEST", der);
}

Result<std::string> ParseCert(std::string_view pem) {
  auto block = FirstBlock(pem);
  if (!block || block->first != "CERTIFICATE") return Error("not a certificate");
  // The bytes are parsed once only to check them, so callers get DER that is known to be a
  // certificate and not just a block labelled as one.
  if (!base::net::ParseCertDER(block->second)) return Error("x509: malformed certificate");
  return block->second;
}

Result<std::shared_ptr<const base::net::TLSConfig>> ClientTLS(
    std::string_view ca_pem, const std::optional<base::net::Certificate>& cert) {
  // Refused here so that a wrong CA file gives a clear error at once and not a failed handshake
  // later.
  if (base::net::CertsFromPEM(ca_pem).empty()) return Error("no certificate in CA file");
  // The expected name is fixed and does not depend on the address dialled, so a server can be
  // reached by any IP address or host name.
  return base::net::TLSConfig::NewClient({.certificate = cert,
                                          .roots_pem = std::string(ca_pem),
                                          .server_name = std::string(kServerName)});
}

Status WriteFile(const std::string& path, std::string_view data) {
  // Certificates get the same owner-only mode as keys. The atomic write means a reader sees the
  // old content or the new, never a part.
  return base::fs::WriteAtomic(path, data, 0600);
}

}  // namespace kavrin::pki
