// Searching the online subtitle providers for a file, downloading a result and removing a
// download.
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"
#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/online_subtitle_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/subtitles/provider.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Serves four admin-only routes that turn HTTP requests into calls on the subtitle service and its
// results into JSON. Search, download and removal first look the file up by the id in the path and
// stop if that fails; the provider list needs no file. Search and download failures pass through
// WriteSubtitleError, which picks a status for the known ones, while removal and file lookups use
// the general WriteError.
constexpr int64_t kDownloadBodyLimit = 16 << 10;

struct SubtitleStatus {
  const base::Sentinel* sentinel;
  int status;
};

// The subtitle service's failures that are the caller's to fix.
int SubtitleErrorStatus(const base::Error& err) {
  // The first matching row wins. 409 marks a state that has to change before a retry can work, 400
  // a bad request, and 502 a provider that delivered something other than a subtitle.
  static const SubtitleStatus kTable[] = {
      {&subtitles::ErrNoProvider, 409},
      {&subtitles::ErrResultGone, 409},
      {&subtitles::provider::ErrNotConfigured, 409},
      {&subtitles::ErrNoLanguage, 400},
      {&subtitles::ErrUnknownProvider, 400},
      {&subtitles::ErrNotSubtitle, 502},
      {&subtitles::provider::ErrNotFound, 404},
  };
  for (const SubtitleStatus& e : kTable) {
    if (base::Is(err, *e.sentinel)) return e.status;
  }
  // Zero means no row matched, and leaves the answer to WriteError.
  return 0;
}

// The error of a search or download: a spent download limit is 429 with its reset time.
void WriteSubtitleError(ResponseWriter& w, const base::Error& err) {
  // Tested before the table because this error carries data of its own: its text and, when known,
  // the reset time. Without a reset time the "reset" key is left out.
  if (const auto* q = base::As<subtitles::provider::QuotaError>(err)) {
    nlohmann::ordered_json body;
    body["error"]["message"] = q->Text();
    body["error"]["code"] = "quota";
    if (q->reset) body["error"]["reset"] = base::FormatRFC3339(*q->reset);
    return ReplyJSON(w, 429, body);
  }
  if (int status = SubtitleErrorStatus(err); status != 0) {
    nlohmann::ordered_json body;
    body["error"]["message"] = err.Message();
    return ReplyJSON(w, status, body);
  }
  WriteError(w, err);
}

class OnlineSubtitleModule final : public Module {
 public:
  explicit OnlineSubtitleModule(OnlineSubtitleDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = OnlineSubtitleModule;
    using G = Gate;
    // The names in braces are those the handlers pass to PathValue, so renaming one here means
    // renaming it there.
    routes.Add<M>(
        this, {
                  {"GET", "/subtitle-providers", {&G::RequireAdmin}, &M::HandleProviders},
                  {"GET", "/files/{id}/subtitle-search", {&G::RequireAdmin}, &M::HandleSearch},
                  {"POST", "/files/{id}/external-subtitles", {&G::RequireAdmin}, &M::HandleFetch},
                  {"DELETE",
                   "/files/{id}/external-subtitles/{sid}",
                   {&G::RequireAdmin},
                   &M::HandleRemove},
              });
  }

 private:
  void HandleProviders(ResponseWriter& w, Request& r) {
    nlohmann::json body;
    // Set up front so that a missing registry or an empty one still answers with "items": [].
    body["items"] = nlohmann::json::array();
    if (const auto& reg = deps_.subtitles->Providers()) {
      for (const auto& info : reg->Check(r.Ctx())) body["items"].push_back(info);
    }
    ReplyJSON(w, 200, body);
  }

  void HandleSearch(ResponseWriter& w, Request& r) {
    auto file = deps_.files.GetFile(r.Ctx(), r.PathValue("id"));
    if (!file) return WriteError(w, file.error());
    std::vector<std::string> languages;
    // The configured languages come first and the request's are appended, not substituted: with
    // "en" configured, ?languages=de,fr gives the list "en", "de,fr".
    if (deps_.settings != nullptr) languages = deps_.settings->Current().subtitles.languages;
    // The service splits each entry at commas.
    if (std::string q = r.url.Query().Get("languages"); !q.empty()) languages.push_back(q);
    // Only the exact value "1" counts; "true" leaves refresh off.
    const bool refresh = r.url.Query().Get("refresh") == "1";
    auto reply = deps_.subtitles->Search(r.Ctx(), languages, refresh, *file);
    if (!reply) return WriteSubtitleError(w, reply.error());
    ReplyJSON(w, 200, nlohmann::json(*reply));
  }

  void HandleFetch(ResponseWriter& w, Request& r) {
    nlohmann::json body;
    std::string provider, language, ref;
    // An unreadable body, one over 16 KiB or one that is not an object leaves all three strings
    // empty, so the single check below refuses those too.
    if (base::http::ReadJSON(r, body, kDownloadBodyLimit) && body.is_object()) {
      auto text = [&](const char* key) {
        auto it = body.find(key);
        // A value of another type counts as missing: "ref": 5 becomes an empty string and is
        // refused as a bad request.
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      provider = text("provider");
      language = text("language");
      ref = text("ref");
    }
    if (provider.empty() || language.empty() || ref.empty()) {
      return WriteError(w, ErrBadRequest.ToError());
    }
    auto file = deps_.files.GetFile(r.Ctx(), r.PathValue("id"));
    if (!file) return WriteError(w, file.error());
    auto track = deps_.subtitles->Fetch(r.Ctx(), *file, provider, language, ref);
    if (!track) return WriteSubtitleError(w, track.error());
    ReplyJSON(w, 201, nlohmann::json(*track));
  }

  void HandleRemove(ResponseWriter& w, Request& r) {
    auto file = deps_.files.GetFile(r.Ctx(), r.PathValue("id"));
    if (!file) return WriteError(w, file.error());
    auto removed = deps_.subtitles->Remove(r.Ctx(), r.PathValue("sid"), *file);
    if (!removed) return WriteError(w, removed.error());
    // Removal has two ways to fail: an error of the service, handled above, and a plain false,
    // meaning that nothing was removed for this id.
    if (!*removed) return ReplyText(w, 404, "no such subtitle");
    w.WriteHeader(204);
  }

  OnlineSubtitleDeps deps_;
};

}  // namespace

ModuleFactory OnlineSubtitleRoutes(OnlineSubtitleDeps deps) {
  // The factory keeps its own copy of the dependencies and copies it again into each module, so it
  // can be called more than once. The gate goes unused here because Mount names the checks per
  // route.
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<OnlineSubtitleModule>(deps);
  };
}

}  // namespace kavrin::handler
