// The catalogue's migration sets, one per engine, for db::Migrate.
#pragma once

#include <cstdint>
#include <string>

#include "database/db/open.h"

namespace kavrin::store {

// The schema version that a fully migrated catalogue records.
inline constexpr int64_t kSchemaVersion = 70;

// The PostgreSQL and the SQLite set. Each holds the whole current schema as its first step,
// numbered kSchemaVersion. Also registers the store's SQLite rewrites (RegisterRewrites), since
// the catalogue is always migrated before the store opens it.
const db::MigrationSets& Migrations();

namespace internal {
extern const char* const kPostgresSchemaUp;
extern const char* const kPostgresSchemaDown;
extern const char* const kSQLiteSchemaUp;
// Gives the JSON and array columns of an SQLite catalogue their PostgreSQL types.
std::string SQLiteColumnTypesUp();
// The catalogue change counter and the triggers that move it (migrations_changes.cpp).
extern const char* const kPostgresCatalogueChangesUp;
extern const char* const kPostgresCatalogueChangesDown;
extern const char* const kSQLiteCatalogueChangesUp;
// The films and series each change of the catalogue names, kept for the last kTitleChangesKept
// numbers of the counter.
inline constexpr int64_t kTitleChangesKept = 4096;
std::string PostgresTitleChangesUp();
extern const char* const kPostgresTitleChangesDown;
std::string SQLiteTitleChangesUp();
extern const char* const kPostgresTitleGroupsUp;
extern const char* const kPostgresTitleGroupsDown;
std::string SQLiteTitleGroupsUp();
// The index of titles the search box reads (migrations_search.cpp).
std::string SQLiteTitleSearchUp();
extern const char* const kPostgresTitleSearchUp;
extern const char* const kPostgresTitleSearchDown;
// The index of names the search box reads on SQLite (migrations_search.cpp).
extern const char* const kSQLitePeopleSearchUp;
// The counter of changes of what episode cards show.
extern const char* const kPostgresEpisodeCardChangesUp;
extern const char* const kPostgresEpisodeCardChangesDown;
extern const char* const kSQLiteEpisodeCardChangesUp;
}  // namespace internal

}  // namespace kavrin::store
