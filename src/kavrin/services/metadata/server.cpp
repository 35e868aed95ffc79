/*
 * Feeds the registry from the settings service and the environment, and moves a key found in
 * "server.json" into the settings. The callbacks read the current settings when called, so an
 * update shows without rebuilding the registry. The move saves the settings first and cleans the
 * file afterwards, so a failure in between leaves the key in both places rather than in neither.
 */
#include "kavrin/services/metadata/server.h"

#include "base/log.h"
#include "kavrin/data/settings/service.h"

namespace kavrin::metadata {

RegistrySources SettingsSources(const settings::Service& svc, const base::Env& env) {
  return RegistrySources{
      .own_key =
          [&svc, &env] {
            if (std::string k = env.Get("TMDB_API_KEY"); !k.empty()) return k;
            return svc.Current().metadata.tmdb_key;
          },
      .selected = [&svc] { return svc.Current().metadata.agent; },
      .local_assets = [&svc] { return svc.Current().metadata.local_assets; },
  };
}

base::Status AdoptTMDBKey(const base::Context& ctx, settings::Service& svc,
                          const std::string& data_dir, config::Server* server, bool env_key_set) {
  settings::Settings doc = svc.Current();
  std::string file_key;
  // When the key is fixed from outside, file_key stays empty and the file is left alone further
  // down.
  if (server && !env_key_set && !server->fixed.contains("tmdb_key")) file_key = server->tmdb_key;
  bool changed = false;
  if (!file_key.empty() && doc.metadata.tmdb_key.empty()) {
    doc.metadata.tmdb_key = file_key;
    changed = true;
  }
  // Stored tells a chosen agent from a default one, so a stored "local" is kept even when a key
  // turns up.
  if ((env_key_set || !doc.metadata.tmdb_key.empty()) && !svc.Stored("metadata", "agent") &&
      doc.metadata.agent != "kavrin-own") {
    doc.metadata.agent = "kavrin-own";
    changed = true;
  }
  if (changed) {
    if (auto r = svc.Update(ctx, doc); !r) return base::Wrap(r.error(), "save settings");
  }
  if (file_key.empty()) return base::Ok();
  // The settings hold the key now (or already held their own): the file's copy goes.
  auto f = config::LoadServerFile(data_dir);
  if (!f) return f.error();
  f->tmdb_key.clear();
  if (auto st = config::SaveServerFile(data_dir, *f); !st) return st;
  // Cleared only after the file was saved, so memory and file still agree when the save fails.
  server->tmdb_key.clear();
  base::log::Info("moved the TMDB key from server.json into settings");
  return base::Ok();
}

}  // namespace kavrin::metadata
