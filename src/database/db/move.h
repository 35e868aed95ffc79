// What moving a database from its SQLite file into PostgreSQL reports: the tables it copied, and
// the kind of error that refuses a move for a reason the user can act on (the API shows its
// sentence as it stands).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::db {

struct CopiedTable {
  std::string name;
  int64_t rows = 0;
};

// The payload of a move refusal (base::As<MoveRefusal>(err) finds it through wrapping).
struct MoveRefusal {};

// A move refusal whose message is the sentence to show.
base::Error MoveError(std::string message);
bool IsMoveError(const base::Error& err);

// A PostgreSQL address with its password (in the user part or the query) replaced by "xxxxx",
// for showing where a database lives.
std::string RedactedURL(std::string_view url);

}  // namespace kavrin::db
