// The administration module's route table, and the settings document endpoints: read it with the
// start-up facts beside it, change it whole or in part, and clear its two secrets. The secrets are
// write-only here: no answer carries them, and a blank value sent back keeps the stored one.
#include "kavrin/data/settings/settings.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/accounts.h"
#include "kavrin/api/handler/admin_module.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/metadata/registry.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Passed to ReadAll as the most a PUT body may hold: 1 << 20 is 1,048,576 bytes.
constexpr int64_t kSettingsBodyLimit = 1 << 20;

// An empty string counts as blank too, since the loop finds nothing against it. The cast is needed
// because std::isspace is undefined for negative values, which a signed char gives for non-ASCII
// bytes.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The document as answered: the three secrets blanked, which leaves them out of the JSON.
nlohmann::ordered_json Shown(settings::Settings doc) {
  // The document came in by value, so the blanking touches this copy and never the caller's.
  doc.metadata = doc.metadata.Redacted();
  nlohmann::ordered_json j;
  settings::to_json(j, doc);
  return j;
}

nlohmann::ordered_json AgentJSON(const metadata::Info& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["remote"] = a.remote;
  j["available"] = a.available;
  if (!a.reason.empty()) j["reason"] = a.reason;
  return j;
}

base::Error RejectedSetting(std::string_view reason) {
  return base::WithDetail(settings::ErrRejectedSettings, std::string(reason));
}

}  // namespace

// The lambda keeps the dependencies and is not mutable, so each call copies them into a new module
// and the factory can be called again.
ModuleFactory AdminRoutes(AdminDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<AdminModule>(deps);
  };
}

AdminModule::AdminModule(AdminDeps deps) : deps_(std::move(deps)) {}

// The settings handlers below test neither the role nor the content type themselves and rely on
// the guards named with their route, so a new route that writes must name RequireAdmin here.
void AdminModule::Mount(Routes& routes) {
  using M = AdminModule;
  using G = Gate;
  routes.Add<M>(
      this,
      {
          {"GET", "/settings", {}, &M::HandleGetSettings},
          {"PUT", "/settings", {&G::RequireAdmin, &G::RequireJSON}, &M::HandlePutSettings},
          {"DELETE", "/settings/metadata/tmdb-key", {&G::RequireAdmin}, &M::HandleDeleteTMDBKey},
          {"DELETE",
           "/settings/metadata/opensubtitles",
           {&G::RequireAdmin},
           &M::HandleDeleteOpenSubtitles},
          {"GET", "/settings/server", {&G::RequireAdmin}, &M::HandleGetServerSettings},
          {"POST", "/settings/database/check", {&G::RequireAdmin}, &M::HandleDatabaseCheck},
          {"POST", "/settings/database/move", {&G::RequireAdmin}, &M::HandleDatabaseMove},
          {"POST", "/settings/database/salverin", {&G::RequireAdmin}, &M::HandleSalverinFollow},
          {"PUT",
           "/settings/server",
           {&G::RequireAdmin, &G::RequireJSON},
           &M::HandlePutServerSettings},
      });
}

// Reading and saving both answer through here, so their replies have the same shape. The start-up
// facts are copied first, because the live values from the mover and the agents are laid over them
// for this one answer only.
void AdminModule::WriteSettings(ResponseWriter& w, bool linked,
                                const std::vector<std::string>& warnings,
                                const settings::Settings& doc) {
  Environment env = deps_.env;
  env.salverin_linked = linked;
  if (deps_.mover) {
    db::MoveStatus st = deps_.mover->Status();
    env.database = st.location;
    env.database_kind = st.kind;
    env.database_movable = st.movable;
    // A result without a kind is ignored; the environment then keeps the value it started with,
    // and the JSON member is left out if that is unset.
    if (auto s = BuiltinSalverinDatabase(); s && !s->kind.empty()) env.salverin_database = *s;
  }
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  if (deps_.agents) {
    env.tmdb_key_set = deps_.agents->OwnKeySet();
    for (const auto& a : deps_.agents->List()) agents.push_back(AgentJSON(a));
  }
  nlohmann::ordered_json e;
  e["addr"] = env.addr;
  e["database"] = env.database;
  e["database_kind"] = env.database_kind;
  e["database_movable"] = env.database_movable;
  if (env.salverin_database) {
    e["salverin_database"] = {{"kind", env.salverin_database->kind},
                              {"location", env.salverin_database->location},
                              {"followable", env.salverin_database->followable}};
  }
  e["image_cache_dir"] = env.image_cache_dir;
  e["subtitle_cache_dir"] = env.subtitle_cache_dir;
  e["preview_cache_dir"] = env.preview_cache_dir;
  if (!env.tmdb_key_fixed.empty()) e["tmdb_key_fixed"] = env.tmdb_key_fixed;
  if (!env.update_check_fixed.empty()) e["update_check_fixed"] = env.update_check_fixed;
  e["tmdb_key_set"] = env.tmdb_key_set;
  e["metadata_agents"] = std::move(agents);
  e["opensubtitles_key_fixed"] = env.open_subtitles_key;
  // The subtitle account's secrets are never answered; these tell whether one is stored.
  e["opensubtitles_password_set"] = !doc.metadata.open_subtitles.password.empty();
  e["opensubtitles_api_key_set"] = !doc.metadata.open_subtitles.api_key.empty();
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  if (deps_.subtitles && deps_.subtitles->Providers()) {
    for (const auto& info : deps_.subtitles->Providers()->List()) {
      // Goes through text to get from nlohmann::json to the ordered type. The members of a
      // provider come out in key order, because nlohmann::json sorts them.
      providers.push_back(nlohmann::ordered_json::parse(nlohmann::json(info).dump()));
    }
  }
  e["subtitle_providers"] = std::move(providers);
  e["salverin_linked"] = env.salverin_linked;

  // Members in key order.
  nlohmann::ordered_json body;
  body["defaults"] = Shown(deps_.settings->Defaults());
  body["environment"] = std::move(e);
  body["values"] = Shown(doc);
  if (!warnings.empty()) body["warnings"] = warnings;
  ReplyJSON(w, 200, body);
}

void AdminModule::HandleGetSettings(ResponseWriter& w, Request& r) {
  if (!deps_.settings) return WriteNotFound(w);
  bool linked = false;
  if (deps_.workflows) {
    // Pull runs before Current() is read, so a change it makes to the stored document shows in
    // this answer. A failure is only logged, and the stored settings are answered all the same.
    auto [flag, st] = deps_.workflows->Pull(r.Ctx());
    linked = flag;
    if (!st) base::log::Warn("sheet settings not read from salverin", {{"err", st.error()}});
  }
  WriteSettings(w, linked, {}, deps_.settings->Current());
}

void AdminModule::HandlePutSettings(ResponseWriter& w, Request& r) {
  if (!deps_.settings) return WriteNotFound(w);
  auto body = base::http::ReadAll(*r.body, kSettingsBodyLimit);
  if (!body) return ReplyText(w, 400, "invalid settings body");
  // From the copy to the stored document one change at a time, so two changes of different
  // members never undo each other.
  std::unique_lock lock(settings_mu_);
  const settings::Settings previous = deps_.settings->Current();
  // The body is decoded over a copy of the stored document, so members it does not name keep their
  // stored values.
  settings::Settings next = previous;
  {
    // With exceptions off, malformed text gives a discarded value. The test for an object turns
    // away valid JSON that is no document, such as [] or null, before DecodeOver sees it.
    auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return ReplyText(w, 400, "invalid settings body");
    }
  }
  if (auto st = settings::DecodeOver(*body, &next); !st) {
    return ReplyText(w, 400, "invalid settings body");
  }
  auto& os = next.metadata.open_subtitles;
  const auto& was = previous.metadata.open_subtitles;
  // Readers get the document with the secrets blanked, so a client that sends back what it read
  // would wipe them without this step. PUT can therefore not clear a secret; the DELETE routes do
  // that.
  if (Blank(next.metadata.tmdb_key)) next.metadata.tmdb_key = previous.metadata.tmdb_key;
  if (Blank(os.password)) os.password = was.password;
  if (Blank(os.api_key)) os.api_key = was.api_key;

  // Must follow the blank check: a body without a key has by now taken the stored one and passes
  // as unchanged. Both sides are trimmed, so " abc " against a stored "abc" is no change either.
  if (!deps_.env.tmdb_key_fixed.empty() &&
      std::string(base::text::TrimSpace(next.metadata.tmdb_key)) !=
          std::string(base::text::TrimSpace(previous.metadata.tmdb_key))) {
    return WriteError(w, RejectedSetting("the TMDB key is fixed by " + deps_.env.tmdb_key_fixed));
  }
  // Set-up without a key reads the files' names and NFO files; a key added later means the film
  // database, so that the titles listed from local files are matched on it.
  if (Blank(previous.metadata.tmdb_key) && !Blank(next.metadata.tmdb_key) &&
      previous.metadata.agent == "local" && next.metadata.agent == "local") {
    // Reached only when the agent was local and still is after the body was decoded; a body that
    // picks another agent keeps its choice.
    next.metadata.agent = "kavrin-own";
  }
  if (!deps_.env.update_check_fixed.empty() &&
      next.server.check_for_updates != previous.server.check_for_updates) {
    return WriteError(w, RejectedSetting("checking for updates is turned off by " +
                                         deps_.env.update_check_fixed));
  }
  SaveSettings(w, r, std::move(lock), next, previous);
}

void AdminModule::HandleDeleteTMDBKey(ResponseWriter& w, Request& r) {
  if (!deps_.settings) return WriteNotFound(w);
  if (!deps_.env.tmdb_key_fixed.empty()) {
    return WriteError(w, RejectedSetting("the TMDB key is fixed by " + deps_.env.tmdb_key_fixed));
  }
  std::unique_lock lock(settings_mu_);
  const settings::Settings previous = deps_.settings->Current();
  settings::Settings next = previous;
  next.metadata.tmdb_key.clear();
  SaveSettings(w, r, std::move(lock), next, previous);
}

void AdminModule::HandleDeleteOpenSubtitles(ResponseWriter& w, Request& r) {
  if (!deps_.settings) return WriteNotFound(w);
  std::unique_lock lock(settings_mu_);
  const settings::Settings previous = deps_.settings->Current();
  settings::Settings next = previous;
  // Resets the whole member to its defaults, not just the password and the API key in it.
  next.metadata.open_subtitles = {};
  SaveSettings(w, r, std::move(lock), next, previous);
}

// Takes over the lock its caller took before reading the current document, so that read, change
// and Update form one step. The lock is let go right after Update, so the follow-up work does not
// hold up other changes. That work runs only once the document is stored, and uses the document
// Update gave back.
void AdminModule::SaveSettings(ResponseWriter& w, Request& r, std::unique_lock<std::mutex> lock,
                               const settings::Settings& next, const settings::Settings& previous) {
  auto saved = deps_.settings->Update(r.Ctx(), next);
  lock.unlock();
  if (!saved) return WriteError(w, saved.error());

  // New recommendation parameters: every Home is rebuilt with them. The document is saved
  // already, so a failure here is only logged and the rest still runs.
  if (saved->recommendations != previous.recommendations) {
    if (auto st = deps_.accounts->ClearRecommendationSnapshots(r.Ctx()); !st) {
      base::log::Warn("home snapshots not dropped after a settings change", {{"err", st.error()}});
    }
  }
  if (deps_.tv) deps_.tv->Invalidate();
  if (deps_.kick) deps_.kick();

  bool linked = false;
  std::vector<std::string> warnings;
  if (deps_.workflows) {
    auto [flag, st] = deps_.workflows->Push(r.Ctx(), previous, *saved);
    linked = flag;
    if (!st) {
      base::log::Warn("sheet settings not sent to salverin", {{"err", st.error()}});
      // The change stands although it was not passed on, so the answer is still 200 and the
      // failure goes out as a warning.
      warnings.push_back("Saved here, but Salverin did not take the change: " +
                         st.error().Message());
    }
  }
  WriteSettings(w, linked, warnings, *saved);
}

}  // namespace kavrin::handler
