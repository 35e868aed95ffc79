// The settings document endpoints: read it with the start-up facts beside it, change it whole or
// in part, and clear its two secrets. The secrets are write-only here: no answer carries them,
// and a blank value sent back keeps the stored one.
#include "kavrin/settings/settings.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/handler/handler.h"
#include "kavrin/handler/reply.h"
#include "kavrin/metadata/registry.h"
#include "kavrin/settings/service.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Equals 1048576 bytes, the limit handed to ReadAll for the settings document.
constexpr int64_t kSettingsBodyLimit = 1 << 20;

// True for an empty string as well as for one of spaces only; handlePutSettings takes both to mean
// that the secret was not retyped.
bool Blank(std::string_view s) {
  for (char c : s) {
    // The cast matters: isspace is undefined for a negative char, which bytes of non-ASCII text
    // can be.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Narrows the half-open range [b, e) from both ends. " ab " gives b = 1 and e = 3, hence "ab"; a
// string of spaces ends with b equal to e and gives an empty one.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The document as answered: the three secrets blanked, which leaves them out of the JSON.
nlohmann::ordered_json Shown(settings::Settings doc) {
  // The document was taken by value, so blanking touches this copy and not the caller's.
  doc.Metadata = doc.Metadata.Redacted();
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

base::Error Rejected(std::string_view reason) {
  return base::WithDetail(settings::ErrRejectedSettings, std::string(reason));
}

}  // namespace

// The one answer of the GET, PUT and DELETE handlers. The document is passed in instead of read
// again, so after a save the client sees what its own request stored, even if another change has
// followed.
void Server::writeSettings(ResponseWriter& w, bool linked, const std::vector<std::string>& warnings,
                           const settings::Settings& doc) {
  // A copy, because the link state and the key flag belong to this answer and must not be written
  // into the shared options.
  Environment env = opts_.env;
  env.SalverinLinked = linked;
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  // Without an agent registry the list stays an empty array and the key flag keeps its value from
  // the environment.
  if (opts_.agents) {
    env.TMDBKeySet = opts_.agents->OwnKeySet();
    for (const auto& a : opts_.agents->List()) agents.push_back(AgentJSON(a));
  }
  nlohmann::ordered_json e;
  e["addr"] = env.Addr;
  e["database"] = env.Database;
  e["database_kind"] = env.DatabaseKind;
  e["database_movable"] = env.DatabaseMovable;
  if (env.SalverinDatabase) {
    e["salverin_database"] = {{"kind", env.SalverinDatabase->Kind},
                              {"location", env.SalverinDatabase->Location},
                              {"followable", env.SalverinDatabase->Followable}};
  }
  e["image_cache_dir"] = env.ImageCacheDir;
  e["subtitle_cache_dir"] = env.SubtitleCacheDir;
  e["preview_cache_dir"] = env.PreviewCacheDir;
  if (!env.TMDBKeyFixed.empty()) e["tmdb_key_fixed"] = env.TMDBKeyFixed;
  if (!env.UpdateCheckFixed.empty()) e["update_check_fixed"] = env.UpdateCheckFixed;
  e["tmdb_key_set"] = env.TMDBKeySet;
  e["metadata_agents"] = std::move(agents);
  e["opensubtitles_key_fixed"] = env.OpenSubtitlesKey;
  // The subtitle providers join the hub with the subtitle service.
  e["subtitle_providers"] = nlohmann::ordered_json::array();
  e["salverin_linked"] = env.SalverinLinked;

  // Members in key order.
  nlohmann::ordered_json body;
  // The defaults take the same path as the values, so secrets are blanked in both.
  body["defaults"] = Shown(opts_.settings->Defaults());
  body["environment"] = std::move(e);
  body["values"] = Shown(doc);
  if (!warnings.empty()) body["warnings"] = warnings;
  writeJSON(w, 200, body);
}

void Server::handleGetSettings(ResponseWriter& w, Request& r) {
  if (!opts_.settings) return writeNotFound(w);
  bool linked = false;
  // Pull comes before Current is read for the answer, so a change it makes to the document would
  // show. Its failure is only logged: the page still opens with the local values.
  if (opts_.workflows) {
    auto [flag, st] = opts_.workflows->Pull(r.ctx());
    linked = flag;
    if (!st) base::log::Warn("sheet settings not read from salverin", {{"err", st.error()}});
  }
  writeSettings(w, linked, {}, opts_.settings->Current());
}

void Server::handlePutSettings(ResponseWriter& w, Request& r) {
  if (!opts_.settings) return writeNotFound(w);
  auto body = base::http::ReadAll(*r.body, kSettingsBodyLimit);
  if (!body) return writeText(w, 400, "invalid settings body");
  // From the copy to the stored document one change at a time, so two changes of different
  // members never undo each other.
  std::unique_lock lock(settings_mu_);
  // Kept unchanged beside the edited copy: the secrets, the fixed-setting checks and the later
  // side effects are all worked out against it.
  const settings::Settings previous = opts_.settings->Current();
  settings::Settings next = previous;
  {
    // This parse only makes sure that the body is a JSON object; its result is dropped, and
    // DecodeOver reads the text again.
    auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return writeText(w, 400, "invalid settings body");
    }
  }
  // Decodes onto a copy of the current document, so members that were not sent keep their stored
  // values.
  if (auto st = settings::DecodeOver(*body, &next); !st) {
    return writeText(w, 400, "invalid settings body");
  }
  auto& os = next.Metadata.OpenSubtitles;
  const auto& was = previous.Metadata.OpenSubtitles;
  // With "abc" stored, sending "" or "  " leaves "abc". A PUT therefore can't clear a secret,
  // which is why the DELETE handlers exist. This must come before the fixed-key check, or a form
  // sent back with its blanked key would look like a change.
  if (Blank(next.Metadata.TMDBKey)) next.Metadata.TMDBKey = previous.Metadata.TMDBKey;
  if (Blank(os.Password)) os.Password = was.Password;
  if (Blank(os.APIKey)) os.APIKey = was.APIKey;

  // Spaces around the key don't count as a change: with "k1" stored, " k1 " passes even when the
  // key is fixed.
  if (!opts_.env.TMDBKeyFixed.empty() &&
      TrimSpace(next.Metadata.TMDBKey) != TrimSpace(previous.Metadata.TMDBKey)) {
    return writeError(w, Rejected("the TMDB key is fixed by " + opts_.env.TMDBKeyFixed));
  }
  if (!opts_.env.UpdateCheckFixed.empty() &&
      next.Server.CheckForUpdates != previous.Server.CheckForUpdates) {
    return writeError(
        w, Rejected("checking for updates is turned off by " + opts_.env.UpdateCheckFixed));
  }
  // Hands the held lock over, so there is no gap between reading the previous document and storing
  // the new one.
  saveSettings(w, r, std::move(lock), next, previous);
}

void Server::handleDeleteTMDBKey(ResponseWriter& w, Request& r) {
  if (!opts_.settings) return writeNotFound(w);
  if (!opts_.env.TMDBKeyFixed.empty()) {
    return writeError(w, Rejected("the TMDB key is fixed by " + opts_.env.TMDBKeyFixed));
  }
  std::unique_lock lock(settings_mu_);
  const settings::Settings previous = opts_.settings->Current();
  settings::Settings next = previous;
  // Goes straight to saveSettings and so avoids the step in PUT that would put a blank key back.
  next.Metadata.TMDBKey.clear();
  saveSettings(w, r, std::move(lock), next, previous);
}

void Server::handleDeleteOpenSubtitles(ResponseWriter& w, Request& r) {
  if (!opts_.settings) return writeNotFound(w);
  std::unique_lock lock(settings_mu_);
  const settings::Settings previous = opts_.settings->Current();
  settings::Settings next = previous;
  // Resets the whole group, not just the password and the API key; any other member in it returns
  // to its default too.
  next.Metadata.OpenSubtitles = {};
  saveSettings(w, r, std::move(lock), next, previous);
}

// Takes ownership of a lock on settings_mu_ that the caller took before reading the previous
// document. Storing comes first and decides success; the steps after it never undo it.
void Server::saveSettings(ResponseWriter& w, Request& r, std::unique_lock<std::mutex> lock,
                          const settings::Settings& next, const settings::Settings& previous) {
  auto saved = opts_.settings->Update(r.ctx(), next);
  // Released once the document is stored, so the slower work below, such as the push to Salverin,
  // doesn't hold up other changes.
  lock.unlock();
  if (!saved) return writeError(w, saved.error());

  // New recommendation parameters: every Home is rebuilt with them. The document is saved
  // already, so a failure here is only logged and the rest still runs.
  if (saved->Recommendations != previous.Recommendations) {
    if (auto st = opts_.accounts->ClearRecommendationSnapshots(r.ctx()); !st) {
      base::log::Warn("home snapshots not dropped after a settings change", {{"err", st.error()}});
    }
  }
  if (opts_.tv) opts_.tv->Invalidate();
  if (opts_.kick) opts_.kick();

  bool linked = false;
  std::vector<std::string> warnings;
  if (opts_.workflows) {
    // Gets both documents, the one before and the one stored. A failure here still answers 200,
    // with a warning in the body, because the local save stands.
    auto [flag, st] = opts_.workflows->Push(r.ctx(), previous, *saved);
    linked = flag;
    if (!st) {
      base::log::Warn("sheet settings not sent to salverin", {{"err", st.error()}});
      warnings.push_back("Saved here, but Salverin did not take the change: " +
                         st.error().Message());
    }
  }
  writeSettings(w, linked, warnings, *saved);
}

}  // namespace kavrin::handler
