// Copying an SQLite database into a PostgreSQL database of the same schema version, and looking
// at or emptying the PostgreSQL side. The server's database move and the coordinator's both use
// it. The shape of the data is always read from PostgreSQL (the destination); the SQLite side is
// only asked which of those columns it has.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "database/db/move.h"

namespace kavrin::db {

// What a successful CopyHolding gives: the tables and the release of the source transaction
// (it rolls that transaction back and gives the rollback's error; later calls do nothing).
struct HeldCopy {
  std::vector<CopiedTable> tables;
  std::function<base::Status()> release;
};

// Copies every table of the destination's current schema (but "schema_migrations") from the
// SQLite source, in foreign-key order, streamed with PostgreSQL's COPY, inside one destination
// transaction that first empties those tables; the serial sequences continue after the copied
// maximum, and each table's count is checked before the commit. The tables' own triggers stay off
// while the copy writes (what they derive is copied with its own tables). Any failure leaves the
// destination as it was.
base::Result<std::vector<CopiedTable>> Copy(const base::Context& ctx, Querier& source,
                                            Pool& destination);

// The same, with the source transaction (which holds the SQLite file's write gate) kept open on
// success until the release runs, so that no other writer reaches the source meanwhile.
base::Result<HeldCopy> CopyHolding(const base::Context& ctx, Querier& source, Pool& destination);

// The rows a fresh migration leaves in a table, by table name: a table holds data only beyond
// them. The catalogue's migrations make one profile in "users" and the one row of each change
// counter ("catalogue_changes", "episode_card_changes").
using SeededRows = std::map<std::string, int64_t, std::less<>>;
inline const SeededRows kCatalogueSeeds = {
    {"users", 1}, {"catalogue_changes", 1}, {"episode_card_changes", 1}};

// Whether any table of the PostgreSQL database's current schema holds more rows than seeded.
base::Result<bool> HasData(const base::Context& ctx, Querier& db,
                           const SeededRows& seeded = kCatalogueSeeds);

// The tables of the current schema that hold a row, in foreign-key order.
base::Result<std::vector<std::string>> Populated(const base::Context& ctx, Querier& db);

// Empties every table of the current schema (but "schema_migrations") in one statement, the
// tables' own triggers off.
base::Status Clear(const base::Context& ctx, Querier& db);

// An identifier in double quotes, inner double quotes doubled.
std::string QuoteIdent(std::string_view name);

// The text sent for one SQLite value into a column of the PostgreSQL type pg_type (as the
// catalogue formats it), or NULL (nullopt). Fails for values of kinds it cannot send.
base::Result<std::optional<std::string>> PgText(const Value& v, std::string_view pg_type);

}  // namespace kavrin::db
