// Values passed to and read from the database, the same on PostgreSQL and SQLite (defined with
// their conversions in the value package below both engines).
#pragma once

#include "database/sqlvalue/value.h"

namespace kavrin::db {

using sqlvalue::Array;
using sqlvalue::Bytes;
using sqlvalue::Json;
using sqlvalue::Value;

}  // namespace kavrin::db
