// The reply writers of every media-API handler.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"

namespace kavrin::handler {

// The malformed-request failure of every handler; wrapped as "bad request: <detail>".
inline const base::Sentinel ErrBadRequest{"bad request"};
// A malformed request, with what is wrong with it.
inline base::Error BadRequest(std::string_view detail) {
  return base::WithDetail(ErrBadRequest, detail);
}

// JSON with "<", ">" and "&" escaped, keys of maps in byte order, and a final line feed.
void ReplyJSON(base::http::ResponseWriter& w, int status, const nlohmann::json& v);
void ReplyJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// The status an error maps to: the first matching sentinel of the status table, else 500.
int ErrorStatus(const base::Error& err);
// {"error": {"message": <full text>}} with the status of errorStatus.
void WriteError(base::http::ResponseWriter& w, const base::Error& err);
// An HLS playlist, never cached.
void WritePlaylist(base::http::ResponseWriter& w, std::string_view text);
// A short plain-text reply with a final line feed.
void ReplyText(base::http::ResponseWriter& w, int status, std::string_view text);
// The plain 404 of unknown paths and absent services.
void WriteNotFound(base::http::ResponseWriter& w);

// Access refusals.
void WriteDeviceRequired(base::http::ResponseWriter& w, bool expired);
void WriteNoOwner(base::http::ResponseWriter& w);
void WriteAdminOnly(base::http::ResponseWriter& w);
void WriteOwnerOnly(base::http::ResponseWriter& w);
void WriteProfileLocked(base::http::ResponseWriter& w, std::string_view user_id);
void WriteInvalidAPIKey(base::http::ResponseWriter& w);
void WriteAPIKeyForbidden(base::http::ResponseWriter& w, std::string_view scope);
// A refusal with its own code: {"error": {"message", "code"}}.
void WriteCode(base::http::ResponseWriter& w, int status, std::string_view code,
               std::string_view message);
// 429 after too many wrong passwords or PINs; `what` is "tries" or "wrong PINs".
void WriteTooMany(base::http::ResponseWriter& w, base::Duration wait, std::string_view what);
// "30 seconds", "a minute", "15 minutes".
std::string WaitText(int64_t seconds);

}  // namespace kavrin::handler
