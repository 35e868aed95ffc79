/*
 * Turns a private key and a payload into a signature over the payload's SHA-256 digest, and an
 * authority certificate into a reusable check of such signatures. The signer takes its key per
 * call, while the check captures the public key once. OpenSSL failures are cleared from its error
 * queue and come back as short errors.
 */
#include "media/credential/grant.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace salverin::media::credential {
namespace {

struct GrantMdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using GrantMd = std::unique_ptr<EVP_MD_CTX, GrantMdFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> SignGrant(const Key& authority_key, std::string_view payload) {
  if (!authority_key) return base::Error("sign the grant: no authority key");
  GrantMd md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md ||
      EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, authority_key.Native()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, Bytes(payload), payload.size()) != 1) {
    ERR_clear_error();
    return base::Error("sign the grant: the key cannot sign");
  }
  // The first call gives an upper bound, since the DER length varies with r and s: a P-256
  // signature is given 72 bytes and may fill 70, hence the resize below.
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, Bytes(payload),
                     payload.size()) != 1) {
    ERR_clear_error();
    return base::Error("sign the grant: the signature failed");
  }
  der.resize(len);
  return der;
}

base::Result<GrantCheck> GrantVerifier(std::string_view authority_pem) {
  auto cert = ParseCert(authority_pem);
  if (!cert) return cert.error();
  EVP_PKEY* pub = X509_get0_pubkey(cert->Native());
  ERR_clear_error();
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
    return base::Error("authority key is not ECDSA");
  }
  // X509_get0_pubkey lends a key that cert owns, so the check takes its own reference to outlive
  // cert; std::function also needs a copyable capture, hence shared_ptr.
  EVP_PKEY_up_ref(pub);
  std::shared_ptr<EVP_PKEY> key(pub, EVP_PKEY_free);
  return GrantCheck([key](std::string_view payload, std::string_view signature) -> base::Status {
    if (signature.empty()) return base::Error("grant is not signed");
    // With a fresh context per call, concurrent checks share nothing but the key.
    GrantMd md(EVP_MD_CTX_new());
    bool good = md &&
                EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                EVP_DigestVerify(md.get(), Bytes(signature), signature.size(), Bytes(payload),
                                 payload.size()) == 1;
    ERR_clear_error();
    if (!good) return base::Error("grant is not signed by this worker's Salverin server");
    return base::Ok();
  });
}

}  // namespace salverin::media::credential
