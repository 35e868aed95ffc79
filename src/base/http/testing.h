// For tests of this folder and of packages above it: a self-signed certificate and a listener
// that hands out the server end of TLS. Include only from tests.
#pragma once

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

#include "base/net/net.h"

namespace base::http::testing_tls {

// The threads this process runs.
inline int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// The text a PEM writer puts in a memory BIO.
template <typename Write>
inline std::string PEM(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A self-signed server certificate for 127.0.0.1.
inline net::Certificate SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  net::Certificate out{PEM([&](BIO* b) { PEM_write_bio_X509(b, cert); }), PEM([&](BIO* b) {
                         PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                       })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Hands out accepted connections as the server end of TLS.
class TLSListener : public net::Listener {
 public:
  TLSListener(net::ListenerPtr l, std::shared_ptr<const net::TLSConfig> cfg)
      : l_(std::move(l)), cfg_(std::move(cfg)) {}
  Result<net::ConnPtr> Accept() override {
    auto c = l_->Accept();
    if (!c) return c.error();
    return net::ConnPtr(net::TLSServer(std::move(*c), cfg_));
  }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<const net::TLSConfig> cfg_;
};

// A listener on a free loopback port; with tls it hands out the server end of TLS under a fresh
// self-signed certificate.
inline Result<net::ListenerPtr> ListenLoopback(bool tls) {
  auto l = net::Listen("127.0.0.1:0");
  if (!l || !tls) return l;
  net::TLSOptions o;
  o.certificate = SelfSigned();
  auto cfg = net::TLSConfig::NewServer(o);
  if (!cfg) return cfg.error();
  return net::ListenerPtr(std::make_unique<TLSListener>(std::move(*l), *cfg));
}

// A connection to addr; with tls, one whose client handshake is done (the certificate is not
// checked).
inline Result<net::ConnPtr> DialLoopback(const std::string& addr, bool tls,
                                         std::optional<Duration> timeout = std::nullopt) {
  auto c = net::Dial(Context::Background(), addr, timeout);
  if (!c || !tls) return c;
  net::TLSOptions o;
  o.insecure_skip_verify = true;
  auto cfg = net::TLSConfig::NewClient(o);
  if (!cfg) return cfg.error();
  auto t = net::TLSClient(std::move(*c), *cfg);
  if (auto st = t->Handshake(Context::Background()); !st) return st.error();
  return net::ConnPtr(std::move(t));
}

// The body of one reply with a Content-Length read from c, waiting at most wait; bytes past it stay
// in buf for the next reply.
inline Result<std::string> ReadReplyBody(net::Conn& c, std::string& buf, Duration wait) {
  c.SetReadDeadline(Clock::now() + wait);
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = buf.find("Content-Length: ");
      if (at == std::string::npos) return Error("no length: " + buf);
      size_t len = std::stoul(buf.substr(at + 16));
      if (buf.size() >= end + 4 + len) {
        std::string body = buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        return body;
      }
    }
    char tmp[4096];
    auto n = c.Read(tmp);
    if (!n) return Error("reading the reply: " + n.error().Message());
    buf.append(tmp, *n);
  }
}

}  // namespace base::http::testing_tls
