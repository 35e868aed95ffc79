// The HTTP transport that signs every farm request with the held credential.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "media/credential/credential.h"

namespace salverin::media::credential {

// Sends one HTTP request and returns the reply once its header arrived.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                                       base::http::Request& req) = 0;
};

// A RoundTripper over an HTTP client.
class ClientTransport : public RoundTripper {
 public:
  explicit ClientTransport(std::shared_ptr<base::http::Client> client)
      : client_(std::move(client)) {}
  base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                               base::http::Request& req) override;

 private:
  std::shared_ptr<base::http::Client> client_;
};

// Signs each request with a fresh token from the holder's current credential and passes it on.
// With an empty holder the request goes out unsigned, as it is. The holder is read once per
// request, so a credential swapped in signs the very next one. Safe for concurrent requests.
class Transport : public RoundTripper {
 public:
  // holder is required; next is where requests go (null: a default HTTP client); now is the
  // clock (null: the system clock).
  explicit Transport(std::shared_ptr<const Holder> holder,
                     std::shared_ptr<RoundTripper> next = nullptr, base::NowFunc now = nullptr);

  // The caller's request is not changed: a signed copy goes out, with the same context. Its
  // body is read to the end (as sending it would) to bind the token to it.
  base::Result<base::http::Response> RoundTrip(const base::Context& ctx,
                                               base::http::Request& req) override;

 private:
  std::shared_ptr<const Holder> holder_;
  std::shared_ptr<RoundTripper> next_;
  base::NowFunc now_;
};

}  // namespace salverin::media::credential
