// The catalogue store is a set of repositories, one per area, each a plain class over the
// database (see base.h): Files, Libraries, Titles, Profiles, Progress, Viewing, ProfileState,
// Features, Browsing, LocalMetadata, Lookups, Derived, MediaRecords, Artifacts, PlaySessions,
// Trash, Projection and Settings. Code takes the repositories it uses.
//
// Store is the bundle of all of them that only the media API hub and the start-up still take;
// it goes once they take repositories too.
#pragma once

#include <memory>
#include <string>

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
#include "kavrin/data/store/projection.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/trash.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::store {

// Every repository over one database, for the media API hub and the start-up only (see above).
// Its copies, InTx and the transaction helpers bind every repository at once.
class Store final : public Files,
                    public Libraries,
                    public Profiles,
                    public Titles,
                    public Progress,
                    public Derived,
                    public Trash,
                    public Browsing,
                    public LocalMetadata,
                    public Lookups,
                    public MediaRecords,
                    public Features,
                    public PlaySessions,
                    public Artifacts,
                    public Viewing,
                    public ProfileState,
                    public Projection,
                    public Settings {
 public:
  explicit Store(DB* db)
      : Files(db),
        Libraries(db),
        Profiles(db),
        Titles(db),
        Progress(db),
        Derived(db),
        Trash(db),
        Browsing(db),
        LocalMetadata(db),
        Lookups(db),
        MediaRecords(db),
        Features(db),
        PlaySessions(db),
        Artifacts(db),
        Viewing(db),
        ProfileState(db),
        Projection(db),
        Settings(db) {}

  DB& Db() const { return Files::Db(); }
  void BindTo(DB* db) {
    Files::BindTo(db);
    Libraries::BindTo(db);
    Profiles::BindTo(db);
    Titles::BindTo(db);
    Progress::BindTo(db);
    Derived::BindTo(db);
    Trash::BindTo(db);
    Browsing::BindTo(db);
    LocalMetadata::BindTo(db);
    Lookups::BindTo(db);
    MediaRecords::BindTo(db);
    Features::BindTo(db);
    PlaySessions::BindTo(db);
    Artifacts::BindTo(db);
    Viewing::BindTo(db);
    ProfileState::BindTo(db);
    Projection::BindTo(db);
    Settings::BindTo(db);
  }

  // Gives Profiles and Settings one key read from (or created in) the file; set it before the
  // first call that reads or writes a secret. Copies share the key.
  void SetSecretKeyFile(std::string path) {
    auto key = std::make_shared<SecretKey>(std::move(path));
    static_cast<Profiles&>(*this) = Profiles(&Db(), key);
    static_cast<Settings&>(*this) = Settings(&Db(), key);
  }
};

// The name the hub's watch routes still spell the progress operations with.
using ProgressOps = Progress;

}  // namespace kavrin::store
