/*
 * Writes the replies the handlers share: JSON, errors, playlists and plain text. An error passes
 * from WriteError to ErrorStatus, which takes the first matching row of one ordered table, and the
 * JSON then goes out through ReplyJSON and WriteBody. Refusals with a fixed meaning skip the table
 * and name their own status and code. Throughout, headers are set before the status is written,
 * because they go out with it.
 */
#include "kavrin/api/handler/reply.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "database/db/db.h"
#include "database/db/move.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/services/jobs/overview.h"
#include "kavrin/services/livetv/livetv.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/preview/markers.h"

namespace kavrin::handler {
namespace {

// A write that failed because a disk (or the database's) is full, however it was wrapped.
bool DiskFull(const base::Error& err) {
  // The database's error code is asked first; the text is searched only when the code doesn't
  // settle it.
  if (db::HasCode(err, "53100")) return true;
  // Lower case makes "No space left on device" match too. The cast through unsigned char is needed
  // because tolower is undefined for negative values.
  std::string text = err.Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view sign :
       {"no space left on device", "database or disk is full", "disk quota exceeded"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  // Calls itself on each cause, so a full disk is found however deep it is wrapped.
  for (const auto& cause : err.Causes()) {
    if (DiskFull(cause)) return true;
  }
  return false;
}

// WriteError recognises a full disk by this status, so any other table row that used it would get
// the disk-full message as well.
constexpr int kInsufficientStorage = 507;

// One row of the table. A row without a sentinel must have a match function, because ErrorStatus
// calls it unchecked.
struct StatusEntry {
  const base::Sentinel* sentinel;  // or, when null, match
  int status;
  bool (*match)(const base::Error&) = nullptr;
};

// Tried in order; the first sentinel the error is or wraps decides. Errors of services that
// join the hub later get their rows here, at their place in this order.
const std::vector<StatusEntry>& StatusTable() {
  // The disk-full row stands first so that a full disk wins over any sentinel the same error
  // wraps. The table is built once, on first use.
  static const std::vector<StatusEntry> kTable = {
      {nullptr, kInsufficientStorage, &DiskFull},
      {&store::ErrNotFound, 404},
      {&store::ErrLastProfile, 409},
      {&store::ErrLastAdmin, 409},
      {&store::ErrAlreadyExists, 409},
      {&ErrBadRequest, 400},
      {&store::ErrUnknownField, 400},
      {&ErrNotProbed, 409},
      {&hls::ErrUnknownQuality, 404},
      {&ErrSalverin, 503},
      {&settings::ErrRejectedSettings, 422},
      {nullptr, 422, &db::IsMoveError},
      {&preview::ErrInvalidIntroResults, 400},
      {&store::ErrJobNotFound, 404},
      {&store::ErrLibraryOrder, 400},
      {&store::ErrUnknownDeleteKind, 400},
      {&ErrNoWorker, 503},
      {&livetv::ErrNoTuner, 503},
      {&livetv::ErrNoTunerWorker, 503},
      {&match::ErrNoAgent, 409},
      {&ErrNotLinked, 409},
      {&jobs::ErrUnknownKind, 400},
  };
  return kTable;
}

// The newline is added before the length is taken, so Content-Length counts it: the body {} is
// sent as 3 bytes.
void WriteBody(base::http::ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// This overload writes an object's members sorted by name, as nlohmann::json keeps them.
void ReplyJSON(base::http::ResponseWriter& w, int status, const nlohmann::json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

// This one keeps the members in the order they were added, which the error bodies below use to put
// the message first.
void ReplyJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  WriteBody(w, status, base::JsonCompact(v));
}

// The order of the table settles errors that match twice: one wrapping both ErrNotFound and
// ErrBadRequest gives 404, as that row comes earlier. An error that matches no row gives 500.
int ErrorStatus(const base::Error& err) {
  for (const auto& e : StatusTable()) {
    if (e.sentinel ? base::Is(err, *e.sentinel) : e.match(err)) return e.status;
  }
  return 500;
}

// Sends the error's own message under the status from the table. A full disk is the exception: it
// gets a fixed text and a code.
void WriteError(base::http::ResponseWriter& w, const base::Error& err) {
  nlohmann::ordered_json body;
  int status = ErrorStatus(err);
  if (status == kInsufficientStorage) {
    // The cause (which file, which disk) goes to the log; the caller gets what to do.
    base::log::Warn("a write failed: the disk is full", {{"err", err}});
    body["error"]["message"] =
        "The server's disk is full, so this could not be saved. Free some space and try again.";
    body["error"]["code"] = "disk_full";
    return ReplyJSON(w, status, body);
  }
  body["error"]["message"] = err.Message();
  ReplyJSON(w, status, body);
}

// With no-cache a stored copy has to be checked with the server before it is used again, which
// matters for a playlist that changes as it grows.
void WritePlaylist(base::http::ResponseWriter& w, std::string_view text) {
  w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Headers().Set("Cache-Control", "no-cache");
  (void)w.Write(text);
}

// Adds a newline to the text, so callers pass it without one. The nosniff header keeps browsers
// from treating the text as another type.
void ReplyText(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteNotFound(base::http::ResponseWriter& w) { ReplyText(w, 404, "404 page not found"); }

// Gives the error a code for programs to test beside the message for people. Replies that need a
// further member build the same shape themselves.
void WriteCode(base::http::ResponseWriter& w, int status, std::string_view code,
               std::string_view message) {
  nlohmann::ordered_json body;
  body["error"]["message"] = message;
  body["error"]["code"] = code;
  ReplyJSON(w, status, body);
}

void WriteDeviceRequired(base::http::ResponseWriter& w, bool expired) {
  nlohmann::ordered_json body;
  body["error"]["message"] = "This device needs to be joined.";
  body["error"]["code"] = "device_required";
  body["error"]["expired"] = expired;
  ReplyJSON(w, 401, body);
}

void WriteNoOwner(base::http::ResponseWriter& w) {
  WriteCode(w, 403, "no_owner",
            "This server needs an owner. Run kavrin owner on the computer running Kavrin.");
}

void WriteAdminOnly(base::http::ResponseWriter& w) {
  WriteCode(w, 403, "admin_only", "Only an admin can do that.");
}

void WriteOwnerOnly(base::http::ResponseWriter& w) {
  WriteCode(w, 403, "owner_only", "Only the owner can do that.");
}

// The user id tells the client which profile to ask the PIN for.
void WriteProfileLocked(base::http::ResponseWriter& w, std::string_view user_id) {
  nlohmann::ordered_json body;
  body["error"]["message"] = "This profile is locked. Enter its PIN to continue.";
  body["error"]["code"] = "profile_locked";
  body["error"]["user_id"] = user_id;
  ReplyJSON(w, 401, body);
}

// The challenge header has to be set first, as WriteCode sends the headers.
void WriteInvalidAPIKey(base::http::ResponseWriter& w) {
  w.Headers().Set("WWW-Authenticate", R"(Bearer realm="kavrin", error="invalid_token")");
  WriteCode(w, 401, "invalid_api_key", "This API key isn't valid or has been revoked.");
}

// The scope is named only when one is given: "read" adds scope="read" to the challenge, an empty
// scope adds nothing.
void WriteAPIKeyForbidden(base::http::ResponseWriter& w, std::string_view scope) {
  std::string h = R"(Bearer realm="kavrin", error="insufficient_scope")";
  if (!scope.empty()) h += ", scope=\"" + std::string(scope) + "\"";
  w.Headers().Set("WWW-Authenticate", h);
  WriteCode(w, 403, "insufficient_scope", "This API key can't do that.");
}

// From 60 seconds on, whole minutes are rounded up so that nobody is told to come back too early:
// 60 gives "a minute", 61 gives (61 + 59) / 60 = "2 minutes".
std::string WaitText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  int64_t minutes = (seconds + 59) / 60;
  if (minutes == 1) return "a minute";
  return std::to_string(minutes) + " minutes";
}

// Part seconds are rounded up, as Retry-After takes whole ones and a lower number would invite a
// try that is still refused: 1.2 s becomes 2. The header and retry_after_s carry the exact
// seconds, the message the coarser text: 90 reads as "2 minutes".
void WriteTooMany(base::http::ResponseWriter& w, base::Duration wait, std::string_view what) {
  int64_t secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  w.Headers().Set("Retry-After", std::to_string(secs));
  nlohmann::ordered_json body;
  body["error"]["message"] =
      "Too many " + std::string(what) + ". Try again in " + WaitText(secs) + ".";
  body["error"]["code"] = "too_many_attempts";
  body["error"]["retry_after_s"] = secs;
  ReplyJSON(w, 429, body);
}

}  // namespace kavrin::handler
