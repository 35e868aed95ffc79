#include "kavrin/store/migrations.h"

#include "kavrin/store/rewrites.h"

namespace kavrin::store {

const db::MigrationSets& Migrations() {
  RegisterRewrites();
  static const db::MigrationSets kSets = [] {
    db::MigrationSets s;
    s.postgres.push_back(
        {kSchemaVersion, "catalogue", internal::kPostgresSchemaUp, internal::kPostgresSchemaDown});
    s.sqlite.push_back({kSchemaVersion, "catalogue", internal::kSQLiteSchemaUp, ""});
    // The live film files of each film, oldest first, and the live episode files of each series:
    // the lists' one probe per title for "has a live file" and a film's "added".
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back({71, "list indexes",
                      "create index media_files_live_movie_idx on media_files (movie_id, "
                      "created_at) where retired_at is null and kind = 'movie';\ncreate index "
                      "media_files_live_episode_idx on media_files (show_id) where retired_at is "
                      "null and kind = 'episode';",
                      "drop index if exists media_files_live_episode_idx;\ndrop index if exists "
                      "media_files_live_movie_idx;"});
    }
    return s;
  }();
  return kSets;
}

}  // namespace kavrin::store
