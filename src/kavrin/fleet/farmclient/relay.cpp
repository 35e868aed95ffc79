// Calls passed through for the media API's farm relay.
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::farmclient {

namespace http = base::http;

// A status from the coordinator is not judged here: a 404 comes back in the answer just like a
// 200. An error means that the URL did not parse, the round trip failed or the body could not be
// read within relay_limit. path is appended to base_ unescaped.
base::Result<Client::RelayAnswer> Client::Relay(const base::Context& ctx, std::string_view method,
                                                std::string_view path,
                                                std::optional<std::string> body,
                                                size_t relay_limit) {
  auto url = http::ParseURL(base_ + std::string(path));
  if (!url) return url.error();
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    // Take the size first, because the next statement moves the string away.
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<http::StringReader>(std::move(*body));
  }
  auto resp = call_->RoundTrip(ctx, req);
  if (!resp) return base::Wrap(resp.error(), "salverin");
  RelayAnswer out;
  out.status = resp->status;
  out.content_type = resp->header.Get("Content-Type");
  auto data = http::ReadAll(*resp->body, static_cast<int64_t>(relay_limit));
  if (!data) {
    // An answer over the limit becomes an error, so no shortened body is passed on.
    if (base::Is(data.error(), http::ErrBodyTooLarge)) {
      return base::Errorf("salverin: the answer is larger than {} bytes", relay_limit);
    }
    return base::Wrap(data.error(), "salverin: read the answer");
  }
  out.body = std::move(*data);
  return out;
}

}  // namespace kavrin::farmclient
