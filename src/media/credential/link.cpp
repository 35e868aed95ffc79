/*
 * Ties the TLS handshakes of a session link to whatever credential a Holder has at that moment.
 * LinkTLS and HubTLS build a configuration and hand it to Attach, which hangs a shared state on
 * the SSL context and installs the callbacks for that end. The worker end judges the hub inside
 * the handshake through CheckHub, while the hub end lets any certificate pass and leaves the
 * decision to HubAuthorizer on each request. Both judgements rest on VerifyPeer. A refusal by the
 * worker end travels to LinkHandshake through a thread-local string.
 */
#include "media/credential/link.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace salverin::media::credential {
namespace {

// What a link configuration's callbacks need; owned by its SSL context.
struct LinkTLSState {
  const Holder* holder = nullptr;
  std::string client;  // the client the worker meant to reach (worker end only)
  // Picks the verify callback in Attach and decides whether an empty holder fails the handshake.
  bool hub = false;
};

// OpenSSL calls this when an SSL context is freed, also for contexts that never stored a state;
// ptr is then null and the delete does nothing.
void FreeLinkTLSState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/,
                      long /*argl*/, void* /*argp*/) {
  delete static_cast<LinkTLSState*>(ptr);
}

int LinkTLSStateIndex() {
  // Registered once per process: each registration yields a new slot, and a state must be stored
  // under the same index whose free function deletes it.
  static const int kIndex =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeLinkTLSState);
  return kIndex;
}

// Why the worker end refused the hub in the handshake running on this thread.
thread_local std::string link_refusal;

std::string CertDER(X509* x) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(x, &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Presents the holder's current certificate. The hub fails the handshake while the holder is
// empty; the worker then sends no certificate and fails in its check of the hub.
int UseHolderCertificate(SSL* ssl, void* arg) {
  const auto* st = static_cast<const LinkTLSState*>(arg);
  // The local pointer keeps this credential alive until OpenSSL has taken its own references, even
  // if the holder gets a new one meanwhile. Certificate and key come from the same snapshot, so
  // they can't be mixed across a renewal.
  CredentialPtr cred = st->holder->Get();
  if (!cred) return st->hub ? 0 : 1;
  if (SSL_use_certificate(ssl, cred->Certificate().Native()) != 1 ||
      SSL_use_PrivateKey(ssl, cred->PrivateKey().Native()) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

// The worker end's check of the hub, in place of the usual chain and host name verification.
int CheckHubInHandshake(X509_STORE_CTX* xs, void* arg) {
  const auto* st = static_cast<const LinkTLSState*>(arg);
  std::vector<std::string> der;
  X509* leaf = X509_STORE_CTX_get0_cert(xs);
  if (leaf != nullptr) der.push_back(CertDER(leaf));
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(xs)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (leaf != nullptr && X509_cmp(c, leaf) == 0) continue;
      der.push_back(CertDER(c));
    }
  }
  auto checked = CheckHub(*st->holder, st->client, der);
  if (checked) return 1;
  // The handshake's own error can't carry this text, so it is left for LinkHandshake on the same
  // thread; the code set below merely marks the verification as failed.
  link_refusal = checked.error().Message();
  X509_STORE_CTX_set_error(xs, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The hub takes whatever certificate the worker presents; the authorizer decides per request.
int TakePresented(X509_STORE_CTX* /*xs*/, void* /*arg*/) { return 1; }

base::Status Attach(const std::shared_ptr<const base::net::TLSConfig>& cfg,
                    std::unique_ptr<LinkTLSState> st) {
  auto* ctx = static_cast<SSL_CTX*>(cfg->Native());
  // Once this succeeds the context owns the state, so st must let go of it; on failure st still
  // owns it and frees it on return.
  if (SSL_CTX_set_ex_data(ctx, LinkTLSStateIndex(), st.get()) != 1) {
    ERR_clear_error();
    return base::Error("session link tls: keep the link state");
  }
  LinkTLSState* raw = st.release();
  SSL_CTX_set_cert_cb(ctx, UseHolderCertificate, raw);
  // On the worker end this makes the callback's refusal abort the handshake. On the hub end it
  // requests a certificate, but without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a worker presenting none
  // still gets through to the authorizer. New connections copy this mode and the certificate
  // callback, so Attach has to run before the configuration is used.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (raw->hub) {
    SSL_CTX_set_cert_verify_callback(ctx, TakePresented, nullptr);
  } else {
    SSL_CTX_set_cert_verify_callback(ctx, CheckHubInHandshake, raw);
  }
  return base::Ok();
}

// A throwaway self-signed certificate: the hub's configuration needs one to be built while its
// holder is still empty; every handshake replaces it with the holder's or fails.
base::Result<base::net::Certificate> Placeholder() {
  auto key = NewKey();
  if (!key) return key.error();
  auto key_pem = EncodeKey(*key);
  if (!key_pem) return key_pem.error();
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return base::Error("session hub tls: make a placeholder certificate");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("not joined"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key->Native());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(x.get(), key->Native(), EVP_sha256()) <= 0 || !bio ||
      PEM_write_bio_X509(bio.get(), x.get()) != 1) {
    ERR_clear_error();
    return base::Error("session hub tls: make a placeholder certificate");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into a string before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return base::net::Certificate{std::string(data, static_cast<size_t>(n)), std::move(*key_pem)};
}

}  // namespace

base::Result<Identity> VerifyPeer(const CertPool& pool, Usage usage,
                                  const std::vector<std::string>& peer_der) {
  if (peer_der.empty()) return base::Error("none presented");
  if (pool.Native() == nullptr) return base::Error("no authority");
  auto leaf = ParseCertDER(peer_der[0]);
  if (!leaf) return leaf.error();
  // Owns the parsed intermediates; the stack below just borrows their pointers, so StackFree
  // releases the stack and not its elements. Being declared first, this vector is destroyed after
  // the stack and the verifier.
  std::vector<Cert> others;
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return base::Error("verify the certificate: out of memory");
  for (size_t i = 1; i < peer_der.size(); ++i) {
    auto c = ParseCertDER(peer_der[i]);
    // One unreadable extra certificate refuses the peer, even if the leaf would verify without it.
    if (!c) return c.error();
    others.push_back(std::move(*c));
    sk_X509_push(untrusted.get(), others.back().Native());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.Native(), leaf->Native(), untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), usage == Usage::kServerAuth
                                                ? X509_PURPOSE_SSL_SERVER
                                                : X509_PURPOSE_SSL_CLIENT) != 1) {
    ERR_clear_error();
    return base::Error("verify the certificate: set up the verifier");
  }
  // Every certificate of the pool is a trust anchor, whether it signed itself or not.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Error(X509_verify_cert_error_string(code));
  }
  // The identity is read only after the chain has verified, so callers never see a name from an
  // unproven certificate.
  return IdentityOf(*leaf);
}

base::Status CheckHub(const Holder& holder, std::string_view client,
                      const std::vector<std::string>& peer_der) {
  CredentialPtr cred = holder.Get();
  if (!cred) return base::Error("this worker has not joined Salverin");
  auto id = VerifyPeer(cred->Pool(), Usage::kServerAuth, peer_der);
  if (!id) return base::Wrap(id.error(), "session hub certificate");
  // Role and name must both match: a worker certificate named "a" is refused when the client "a"
  // was meant.
  if (id->role != kRoleClient || id->name != client) {
    return base::Errorf("session hub is {} {}, not client {}", id->role, base::Quote(id->name),
                        base::Quote(client));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const base::net::TLSConfig>> LinkTLS(const Holder& holder,
                                                                  std::string client) {
  base::net::TLSOptions opts;
  opts.min_version = base::net::TLSVersion::k13;
  // The chain and host name checks are CheckHub's, run in the handshake.
  opts.insecure_skip_verify = true;
  auto cfg = base::net::TLSConfig::NewClient(std::move(opts));
  if (!cfg) return cfg.error();
  auto st = std::make_unique<LinkTLSState>();
  st->holder = &holder;
  st->client = std::move(client);
  // Runs after NewClient so that the verify mode and callbacks set here replace those chosen for
  // skipped verification.
  if (auto attached = Attach(*cfg, std::move(st)); !attached) return attached.error();
  return cfg;
}

base::Result<base::net::ConnPtr> LinkHandshake(
    const base::Context& ctx, base::net::ConnPtr raw,
    const std::shared_ptr<const base::net::TLSConfig>& config) {
  // Drops anything an earlier handshake on this thread left behind, so a refusal found afterwards
  // belongs to this one. This relies on the handshake running its callbacks on the calling thread.
  link_refusal.clear();
  auto conn = base::net::TLSClient(std::move(raw), config);
  auto shaken = conn->Handshake(ctx);
  std::string refusal = std::move(link_refusal);
  link_refusal.clear();
  if (!shaken) {
    conn->Close();
    if (!refusal.empty()) return base::Error(std::move(refusal));
    return shaken.error();
  }
  return base::net::ConnPtr(std::move(conn));
}

base::Result<std::shared_ptr<const base::net::TLSConfig>> HubTLS(const Holder& holder) {
  base::net::TLSOptions opts;
  opts.min_version = base::net::TLSVersion::k12;
  // This certificate serves to build the configuration; handshakes take theirs from the holder, so
  // a hub built before joining works once the holder is filled, without being rebuilt.
  if (CredentialPtr cred = holder.Get()) {
    auto cert = cred->TLSCertificate();
    if (!cert) return cert.error();
    opts.certificate = std::move(*cert);
  } else {
    auto cert = Placeholder();
    if (!cert) return cert.error();
    opts.certificate = std::move(*cert);
  }
  auto cfg = base::net::TLSConfig::NewServer(std::move(opts));
  if (!cfg) return cfg.error();
  auto st = std::make_unique<LinkTLSState>();
  st->holder = &holder;
  st->hub = true;
  if (auto attached = Attach(*cfg, std::move(st)); !attached) return attached.error();
  return cfg;
}

LinkAuthorizer HubAuthorizer(const Holder& holder, LiveCheck live) {
  const Holder* h = &holder;
  return [h, live = std::move(live)](const base::http::Request& req) -> base::Result<std::string> {
    // Read per request, so a connection opened under an earlier credential is judged by the
    // current authority.
    CredentialPtr cred = h->Get();
    if (!cred) return base::Error("this client has not joined Salverin");
    if (req.tls == nullptr || !req.tls->handshake_complete) {
      return base::Error("session link is not over TLS");
    }
    // The handshake accepted these certificates unchecked, so this is where the chain, validity
    // and usage are first verified. An empty list ends as "worker certificate: none presented".
    auto id = VerifyPeer(cred->Pool(), Usage::kClientAuth, req.tls->peer_certificates);
    if (!id) return base::Wrap(id.error(), "worker certificate");
    if (id->role != kRoleWorker) {
      return base::Errorf("certificate is for a {}, not a worker", id->role);
    }
    // Asked last, so the live check sees nothing but verified worker identities.
    if (live) {
      if (auto st = live(req, *id); !st) return base::Wrap(st.error(), "worker certificate");
    }
    return id->name;
  };
}

}  // namespace salverin::media::credential
