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
    // The live files of each film (oldest first) and series by kind: the lists' one probe per
    // title for "has a live file" and a film's "added".
    for (auto* set : {&s.postgres, &s.sqlite}) {
      set->push_back({71, "list indexes",
                      "create index media_files_movie_kind_idx on media_files (movie_id, kind, "
                      "created_at) where retired_at is null;\ncreate index "
                      "media_files_show_kind_idx on media_files (show_id, kind) where retired_at "
                      "is null;",
                      "drop index if exists media_files_show_kind_idx;\ndrop index if exists "
                      "media_files_movie_kind_idx;"});
    }
    return s;
  }();
  return kSets;
}

}  // namespace kavrin::store
