// A profile's watch progress and watched marks on films, episodes and whole series. Every route
// acts on the profile of the request only.
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/catalogue_module.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 64 << 10 is 65536 bytes, handed to ReadJSON as the size limit for every body these routes read.
constexpr int64_t kWatchBodyLimit = 64 << 10;

// The object body of the request; false when it does not decode.
bool ReadBodyObject(Request& r, nlohmann::json& j) {
  // The object test matters because the field readers look up by key, and such a lookup finds
  // nothing in an array: without it, a body of [] would pass with every field at its default.
  return base::http::ReadJSON(r, j, kWatchBodyLimit) && j.is_object();
}

// A number field, 0 when absent; false when present with another type.
bool NumberField(const nlohmann::json& j, const char* key, double& out) {
  auto it = j.find(key);
  // A JSON null counts as absent. In both cases out is left untouched, so the default is whatever
  // the caller initialised it to.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Same contract as NumberField: absent or null keeps the caller's value, and only a wrong type
// fails. There is no conversion, so "watched": 1 is refused.
bool BoolField(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool StringField(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

using SetWatched = base::Status (store::Progress::*)(const base::Context&, std::string_view,
                                                     std::string_view, bool);

// Ends a request from the store's result: an error goes out through WriteError, success as 204
// with no body. It writes the header, so nothing may be sent after it.
void Done(ResponseWriter& w, const base::Status& st) {
  if (!st) return WriteError(w, st.error());
  w.WriteHeader(204);
}

}  // namespace

void CatalogueModule::HandleProgress(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  double position = 0;
  double duration = 0;
  std::string episode;
  // The chain stops at the first failure, so position is compared with 0 only once NumberField has
  // filled it. Position 0 is accepted, and a missing position_s counts as 0.
  if (!ReadBodyObject(r, j) || !NumberField(j, "position_s", position) ||
      !NumberField(j, "duration_s", duration) || position < 0 ||
      !StringField(j, "episode_id", episode)) {
    return ReplyText(w, 400, "invalid progress");
  }
  // The store is asked only after the body has passed, so a malformed body gives 400 even when the
  // file id is unknown.
  auto file = deps_.repos.files.GetFile(r.Ctx(), r.PathValue("id"));
  if (!file) return WriteError(w, file.error());
  // A file that holds several episodes keeps a resume point for each.
  if (auto st = deps_.repos.files.AsEpisode(r.Ctx(), &*file, episode); !st) {
    return WriteError(w, st.error());
  }
  // The file is passed as AsEpisode left it, so that call has to come first; if it fails, nothing
  // is saved.
  Done(w, deps_.repos.progress.SaveProgress(r.Ctx(), gate_.UserID(r), position, duration, *file));
}

namespace {

// The film and episode routes: one shape, bound to the store operation they call.
void Watched(store::Progress& st, ResponseWriter& w, Request& r, const std::string& user,
             SetWatched op) {
  nlohmann::json j;
  bool watched = false;
  if (!ReadBodyObject(r, j) || !BoolField(j, "watched", watched)) {
    return ReplyText(w, 400, "invalid body");
  }
  // op is a pointer to a member of store::Progress, so both routes share the parsing and differ
  // only in this call. A body of {} leaves watched false and reaches the store exactly as
  // {"watched": false} does.
  Done(w, (st.*op)(r.Ctx(), user, r.PathValue("id"), watched));
}

}  // namespace

void CatalogueModule::HandleMovieWatched(ResponseWriter& w, Request& r) {
  Watched(deps_.repos.progress, w, r, gate_.UserID(r), &store::Progress::SetMovieWatched);
}

void CatalogueModule::HandleEpisodeWatched(ResponseWriter& w, Request& r) {
  Watched(deps_.repos.progress, w, r, gate_.UserID(r), &store::Progress::SetEpisodeWatched);
}

// Marks a series in one of two ways, chosen by through_episode_id rather than by the route.
void CatalogueModule::HandleShowWatched(ResponseWriter& w, Request& r) {
  nlohmann::json j;
  bool watched = false;
  std::string through;
  if (!ReadBodyObject(r, j) || !BoolField(j, "watched", watched) ||
      !StringField(j, "through_episode_id", through)) {
    return ReplyText(w, 400, "invalid body");
  }
  std::string user = gate_.UserID(r);
  std::string show = r.PathValue("id");
  // An empty string counts the same as an absent field. When an episode is named, the call takes
  // no watched argument, so that field is checked for its type but has no effect.
  if (!through.empty()) {
    return Done(w, deps_.repos.progress.SetShowWatchedThrough(r.Ctx(), user, show, through));
  }
  Done(w, deps_.repos.progress.SetShowWatched(r.Ctx(), user, show, watched));
}

// The three clear routes read no body: the profile comes from the gate and the title from the
// path, and the store's result decides between 204 and an error.
void CatalogueModule::HandleClearMovieProgress(ResponseWriter& w, Request& r) {
  Done(w, deps_.repos.progress.ClearMovieProgress(r.Ctx(), gate_.UserID(r), r.PathValue("id")));
}

void CatalogueModule::HandleClearEpisodeProgress(ResponseWriter& w, Request& r) {
  Done(w, deps_.repos.progress.ClearEpisodeProgress(r.Ctx(), gate_.UserID(r), r.PathValue("id")));
}

void CatalogueModule::HandleClearShowProgress(ResponseWriter& w, Request& r) {
  Done(w, deps_.repos.progress.ClearShowProgress(r.Ctx(), gate_.UserID(r), r.PathValue("id")));
}

}  // namespace kavrin::handler
