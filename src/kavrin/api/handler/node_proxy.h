// The farm proxy for worker nodes. The built-in farm coordinator listens on loopback only, so a
// node's farm worker sends its worker-protocol calls to the server's port under "/salverin/v1/"
// with the node's certificate, and the server forwards a fixed set of them. Each forwarded call
// names the node as its worker, whatever the node wrote, carries only a few plain headers of the
// node's request, and is signed with the server's own farm credential on the node's behalf.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "media/credential/credential.h"
#include "media/credential/transport.h"

namespace kavrin::handler {

// The header that names the node a forwarded call is made for.
inline constexpr std::string_view kOnBehalfOfHeader = "X-Salverin-On-Behalf-Of";

struct NodeProxyOptions {
  // The built-in coordinator's base address ("http://127.0.0.1:port"); empty when there is none.
  std::string salverin;
  // Why converting is not available here; the answer when salverin is empty.
  std::string unavailable;
  // The credential that signs forwarded calls; may be absent or empty (calls go unsigned).
  std::shared_ptr<const salverin::media::credential::Holder> credential;
  // Where signed calls go; null: an HTTP client of its own.
  std::shared_ptr<salverin::media::credential::RoundTripper> next;
};

class NodeProxy {
 public:
  explicit NodeProxy(NodeProxyOptions opts);

  // Forwards the request of the node (its id as the server enrolled it) or refuses it.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, std::string_view node_id);

 private:
  NodeProxyOptions opts_;
  std::optional<base::http::URL> target_;  // none when the address does not parse
  std::shared_ptr<salverin::media::credential::RoundTripper> transport_;
};

// Replaces the claim body's "worker_id" by the node id (members re-encoded in sorted order) and
// sets the content length to the new body's; the request's own body reader stays alive behind
// the new one. A body that is not a JSON object is "invalid claim body".
base::Status RewriteClaim(base::http::Request& r, std::string_view node_id);

}  // namespace kavrin::handler
