// The device cookies on HTTP requests and replies.
#pragma once

#include <string_view>

#include "base/time.h"

namespace base::http {
class Request;
class ResponseWriter;
}  // namespace base::http

namespace kavrin::devices {

// Whether the request reached the server over TLS or says it did through "X-Forwarded-Proto".
bool Secure(const base::http::Request& r);
// Sets "kavrin_device" and, when refresh is not empty, "kavrin_refresh".
void SetCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                std::string_view base_path, std::string_view access, std::string_view refresh,
                base::Time access_expiry);
// Whether a request's body may be read as JSON: it has none and names no type, or its
// "Content-Type" is application/json (parameters allowed). A cross-site form can only send other
// types, so the routes that read a JSON body refuse the rest and the device cookie alone never
// carries one.
bool JSONBody(const base::http::Request& r);
// The message of the 415 those routes answer.
inline constexpr std::string_view kJSONOnly = "send the body as application/json";
// Deletes both cookies.
void ClearCookies(base::http::ResponseWriter& w, const base::http::Request& r,
                  std::string_view base_path);

}  // namespace kavrin::devices
