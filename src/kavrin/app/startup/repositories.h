// The catalogue's repositories as the composition root holds them: one of each that a component
// uses, over the server's database; every component is handed copies of the ones it uses.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::startup {

struct Repositories {
  explicit Repositories(store::DB* db)
      : files(db),
        libraries(db),
        titles(db),
        progress(db),
        viewing(db),
        local_metadata(db),
        lookups(db),
        play_sessions(db),
        profiles(db),
        profile_state(db),
        features(db),
        browsing(db),
        derived(db),
        media_records(db),
        artifacts(db),
        settings(db) {}

  // Gives profiles and settings one key read from (or created in) the file; set it before any
  // component is handed either of them.
  void SetSecretKeyFile(std::string path) {
    auto key = std::make_shared<store::SecretKey>(std::move(path));
    profiles = store::Profiles(&files.Db(), key);
    settings = store::Settings(&files.Db(), key);
  }

  store::Files files;
  store::Libraries libraries;
  store::Titles titles;
  store::Progress progress;
  store::Viewing viewing;
  store::LocalMetadata local_metadata;
  store::Lookups lookups;
  store::PlaySessions play_sessions;
  store::Profiles profiles;
  store::ProfileState profile_state;
  store::Features features;
  store::Browsing browsing;
  store::Derived derived;
  store::MediaRecords media_records;
  store::Artifacts artifacts;
  store::Settings settings;
};

}  // namespace kavrin::startup
