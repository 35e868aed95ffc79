// One file that no rule could place, matched by hand from the library page: pinned to the film or
// series the administrator picked and matched again at once.
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "kavrin/api/handler/item_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/services/match/service.h"

namespace kavrin::handler {

using nlohmann::ordered_json;

namespace {

// 4 << 10 is 4096 bytes, ample for a body that carries a single number.
constexpr int64_t kMatchBodyLimit = 4 << 10;

}  // namespace

// Body, id, kind and matcher are checked in turn before anything is stored, so a refused request
// leaves the file as it was.
void ItemModule::HandleMatchFile(W& w, R& r) {
  const Ctx& ctx = r.Ctx();
  nlohmann::json body;
  // An array or a bare number is valid JSON but is refused here too.
  if (!base::http::ReadJSON(r, body, kMatchBodyLimit) || !body.is_object()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
  }
  auto pin = body.find("tmdb_id");
  // The type is tested before the value is read, because get throws on a string. 603 passes;
  // "603", 603.0, 0 and -1 do not.
  if (pin == body.end() || !pin->is_number_integer() || pin->get<int64_t>() <= 0) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "tmdb_id must be a positive number"));
  }
  // Files are named by UUIDs: anything else names none.
  auto id = base::ParseUUID(r.PathValue("id"));
  if (!id) return WriteCode(w, 404, "not_found", "file not found");
  store::Titles& titles = deps_.repos.titles;
  const std::vector<std::string> ids = {*id};
  auto found = titles.FilesByID(ctx, ids);
  if (!found) return WriteError(w, found.error());
  if (found->empty()) return WriteCode(w, 404, "not_found", "file not found");
  const std::string kind = found->front().kind;
  if (kind != "movie" && kind != "episode") {
    return WriteError(w, base::WithDetail(ErrBadRequest, "only a film or an episode is matched"));
  }
  // Checked before the pin is written; otherwise a server without a matcher would store a pin and
  // then answer with an error.
  if (deps_.matcher == nullptr) return WriteError(w, match::ErrNoAgent.ToError());
  // The pin is stored before the match runs and is not taken back here when a later step fails.
  if (auto st = titles.PinFiles(ctx, ids, pin->get<int64_t>()); !st) {
    return WriteError(w, st.error());
  }
  // The rows in found were loaded before the pin, so they are read again for the matcher to see
  // it.
  auto again = titles.FilesByID(ctx, ids);
  if (!again) return WriteError(w, again.error());
  auto matched = deps_.matcher->MatchFiles(ctx, *again);
  if (matched.err) return WriteError(w, *matched.err);
  // Also keeps front() below from being called on an empty list.
  if (matched.results.empty()) return WriteCode(w, 404, "not_found", "file not found");
  const store::MatchResult& res = matched.results.front();
  // An episode is answered with its series, so the id comes from show_id and the kind in the reply
  // becomes "show".
  const std::optional<std::string>& title = kind == "movie" ? res.movie_id : res.show_id;
  // The id is an empty string unless the status is "matched" and a title id is there, so a client
  // can read the key in each case.
  ReplyJSON(w, 200,
            ordered_json{{"kind", kind == "episode" ? "show" : "movie"},
                         {"id", res.status == "matched" && title ? *title : ""},
                         {"status", res.status},
                         {"note", res.note}});
}

}  // namespace kavrin::handler
