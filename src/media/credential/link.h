// TLS of the session link. The worker dials a client's session hub; both ends present farm
// certificates of one authority. The worker accepts only the client it meant to reach, and the
// hub learns which worker is on the other end from the worker's certificate, per upgrade request.
//
// Nothing is cached: every handshake and every authorization reads the Holder and builds the
// authority pool from its current credential, so a renewed credential is used by the next link.
// The holders must outlive the configurations and the authorizer made from them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "media/credential/credential.h"

namespace salverin::media::credential {

// The extended key usage a peer's chain must allow.
enum class Usage { kServerAuth, kClientAuth };

// The identity of the peer's certificate (the first presented one; the others are offered as
// intermediates), verified up to the pool at the current time for the usage; "none presented"
// without a certificate, else the verifier's error as it words it.
base::Result<Identity> VerifyPeer(const CertPool& pool, Usage usage,
                                  const std::vector<std::string>& peer_der);

// The worker end's check of a hub that presented these certificates (DER, leaf first): "this
// worker has not joined Salverin", "session hub certificate: <cause>", or "session hub is
// <role> "<name>", not client "<client>"".
base::Status CheckHub(const Holder& holder, std::string_view client,
                      const std::vector<std::string>& peer_der);

// The worker's end of a link to the named client: TLS 1.3 at least, the holder's certificate
// (none while it is empty) chosen at each handshake, and in place of the usual server and host
// name checks CheckHub, whose failure aborts the handshake. The host name of the address is not
// compared: the farm identity alone decides.
base::Result<std::shared_ptr<const base::net::TLSConfig>> LinkTLS(const Holder& holder,
                                                                  std::string client);

// Runs the client handshake of a link over raw with a LinkTLS configuration. When CheckHub
// refused the hub, its error is returned as it stands; other failures come as the handshake
// words them.
base::Result<base::net::ConnPtr> LinkHandshake(
    const base::Context& ctx, base::net::ConnPtr raw,
    const std::shared_ptr<const base::net::TLSConfig>& config);

// The client's session hub, the listening end: TLS 1.2 at least, the holder's certificate chosen
// at each handshake (a handshake fails while the holder is empty: this client has not joined),
// client certificates asked for but neither required nor verified here: HubAuthorizer checks
// them per upgrade request.
base::Result<std::shared_ptr<const base::net::TLSConfig>> HubTLS(const Holder& holder);

// Decides one upgrade request: the worker's name, or why it is refused.
using LinkAuthorizer = std::function<base::Result<std::string>(const base::http::Request& req)>;

// Whether the farm still honours a verified worker certificate (revocation, removal), asked
// with the upgrade request.
using LiveCheck =
    std::function<base::Status(const base::http::Request& req, const Identity& worker)>;

// The hub's authorizer: the request must come over TLS with a certificate that verifies to the
// holder's authority for client authentication, inside its validity, of the role "worker", and
// that live (when given) accepts.
LinkAuthorizer HubAuthorizer(const Holder& holder, LiveCheck live = nullptr);

}  // namespace salverin::media::credential
