// Joining the farm as a member and renewing a member's certificate, the client side of the
// coordinator's "/ca", "/join" and "/certificates/renew".
//
// A join trades a one-time join key for a certificate. The authority is fetched first and must
// have the fingerprint the administrator gave with the key; only then does the key go out, and
// over https it goes to a coordinator whose certificate chains to that authority alone. The
// coordinator decides the role and name from the key; callers check them before saving.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "media/credential/credential.h"
#include "media/credential/transport.h"

namespace kavrin::farmclient {

// Answers of the coordinator are read only this far; a longer one fails to decode.
inline constexpr size_t kAnswerLimit = 1 << 20;

// One join attempt.
struct Join {
  // The coordinator's address; trailing "/" and a final "/salverin/v1" are ignored.
  std::string server;
  // The join key.
  std::string token;
  // The authority fingerprint from the join command: "sha256:" and 64 lower-case hex digits,
  // compared exactly.
  std::string ca_hash;
  // The joining worker's id; empty for other members.
  std::string worker_id;
  // The joining computer's name, also the common name of the certificate request; may be empty.
  std::string hostname;
  // Bound on each request.
  base::Duration timeout = std::chrono::seconds(30);

  // Fetches the authority, checks its fingerprint, makes a key and certificate request and
  // trades the key for a certificate. Saves nothing and judges neither role nor name.
  base::Result<credential::CredentialPtr> Run(const base::Context& ctx) const;
};

// One JSON exchange with the coordinator: the body, when given, goes out as JSON; a 2xx answer
// (read up to kAnswerLimit) is decoded as a JSON object, any other status is "<message> (HTTP
// <code>)" with the message of the coordinator's error envelope, or "HTTP <code>" without one.
base::Result<nlohmann::json> Call(const base::Context& ctx, credential::RoundTripper& rt,
                                  std::string_view method, std::string_view address,
                                  const std::optional<nlohmann::json>& body);

// The coordinator's address without trailing "/" and without a final "/salverin/v1".
std::string CoordinatorRoot(std::string_view server);

// Whether the host of an address ("host", "host:port", "[::1]:port") is this machine.
bool IsLoopbackHost(std::string_view hostport);

}  // namespace kavrin::farmclient
