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
    return s;
  }();
  return kSets;
}

}  // namespace kavrin::store
