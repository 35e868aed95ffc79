/*
 * Reads a request's body into memory, makes a token over the method, path, query and body, and
 * sends a copy carrying that token through the next transport. The credential is taken once at the
 * start and serves the whole call. A failure in reading or signing ends the call before anything
 * is sent. Without a credential the original request goes straight on, its body unread.
 */
#include "media/credential/transport.h"

#include <string>
#include <utility>

#include "media/credential/token.h"

namespace salverin::media::credential {

base::Result<base::http::Response> ClientTransport::RoundTrip(const base::Context& ctx,
                                                              base::http::Request& req) {
  return client_->Do(ctx, req);
}

Transport::Transport(std::shared_ptr<const Holder> holder, std::shared_ptr<RoundTripper> next,
                     base::NowFunc now)
    : holder_(std::move(holder)), next_(std::move(next)), now_(std::move(now)) {
  if (!next_) next_ = std::make_shared<ClientTransport>(std::make_shared<base::http::Client>());
  if (!now_) now_ = [] { return base::Now(); };
}

base::Result<base::http::Response> Transport::RoundTrip(const base::Context& ctx,
                                                        base::http::Request& req) {
  if (!holder_) return base::Error("sign the request: no credential holder");
  CredentialPtr cred = holder_->Get();
  if (!cred) return next_->RoundTrip(ctx, req);

  std::string body;
  if (req.body) {
    auto all = base::http::ReadAll(*req.body);
    if (!all) return base::Wrap(all.error(), "read the request body");
    body = std::move(*all);
  }
  // Call only holds views, into req and body, so the token must be made before body is moved into
  // the copy.
  auto token = Token(*cred, Call{req.method, req.url.path, req.url.raw_query, body}, now_());
  if (!token) return base::Wrap(token.error(), "sign the request");

  base::http::Request out;
  out.method = req.method;
  out.url = req.url;
  out.proto = req.proto;
  out.header = req.header;
  out.host = req.host;
  out.remote_addr = req.remote_addr;
  out.params = req.params;
  out.request_id = req.request_id;
  out.header.Set("Authorization", std::string(kAuthScheme) + " " + *token);
  if (req.body) {
    // The size is taken before the move on the next line empties body.
    out.content_length = static_cast<int64_t>(body.size());
    out.body = std::make_unique<base::http::StringReader>(std::move(body));
  } else {
    out.content_length = req.content_length;
  }
  return next_->RoundTrip(ctx, out);
}

}  // namespace salverin::media::credential
