/*
 * Writes the HTTP answers of the handlers: JSON bodies, plain text, playlists and refusals with a
 * machine-readable code. JSON answers all end in WriteBody, which adds the framing headers, sends
 * the status and then the text. writeError takes its status from a table of known errors, while
 * the refusals name theirs directly. A write function sends a response, so a handler should call
 * one and return, and a header of its own must be set before that call.
 */
#include "kavrin/handler/reply.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "kavrin/handler/handler.h"
#include "kavrin/hls/session_spec.h"
#include "kavrin/settings/settings.h"
#include "kavrin/store/errors.h"

namespace kavrin::handler {
namespace {

// The sentinel is dereferenced without a check, so a row must never hold null.
struct StatusEntry {
  const base::Sentinel* sentinel;
  int status;
};

// Tried in order; the first sentinel the error is or wraps decides. Errors of services that
// join the hub later get their rows here, at their place in this order.
const std::vector<StatusEntry>& StatusTable() {
  // Built on the first call, and only once even when several threads make that call together. Rows
  // hold addresses, so the table doesn't depend on the sentinels being constructed before it.
  static const std::vector<StatusEntry> table = {
      {&store::ErrNotFound, 404},
      {&store::ErrLastProfile, 409},
      {&store::ErrLastAdmin, 409},
      {&store::ErrAlreadyExists, 409},
      {&ErrBadRequest, 400},
      {&store::ErrUnknownField, 400},
      {&hls::ErrUnknownQuality, 404},
      {&ErrSalverin, 503},
      {&settings::ErrRejectedSettings, 422},
      {&store::ErrJobNotFound, 404},
      {&store::ErrLibraryOrder, 400},
      {&store::ErrUnknownDeleteKind, 400},
      {&ErrNoWorker, 503},
  };
  return table;
}

// The newline is added before the size is taken, so Content-Length counts it: a body of {} is sent
// with a length of 3.
void WriteBody(base::http::ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

// Keeps keys in the order they were inserted, where the overload for plain json sorts them by
// name. Going through that one would lose the order.
void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

// An error that wraps store::ErrLastAdmin gives 409, since Is looks through the wrapping. One that
// matches no row is taken as a failure of the server, 500.
int errorStatus(const base::Error& err) {
  for (const auto& e : StatusTable()) {
    if (base::Is(err, *e.sentinel)) return e.status;
  }
  return 500;
}

void writeError(base::http::ResponseWriter& w, const base::Error& err) {
  nlohmann::ordered_json body;
  // Indexing a null JSON value turns it into an object, so the nested error object needs no setup.
  body["error"]["message"] = err.Message();
  writeJSON(w, errorStatus(err), body);
}

// Sets no status, so that is left to the first Write.
void writePlaylist(base::http::ResponseWriter& w, std::string_view text) {
  w.header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.header().Set("Cache-Control", "no-cache");
  (void)w.Write(text);
}

void writeText(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the text.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeNotFound(base::http::ResponseWriter& w) { writeText(w, 404, "404 page not found"); }

// The code is for programs to test and the message is for people, so wording can change without
// breaking a client that checks the code.
void writeCode(base::http::ResponseWriter& w, int status, std::string_view code,
               std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["message"] = message;
  body["error"]["code"] = code;
  writeJSON(w, status, body);
}

// Built by hand because writeCode has no place for the extra expired field.
void writeDeviceRequired(base::http::ResponseWriter& w, bool expired) {
  nlohmann::ordered_json body;
  body["error"]["message"] = "This device needs to be joined.";
  body["error"]["code"] = "device_required";
  body["error"]["expired"] = expired;
  writeJSON(w, 401, body);
}

void writeNoOwner(base::http::ResponseWriter& w) {
  writeCode(w, 403, "no_owner",
            "This server needs an owner. Run kavrin owner on the computer running Kavrin.");
}

void writeAdminOnly(base::http::ResponseWriter& w) {
  writeCode(w, 403, "admin_only", "Only an admin can do that.");
}

void writeOwnerOnly(base::http::ResponseWriter& w) {
  writeCode(w, 403, "owner_only", "Only the owner can do that.");
}

// The user_id tells the client which profile to ask a PIN for.
void writeProfileLocked(base::http::ResponseWriter& w, std::string_view user_id) {
  nlohmann::ordered_json body;
  body["error"]["message"] = "This profile is locked. Enter its PIN to continue.";
  body["error"]["code"] = "profile_locked";
  body["error"]["user_id"] = user_id;
  writeJSON(w, 401, body);
}

void writeInvalidAPIKey(base::http::ResponseWriter& w) {
  // Must come before writeCode, which sends the headers.
  w.header().Set("WWW-Authenticate", R"(Bearer realm="kavrin", error="invalid_token")");
  writeCode(w, 401, "invalid_api_key", "This API key isn't valid or has been revoked.");
}

void writeAPIKeyForbidden(base::http::ResponseWriter& w, std::string_view scope) {
  std::string h = R"(Bearer realm="kavrin", error="insufficient_scope")";
  // The scope is named only when there is one, as in scope="library:scan". It is not escaped, so
  // it must not contain quotes.
  if (!scope.empty()) h += ", scope=\"" + std::string(scope) + "\"";
  w.header().Set("WWW-Authenticate", h);
  writeCode(w, 403, "insufficient_scope", "This API key can't do that.");
}

std::string waitText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  // Rounds up, so the text never promises too short a wait: 60 gives 1 and reads "a minute", while
  // 61 gives 120 / 60 = 2 minutes.
  int64_t minutes = (seconds + 59) / 60;
  if (minutes == 1) return "a minute";
  return std::to_string(minutes) + " minutes";
}

void writeTooMany(base::http::ResponseWriter& w, base::Duration wait, std::string_view what) {
  // Rounded up to whole seconds, so a client that obeys doesn't return early: 1.5 s becomes 2. The
  // header and retry_after_s carry this exact count, but the message may round further, as 90 s
  // reads "2 minutes".
  int64_t secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  w.header().Set("Retry-After", std::to_string(secs));
  nlohmann::ordered_json body;
  body["error"]["message"] =
      "Too many " + std::string(what) + ". Try again in " + waitText(secs) + ".";
  body["error"]["code"] = "too_many_attempts";
  body["error"]["retry_after_s"] = secs;
  writeJSON(w, 429, body);
}

}  // namespace kavrin::handler
