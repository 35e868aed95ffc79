// For tests of this folder and of packages above it: a self-signed certificate and a listener
// that hands out the server end of TLS. Include only from tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A plain connection to the loopback server on port from the loopback address `from`
// (127.0.0.x), so that one test can be several clients; a read waits at most read_seconds for a
// byte. Closed when it goes.
class FromConn {
 public:
  FromConn(const std::string& from, int port, int read_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval tv{read_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FromConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FromConn(const FromConn&) = delete;
  FromConn& operator=(const FromConn&) = delete;
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Send(std::string_view data) {
    return fd_ >= 0 &&
           ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What comes until the server closes the connection, or a read waits too long.
  std::string ReadToEnd() {
    std::string got;
    char b[4096];
    for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, b, sizeof b)) > 0;) {
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

}  // namespace base::http::testing_tls
