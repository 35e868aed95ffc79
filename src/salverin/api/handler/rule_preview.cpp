// The rule editor's previews of a draft rule: the files it would select, and its worked example
// on one file.
#include "salverin/api/runs/rule_preview.h"

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/run_module.h"

namespace salverin::api::handler {

namespace http = base::http;
using nlohmann::ordered_json;

namespace {

// Sent with a 503 by both handlers when deps_.rule_preview is null, since their routes are
// registered even then.
constexpr char kPreviewNotReady[] =
    "this route is not available in this version of the coordinator";

// A preview body: the draft rule (absent when missing or null) and the optional fields. None,
// with the reply written, when the body is not a JSON object of the right types.
struct PreviewBody {
  std::optional<rules::TranscodeRule> rule;
  // A missing or null field keeps these defaults, so an absent limit and an explicit 0 reach the
  // service alike.
  std::string workflow_id, library_id, file_id, q;
  int64_t limit = 0, offset = 0;
};

std::optional<PreviewBody> ReadPreviewBody(http::ResponseWriter& w, http::Request& r) {
  // Writes the 400 and yields the empty result in one step, so "return invalid()" both answers and
  // leaves.
  auto invalid = [&] {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return std::nullopt;
  };
  if (!r.body) return invalid();
  auto text = http::ReadAll(*r.body);
  if (!text) return invalid();
  // With exceptions off, malformed text becomes a discarded value, which is not an object either.
  // The next check therefore covers syntax errors, arrays and bare scalars together.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return invalid();
  PreviewBody b;
  // False means a wrong type only. A missing or null key returns true and leaves out untouched.
  auto text_field = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The number must be written as an integer: 10 is taken, while 10.0 and "10" are refused.
  auto int_field = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text_field("workflow_id", b.workflow_id) || !text_field("library_id", b.library_id) ||
      !text_field("file_id", b.file_id) || !text_field("q", b.q) || !int_field("limit", b.limit) ||
      !int_field("offset", b.offset)) {
    return invalid();
  }
  // A rule that does not decode gets its own code and the decoder's message, unlike the wrong
  // types above.
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) {
    auto rule = rules::DecodeRule(*it);
    if (!rule) {
      EncodeError(w, 400, "WORKFLOW_RULE_INVALID", rule.error().Message());
      return std::nullopt;
    }
    b.rule = std::move(*rule);
  }
  return b;
}

// Maps the service's known errors to fixed replies; code is used only for the 500 that is left
// when none of them matches.
void PreviewFailure(http::ResponseWriter& w, const base::Error& e, std::string_view code) {
  if (const rules::ValidationError* v = rules::AsValidationError(e)) {
    return EncodeError(w, 400, "WORKFLOW_RULE_INVALID", v->message);
  }
  if (base::Is(e, runs::ErrFileNotFound)) {
    return EncodeError(w, 404, "FILE_NOT_FOUND", "file not found");
  }
  if (base::Is(e, runs::ErrNoFileToPreview)) {
    return EncodeError(w, 404, "NO_PREVIEW_FILE", "no scanned file matches this rule");
  }
  if (base::Is(e, runs::ErrNoProbeData)) {
    return EncodeError(w, 422, "FILE_NOT_PROBED", "the file has not been probed yet");
  }
  EncodeError(w, 500, code, e.Message());
}

}  // namespace

// An empty b means ReadPreviewBody has already replied, so the handler must return without writing
// again.
void RunModule::HandleMatchingFiles(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.rule_preview) return EncodeError(w, 503, "NOT_READY", kPreviewNotReady);
  auto b = ReadPreviewBody(w, r);
  if (!b) return;
  auto page = deps_.rule_preview->MatchingFiles(r.Ctx(), b->rule, b->workflow_id, b->library_id,
                                                b->q, b->limit, b->offset);
  if (!page) return PreviewFailure(w, page.error(), "MATCHING_FILES_FAILED");
  Encode(w, 200, ordered_json(*page));
}

// Shares the body reader with HandleMatchingFiles, so a "limit" of the wrong type is refused here
// too, although q, limit and offset are not passed on.
void RunModule::HandlePreviewFile(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.rule_preview) return EncodeError(w, 503, "NOT_READY", kPreviewNotReady);
  auto b = ReadPreviewBody(w, r);
  if (!b) return;
  auto preview =
      deps_.rule_preview->PreviewFile(r.Ctx(), b->rule, b->workflow_id, b->library_id, b->file_id);
  if (!preview) return PreviewFailure(w, preview.error(), "PREVIEW_FILE_FAILED");
  Encode(w, 200, ordered_json(*preview));
}

}  // namespace salverin::api::handler
