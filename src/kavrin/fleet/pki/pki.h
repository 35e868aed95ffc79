// The server's own certificate authority: it issues the server certificate for the name "kavrin"
// and signs the client certificates of joined worker nodes. It lives in the "pki" folder of the
// data folder; the authority certificate's fingerprint is what a joining computer pins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/net.h"

namespace kavrin::pki {

// The fixed name of the server certificate, whatever address the server has.
inline constexpr std::string_view kServerName = "kavrin";

// A private key (ECDSA P-256). Opaque: never printed.
class Key {
 public:
  Key() = default;
  explicit Key(std::shared_ptr<void> k) : k_(std::move(k)) {}
  void* Native() const { return k_.get(); }  // EVP_PKEY*
  explicit operator bool() const { return k_ != nullptr; }

 private:
  std::shared_ptr<void> k_;
};

struct Authority {
  // The authority certificate exactly as stored in "ca.pem".
  std::string ca_pem;
  std::string ca_der;
  Key ca_key;
  // The server certificate and key, ready for TLS.
  base::net::Certificate server;

  // The TLS configuration of the server port: the user's certificate (when given) for everyone
  // but clients that ask for the name "kavrin", which get the internal certificate and may
  // present a node certificate verified against this authority.
  base::Result<std::shared_ptr<const base::net::TLSConfig>> ServerTLSFor(
      const std::optional<base::net::Certificate>& user) const;

  struct Signed {
    std::string cert_pem;
    std::string serial;  // lower-case hex, no leading zeros
  };
  // Issues a node client certificate for the request's key, with name as its only identity.
  base::Result<Signed> Sign(std::string_view csr_pem, std::string_view name) const;
};

// Opens the authority in dir, creating it on first use.
base::Result<Authority> Load(const std::string& dir);

// "sha256:" and the hex SHA-256 of the PEM bytes as given.
std::string Hash(std::string_view pem);

// The user's own certificate and key; none when both paths are empty.
struct PublicCert {
  base::net::Certificate pair;
  base::net::CertInfo info;
};
base::Result<std::optional<PublicCert>> LoadPublic(const std::string& cert_file,
                                                   const std::string& key_file);

base::Result<Key> NewKey();
// SEC 1 in an "EC PRIVATE KEY" block.
base::Result<std::string> EncodeKey(const Key& key);
// A PKCS #10 request whose subject holds only the common name.
base::Result<std::string> CSR(const Key& key, std::string_view common_name);
// The first PEM block must be a certificate; returns its DER.
base::Result<std::string> ParseCert(std::string_view pem);
// A client configuration that trusts only the certificates in ca_pem and expects the server
// name "kavrin".
base::Result<std::shared_ptr<const base::net::TLSConfig>> ClientTLS(
    std::string_view ca_pem, const std::optional<base::net::Certificate>& cert);
// Writes path atomically with mode 0600.
base::Status WriteFile(const std::string& path, std::string_view data);

}  // namespace kavrin::pki
